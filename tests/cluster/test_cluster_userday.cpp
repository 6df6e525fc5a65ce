// A batch user's day on clusters that scripts/cluster.sh keeps up: one machine, and
// three namespace hosts. The commands find the cluster through its env file and say
// why they cannot reach it; the owner holds, releases, changes and cancels a queued
// job and is refused on another user's; a job whose output file cannot be opened is
// held with the reason in the listing and the mails; the mails follow each step's
// notification setting into the owner's own mailbox; the administrator reads the
// history through the scheduler. "down" leaves no daemon, namespace or directory.
// Many whole-cluster cases: the program has a quarter of an hour (ZV_TEST_LONG).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "test_users.h"
#include "testsupport.h"

namespace zvtest {
namespace {

const std::string kBuild = ZV_BUILD_DIR;
const std::string kScript = std::string(ZV_SOURCE_DIR) + "/scripts/cluster.sh";

bool alive(pid_t p) { return p > 0 && ::kill(p, 0) == 0; }

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class UserDay : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the cluster's master runs as root");
        ZV_REQUIRE(users.ok(), users.why());
        ::chmod(tmp.path().c_str(), 0711);
        cdir = tmp.file("c");
        job = tmp.file("job");
        ASSERT_EQ(::mkdir(job.c_str(), 0755), 0);
        ASSERT_EQ(::chown(job.c_str(), users.owner.uid, users.owner.gid), 0);
        writeScript("task.sh",
                    "#!/bin/sh\necho \"ran $ZORV_STEP_ID on $(hostname)\"\ncase \"$1\" in\n"
                    "  exit3) exit 3 ;;\n  signal) kill -9 $$ ;;\n  sleep) sleep 60 ;;\nesac\nexit 0\n");
    }
    void TearDown() override {
        if (up_) down();
        if (HasFailure()) {
            for (const char* f :
                 {"log/SchedLog", "log/StartLog", "log/NegotiatorLog", "log/MasterLog", "up.out",
                  "hosts/h1/log/SchedLog", "hosts/h2/log/StartLog", "hosts/h1/log/MasterLog"}) {
                std::string t = readFile(cdir + "/" + f);
                if (!t.empty())
                    std::cerr << "---- " << f << "\n"
                              << t.substr(t.size() > 20000 ? t.size() - 20000 : 0) << "----\n";
            }
        }
    }

    struct Run {
        int status;
        std::string out;
    };
    Run run(const std::vector<std::string>& args, const TestUser* as = nullptr,
            std::vector<std::string> env = {}, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::string out = tmp.file("run" + std::to_string(++runs_) + ".out");
        std::unique_ptr<Child> c;
        if (as)
            c = TestUsers::runAs(*as, args, env, out);
        else
            c = std::make_unique<Child>(args, env, out);
        int st = c->exitCode(limit);
        return {st, readFile(out)};
    }
    // cluster.sh up; the environment of its env file for the commands.
    void up(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> a = {"/bin/bash", kScript, "up", "--dir", cdir, "--build", kBuild};
        a.insert(a.end(), extra.begin(), extra.end());
        Run r = run(a, nullptr, env, std::chrono::seconds(120));
        writeFile(tmp.file("up.log"), r.out);
        ASSERT_EQ(r.status, 0) << r.out;
        up_ = true;
        ASSERT_NE(r.out.find(". " + cdir + "/env"), std::string::npos) << r.out;
        std::istringstream in(readFile(cdir + "/env"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("export ", 0) != 0) continue;
            std::string kv = line.substr(7);
            if (kv.rfind("PATH=", 0) == 0) kv = "PATH=" + cdir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
            cmdEnv.push_back(kv);
        }
        ASSERT_GE(cmdEnv.size(), 3u) << readFile(cdir + "/env");
    }
    // cluster.sh down: every daemon it started has ended and the directory is gone.
    void down() {
        std::vector<pid_t> pids;
        for (const std::string& log : {cdir + "/log/MasterLog", cdir + "/hosts/h1/log/MasterLog",
                                       cdir + "/hosts/h2/log/MasterLog", cdir + "/hosts/h3/log/MasterLog"}) {
            std::string t = readFile(log);
            for (const std::string& key : {std::string("started, pid = "), std::string("process id ")}) {
                for (size_t p = t.find(key); p != std::string::npos; p = t.find(key, p + 1))
                    pids.push_back(static_cast<pid_t>(std::atoi(t.c_str() + p + key.size())));
            }
        }
        std::string holders = readFile(cdir + "/hosts.list");
        std::istringstream hs(holders);
        std::string name;
        pid_t hp;
        while (hs >> name >> hp) {
            std::string addr;
            hs >> addr;
            pids.push_back(hp);
        }
        Run r = run({"/bin/bash", kScript, "down", "--dir", cdir});
        up_ = false;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("did not end"), std::string::npos) << r.out;
        for (pid_t p : pids)
            EXPECT_TRUE(waitFor([&] { return !alive(p); }, std::chrono::seconds(5))) << "pid " << p;
        struct stat st;
        EXPECT_NE(::stat(cdir.c_str(), &st), 0) << "the cluster directory is left";
    }
    Run as(const TestUser& u, std::vector<std::string> args, std::vector<std::string> more = {}) {
        std::vector<std::string> env = more;
        for (const std::string& e : cmdEnv) {
            bool overridden = false;
            for (const std::string& m : more)
                overridden = overridden || m.substr(0, m.find('=')) == e.substr(0, e.find('='));
            if (!overridden) env.push_back(e);
        }
        args[0] = cdir + "/bin/" + args[0];
        return run(args, &u, env);
    }
    void writeScript(const std::string& name, const std::string& text) {
        writeFile(job + "/" + name, text);
        ::chmod((job + "/" + name).c_str(), 0755);
        ::chown((job + "/" + name).c_str(), users.owner.uid, users.owner.gid);
    }
    // A job command file of one step running task.sh with the argument.
    std::string jobFile(const std::string& name, const std::string& arg,
                        const std::string& notification = "always",
                        const std::string& output = "out/%s.out") {
        std::string out = output;
        size_t p = out.find("%s");
        if (p != std::string::npos) out.replace(p, 2, name);
        ::mkdir((job + "/out").c_str(), 0755);
        ::chown((job + "/out").c_str(), users.owner.uid, users.owner.gid);
        std::string path = job + "/" + name + ".cmd";
        writeFile(path, "[job]\nname = " + name + "\nnotification = " + notification +
                            "\n[step one]\nexecutable = " + job + "/task.sh\narguments = " + arg +
                            "\ninitial directory = " + job + "\noutput = " + out + "\n");
        ::chown(path.c_str(), users.owner.uid, users.owner.gid);
        return path;
    }
    // Submits as the owner; the job id.
    std::string submit(const std::string& jcf, const TestUser* who = nullptr) {
        Run r = as(who ? *who : users.owner, {"zvsubmit", jcf});
        EXPECT_EQ(r.status, 0) << r.out;
        size_t q = r.out.find('"');
        if (q == std::string::npos) return std::string();
        return r.out.substr(q + 1, r.out.find('"', q + 1) - q - 1);
    }
    std::string zvq() { return as(users.owner, {"zvq"}).out; }
    std::string line(const std::string& listing, const std::string& step) {
        size_t p = listing.find(step + " ");
        return p == std::string::npos ? std::string() : listing.substr(p, listing.find('\n', p) - p);
    }
    bool shows(const std::string& step, const std::string& what,
               std::chrono::seconds t = std::chrono::seconds(30)) {
        return waitFor([&] { return line(zvq(), step).find(what) != std::string::npos; }, t);
    }
    std::string mailbox(const TestUser& u) { return readFile(cdir + "/mail/" + u.name); }
    // The mails of the owner's mailbox whose subject is the job's name.
    std::vector<std::string> mailsOf(const std::string& name) {
        std::vector<std::string> out;
        std::string box = mailbox(users.owner);
        size_t p = 0;
        while ((p = box.find("From zorvane ", p)) != std::string::npos) {
            size_t next = box.find("\nFrom zorvane ", p + 1);
            std::string m = box.substr(p, next == std::string::npos ? std::string::npos : next - p);
            if (m.find("\nSubject: " + name + "\n") != std::string::npos) out.push_back(m);
            if (next == std::string::npos) break;
            p = next + 1;
        }
        return out;
    }
    std::string control(const std::string& line) {
        return controlSocket(cdir + "/comm/negotiator.ctl", line);
    }

    TestUsers users;
    TempDir tmp;
    std::string cdir, job;
    std::vector<std::string> cmdEnv;
    bool up_ = false;
    int runs_ = 0;
};

TEST_F(UserDay, TheClusterStaysUpAndTheOwnerActsOnQueuedJobs) {
    up();
    if (HasFatalFailure()) return;
    Run st = run({"/bin/bash", kScript, "status", "--dir", cdir});
    EXPECT_EQ(st.status, 0) << st.out;
    for (const char* d :
         {"Zorv_master running", "Zorv_schedd running", "Zorv_startd running", "Zorv_negotiator running"})
        EXPECT_NE(st.out.find(d), std::string::npos) << d << "\n" << st.out;
    // A second "up" into the same directory is refused and leaves the cluster alone.
    Run again = run({"/bin/bash", kScript, "up", "--dir", cdir, "--build", kBuild});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("a cluster is already in " + cdir), std::string::npos) << again.out;

    // The commands say what is wrong when they cannot find or reach the cluster.
    std::string jcf = jobFile("held", "sleep", "never");
    struct Case {
        std::vector<std::string> args, env;
        std::string said;
    } cases[] = {
        {{"zvsubmit", jcf},
         {"ZORV_CONFIG=" + tmp.file("none.cfg")},
         "zvsubmit: no Zorvane configuration: set ZORV_CONFIG or create /etc/Zorv.cfg ("},
        {{"zvq"},
         {"ZORV_CONFIG=" + tmp.file("none.cfg")},
         "zvq: no Zorvane configuration: set ZORV_CONFIG or"},
        {{"zvsubmit", "-h", "no-such-host.invalid", jcf},
         {},
         "zvsubmit: job not submitted: cannot reach the scheduler at no-such-host.invalid port "},
        {{"zvq", "-p", std::to_string(freePort())}, {}, "connection refused"},
        {{"zvcancel", "-h", "localhost", "-p", std::to_string(freePort()), "vm.1"},
         {},
         "zvcancel: cannot reach the central manager at localhost port "},
    };
    for (const Case& c : cases) {
        Run r = as(users.owner, c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("  "), std::string::npos) << r.out;
    }

    // Two queued jobs: one runs, the other is held, released, changed, and cancelled;
    // another user's commands are refused and change nothing.
    std::string running = submit(jobFile("running", "sleep")) + ".0";
    ASSERT_TRUE(shows(running, " Running")) << zvq();
    // The central manager matches nothing more: the second job stays queued.
    ASSERT_EQ(control("pause"), "ok\n");
    std::string held = submit(jcf);
    ASSERT_FALSE(held.empty());
    std::string step = held + ".0";
    Run h = as(users.owner, {"zvhold", held});
    EXPECT_EQ(h.status, 0) << h.out;
    EXPECT_EQ(h.out, "zvhold: Job step " + step + " held.\n");
    EXPECT_TRUE(shows(step, " Hold")) << zvq();
    for (const char* cmd : {"zvcancel", "zvrelease", "zvhold"}) {
        Run r = as(users.other, {cmd, step});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(std::string(cmd) + ": Job step " + step + ": refused: it belongs to " +
                             users.owner.name + "; only its owner or an administrator may"),
                  std::string::npos)
            << r.out;
    }
    Run m = as(users.other, {"zvmodify", "-k", "priority=9", step});
    EXPECT_EQ(m.status, 1) << m.out;
    EXPECT_TRUE(shows(step, " Hold")) << zvq();
    Run nf = as(users.owner, {"zvcancel", "vm.99999", step.substr(0, step.find('.')) + ".99999.0"});
    EXPECT_EQ(nf.status, 1);
    EXPECT_NE(nf.out.find("zvcancel: vm.99999: not found"), std::string::npos) << nf.out;
    Run bad = as(users.owner, {"zvmodify", "-k", "wall_clock_limit=1:x", step});
    EXPECT_EQ(bad.status, 2) << bad.out;
    Run r = as(users.owner, {"zvrelease", step});
    EXPECT_EQ(r.out, "zvrelease: Job step " + step + " released.\n") << r.out;
    EXPECT_EQ(r.status, 0);
    // Still queued (matching is paused): released, not held.
    EXPECT_TRUE(shows(step, " Idle")) << zvq();
    Run pr = as(users.owner, {"zvmodify", "-k", "priority=7", step});
    EXPECT_EQ(pr.out, "zvmodify: Job step " + step + " priority set to 7.\n");
    Run wc = as(users.owner, {"zvmodify", "-k", "wall_clock_limit=1:00:00", step});
    EXPECT_EQ(wc.out, "zvmodify: Job step " + step + " hard wall clock limit set to 3600 s.\n");
    Run c = as(users.owner, {"zvcancel", step, running});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out,
              "zvcancel: Job step " + step + " cancelled.\nzvcancel: Job step " + running + " cancelled.\n");
    EXPECT_TRUE(waitFor(
        [&] { return zvq().find(held) == std::string::npos && zvq().find(running) == std::string::npos; },
        std::chrono::seconds(30)))
        << zvq();

    // The owner's mailbox is the owner's own, and holds the running step's mails.
    struct stat sb;
    ASSERT_EQ(::lstat((cdir + "/mail/" + users.owner.name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, users.owner.uid);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_TRUE(waitFor([&] { return mailsOf("running").size() >= 2; })) << mailbox(users.owner);
    EXPECT_EQ(mailsOf("held").size(), 0u);  // notification = never
}

// A job whose output file cannot be opened when it starts (its directory was made
// read-only after the submission) is rejected; each rejection's reason is in the
// listing and a mail, and at the configured limit the step is held and mailed so.
TEST_F(UserDay, AJobThatCannotRunIsHeldWithItsReason) {
    up({}, {"ZV_CLUSTER_MAX_REJECT=2"});
    if (HasFatalFailure()) return;
    ASSERT_EQ(control("pause"), "ok\n");
    ASSERT_EQ(::mkdir((job + "/ro").c_str(), 0755), 0);
    ASSERT_EQ(::chown((job + "/ro").c_str(), users.owner.uid, users.owner.gid), 0);
    std::string id = submit(jobFile("bad", "", "complete", "ro/bad.out"));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(::chmod((job + "/ro").c_str(), 0555), 0);
    ASSERT_EQ(control("resume"), "ok\n");
    std::string step = id + ".0";
    ASSERT_TRUE(shows(step, " Hold  reason: ", std::chrono::seconds(60))) << zvq();
    std::string l = line(zvq(), step);
    EXPECT_NE(l.find("Cannot open stdout file. " + job + "/ro/bad.out: Permission denied"), std::string::npos)
        << l;
    ASSERT_TRUE(waitFor([&] { return mailsOf("bad").size() >= 2; }, std::chrono::seconds(20)))
        << mailbox(users.owner);
    std::vector<std::string> mails = mailsOf("bad");
    // The first rejection: the step's messages; the limit: the hold and the reason.
    EXPECT_NE(mails[0].find("Zorvane Job step: " + step), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Cannot open stdout file."), std::string::npos) << mails[0];
    std::string limit;
    for (const std::string& m : mails)
        if (m.find("because it has been rejected 2 time(s).") != std::string::npos) limit = m;
    ASSERT_FALSE(limit.empty()) << mailbox(users.owner);
    EXPECT_NE(limit.find("hold because it has been rejected"), std::string::npos) << limit;
    EXPECT_NE(limit.find("The reason for the rejection is:\n\tZorv_starter: Cannot open stdout file."),
              std::string::npos)
        << limit;
}

// Each notification setting against the ways a step ends: the scheduler's end mail
// (and the starter's start mail) reach the owner's mailbox as the setting says. An
// exit code is no error: only a signal (or an error message) counts for "error".
TEST_F(UserDay, NotificationDecidesTheMailsOfEachEnd) {
    up({}, {"ZV_DEMO_MACHINE_CONFIG=MAX_STARTERS = 24"});
    if (HasFatalFailure()) return;
    const std::vector<std::string> settings = {"always", "error", "start", "never", "complete"};
    const std::vector<std::string> ends = {"exit0", "exit3", "signal", "removed"};
    // Expected (start mail, end mail) per setting and end; a step removed while it
    // runs carries an error message (the kill) and is mailed for "error" too.
    const std::map<std::string, std::vector<std::pair<int, int>>> want = {
        {"always", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},   {"error", {{0, 0}, {0, 0}, {0, 1}, {0, 1}}},
        {"start", {{1, 0}, {1, 0}, {1, 0}, {1, 0}}},    {"never", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {"complete", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}},
    };
    std::map<std::string, std::string> steps;
    for (const std::string& s : settings)
        for (const std::string& e : ends) {
            std::string name = s + "-" + e;
            steps[name] = submit(jobFile(name, e == "removed" ? "sleep" : e == "exit0" ? "" : e, s)) + ".0";
        }
    for (const std::string& s : settings) {
        std::string step = steps[s + "-removed"];
        ASSERT_TRUE(shows(step, " Running")) << zvq();
        Run c = as(users.owner, {"zvcancel", step});
        EXPECT_EQ(c.status, 0) << c.out;
    }
    ASSERT_TRUE(waitFor(
        [&] {
            std::string q = zvq();
            for (auto& [n, st] : steps)
                if (q.find(st + " ") != std::string::npos) return false;
            return true;
        },
        std::chrono::seconds(60)))
        << zvq();
    ::usleep(500 * 1000);  // the last mails follow the steps' ends
    for (const std::string& s : settings)
        for (size_t i = 0; i < ends.size(); ++i) {
            std::string name = s + "-" + ends[i];
            int started = 0, ended = 0;
            for (const std::string& m : mailsOf(name)) {
                if (m.find("has started.") != std::string::npos)
                    ++started;
                else
                    ++ended;
            }
            EXPECT_EQ(started, want.at(s)[i].first) << name;
            EXPECT_EQ(ended, want.at(s)[i].second) << name;
        }
}

// The history is the administrator's: zvhist fetches it from the scheduler and shows
// the step's end decoded and local dates (-r the raw record); a user is refused.
TEST_F(UserDay, TheAdministratorReadsTheHistoryThroughTheScheduler) {
    up();
    if (HasFatalFailure()) return;
    std::string step = submit(jobFile("three", "exit3", "never")) + ".0";
    ASSERT_TRUE(waitFor([&] { return zvq().find(step) == std::string::npos; }, std::chrono::seconds(30)))
        << zvq();
    Run h;
    ASSERT_TRUE(waitFor([&] {
        h = run({cdir + "/bin/zvhist"}, nullptr, cmdEnv);
        return h.out.find(step + " ") != std::string::npos;
    })) << h.out;
    EXPECT_EQ(h.status, 0);
    std::regex decoded(step + " " + users.owner.name +
                       " Completed exit 3 started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ended \\d{4}-");
    EXPECT_TRUE(std::regex_search(h.out, decoded)) << h.out;
    Run raw = run({cdir + "/bin/zvhist", "-r"}, nullptr, cmdEnv);
    EXPECT_NE(raw.out.find(step + " " + users.owner.name + " Completed completion_code=768 start="),
              std::string::npos)
        << raw.out;
    // Reading does not take the records away.
    EXPECT_NE(run({cdir + "/bin/zvhist"}, nullptr, cmdEnv).out.find(step + " "), std::string::npos);
    Run user = as(users.owner, {"zvhist"});
    EXPECT_EQ(user.status, 1);
    EXPECT_NE(user.out.find("zvhist: only an administrator may read the history"), std::string::npos)
        << user.out;
}

// Three machines as namespace hosts on one bridge: the managers on h1, a node on
// each; a job submitted on h1 runs, and "down" takes the namespaces away too.
TEST_F(UserDay, ThreeNamespaceHostsRunAJob) {
    up({"--hosts", "3"});
    if (HasFatalFailure()) return;
    std::string cm = readFile(cdir + "/cm.rec");
    for (const char* h : {"h1", "h2", "h3"})
        EXPECT_NE(cm.find(std::string("20 StartdInfo from ") + h), std::string::npos) << h;
    std::string jcf = jobFile("spread", "", "never");
    Run s =
        run({"/bin/bash", kScript, "run", "--dir", cdir, "--user", users.owner.name, "--", "zvsubmit", jcf});
    ASSERT_EQ(s.status, 0) << s.out;
    size_t q = s.out.find('"');
    ASSERT_NE(q, std::string::npos) << s.out;
    std::string id = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1);
    ASSERT_TRUE(waitFor(
        [&] { return readFile(job + "/out/spread.out").find("ran " + id + ".0 on h") != std::string::npos; },
        std::chrono::seconds(30)))
        << readFile(job + "/out/spread.out");
    Run st = run({"/bin/bash", kScript, "status", "--dir", cdir});
    EXPECT_EQ(st.status, 0) << st.out;
    for (const char* h : {"h1: Zorv_master running", "h2: Zorv_master running", "h3: Zorv_master running"})
        EXPECT_NE(st.out.find(h), std::string::npos) << st.out;
}

// The demo runs on cluster.sh, shows the records it prints with attribute names and
// not bare specification numbers, and reads the owner's own mailbox.
TEST(UserDayDemo, TheDemoShowsNamesAndTheOwnersMailbox) {
    ZV_REQUIRE(::geteuid() == 0, "the demo runs as root");
    TempDir tmp;
    std::string out = tmp.file("demo.out");
    Child c({"/bin/bash", std::string(ZV_SOURCE_DIR) + "/scripts/demo.sh", kBuild}, {}, out);
    int rc = c.exitCode(std::chrono::seconds(180));
    std::string text = readFile(out);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("region region_name=one region_active_regmgr="), std::string::npos) << text;
    EXPECT_NE(text.find("machine_adapters=[[lo,"), std::string::npos) << text;
    EXPECT_FALSE(std::regex_search(text, std::regex("\\b[0-9]{5,6}=|flags=[0-9]"))) << text;
    EXPECT_NE(text.find("owner zvdemo, mode -rw-------"), std::string::npos) << text;
    EXPECT_NE(text.find(" Completed exit 0 started "), std::string::npos) << text;
}

// cmake --install into a temporary root (DESTDIR): the programs, the catalogue, the
// documents, the sample configuration and the master's systemd unit in their places,
// and the demo's job runs from the installed programs; the Debian package of the same
// rules holds them too.
TEST(UserDayInstall, InstalledProgramsRunTheDemosJob) {
    ZV_REQUIRE(::geteuid() == 0, "the demo runs as root");
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);  // the daemons' accounts run the installed programs
    std::string root = tmp.file("root");
    Child inst({"/usr/bin/env", "DESTDIR=" + root, "cmake", "--install", kBuild}, {},
               tmp.file("install.out"));
    ASSERT_EQ(inst.exitCode(std::chrono::seconds(120)), 0) << readFile(tmp.file("install.out"));
    std::string prefix = root + "/usr";
    for (const std::string& f :
         {prefix + "/sbin/Zorv_master", prefix + "/sbin/Zorv_schedd", prefix + "/sbin/Zorv_starter",
          prefix + "/bin/zvsubmit", prefix + "/bin/zvcancel", prefix + "/share/zorvane/nls/zorv.cat",
          prefix + "/share/doc/zorvane/submit.md", root + "/etc/zorvane/Zorv.cfg.sample",
          root + "/etc/zorvane/Zorv_config.sample", prefix + "/lib/systemd/system/zorvane-master.service"})
        EXPECT_EQ(::access(f.c_str(), F_OK), 0) << f;
    std::string unit = readFile(prefix + "/lib/systemd/system/zorvane-master.service");
    EXPECT_NE(unit.find("ExecStart=/usr/sbin/Zorv_master -f\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStop=/usr/sbin/zvrctl stop\n"), std::string::npos) << unit;
    EXPECT_NE(readFile(root + "/etc/zorvane/Zorv_config.sample").find("BIN = /usr/sbin\n"),
              std::string::npos);

    std::string out = tmp.file("demo.out");
    Child demo({"/bin/bash", std::string(ZV_SOURCE_DIR) + "/scripts/demo.sh", prefix}, {}, out);
    int rc = demo.exitCode(std::chrono::seconds(180));
    std::string text = readFile(out);
    ASSERT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("build in " + prefix), std::string::npos) << text;
    EXPECT_NE(text.find("hello from zvdemo"), std::string::npos) << text;
    EXPECT_NE(text.find("the job ran end to end."), std::string::npos) << text;

    Child pack({"/usr/bin/env", "cpack", "-G", "DEB", "--config", kBuild + "/CPackConfig.cmake", "-B",
                tmp.file("pkg")},
               {}, tmp.file("cpack.out"));
    ASSERT_EQ(pack.exitCode(std::chrono::seconds(240)), 0) << readFile(tmp.file("cpack.out"));
    Child list({"/bin/sh", "-c", "dpkg-deb -c " + tmp.file("pkg") + "/zorvane_*.deb"}, {},
               tmp.file("deb.out"));
    ASSERT_EQ(list.exitCode(std::chrono::seconds(60)), 0);
    std::string deb = readFile(tmp.file("deb.out"));
    for (const char* f :
         {"./usr/sbin/Zorv_master", "./usr/bin/zvsubmit", "./usr/lib/systemd/system/zorvane-master.service",
          "./etc/zorvane/Zorv_config.sample"})
        EXPECT_NE(deb.find(f), std::string::npos) << f;
}

// A real MPICH hello world (mpicc, mpiexec) as an MPICH step of the owner on three
// namespace hosts: mpiexec is the master task on the step's first machine, its rsh
// launcher is zvspawn.stdio, so each host's proxy starts through that host's node
// daemon and starter, and the ranks talk over TCP (the sum of every rank shows they
// did). Four ranks on one node, then two nodes of two ranks; each step Completed
// with exit 0 in the history, its host files gone, nothing of the owner left.
TEST_F(UserDay, RealMpichHelloWorldRunsOnOneNodeAndAcrossHosts) {
    ZV_REQUIRE(::access("/usr/bin/mpicc", X_OK) == 0 && ::access("/usr/bin/mpiexec", X_OK) == 0,
               "MPICH (packages mpich and libmpich-dev) for the hello world");
    writeFile(job + "/hello.c",
              "#include <mpi.h>\n#include <stdio.h>\nint main(int argc, char** argv) {\n"
              "    int rank = 0, size = 0, len = 0, sum = 0;\n    char host[MPI_MAX_PROCESSOR_NAME];\n"
              "    MPI_Init(&argc, &argv);\n    MPI_Comm_rank(MPI_COMM_WORLD, &rank);\n"
              "    MPI_Comm_size(MPI_COMM_WORLD, &size);\n    MPI_Get_processor_name(host, &len);\n"
              "    MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);\n"
              "    printf(\"rank %d of %d on %s sum %d\\n\", rank, size, host, sum);\n"
              "    MPI_Finalize();\n    return 0;\n}\n");
    Run cc = run({"/usr/bin/mpicc", "-o", job + "/hello", job + "/hello.c"});
    ASSERT_EQ(cc.status, 0) << cc.out;
    ::chown((job + "/hello").c_str(), users.owner.uid, users.owner.gid);
    // The launcher's host names resolve through the cluster's configuration, which
    // zvspawn reads from the step's environment (a real machine has it in /etc).
    writeScript(
        "mpi.sh",
        "#!/bin/sh\nexec mpiexec -launcher rsh -launcher-exec " + cdir +
            "/bin/zvspawn.stdio -iface eth0 -f \"$ZORV_HOSTFILE\" -n \"$ZORV_TOTAL_TASKS\" ./hello\n");
    // The starters log their job traffic (the master port's way).
    up({"--hosts", "3"}, {"ZV_DEMO_CONFIG=STARTER_DEBUG = 0x100001"});
    if (HasFatalFailure()) return;
    struct Case {
        const char* name;
        int nodes, perNode;
    } cases[] = {{"one", 1, 4}, {"two", 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string jcf = job + "/" + c.name + ".cmd";
        writeFile(jcf, std::string("[job]\nname = ") + c.name +
                           "\nnotification = never\n[step one]\nexecutable = " + job +
                           "/mpi.sh\ninitial directory = " + job + "\noutput = " + c.name + ".out\nerror = " +
                           c.name + ".err\njob type = mpich\nnodes = " + std::to_string(c.nodes) +
                           "\ntasks per node = " + std::to_string(c.perNode) +
                           "\nenvironment = ZORV_CONFIG; ZORV_MUNGE_SOCKET\n");
        ::chown(jcf.c_str(), users.owner.uid, users.owner.gid);
        Run s = run(
            {"/bin/bash", kScript, "run", "--dir", cdir, "--user", users.owner.name, "--", "zvsubmit", jcf});
        ASSERT_EQ(s.status, 0) << s.out;
        size_t q = s.out.find('"');
        ASSERT_NE(q, std::string::npos) << s.out;
        std::string step = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1) + ".0";
        Run h;
        ASSERT_TRUE(waitFor(
            [&] {
                h = run({"/bin/bash", kScript, "run", "--dir", cdir, "--", "zvhist"});
                return h.out.find(step + " ") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << h.out << "\n"
            << readFile(job + "/" + c.name + ".out") << readFile(job + "/" + c.name + ".err");
        EXPECT_NE(h.out.find(step + " " + users.owner.name + " Completed exit 0 "), std::string::npos)
            << h.out;
        std::string out = readFile(job + "/" + c.name + ".out");
        std::map<std::string, int> perHost;
        std::regex rank("rank ([0-9]+) of 4 on (h[0-9]+) sum 6\n");
        std::set<std::string> ranks;
        for (std::sregex_iterator i(out.begin(), out.end(), rank), e; i != e; ++i) {
            ranks.insert((*i)[1].str());
            ++perHost[(*i)[2].str()];
        }
        EXPECT_EQ(ranks.size(), 4u) << out << readFile(job + "/" + c.name + ".err");
        EXPECT_EQ(perHost.size(), static_cast<size_t>(c.nodes)) << out;
        for (const auto& [host, n] : perHost) EXPECT_EQ(n, c.perNode) << host << "\n" << out;
        for (const char* hn : {"h1", "h2", "h3"})
            EXPECT_NE(::access((cdir + "/hosts/" + hn + "/execute/" + step + ".machinefile").c_str(), F_OK),
                      0)
                << hn;
    }
    // The master starter's port reached the scheduler (a starter talks as the
    // cluster's administrator account) and from there the other machine's starter.
    std::string sched = readFile(cdir + "/hosts/h1/log/SchedLog");
    EXPECT_EQ(sched.find("(MpichReadyCmd) from"), std::string::npos) << "refused";
    std::string slaves;
    for (const char* hn : {"h1", "h2", "h3"})
        for (const std::string& f : {std::string("/log/StarterLog")})
            slaves += readFile(cdir + "/hosts/" + hn + f);
    EXPECT_NE(slaves.find("Mpich Master Host Name is h"), std::string::npos) << "no 163 reached a slave";
    EXPECT_EQ(slaves.find("master_port number 0."), std::string::npos);
    // Nothing of the owner is left on any host (the proxies and ranks ended).
    std::string left;
    EXPECT_TRUE(waitFor([&] {
        left =
            run({"/bin/sh", "-c", "ps -o pid=,args= -u " + std::to_string(users.owner.uid) + " || true"}).out;
        return left.find_first_not_of(" \n") == std::string::npos;
    })) << left;
}

// The launcher stand-in zvdrx as the master task of a step of 2 machines x 2 tasks on
// three namespace hosts, in each of its modes: every task runs once, under its own
// task id, on the machine of its host-file line; the step is Completed with exit 0,
// its host files are gone and nothing of the owner is left. "task" hands one socket
// per task to the starters (76); "node" one per machine, whose node agent reports its
// tasks' process ids (130, then 122 on each machine); "mpich" spawns each task (167),
// so the master starter counts every task's end, its own and the other machine's
// (168), up to the step's total.
TEST_F(UserDay, TheLauncherStandInStartsEveryTaskInEachMode) {
    writeScript("rank.sh", "#!/bin/sh\necho \"task $ZVDRX_TASK_ID of $ZORV_STEP_ID on $(hostname)\"\n");
    writeScript("drx.sh", "#!/bin/sh\nexec " + cdir + "/bin/zvdrx -m \"$1\" " + job + "/rank.sh\n");
    up({"--hosts", "3"}, {"ZV_DEMO_CONFIG=STARTER_DEBUG = 0x120001"});
    if (HasFatalFailure()) return;
    struct Case {
        const char* mode;
        const char* type;
        // A line of a starter's log for the step, and on how many machines.
        const char* log;
        size_t machines;
    } cases[] = {
        {"task", "parallel", " Parallel task started, task id = ", 2},
        {"node", "parallel", " Received task instance pids  Task[0]=", 2},
        {"mpich", "mpich", ": All 4 tasks of the step have reported their end.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string jcf = job + "/drx-" + c.mode + ".cmd";
        writeFile(jcf, std::string("[job]\nname = drx\nnotification = never\n[step one]\nexecutable = ") +
                           job + "/drx.sh\narguments = " + c.mode + "\ninitial directory = " + job +
                           "\noutput = drx-" + c.mode + ".out\nerror = drx-" + c.mode +
                           ".err\njob type = " + c.type +
                           "\nnodes = 2\ntasks per node = 2\nenvironment = ZORV_CONFIG; ZORV_MUNGE_SOCKET\n");
        ::chown(jcf.c_str(), users.owner.uid, users.owner.gid);
        Run s = run(
            {"/bin/bash", kScript, "run", "--dir", cdir, "--user", users.owner.name, "--", "zvsubmit", jcf});
        ASSERT_EQ(s.status, 0) << s.out;
        size_t q = s.out.find('"');
        ASSERT_NE(q, std::string::npos) << s.out;
        std::string step = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1) + ".0";
        std::string out = job + "/drx-" + c.mode + ".out", err = job + "/drx-" + c.mode + ".err";
        Run h;
        ASSERT_TRUE(waitFor(
            [&] {
                h = run({"/bin/bash", kScript, "run", "--dir", cdir, "--", "zvhist"});
                return h.out.find(step + " ") != std::string::npos;
            },
            std::chrono::seconds(60)))
            << h.out << "\n"
            << readFile(out) << readFile(err);
        EXPECT_NE(h.out.find(step + " " + users.owner.name + " Completed exit 0 "), std::string::npos)
            << h.out << readFile(err);
        // Tasks 0 and 1 on the first machine of the host file, 2 and 3 on the second.
        std::string text = readFile(out);
        std::regex line("task ([0-9]+) of " + std::regex_replace(step, std::regex("\\."), "\\.") +
                        " on (h[0-9]+)\n");
        std::map<int, std::string> hostOf;
        int lines = 0;
        for (std::sregex_iterator i(text.begin(), text.end(), line), e; i != e; ++i) {
            hostOf[std::stoi((*i)[1].str())] = (*i)[2].str();
            ++lines;
        }
        EXPECT_EQ(lines, 4) << text << readFile(err);
        ASSERT_EQ(hostOf.size(), 4u) << text << readFile(err);
        EXPECT_EQ(hostOf[0], hostOf[1]) << text;
        EXPECT_EQ(hostOf[2], hostOf[3]) << text;
        EXPECT_NE(hostOf[0], hostOf[2]) << text;
        size_t machines = 0;
        std::string stepLines;
        for (const char* hn : {"h1", "h2", "h3"}) {
            std::string log = readFile(cdir + "/hosts/" + hn + "/log/StarterLog");
            if (log.find(step + c.log) != std::string::npos) ++machines;
            std::istringstream in(log);
            for (std::string l; std::getline(in, l);)
                if (l.find(step) != std::string::npos) stepLines += std::string(hn) + ": " + l + "\n";
            EXPECT_NE(::access((cdir + "/hosts/" + hn + "/execute/" + step + ".machinefile").c_str(), F_OK),
                      0)
                << hn;
        }
        EXPECT_EQ(machines, c.machines) << c.log << "\n" << stepLines;
    }
    std::string left;
    EXPECT_TRUE(waitFor([&] {
        left =
            run({"/bin/sh", "-c", "ps -o pid=,args= -u " + std::to_string(users.owner.uid) + " || true"}).out;
        return left.find_first_not_of(" \n") == std::string::npos;
    })) << left;
}

// Another user's start requests for the owner's running parallel step reach no
// starter: PassOpenSocketStartd (76), SpawnParallelTaskManager (130) and the MPICH
// spawn (167), sent by zvdrx and zvspawn as that user to the step's machines, are
// answered "no such step" and each node daemon says why; the owner's step is left
// as it was and then starts its own tasks and completes.
TEST_F(UserDay, AnotherUsersStartRequestsReachNoStarter) {
    writeScript("rank.sh", "#!/bin/sh\necho \"task $ZVDRX_TASK_ID on $(hostname)\"\n");
    std::string release = job + "/release";
    writeScript("held.sh", "#!/bin/sh\ntouch " + job + "/held.started\nwhile [ ! -f " + release +
                               " ]; do sleep 0.1; done\nexec " + cdir + "/bin/zvdrx " + job + "/rank.sh\n");
    up({"--hosts", "3"}, {"ZV_DEMO_CONFIG=STARTER_DEBUG = 0x100001"});
    if (HasFatalFailure()) return;
    std::string jcf = job + "/held.cmd";
    writeFile(
        jcf, "[job]\nname = held\nnotification = never\n[step one]\nexecutable = " + job +
                 "/held.sh\ninitial directory = " + job +
                 "\noutput = held.out\nerror = held.err\njob type = parallel\nnodes = 2\ntasks per node = 2\n"
                 "environment = ZORV_CONFIG; ZORV_MUNGE_SOCKET\n");
    ::chown(jcf.c_str(), users.owner.uid, users.owner.gid);
    Run s =
        run({"/bin/bash", kScript, "run", "--dir", cdir, "--user", users.owner.name, "--", "zvsubmit", jcf});
    ASSERT_EQ(s.status, 0) << s.out;
    size_t q = s.out.find('"');
    ASSERT_NE(q, std::string::npos) << s.out;
    std::string step = s.out.substr(q + 1, s.out.find('"', q + 1) - q - 1) + ".0";
    // The step's host file, once its master task runs.
    std::string hosts;
    ASSERT_TRUE(waitFor(
        [&] {
            if (::access((job + "/held.started").c_str(), F_OK) != 0) return false;
            for (const char* hn : {"h1", "h2", "h3"}) {
                hosts = readFile(cdir + "/hosts/" + hn + "/execute/" + step + ".machinefile");
                if (!hosts.empty()) return true;
            }
            return false;
        },
        std::chrono::seconds(60)))
        << run({"/bin/bash", kScript, "run", "--dir", cdir, "--", "zvq"}).out;
    ASSERT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 4) << hosts;
    std::string otherHosts = tmp.file("other.hosts");
    writeFile(otherHosts, hosts);
    ::chmod(otherHosts.c_str(), 0644);
    std::string first = hosts.substr(0, hosts.find('\n'));
    struct Case {
        const char* name;
        std::vector<std::string> command;
        const char* says;
    } cases[] = {
        {"76", {cdir + "/bin/zvdrx", "-m", "task", "/bin/echo", "intruder"}, "(-8)"},
        {"130", {cdir + "/bin/zvdrx", "-m", "node", "/bin/echo", "intruder"}, "(-8)"},
        {"167 by zvdrx", {cdir + "/bin/zvdrx", "-m", "mpich", "/bin/echo", "intruder"}, "was not started"},
        {"167 by zvspawn", {cdir + "/bin/zvspawn.stdio", first, "/bin/echo", "intruder"}, "2512-944"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> a = {"/bin/bash",
                                      kScript,
                                      "run",
                                      "--dir",
                                      cdir,
                                      "--user",
                                      users.other.name,
                                      "--",
                                      "env",
                                      "ZORV_STEP_ID=" + step,
                                      "ZORV_HOSTFILE=" + otherHosts};
        a.insert(a.end(), c.command.begin(), c.command.end());
        Run r = run(a);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("intruder"), std::string::npos) << r.out;
    }
    std::string refusals;
    for (const char* hn : {"h1", "h2", "h3"}) refusals += readFile(cdir + "/hosts/" + hn + "/log/StartLog");
    EXPECT_GE(countOf(refusals, "PASS_OPEN_SOCKET: Job " + step + ": uid " + std::to_string(users.other.uid) +
                                    " is neither the owner of the step nor root."),
              4)
        << "each request refused where it arrived";
    // The owner's step was untouched: its launcher now starts all four tasks.
    writeFile(release, "");
    Run h;
    ASSERT_TRUE(waitFor(
        [&] {
            h = run({"/bin/bash", kScript, "run", "--dir", cdir, "--", "zvhist"});
            return h.out.find(step + " ") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << h.out;
    EXPECT_NE(h.out.find(step + " " + users.owner.name + " Completed exit 0 "), std::string::npos) << h.out;
    std::string out = readFile(job + "/held.out");
    for (int k = 0; k < 4; ++k)
        EXPECT_NE(out.find("task " + std::to_string(k) + " on h"), std::string::npos) << out;
    EXPECT_EQ(out.find("intruder"), std::string::npos) << out;
}

}  // namespace
}  // namespace zvtest
