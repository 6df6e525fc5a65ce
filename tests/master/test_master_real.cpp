// The real daemons under Zorv_master: the scheduler and the node daemon start with the
// master's argument vectors, the node daemon takes the master's control orders, and
// both stop with the master.
#include "master_cluster.h"

namespace zvtest {
namespace {

// The fixture adds nothing of its own. Helpers such as writeConfig, startMaster and control are
// inherited, and the class only gives these tests a suite name.
class MasterRealDaemons : public MasterCluster {};

TEST_F(MasterRealDaemons, RunsTheRealScheduler) {
    writeConfig("SCHEDD_PROGRAM = " + kBuild + "/schedd/Zorv_schedd\nSCHEDD_LOG = " +
                dir.file("log/SchedLog") + "\nSPOOL = " + dir.file("spool") + "\n");
    Child& m = startMaster({"-f"});
    // The log is read again on each call, so the polling below sees lines that the scheduler
    // appends after the wait has begun.
    auto schedLog = [&] { return readFile(dir.file("log/SchedLog")); };
    ASSERT_TRUE(waitFor([&] { return schedLog().find("ready: stream port") != std::string::npos; },
                        std::chrono::seconds(20)))
        << schedLog();
    EXPECT_TRUE(masterLogHas("Zorv_schedd started, pid = "));
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
    // An empty mail directory shows that the master took the scheduler's end as part of its own
    // stop and not as a death to report.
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
    // The order's answer and its effect are checked separately: "answer 0" comes back to the
    // caller, while this line in the node daemon's own log proves that the order got there.
    EXPECT_TRUE(waitFor([&] { return startLog().find("Got DRAIN_CLASS command.") != std::string::npos; }))
        << startLog();
    EXPECT_EQ(control(4), "answer 0");
    // The text cannot be met by the earlier order: in "Got DRAIN_CLASS command." an underscore
    // follows DRAIN, where this search needs a space.
    EXPECT_TRUE(waitFor([&] { return startLog().find("Got DRAIN command.") != std::string::npos; }))
        << startLog();
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
    EXPECT_TRUE(mails().empty());
}

// EnableLogs (111) and EnableSavelogs (112), as the master sends them (one integer
// element), reach the scheduler, the node daemon and the region manager, each of which
// switches its own log and answers 1; another user of this machine is refused.
TEST_F(MasterRealDaemons, LogSwitchesReachTheRealDaemons) {
    // The second argument extends the usual machine settings with a region whose manager list
    // names this host, so that the region manager runs here too. The heartbeat gets a free port to
    // keep it apart from other listeners.
    writeConfig(
        "SCHEDD_PROGRAM = " + kBuild + "/schedd/Zorv_schedd\nSCHEDD_LOG = " + dir.file("log/SchedLog") +
            "\nSTARTD_PROGRAM = " + kBuild + "/startd/Zorv_startd\nSTARTD_LOG = " + dir.file("log/StartLog") +
            "\nREGION_MGR_PROGRAM = " + kBuild +
            "/regmgr/Zorv_region_mgr\nREGION_MGR_LOG = " + dir.file("log/RegionMgrLog") +
            "\nEXECUTE = " + dir.file("execute") + "\nSPOOL = " + dir.file("spool") + "\n",
        std::string(kAllDaemons) + "REGION = west\n[region west]\nREGION_MGR_LIST = " + host +
            "\nHEARTBEAT_PORT = " + std::to_string(freePort()) + "\n");
    Child& m = startMaster({"-f"});
    struct Receiver {
        const char* log;
        int port;
        const char* ready;
    } receivers[] = {{"log/SchedLog", scheddPort, "ready: stream port"},
                     {"log/StartLog", startdPort, "ready: stream port"},
                     {"log/RegionMgrLog", regPort, "ZORV_REGION_MANAGER_DAEMON STARTING UP"}};
    // Runs the node client once and returns what it printed. For example, send(port, 111, 0) gives
    // a command line ending in "-r 111 i:29 i:0"; with asUser set, runuser is put in front and -r
    // is left out.
    auto send = [&](int port, int command, int value, const std::string& asUser = "") {
        std::vector<std::string> a;
        if (!asUser.empty()) a = {"/usr/sbin/runuser", "-u", asUser, "--"};
        for (const std::string& x : {kBuild + "/tests/startd/zv_node_client", std::string("-h"),
                                     std::string("localhost"), std::string("-p"), std::to_string(port)})
            a.push_back(x);
        // A refused sender gets no answer: only an admitted one waits for it.
        if (asUser.empty()) a.push_back("-r");
        for (const std::string& x :
             {std::to_string(command), std::string("i:29"), "i:" + std::to_string(value)})
            a.push_back(x);
        Child c(a, env(), dir.file("switch.out"));
        // This waits for the client to end, so that its output is complete before it is read. The
        // status is dropped because the callers judge the text alone.
        c.exitCode();
        return readFile(dir.file("switch.out"));
    };
    for (const Receiver& r : receivers) {
        auto log = [&] { return readFile(dir.file(r.log)); };
        ASSERT_TRUE(
            waitFor([&] { return log().find(r.ready) != std::string::npos; }, std::chrono::seconds(20)))
            << r.log << "\n"
            << log();
        // The refused request goes first and its log line is awaited, so it is dealt with before
        // the admitted requests. There is no answer to check, hence the look into the log.
        send(r.port, 111, 0, "nobody");
        EXPECT_TRUE(waitFor([&] { return log().find("Command 111") != std::string::npos; })) << r.log;
        EXPECT_NE(send(r.port, 111, 0).find("answer=1"), std::string::npos) << r.log;
        EXPECT_NE(send(r.port, 111, 1).find("answer=1"), std::string::npos) << r.log;
        EXPECT_NE(send(r.port, 112, 0).find("answer=1"), std::string::npos) << r.log;
        EXPECT_TRUE(waitFor([&] {
            return log().find("Request received to disable save logs") != std::string::npos;
        })) << r.log
            << "\n"
            << log();
        std::string t = log();
        // Both npos checks are needed beside the comparison: npos is the largest size_t, so a
        // missing "Resuming logs" would let off < on pass by itself.
        size_t off = t.find("Logs being turned off"), on = t.find("Resuming logs");
        EXPECT_NE(off, std::string::npos) << r.log;
        EXPECT_NE(on, std::string::npos) << r.log;
        EXPECT_LT(off, on) << r.log;
    }
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
}

}  // namespace
}  // namespace zvtest
