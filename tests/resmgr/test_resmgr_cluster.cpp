// The real resource manager with the real scheduler and node daemon: start-up and its
// spool files, job key ranges over ScheddReset, scheduler and node daemon reports,
// registrations of an outside scheduler with its events, and the queries.
#include <sys/stat.h>

#include "resmgr_cluster.h"
#include "test_users.h"

using namespace zvtest;

namespace {
// The empty list file: version 212, list property 0, delete-on-removal 0, update
// mode 1, the end marker (a string element), in one record.
std::string emptyListFile() {
    const unsigned char b[] = {0x80, 0x00, 0x00, 0x30,  // last fragment, 48 bytes
                               0x00, 0x00, 0x00, 0xd4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x15, '.',  'e',
                               'n',  'd',  ' ',  'o',  'f',  ' ',  'c',  'o',  'n',  't',  'e',  'x',  't',
                               ' ',  'l',  'i',  's',  't',  '.',  0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
}  // namespace

TEST_F(ResMgrCluster, StartsWithEmptySpoolFilesAndAnnouncesItself) {
    startResMgr();
    EXPECT_TRUE(rmLogHas("***       ZORV_RESOURCE_MANAGER_DAEMON STARTING UP        ***"));
    for (const char* f : {"spool/keys", "spool/scheduler_registrations"}) {
        struct stat st;
        ASSERT_EQ(::stat(dir.file(f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0660u & ~0022u & 0777u) << f;
        EXPECT_EQ(readFile(dir.file(f)), emptyListFile()) << f;
    }
}

TEST_F(ResMgrCluster, SchedulerGetsItsKeyRangeAgainAfterARestart) {
    startResMgr();
    startCm();
    startSchedd();
    ASSERT_TRUE(waitFor([&] { return scheddLog().find("Setting job key range to 00010000") != std::string::npos; }))
        << "no key range";
    EXPECT_TRUE(rmLogHas("Schedd on machine " + thisHost() + " is up"));
    // Its periodic report keeps it up; a shutdown takes it down.
    schedd->signal(SIGTERM);
    schedd->wait();
    EXPECT_TRUE(rmLogHas("Schedd on machine " + thisHost() + " is down"));
    rm->signal(SIGTERM);
    rm->wait();
    startResMgr();
    startSchedd();
    ASSERT_TRUE(waitFor([&] { return countIn(scheddLog(), "Setting job key range to 00010000") >= 2; }));
    EXPECT_EQ(countIn(rmLog(), "assigned for the first time"), 1u) << "the range must come from the keys file";
}

TEST_F(ResMgrCluster, NodeDaemonReportsReachQueriesAndEvents) {
    startResMgr();
    startCm();
    startListener();
    std::string out = outsched({"-i", "ext1", "-l", std::to_string(listenPort), "register"});
    EXPECT_NE(out.find("answer 0"), std::string::npos) << out;
    EXPECT_TRUE(listenedHas("11 198")) << "the all-machines event";
    startStartd();
    EXPECT_TRUE(rmLogHas("Marking startd available in machine object for " + thisHost()));
    EXPECT_TRUE(listenedHas("3 190 " + thisHost())) << "machine config event";
    out = outsched({"query", "machines", "-f", "1"});
    EXPECT_NE(out.find("machine " + thisHost()), std::string::npos) << out;
    EXPECT_NE(out.find("end 1"), std::string::npos) << out;
    startd->signal(SIGTERM);
    startd->wait();
    EXPECT_TRUE(listenedHas("5 192 " + thisHost())) << "machine down event";
}

TEST_F(ResMgrCluster, OnlyAdministratorsRegister) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users");
    startResMgr();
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
    EXPECT_EQ(rmLog().find("Registering scheduler id=u1"), std::string::npos);
}
