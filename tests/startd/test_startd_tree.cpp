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

#include "NodeStep.h"
#include "TreeFanIn.h"
#include "process/StatusFile.h"
#include "startd_cluster.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;
const char* const kNodes[] = {"n1", "n2", "n3"};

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
            if (e[0] == '+')
                n.report(who, c.failedBefore);
            else
                n.childFailed(who);
        }
        EXPECT_EQ(n.count(), c.count) << c.name;
        EXPECT_EQ(n.complete(c.children), c.complete) << c.name;
        n.reset();
        EXPECT_FALSE(n.open()) << c.name;
        EXPECT_EQ(n.count(), -1) << c.name;
    }
}

// ---- three node daemons

class Tree : public zvtest::StartdCluster {
protected:
    void SetUp() override {
        setUpHosts({"cmh", "sch", "n1", "n2", "n3"},
                   {"spool", "log", "mail", "cmh", "sch", "execute", "comm"});
        if (HasFatalFailure() || IsSkipped()) return;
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
            for (const char* f : {"/out", "/log/StartLog", "/comm/fakestarter.log"})
                files.push_back(n + std::string(f));
        checkLogs(files);
        if (HasFailure()) std::cerr << "---- cm.rec\n" << readFile(dir.file("cm.rec")) << "----\n";
        for (auto& s : startd) s.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
        // Starters (and their tasks) of the test that are still around.
        for (const char* n : kNodes)
            zvtest::killFakeStarters(dir.file(std::string(n) + "/comm/fakestarter.log"));
    }
    void writeConfig() {
        std::string nodes;
        for (const char* n : kNodes) nodes += hosts.stanza(n, "MAX_STARTERS = 2\nPRESTARTED_STARTERS = 0\n");
        StartdCluster::writeConfig(
            "SPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("execute") +
            "\nCOMM = " + dir.file("comm") + "\nSTARTER_PROGRAM = " + kBuild +
            "/tests/startd/zv_fakestarter" + "\nSTARTER_LOG = " + dir.file("log/StarterLog") +
            "\nSTARTD_DEBUG = 0x20000320000\nSCHEDD_DEBUG = 0x300000\n" +
            hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") + nodes);
    }
    // A node daemon's environment: its starters' script, and how long a collection
    // waits for a silent child.
    std::vector<std::string> nodeEnvWith(const std::string& script, int forceMs = 1500) {
        std::vector<std::string> e = StartdCluster::env();
        e.push_back("FAKE_STARTER_SCRIPT=" + script);
        e.push_back("ZV_TREE_FORCE_MS=" + std::to_string(forceMs));
        return e;
    }
    std::vector<std::string> env() override { return nodeEnvWith("status 2;status 4;hang"); }
    // The node daemon of node i (again), with the environment of that node.
    void startNode(int i) {
        startd[i] = in(kNodes[i], {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("comm")},
                       std::string(kNodes[i]) + "/out", nodeEnv[i]);
    }
    // scripts: the fake starter's script on each node (empty: the default);
    // forceMs: a node's wait for a silent child, when not the default.
    void start(const std::map<std::string, std::string>& scripts = {},
               const std::map<std::string, int>& forceMs = {}) {
        ASSERT_NO_FATAL_FAILURE(startManagers("cmh", "cm.rec"));
        for (int i = 0; i < 3; ++i) {
            auto script = scripts.find(kNodes[i]);
            auto force = forceMs.find(kNodes[i]);
            nodeEnv[i] = nodeEnvWith(script == scripts.end() ? "status 2;status 4;hang" : script->second,
                                     force == forceMs.end() ? 1500 : force->second);
            startNode(i);
        }
        for (const char* n : kNodes)
            ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "ready: stream port")) << n << " not ready";
        ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    }
    // Submits a step on all three nodes; its id.
    std::string submit() {
        zvtest::writeFile(dir.file("job.cmd"),
                          "[job]\nname = tree\n[step one]\nexecutable = /bin/true\nnodes = 3\n");
        StartdCluster::submit("sch", "job.cmd");
        std::string rec;
        EXPECT_TRUE(waitFor(
            [&] {
                rec = readFile(dir.file("n1/comm/fakestarter.log"));
                return rec.find("-s sch.") != std::string::npos;
            },
            std::chrono::seconds(20)));
        size_t p = rec.find("-s sch.");
        return p == std::string::npos ? std::string() : rec.substr(p + 3, rec.find(' ', p + 3) - p - 3);
    }
    std::string log(const char* node) { return readFile(dir.file(std::string(node) + "/log/StartLog")); }
    // HierarchicalStatusCmd with the sender's own Running status, sent from a host
    // to a node; the answer line.
    std::string hierStatus(const char* from, const char* to, const std::string& step, long long when) {
        Child c(hosts.inHost(from, {kBuild + "/tests/startd/zv_fakeschedd", "hstatus", "-h",
                                    hosts.address(to), "-p", std::to_string(startdPort), "-s", step, "-t",
                                    std::to_string(when), "-m", from, "-c", "4"}),
                env(), dir.file("hstatus" + std::to_string(++sent_) + ".out"));
        c.exitCode();
        return readFile(dir.file("hstatus" + std::to_string(sent_) + ".out"));
    }
    // The step's dispatch time, from a node's status file.
    long long dispatchTime(const char* node, const std::string& step) {
        int64_t when = 0;
        StatusFile(dir.file(std::string(node) + "/execute"), step)
            .restore(StartdStep::REC_DISPATCH_TIME, when);
        return when;
    }
    // A job command down the tree of the three nodes, sent as the scheduler's host
    // would; the sender's line ("sent at=.. failed=<n> ..").
    std::string treeCommand(int code, const std::string& step, long long when,
                            const std::string& to = "n1,n2,n3") {
        std::string addresses;
        for (const char* n : kNodes)
            addresses += (addresses.empty() ? "" : ",") + std::string(n) + "=" + hosts.address(n);
        std::string out = "tree" + std::to_string(++sent_) + ".out";
        Child c(hosts.inHost("sch", {kBuild + "/tests/startd/zv_fakeschedd", "tree", "-o", "sch", "-p",
                                     std::to_string(startdPort), "-s", step, "-t", std::to_string(when), "-m",
                                     to, "-a", addresses, "-c", std::to_string(code)}),
                env(), dir.file(out));
        c.exitCode();
        return readFile(dir.file(out));
    }
    std::string cmSend(const std::string& args) {
        return zvtest::controlLine(dir.file("cmh/negotiator.ctl"), "send " + args);
    }

    std::unique_ptr<Child> startd[3];
    std::vector<std::string> nodeEnv[3];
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
        ASSERT_TRUE(
            has(std::string(n) + "/log/StartLog", "JOB_START: Received start order using Hierarchical"))
            << n;
        ASSERT_TRUE(has(std::string(n) + "/comm/fakestarter.log", "88 answer=1 job")) << n;
        std::string l = log(n);
        EXPECT_NE(l.find("The Step node count in full Job is 3."), std::string::npos) << n;
        EXPECT_NE(l.find("The Step node count in trimmed Job is 1."), std::string::npos) << n;
        EXPECT_NE(l.find(std::string("JOB_START: Comparing local machine ") + n + " with " + n + ".\n"),
                  std::string::npos)
            << n;
        EXPECT_NE(readFile(dir.file(std::string(n) + "/comm/fakestarter.log"))
                      .find("args=Zorv_starter -p 213 -s " + id),
                  std::string::npos)
            << n;
    }
    EXPECT_NE(log("n1").find("The children (n3) is added to children list."), std::string::npos);

    // n3 reports to its parent, which sends the statuses of both in 158; n2, a top
    // node without children, reports directly (63).
    for (const char* n : {"n1", "n3"})
        ASSERT_TRUE(has("log/SchedLog", "H_STATUS_UPDATE: Step " + id +
                                            " receiving status Running from Startd on machine " + n));
    ASSERT_TRUE(has("log/SchedLog",
                    "STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine n2"));
    EXPECT_NE(log("n3").find("H_STATUS_SEND: Status update to parent Startd at (n1)."), std::string::npos);
    // The row of the tree route that sent n3's Running names the states it was taken on.
    {
        const std::string tail =
            " The local Status::STATE_Running will be sent using Hierarchical Communication.";
        std::string l3 = log("n3");
        bool named = false;
        for (const char* row : {"There is no expected state and the previous state was Ready.",
                                "There is no expected state and the previous state was Pending.",
                                "There is no expected state and the new state is Running."})
            named = named || l3.find(row + tail) != std::string::npos;
        EXPECT_TRUE(named) << l3;
    }
    EXPECT_NE(log("n1").find("H_STATUS_RECEIVE: Status update from node (n3) is received for step  " + id),
              std::string::npos);
    EXPECT_NE(log("n1").find("H_STATUS_SEND:The Status appended to StatusList for the machine (n3) is"),
              std::string::npos);
    EXPECT_NE(log("n1").find("H_STATUS_SEND: Status update to schedd (sch) ."), std::string::npos);
    // Neither n1 nor n3 sent a status on its own, and n3 never spoke to the scheduler.
    for (const char* n : {"n1", "n3"})
        EXPECT_EQ(log(n).find("JOB_STATUS: Routing status"), std::string::npos) << n;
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
    EXPECT_NE(log("n1").find("H_STATUS_RECEIVE: Step " + id + ": n2 is not a child of this node"),
              std::string::npos);

    // The central manager removes the step: the kill travels the tree, every starter
    // is told, and the removed statuses and the usage come back up it.
    EXPECT_EQ(cmSend("6 sch " + std::to_string(scheddPort) + " 2 1 s:" + id + " s:operator"),
              "sent 6 answers=1");
    for (const char* n : kNodes) {
        ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "H_KILL_JOB: Received remove order for step " + id))
            << n;
        ASSERT_TRUE(has(std::string(n) + "/comm/fakestarter.log", "signal 2")) << n;
        ASSERT_TRUE(has(std::string(n) + "/log/StartLog", "exited with status 0")) << n;
    }
    ASSERT_TRUE(has("log/SchedLog",
                    "H_STATUS_UPDATE: Step " + id + " receiving status Removed from Startd on machine n3"));
    ASSERT_TRUE(has("log/SchedLog", "H_ACCT_UPDATE: Step " + id + " received usage from Startd for n3."));
    EXPECT_NE(log("n3").find("H_ACCT_SEND: Accounting update to parent Startd at (n1)."), std::string::npos);
    ASSERT_TRUE(has("n1/log/StartLog", "H_ACCT_SEND: Accounting update to schedd (sch) ."));
    ASSERT_TRUE(has("cm.rec", "8 Removed " + id)) << readFile(dir.file("cm.rec"));
    for (const char* n : kNodes) {
        EXPECT_EQ(log(n).find("does not recognize"), std::string::npos) << n;
        // The step's file left the node's execute directory for its own terminated
        // one, where it stays until the scheduler has it removed (RmStartdFiles 17,
        // which may come at any time now).
        std::string node = n;
        EXPECT_TRUE(waitFor([&] {
            return ::access(dir.file(node + "/execute/terminated/job_status." + id).c_str(), F_OK) == 0 ||
                   log(n).find("Received RmStartdFiles order for step " + id) != std::string::npos;
        })) << n;
        EXPECT_TRUE(waitFor([&] {
            return ::access(dir.file(node + "/execute/job_status." + id).c_str(), F_OK) != 0;
        })) << n;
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
    ASSERT_TRUE(has("n1/log/StartLog",
                    "Some child failed to update Hierarchical Status. Forcing Hierarchical update " + id));
    ASSERT_TRUE(has("log/SchedLog",
                    "H_STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine n1"));
    EXPECT_EQ(readFile(dir.file("log/SchedLog")).find("from Startd on machine n3"), std::string::npos);

    // n1's node daemon goes down; n3's report cannot reach it and goes to the
    // scheduler directly.
    startd[0]->signal(SIGKILL);
    startd[0]->wait();
    zvtest::writeFile(dir.file("n3/comm/go"), "");
    ASSERT_TRUE(has("n3/log/StartLog",
                    "H_STATUS_SEND: Can not connect to the Startd on n1. The status will be sent to "
                    "Schedd on sch."));
    ASSERT_TRUE(has("log/SchedLog",
                    "H_STATUS_UPDATE: Step " + id + " receiving status Ready from Startd on machine n3"));
    ASSERT_TRUE(
        has("n3/log/StartLog", "H_STATUS_SEND: Status List routed successfully to sch for step " + id));

    // The step is removed: the kill reaches n3 past its dead parent, and n3's usage
    // cannot reach n1 either: it goes to the scheduler as the failure variant of
    // 160, beside the Removed status.
    EXPECT_EQ(cmSend("6 sch " + std::to_string(scheddPort) + " 2 1 s:" + id + " s:operator"),
              "sent 6 answers=1");
    ASSERT_TRUE(has("n3/log/StartLog", "H_KILL_JOB: Received remove order for step " + id));
    ASSERT_TRUE(has("n3/log/StartLog",
                    "Can't connect to Startd on n1. The accounting will be sent to Schedd on sch."));
    ASSERT_TRUE(has("log/SchedLog", "H_ACCT_UPDATE: Step " + id + " received usage from Startd for n3."));
    ASSERT_TRUE(has("log/SchedLog",
                    "H_STATUS_UPDATE: Step " + id + " receiving status Removed from Startd on machine n3"));
}

// A remove travels the command's own tree, which need not be the step's: a child
// can end and report before its parent has the order. The parent keeps that report
// and sends the removed statuses up at once, not at its forced fan-in.
TEST_F(Tree, AChildRemovedBeforeItsParentIsCountedInTheParentsCollection) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start());
    std::string id = submit();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(has("log/SchedLog",
                    "H_STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine n3"));
    long long when = dispatchTime("n1", id);
    ASSERT_NE(when, 0);
    // n1 holds no collection of the start any more (none for 2 s, past its forced
    // fan-in), so what n3 reports next stays at n1 until n1's own status joins it.
    StatusFile n1File(dir.file("n1/execute"), id);
    auto idleSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(
        [&] {
            int32_t collected = 0;
            if (n1File.restore(StartdStep::REC_COLLECTED, collected) != StatusFile::Ok || collected != 17)
                idleSince = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(2);
        },
        std::chrono::seconds(20)));
    const std::string forced = "Forcing Hierarchical update " + id;
    size_t forcedBefore = zvtest::countOf(log("n1"), forced);
    // n3 first: its Removed reaches n1, which has no order yet.
    const std::string merged = "H_STATUS_RECEIVE: Status update from node (n3) is received for step  " + id;
    size_t before = zvtest::countOf(log("n1"), merged);
    EXPECT_NE(treeCommand(53, id, when, "n3").find("failed=0"), std::string::npos);
    ASSERT_TRUE(has("n3/log/StartLog", "exited with status 0"));
    ASSERT_TRUE(has("n1/log/StartLog", merged, before + 1));
    // Then n1 and n2: n1 sends both removed statuses when its own is in, with no
    // wait for n3 (the forced fan-in runs 1.5 s after a collection's last report).
    EXPECT_NE(treeCommand(53, id, when, "n1,n2").find("failed=0"), std::string::npos);
    for (const char* n : {"n1", "n3"})
        EXPECT_TRUE(has("log/SchedLog", "H_STATUS_UPDATE: Step " + id +
                                            " receiving status Removed from Startd on machine " + n))
            << n;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(zvtest::countOf(log("n1"), forced), forcedBefore) << log("n1");
}

// A node that was collecting for a child when it went down asks its children
// again after its restart (verify 55 down its part of the tree), and what they
// send comes up through it.
TEST_F(Tree, ARestartedNodeCollectsFromItsChildrenAgain) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // n3 stays silent, and n1 waits for it as long as the test runs.
    ASSERT_NO_FATAL_FAILURE(start({{"n3", "wait go;status 2;status 4;hang"}}, {{"n1", 120000}}));
    std::string id = submit();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(has("n3/comm/fakestarter.log", "88 answer=1 job"));
    ASSERT_TRUE(has("n1/log/StartLog", "Status update received from local node for step " + id +
                                           ". But not yet from all children."));
    // The collection is in n1's status file (written behind the fan-in).
    StatusFile n1File(dir.file("n1/execute"), id);
    ASSERT_TRUE(waitFor([&] {
        int32_t collected = 17;
        return n1File.restore(StartdStep::REC_COLLECTED, collected) == StatusFile::Ok && collected != 17;
    }));
    EXPECT_EQ(readFile(dir.file("log/SchedLog")).find("from Startd on machine n3"), std::string::npos);

    // n1's node daemon dies under its running starter and comes back.
    startd[0]->signal(SIGKILL);
    startd[0]->wait();
    size_t verifies = zvtest::countOf(log("n3"), "H_VERIFY: received transaction from schedd for step " + id);
    ASSERT_NO_FATAL_FAILURE(startNode(0));
    ASSERT_TRUE(has("n1/log/StartLog", "ready: stream port", 2));
    ASSERT_TRUE(has("n1/log/StartLog",
                    "StartdStep::reCollectHierStatus(): The child (n3) is added to destination list."));
    ASSERT_TRUE(
        has("n3/log/StartLog", "H_VERIFY: received transaction from schedd for step " + id, verifies + 1));
    // n3's status, asked for by n1, reaches the scheduler through n1.
    ASSERT_TRUE(has("log/SchedLog", "receiving status Pending from Startd on machine n3"))
        << readFile(dir.file("log/SchedLog"));
    EXPECT_NE(log("n3").find("H_STATUS_SEND: Status update to parent Startd at (n1)."), std::string::npos);
}

// Job commands from the scheduler travel the tree and reach every node's starter:
// verify brings the statuses up again, preempt and resume reach the starters, and
// complete ends the step everywhere, its statuses coming up the tree.
TEST_F(Tree, JobCommandsTravelTheTreeToEveryStarter) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start());
    std::string id = submit();
    ASSERT_FALSE(id.empty());
    const std::string running =
        "H_STATUS_UPDATE: Step " + id + " receiving status Running from Startd on machine n3";
    ASSERT_TRUE(has("log/SchedLog", running));
    for (const char* n : kNodes)
        ASSERT_TRUE(has(std::string(n) + "/comm/fakestarter.log", "88 answer=1 job")) << n;
    long long when = dispatchTime("n1", id);
    ASSERT_NE(when, 0);

    struct Order {
        int code;
        const char* nodeLog;     // what each node logs on receiving it
        const char* starterLog;  // what each starter logs (null: nothing is sent to it)
    } orders[] = {
        {55, "H_VERIFY: received transaction from schedd for step ", nullptr},
        {95, "H_PREEMPT_JOB: Received preempt order for step ", "95 preemptable="},
        {96, "H_RESUME_JOB: Received preempt order for step ", "command 96"},
        {89, "H_COMPLETE: received transaction from schedd for step ", "89"},
    };
    for (const Order& o : orders) {
        std::string sent = treeCommand(o.code, id, when);
        EXPECT_NE(sent.find("failed=0"), std::string::npos) << o.code << ": " << sent;
        for (const char* n : kNodes) {
            EXPECT_TRUE(has(std::string(n) + "/log/StartLog", o.nodeLog + id)) << o.code << " " << n;
            if (o.starterLog) {
                EXPECT_TRUE(has(std::string(n) + "/comm/fakestarter.log", o.starterLog))
                    << o.code << " " << n;
            }
        }
        // Verify: n3's status comes up through n1 once more.
        if (o.code == 55) {
            EXPECT_TRUE(has("log/SchedLog", running, 2));
        }
    }
    // Complete: every starter ends the step, and the statuses come up the tree.
    for (const char* n : kNodes)
        EXPECT_TRUE(has(std::string(n) + "/log/StartLog", "exited with status 0")) << n;
    EXPECT_TRUE(has("log/SchedLog",
                    "H_STATUS_UPDATE: Step " + id + " receiving status Completed from Startd on machine n3"));
}

}  // namespace
