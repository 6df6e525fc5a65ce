// Supervision by Zorv_master: deaths and restarts with their obituaries, the restart
// limit, the signals (shutdown, restart of all daemons, reconfiguration) and recycle.
// ZV_TEST_LABEL_CONCURRENCY
#include "master_cluster.h"

namespace zvtest {
namespace {

class MasterSupervision : public MasterCluster {};

TEST_F(MasterSupervision, DeathsAreRestartedAndMailedAsTheyDeserve) {
    struct Case {
        const char* name;
        const char* mode;  // cue of the scheduler's first life
        bool killIt;       // SIGKILL from outside
        const char* mail;  // the obituary's first line, null: no obituary
    } cases[] = {
        {"segv", "segv1", false, "\"Zorv_schedd\" on \"HOST\" died due to signal 11"},
        {"exit 3", "exit31", false, "\"Zorv_schedd (configured as PROG)\" on \"HOST\" exited with status 3."},
        {"sigkill", "run", true, nullptr},
    };
    for (const Case& c : cases) {
        writeConfig();
        clearLogs();
        ::unlink(dir.file("mtd/Zorv_schedd.log.once").c_str());
        std::system(("rm -f " + dir.file("mail") + "/*").c_str());
        cue("Zorv_schedd", c.mode);
        Child& m = startMaster({"-f"});
        ASSERT_TRUE(daemonReady("Zorv_schedd")) << c.name;
        if (c.killIt) ::kill(daemonPids("Zorv_schedd")[0], SIGKILL);
        ASSERT_TRUE(daemonReady("Zorv_schedd", 2)) << c.name;
        std::vector<pid_t> pids = daemonPids("Zorv_schedd");
        ASSERT_EQ(pids.size(), 2u) << c.name;
        EXPECT_NE(pids[0], pids[1]);
        EXPECT_TRUE(masterLogHas("attempting to restart")) << c.name;
        if (c.mail) {
            std::string text(c.mail);
            text.replace(text.find("HOST"), 4, host);
            if (text.find("PROG") != std::string::npos) text.replace(text.find("PROG"), 4, kTestDaemon);
            ASSERT_TRUE(waitFor([&] { return mailsWith(text) == 1; })) << c.name;
            EXPECT_EQ(mailsWith("Subject: Zorvane Problem"), 1u);
            // The obituary carries the tail of the daemon's log.
            EXPECT_EQ(mailsWith("***** The last 25 lines of the \"Zorv_schedd\" logfile follow: *****"), 1u);
            EXPECT_EQ(mailsWith("start pid=" + std::to_string(pids[0])), 1u);
        }
        m.signal(SIGTERM);
        EXPECT_EQ(m.exitCode(), 0) << c.name;
        // A daemon stopped by the master gets no obituary.
        EXPECT_EQ(mails().size(), c.mail ? 1u : 0u) << c.name;
        for (pid_t p : daemonPids("Zorv_startd")) EXPECT_TRUE(gone(p));
    }
}

TEST_F(MasterSupervision, RestartLimitMailsForHelpAndStopsTheMachine) {
    writeConfig("RESTARTS_PER_HOUR = 2\n");
    cue("Zorv_schedd", "exit3");
    Child& m = startMaster({"-f"});
    EXPECT_EQ(m.exitCode(), 0) << masterLog();
    EXPECT_EQ(daemonPids("Zorv_schedd").size(), 3u);
    EXPECT_EQ(mailsWith("HELP!"), 1u);
    EXPECT_EQ(
        mailsWith("The Zorv_master Daemon on [" + host + "] has exceeded 2 restarts/hour for [Zorv_schedd]"),
        1u);
    EXPECT_EQ(mailsWith("exited with status 3."), 1u) << "one obituary: the first death";
    EXPECT_NE(masterLog().find("Zorv_schedd daemon exceeded Restarts_Per_Hour"), std::string::npos);
    // The other daemons were stopped with SIGTERM.
    EXPECT_NE(daemonLog("Zorv_startd").find("SIGTERM"), std::string::npos);
    for (pid_t p : daemonPids("Zorv_startd")) EXPECT_TRUE(gone(p));
}

// A daemon that fails at once at every start is restarted 1, 2 and 4 s after its
// deaths, not all within a second: the restart limit takes 7 s to reach, with
// one obituary and one mail for help as before.
TEST_F(MasterSupervision, RestartsOfADaemonThatKeepsFailingBackOff) {
    writeConfig("RESTARTS_PER_HOUR = 3\n");
    cue("Zorv_schedd", "exit3");
    auto begun = std::chrono::steady_clock::now();
    Child& m = startMaster({"-f"});
    EXPECT_EQ(m.exitCode(std::chrono::seconds(30)), 0) << masterLog();
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_EQ(daemonPids("Zorv_schedd").size(), 4u);
    std::string l = masterLog();
    size_t at = 0;
    for (const char* wait : {"restarted in 1000 ms", "restarted in 2000 ms", "restarted in 4000 ms"}) {
        at = l.find(wait, at);
        EXPECT_NE(at, std::string::npos) << wait << "\n" << l;
    }
    EXPECT_GE(took.count(), 6500);
    EXPECT_EQ(mailsWith("HELP!"), 1u);
    EXPECT_EQ(mailsWith("exited with status 3."), 1u);
}

// A master killed with SIGKILL leaves no daemon serving unsupervised: each ends in
// order on SIGTERM at once, its ports free, so that a new master starts them all
// again.
TEST_F(MasterSupervision, DaemonsOfAKilledMasterEndInOrderAndANewMasterStartsThemAgain) {
    writeConfig();
    Child& m = startMaster({"-f"});
    const char* names[] = {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd"};
    for (const char* d : names) ASSERT_TRUE(daemonReady(d)) << d;
    std::vector<pid_t> first;
    for (const char* d : names) first.push_back(daemonPids(d).at(0));
    ::kill(m.pid(), SIGKILL);
    m.exitCode();
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_TRUE(waitFor([&] { return gone(first[i]); })) << names[i] << " serves on without its master";
        EXPECT_TRUE(daemonLogHas(names[i], "SIGTERM")) << names[i];
    }
    Child& again = startMaster({"-f"});
    for (const char* d : names) {
        EXPECT_TRUE(daemonReady(d, 2)) << d;
        EXPECT_EQ(daemonPids(d).size(), 2u) << d;
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.exitCode(), 0) << masterLog();
}

TEST_F(MasterSupervision, SigtermShutsDownOnceHoweverManyArrive) {
    writeConfig();
    Child& m = startMaster({"-f"});
    for (const char* d : {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd", "Zorv_resource_mgr"})
        ASSERT_TRUE(daemonReady(d)) << d;
    m.signal(SIGTERM);
    m.signal(SIGTERM);
    m.signal(SIGQUIT);
    EXPECT_EQ(m.exitCode(), 0);
    EXPECT_EQ(countOf(masterLog(), "all daemons have ended"), 1u);
    for (const char* d : {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd", "Zorv_resource_mgr"}) {
        EXPECT_EQ(countOf(daemonLog(d), "SIGTERM"), 1u) << d;
        for (pid_t p : daemonPids(d)) EXPECT_TRUE(gone(p)) << d;
    }
    EXPECT_TRUE(mails().empty());
}

TEST_F(MasterSupervision, SigintRestartsEveryDaemonUnderTheSameMaster) {
    writeConfig();
    Child& m = startMaster({"-f"});
    ASSERT_TRUE(daemonReady("Zorv_schedd") && daemonReady("Zorv_startd"));
    pid_t schedd = daemonPids("Zorv_schedd")[0], startd = daemonPids("Zorv_startd")[0];
    m.signal(SIGINT);
    ASSERT_TRUE(daemonReady("Zorv_schedd", 2) && daemonReady("Zorv_startd", 2));
    EXPECT_TRUE(gone(schedd) && gone(startd));
    EXPECT_NE(daemonPids("Zorv_schedd")[1], schedd);
    EXPECT_EQ(::kill(m.pid(), 0), 0) << "the master keeps running";
    EXPECT_TRUE(mails().empty());
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
}

TEST_F(MasterSupervision, ReconfigurationMovesDaemons) {
    writeConfig();
    Child& m = startMaster({"-f"});
    // Every daemon has its handlers before the hang-up: one still starting would end by it.
    ASSERT_TRUE(daemonReady("Zorv_schedd") && daemonReady("Zorv_startd") && daemonReady("Zorv_negotiator") &&
                daemonReady("Zorv_resource_mgr"));
    pid_t startd = daemonPids("Zorv_startd")[0];
    // The scheduler leaves this machine and the keyboard watcher comes.
    writeConfig("", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = true\nKBDD = true\n");
    m.signal(SIGHUP);
    ASSERT_TRUE(daemonReady("Zorv_kbdd")) << masterLog();
    ASSERT_TRUE(daemonLogHas("Zorv_schedd", "SIGTERM"));
    for (pid_t p : daemonPids("Zorv_schedd")) EXPECT_TRUE(waitFor([&] { return gone(p); }));
    EXPECT_TRUE(daemonLogHas("Zorv_startd", "SIGHUP"));
    EXPECT_TRUE(daemonLogHas("Zorv_negotiator", "SIGHUP"));
    EXPECT_EQ(daemonPids("Zorv_startd"), std::vector<pid_t>{startd});
    EXPECT_TRUE(masterLogHas("reconfiguration 1 done"));
    EXPECT_TRUE(mails().empty()) << "a daemon that leaves gets no obituary";
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
}

TEST_F(MasterSupervision, ReconfigurationToAnInvalidDaemonStopsTheMaster) {
    writeConfig();
    Child& m = startMaster({"-f"});
    ASSERT_TRUE(daemonReady("Zorv_schedd"));
    writeConfig("SCHEDD_PROGRAM = " + dir.file("missing") + "\n");
    m.signal(SIGHUP);
    EXPECT_EQ(m.exitCode(), 0) << masterLog();
    EXPECT_TRUE(masterLogHas("Zorvane will be terminated."));
    for (const char* d : {"Zorv_schedd", "Zorv_startd"})
        for (pid_t p : daemonPids(d)) EXPECT_TRUE(gone(p)) << d;
}

TEST_F(MasterSupervision, RecycleExecutesTheMasterAgain) {
    writeConfig();
    Child& m = startMaster({"-f"});
    ASSERT_TRUE(daemonReady("Zorv_schedd"));
    pid_t first = masterPid();
    EXPECT_EQ(control(2), "answer 0");
    // The recycled master forks, ends its parent at once and starts the daemons again.
    EXPECT_EQ(m.wait(), SIGKILL) << masterLog();
    ASSERT_TRUE(waitFor([&] { return masterPid() != first && masterPid() > 0; }));
    EXPECT_TRUE(daemonReady("Zorv_schedd", 2));
    EXPECT_NE(daemonLog("Zorv_schedd").find("SIGTERM"), std::string::npos);
    ::kill(masterPid(), SIGTERM);
    EXPECT_EQ(waitPid(masterPid()), 0);
}

}  // namespace
}  // namespace zvtest
