// The real starter under the real node daemon: a scheduler stand-in's JobStart
// reaches Zorv_startd, which starts Zorv_starter as root; the step's task runs as
// its test user, writes its output file, and the starter's reports reach the
// scheduler through the node daemon up to the end of the step.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "../startd/startd_node.h"
#include "test_users.h"

namespace zvtest {
namespace {

class StarterUnderStartd : public StartdNode {
protected:
    void SetUp() override {
        StartdNode::SetUp();
        // A fatal assertion in a called function returns from that function alone, so SetUp has to
        // ask for the failure and stop by itself. The same holds after writeConfig and startPeers.
        if (HasFatalFailure()) return;
        ZV_REQUIRE(::geteuid() == 0, "the node daemon runs starters as root");
        users = std::make_unique<TestUsers>();
        ZV_REQUIRE(users->ok(), "test users: " + users->why());
        // The starter program's directory holds the privilege check.
        for (const char* d : {"bin", "scripts", "iwd"}) ::mkdir(dir.file(d).c_str(), 0755);
        ASSERT_EQ(::symlink((build + "/starter/Zorv_starter").c_str(), dir.file("bin/Zorv_starter").c_str()),
                  0);
        ASSERT_EQ(::symlink((build + "/helpers/zvcheckpriv/zvcheckpriv").c_str(),
                            dir.file("bin/zvcheckpriv").c_str()),
                  0);
        // The directory was made with mode 0755, so only its owner may create files in it. Without
        // the change of owner the task, running as the test user, could not have its task.out
        // there.
        ASSERT_EQ(::chown(dir.file("iwd").c_str(), users->owner.uid, users->owner.gid), 0);
        std::string epilog = dir.file("scripts/epilog");
        // The epilog writes its whole environment to a file, which is how the test later sees the
        // exit code variable that was handed to it.
        writeFile(epilog, "#!/bin/sh\nenv > " + dir.file("epilog.env") + "\n");
        ::chmod(epilog.c_str(), 0755);
        writeConfig("COMM = " + dir.path() + "\nSTARTER_PROGRAM = " + dir.file("bin/Zorv_starter") +
                        "\nSCHEDD_STATUS_PORT = " + std::to_string(scheddPort) + "\nJOB_EPILOG = " + epilog +
                        "\n",
                    "SCHEDD_HOST = true\nMAX_STARTERS = 4\nPRESTARTED_STARTERS = 0\n");
        if (HasFatalFailure()) return;
        schedd =
            std::make_unique<Child>(std::vector<std::string>{build + "/tests/startd/zv_fakeschedd", "serve",
                                                             "-f", "-o", dir.file("schedd.rec"), "-a", "1"},
                                    env(), dir.file("schedd.out"));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("schedd.out")).find("ready") != std::string::npos; }));
        startPeers();
        if (HasFatalFailure()) return;
        startReady();
    }
    // On a failure the records and the starters' logs are printed before anything is taken down.
    // The logs are read through a shell because their names end in pids that the fixture does not
    // know.
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "---- schedd.rec\n" << readFile(dir.file("schedd.rec")) << "----\n";
            std::string logs;
            FILE* p = ::popen(("cat " + dir.file("log") + "/StarterLog.* 2>/dev/null").c_str(), "r");
            char buf[4096];
            size_t n;
            while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) logs.append(buf, n);
            if (p) ::pclose(p);
            std::cerr << "---- StarterLog.*\n" << logs << "----\n";
        }
        // Both processes are dropped before the base class tears down. The users member lives
        // until the fixture is destroyed, so the accounts outlast the daemons.
        schedd.reset();
        startd.reset();
        StartdNode::TearDown();
    }
    // JobStart of a one-step job of the owner whose task is exe; the node's answer.
    int jobStart(const std::string& step, const std::string& exe) {
        Child c({build + "/tests/startd/zv_fakeschedd", "start", "-h", hostName(), "-p",
                 std::to_string(streamPort), "-s", step, "-t", "1700000000", "-u", users->owner.name, "-e",
                 exe, "-d", dir.file("iwd"), "-o", "task.out"},
                env(), dir.file("start.out"));
        c.exitCode();
        std::string o = readFile(dir.file("start.out"));
        // The last "answer=" counts, and 7 is the length of that label: "answer=1" gives 1. Output
        // without the label gives -100, which keeps a silent failure apart from the expected
        // answer.
        size_t p = o.rfind("answer=");
        return p == std::string::npos ? -100 : std::atoi(o.c_str() + p + 7);
    }

    std::unique_ptr<TestUsers> users;
    std::unique_ptr<Child> schedd;
    // The port is chosen when the fixture is constructed, so it is already set when SetUp writes
    // it into the configuration.
    int scheddPort = freePort();
};

TEST_F(StarterUnderStartd, TaskRunsAsItsUserAndTheStepCompletes) {
    std::string task = dir.file("scripts/task");
    writeFile(task, "#!/bin/sh\necho uid=$(id -u) gid=$(id -g)\necho step=$ZORV_STEP_ID\n");
    ::chmod(task.c_str(), 0755);
    std::string id = hostName() + ".1.0";
    ASSERT_EQ(jobStart(id, task), 1);
    // Completed is awaited first. The earlier reports are in the record by then, so one reading of
    // the file is enough to check Ready and Running and that Ready comes first.
    ASSERT_TRUE(fileHas("schedd.rec", "63 " + id + " Completed")) << readFile(dir.file("schedd.rec"));
    std::string rec = readFile(dir.file("schedd.rec"));
    EXPECT_NE(rec.find("63 " + id + " Ready"), std::string::npos) << rec;
    EXPECT_NE(rec.find("63 " + id + " Running"), std::string::npos) << rec;
    EXPECT_LT(rec.find(" Ready"), rec.find(" Running"));
    const TestUser& u = users->owner;
    std::string out = readFile(dir.file("iwd/task.out"));
    // The whole output is compared, so the ids printed by the task itself must be the test user's
    // and the step id must have reached its environment. The file's owner is checked apart from
    // that.
    EXPECT_EQ(out, "uid=" + std::to_string(u.uid) + " gid=" + std::to_string(u.gid) + "\nstep=" + id + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("iwd/task.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_NE(readFile(dir.file("epilog.env")).find("ZORV_JOB_STEP_EXIT_CODE=0\n"), std::string::npos);
    ASSERT_TRUE(logHas("exited with status 0"));
}

}  // namespace
}  // namespace zvtest
