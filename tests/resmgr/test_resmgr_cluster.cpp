// The real resource manager with the real scheduler and node daemon: start-up and its
// spool files, job key ranges over ScheddReset, scheduler and node daemon reports,
// registrations of an outside scheduler with its events, and the queries.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "resmgr_cluster.h"
#include "test_users.h"

using namespace zvtest;

namespace {
// The empty list file: version 212, list property 0, delete-on-removal 0, update
// mode 1, the end marker (a string element), in one record; then its check ("ZVCK",
// the record's length, its CRC-32C).
std::string emptyListFile() {
    const unsigned char b[] = {0x80, 0x00, 0x00, 0x30,  // last fragment, 48 bytes
                               0x00, 0x00, 0x00, 0xd4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x15,
                               '.',  'e',  'n',  'd',  ' ',  'o',  'f',  ' ',  'c',  'o',  'n',  't',
                               'e',  'x',  't',  ' ',  'l',  'i',  's',  't',  '.',  0x00, 0x00, 0x00,
                               'Z',  'V',  'C',  'K',  0x00, 0x00, 0x00, 0x34, 0xce, 0x61, 0x91, 0x6a};
    // The length is passed because the bytes contain zeros: taken as a C string, the contents
    // would end after the first byte.
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
}  // namespace

// The files are looked at without waiting, since startResMgr returns only after the ready line;
// they have to exist by the time that line is logged.
TEST_F(ResMgrCluster, StartsWithEmptySpoolFilesAndAnnouncesItself) {
    startResMgr();
    EXPECT_TRUE(rmLogHas("***       ZORV_RESOURCE_MANAGER_DAEMON STARTING UP        ***"));
    for (const char* f : {"spool/keys", "spool/scheduler_registrations"}) {
        struct stat st;
        ASSERT_EQ(::stat(dir.file(f).c_str(), &st), 0) << f;
        // 0660 without the bits of 0022 is 0640: the owner reads and writes, the group only reads.
        EXPECT_EQ(st.st_mode & 0777, 0660u & ~0022u & 0777u) << f;
        EXPECT_EQ(readFile(dir.file(f)), emptyListFile()) << f;
    }
}

// A hang-up rereads the configuration: each configured machine is taken again
// under its lock at start and at the reconfiguration, and every known machine is
// looked at under its own.
TEST_F(ResMgrCluster, HangUpRereadsTheMachinesEachUnderItsLock) {
    startResMgr();
    const std::string me = thisHost();
    const std::string initParams =
        " LOCK: Acquired lock for ResMgrMachine for machine " + me + " in ResMgrDaemon::init_params\n";
    // rmLogHas counts over the whole log, so this first line is one of the two asked for after the
    // signal: one from the start, one from the reread.
    ASSERT_TRUE(rmLogHas(initParams));
    ASSERT_EQ(::kill(rm->pid(), SIGHUP), 0);
    ASSERT_TRUE(rmLogHas("Re reading config file\n"));
    EXPECT_TRUE(rmLogHas(" LOCK: Update Queues lock was acquired for ResMgrDaemon::reconfig\n"));
    EXPECT_TRUE(rmLogHas(initParams, 2));
    EXPECT_TRUE(rmLogHas(
        " LOCK: Released lock for ResMgrMachine for machine " + me + " in ResMgrDaemon::init_params\n", 2));
    EXPECT_TRUE(rmLogHas(" LOCK: Released lock for serverpath in ResMgrDaemon::reconfig\n"));
    EXPECT_TRUE(
        rmLogHas(" LOCK: Released lock for resd_machine for machine " + me + " in ResMgr::reconfig\n"));
    EXPECT_TRUE(rmLogHas(" LOCK: Queues lock was released for ResMgrDaemon::reconfig\n"));
}

// Runs scheduler and resource manager twice over the same spool directory. The logs carry on over
// the restart, so the checks after it count occurrences instead of looking for a first one.
TEST_F(ResMgrCluster, SchedulerGetsItsKeyRangeAgainAfterARestart) {
    startResMgr();
    startCm();
    startSchedd();
    ASSERT_TRUE(waitFor([&] {
        return scheddLog().find("Setting job key range to 00010000") != std::string::npos;
    })) << "no key range";
    EXPECT_TRUE(rmLogHas("Schedd on machine " + thisHost() + " is up"));
    // Its periodic report keeps it up; a shutdown takes it down.
    schedd->signal(SIGTERM);
    schedd->wait();
    EXPECT_TRUE(rmLogHas("Schedd on machine " + thisHost() + " is down"));
    rm->signal(SIGTERM);
    // The second resource manager uses the same port and spool files, so the first must be gone
    // before it starts.
    rm->wait();
    startResMgr();
    startSchedd();
    // The first run's message is still in the log, and a plain search would succeed before the
    // restarted scheduler had asked for anything.
    ASSERT_TRUE(waitFor([&] { return occurrences(scheddLog(), "Setting job key range to 00010000") >= 2; }));
    // Both runs of the resource manager are in this log: one first assignment in total means that
    // the second run found the range instead of making it anew.
    EXPECT_EQ(occurrences(rmLog(), "assigned for the first time"), 1u)
        << "the range must come from the keys file";
}

// One byte of the keys file changed while the resource manager was down (the
// scheduler's range start 0x10000 made 0x30000): the record fails its check, the
// damage is logged and no range is handed out, rather than a range that another
// scheduler may hold; the file is left as it is.
TEST_F(ResMgrCluster, ChangedByteInTheKeysFileIsNoticedAndNoRangeIsHandedOut) {
    // An ASSERT inside a helper leaves only the helper; this wrapper ends the test as well when
    // the start fails.
    ASSERT_NO_FATAL_FAILURE(startWithScheduler());
    // Both daemons are stopped before the file is touched, so that neither writes it while the
    // test reads and changes it.
    schedd->signal(SIGTERM);
    schedd->wait();
    rm->signal(SIGTERM);
    rm->wait();
    std::string keys = readFile(dir.file("spool/keys"));
    // The length is needed here too: the pattern starts with a zero byte and would otherwise be an
    // empty string, which is found at position 0 of anything.
    const std::string start("\x00\x01\x00\x00", 4);
    size_t at = keys.find(start);
    ASSERT_NE(at, std::string::npos);
    keys[at + 1] = '\x03';
    writeFile(dir.file("spool/keys"), keys);
    startResMgr();
    // No scheduler is running at this point, so the damage has to be noticed without a request for
    // a range.
    EXPECT_TRUE(
        rmLogHas("the spool file " + dir.file("spool/keys") + " is damaged: its record has checksum"));
    startSchedd();
    // This line is awaited before the scheduler's log is searched: by then the request has been
    // dealt with, and a missing range is not just a late one.
    EXPECT_TRUE(rmLogHas("cannot be read; no range assigned"));
    EXPECT_EQ(scheddLog().find("Setting job key range to 00030000"), std::string::npos) << scheddLog();
    // The comparison is with the changed contents, so a file that was repaired, emptied or written
    // anew would fail.
    EXPECT_EQ(readFile(dir.file("spool/keys")), keys);
}

TEST_F(ResMgrCluster, NodeDaemonReportsReachQueriesAndEvents) {
    startResMgr();
    startCm();
    startListener();
    // The registration comes before the node daemon starts, because the machine events checked
    // below must find a registered scheduler with a listener behind it.
    std::string out = outsched({"-i", "ext1", "-l", std::to_string(listenPort), "register"});
    EXPECT_NE(out.find("answer 0"), std::string::npos) << out;
    EXPECT_TRUE(listenedHas("11 198")) << "the all-machines event";
    startStartd();
    EXPECT_TRUE(rmLogHas("Marking startd available in machine object for " + thisHost()));
    EXPECT_TRUE(listenedHas("3 190 " + thisHost())) << "machine config event";
    out = outsched({"query", "machines", "-f", "1"});
    EXPECT_NE(out.find("machine " + thisHost()), std::string::npos) << out;
    EXPECT_NE(out.find("end 1"), std::string::npos) << out;
    // The flag decides whether the host name counts. 0x40 lists only the machine named by -m, 0
    // lists none, and 1 lists every machine, as the query above shows. 0x41 has both bits, and the
    // 1 wins: this host is listed although another name was given.
    struct Case {
        std::vector<std::string> args;
        bool listed;
    } cases[] = {
        {{"query", "machines", "-f", "0x40", "-m", thisHost()}, true},
        {{"query", "machines", "-f", "0x40", "-m", "no-such-host"}, false},
        {{"query", "machines", "-f", "0"}, false},
        {{"query", "machines", "-f", "0x41", "-m", "no-such-host"}, true},
    };
    for (const Case& c : cases) {
        out = outsched(c.args);
        EXPECT_EQ(out.find("machine " + thisHost()) != std::string::npos, c.listed) << c.args[3] << "\n"
                                                                                    << out;
        // The end line is expected for the rows that list nothing too, so an empty answer is told
        // apart from one that broke off.
        EXPECT_NE(out.find("end 1"), std::string::npos) << out;
    }
    startd->signal(SIGTERM);
    startd->wait();
    EXPECT_TRUE(listenedHas("5 192 " + thisHost())) << "machine down event";
}

// Every query answer ends with 1 for an administrator, known by the connection's
// authenticated uid, and 0 for anybody else.
TEST_F(ResMgrCluster, QueryAnswersEndByWhetherTheAuthenticatedUserIsAnAdministrator) {
    // Root is needed twice over: to run a command as another user, and because root is the
    // administrator in this cluster's configuration.
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users");
    startResMgr();
    int n = 0;
    for (const char* what : {"jobs", "machines", "regions", "schedds"}) {
        for (bool admin : {true, false}) {
            // Names the kind of query and the user in a failure message; the one check below
            // serves eight combinations.
            SCOPED_TRACE(std::string(what) + (admin ? " by root" : " by a user"));
            std::vector<std::string> args{"query", what, "-f", "1"};
            std::string out;
            if (admin) {
                out = outsched(args);
            } else {
                // Built by hand because outsched() runs the program as the test's own user. Each
                // run gets its own file, as a child's output is appended and an earlier "end 0"
                // would satisfy a later check.
                std::vector<std::string> a{build + "/platform/outsched/zv_outsched", "-h", thisHost(), "-p",
                                           std::to_string(rmPort)};
                a.insert(a.end(), args.begin(), args.end());
                std::string file = dir.file("user" + std::to_string(++n) + ".out");
                TestUsers::runAs(users.owner, a, env(), file)->exitCode();
                out = readFile(file);
            }
            EXPECT_NE(out.find(admin ? "end 1" : "end 0"), std::string::npos) << out;
        }
    }
}

TEST_F(ResMgrCluster, OnlyAdministratorsRegister) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users");
    startResMgr();
    // The rows run in order against one resource manager, and the last depends on the one before
    // it: r1 can be unregistered only because it has just been registered. Nobody needs to listen
    // on port 1, as only the answers are looked at.
    struct Case {
        const char* who;
        std::vector<std::string> args;
        const char* answer;
    } cases[] = {
        {"a user", {"-i", "u1", "-l", "1", "register"}, "answer 2"},
        {"root, unknown id", {"-i", "nobody-registered", "unregister"}, "answer 3"},
        {"root", {"-i", "r1", "-l", "1", "register"}, "answer 0"},
        {"root again", {"-i", "r1", "unregister"}, "answer 0"},
    };
    for (const Case& c : cases) {
        std::string out;
        // The label is more than text for messages: exactly "a user" selects the run under the
        // ordinary user, and other labels run as root.
        if (std::string(c.who) == "a user") {
            std::vector<std::string> a{build + "/platform/outsched/zv_outsched", "-h", thisHost(), "-p",
                                       std::to_string(rmPort)};
            a.insert(a.end(), c.args.begin(), c.args.end());
            auto ch = TestUsers::runAs(users.owner, a, env(), dir.file("user.out"));
            ch->exitCode();
            out = readFile(dir.file("user.out"));
        } else {
            out = outsched(c.args);
        }
        EXPECT_NE(out.find(c.answer), std::string::npos) << c.who << ": " << out;
    }
    // The refused request must not even get as far as the registering step, whatever its answer
    // was.
    EXPECT_EQ(rmLog().find("Registering scheduler id=u1"), std::string::npos);
}

TEST_F(ResMgrCluster, RegistrationFileThatCannotBeWrittenStoresNothing) {
    startResMgr();
    startListener();
    // A directory where the file belongs: the file can be neither opened nor made.
    ::unlink(dir.file("spool/scheduler_registrations").c_str());
    // A directory stops root as well, which file permissions would not do. The file made at the
    // start has to be unlinked first, or mkdir would fail on the existing name.
    ASSERT_EQ(::mkdir(dir.file("spool/scheduler_registrations").c_str(), 0700), 0);
    std::string out = outsched({"-i", "ext1", "-l", std::to_string(listenPort), "register"});
    EXPECT_NE(out.find("answer 4"), std::string::npos) << out;
    ::rmdir(dir.file("spool/scheduler_registrations").c_str());
    // The same resource manager must store again once the path is free, without a restart. Both
    // ids use one listener, so an event for ext1 would show up there as well.
    out = outsched({"-i", "ext2", "-l", std::to_string(listenPort), "register"});
    EXPECT_NE(out.find("answer 0"), std::string::npos) << out;
    ASSERT_TRUE(listenedHas("11 198"));
    EXPECT_EQ(listened().find("ext1"), std::string::npos)
        << "no event for the registration that was not stored";
    // ext1 missing from the file shows that the failed registration was not kept in memory and
    // written out along with ext2.
    std::string file = readFile(dir.file("spool/scheduler_registrations"));
    EXPECT_NE(file.find("ext2"), std::string::npos);
    EXPECT_EQ(file.find("ext1"), std::string::npos);
}

TEST_F(ResMgrCluster, DisabledQueueGetsOneResourceManagerUp) {
    startResMgr();
    startListener();
    std::string port = std::to_string(listenPort);
    ASSERT_NE(outsched({"-i", "ext", "-l", port, "register"}).find("answer 0"), std::string::npos);
    ASSERT_TRUE(listenedHas("11 198"));
    // A time 100 seconds ahead is newer than the registration, whereas the 1 used for the stale
    // report is older than any registration made here.
    long long later = static_cast<long long>(::time(nullptr)) + 100;
    // A stale report (older than the registration) changes nothing.
    outsched({"-i", "ext", "-l", port, "-t", "1", "disable"});
    outsched({"-i", "ext", "-l", port, "-t", std::to_string(later), "disable"});
    ASSERT_TRUE(listenedHas("6 193 ext"));
    // Repeats the request on a queue that is already disabled; the count at the end allows no
    // second event for it.
    outsched({"-i", "ext", "-l", port, "-t", std::to_string(later), "disable"});
    // Events no longer reach it: a node daemon's first report goes to nobody.
    startCm();
    startStartd();
    ASSERT_TRUE(rmLogHas("Marking startd available in machine object for " + thisHost()));
    EXPECT_TRUE(rmLogHas("Event queue for scheduler ext on"));
    ::usleep(500000);
    // An absence can only be checked after a wait: the half second gives an event sent by mistake
    // the time to reach the listener. The node daemon's report has been logged by then, so there
    // was something to send.
    EXPECT_EQ(occurrences(listened(), "6 193"), 1u) << listened();
    EXPECT_EQ(listened().find("3 190"), std::string::npos) << listened();
}

TEST_F(ResMgrCluster, UndecodableRegistrationIsAnsweredMinusOne) {
    startResMgr();
    // Only the command is named, with no id or port, so there is nothing to decode as a
    // registration. The -1 differs from the answers 0, 2, 3 and 4 that the other tests get for
    // requests that were understood.
    std::string out = outsched({"raw", std::to_string(CMD_RegisterScheduler), "answered"});
    EXPECT_NE(out.find("answer -1"), std::string::npos) << out;
    EXPECT_TRUE(rmLogHas("Could not receive registration parms"));
    EXPECT_EQ(rmLog().find("Registering scheduler"), std::string::npos);
}

// Who may disable a registration's events: an administrator, a daemon of the
// cluster, or anyone on the registration's own host; a user elsewhere is refused.
TEST_F(ResMgrCluster, OnlyTheRegistrationsHostOrAnAdministratorDisablesItsQueue) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    startResMgr();
    startListener();
    std::string port = std::to_string(listenPort);
    std::string later = std::to_string(static_cast<long long>(::time(nullptr)) + 100);
    // The rows vary host and user: a user is refused for a registration elsewhere and accepted for
    // one on this host, while root is accepted even for the one elsewhere. Names under .invalid
    // are reserved never to resolve, so no real machine is involved.
    struct Case {
        const char* id;
        const char* host;  // the registration's host
        bool asUser;
        bool disabled;
    } cases[] = {
        {"elsewhere-user", "elsewhere.invalid", true, false},
        {"here-user", nullptr, true, true},
        {"elsewhere-root", "elsewhere.invalid", false, true},
    };
    for (const Case& c : cases) {
        // The registration and the disable request share these arguments, so both name the same
        // id, port and host. Without -n the registration belongs to this host.
        std::vector<std::string> reg{"-i", c.id, "-l", port};
        if (c.host) reg.insert(reg.end(), {"-n", c.host});
        std::vector<std::string> r = reg;
        r.push_back("register");
        ASSERT_NE(outsched(r).find("answer 0"), std::string::npos) << c.id;
        std::vector<std::string> d = reg;
        // The later time keeps the request from being dropped as stale, so that the sender alone
        // decides the outcome.
        d.insert(d.end(), {"-t", later, "disable"});
        if (c.asUser) {
            std::vector<std::string> a{build + "/platform/outsched/zv_outsched", "-h", thisHost(), "-p",
                                       std::to_string(rmPort)};
            a.insert(a.end(), d.begin(), d.end());
            TestUsers::runAs(users.owner, a, env(), dir.file("user.out"))->exitCode();
        } else {
            outsched(d);
        }
        std::string disabled = std::string("Event queue for scheduler ") + c.id + " on";
        if (c.disabled) {
            EXPECT_TRUE(rmLogHas(disabled)) << c.id;
        } else {
            EXPECT_TRUE(rmLogHas("(EventQueueDisabled) from " + thisHost() + " (uid " +
                                 std::to_string(users.owner.uid) + ") refused"))
                << c.id;
            // Only the daemon's own give-up (deliveries to a host that does not exist
            // fail) may disable it.
            std::string l = rmLog();
            // Both positions come from one copy of the log and can therefore be compared. The
            // queue may be found disabled, but only with the delivery failure logged ahead of it.
            size_t gaveUp = l.find(std::string("Event delivery to scheduler \"") + c.id + "\"");
            EXPECT_TRUE(l.find(disabled) == std::string::npos ||
                        (gaveUp != std::string::npos && gaveUp < l.find(disabled)))
                << c.id;
        }
    }
}

TEST_F(ResMgrCluster, DeliveryGivesUpAfterThreeFailures) {
    startResMgr();
    // Registered on a port where nobody listens.
    int deaf = freePort();
    ASSERT_NE(outsched({"-i", "deaf", "-l", std::to_string(deaf), "register"}).find("answer 0"),
              std::string::npos);
    // The test sends no disable request, so the second line can only come from the resource
    // manager giving up on its own. Both are awaited, as the failures happen after the
    // registration was answered.
    EXPECT_TRUE(rmLogHas("Event delivery to scheduler \"deaf\"", 1, std::chrono::seconds(20)));
    EXPECT_TRUE(rmLogHas("Event queue for scheduler deaf on", 1, std::chrono::seconds(20)));
}

TEST_F(ResMgrCluster, SenderRules) {
    // This host is no scheduler host and no node: their commands are refused from it.
    scheddHost = startdHost = false;
    // SetUp has already written a configuration with both roles on. It has to be written again
    // after the change, and before the resource manager starts and reads it.
    writeConfig();
    startResMgr();
    // Each refusal is recognised by the command's name in brackets, so one command's refusal
    // cannot stand in for another's.
    struct Case {
        int command;
        const char* refusal;
    } cases[] = {
        {CMD_ScheddReset, "(ScheddReset) from"},       {CMD_ScheddInfo, "(ScheddInfo) from"},
        {CMD_RmApiEvent, "(RmApiEvent) from"},         {CMD_StartdInfo, "(StartdInfo) from"},
        {CMD_StartdShutdown, "(StartdShutdown) from"}, {CMD_RegionMgrInfo, "(RegionMgrInfo) from"},
    };
    for (const Case& c : cases) {
        std::string out = outsched({"raw", std::to_string(c.command)});
        EXPECT_TRUE(rmLogHas(c.refusal)) << c.command;
    }
    // All refusals have been awaited by now, so these two searches show that the refused commands
    // did not reach their handlers.
    EXPECT_EQ(rmLog().find("Got ScheddReset command"), std::string::npos);
    EXPECT_EQ(rmLog().find("Marking startd available"), std::string::npos);
}

TEST_F(ResMgrCluster, SubmittedJobShowsInQueries) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    ASSERT_NO_FATAL_FAILURE(startWithScheduler());
    std::string jcf = dir.file("job.cmd");
    // Written by root but read by zvsubmit under the ordinary user, hence the wider mode set next.
    writeFile(jcf, "[job]\nname = rmjob\n[step one]\nexecutable = /bin/true\ninitial directory = /tmp\n");
    ::chmod(jcf.c_str(), 0644);
    // The submission goes to the scheduler's port, not to the resource manager's: the resource
    // manager has to learn of the job from the scheduler.
    std::vector<std::string> a{build + "/platform/submit/zvsubmit", "-h", thisHost(), "-p",
                               std::to_string(scheddPort),          jcf};
    auto c = TestUsers::runAs(users.owner, a, env(), dir.file("submit.out"));
    ASSERT_EQ(c->exitCode(), 0) << readFile(dir.file("submit.out"));
    // The scheduler's AddJob event (203) reaches the store.
    ASSERT_TRUE(waitFor(
        [&] {
            // A new query is made on each try, since a finished submission does not mean that the
            // event has arrived. No node daemon was started, so there is nothing to run the job
            // and it stays Idle.
            return outsched({"query", "jobs", "-f", "1"}).find(" Idle") != std::string::npos;
        },
        std::chrono::seconds(15)))
        << outsched({"query", "jobs", "-f", "1"});
    std::string out = outsched({"query", "jobs", "-f", "8", "-u", users.owner.name});
    EXPECT_NE(out.find("job " + thisHost()), std::string::npos) << out;
    // Ties the queried job to its way in: the event was received, and not only some job listed.
    EXPECT_NE(rmLog().find("received event ZVR_JOB_ADD_EVENT"), std::string::npos);
}
