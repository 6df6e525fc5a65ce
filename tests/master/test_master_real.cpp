// The real daemons under Zorv_master: the scheduler and the node daemon start with the
// master's argument vectors, the node daemon takes the master's control orders, and
// both stop with the master.
#include "master_cluster.h"

namespace zvtest {
namespace {

class MasterRealDaemons : public MasterCluster {};

TEST_F(MasterRealDaemons, RunsTheRealScheduler) {
    writeConfig("SCHEDD_PROGRAM = " + kBuild + "/schedd/Zorv_schedd\nSCHEDD_LOG = " +
                dir.file("log/SchedLog") + "\nSPOOL = " + dir.file("spool") + "\n");
    Child& m = startMaster({"-f"});
    auto schedLog = [&] { return readFile(dir.file("log/SchedLog")); };
    ASSERT_TRUE(waitFor([&] { return schedLog().find("ready: stream port") != std::string::npos; },
                        std::chrono::seconds(20)))
        << schedLog();
    EXPECT_TRUE(masterLogHas("Zorv_schedd started, pid = "));
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
    EXPECT_TRUE(mails().empty());
}

TEST_F(MasterRealDaemons, RunsTheRealNodeDaemonAndReachesItWithControlOrders) {
    writeConfig("STARTD_PROGRAM = " + kBuild +
                "/startd/Zorv_startd\nSTARTD_LOG = " + dir.file("log/StartLog") +
                "\nEXECUTE = " + dir.file("execute") + "\nSPOOL = " + dir.file("spool") + "\n");
    Child& m = startMaster({"-f"});
    auto startLog = [&] { return readFile(dir.file("log/StartLog")); };
    ASSERT_TRUE(waitFor([&] { return startLog().find("ready: stream port") != std::string::npos; },
                        std::chrono::seconds(20)))
        << startLog();
    EXPECT_EQ(control(7, {"-k", "short"}), "answer 0");
    EXPECT_TRUE(waitFor([&] { return startLog().find("Got DRAIN_CLASS command.") != std::string::npos; }))
        << startLog();
    EXPECT_EQ(control(4), "answer 0");
    EXPECT_TRUE(waitFor([&] { return startLog().find("Got DRAIN command.") != std::string::npos; }))
        << startLog();
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
    EXPECT_TRUE(mails().empty());
}

}  // namespace
}  // namespace zvtest
