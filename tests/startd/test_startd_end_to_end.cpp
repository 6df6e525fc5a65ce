// A job end to end on virtual hosts: zvsubmit gives it to the real scheduler, the
// central manager stand-in matches it and starts it, the scheduler's start order
// reaches the real node daemon down the node tree, the node daemon runs the step
// through a starter and its reports reach the scheduler and the central manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "test_users.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

const std::string kBuild = ZV_BUILD_DIR;

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "the node daemon runs starters as root");
        ZV_REQUIRE(munge.ok(), munge.error());
        ZV_REQUIRE(hosts.ok(), hosts.error());
        for (const char* h : {"cmh", "sch", "n1"}) ASSERT_FALSE(hosts.add(h).empty()) << hosts.error();
        ::chmod(dir.path().c_str(), 0711);
        for (const char* d : {"spool", "log", "mail", "cmh", "sch", "n1", "n1/execute"})
            ::mkdir(dir.file(d).c_str(), d[0] == 'm' ? 0700 : 0755);
    }
    void TearDown() override {
        for (const char* f : {"sch/out", "log/SchedLog", "cmh/out", "n1/out", "log/StartLog",
                              "n1/fakestarter.log", "log/StarterLog", "submit.out"}) {
            std::string t = readFile(dir.file(f));
            EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << f;
            if (HasFailure()) std::cerr << "---- " << f << "\n" << t << "----\n";
        }
        if (HasFailure()) std::cerr << "---- cm.rec\n" << readFile(dir.file("cm.rec")) << "----\n";
        startd.reset();
        schedd.reset();
        cm.reset();
        rm.reset();
    }
    void writeConfig(const std::string& starter = kBuild + "/tests/startd/zv_fakestarter") {
        char base[32];
        std::snprintf(base, sizeof base, "0x%08x", keys.base);
        zvtest::writeFile(dir.file("Zorv.cfg"), std::string("ZorvUserid = root\nZorvConfig = Zorv_config\n"
                                                            "ZorvConfigShmKeyBase = ") + base + "\n");
        zvtest::writeFile(
            dir.file("Zorv_config"),
            "ADMINISTRATORS = root\nSPOOL = " + dir.file("spool") + "\nLOG = " + dir.file("log") +
                "\nEXECUTE = " + dir.file("n1/execute") + "\nRELEASEDIR = " + dir.path() +
                // The starter checks its -c against the configured communication directory.
                "\nCOMM = " + dir.file("n1") +
                "\nSTARTER_PROGRAM = " + starter + "\nSTARTER_LOG = " + dir.file("log/StarterLog") +
                "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPort) +
                "\nSCHEDD_STATUS_PORT = " + std::to_string(statusPort) +
                "\nCENTRAL_MANAGER_PORT = " + std::to_string(cmPort) +
                "\nRESOURCE_MGR_PORT = " + std::to_string(rmPort) +
                "\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) +
                "\nSTARTD_DGRAM_PORT = " + std::to_string(startdDgram) + "\nPOLLING_FREQUENCY = 1\n" +
                "STARTD_DEBUG = 0x20000120000\n" +
                hosts.stanza("cmh", "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSTARTD = false\n") +
                hosts.stanza("sch", "SCHEDD_HOST = true\nSTARTD = false\n") +
                hosts.stanza("n1", "MAX_STARTERS = 2\nPRESTARTED_STARTERS = 0\n"));
        Child c({kBuild + "/configurator/Zorv_configurator"}, env(), dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::vector<std::string> env() {
        return {munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"), "ZORV_MAIL_DIR=" + dir.file("mail"),
                "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1",
                "FAKE_STARTER_SCRIPT=status 2;status 4;sleep 200;status 11;exit 0"};
    }
    void start() {
        auto in = [&](const char* h, std::vector<std::string> argv, const std::string& out) {
            return std::make_unique<Child>(hosts.inHost(h, argv), env(), dir.file(out));
        };
        rm = in("cmh", {kBuild + "/platform/fakeresmgr/zv_fakeresmgr", "-f", "-p", std::to_string(rmPort), "-o",
                        dir.file("cmh/rm.rec")},
                "cmh/rm.out");
        cm = in("cmh", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("cmh"), "-o",
                        dir.file("cm.rec")},
                "cmh/out");
        for (const char* f : {"cmh/out", "cmh/rm.out"})
            ASSERT_TRUE(waitFor([&] { return readFile(dir.file(f)).find("ready") != std::string::npos; })) << f;
        startd = in("n1", {kBuild + "/startd/Zorv_startd", "-f", "-c", dir.file("n1")}, "n1/out");
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("log/StartLog")).find("ready: stream port") !=
                                         std::string::npos; }))
            << "node daemon not ready";
        schedd = in("sch", {kBuild + "/schedd/Zorv_schedd", "-f", "-c", dir.file("sch")}, "sch/out");
        ASSERT_TRUE(waitFor([&] { return readFile(dir.file("log/SchedLog")).find("ready: stream port") !=
                                         std::string::npos; }))
            << "scheduler not ready";
    }
    // The real starter with its privilege check beside it.
    void realStarter() {
        ::mkdir(dir.file("bin").c_str(), 0755);
        ASSERT_EQ(::symlink((kBuild + "/starter/Zorv_starter").c_str(), dir.file("bin/Zorv_starter").c_str()), 0);
        ASSERT_EQ(::symlink((kBuild + "/helpers/zvcheckpriv/zvcheckpriv").c_str(), dir.file("bin/zvcheckpriv").c_str()),
                  0);
        ASSERT_NO_FATAL_FAILURE(writeConfig(dir.file("bin/Zorv_starter")));
    }
    // A one-step job of the task script (in a directory every user may write) with
    // more step keys, submitted as the user once the scheduler takes jobs.
    void submitAs(const zvtest::TestUser& u, const std::string& task, const std::string& keys = "") {
        ::mkdir(dir.file("work").c_str(), 0777);
        ::chmod(dir.file("work").c_str(), 0777);
        zvtest::writeFile(dir.file("work/job.sh"), task);
        ::chmod(dir.file("work/job.sh").c_str(), 0755);
        zvtest::writeFile(dir.file("job.cmd"), "[job]\nname = e2e\n[step one]\nexecutable = " +
                                                   dir.file("work/job.sh") + "\ninitial directory = " +
                                                   dir.file("work") + "\n" + keys);
        ::chmod(dir.file("job.cmd").c_str(), 0644);
        ASSERT_TRUE(waitFor([&] {
            Child sub(hosts.inHost("sch", {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                           "--regid=" + std::to_string(u.gid), "--clear-groups",
                                           kBuild + "/platform/submit/zvsubmit", "-h", hosts.address("sch"), "-p",
                                           std::to_string(scheddPort), dir.file("job.cmd")}),
                      env(), dir.file("submit.out"));
            return sub.exitCode() == 0;
        }, std::chrono::seconds(15)))
            << readFile(dir.file("submit.out"));
    }
    bool has(const std::string& file, const std::string& what, size_t times = 1) {
        return waitFor([&] { return countOf(readFile(dir.file(file)), what) >= times; }, std::chrono::seconds(20));
    }

    zvtest::MungeDaemon munge{false};
    zvtest::VirtualHosts hosts;
    zvtest::TempDir dir;
    zvtest::KeyRange keys;
    int scheddPort = zvtest::freePort(), statusPort = zvtest::freePort(), cmPort = zvtest::freePort(),
        rmPort = zvtest::freePort(), startdPort = zvtest::freePort(), startdDgram = zvtest::freePort();
    std::unique_ptr<Child> rm, cm, schedd, startd;
};

TEST_F(EndToEnd, SubmittedJobRunsOnTheNodeDaemonThroughAStarter) {
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(start());
    zvtest::writeFile(dir.file("job.cmd"), "[job]\nname = e2e\n[step one]\nexecutable = /bin/true\n");
    // The scheduler takes jobs once its start-up exchange with the manager is over.
    ASSERT_TRUE(waitFor([&] {
        Child sub(hosts.inHost("sch", {kBuild + "/platform/submit/zvsubmit", "-h", hosts.address("sch"), "-p",
                                       std::to_string(scheddPort), dir.file("job.cmd")}),
                  env(), dir.file("submit.out"));
        return sub.exitCode() == 0;
    }, std::chrono::seconds(15)))
        << readFile(dir.file("submit.out"));

    // The order came down the tree and the node took it.
    ASSERT_TRUE(has("log/StartLog", "JOB_START: Received start order using Hierarchical Communication."));
    ASSERT_TRUE(has("n1/fakestarter.log", "88 answer=1 job"));
    std::string sl = readFile(dir.file("n1/fakestarter.log"));
    EXPECT_NE(sl.find("start uid=0 mp= args=Zorv_starter -p 213 -s sch."), std::string::npos) << sl;
    // The starter's reports reached the scheduler, which told the central manager.
    ASSERT_TRUE(has("cm.rec", "9 Running sch.")) << readFile(dir.file("cm.rec"));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.")) << readFile(dir.file("cm.rec"));
    EXPECT_EQ(countOf(readFile(dir.file("n1/fakestarter.log")), "reply=-1"), 0u);
    ASSERT_TRUE(has("log/StartLog", "exited with status 0"));
    ASSERT_TRUE(waitFor([&] {
        std::string t = readFile(dir.file("log/StartLog"));
        return t.find("Acknowledgement, 1, received from Schedd") != std::string::npos ||
               t.find("Acknowledgement, 99, received from Schedd") != std::string::npos;
    }));
    EXPECT_EQ(readFile(dir.file("log/StartLog")).find("does not recognize"), std::string::npos);
}

// The same road with the real starter: it takes the step from the node daemon, runs
// its task as the owner and reports Ready, Running and Completed through it.
TEST_F(EndToEnd, SubmittedJobRunsThroughTheRealStarter) {
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ASSERT_NO_FATAL_FAILURE(realStarter());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(submitAs(users.owner, "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.")) << readFile(dir.file("log/StarterLog"));
    // The task ended with code 0 (the central manager hears the step's completion code).
    EXPECT_NE(readFile(dir.file("cm.rec")).find("code=0 from sch"), std::string::npos);
    ASSERT_TRUE(has("log/StartLog", "exited with status 0"));
    EXPECT_EQ(readFile(dir.file("log/StartLog")).find("does not recognize"), std::string::npos);
}

// A hard wall-clock limit end to end: the node daemon tells the central manager
// stand-in (StepLimit 90), whose StepLimitCmd (90) makes it hand the limit to the
// real starter (JobLimit 78), which ends the task; the step ends removed with the
// starter's message, and nothing of it is left.
TEST_F(EndToEnd, HardWallClockLimitEndsTheStepThroughTheRealStarter) {
    zvtest::TestUsers users;
    ZV_REQUIRE(users.ok(), users.why());
    ASSERT_NO_FATAL_FAILURE(realStarter());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(submitAs(users.owner, "#!/bin/sh\necho $$ > " + dir.file("work/task.pid") +
                                                      "\nexec sleep 60\n",
                                     "hard wall clock limit = 2\n"));
    ASSERT_TRUE(has("log/StartLog", "StepLimit: received StepLimit transaction of type \"Hard Wall Clock\""));
    ASSERT_TRUE(has("log/StartLog", "exceeded the Hard Wall Clock limit of 2"));
    ASSERT_TRUE(has("cm.rec", "Removed sch.")) << readFile(dir.file("log/StarterLog"));
    int pid = std::atoi(readFile(dir.file("work/task.pid")).c_str());
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; })) << "the task is still there";
    ASSERT_TRUE(has("log/StartLog", "exited with status 0"));
}

}  // namespace
