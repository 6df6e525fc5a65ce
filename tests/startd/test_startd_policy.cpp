// The running node daemon's START expression and custom metric program.
#include "startd_node.h"

namespace zvtest {
namespace {

// Runs the node daemon under a chosen config and checks the StartdInfo records in cm.rec and the
// daemon's log. Each test writes its config before startPeers and startReady, so the daemon comes
// up with the policy under test. The metric test repeats that cycle within one fixture, with a new
// script each round.
class StartdPolicy : public StartdNode {
protected:
    void metricProgram(const std::string& body) {
        writeFile(dir.file("metric"), "#!/bin/sh\n" + body + "\n");
        ::chmod(dir.file("metric").c_str(), 0755);
    }
};

TEST_F(StartdPolicy, CustomMetricIsTheProgramsExitCode) {
    // A normal exit reports its own code; a program ended by a signal, or killed at the 1000 ms
    // limit like the 30-second sleep, reports 1.
    struct {
        const char* body;
        const char* metric;
    } cases[] = {{"exit 7", " 25012=7 "}, {"kill -9 $$", " 25012=1 "}, {"exec sleep 30", " 25012=1 "}};
    for (auto& c : cases) {
        metricProgram(c.body);
        writeConfig("CUSTOM_METRIC_COMMAND = " + dir.file("metric") + "\n");
        startPeers();
        startReady();
        ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo")) << c.body;
        EXPECT_NE(lastContext("cm.rec").find(c.metric), std::string::npos) << c.body << "\n"
                                                                           << lastContext("cm.rec");
        // The daemon must be gone and both records removed before the next round, or its checks
        // could match the previous round's lines.
        startd->signal(SIGKILL);
        startd->wait();
        cm.reset();
        rm.reset();
        ::unlink(dir.file("cm.rec").c_str());
        ::unlink(dir.file("resmgr.rec").c_str());
    }
    EXPECT_TRUE(logHas("did not end within 1000 ms; killed."));
}

TEST_F(StartdPolicy, StartChangeForcesAReport) {
    // With 1000 polls per update no routine report is due soon, so the second StartdInfo has to
    // come from the START change.
    writeConfig("POLLS_PER_UPDATE = 1000\n", "START = LoadAvg > 1000000\n");
    startPeers();
    startReady();
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
    // The first evaluation keeps TRUE; the second finds FALSE and reports at once.
    EXPECT_TRUE(logHas("START expression evaluation changes from TRUE to FALSE"));
    EXPECT_TRUE(fileHas("cm.rec", "20 StartdInfo", 2));
}

TEST_F(StartdPolicy, UnparsableStartForcesReportsAndIsLogged) {
    writeConfig("POLLS_PER_UPDATE = 1000\n", "START = LoadAvg >\n");
    startPeers();
    startReady();
    EXPECT_TRUE(logHas("START expression \"LoadAvg >\" cannot be parsed"));
    EXPECT_TRUE(logHas("Can't evaluate START expression, forcing an update"));
    EXPECT_TRUE(fileHas("cm.rec", "20 StartdInfo", 2));
}

}  // namespace
}  // namespace zvtest
