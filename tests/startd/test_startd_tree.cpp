// A step on three node daemons, each on a virtual host of its own, dispatched by
// the real scheduler down the node tree: every node keeps its own part of the job
// and starts its starter, the statuses and the usage come back up the tree
// (HierarchicalStatusCmd 158, HierarchicalAcctCmd 160), a kill travels down it,
// and a node whose parent is gone reports to the scheduler itself.
//
// With the transport's fan-out of 2 the tree of n1, n2, n3 is: n1 and n2 at the
// top (they report to the scheduler), n3 below n1 (it reports to n1).
//
// Each node has its own execute, communication and log directory: the
// configuration names one path for each, and every node's host mounts its own
// directory over it (a mount namespace per host), as separate machines would
// have their own disks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "../config/shmguard.h"
#include "TreeFanIn.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;
const char* const kNodes[] = {"n1", "n2", "n3"};

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// ---- the counting of one collection

TEST(TreeFanInCount, CompletesWhenThisNodeAndEveryLiveChildReported) {
    struct Case {
        const char* name;
        int children;
        std::vector<string> failedBefore;
        // "+x" a report of x, "!x" x named failed during the collection.
        std::vector<std::string> events;
        int count;
        bool complete;
    } cases[] = {
        {"leaf: the local report completes it", 0, {}, {"+me"}, 0, true},
        {"one child still out", 1, {}, {"+me"}, 0, false},
        {"local and child", 1, {}, {"+me", "+c1"}, 1, true},
        {"a failed child is not waited for", 2, {"c2"}, {"+me", "+c1"}, 2, true},
        {"a report counts once", 2, {}, {"+me", "+c1", "+c1"}, 1, false},
        {"named failed while out", 2, {}, {"+me", "+c1", "!c2"}, 2, true},
        {"named failed after it reported", 2, {}, {"+me", "+c1", "!c1"}, 1, false},
        {"a failed child's late report is not counted again", 2, {}, {"+me", "!c2", "+c2", "+c1"}, 2, true},
        {"failure notice at rest changes nothing", 1, {}, {"!c1", "+me"}, 0, false},
    };
    for (const Case& c : cases) {
        FanInCount n;
        for (const std::string& e : c.events) {
            string who(e.substr(1).c_str());
            if (e[0] == '+') n.report(who, c.failedBefore);
            else n.childFailed(who);
        }
        EXPECT_EQ(n.count(), c.count) << c.name;
        EXPECT_EQ(n.complete(c.children), c.complete) << c.name;
        n.reset();
        EXPECT_FALSE(n.open()) << c.name;
        EXPECT_EQ(n.count(), -1) << c.name;
    }
}

// ---- three node daemons

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the node daemons run starters as root and the hosts mount directories");
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        for (const char* h : {"cmh", "sch", "n1", "n2", "n3"}) ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
        ::chmod(dir.path().c_str(), 0711);
        for (const char* d : {"spool", "log", "mail", "cmh", "sch", "execute", "comm"})
            ::mkdir(dir.file(d).c_str(), d[0] == 'm' ? 0700 : 0755);
        for (const char* n : kNodes) {
            ::mkdir(dir.file(n).c_str(), 0755);
            for (const char* d : {"execute", "comm", "log"}) {
                std::string own = dir.file(std::string(n) + "/" + d);
                ::mkdir(own.c_str(), 0755);
                ASSERT_TRUE(hosts.privateDirectory(n, own, dir.file(d))) << hosts.error();
            }
        }
    }
    void TearDown() override {
        std::vector<std::string> files = {"sch/out", "log/SchedLog", "cmh/out"};
        for (const char* n : kNodes)
            for (const char* f : {"/out", "/log/StartLog", "/comm/fakestarter.log"}) files.push_back(n + std::string(f));
        for (const std::string& f : files) {
            std::string t = readFile(dir.file(f));
            EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << f;
            if (HasFailure()) std::cerr << "---- " << f << "\n" << t << "----\n";
        }
        if (HasFailure()) std::cerr << "---- cm.rec\n" << readFile(dir.file("cm.rec")) << "----\n";
        for (auto& s : startd) s.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
    }
    void writeConfig() {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(dir.file("Zorv.cfg"), std::string("ZorvUserid = root\nZorvConfig = Zorv_config\n"
                                                            "ZorvConfigShmKeyBase = ") + base + "\n");
        std::string nodes;
        for (const char* n : kNodes) nodes += hosts.stanza(n, "MAX_STARTERS = 2\nPRESTARTED_STARTERS = 0\n");
        zvtest::writeFile(
            dir.file("Zorv_config"),
            "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                "\nEXECUTE = " + dir.file("execute") + "\nCOMM = " + dir.file("comm") +
                "\nRELEASEDIR = " + dir.path() + "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter" +
                "\nSTARTER_LOG = " + dir.file("log/StarterLog") +
                "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                "\nSCHEDD_STATUS_PORT = " + std::to_string(statusPort) +
                "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) +
                "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
                "\nSTARTD_DGRAM_PORT = " + std::to_string(startdDgram) + "\nPOLLING_FREQUENCY = 1\n" +
                "STARTD_DEBUG = 0x20000320000\nSCHEDD_DEBUG = 0x300000\n" +
                hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") + nodes);
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::vector<std::string> env(const std::string& script = "status 2;status 4;hang") {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1", "FAKE_STARTER_SCRIPT=" + script,
                "ZV_TREE_FORCE_MS=1500"};
    }
    // scripts: the fake starter's script on each node (empty: the default).
    void start(const std::map<std::string, std::string>& scripts = {}) {
        auto in = [&](const char* h, std::vector<std::string> argv, const std::string& out,
                      std::vector<std::string> e) { return std::make_unique<Child>(hosts.inHost(h, argv), e, dir.file(out)); };
        rm = in("cmh", {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(rmPort), "-o",
                        dir.file("cmh/rm.rec")},
                "cmh/rm.out", env());
        cm = in("cmh", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("cmh"), "-o",
                        dir.file("cm.rec")},
                "cmh/out", env());
        for (const char* f : {"cmh/out", "cmh/rm.out"})
            ASSERT_TRUE(waitFor([&] { return readFile(dir.file(f)).find("ready") != std::string::npos; })) << f;
        for (int i = 0; i < 3; ++i) {
            auto it = scripts.find(kNodes[i]);
            startd[i] = in(kNodes[i], {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("comm")},
                           std::string(kNodes[i]) + "/out", it == scripts.end() ? env() : env(it->second));
        }
        for (const char* n : kNodes)
            ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "ready: stream port")) << n << " not ready";
        schedd = in("sch", {kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.file("sch")}, "sch/out", env());
        ASSERT_TRUE(has("log/SchedLog", "ready: stream port")) << "scheduler not ready";
    }
    // Submits a step on all three nodes; its id.
    std::string submit() {
        zvtest::writeFile(dir.file("job.cmd"), "[job]\nname = tree\n[step one]\nexecutable = /bin/true\nnodes = 3\n");
        EXPECT_TRUE(waitFor([&] {
            Child sub(hosts.inHost("sch", {kBuild + "/platform/submit/zvsubmit", "-h", hosts.address("sch"), "-p",
                                           std::to_string(scheddPort), dir.file("job.cmd")}),
                      env(), dir.file("submit.out"));
            return sub.exitCode() == 0;
        }, std::chrono::seconds(15)))
            << readFile(dir.file("submit.out"));
        std::string rec;
        EXPECT_TRUE(waitFor([&] {
            rec = readFile(dir.file("n1/comm/fakestarter.log"));
            return rec.find("-s sch.") != std::string::npos;
        }, std::chrono::seconds(20)));
        size_t p = rec.find("-s sch.");
        return p == std::string::npos ? std::string() : rec.substr(p + 3, rec.find(' ', p + 3) - p - 3);
    }
    bool has(const std::string& file, const std::string& what, size_t times = 1) {
        return waitFor([&] { return countOf(readFile(dir.file(file)), what) >= times; }, std::chrono::seconds(20));
    }
    std::string log(const char* node) { return readFile(dir.file(std::string(node) + "/log/StartLog")); }
    // HierarchicalStatusCmd with the sender's own Running status, sent from a host
    // to a node; the answer line.
    std::string hierStatus(const char* from, const char* to, const std::string& step, long long when) {
        Child c(hosts.inHost(from, {kBuild + "/tests/startd/zv_fakeschedd", "hstatus", "-h", hosts.address(to), "-p",
                                    std::to_string(startdPort), "-s", step, "-t", std::to_string(when), "-m", from,
                                    "-c", "4"}),
                env(), dir.file("hstatus" + std::to_string(++sent_) + ".out"));
        c.exitCode();
        return readFile(dir.file("hstatus" + std::to_string(sent_) + ".out"));
    }
    std::string cmSend(const std::string& args) {
        return zvtest::controlLine(dir.file("cmh/negotiator.ctl"), "send " + args);
    }

    zvtest::MungeDaemon munge{false};
    zvtest::VirtualHosts hosts;
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    int scheddPort = zvtest::freePort(), statusPort = zvtest::freePort(), cmPort = zvtest::freePort(),
        rmPort = zvtest::freePort(), startdPort = zvtest::freePort(), startdDgram = zvtest::freePort();
    std::unique_ptr<Child> rm, cm, schedd, startd[3];
    int sent_ = 0;
};

TEST_F(Tree, StatusAndUsageComeUpTheTreeAndAKillGoesDownIt) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start());
    std::string id = submit();
    ASSERT_FALSE(id.empty());

    // The communique reached every node; each kept its own machine of the step and
    // started its own starter.
    for (const char* n : kNodes) {
        ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "JOB_START: Received start order using Hierarchical")) << n;
        ASSERT_TRUE(has(std::string(n) + "/comm/fakestarter.log", "88 answer=1 job")) << n;
        std::string l = log(n);
        EXPECT_NE(l.find("The Step node count in full Job is 3."), std::string::npos) << n;
        EXPECT_NE(l.find("The Step node count in trimmed Job is 1."), std::string::npos) << n;
        EXPECT_NE(readFile(dir.file(std::string(n) + "/comm/fakestarter.log")).find("args=Zorv_starter -p 213 -s " + id),
                  std::string::npos)
            << n;
    }
    EXPECT_NE(log("n1").find("The children (n3) is added to children list."), std::string::npos);

    // n3 reports to its parent, which sends the statuses of both in 158; n2, a top
    // node without children, reports directly (63).
    for (const char* n : {"n1", "n3"})
        ASSERT_TRUE(has("log/SchedLog", "H_STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine " + n));
    ASSERT_TRUE(has("log/SchedLog", "STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine n2"));
    EXPECT_NE(log("n3").find("H_STATUS_SEND: Status update to parent Startd at (n1)."), std::string::npos);
    EXPECT_NE(log("n1").find("H_STATUS_RECEIVE: Status update from node (n3) is received for step  " + id),
              std::string::npos);
    EXPECT_NE(log("n1").find("H_STATUS_SEND:The Status appended to StatusList for the machine (n3) is"),
              std::string::npos);
    EXPECT_NE(log("n1").find("H_STATUS_SEND: Status update to schedd (sch) ."), std::string::npos);
    // Neither n1 nor n3 sent a status on its own, and n3 never spoke to the scheduler.
    for (const char* n : {"n1", "n3"}) EXPECT_EQ(log(n).find("JOB_STATUS: Routing status"), std::string::npos) << n;
    EXPECT_EQ(log("n3").find("Status update to schedd"), std::string::npos);
    ASSERT_TRUE(has("cm.rec", "9 Running " + id));

    // Only a node's own children report to it, and only on a step it holds with
    // that dispatch time: each refusal is answered -1 and merged nowhere.
    struct Refused {
        const char* from;
        std::string step;
        long long when;
    } refused[] = {
        {"n2", id, 0},          // not a child of n1
        {"n3", "sch.99.0", 0},  // a step n1 does not hold
        {"n3", id, 12345},      // another dispatch time
    };
    for (const Refused& r : refused)
        EXPECT_EQ(hierStatus(r.from, "n1", r.step, r.when), "answer=-1\n") << r.from << " " << r.step;
    EXPECT_NE(log("n1").find("H_STATUS_RECEIVE: Step " + id + ": n2 is not a child of this node"), std::string::npos);

    // The central manager removes the step: the kill travels the tree, every starter
    // is told, and the removed statuses and the usage come back up it.
    EXPECT_EQ(cmSend("6 sch " + std::to_string(scheddPort) + " 2 1 s:" + id + " s:operator"), "sent 6 answers=1");
    for (const char* n : kNodes) {
        ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "H_KILL_JOB: Received remove order for step " + id)) << n;
        ASSERT_TRUE(has(std::string(n) + "/comm/fakestarter.log", "signal 2")) << n;
        ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "exited with status 0")) << n;
    }
    ASSERT_TRUE(has("log/SchedLog", "H_STATUS_UPDATE: Step " + id + " receiving status Removed from Startd on machine n3"));
    ASSERT_TRUE(has("log/SchedLog", "H_ACCT_UPDATE: Step " + id + " received usage from Startd for"));
    EXPECT_NE(log("n3").find("H_ACCT_SEND: Accounting update to parent Startd at (n1)."), std::string::npos);
    ASSERT_TRUE(has("n1/log/StartLog", "H_ACCT_SEND: Accounting update to schedd (sch) ."));
    ASSERT_TRUE(has("cm.rec", "8 Removed " + id)) << readFile(dir.file("cm.rec"));
    for (const char* n : kNodes) {
        EXPECT_EQ(log(n).find("does not recognize"), std::string::npos) << n;
        // The step's files moved to the node's own terminated directory (where the
        // scheduler's RmStartdFiles may already have removed them).
        EXPECT_TRUE(waitFor([&] {
            return ::access(dir.file(std::string(n) + "/execute/terminated/job_status." + id).c_str(), F_OK) == 0 ||
                   log(n).find("Step " + id + ": its files are removed from the terminated directory.") !=
                       std::string::npos;
        })) << n;
        EXPECT_NE(::access(dir.file(std::string(n) + "/execute/job_status." + id).c_str(), F_OK), 0) << n;
    }
}

// A child that does not report holds its parent's collection only until the forced
// fan-in sends it to the scheduler; a parent that is down makes its child send its
// list to the scheduler itself as the failure variant.
TEST_F(Tree, ASilentChildIsForcedOutAndADownParentIsBypassed) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start({{"n3", "wait go;status 2;status 4;hang"}}));
    std::string id = submit();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(has("n3/comm/fakestarter.log", "88 answer=1 job"));
    // n1 waits for n3 until the forced fan-in sends its own status alone.
    ASSERT_TRUE(has("n1/log/StartLog", "Some child failed to update Hierarchical Status. Forcing Hierarchical update " + id));
    ASSERT_TRUE(has("log/SchedLog", "H_STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine n1"));
    EXPECT_EQ(readFile(dir.file("log/SchedLog")).find("from Startd on machine n3"), std::string::npos);

    // n1's node daemon goes down; n3's report cannot reach it and goes to the
    // scheduler directly.
    startd[0]->signal(SIGKILL);
    startd[0]->wait();
    zvtest::writeFile(dir.file("n3/comm/go"), "");
    ASSERT_TRUE(has("n3/log/StartLog", "H_STATUS_SEND: Can not connect to the Startd on n1. The status will be sent to "
                                       "Schedd on sch."));
    ASSERT_TRUE(has("log/SchedLog", "H_STATUS_UPDATE: Step " + id + " receiving status Ready from Startd on machine n3"));
    ASSERT_TRUE(has("n3/log/StartLog", "H_STATUS_SEND: Status List routed successfully to sch for step " + id));
}

}  // namespace
