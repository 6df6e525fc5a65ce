// The starter and its step's scheduler, played by zv_fakestartd on a TCP port
// behind a private munged: the staged executable (59) with its retries and the
// truncation of what an earlier attempt left, and the user's credential (81) at
// set-up and in recovery for an owed user environment epilog.
#include <sys/stat.h>

#include "munge_fixture.h"
#include "process/StatusFile.h"
#include "serial_harness.h"

namespace zvtest {
namespace {

class StepScheduler : public SerialHarness {
protected:
    void SetUp() override {
        SerialHarness::SetUp();
        if (HasFatalFailure()) return;
        ZV_REQUIRE(munge.ok(), "munged for the scheduler's connections: " + munge.error());
        extraEnv.push_back(munge.envEntry());
        // The user makes the step's run directory in the execute directory.
        ::chmod(dir.file("execute").c_str(), 01777);
    }
    void configure(const std::string& extra = "") {
        SerialHarness::configure("SCHEDD_STREAM_PORT = " + std::to_string(scheddPort) + "\n" + extra);
    }
    // The node daemon stand-in, also the step's scheduler when scheduler is set.
    void startNode(const std::string& job, bool scheduler, const std::string& executables = "none") {
        std::vector<std::string> opts = {"-J", job, "-k", "west.12.0"};
        if (scheduler) opts.insert(opts.end(), {"-S", std::to_string(scheddPort), "-X", executables});
        startNodeDaemon(opts);
        if (scheduler) {
            ASSERT_TRUE(waitFor([&] { return acceptsOnLoopback(scheddPort); }))
                << readFile(dir.file("fake.out"));
        }
    }
    std::string stagedFile(const std::string& name) { return dir.file("execute/west.12.0/" + name); }

    MungeDaemon munge{false};
    int scheddPort = freePort();
};

// 59: the answers of the scheduler, attempt by attempt, and what the step becomes.
TEST_F(StepScheduler, StagedExecutableComesWholeFromTheScheduler) {
    configure();
    std::string shortOne = script("short.sh", "echo short\n");
    // Longer than the short one, so that a file not truncated would keep its tail.
    std::string longOne = script("long.sh", "echo long\n" + std::string(4000, '#') + "\necho tail-of-long\n");
    struct Case {
        const char* name;
        std::string answers;
        bool runDirOfRoot;  // the run directory is there, not the user's to write in
        int state;
        std::string says;
        int requests;  // four attempts at most
        int notFound;  // "could not locate" lines
    } cases[] = {
        {"the scheduler does not have it", "none", false, 12, "Cannot receive executable from Schedd", 4, 4},
        {"a cut transfer, then the whole file", "cut:" + longOne + "," + shortOne, false, 11, "", 2, 0},
        {"the target cannot be created", shortOne, true, 12, "in mode 101", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextStep();
        std::system(("rm -rf " + dir.file("execute/west.12.0")).c_str());
        if (c.runDirOfRoot) ::mkdir(dir.file("execute/west.12.0").c_str(), 0755);
        std::remove(dir.file("iwd/task.out").c_str());
        startNode(jobFile({{"exe", "/anywhere/prog.sh"}, {"checkpoint", "2"}}), true, c.answers);
        Child& s = startStarter(stepArgs("west.12.0"));
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), c.state) << events();
        EXPECT_EQ(countIn(events(), "executable west.12.0 "), c.requests) << events();
        if (!c.says.empty()) {
            EXPECT_NE(events().find(c.says), std::string::npos) << events();
        }
        if (c.state == 11) {
            EXPECT_EQ(readFile(stagedFile("prog.sh")), readFile(shortOne))
                << "no tail of the cut attempt is left";
            EXPECT_EQ(iwdFile("task.out"), "short\n");
            struct stat st {};
            ASSERT_EQ(::stat(stagedFile("prog.sh").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, users->owner.uid);
        }
        EXPECT_EQ(countIn(starterLog(s.pid()), "Schedd could not locate executable for step"), c.notFound);
    }
}

// 81 at set-up: a credential that must come from the scheduler (its flags say so).
TEST_F(StepScheduler, CredentialFromTheSchedulerAtSetUp) {
    configure();
    std::string task = script("task", "id -u\n");
    for (bool scheduler : {true, false}) {
        SCOPED_TRACE(scheduler ? "the scheduler answers" : "no scheduler");
        nextStep();
        startNode(jobFile({{"exe", task}, {"credflags", "1"}}), scheduler);
        Child& s = startStarter(stepArgs("west.12.0"));
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), scheduler ? 11 : 12) << events();
        if (scheduler) {
            EXPECT_NE(events().find("credentials west.12.0"), std::string::npos) << events();
            EXPECT_EQ(iwdFile("task.out"), std::to_string(users->owner.uid) + "\n");
        } else {
            EXPECT_NE(events().find("Cannot get user credentials from Schedd."), std::string::npos)
                << events();
        }
    }
}

// Recovery (-r) of a step whose user environment epilog is owed: the credential
// comes again from the scheduler (81) and the epilog runs as the user; without the
// scheduler it is skipped and the step still ends.
TEST_F(StepScheduler, RecoveryFetchesTheCredentialForTheOwedUserEpilog) {
    std::string tr = dir.file("trace");
    std::string uee = script("ueepilog", "id -u > " + tr + "/ueepilog.uid\n");
    configure("JOB_USER_EPILOG = " + uee + "\n");
    for (bool scheduler : {true, false}) {
        SCOPED_TRACE(scheduler ? "the scheduler answers" : "no scheduler");
        nextStep();
        std::remove((tr + "/ueepilog.uid").c_str());
        leaveStatusFile(0, 1);
        startNode(jobFile({{"state", "4"}}), scheduler);
        Child& s = startStarter(recoveryArgs());
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), 15) << events();
        EXPECT_EQ(events().find("credentials west.12.0") != std::string::npos, scheduler) << events();
        if (scheduler) {
            EXPECT_EQ(trace("ueepilog.uid"), std::to_string(users->owner.uid) + "\n");
        } else {
            EXPECT_NE(::access((tr + "/ueepilog.uid").c_str(), F_OK), 0)
                << "no user epilog without the credential";
        }
        int32_t owed = -1;
        EXPECT_EQ(StatusFile(dir.file("execute"), "west.12.0").restore(9, owed), StatusFile::Ok);
        EXPECT_EQ(owed, 0);
    }
}

// The start-up mail of a job from another cluster goes to its scheduler as
// ForwardMail for the submitting cluster, addressed to the submitting user (or
// the notify user, without a host); any other job's mail is delivered here.
TEST_F(StepScheduler, StartupMailOfAJobFromAnotherClusterGoesThroughTheScheduler) {
    ::chmod(dir.file("mail").c_str(), 0777);
    configure();
    const std::string host = ZvNetProcess::localHostName().c_str();
    struct Case {
        const char* name;
        const char* origin;
        const char* notify;
        std::string forwarded;  // the forward-mail event's head; empty: mailed here
    } cases[] = {
        {"a job of this cluster", "", "", ""},
        {"a record naming no cluster to run in", "home,ann,", "", ""},
        {"from another cluster", "home,ann,away", "", "forward-mail cluster=home user=ann host=" + host},
        {"with a notify user", "home,ann,away", "watcher", "forward-mail cluster=home user=watcher host= "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextStep();
        clearMails();
        startNode(jobFile({{"notification", "0"}, {"origin", c.origin}, {"notify", c.notify}}), true);
        Child& s = startStarter(stepArgs("west.12.0"));
        EXPECT_EQ(s.exitCode(), 0);
        EXPECT_EQ(finalState(), 11) << events();
        std::string ev = events();
        size_t fwd = ev.find("forward-mail ");
        if (c.forwarded.empty()) {
            EXPECT_EQ(fwd, std::string::npos) << ev;
            EXPECT_NE(mails(), "") << "mailed on this machine";
            continue;
        }
        ASSERT_NE(fwd, std::string::npos) << ev;
        std::string line = ev.substr(fwd, ev.find('\n', fwd) - fwd);
        EXPECT_EQ(line.rfind(c.forwarded, 0), 0u) << line;
        EXPECT_NE(line.find("subject=fakejob"), std::string::npos) << line;
        EXPECT_NE(line.find("Your job step, \"west.12.0\" has started."), std::string::npos) << line;
        EXPECT_NE(line.find("Job Step Type: NonParallel"), std::string::npos) << line;
        EXPECT_EQ(mails(), "") << "nothing mailed on this machine";
    }
}

}  // namespace
}  // namespace zvtest
