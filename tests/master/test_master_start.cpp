// Zorv_master start-up as root: the command line, the fork-and-wait start seen from
// the starter's side, the start-up gate and the configuration checks.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "master_cluster.h"

namespace zvtest {
namespace {

class MasterStart : public MasterCluster {};

// A TCP listener on a port, held for the life of the object.
struct Taken {
    // Takes the port at once and records the outcome in ok instead of throwing, so a caller must
    // check ok before relying on the port. If the socket cannot be made, fd is -1, bind fails and
    // ok is false.
    explicit Taken(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed structure leaves the address at INADDR_ANY, so the port is taken on all IPv4
        // addresses of the machine and not just on loopback.
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && ::listen(fd, 4) == 0;
    }
    ~Taken() { ::close(fd); }
    int fd;
    bool ok;
};

TEST_F(MasterStart, CommandLineErrorsPrintUsageAndEndWithOne) {
    writeConfig();
    // Each case gives the options, the expected exit status and a text that the output must
    // contain. Six -n options are refused, although a single one is valid in other tests here.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{"-f", "-x"}, 1, "Usage: Zorv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"},
        {{"-f", "word"}, 1, "Usage: Zorv_master"},
        {{"-f", "-n", "-n", "-n", "-n", "-n", "-n"}, 1, "Usage: Zorv_master"},
        // The waiting parent hands on the child's status.
        {{"-x"}, 1, "Usage: Zorv_master"},
        {{"-f", "-v"}, 0, "Zorv_master"},
        {{"-f", "-E"},
         1,
         "/opt/ostrelzv/Zorv/resmgr/full/bin does not exist; version option cannot complete."},
        // The version listing runs every configured program with -v.
        {{"-f", "-V"}, 0, "zv_mtestdaemon"},
    };
    // The output file is removed before each start. Several cases expect the same usage text, so
    // output left by the case before could otherwise satisfy the search.
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        ::unlink(dir.file("master.out").c_str());
        Child& m = startMaster(c.args);
        EXPECT_EQ(m.exitCode(), c.status) << what;
        EXPECT_NE(masterOut().find(c.text), std::string::npos) << what << masterOut();
        EXPECT_TRUE(daemonPids("Zorv_schedd").empty()) << what;
    }
    // This reads the output of the last case in the table, the -V listing, because master.out is
    // removed only at the start of a pass. A case added after -V would take that output away and
    // break this check.
    EXPECT_NE(masterOut().find("4.1.1.12"), std::string::npos);
}

TEST_F(MasterStart, RefusesToRunWithoutRoot) {
    writeConfig();
    std::vector<std::string> args = {
        "/usr/sbin/runuser", "-u", "nobody", "--", kBuild + "/master/Zorv_master", "-f"};
    // The child is built directly because its command line must begin with runuser. Its output
    // goes to master.out, which is where masterOut looks for the refusal.
    Child c(args, env(), dir.file("master.out"));
    EXPECT_EQ(c.exitCode(), 1);
    EXPECT_NE(
        masterOut().find("The Zorv_master binary must be owned by root and have its set-user-id bit set."),
        std::string::npos)
        << masterOut();
}

TEST_F(MasterStart, BackgroundStartReleasesTheStarterOnceTheGatePassed) {
    writeConfig();
    Child& starter = startMaster({});
    // wait gives the raw wait status, not an exit code, so the signal macros can be applied to it.
    // A starter whose start succeeds is ended by SIGKILL, whereas a refused start ends it with an
    // ordinary exit status, as the -x case above shows.
    int st = starter.wait();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st << "\n" << masterOut();
    // The banner reached the starter's terminal before it was released.
    EXPECT_NE(masterOut().find("Zorv_master"), std::string::npos);
    EXPECT_NE(masterOut().find("ResourceManager = " + host), std::string::npos) << masterOut();
    ASSERT_TRUE(waitMasterPid());
    // The master lives on in a process other than the one the test started, so its pid has to come
    // from masterPid and not from the starter.
    EXPECT_NE(masterPid(), starter.pid());
    for (const char* d : {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd", "Zorv_resource_mgr"})
        EXPECT_TRUE(daemonReady(d)) << d;
    // Not configured here: keyboard watcher and region manager.
    EXPECT_TRUE(daemonPids("Zorv_kbdd").empty());
    EXPECT_TRUE(daemonPids("Zorv_region_mgr").empty());
}

TEST_F(MasterStart, DaemonsGetTheirArgumentVectorsAsRoot) {
    // COMM in the expected command lines stands for the communication directory, whose path is
    // known only at run time. The cases show that CORE_DIR sets the value of -C for both daemons,
    // that an empty core directory keyword drops -C altogether, and that -d is handed on. The two
    // daemons take -C and -c in opposite order.
    struct Case {
        const char* extra;
        std::vector<std::string> opts;
        const char* startd;
        const char* schedd;
    } cases[] = {
        {"", {"-f"}, "Zorv_startd -f -C /tmp -c COMM", "Zorv_schedd -f -c COMM -C /tmp"},
        {"CORE_DIR = /var/tmp\n",
         {"-f", "-d"},
         "Zorv_startd -f -d -C /var/tmp -c COMM",
         "Zorv_schedd -f -c COMM -C /var/tmp"},
        {"STARTD_COREDIR =\nSCHEDD_COREDIR =\n",
         {"-f", "-d"},
         "Zorv_startd -f -d -c COMM",
         "Zorv_schedd -f -c COMM"},
    };
    for (const Case& c : cases) {
        writeConfig(c.extra);
        // Old logs must go before the start, since daemonReady and lastArgs would otherwise be
        // able to find the start of the previous case.
        clearLogs();
        Child& m = startMaster(c.opts);
        ASSERT_TRUE(daemonReady("Zorv_startd") && daemonReady("Zorv_schedd")) << c.extra;
        auto expect = [&](const char* t) {
            std::string s(t);
            // Only the first COMM is replaced, and each expected text must contain one: without it
            // find returns npos and replace throws std::out_of_range. With the directory /d, "-C
            // /tmp -c COMM" becomes "-C /tmp -c /d/comm".
            s.replace(s.find("COMM"), 4, dir.file("comm"));
            return s;
        };
        EXPECT_EQ(lastArgs("Zorv_startd"), expect(c.startd)) << c.extra;
        EXPECT_EQ(lastArgs("Zorv_schedd"), expect(c.schedd)) << c.extra;
        EXPECT_NE(daemonLog("Zorv_schedd").find(" uid=0 "), std::string::npos);
        m.signal(SIGTERM);
        EXPECT_EQ(m.exitCode(), 0);
    }
}

TEST_F(MasterStart, RunnableDaemonsFollowTheConfiguration) {
    // The set expect works both ways: its daemons must become ready, and the others listed in all
    // must stay away. In "central manager elsewhere" the STARTD = false belongs to the other
    // machine's stanza, so the node daemon is still expected here.
    struct Case {
        const char* name;
        std::string machine;
        std::vector<std::string> env;
        std::set<std::string> expect;
    } cases[] = {
        {"managers, scheduler, node daemon",
         kAllDaemons,
         {},
         {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd", "Zorv_resource_mgr"}},
        {"keyboard watcher and region manager",
         "RESOURCE_MANAGER = true\nSTARTD = false\nKBDD = true\nREGION = west\n[region "
         "west]\nREGION_MGR_LIST = " +
             host + " other\n",
         {},
         {"Zorv_resource_mgr", "Zorv_kbdd", "Zorv_region_mgr"}},
        {"central manager elsewhere",
         "RESOURCE_MANAGER = true\n[machine 0first]\nCENTRAL_MANAGER = true\nSTARTD = false\n",
         {},
         {"Zorv_resource_mgr", "Zorv_startd"}},
        // The query helper runs beside the central manager; QRYHELPER (real uid root)
        // names its program.
        {"query helper",
         "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n",
         {"QRYHELPER_ENABLED=1", "QRYHELPER=" + kTestDaemon},
         {"Zorv_negotiator", "Zorv_resource_mgr", "Zorv_qryhelper"}},
        {"query helper not enabled",
         "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n",
         {"QRYHELPER_ENABLED=2", "QRYHELPER=" + kTestDaemon},
         {"Zorv_negotiator", "Zorv_resource_mgr"}},
    };
    // The absence check covers just the names in this list. A new daemon has to be added here, or
    // an unwanted start of it would go unnoticed.
    const std::vector<std::string> all = {"Zorv_negotiator", "Zorv_schedd",     "Zorv_startd",
                                          "Zorv_kbdd",       "Zorv_region_mgr", "Zorv_resource_mgr",
                                          "Zorv_qryhelper"};
    for (const Case& c : cases) {
        writeConfig("", c.machine);
        // The query helper's log is removed by name as well. The "not enabled" case directly
        // follows one in which the helper ran, and must not see traces of that run.
        clearLogs();
        ::unlink(dir.file("mtd/Zorv_qryhelper.log").c_str());
        Child& m = startMaster({"-f"}, c.env);
        for (const std::string& d : c.expect) EXPECT_TRUE(daemonReady(d)) << c.name << ": " << d;
        // An absence cannot be waited for. The pause comes after the expected daemons are ready
        // and gives an unwanted one time to show itself before the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const std::string& d : all) {
            if (c.expect.count(d)) continue;
            EXPECT_TRUE(daemonPids(d).empty()) << c.name << ": " << d;
        }
        m.signal(SIGTERM);
        EXPECT_EQ(m.exitCode(), 0) << c.name;
    }
}

TEST_F(MasterStart, GateRefusalsEndTheStartWithAStatus) {
    // Each case is a start that must end with status 1 and print text. takePorts makes the test
    // occupy the node daemon's and the scheduler's ports first, as if their daemons were already
    // running.
    struct Case {
        const char* name;
        std::string extra;
        std::string machine;
        bool takePorts;
        const char* text;
    } cases[] = {
        {"ports", "", kAllDaemons, true, "\tZorv_startd, port "},
        {"start daemons", "START_DAEMONS = false\n", kAllDaemons, false,
         "START_DAEMONS flag was set to False.  Exiting."},
        {"invalid daemon", "SCHEDD_PROGRAM = " + dir.file("missing") + "\n", kAllDaemons, false,
         "Zorvane will be terminated."},
        {"empty log", "STARTER_LOG =\n", kAllDaemons, false,
         "Zorv_starter log not specified in config file."},
        {"no resource manager", "", "SCHEDD_HOST = true\n", false,
         "Cannot get name of Primary Resource Manager. Cannot continue."},
    };
    for (const Case& c : cases) {
        writeConfig(c.extra, c.machine);
        clearLogs();
        // The listeners belong to this pass of the loop: they hold their ports until the master
        // has ended and the checks are done, then release them before the next case.
        std::unique_ptr<Taken> a, b;
        if (c.takePorts) {
            a = std::make_unique<Taken>(startdPort);
            b = std::make_unique<Taken>(scheddPort);
            // Without this check, a failed bind would leave a port free, and the test would blame
            // the master for not reporting it.
            ASSERT_TRUE(a->ok && b->ok);
        }
        Child& m = startMaster({"-f"});
        EXPECT_EQ(m.exitCode(), 1) << c.name << "\n" << masterOut();
        EXPECT_NE(masterOut().find(c.text), std::string::npos) << c.name << "\n" << masterOut();
        if (c.takePorts) {
            std::string out = masterOut();
            // Two ports are taken, yet the heading must appear once, with one line for each daemon
            // below it. The table's text covers the node daemon's line, and the next check the
            // scheduler's.
            EXPECT_EQ(countOf(out, "Zorvane daemons are already running on this machine"), 1u);
            EXPECT_NE(out.find("\tZorv_schedd, port " + std::to_string(scheddPort)), std::string::npos)
                << out;
            EXPECT_NE(out.find("Zorvane not started."), std::string::npos);
        }
        EXPECT_TRUE(daemonPids("Zorv_schedd").empty()) << c.name;
    }
}

TEST_F(MasterStart, QuietHidesOnlyTheBanner) {
    writeConfig();
    Child& m = startMaster({"-f", "-q"});
    // The scheduler must be ready before the output is searched. Looking earlier could find no
    // banner merely because the start had not got that far.
    ASSERT_TRUE(daemonReady("Zorv_schedd"));
    EXPECT_EQ(masterOut().find("ResourceManager ="), std::string::npos) << masterOut();
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
}

TEST_F(MasterStart, NoDaemonsKeepsTheStarterWaitingUntilTheMasterEnds) {
    writeConfig();
    Child& starter = startMaster({"-n"});
    // The 4 matches the four daemons that the default configuration starts in the background test
    // above. They share one test program, so the same line is expected once for each.
    ASSERT_TRUE(masterLogHas("NOT Starting \"" + kTestDaemon + "\" because the -n option was specified.", 4));
    ASSERT_TRUE(waitMasterPid());
    // Here -1 means that the 300 ms ran out with the starter still waiting, which is the wanted
    // result. Any other value would be the status of a starter that has ended.
    EXPECT_EQ(starter.wait(std::chrono::milliseconds(300)), -1) << "the starter was released";
    EXPECT_TRUE(daemonPids("Zorv_schedd").empty());
    ::kill(masterPid(), SIGTERM);
    // The signal went to the master and not to the starter, so this 0 is the master's status,
    // handed on by the waiting parent.
    EXPECT_EQ(starter.exitCode(), 0);
}

// Covers refusals that come from the user, the configuration keywords or the environment. Each
// must end the start with status 1 before a scheduler is started.
TEST_F(MasterStart, ConfigurationRefusalsEndWithOne) {
    struct Case {
        const char* name;
        std::string extra;
        std::string user;
        std::vector<std::string> env;
        const char* text;
    } cases[] = {
        {"unknown user",
         "",
         "nosuchzorvuser",
         {},
         "2512-712 Zorvane daemons cannot be run while ZorvUserid \"nosuchzorvuser\" is not in /etc/passwd "
         "file."},
        {"no administrators", "ADMINISTRATORS =\n", "root", {}, "ZORV_ADMIN not specified in config file"},
        {"malloctype",
         "",
         "root",
         {"MALLOCTYPE=buckets"},
         "Zorvane daemons cannot be run with environment variable MALLOCTYPE set."},
        {"large pages",
         "",
         "root",
         {"LDR_CNTRL=LARGE_PAGE_DATA=Y"},
         "Zorvane daemons cannot be run with large pages enabled."},
        {"no master", "MASTER =\n", "root", {}, "MASTER not specified in config file."},
        {"dce", "SEC_MECHANISM = dce\n", "root", {}, "does not support DCE security."},
    };
    for (const Case& c : cases) {
        // The user is set before writeConfig so that the configuration written for this case can
        // carry it.
        adminUser = c.user;
        writeConfig(c.extra);
        clearLogs();
        Child& m = startMaster({"-f"}, c.env);
        EXPECT_EQ(m.exitCode(), 1) << c.name << "\n" << masterOut();
        EXPECT_NE(masterOut().find(c.text), std::string::npos) << c.name << "\n" << masterOut();
        EXPECT_TRUE(daemonPids("Zorv_schedd").empty()) << c.name;
        // The start ends at the refusal: nothing after the checks runs beside the ending.
        for (const char* later :
             {"Restart timer interval", "Initializing file system monitor", "ResourceManager ="})
            EXPECT_EQ(masterOut().find(later), std::string::npos) << c.name << ": " << later << "\n"
                                                                  << masterOut();
    }
    // A MALLOCTYPE equal to ZV_MALLOCTYPE is accepted.
    adminUser = "root";
    // The user is put back to root and the configuration written afresh, so the accepted start
    // does not depend on which refusal comes last in the table.
    writeConfig();
    clearLogs();
    Child& m = startMaster({"-f"}, {"MALLOCTYPE=buckets", "ZV_MALLOCTYPE=buckets"});
    EXPECT_TRUE(daemonReady("Zorv_schedd")) << masterOut();
    m.signal(SIGTERM);
    EXPECT_EQ(m.exitCode(), 0);
}

// At the start-up gate, and with -n in the first daemon pass (which holds the
// shutdown and daemon locks when it finds the directory refused), the master reports
// the directory, mails it once and ends with status 1 within a few seconds.
TEST_F(MasterStart, CommunicationDirectoryNotOpenToAllUsersIsMailedAndEndsTheMaster) {
    // The mode 0755 set next takes write access from group and others. It is set once and holds
    // for both passes, because the loop does not write the configuration again.
    writeConfig();
    ::chmod(dir.file("comm").c_str(), 0755);
    for (const std::vector<std::string>& opts : {std::vector<std::string>{"-f"}, {"-f", "-n"}}) {
        std::string what = opts.size() == 2 ? "-n" : "gate";
        clearLogs();
        // Mails of the first pass are deleted because the checks below expect a count of exactly
        // one, and the second pass would otherwise find two. Names starting with a dot are
        // skipped, which leaves out "." and "..".
        if (DIR* d = ::opendir(dir.file("mail").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') ::unlink(dir.file(std::string("mail/") + e->d_name).c_str());
            ::closedir(d);
        }
        Child& m = startMaster(opts);
        // The short limit is part of the test: a master that blocked on a lock it already holds
        // would not end by itself, and would fail here.
        EXPECT_EQ(m.exitCode(std::chrono::seconds(5)), 1) << what << "\n" << masterOut() << masterLog();
        // Output and log are searched as one text, so the check holds wherever the pass in
        // question reports the problem.
        EXPECT_NE((masterOut() + masterLog())
                      .find("Zorvane daemons cannot run on " + host +
                            " with this communication directory access "
                            "problem."),
                  std::string::npos)
            << what;
        EXPECT_EQ(mailsWith("Access is not permitted for all users to the communication directory " +
                            dir.file("comm")),
                  1u)
            << what;
        EXPECT_EQ(mailsWith("The \"COMM\" keyword in the configuration file must be changed on " + host), 1u)
            << what;
        // The two texts above could each be found once even if a further, different mail were
        // sent. Counting the mails to root rules that out.
        EXPECT_EQ(mailsWith("To: root"), 1u) << what;
        EXPECT_TRUE(daemonPids("Zorv_schedd").empty()) << what;
    }
}

// The interval is one hour divided by the allowed restarts: 12 gives 3600000 / 12 = 300000 ms. The
// value 500 is first reduced to 120, which gives 30000 ms. Zero cannot be a divisor and yields
// 32767 ms.
TEST_F(MasterStart, RestartsPerHourSetsTheRestartTimer) {
    struct Case {
        const char* value;
        const char* text;
    } cases[] = {{"0", "Restart timer interval is 32767 ms."},
                 {"500", "Restart timer interval is 30000 ms."},
                 {"12", "Restart timer interval is 300000 ms."}};
    for (const Case& c : cases) {
        writeConfig(std::string("RESTARTS_PER_HOUR = ") + c.value + "\n");
        ::unlink(dir.file("master.out").c_str());
        Child& m = startMaster({"-f", "-n"});
        EXPECT_TRUE(waitFor([&] { return masterOut().find(c.text) != std::string::npos; }))
            << c.value << masterOut();
        // Signals are the master's once it started its (here: no) daemons.
        ASSERT_TRUE(masterLogHas("because the -n option was specified"));
        // Only 500 lies above the limit of 120, so the notice of the reduction is looked for in
        // that case alone.
        if (std::string(c.value) == "500") {
            EXPECT_NE(masterOut().find("Reduced RESTARTS_PER_HOUR to 120"), std::string::npos);
        }
        m.signal(SIGTERM);
        EXPECT_EQ(m.exitCode(), 0);
    }
}

}  // namespace
}  // namespace zvtest
