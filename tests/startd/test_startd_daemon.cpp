// The node daemon as a process: command line, start-up checks, reports to the
// manager stand-ins, signals and the orderly shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "startd_node.h"

namespace zvtest {
namespace {

// Adds nothing to StartdNode, so each test writes its own configuration and starts only the peers
// it needs. That leaves room for tests where the daemon must exit before it is ready.
class StartdDaemon : public StartdNode {};

TEST_F(StartdDaemon, VersionLineOnlyAndNothingCreated) {
    writeConfig();
    startStartd({"-v"});
    ASSERT_EQ(startd->exitCode(), 0);
    std::string o = out();
    EXPECT_EQ(countOf(o, "\n"), 1u) << o;
    EXPECT_NE(o.find("Zorv_startd"), std::string::npos);
    // The last five characters are the blank, the three digits and the newline, so nothing may
    // follow the number on the line.
    EXPECT_EQ(o.substr(o.size() - 5), " 212\n");
    struct stat st;
    // Both calls must fail: -v has to end the process before it makes its stream socket or its log
    // directory.
    EXPECT_NE(::stat(dir.file("startd_stream").c_str(), &st), 0);
    EXPECT_NE(::stat(dir.file("log").c_str(), &st), 0);
}

TEST_F(StartdDaemon, BadOptionsGiveUsageAndExitOne) {
    writeConfig();
    // "-x" is an unknown letter; "-ff" begins with a known one, so a match on the first letter
    // alone would wrongly accept it.
    for (const char* bad : {"-x", "-ff"}) {
        startStartd({bad});
        EXPECT_EQ(startd->exitCode(), 1) << bad;
        EXPECT_NE(out().find("Usage: Zorv_startd [-f] [-v] [-d] [-c <directory>]"), std::string::npos) << bad;
    }
}

// One configuration the daemon must refuse. global and machine are the settings handed to
// writeConfig, stanza says whether the machine gets a stanza at all, and text must appear in the
// log. machine stands last with a default, so cases without machine settings leave it out.
struct FatalCase {
    const char* name;
    std::string global;
    bool stanza;
    const char* text;
    std::string machine = "";  // settings of the machine stanza
};

TEST_F(StartdDaemon, FatalConfigurationsExitOne) {
    const FatalCase cases[] = {
        {"no starter", "STARTER_PROGRAM =\n", true,
         "No Starter executable specified in config file, aborting"},
        {"no releasedir", "RELEASEDIR =\n", true, "RELEASEDIR not specified in config file, aborting"},
        {"no machine stanza", "", false, "This machine does not belong to any machine group."},
        {"prolog not executable", "JOB_PROLOG = /nonexistent/prolog\n", true,
         "Access error for prolog program, /nonexistent/prolog. errno = 2"},
        {"malformed adapter word", "", true,
         "Cannot read the configuration: the ADAPTERS word \"sn0/10.1.0.5/255.255.0.0/switch/7\" has no "
         "adapter "
         "number. Exiting.",
         "ADAPTERS = eth0/10.1.2.3/255.255.255.0 sn0/10.1.0.5/255.255.0.0/switch/7\n"},
    };
    // Each pass deletes the log at its end; otherwise a text left by an earlier case could satisfy
    // the search.
    for (const FatalCase& c : cases) {
        writeConfig(c.global, c.machine, c.stanza);
        startStartd();
        EXPECT_EQ(startd->exitCode(), 1) << c.name;
        EXPECT_NE(log().find(c.text), std::string::npos) << c.name << "\n" << log();
        // The start banner must be absent: these checks come before the daemon announces itself.
        EXPECT_EQ(log().find("ZORV_STARTD STARTING UP"), std::string::npos) << c.name;
        ::unlink(dir.file("log/StartLog").c_str());
    }
}

TEST_F(StartdDaemon, StartsReportsAndShutsDownInOrder) {
    writeConfig("", "ADAPTERS = eth0/10.1.2.3/255.255.255.0\n");
    startPeers();
    startReady({"-C", dir.path()});
    EXPECT_TRUE(logHas("**          ZORV_STARTD STARTING UP          **"));
    struct stat st;
    EXPECT_EQ(::stat(dir.file("startd_stream").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(::stat(dir.file("startd_dgram").c_str(), &st), 0);
    ASSERT_TRUE(fileHas("cm.rec", "120 SendAllAdapters"));
    ASSERT_TRUE(fileHas("resmgr.rec", "120 SendAllAdapters"));
    EXPECT_NE(cmRec().find("25003=[[eth0,10.1.2.3,255.255.255.0,0,[]]]"), std::string::npos) << cmRec();
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
    ASSERT_TRUE(fileHas("resmgr.rec", "20 StartdInfo"));
    std::string ctx = lastContext("cm.rec");
    EXPECT_NE(ctx.find("group=default.0"), std::string::npos) << ctx;
    EXPECT_NE(ctx.find(" 25091=Idle"), std::string::npos) << ctx;
    // A peer at the current version gets 25162 and 25163 after the marked fields.
    EXPECT_NE(ctx.find(" 25164="), std::string::npos);
    // rfind takes the last 25162, so an earlier occurrence of that number in the report does not
    // decide the order.
    EXPECT_LT(ctx.find(" 25164="), ctx.rfind(" 25162="));

    ASSERT_EQ(startd->signal(SIGTERM), 0);
    EXPECT_EQ(startd->exitCode(), 0) << log();
    std::string l = log();
    EXPECT_NE(l.find("Zorv_startd shutting down now."), std::string::npos);
    EXPECT_NE(l.find("Shutdown completed. Exiting now."), std::string::npos);
    ASSERT_TRUE(fileHas("cm.rec", "27 StartdShutdown"));
    ASSERT_TRUE(fileHas("resmgr.rec", "27 StartdShutdown"));
    // The central manager matches the machine no more until its node reports again.
    std::string ctl = dir.file("negotiator.ctl"), me = "machine " + hostName() + " ";
    // Asks for a new dump on each call, so it can be polled. Returns the text from "machine", the
    // host name and a blank up to the line's end, or an empty string if the host is not listed.
    // The blank keeps a host n1 from matching n10.
    auto machineLine = [&] {
        std::string d = controlSocket(ctl, "dump");
        size_t p = d.find(me);
        return p == std::string::npos ? std::string() : d.substr(p, d.find('\n', p) - p);
    };
    EXPECT_NE(machineLine().find(" down"), std::string::npos) << controlSocket(ctl, "dump");
    // Counted before the restart, so the first run's reports cannot end the wait below.
    size_t reports = countOf(cmRec(), "20 StartdInfo");
    startReady();
    ASSERT_TRUE(waitFor([&] { return countOf(cmRec(), "20 StartdInfo") > reports; })) << cmRec();
    // The record can show the report before the dump shows its effect, hence a second wait. An
    // empty line is refused because it lacks " down" too.
    EXPECT_TRUE(waitFor([&] {
        std::string m = machineLine();
        return !m.empty() && m.find(" down") == std::string::npos;
    })) << controlSocket(ctl, "dump");
}

TEST_F(StartdDaemon, ShutdownCompletesWithoutCentralManager) {
    writeConfig();
    // false leaves out the central manager; the other peer still runs and must get its shutdown
    // notice.
    startPeers(false);
    startReady();
    ASSERT_EQ(startd->signal(SIGTERM), 0);
    // A second SIGTERM during the shutdown changes nothing.
    startd->signal(SIGTERM);
    // The result of the second signal is ignored, as the process may be gone by then. The exit
    // gets up to 40 seconds because one manager cannot be reached.
    EXPECT_EQ(startd->exitCode(std::chrono::seconds(40)), 0) << log();
    EXPECT_EQ(countOf(log(), "shutting down now."), 1u);
    EXPECT_TRUE(fileHas("resmgr.rec", "27 StartdShutdown"));
}

TEST_F(StartdDaemon, QuitAndInterruptExitOneWithoutShutdownNotice) {
    for (int sig : {SIGQUIT, SIGINT}) {
        writeConfig();
        startPeers();
        startReady();
        // Waiting for a report proves that the node reaches the manager, so a missing shutdown
        // notice below means that none was sent.
        ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
        ASSERT_EQ(startd->signal(sig), 0);
        EXPECT_EQ(startd->exitCode(), 1) << sig;
        EXPECT_EQ(cmRec().find("27 StartdShutdown"), std::string::npos) << sig;
        // The peers go before their record files are deleted, so the second signal's round starts
        // with empty records and its wait needs a new report.
        cm.reset();
        rm.reset();
        ::unlink(dir.file("cm.rec").c_str());
        ::unlink(dir.file("resmgr.rec").c_str());
        ::unlink(dir.file("log/StartLog").c_str());
    }
}

TEST_F(StartdDaemon, DrainedStartAndCommandWordWithoutValue) {
    writeConfig();
    startPeers();
    // "-c" as the last word assigns nothing: the directory of the first -c stays.
    startReady({"-d", "word", "-c"});
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo"));
    // No drain command was sent: the state comes from -d alone.
    EXPECT_NE(lastContext("cm.rec").find(" 25091=Drain"), std::string::npos) << cmRec();
}

// The idle daemon polling every second: its own CPU time over the soak and its
// resident memory from the second half on (the first polls fill the caches).
TEST_F(StartdDaemon, IdlePollingIsCheapAndMemoryStaysSteady) {
    // With one poll per update, counting reports counts polls.
    writeConfig("POLLS_PER_UPDATE = 1\n");
    startPeers();
    startReady();
    // User plus system time in clock ticks. The process name in parentheses may itself hold blanks
    // or parentheses, so splitting starts after the last ")". The first word read is then field 3,
    // and the two times are fields 14 and 15.
    auto cpuTicks = [&] {
        std::string st = readFile("/proc/" + std::to_string(startd->pid()) + "/stat");
        size_t close = st.rfind(')');
        std::istringstream in(st.substr(close + 2));
        std::string f;
        long long utime = 0, stime = 0;
        for (int field = 3; field <= 15 && in >> f; ++field) {
            if (field == 14) utime = std::stoll(f);
            if (field == 15) stime = std::stoll(f);
        }
        return utime + stime;
    };
    // Resident memory in kB. The 6 skips "VmRSS:"; atol passes over the blanks and stops at the
    // unit.
    auto rssKb = [&] {
        std::string s = readFile("/proc/" + std::to_string(startd->pid()) + "/status");
        size_t p = s.find("VmRSS:");
        return p == std::string::npos ? 0L : std::atol(s.c_str() + p + 6);
    };
    // Two reports must be in before the clocks start, which keeps the start-up work out of the
    // measured time.
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo", 2));
    long long t0 = cpuTicks();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo", 5));
    long rssMid = rssKb();
    ASSERT_TRUE(fileHas("cm.rec", "20 StartdInfo", 9));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ticks become seconds: at 100 ticks per second, 7 ticks are 0.07 s, which is 1% of a 7 s
    // soak.
    double cpu = static_cast<double>(cpuTicks() - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    long rssEnd = rssKb();
    std::cout << "idle node daemon: " << 100.0 * cpu / wall << "% of one core over " << wall << " s, RSS "
              << rssMid << " -> " << rssEnd << " kB\n";
    // 1% is the release target; the sanitizer builds run this test too, and their
    // allocators hold freed memory back for a while.
    EXPECT_LT(cpu / wall, 0.05);
    // Memory is sampled at reports 5 and 9, hence four polls. The difference is signed, so a
    // shrinking process passes.
    EXPECT_LT(rssEnd - rssMid, 8192) << "kB grown over four polls";
}

}  // namespace
}  // namespace zvtest
