// The daemon object in process: switch table indexes from many threads, the daemon
// states of drain, flush and resume, and the step tree dump's file handling.
// ZV_TEST_LABEL_CONCURRENCY
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/HistoryFileTransaction.h"
#include "ZmDaemon.h"
#include "model/Job.h"
#include "testsupport.h"

namespace {

TEST(ZmDaemonUnits, ConstructionStateAndSwitchTableIndexesAreEachHandedOutOnce) {
    ZmDaemon d;
    EXPECT_EQ(ZmDaemon::theZmDaemon, &d);
    EXPECT_EQ(d.number_of_networks.load(), -1);
    EXPECT_EQ(d.state(), ZmDaemon::SCHEDD_NORMAL);
    // No configuration: the default ports and no central manager port.
    EXPECT_EQ(d.netprocessStreamPort(), 9605);
    EXPECT_EQ(d.statusPort(), 9606);
    EXPECT_EQ(d.negotiatorPort(), 0);
    EXPECT_EQ(d.switchTableIndex(), 0);
    EXPECT_EQ(d.switchTableIndex(), 1);

    std::vector<std::vector<int>> got(8);
    std::vector<std::thread> ts;
    for (auto& g : got)
        ts.emplace_back([&d, &g] {
            for (int i = 0; i < 500; ++i) g.push_back(d.switchTableIndex());
        });
    for (auto& t : ts) t.join();
    std::set<int> all;
    for (auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 2);
    EXPECT_EQ(*all.rbegin(), 4001);
}

TEST(ZmDaemonUnits, DrainFlushAndResumeFollowTheIdleTest) {
    struct Case {
        int counter;  // a step counter set to 1 before the command, -1 for none
        const char* command;
        bool fromSpool;
        int state;
        bool drainedBeforeSpoolError;
    } cases[] = {
        {-1, "drain", false, ZmDaemon::SCHEDD_DRAINED, true},
        {-1, "drain", true, ZmDaemon::SCHEDD_DRAINED, false},
        {SC_RUNNING, "drain", false, ZmDaemon::SCHEDD_DRAINING, true},
        {SC_REMOVE_PENDING, "drain", false, ZmDaemon::SCHEDD_DRAINING, true},
        {SC_IDLE, "drain", false, ZmDaemon::SCHEDD_DRAINED, true},
        {-1, "flush", false, ZmDaemon::SCHEDD_FLUSHED, false},
        {SC_PENDING, "flush", false, ZmDaemon::SCHEDD_FLUSHING, false},
        {SC_STARTING, "resume", false, ZmDaemon::SCHEDD_NORMAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " counter " + std::to_string(c.counter));
        ZmDaemon d;
        if (c.counter >= 0) d.setStepCounter(c.counter, 1);
        d.schedd_state = ZmDaemon::SCHEDD_DRAINED;
        d.scheddDrainedBeforeSpoolError = false;
        if (std::string(c.command) == "drain") d.drainCommand(c.fromSpool);
        if (std::string(c.command) == "flush") d.flushCommand();
        if (std::string(c.command) == "resume") d.resumeCommand();
        EXPECT_EQ(d.state(), c.state);
        EXPECT_EQ(d.scheddDrainedBeforeSpoolError, c.drainedBeforeSpoolError);
    }
}

TEST(ZmDaemonUnits, StepDumpIsOffWithoutItsDebugFlag) {
    zvtest::TempDir dir;
    ZmDaemon d;
    std::string path = dir.file("SCHEDD.ZvStep");
    zvtest::writeFile(path, "previous");
    EXPECT_EQ(d.print_Step(path.c_str()), 0);
    EXPECT_EQ(zvtest::readFile(path), "previous");
}

TEST(HistoryFileTransactionUnits, RoutesEveryElementButTheOtherSteps) {
    installZmFactories();
    Job* job = Job::createNew();
    job->get_ref("test");
    Step* mine = Step::allocate();
    Step* other = Step::allocate();
    mine->id_ = "h.1.0";
    other->id_ = "h.1.1";
    job->addStep(mine);
    job->addStep(other);
    Element* number = Element::allocate_int(7);
    HistoryFileTransaction t(string("h.1.0"));
    struct Case {
        const char* what;
        Element* e;
        int want;
    } cases[] = {{"null", nullptr, 0}, {"its step", mine, 1}, {"another step", other, 0},
                 {"the job", job, 1},  {"a number", number, 1}};
    for (const Case& c : cases) EXPECT_EQ(t.enableRoute(c.e), c.want) << c.what;
    EXPECT_EQ(t.remoteVersion(), 212);
    EXPECT_EQ(t.routeFlag(), 0u);
    EXPECT_EQ(t.result, 0);
    number->deallocate();
    job->rel_ref("test");
}

}  // namespace
