// A parallel step of 2 nodes x 2 tasks with one network statement, each node daemon
// on a virtual host of its own with its own switch adapter stand-in: the start
// order goes down the node tree (n1 the top, n2 below it), each node builds its
// local table, the tables cross as NetworkTable 212, and every node loads the
// complete table (four windows, both nodes' tasks) before its READY goes up.
// A step with a network statement submitted to the real scheduler on four nodes:
// its tree has one root (n1; n2 and n3 below it, n4 below n2), so every node's
// table meets at the root and every node loads the whole table.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "startd_cluster.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;
const char* const kNodes[] = {"n1", "n2"};
// One switch adapter and its aggregate on every node.
const char* const kAdapters =
    "ADAPTERS = sn0/10.1.0.5/255.255.0.0/switch/7/0/1-8 agg0/0.0.0.0/0.0.0.0/aggregate/7/sn0\n";

// The windows of the complete table of step id loaded on a node (the last word of its
// "load <id> (0,0) " call); none when there is no such call.
std::optional<std::string> windowsLoaded(const std::string& calls, const std::string& id) {
    size_t at = calls.find("load " + id + " (0,0) ");
    if (at == std::string::npos) return std::nullopt;
    std::string line = calls.substr(at, calls.find('\n', at) - at);
    return line.substr(line.rfind(' ') + 1);
}

// Nodes with private execute, communication and log directories and a switch root.
class SwitchNodes : public zvtest::StartdCluster {
protected:
    void nodeDirectories(const char* n) {
        ::mkdir(dir.file(n).c_str(), 0755);
        for (const char* d : {"execute", "comm", "log"}) {
            std::string own = dir.file(std::string(n) + "/" + d);
            ::mkdir(own.c_str(), 0755);
            ASSERT_TRUE(hosts.privateDirectory(n, own, dir.file(d))) << hosts.error();
        }
        ::mkdir(dir.file(std::string(n) + "/switch").c_str(), 0755);
        ::mkdir(dir.file(std::string(n) + "/switch/sn0").c_str(), 0755);
    }
    // The node daemons of names, each with its switch root and the fake starters'
    // script.
    void startNodes(const std::string& script) {
        for (const std::string& n : names) {
            std::vector<std::string> e = env();
            e.push_back("ZV_SWITCH_ROOT=" + dir.file(n + "/switch"));
            e.push_back("FAKE_STARTER_SCRIPT=" + script);
            nodes.push_back(startNode(n, "comm", n + "/log/StartLog", e));
        }
    }
    // The files of the test and of every node checked (and shown on failure); then
    // everything started ends, and the starters left.
    void stopNodes(std::vector<std::string> files) {
        for (const std::string& n : names)
            for (const char* f : {"/out", "/log/StartLog", "/comm/fakestarter.log", "/switch/sn0/calls"})
                files.push_back(n + f);
        checkLogs(files);
        if (HasFailure() && !cmRecord.empty())
            std::cerr << "---- " << cmRecord << "\n" << readFile(dir.file(cmRecord)) << "----\n";
        nodes.clear();
        schedd.reset();
        cm.reset();
        rm.reset();
        for (const std::string& n : names) zvtest::killFakeStarters(dir.file(n + "/comm/fakestarter.log"));
    }
    std::string log(int i) { return readFile(dir.file(names[i] + "/log/StartLog")); }
    std::string calls(int i) { return readFile(dir.file(names[i] + "/switch/sn0/calls")); }
    // Node i says step id has all its network tables and loaded the complete one
    // (within limit): the windows of that load, none when it did not.
    std::optional<std::string> tablesLoaded(int i, const std::string& id, std::chrono::seconds limit) {
        EXPECT_TRUE(waitFor(
            [&] { return log(i).find("All network tables are loaded for step " + id) != std::string::npos; },
            limit))
            << log(i);
        EXPECT_TRUE(waitFor([&] { return calls(i).find("load " + id + " (0,0) ") != std::string::npos; }))
            << calls(i);
        return windowsLoaded(calls(i), id);
    }

    std::vector<std::string> names;
    std::vector<std::unique_ptr<Child>> nodes;
    // The central manager's record shown on failure ("": none).
    std::string cmRecord;
};

class NetworkExchange : public SwitchNodes {
protected:
    NetworkExchange() { names = {kNodes[0], kNodes[1]}; }
    void SetUp() override {
        setUpHosts({"cm", "n1", "n2"}, {"log", "mail", "cm", "execute", "comm"});
        if (HasFatalFailure() || IsSkipped()) return;
        for (const char* n : kNodes) ASSERT_NO_FATAL_FAILURE(nodeDirectories(n));
        std::string adapters = kAdapters;
        ASSERT_NO_FATAL_FAILURE(writeConfig(
            "EXECUTE = " + dir.file("execute") + "\nCOMM = " + dir.file("comm") +
            "\nSTARTER_PROGRAM = " + kBuild + "/tests/startd/zv_fakestarter\nSTARTD_DEBUG = 0x20000320000\n" +
            hosts.stanza(
                "cm",
                "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\nSCHEDD_HOST = true\n") +
            hosts.stanza("n1", "MAX_STARTERS = 4\nPRESTARTED_STARTERS = 0\n" + adapters) +
            hosts.stanza("n2", "MAX_STARTERS = 4\nPRESTARTED_STARTERS = 0\n" + adapters)));
        ASSERT_NO_FATAL_FAILURE(startManagers("cm", "cm/cm.rec"));
        schedd =
            in("cm", {kBuild + "/tests/startd/zv_fakeschedd", "serve", "-f", "-o", dir.file("schedd.rec")},
               "cm/schedd.out");
        ASSERT_TRUE(ready("cm/schedd.out"));
        startNodes(starterScript);
    }
    void TearDown() override { stopNodes({"schedd.rec", "cm/schedd.out"}); }
    // The scheduler stand-in's order down the tree of n1 and n2 for step id on
    // machines, with more options; its exit code (its output in out).
    int tree(const std::string& id, const std::string& machines, const std::vector<std::string>& more,
             const char* out) {
        std::vector<std::string> a = {kBuild + "/tests/startd/zv_fakeschedd",
                                      "tree",
                                      "-o",
                                      "cm",
                                      "-p",
                                      std::to_string(startdPort),
                                      "-s",
                                      id,
                                      "-t",
                                      "1700000000",
                                      "-m",
                                      machines,
                                      "-a",
                                      "n1=" + hosts.address("n1") + ",n2=" + hosts.address("n2"),
                                      "-F",
                                      "1"};
        a.insert(a.end(), more.begin(), more.end());
        Child c(hosts.inHost("cm", a), env(), dir.file(out));
        return c.exitCode();
    }
    // Waits until node i runs its step.
    bool running(int i) {
        return waitFor(
            [&] {
                return log(i).find("local state STARTD_JOB_PENDING -> STARTD_JOB_RUNNING") !=
                       std::string::npos;
            },
            std::chrono::seconds(20));
    }
    // The start order or a job command down the one-root tree of n1 (top) and n2 to
    // the places only (0 n1, 1 n2); its output in tree.out.
    int treeTo(const std::string& id, const std::string& places, std::vector<std::string> more) {
        more.insert(more.begin(), {"-O", "1", "-D", places});
        return tree(id, "n1,n2", more, "tree.out");
    }
    std::string starterScript = "status 2;status 4;hang";
};

// Starters that report READY and wait there for the order to run.
class HeldReady : public NetworkExchange {
protected:
    HeldReady() { starterScript = "status 2;hang"; }
};

TEST_F(NetworkExchange, TwoNodesExchangeTheirTablesAndLoadTheWholeTable) {
    std::string id = "cm.5.0";
    ASSERT_EQ(tree(id, "n1,n2", {"-T", "2", "-W", "MPI,7,US,1"}, "tree.out"), 0)
        << readFile(dir.file("tree.out"));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kNodes[i]);
        // The node's own windows 1 and 2 went into its table; the complete one
        // holds all four tasks.
        if (auto w = tablesLoaded(i, id, std::chrono::seconds(20))) {
            EXPECT_EQ(*w, "1,2,1,2") << "both nodes' windows";
        }
    }
    EXPECT_NE(log(0).find("KOVL: Network Table for Step " + id + " received from  child n2."),
              std::string::npos)
        << log(0);
    EXPECT_NE(log(1).find("KOVL: Network Table for Step " + id + " received from  parent n1."),
              std::string::npos)
        << log(1);
    // A preempt of the running step (both starters said so) takes the windows:
    // disable, then check for disable, on the node below (the top node of a parallel
    // step keeps running); the resume enables them.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(running(i)) << kNodes[i];
    for (const char* code : {"95", "96"}) {
        ASSERT_EQ(tree(id, "n1,n2", {"-c", code, "-R", "1"}, "cmd.out"), 0) << readFile(dir.file("cmd.out"));
        const char* op = std::string(code) == "95" ? "\ncheckdisable " : "\nenable ";
        EXPECT_TRUE(waitFor([&] { return ("\n" + calls(1)).find(op + id) != std::string::npos; }))
            << code << "\n"
            << calls(1);
    }
    std::string below = "\n" + calls(1);
    EXPECT_LT(below.find("\ndisable " + id), below.find("\ncheckdisable " + id)) << below;
    EXPECT_EQ(("\n" + calls(0)).find("\ndisable " + id), std::string::npos) << calls(0);
    // READY (and RUNNING) reach the scheduler through the tree.
    EXPECT_TRUE(waitFor(
        [&] {
            std::string r = readFile(dir.file("schedd.rec"));
            return r.find("158 " + id) != std::string::npos ||
                   r.find("63 " + id + " Running") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << readFile(dir.file("schedd.rec"));
}

// A preempt that comes while READY waits for the step's network tables waits too:
// n2 has the step and its READY, but its parent n1 does not know the step yet, so
// n2's table cannot complete. The preempt takes the windows only once the table is
// loaded (disable and its check after the load); before, it would disable windows
// not yet loaded and the load would then give them back to a preempted step.
TEST_F(HeldReady, APreemptWhileReadyWaitsForTheTablesComesAfterTheLoad) {
    const std::string id = "cm.7.0";
    ASSERT_EQ(treeTo(id, "1", {"-T", "2", "-W", "MPI,7,US,1"}), 0) << readFile(dir.file("tree.out"));
    ASSERT_TRUE(waitFor(
        [&] {
            return log(1).find("READY of step " + id + " waits for its network tables.") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << log(1);
    ASSERT_EQ(treeTo(id, "1", {"-c", "95", "-R", "1"}), 0) << readFile(dir.file("tree.out"));
    ASSERT_TRUE(waitFor([&] {
        return log(1).find("H_PREEMPT_JOB: Received preempt order for step " + id) != std::string::npos;
    })) << log(1);
    EXPECT_NE(log(1).find("JOB_PREEMPT: step " + id + " has not reached READY state"), std::string::npos)
        << log(1);
    EXPECT_EQ(("\n" + calls(1)).find("\ndisable " + id), std::string::npos) << calls(1);
    // n1 gets the order: n2's report, offered again every second, completes the table.
    ASSERT_EQ(treeTo(id, "0", {"-T", "2", "-W", "MPI,7,US,1"}), 0) << readFile(dir.file("tree.out"));
    ASSERT_TRUE(waitFor([&] { return ("\n" + calls(1)).find("\ncheckdisable " + id) != std::string::npos; },
                        std::chrono::seconds(20)))
        << calls(1) << log(1);
    std::string c = "\n" + calls(1);
    EXPECT_LT(c.find("\nload " + id), c.find("\ndisable " + id)) << c;
    EXPECT_LT(c.find("\ndisable " + id), c.find("\ncheckdisable " + id)) << c;
    EXPECT_NE(log(1).find("All network tables are loaded for step " + id), std::string::npos);
}

// A step preempted with its adapter windows gives them up on the node where it is
// stopped: a step started there next takes them over (every window of the node is
// the first step's) and loads its table; without the take-over it could not have
// its windows.
TEST_F(NetworkExchange, APreemptingStepTakesOverTheWindowsOfTheStepItPreempted) {
    auto order = [&](const std::string& id, const std::string& machines, std::vector<std::string> more) {
        EXPECT_EQ(tree(id, machines, more, "tree.out"), 0) << readFile(dir.file("tree.out"));
    };
    std::string first = "cm.5.0", second = "cm.6.0";
    // Four instances of two tasks: all eight windows of each node.
    order(first, "n1,n2", {"-T", "2", "-W", "MPI,7,US,4"});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(running(i)) << kNodes[i] << "\n" << log(i);
    order(first, "n1,n2", {"-c", "95", "-R", "1"});
    ASSERT_TRUE(waitFor([&] {
        return ("\n" + calls(1)).find("\ncheckdisable " + first) != std::string::npos;
    })) << calls(1);
    order(second, "n2", {"-T", "2", "-W", "MPI,7,US,1"});
    EXPECT_TRUE(waitFor(
        [&] { return log(1).find("All network tables are loaded for step " + second) != std::string::npos; },
        std::chrono::seconds(20)))
        << log(1);
    EXPECT_NE(log(1).find("The Step " + first + " Switch tables are preempted."), std::string::npos)
        << log(1);
    EXPECT_EQ(log(1).find("could not allocate the adapter windows"), std::string::npos) << log(1);
    auto w = windowsLoaded(calls(1), second);
    ASSERT_TRUE(w.has_value()) << calls(1);
    // Instance 0 of the first step: windows 1 and 5 (its four tables took 1 to 4 for
    // task 0, then 5 to 8 for task 1).
    EXPECT_EQ(*w, "1,5") << "the first step's windows";
}

// ---- the real scheduler

class NetworkSubmission : public SwitchNodes {
protected:
    static constexpr const char* kFour[] = {"n1", "n2", "n3", "n4"};
    NetworkSubmission() {
        names = {kFour, kFour + 4};
        cmRecord = "cm.rec";
    }
    void SetUp() override {
        setUpHosts({"cmh", "sch", "n1", "n2", "n3", "n4"},
                   {"spool", "log", "mail", "cmh", "sch", "execute", "comm"});
        if (HasFatalFailure() || IsSkipped()) return;
        std::string stanzas;
        const std::string adapters = kAdapters;
        for (const char* n : kFour) {
            ASSERT_NO_FATAL_FAILURE(nodeDirectories(n));
            stanzas += hosts.stanza(n, "MAX_STARTERS = 2\nPRESTARTED_STARTERS = 0\n" + adapters);
        }
        ASSERT_NO_FATAL_FAILURE(writeConfig(
            "SPOOL = " + dir.file("spool") + "\nEXECUTE = " + dir.file("execute") +
            "\nCOMM = " + dir.file("comm") + "\nSTARTER_PROGRAM = " + kBuild +
            "/tests/startd/zv_fakestarter" + "\nSTARTER_LOG = " + dir.file("log/StarterLog") +
            "\nSTARTD_DEBUG = 0x20000320000\nSCHEDD_DEBUG = 0x300000\n" +
            hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
            hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") + stanzas));
        ASSERT_NO_FATAL_FAILURE(startManagers("cmh", "cm.rec"));
        startNodes("status 2;hang");
        ASSERT_NO_FATAL_FAILURE(startScheduler("sch"));
    }
    void TearDown() override { stopNodes({"sch/out", "log/SchedLog", "cmh/out"}); }
    // The central manager stand-in's remove of step id as the operator: its answer.
    std::string removeAsOperator(const std::string& id) {
        return zvtest::controlLine(
            dir.file("cmh/negotiator.ctl"),
            "send 6 sch " + std::to_string(scheddPort) + " 2 1 s:" + id + " s:operator");
    }
    // Node i freed the table of step id.
    bool freed(int i, const std::string& id) {
        return waitFor([&] { return calls(i).find("free " + id) != std::string::npos; },
                       std::chrono::seconds(20));
    }
};

TEST_F(NetworkSubmission, SubmittedStepWithANetworkStatementLoadsTheWholeTableOnEveryNode) {
    zvtest::writeFile(dir.file("job.cmd"),
                      "[job]\nname = tables\n[step one]\nexecutable = /bin/true\nnodes = 4\n"
                      "tasks per node = 2\njob type = parallel\nnetwork = MPI,7,US,1\n");
    ASSERT_NO_FATAL_FAILURE(submit("sch", "job.cmd"));
    std::string id;
    ASSERT_TRUE(waitFor(
        [&] {
            std::string l = log(0);
            size_t p = l.find("All network tables are loaded for step ");
            if (p == std::string::npos) return false;
            p += std::string("All network tables are loaded for step ").size();
            id = l.substr(p, l.find('.', l.find('.', l.find('.', p) + 1) + 1) - p);
            return true;
        },
        std::chrono::seconds(30)))
        << log(0);
    // One root: n1 has the scheduler as its parent and n2, n3 as children; n4 is
    // below n2.
    EXPECT_NE(log(0).find("The children (n2) is added to children list."), std::string::npos);
    EXPECT_NE(log(0).find("The children (n3) is added to children list."), std::string::npos);
    EXPECT_NE(log(1).find("The children (n4) is added to children list."), std::string::npos);
    EXPECT_NE(log(3).find("My current level in Hierarchical Tree is (2)."), std::string::npos);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(kFour[i]);
        // The loaded table holds a window of every task of all four nodes.
        if (auto wins = tablesLoaded(i, id, std::chrono::seconds(30))) {
            EXPECT_EQ(std::count(wins->begin(), wins->end(), ','), 7) << *wins;
        }
    }
    // Only then does READY reach the scheduler, and with every machine READY it
    // orders the master node (the first machine) to start the master task.
    for (const char* n : kFour)
        EXPECT_TRUE(has("log/SchedLog", "receiving status Ready from Startd on machine " + std::string(n)))
            << n;
    ASSERT_TRUE(
        has("log/SchedLog", "START_EXEC: Step " + id + " InitiateExecOutbound sent to Startd on n1."));
    ASSERT_TRUE(has("n1/comm/fakestarter.log", "command 64"));
    // Removed: every node unloads and frees its table. The remove travels its own
    // tree (n1 and n2 from the scheduler, n3 and n4 from n1), so n4 may end before its
    // parent n2 has the order: n2 counts n4's report all the same, and nothing waits
    // for the fan-in's forced update (30 s).
    EXPECT_EQ(removeAsOperator(id), "sent 6 answers=1");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(kFour[i]);
        EXPECT_TRUE(freed(i, id)) << calls(i);
        std::string l = "\n" + calls(i);
        EXPECT_LT(l.find("\nunload " + id), l.find("\nfree " + id)) << l;
    }
}

// The central manager stand-in fits a step with a network statement only to machines
// whose adapters (their adapter lists, 120) keep free windows for its tasks there:
// a step of four instances takes all eight windows of each node, so a second step of
// one instance waits while it runs (starters are free) and starts once it is
// removed; a step needing ten windows a node is never started.
TEST_F(NetworkSubmission, StepsStartOnlyWhereTheirAdapterWindowsAreFree) {
    auto submitted = [&](const std::string& name, const std::string& network) {
        zvtest::writeFile(dir.file(name + ".cmd"), "[job]\nname = " + name +
                                                       "\n[step one]\nexecutable = /bin/true\nnodes = 4\n"
                                                       "tasks per node = 2\njob type = parallel\nnetwork = " +
                                                       network + "\n");
        submit("sch", name + ".cmd");
        // The last submission's line (the output file keeps the earlier ones).
        std::string out = readFile(dir.file("submit.out"));
        size_t q = out.rfind("The job \"");
        if (q == std::string::npos) return std::string();
        q += std::string("The job ").size();
        return out.substr(q + 1, out.find('"', q + 1) - q - 1) + ".0";
    };
    auto dump = [&] { return zvtest::controlSocket(dir.file("cmh/negotiator.ctl"), "dump"); };
    // The dump's line of a step ("" when it has none).
    auto lineOf = [](const std::string& d, const std::string& step) {
        size_t at = d.find("step " + step + " ");
        return at == std::string::npos ? std::string() : d.substr(at, d.find('\n', at) - at);
    };
    auto idleUnbooked = [&](const std::string& step) {
        std::string l = lineOf(dump(), step);
        return l.find(" state=Idle machines=") != std::string::npos &&
               l.substr(l.size() - std::string("machines=").size()) == "machines=";
    };
    std::string all = submitted("all", "MPI,7,US,4");
    ASSERT_FALSE(all.empty()) << readFile(dir.file("submit.out"));
    ASSERT_TRUE(waitFor(
        [&] { return log(0).find("All network tables are loaded for step " + all) != std::string::npos; },
        std::chrono::seconds(30)))
        << log(0);
    std::string one = submitted("one", "MPI,7,US,1");
    std::string ten = submitted("ten", "MPI,7,US,5");
    ASSERT_FALSE(one.empty() || ten.empty());
    // Both reach the central manager; while the first runs, neither is started.
    EXPECT_TRUE(waitFor([&] { return !lineOf(dump(), one).empty() && !lineOf(dump(), ten).empty(); }))
        << dump();
    ::sleep(3);
    EXPECT_TRUE(idleUnbooked(one)) << dump();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(log(i).find(one), std::string::npos) << kFour[i];
    EXPECT_EQ(zvtest::controlLine(dir.file("cmh/negotiator.ctl"), "send 6 sch " + std::to_string(scheddPort) +
                                                                      " 2 1 s:" + all + " s:operator"),
              "sent 6 answers=1");
    EXPECT_TRUE(waitFor(
        [&] { return log(0).find("All network tables are loaded for step " + one) != std::string::npos; },
        std::chrono::seconds(30)))
        << log(0) << dump();
    EXPECT_TRUE(idleUnbooked(ten)) << dump();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log(i).find(ten), std::string::npos) << kFour[i];
        EXPECT_EQ(log(i).find("could not allocate the adapter windows"), std::string::npos) << kFour[i];
    }
}

// A node the start order cannot reach at first (n2, in the middle of the tree: n4
// is below it) gets the order again from the scheduler once it is back, as a
// delivery alone (n1 served n4 for it). n4's report, which n2 could not take while
// it was away or did not know the step, is sent again, and every node still loads
// the whole table before READY goes up; the removal leaves no starter and no window
// behind.
TEST_F(NetworkSubmission, ANodeTheFirstStartOrderMissesGetsItAgainAndEveryTableCompletes) {
    ASSERT_TRUE(waitFor(
        [&] {
            std::string d = zvtest::controlSocket(dir.file("cmh/negotiator.ctl"), "dump");
            for (const char* n : kFour)
                if (d.find("machine " + std::string(n) + " starters=") == std::string::npos) return false;
            return true;
        },
        std::chrono::seconds(20)))
        << zvtest::controlSocket(dir.file("cmh/negotiator.ctl"), "dump");
    // Gone without a word to the managers: they still offer its machine.
    nodes[1]->signal(SIGKILL);
    nodes[1]->wait();
    nodes[1].reset();
    zvtest::writeFile(dir.file("job.cmd"),
                      "[job]\nname = again\n[step one]\nexecutable = /bin/true\nnodes = 4\n"
                      "tasks per node = 2\njob type = parallel\nnetwork = MPI,7,US,1\n");
    ASSERT_NO_FATAL_FAILURE(submit("sch", "job.cmd"));
    ASSERT_TRUE(has("log/SchedLog", "cannot reach the node daemon on n2"))
        << readFile(dir.file("log/SchedLog"));
    std::vector<std::string> e = env();
    e.push_back("ZV_SWITCH_ROOT=" + dir.file("n2/switch"));
    e.push_back("FAKE_STARTER_SCRIPT=status 2;hang");
    nodes[1] = startNode("n2", "comm", "n2/log/StartLog", e);
    // "JOB_START: Step <id> cannot reach ..."
    std::string sched = readFile(dir.file("log/SchedLog"));
    size_t at = sched.rfind("JOB_START: Step ", sched.find(" cannot reach the node daemon on n2"));
    ASSERT_NE(at, std::string::npos) << sched;
    at += std::string("JOB_START: Step ").size();
    const std::string id = sched.substr(at, sched.find(' ', at) - at);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(kFour[i]);
        EXPECT_TRUE(waitFor(
            [&] { return log(i).find("All network tables are loaded for step " + id) != std::string::npos; },
            std::chrono::seconds(30)))
            << log(i);
        std::string l = calls(i);
        size_t p = l.find("load " + id + " (0,0) ");
        ASSERT_NE(p, std::string::npos) << l;
        std::string line = l.substr(p, l.find('\n', p) - p);
        std::string wins = line.substr(line.rfind(' ') + 1);
        EXPECT_EQ(std::count(wins.begin(), wins.end(), ','), 7) << line;
        EXPECT_EQ(log(i).find("could not send Network Table"), std::string::npos);
        EXPECT_TRUE(
            has("log/SchedLog", "receiving status Ready from Startd on machine " + std::string(kFour[i])));
    }
    EXPECT_NE(readFile(dir.file("log/SchedLog")).find("the start order goes again"), std::string::npos);
    // n2 had it from the second delivery alone and forwarded it to nobody: every
    // node took one order.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(zvtest::countOf(log(i), "JOB_START: Received start order"), 1u) << kFour[i] << "\n"
                                                                                  << log(i);
    ASSERT_TRUE(
        has("log/SchedLog", "START_EXEC: Step " + id + " InitiateExecOutbound sent to Startd on n1."));
    EXPECT_EQ(removeAsOperator(id), "sent 6 answers=1");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(kFour[i]);
        EXPECT_TRUE(freed(i, id)) << calls(i);
        const std::string starters = dir.file(std::string(kFour[i]) + "/comm/fakestarter.log");
        EXPECT_TRUE(
            waitFor([&] { return zvtest::liveFakeStarters(starters).empty(); }, std::chrono::seconds(20)))
            << readFile(starters);
    }
}

}  // namespace
