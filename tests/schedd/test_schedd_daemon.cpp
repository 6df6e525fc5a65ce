// Zorv_schedd as a real process against the central manager stand-in and the fake resource manager
// on loopback: start-up, resets and machine updates, the status port, signals,
// reconfiguration and the exit statuses of store failures.
// ZV_TEST_LABEL_CONCURRENCY
#include "config/ZvConfigDB.h"
#include "schedd_cluster.h"

namespace {

using zvtest::Child;
using zvtest::countOf;
using zvtest::kBuild;

using zvtest::acceptsOnLoopback;

class Schedd : public zvtest::ScheddCluster {};

TEST_F(Schedd, StartsResetsBothManagersUpdatesThemEveryIntervalAndStopsOnSigterm) {
    writeConfig("SCHEDD_INTERVAL = 1\nSCHEDD_DEBUG = 0x100000\n");
    startPeers();
    startReady();
    std::string l = log();
    EXPECT_NE(l.find("************************************************\n"), std::string::npos);
    EXPECT_NE(l.find("**          ZORV_SCHEDD STARTING UP          **\n"), std::string::npos);
    EXPECT_NE(l.find("init_wakeup_timers: Set SCHEDD_INTERVAL to 1.\n"), std::string::npos);
    EXPECT_TRUE(acceptsOnLoopback(streamPort));
    EXPECT_TRUE(acceptsOnLoopback(statusPort));

    ASSERT_TRUE(fileHas("cm.rec", "22 ScheddReset"));
    ASSERT_TRUE(fileHas("resmgr.rec", "22 ScheddReset"));
    // The resource manager's answer is the job key base.
    EXPECT_TRUE(logHas("Setting job key range to 00010000.\n"));
    // One machine update per interval to each manager, with the drain state and counts.
    ASSERT_TRUE(fileHas("cm.rec", "19 ScheddInfo", 2));
    ASSERT_TRUE(fileHas("resmgr.rec", "19 ScheddInfo", 2));
    EXPECT_NE(rmRec().find("running=0 starting=0 pending=0 idle=0 state=0 total=0"), std::string::npos)
        << rmRec();
    // Resets come once, before the first update.
    EXPECT_LT(cmRec().find("22 ScheddReset"), cmRec().find("19 ScheddInfo"));
    EXPECT_EQ(countOf(rmRec(), "22 ScheddReset"), 1u);

    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    EXPECT_EQ(schedd->exitCode(), 0);
    l = log();
    size_t a = l.find("SIGTERM occurred, exiting.\n"), b = l.find("Zorv_schedd shutting down now.\n"),
           c = l.find("schedd shutting down with 0 jobs on the queue.\n"),
           d = l.find("Shutdown completed. Exiting now.\n");
    ASSERT_NE(a, std::string::npos) << l;
    EXPECT_NE(d, std::string::npos);
    EXPECT_TRUE(a < b && b < c && c < d) << l;
    // Both managers hear of the shutdown before the process ends.
    EXPECT_NE(cmRec().find("24 ScheddShutdown"), std::string::npos);
    EXPECT_NE(rmRec().find("24 ScheddShutdown"), std::string::npos);
}

TEST_F(Schedd, QuitInterruptAndTerminateEndThroughTheSameShutdown) {
    startPeers();
    struct Case {
        int sig;
        const char* line;
    } cases[] = {{SIGQUIT, "SIGQUIT occurred, exiting.\n"},
                 {SIGINT, "SIGINT occurred, exiting.\n"},
                 {SIGTERM, "SIGTERM occurred, exiting.\n"}};
    writeConfig("SCHEDD_DEBUG = 0x100000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::unlink(dir.file("log/SchedLog").c_str());
        startReady();
        ASSERT_EQ(schedd->signal(c.sig), 0);
        EXPECT_EQ(schedd->exitCode(), 0);
        EXPECT_NE(log().find(c.line), std::string::npos);
        EXPECT_NE(log().find("Shutdown completed. Exiting now.\n"), std::string::npos);
    }
}

TEST_F(Schedd, ShutdownDoesNotWaitForManagersThatAreDown) {
    startReady();  // no peers
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    EXPECT_EQ(schedd->exitCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_NE(log().find("Shutdown completed. Exiting now.\n"), std::string::npos);
}

TEST_F(Schedd, HangupRereadsTheConfigurationUnderTheWriteLock) {
    writeConfig("SCHEDD_INTERVAL = 30\nSCHEDD_DEBUG = 0x100000\n");
    startPeers();
    startReady();
    EXPECT_NE(log().find("Set SCHEDD_INTERVAL to 30.\n"), std::string::npos);
    writeConfig("SCHEDD_INTERVAL = 1\nSCHEDD_DEBUG = 0x100000\n");
    ASSERT_EQ(schedd->signal(SIGHUP), 0);
    ASSERT_TRUE(logHas("reconfiguration 1 done (write hold 1).\n"));
    EXPECT_NE(log().find("SIGHUP occurred. Rereading configuration files.\n"), std::string::npos);
    EXPECT_NE(log().find("Set SCHEDD_INTERVAL to 1.\n"), std::string::npos);
    // The new period takes effect: updates now come every second.
    EXPECT_TRUE(fileHas("resmgr.rec", "19 ScheddInfo", 2));
    // Still serving after the reconfiguration.
    EXPECT_TRUE(acceptsOnLoopback(streamPort));
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    EXPECT_EQ(schedd->exitCode(), 0);
}

// A configuration held in a database: the start-up traces the stanza trees it got,
// and a reconfiguration opens the database pool again.
TEST_F(Schedd, DatabaseConfigurationPoolIsReopenedAtReconfiguration) {
    ZV_REQUIRE(::access(ZV_SQLITE_ODBC_DRIVER, R_OK) == 0, "no SQLite ODBC driver");
    std::string db = dir.file("config.db");
    zvtest::Settings globals = commonSettings();
    globals.set("SPOOL", dir.file("spool")).set("SCHEDD_DEBUG", "0x80000");
    ASSERT_NO_FATAL_FAILURE(loadConfigurationFrom(
        db,
        globals.text() +
            "[machine localhost]\nCENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\n"));
    startPeers();
    startReady();
    EXPECT_NE(log().find("print_SCHEDD_btree_info: 1 ZV_MachineType stanza(s): localhost\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("Re-initialized DBConnectionPool."), std::string::npos);  // not at start-up
    ASSERT_EQ(schedd->signal(SIGHUP), 0);
    EXPECT_TRUE(logHas("Re-initialized DBConnectionPool.\n"));
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    EXPECT_EQ(schedd->exitCode(), 0);
}

TEST_F(Schedd, DefaultIntervalWhenZero) {
    writeConfig("SCHEDD_INTERVAL = 0\n");
    startReady();
    EXPECT_NE(log().find("init_wakeup_timers: Using default SCHEDD_INTERVAL 120.\n"), std::string::npos);
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    EXPECT_EQ(schedd->exitCode(), 0);
}

TEST_F(Schedd, StoreThatCannotBeCreatedExitsOne) {
    zvtest::writeFile(dir.file("notadir"), "x");
    writeConfig("", dir.file("notadir") + "/spool");
    startSchedd();
    EXPECT_EQ(schedd->exitCode(), 1);
    std::string l = log();
    EXPECT_NE(l.find("Cannot create reservation queue."), std::string::npos) << l;
    // Later stores are not attempted; the banner is never written.
    EXPECT_EQ(l.find("Cannot create job queue."), std::string::npos);
    EXPECT_EQ(l.find("ZORV_SCHEDD STARTING UP"), std::string::npos);
    EXPECT_NE(l.find("Shutdown completed. Exiting now.\n"), std::string::npos);
}

TEST_F(Schedd, WithoutAConfigurationItEndsInsteadOfRunningOnDefaults) {
    // No segment, and sources that do not parse: nothing to read at all.
    Child rm({kBuild + "/configurator/Zorv_configurator", "-d"}, env(), dir.file("configurator.out"));
    ASSERT_EQ(rm.exitCode(), 0);
    zvtest::writeFile(dir.file("Zorv_config"), "this is not a configuration\n");
    startSchedd();
    EXPECT_EQ(schedd->exitCode(), 1);
    std::string out = zvtest::readFile(dir.file("schedd.out"));
    EXPECT_NE(out.find("Cannot read the configuration: "), std::string::npos) << out;
    EXPECT_NE(out.find(". Exiting.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Using the defaults"), std::string::npos) << out;
    // It never served.
    EXPECT_EQ(out.find("ready: stream port"), std::string::npos) << out;
}

TEST_F(Schedd, ReconfigurationThatCannotBeReadKeepsTheCurrentConfiguration) {
    writeConfig("SCHEDD_INTERVAL = 30\nSCHEDD_DEBUG = 0x100000\n");
    startReady();
    Child rm({kBuild + "/configurator/Zorv_configurator", "-d"}, env(), dir.file("configurator.out"));
    ASSERT_EQ(rm.exitCode(), 0);
    ASSERT_EQ(schedd->signal(SIGHUP), 0);
    ASSERT_TRUE(logHas("Cannot read the new configuration: "));
    EXPECT_TRUE(logHas("Keeping the current one.\n"));
    EXPECT_TRUE(logHas("reconfiguration 1 done"));
    // Still on the configured port and spool.
    EXPECT_TRUE(acceptsOnLoopback(streamPort));
    ASSERT_EQ(schedd->signal(SIGTERM), 0);
    EXPECT_EQ(schedd->exitCode(), 0);
}

}  // namespace
