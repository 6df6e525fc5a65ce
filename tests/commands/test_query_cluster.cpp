// The query commands end to end: zvrq and zvrstatus run as test users against the
// real resource manager, fed by the real scheduler (jobs from zvsubmit) and the real
// node daemon, in a one-machine cluster of its own.
#include <signal.h>
#include <sys/stat.h>

#include "../resmgr/resmgr_cluster.h"
#include "test_users.h"

using namespace zvtest;

namespace {

// Runs the built query commands as separate processes and checks their exit status, standard
// output and standard error as a user would see them. QueryCluster adds a run that keeps the two
// outputs in separate files and a submit that queues a one-step job. Tests start the daemons they
// need and, since reports arrive with a delay, repeat a command through waitFor before the exact
// checks. splitLines cuts output into rows for those checks: a final newline adds no row, but an
// empty line in the middle is kept, so "a\n\nb\n" gives three.
std::vector<std::string> splitLines(const std::string& t) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < t.size()) {
        size_t nl = t.find('\n', at);
        if (nl == std::string::npos) nl = t.size();
        out.push_back(t.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class QueryCluster : public ResMgrCluster {
protected:
    struct Run {
        // Stays -1 until a command has been run.
        int status = -1;
        std::string out, err;
    };
    // Runs a query command as user u (its standard output and error apart).
    Run run(const TestUser& u, const std::string& program, std::vector<std::string> args) {
        // The program name is both the directory and the file name, as in commands/zvrq/zvrq.
        std::vector<std::string> a{build + "/commands/" + program + "/" + program};
        a.insert(a.end(), args.begin(), args.end());
        // A new number for each run keeps its files apart from earlier ones. This matters because
        // the shell appends to the error file, and old messages would otherwise stay in front of
        // the new ones.
        std::string base = dir.file("q." + std::to_string(++runs));
        // The error file is made here and opened to all users, because the shell that appends to
        // it already runs as the test user, who may have no right to create files in this
        // directory.
        writeFile(base + ".err", "");
        ::chmod((base + ".err").c_str(), 0666);
        // The first argument after the script becomes $0 and the rest $@, so zvrq with -u a runs
        // as "zvrq" "-u" "a" with no further quoting, and characters such as % or non-ASCII bytes
        // arrive unchanged. exec replaces the shell, so the exit status is the command's own.
        std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + base + ".err"};
        sh.insert(sh.end(), a.begin(), a.end());
        auto c = TestUsers::runAs(u, sh, envTz(), base + ".out");
        Run r;
        // The status is taken before the files are read, as they are complete only when the
        // command has ended.
        r.status = c->exitCode();
        r.out = readFile(base + ".out");
        r.err = readFile(base + ".err");
        return r;
    }
    std::vector<std::string> envTz() {
        std::vector<std::string> e = env();
        // A fixed time zone keeps printed times independent of the machine's setting.
        e.push_back("TZ=UTC");
        return e;
    }
    // Writes a job command file that user u can read and hands it to zvsubmit, naming the
    // scheduler's host and port directly. The assertion inside ends this helper alone; the calling
    // test goes on after a failed submission.
    void submit(const TestUser& u, const std::string& name) {
        std::string jcf = dir.file(name + ".cmd");
        writeFile(jcf, "[job]\nname = " + name +
                           "\n[step one]\nexecutable = /bin/true\ninitial directory = /tmp\n");
        ::chmod(jcf.c_str(), 0644);
        std::vector<std::string> a{build + "/platform/submit/zvsubmit", "-h", thisHost(), "-p",
                                   std::to_string(scheddPort),          jcf};
        auto c = TestUsers::runAs(u, a, env(), dir.file("submit.out"));
        ASSERT_EQ(c->exitCode(), 0) << readFile(dir.file("submit.out"));
    }
};

TEST_F(QueryCluster, ZvrqListsTheJobsTheSchedulerReported) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    ASSERT_NO_FATAL_FAILURE(startWithScheduler());
    // An empty queue is not an error: the message goes to standard output and the exit status is
    // 0.
    Run empty = run(users.other, "zvrq", {});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "zvrq: There is currently no job status to report.\n");
    submit(users.owner, "first");
    submit(users.owner, "second");
    Run r;
    // The jobs appear after the scheduler has reported them, so the command is repeated until both
    // are counted. The lambda assigns to the outer r, which leaves the last output for the checks
    // below and for the failure message.
    ASSERT_TRUE(waitFor(
        [&] {
            r = run(users.other, "zvrq", {});
            return r.out.find("2 job step(s) in queue") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    // Header, separator, two idle rows in queue order, the empty line and the counts.
    std::vector<std::string> lines = splitLines(r.out);
    // splitLines keeps the empty line as element 4, which puts the counts at index 5.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the header open.
    EXPECT_EQ(lines[0].rfind("Id                       Owner      Submitted   ST Class        Running On", 0),
              0u)
        << lines[0];
    // The owner column holds ten characters, so a longer user name is compared by its first ten.
    EXPECT_NE(lines[2].find(users.owner.name.substr(0, 10)), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(" I "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[5], "2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted");

    // A user list asks the resource manager for that user's jobs only.
    Run mine = run(users.other, "zvrq", {"-u", users.owner.name});
    EXPECT_NE(mine.out.find("2 job step(s) in query"), std::string::npos) << mine.out;
    Run none = run(users.other, "zvrq", {"-u", users.other.name});
    EXPECT_EQ(none.out, "zvrq: There is currently no job status to report.\n");
    Run raw = run(users.other, "zvrq", {"-r", "%jn", "%o", "%st", "%nw"});
    EXPECT_EQ(raw.status, 0);
    // Raw rows have no header and join the categories with an exclamation mark in the order asked
    // for. Four categories give three separators; the last value is empty for these idle steps,
    // and its separator stays so that positions hold.
    EXPECT_EQ(raw.out, "first!" + users.owner.name + "!I!\nsecond!" + users.owner.name + "!I!\n") << raw.err;

    // A resource manager that is gone: 2512-301 with its host, exit 1.
    rm.reset();
    // Standard output must stay empty here, so that a caller can tell a failed query from an empty
    // queue, which prints its message there and exits 0.
    Run gone = run(users.other, "zvrq", {});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(
        gone.err,
        "zvrq: 2512-301 An error occurred while receiving data from the Zorv_resource_mgr daemon on host " +
            thisHost() + ".\n");
}

TEST_F(QueryCluster, ZvrstatusListsTheMachinesWithTheSummary) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    startResMgr();
    startCm();
    startSchedd();
    startStartd();
    Run r;
    // Both texts are needed: the summary can be printed before the scheduler has reported, and
    // "Avail" shows that its state has arrived.
    ASSERT_TRUE(waitFor(
        [&] {
            r = run(users.other, "zvrstatus", {});
            return r.out.find("Avail") != std::string::npos &&
                   r.out.find("Total Machines") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << r.out << r.err;
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    ");
    // The name column is 25 characters wide, so a longer host name is compared by its first 25.
    EXPECT_EQ(lines[1].rfind(thisHost().substr(0, 25), 0), 0u) << lines[1];
    EXPECT_NE(r.out.find("\nTotal Machines              1 machines"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The Resource Manager is defined on " + thisHost() + "\n\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("All machines on the machine_list are present.\n"), std::string::npos) << r.out;

    // A host list: no summary; raw rows; regions; the long listing.
    Run listed = run(users.other, "zvrstatus", {thisHost()});
    // Two lines are the header and the one machine's row, which leaves no room for a summary.
    EXPECT_EQ(splitLines(listed.out).size(), 2u) << listed.out;
    Run raw = run(users.other, "zvrstatus", {"-r", "%n", "%sca", "%sts"});
    // Three categories, two separators: the scheduler's state appears as 1 here, where the long
    // listing below has the word Avail.
    EXPECT_EQ(raw.out, thisHost() + "!1!Idle\n") << raw.out << raw.err;
    Run regions = run(users.other, "zvrstatus", {"-d"});
    EXPECT_EQ(regions.out, "zvrstatus: There is currently no region status to report.\n");
    Run longer = run(users.other, "zvrstatus", {"-l"});
    EXPECT_EQ(longer.status, 0);
    // The listing has to open with a rule of 79 equals signs and the name line directly under it.
    EXPECT_EQ(longer.out.rfind(std::string(79, '=') + "\nName                = " + thisHost() + "\n", 0), 0u)
        << longer.out;
    EXPECT_NE(longer.out.find("\nScheddState         = Avail\n"), std::string::npos) << longer.out;
    // The configured policy expressions (here the defaults).
    EXPECT_NE(longer.out.find("\nSTART               = T\nSUSPEND             = F\nCONTINUE            = T\n"
                              "VACATE              = F\nKILL                = F\n"),
              std::string::npos)
        << longer.out;
    Run adapters = run(users.other, "zvrstatus", {"-a"});
    EXPECT_EQ(adapters.status, 0);
    EXPECT_NE(adapters.out.find(thisHost() + "\n"), std::string::npos) << adapters.out;
}

// Option errors of both commands: message, usage line where it goes, exit 1.
TEST_F(QueryCluster, OptionErrorsExitOneWithTheirMessages) {
    // err is the whole expected standard error before any usage text, and usageLine says whether
    // the usage follows it. In the conflict cases the option read later is the one named first: -l
    // then -f complains about -f, and the swapped order about -l. An empty err with usageLine set
    // means that the usage is all that is printed.
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string err;
        bool usageLine;
    } cases[] = {
        {"zvrq",
         {"-l", "-f", "%id"},
         "zvrq: 2512-038 The -f option and the -l option are not compatible.\n",
         true},
        {"zvrq",
         {"-f", "%id", "-l"},
         "zvrq: 2512-038 The -l option and the -f option are not compatible.\n",
         true},
        {"zvrq",
         {"-w", "-u", "a"},
         "zvrq: 2512-038 The -u option and the -w option are not compatible.\n",
         true},
        {"zvrq",
         {"-u", "a", "-j", "h.1"},
         "zvrq: 2512-274 A job list can not be specified when a user list has also been specified.\n",
         false},
        {"zvrq",
         {"h.1", "-u", "a"},
         "zvrq: 2512-261 The -u option can not be used when a job list has already been specified.\n",
         true},
        {"zvrq", {"-j", "h.1", "-j", "h.2"}, "zvrq: 2512-273 A job list can be specified only once.\n", true},
        {"zvrq",
         {"-h"},
         "zvrq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
         true},
        {"zvrq",
         {"-u"},
         "zvrq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
         true},
        {"zvrq",
         {"-f", "%zz", "%id", "%id"},
         "zvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
         "zvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"
         "zvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {"zvrq",
         {"-f"},
         "zvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {"zvrq",
         {"notajob"},
         "zvrq: 2512-232 The format of character string specified \"notajob\" is not valid for a Zorvane job "
         "or job step.\n"
         "zvrq: 2512-275 An error was detected while processing the list of job names.\n",
         false},
        {"zvrq",
         {"h.1", "-h", "x"},
         "zvrq: The -h option is compatible with a job list only when the -w option is also specified.\n",
         true},
        {"zvrq",
         {"-w", "-h", "x"},
         "zvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
         true},
        {"zvrq",
         {"-w", "-h", "x", "y", "-j", "h.1.0"},
         "zvrq: 2512-279 The -w option only supports a single hostname.\n",
         true},
        {"zvrq",
         {"-w", "-h", "x", "-j", "h.1.0", "h.1.1"},
         "zvrq: 2512-280 The combination of -w and -h only supports a single step id.\n",
         true},
        {"zvrq", {"-X", "c"}, "", true},
        {"zvrq", {"-Z"}, "", true},
        {"zvrq",
         {"caf\xc3\xa9"},
         "zvrq: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n",
         false},
        {"zvrstatus",
         {"-l", "-f", "%n"},
         "zvrstatus: 2512-039 The -f option is not compatible with any of the following options: -r, -l, -a, "
         "-R, -M, -d.\n",
         true},
        {"zvrstatus",
         {"-f", "%n", "-l"},
         "zvrstatus: 2512-039 The -l option is not compatible with any of the following options: -f, -r, -R, "
         "-M, -d, -a.\n",
         true},
        {"zvrstatus",
         {"-M", "-R"},
         "zvrstatus: 2512-039 The -R option is not compatible with any of the following options: -f, -r, -l, "
         "-a, -M, -d.\n",
         true},
        {"zvrstatus",
         {"-d", "-h", "x"},
         "zvrstatus: 2512-039 The -h option is not compatible with any of the following options: -d.\n",
         true},
        {"zvrstatus",
         {"-f"},
         "zvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
         true},
        {"zvrstatus",
         {"-r", "%n", "%n"},
         "zvrstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
         true},
        {"zvrstatus", {"-x"}, "", true},
    };
    // The two usage texts differ in form: zvrstatus puts its own name before "Usage:", zvrq does
    // not.
    const std::string zvrqUsage =
        "Usage: zvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h "
        "hostlist ] "
        "[ -f category_list ] [ -r category_list ]\n";
    const std::string statusUsage =
        "zvrstatus: Usage: zvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r "
        "category_list] [-h hostlist | hostlist]\n";
    // Running as root itself spares this test the separate test accounts.
    TestUser root{"root", 0, 0};
    // No daemon is started here, so these errors have to be found before the command asks one for
    // data. The checks are EXPECTs, so one failing case does not hide the later ones.
    for (const Case& c : cases) {
        Run r = run(root, c.program, c.args);
        std::string usage = std::string(c.program) == "zvrq" ? zvrqUsage : statusUsage;
        EXPECT_EQ(r.status, 1) << c.program << " " << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // Equality, not a search: an extra message or a usage text in a case that should have none
        // fails too.
        EXPECT_EQ(r.err, c.err + (c.usageLine ? usage : std::string())) << c.program << " " << c.args[0];
    }
    // The pre-pass: the first of -?, -H and -v wins, exit 0, on standard output.
    Run help = run(root, "zvrq", {"-H", "-v"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(zvrqUsage + "\nOptions:\n -?  Provides a short usage message.\n\n", 0), 0u)
        << help.out;
    Run version = run(root, "zvrstatus", {"-v", "-H"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("zvrstatus        ", 0), 0u) << version.out;
    Run shortUsage = run(root, "zvrstatus", {"-?"});
    EXPECT_EQ(shortUsage.out, statusUsage);
    // -R then -M is accepted (the MCM listing); without a resource manager that is 2512-301.
    Run rm = run(root, "zvrstatus", {"-R", "-M"});
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.err,
              "zvrstatus: 2512-301 An error occurred while receiving data from the Zorv_resource_mgr daemon "
              "on host " +
                  thisHost() + ".\n");
}

// -w: the statistics of one step on one host straight from its node daemon; a node
// daemon that closes the connection gives 2512-301 with Zorv_startd and exit 1; the
// real node daemon keeps none (answer 3).
TEST_F(QueryCluster, WorkloadStatisticsFromTheNodeDaemon) {
    TestUser root{"root", 0, 0};
    // Without enforcement the command answers by itself: no node daemon is running yet, and the
    // exit status is still 0.
    Run off = run(root, "zvrq", {"-w", "-h", thisHost(), "-j", thisHost() + ".1.0"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, "zvrq: Consumable resources are not being enforced for this cluster.\n");
    // Written before the fake daemons start, since they and the command read this configuration.
    writeConfig("ENFORCE_RESOURCE_USAGE = true\n");
    std::string step = thisHost() + ".1.0";
    {
        // The block limits the fake's life. Both fakes and the real node daemon started later use
        // the same configured port, so each has to be gone before the next one listens.
        Child fake({build + "/tests/commands/zv_fakeqomstartd", "-f", "-c", dir.path(), "-m", "stat"}, env(),
                   dir.file("fake.out"));
        // The fake logs "ready" from its listen step; a command run earlier could find no one on
        // the port.
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("fake.out")).find("ready") != std::string::npos; }));
        Run r = run(root, "zvrq", {"-w", "-h", thisHost(), "-j", step});
        EXPECT_EQ(r.status, 0) << r.err;
        // The values are those the fake sends: CPU total 7000 comes before snapshot 12 in the
        // record but is printed after it. Large pages carry a snapshot and no high water.
        EXPECT_EQ(r.out,
                  "=============== Job Step " + step + "@" + thisHost() + " ===============\n" + thisHost() +
                      ":\n\tResource: CPU\n\t\tsnapshot: 12\n\t\ttotal: 7000\n\tResource: Real Memory\n"
                      "\t\tsnapshot: 2048\n\t\thigh water: 4096\n\tResource: Virtual Memory\n"
                      "\t\tsnapshot: 8192\n\t\thigh water: 16384\n\tResource: Large Page Memory\n"
                      "\t\tsnapshot: 0\n");
        // The fake logs the request it decoded, which shows that exactly one step was asked for.
        EXPECT_NE(readFile(dir.file("fake.out")).find("97 flags=4 steps=1"), std::string::npos);
    }
    {
        Child fake({build + "/tests/commands/zv_fakeqomstartd", "-f", "-c", dir.path(), "-m", "close"}, env(),
                   dir.file("fake2.out"));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("fake2.out")).find("ready") != std::string::npos; }));
        // The fake closes after reading the request, so connecting and sending work and the
        // failure is in receiving the answer.
        Run r = run(root, "zvrq", {"-w", "-h", thisHost(), "-j", step});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.err,
            "zvrq: 2512-301 An error occurred while receiving data from the Zorv_startd daemon on host " +
                thisHost() + ".\n");
    }
    startStartd();
    Run none;
    // The command fails while the real daemon is still starting, so it is repeated until it exits
    // 0. The step heading is then printed even though no statistics follow.
    ASSERT_TRUE(waitFor(
        [&] {
            none = run(root, "zvrq", {"-w", "-h", thisHost(), "-j", step});
            return none.status == 0;
        },
        std::chrono::seconds(20)))
        << none.err;
    EXPECT_EQ(none.out, "=============== Job Step " + step + "@" + thisHost() +
                            " ===============\nzvrq: There is currently no job status to report.\n");
}

// -M against a node daemon whose readers look at a fixture tree with two memory
// nodes; the node reads the CPU and memory node files once per configuration, so a
// CPU taken offline shows after the node's reconfiguration, not before.
TEST_F(QueryCluster, McmsOfANodeReadOncePerConfiguration) {
    std::string root = dir.file("machine");
    writeMachineTree(root);
    // The reader root has to be configured before the node daemon starts, because the tree is read
    // at start-up.
    writeConfig("MACHINE_READER_ROOT = " + root + "\n", "RSET_SUPPORT = affinity\n");
    startResMgr();
    startStartd();
    TestUser root0{"root", 0, 0};
    const std::string both =
        "Machine               MCM details \n"
        "--------------------- -------------------------------------------------\n" +
        thisHost().substr(0, 30) + "\n" +
        "             MCM0\n             Available Cpus: <0-3> (4)\n             Free Memory: 4096 kb\n"
        "             MCM1\n             Available Cpus: <4-7> (4)\n             Free Memory: 8192 kb\n";
    Run r;
    // Waiting for the full text, and not for a part of it, makes sure that both memory nodes have
    // been reported before the tree is changed.
    ASSERT_TRUE(waitFor(
        [&] {
            r = run(root0, "zvrstatus", {"-M"});
            return r.out == both;
        },
        std::chrono::seconds(30)))
        << r.out << r.err;
    // CPU 5 belongs to MCM1, whose CPUs are 4 to 7, so MCM0's lines are not affected.
    writeFile(root + "/sys/devices/system/cpu/cpu5/online", "0\n");
    // Reports keep coming (every two seconds) with what was read at start-up.
    std::string before = readFile(dir.file("log/ResourceMgrLog"));
    ASSERT_TRUE(waitFor(
        [&] {
            // Two more reports than the log held after the change: with 3 before, at least 5 now.
            // The first could have been under way when the file was written; the second is later,
            // so unchanged output below does not come from an old report.
            return occurrences(readFile(dir.file("log/ResourceMgrLog")), "@@@ StartdInfo") >=
                   occurrences(before, "@@@ StartdInfo") + 2;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(run(root0, "zvrstatus", {"-M"}).out, both);
    // SIGHUP makes the node daemon reconfigure and read the tree again.
    ASSERT_EQ(::kill(startd->pid(), SIGHUP), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            r = run(root0, "zvrstatus", {"-M"});
            // Without CPU 5 the range 4-7 splits into 4 and 6-7, which leaves three CPUs. The new
            // list shows once the next report has reached the resource manager, hence the wait.
            return r.out.find("<4,6-7> (3)") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << r.out;
}

}  // namespace
