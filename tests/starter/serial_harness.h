// A serial step of real test users under zv_fakestartd: the job file, the step's
// directories owned by the right users, prolog and epilog scripts, a stand-in for
// the privilege check, and the helpers that read what the step left behind.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "process/StatusFile.h"
#include "starter_harness.h"
#include "test_users.h"

namespace zvtest {

class SerialHarness : public StarterHarness {
protected:
    void SetUp() override {
        StarterHarness::SetUp();
        if (HasFatalFailure()) return;
        users = std::make_unique<TestUsers>();
        ZV_REQUIRE(users->ok(), "test users could not be created: " + users->why());
        for (const char* d : {"execute", "bin", "scripts", "trace"}) ::mkdir(dir.file(d).c_str(), 0755);
        ::mkdir(dir.file("iwd").c_str(), 0700);
        chown(dir.file("iwd"), users->owner);
        // The administrator writes the sockets, the status file and the traces.
        for (const char* d : {"comm", "execute", "trace"}) chown(dir.file(d), users->admin);
        ::chmod(dir.file("trace").c_str(), 0777);
        ::chmod(dir.path().c_str(), 0755);
        starterProgram = dir.file("bin/Zorv_starter");
    }

    void TearDown() override {
        // A starter that a failed test left behind may leave its task: end the
        // owner's processes by pid before the user goes (its uid may be reused).
        if (users) killProcessesOf(users->owner);
        StarterHarness::TearDown();
    }

    // Sends SIGKILL to each process of the test user, by pid.
    static void killProcessesOf(const TestUser& u) {
        std::string cmd = "pgrep -u " + std::to_string(u.uid) + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        int pid = 0;
        while (p && std::fscanf(p, "%d", &pid) == 1)
            if (pid > 1) ::kill(pid, SIGKILL);
        if (p) ::pclose(p);
    }

    static void chown(const std::string& path, const TestUser& u) {
        if (::chown(path.c_str(), u.uid, u.gid) != 0) ADD_FAILURE() << "chown " << path;
    }

    // An executable script (mode 0755).
    std::string script(const std::string& name, const std::string& body) {
        std::string p = dir.file("scripts/" + name);
        writeFile(p, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }

    // The privilege check stand-in beside the configured starter program: prints why
    // and exits with code. From now on the starter executes it (the seam) instead
    // of running its own check.
    void setCheckPriv(int code, const std::string& why = "") {
        std::string p = dir.file("bin/zvcheckpriv");
        writeFile(p, "#!/bin/sh\n" + (why.empty() ? std::string() : "echo '" + why + "' >&2\n") + "exit " +
                         std::to_string(code) + "\n");
        ::chmod(p.c_str(), 0755);
        const std::string seam = "ZV_STARTER_CHECKPRIV_PROGRAM=1";
        if (std::find(extraEnv.begin(), extraEnv.end(), seam) == extraEnv.end()) extraEnv.push_back(seam);
    }

    // The configuration with the test administrator and the step's programs.
    void configure(const std::string& extra = "", const std::string& debug = "0x20000120001") {
        writeConfig("STARTER_DEBUG = " + debug + "\n" + extra, users->admin.name);
    }

    // The job file of the fake node daemon: the owner's step with these settings.
    std::string jobFile(const std::map<std::string, std::string>& settings,
                        const std::vector<std::string>& env = {}) {
        std::map<std::string, std::string> kv = {
            {"user", users->owner.name}, {"iwd", dir.file("iwd")}, {"out", "task.out"}, {"err", "task.err"}};
        for (auto& [k, v] : settings) kv[k] = v;
        std::string text;
        for (auto& [k, v] : kv) text += k + "=" + v + "\n";
        for (auto& e : env) text += "env=" + e + "\n";
        std::string p = dir.file("job" + std::to_string(++jobs));
        writeFile(p, text);
        return p;
    }

    // The node daemon stand-in; its socket is the administrator's, as the starter
    // reaches it with the administrator's identity.
    void startNodeDaemon(const std::vector<std::string>& opts) {
        // A socket left by an earlier stand-in must not look like a listening one.
        std::remove((comm() + "/startd_stream").c_str());
        startFake(opts);
        chown(comm() + "/startd_stream", users->admin);
    }

    // Ends the stand-ins of an earlier step of the same test.
    void nextStep() {
        for (auto& ch : children) ch.reset();
        children.clear();
        std::remove(dir.file("events").c_str());
    }

    // The status file a dead first starter left: the epilog and the user
    // environment epilog owed or not (records 8 and 9), the administrator's.
    void leaveStatusFile(int epilogOwed, int ueEpilogOwed, const std::string& step = "west.12.0") {
        StatusFile f(dir.file("execute"), step);
        f.remove();
        ASSERT_EQ(f.create(), StatusFile::Ok);
        f.save(8, static_cast<int32_t>(epilogOwed));
        f.save(9, static_cast<int32_t>(ueEpilogOwed));
        chown(f.path(), users->admin);
    }
    // The recovery starter's arguments (-r before the rest).
    std::vector<std::string> recoveryArgs(const std::string& step = "west.12.0") {
        std::vector<std::string> args = stepArgs(step);
        args.insert(args.begin(), "-r");
        return args;
    }

    // Runs one step to its end: the starter's exit status.
    int runStep(const std::string& job, const std::string& step = "west.12.0") {
        startNodeDaemon({"-J", job, "-k", step});
        Child& s = startStarter(stepArgs(step));
        return s.exitCode();
    }

    std::vector<std::string> statusEvents() {
        std::vector<std::string> out;
        std::istringstream in(events());
        for (std::string l; std::getline(in, l);)
            if (l.rfind("status ", 0) == 0) out.push_back(l);
        return out;
    }
    // The last status report's state, or -1.
    int finalState() {
        auto v = statusEvents();
        return v.empty() ? -1 : std::atoi(v.back().c_str() + 7);
    }
    std::string iwdFile(const std::string& name) { return readFile(dir.file("iwd/" + name)); }
    bool iwdHas(const std::string& name) { return ::access(dir.file("iwd/" + name).c_str(), F_OK) == 0; }
    std::string trace(const std::string& name) { return readFile(dir.file("trace/" + name)); }

    // No process of a user is left.
    static int processesOf(const TestUser& u) {
        std::string cmd = "pgrep -c -u " + std::to_string(u.uid) + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        int n = 0;
        if (p && std::fscanf(p, "%d", &n) != 1) n = 0;
        if (p) ::pclose(p);
        return n;
    }

    // The user's processes as ps shows them (for failure messages).
    // Every mail in the mail directory, one after the other; clearMails empties it.
    std::string mails() {
        std::string all;
        FILE* p = ::popen(("cat " + dir.file("mail") + "/* 2>/dev/null").c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
        if (p) ::pclose(p);
        return all;
    }
    void clearMails() { EXPECT_EQ(std::system(("rm -f " + dir.file("mail") + "/*").c_str()), 0); }

    static std::string psOf(const TestUser& u) {
        std::string out;
        FILE* p = ::popen(("ps -o pid,ppid,pgid,stat,etimes,args -u " + std::to_string(u.uid)).c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        if (p) ::pclose(p);
        return out;
    }

    std::unique_ptr<TestUsers> users;
    int jobs = 0;
};

}  // namespace zvtest
