// A parallel step with a network statement on one node daemon, over the switch
// adapter stand-in (an aggregate of one switch adapter with four windows): the node
// builds its local table with one window per task but the master's, loads it,
// reports READY only then, and unloads and frees it at the end, giving the windows
// back. A step that finds too few windows is rejected (27) and not started; a load
// that fails rejects the step (10) with the adapter's reason.
#include "startd_steps.h"

namespace zvtest {
namespace {

class StartdNetworks : public StartdSteps {
protected:
    void SetUp() override {
        StartdSteps::SetUp();
        if (HasFatalFailure()) return;
        ::mkdir(dir.file("switch").c_str(), 0755);
        ::mkdir(dir.file("switch/sn0").c_str(), 0755);
        extra_env.push_back("ZV_SWITCH_ROOT=" + dir.file("switch"));
    }
    void bootNode(const std::string& script) {
        startWith(script,
                  "PRESTARTED_STARTERS = 0\nADAPTERS = eth9/10.78.0.1/255.255.255.0 "
                  "sn0/10.1.0.5/255.255.0.0/switch/7/0/1-4 agg0/0.0.0.0/0.0.0.0/aggregate/7/sn0\n");
    }
    // The stand-in's call log, each line after a newline.
    std::string calls() { return "\n" + readFile(dir.file("switch/sn0/calls")); }
    // A parallel step of tasks instances beside the master task, one usage.
    int startParallel(const std::string& id, int tasks) {
        return jobStart(id, 1700000000, "-y 1 -T " + std::to_string(tasks) + " -W MPI,7,US,1");
    }
};

TEST_F(StartdNetworks, TablesAreLoadedBeforeReadyAndFreedAtTheEnd) {
    bootNode("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startParallel(id, 2), 1);
    ASSERT_TRUE(logHas("All network tables are loaded for step " + id)) << log();
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    // One window per task, the master task's excepted; the load comes before READY.
    EXPECT_NE(calls().find("\nload " + id + " (0,0) 1,2\n"), std::string::npos) << calls();
    std::string l = log();
    EXPECT_LT(l.find("All network tables are loaded for step " + id),
              l.find("Job " + id + " Status = Ready"));
    writeFile(dir.file("stop"), "");
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
    EXPECT_TRUE(waitFor([&] { return calls().find("free " + id) != std::string::npos; })) << calls();
    EXPECT_LT(calls().find("unload " + id), calls().find("free " + id));
    // The windows are free again: a step of four tasks has them all.
    std::string next = host + ".2.0";
    writeFile(dir.file("stop"), "");
    ASSERT_EQ(startParallel(next, 4), 1);
    EXPECT_TRUE(waitFor([&] {
        return calls().find("\nload " + next + " (0,0) 1,2,3,4\n") != std::string::npos;
    })) << calls();
}

TEST_F(StartdNetworks, TooFewWindowsOrAFailedLoadRejectTheStep) {
    bootNode("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startParallel(id, 5), 1);
    ASSERT_TRUE(recHas("63 " + id + " Rejected")) << rec();
    EXPECT_TRUE(logHas("Startd could not allocate the adapter windows.")) << log();
    EXPECT_EQ(calls().find("\nload " + id), std::string::npos) << "no table of a rejected step is loaded";
    EXPECT_EQ(rec().find("63 " + id + " Running"), std::string::npos) << "it never runs";

    writeFile(dir.file("switch/sn0/fail.load"), "window 2 is held by the adapter\n");
    std::string second = host + ".2.0";
    ASSERT_EQ(startParallel(second, 2), 1);
    ASSERT_TRUE(recHas("63 " + second + " Rejected")) << rec();
    EXPECT_TRUE(
        logHas("Load switch table failed for step " + second + ", reason window 2 is held by the adapter."))
        << log();
    EXPECT_EQ(rec().find("63 " + second + " Running"), std::string::npos) << "it never runs";
    // Its windows went back with it: four tasks fit once the load works again.
    ::unlink(dir.file("switch/sn0/fail.load").c_str());
    std::string third = host + ".3.0";
    ASSERT_EQ(startParallel(third, 4), 1);
    EXPECT_TRUE(logHas("All network tables are loaded for step " + third)) << log();
    writeFile(dir.file("stop"), "");
}

// kill -9 of the node daemon: the restarted daemon reads records 31 and 110 of
// the running step and takes its windows again; a damaged record vacates it.
TEST_F(StartdNetworks, ARestartTakesTheWindowsOfRecordedTablesAgain) {
    bootNode("status 2;status 4;wait go;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(startParallel(id, 2), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    startd->signal(SIGKILL);
    startd->wait();
    size_t before = countOf(log(), "ready: stream port");
    startStartd();
    ASSERT_TRUE(logHas("ready: stream port", before + 1));
    ASSERT_TRUE(logHas("The network tables size 1.")) << log();
    // Windows 1 and 2 are the restored step's: a step of three tasks cannot start.
    std::string other = host + ".2.0";
    ASSERT_EQ(startParallel(other, 3), 1);
    ASSERT_TRUE(recHas("63 " + other + " Rejected")) << rec();
    writeFile(dir.file("go"), "");
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    // Once it has ended they are free.
    std::string third = host + ".3.0";
    ASSERT_EQ(startParallel(third, 4), 1);
    EXPECT_TRUE(logHas("All network tables are loaded for step " + third)) << log();
}

// A step whose tables never complete (its network is on no adapter of the node)
// keeps its READY back and is rejected (29) by the pending check.
TEST_F(StartdNetworks, TablesThatNeverCompleteRejectThePendingStep) {
    extra_env.push_back("ZV_STARTD_PENDING_SECONDS=1");
    bootNode("status 2;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(jobStart(id, 1700000000, "-y 1 -T 2 -W MPI,9,US,1"), 1);
    ASSERT_TRUE(logHas("READY of step " + id + " waits for its network tables.")) << log();
    ASSERT_TRUE(recHas("63 " + id + " Rejected")) << rec();
    EXPECT_TRUE(logHas("Network tables are not built yet. Reject the Job.")) << log();
    EXPECT_EQ(rec().find("63 " + id + " Ready"), std::string::npos) << "READY never went out";
    writeFile(dir.file("stop"), "");
}

// The same rejection when the starter no longer listens: the order is tried four
// times, then the starter gets SIGTERM, the step ends Rejected and the poll runs at
// once rather than a 10 s interval later, so the managers hear of the freed node.
// The step goes with the reject order, on its starter queue's own thread.
TEST_F(StartdNetworks, AnUndeliverableRejectEndsTheStarterAndPollsAtOnce) {
    extra_env.push_back("ZV_STARTD_PENDING_SECONDS=1");
    startWith("status 2;unlisten;wait stop;status 11;exit 0",
              "PRESTARTED_STARTERS = 0\nADAPTERS = eth9/10.78.0.1/255.255.255.0 "
              "sn0/10.1.0.5/255.255.0.0/switch/7/0/1-4 agg0/0.0.0.0/0.0.0.0/aggregate/7/sn0\n",
              "POLLING_FREQUENCY = 10\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(jobStart(id, 1700000000, "-y 1 -T 2 -W MPI,9,US,1"), 1);
    ASSERT_TRUE(waitFor([&] { return starterLog().find(" unlisten") != std::string::npos; })) << starterLog();
    ASSERT_TRUE(logHas("RejectJobOutboundTransaction::reInit: Kill starter", 1, std::chrono::seconds(30)))
        << log();
    size_t killed = log().find("reInit: Kill starter");
    ASSERT_TRUE(recHas("63 " + id + " Rejected")) << rec();
    EXPECT_TRUE(waitFor([&] { return starterLog().find(" signal 15") != std::string::npos; }))
        << starterLog();
    // A poll after the kill, well before the next one is due (7 s after it here).
    EXPECT_TRUE(waitFor([&] { return log().find("Exiting evaluate_situation", killed) != std::string::npos; },
                        std::chrono::seconds(3)))
        << log();
}

// A parallel step of the checkpoint component (step flag 0x100) gives the launcher
// host's machine its master virtual address when the starter starts; an address that
// does not convert is explained and the step runs all the same; an MPICH step (0x40
// too) takes none.
TEST_F(StartdNetworks, AStepOfTheCheckpointComponentTakesItsVirtualMaster) {
    startWith("status 2;status 4;wait stop;status 11;exit 0",
              "PRESTARTED_STARTERS = 0\nADAPTERS = eth9/10.78.0.1/255.255.255.0\n",
              "STARTD_DEBUG = 0x20000120201\n");
    if (HasFatalFailure()) return;
    struct Case {
        const char* name;
        const char* flags;
        std::string address;
        bool takes;
        const char* says;
    } cases[] = {
        {"an address", "256", "10.9.9.9", true, nullptr},
        {"no address", "256", "not-an-address", true,
         "2512-020 Internal error: inet_pton call failed (file: startd/StartdStep line: "},
        {"an MPICH step", "320", "10.9.9.7", false, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = host + "." + std::to_string(++n) + ".0";
        ASSERT_EQ(jobStart(id, 1700000000,
                           std::string("-y 1 -T 1 -x ") + c.flags + " -V " + c.address + "," + host),
                  1);
        ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
        if (c.takes) {
            EXPECT_TRUE(logHas("Master VIP is " + c.address + ".")) << log();
            EXPECT_TRUE(logHas("DRX Hostname is " + host + "."));
        } else {
            EXPECT_EQ(log().find("Master VIP is " + c.address + "."), std::string::npos) << log();
        }
        if (c.says) {
            EXPECT_TRUE(logHas(c.says)) << log();
        }
    }
    EXPECT_EQ(countOf(log(), "2512-020"), 1u) << log();
    writeFile(dir.file("stop"), "");
    for (int i = 1; i <= n; ++i)
        ASSERT_TRUE(recHas("60 " + host + "." + std::to_string(i) + ".0 Completed")) << rec();
    // The good address left the machine again; the one that never converted says so.
    EXPECT_TRUE(logHas("Unable to convert master virtual address \"not-an-address\" to an in_addr."))
        << log();
    EXPECT_EQ(log().find("Unable to remove master virtual address \"10.9.9.9\""), std::string::npos) << log();
}

}  // namespace
}  // namespace zvtest
