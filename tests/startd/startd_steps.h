// The node daemon with step execution for multi-process tests: the configuration
// with the fake starter and a scheduler stand-in (zv_fakeschedd serve) that records
// the node's JobStatus and AcctUpdate, JobStart and job commands sent as that
// scheduler, and the starters of the test killed by pid when it ends.
#pragma once

#include <sys/stat.h>

#include <sstream>

#include "startd_node.h"

namespace zvtest {

class StartdSteps : public StartdNode {
protected:
    void SetUp() override {
        StartdNode::SetUp();
        if (HasFatalFailure()) return;
        ZV_REQUIRE(::geteuid() == 0, "the node daemon runs starters as root");
    }
    void TearDown() override {
        if (HasFailure())
            for (const char* f : {"fakestarter.log", "schedd.rec", "schedd.out"})
                std::cerr << "---- " << f << "\n" << readFile(dir.file(f)) << "----\n";
        if (schedd) schedd.reset();
        if (startd) startd.reset();
        // Starters of the test that are still around.
        if (killFakeStarters(dir.file("fakestarter.log"))) leftover = true;
        StartdNode::TearDown();
    }
    void writeStepConfig(const std::string& machine, const std::string& global, bool scheduler = true) {
        writeConfig("STARTER_PROGRAM = " + build + "/tests/startd/zv_fakestarter\nSCHEDD_STATUS_PORT = " +
                        std::to_string(scheddPort) + "\n" + global,
                    std::string(scheduler ? "SCHEDD_HOST = true\n" : "") +
                        (machine.find("MAX_STARTERS") == std::string::npos ? "MAX_STARTERS = 4\n" : "") +
                        machine);
    }
    void boot(const std::string& machine = "", const std::string& global = "", bool scheduler = true) {
        writeStepConfig(machine, global, scheduler);
        if (HasFatalFailure()) return;
        std::vector<std::string> a{
            build + "/tests/startd/zv_fakeschedd", "serve", "-f", "-o", dir.file("schedd.rec"), "-a",
            std::to_string(scheddAnswer)};
        schedd = std::make_unique<Child>(a, env(), dir.file("schedd.out"));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("schedd.out")).find("ready") != std::string::npos; }));
        startPeers();
        if (HasFatalFailure()) return;
        startReady();
    }
    std::vector<std::string> startdEnv(const std::string& script) {
        std::vector<std::string> e = env();
        e.push_back("FAKE_STARTER_SCRIPT=" + script);
        return e;
    }
    // JobStart with a one-step job; the node's answer (-100 when none came).
    int jobStart(const std::string& step, long long when, const std::string& extra = "") {
        std::vector<std::string> a{build + "/tests/startd/zv_fakeschedd",
                                   "start",
                                   "-h",
                                   hostName(),
                                   "-p",
                                   std::to_string(streamPort),
                                   "-s",
                                   step,
                                   "-t",
                                   std::to_string(when)};
        std::stringstream ss(extra);
        std::string w;
        while (ss >> w) a.push_back(w);
        Child c(a, env(), dir.file("start.out"));
        c.exitCode();
        std::string o = readFile(dir.file("start.out"));
        size_t p = o.rfind("answer=");
        return p == std::string::npos ? -100 : std::atoi(o.c_str() + p + 7);
    }
    void startWith(const std::string& script, const std::string& machine = "PRESTARTED_STARTERS = 0\n",
                   const std::string& global = "") {
        script_ = script;
        boot(machine, global);
    }
    std::vector<std::string> env() override {
        std::vector<std::string> e = StartdNode::env();
        if (!script_.empty()) e.push_back("FAKE_STARTER_SCRIPT=" + script_);
        for (const std::string& x : extra_env) e.push_back(x);
        return e;
    }
    // A job command as the scheduler: its answer, kSent for a command without one,
    // -100 when nothing came back.
    static constexpr int kSent = -200;
    int command(int cmd, const std::string& step, long long when = 0) {
        ::unlink(dir.file("cmd.out").c_str());
        Child c(
            {build + "/tests/startd/zv_fakeschedd", "cmd", "-h", hostName(), "-p", std::to_string(streamPort),
             "-c", std::to_string(cmd), "-s", step, "-t", std::to_string(when)},
            env(), dir.file("cmd.out"));
        c.exitCode();
        std::string o = readFile(dir.file("cmd.out"));
        size_t a = o.rfind("answer="), s = o.rfind("sent\n");
        if (s != std::string::npos && (a == std::string::npos || s > a)) return kSent;
        return a == std::string::npos ? -100 : std::atoi(o.c_str() + a + 7);
    }
    // The step's first starter reports READY and RUNNING, then dies at dieNow(); the
    // recovery starter after it reads the script anew and waits for orders.
    void starterDiesLater(const std::string& step) {
        writeFile(dir.file("fakestarter." + step + ".script"), "status 2;status 4;wait die;exit 3");
    }
    void dieNow(const std::string& step) {
        writeFile(dir.file("fakestarter." + step + ".script"), "hang");
        writeFile(dir.file("die"), "");
    }
    std::string rec() { return readFile(dir.file("schedd.rec")); }
    std::string starterLog() { return readFile(dir.file("fakestarter.log")); }
    bool recHas(const std::string& s, size_t n = 1) { return fileHas("schedd.rec", s, n); }
    bool exists(const std::string& rel) {
        struct stat st {};
        return ::lstat(dir.file(rel).c_str(), &st) == 0;
    }
    int scheddPort = freePort();
    int scheddAnswer = 1;
    std::string script_;
    // Further environment of every child (test settings of the node daemon).
    std::vector<std::string> extra_env;
    std::unique_ptr<Child> schedd;
    bool leftover = false;
    const std::string host = hostName();
};

}  // namespace zvtest
