// Programs the scheduler runs for a step as the job's owner, on virtual hosts with
// the fake node daemons: the tracker at the states the nodes report, and the
// credential-fetch process that a node's request for the credentials starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dispatch_cluster.h"
#include "test_users.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;

class StepProcesses : public zvtest::DispatchCluster {
protected:
    void SetUp() override {
        DispatchCluster::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ZV_REQUIRE(::geteuid() == 0, "programs run as the job's owner need root");
        ASSERT_TRUE(users.ok()) << users.why();
        ownerUid = static_cast<int>(users.owner.uid);
        trk = dir.file("trk");
        ASSERT_EQ(::mkdir(trk.c_str(), 0777), 0);
        ::chmod(trk.c_str(), 0777);
    }
    // A script that appends "<uid>[arg1][arg2]..." to runs, then runs rest.
    std::string script(const std::string& name, const std::string& rest = "") {
        const std::string path = trk + "/" + name;
        zvtest::writeFile(path,
                          "#!/bin/sh\nline=$(id -u)\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                          "printf '%s\\n' \"$line\" >> " +
                              trk + "/runs\n" + rest);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string runs() { return readFile(trk + "/runs"); }
    zvtest::TestUsers users;
    std::string trk;
};

// A step that the nodes run to its end gives its tracker Running, then Completed
// with the completion code, each time as the owner with the step id and its argument.
TEST_F(StepProcesses, TrackerRunsAtRunningAndCompletedAsTheOwner) {
    const std::string tracker = script("tracker.sh");
    shapeStep = [&](ZmStep* s, int) { s->setRareText(&StepRare::tracker, (tracker + " arg one").c_str()); };
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(31, {1}, users.owner.name.c_str()));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(has("cm.rec", "10 Completed sch.31.0 "));
    const std::string uid = std::to_string(users.owner.uid);
    ASSERT_TRUE(waitFor([&] { return zvtest::occurrences(runs(), "\n") >= 2; })) << runs() << log();
    EXPECT_EQ(runs(), uid + "[sch.31.0][arg one][Running][0]\n" + uid + "[sch.31.0][arg one][Completed][0]\n")
        << log();
}

// A step that its node rejects gives its tracker Rejected, as the owner.
TEST_F(StepProcesses, TrackerHearsARejectedStep) {
    const std::string tracker = script("tracker.sh");
    shapeStep = [&](ZmStep* s, int) { s->setRareText(&StepRare::tracker, (tracker + " r").c_str()); };
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    ASSERT_NO_FATAL_FAILURE(spoolJob(36, {1}, users.owner.name.c_str()));
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::string node, when;
    ASSERT_TRUE(startedOn("sch.36.0", node, when));
    EXPECT_EQ(nodeControl(node.c_str(), "status sch sch.36.0 12 " + when).rfind("answer=", 0), 0u);
    EXPECT_TRUE(waitFor([&] {
        return runs().find(std::to_string(users.owner.uid) + "[sch.36.0][r][Rejected]") != std::string::npos;
    })) << runs()
        << log();
}

// A step the central manager marks not runnable gives its tracker Not Run (with the
// completion code the scheduler sets), as the owner.
TEST_F(StepProcesses, TrackerHearsANotRunStep) {
    const std::string tracker = script("tracker.sh");
    shapeStep = [&](ZmStep* s, int) { s->setRareText(&StepRare::tracker, (tracker + " nr").c_str()); };
    ASSERT_NO_FATAL_FAILURE(writeConfig());
    // Three machines: the two nodes never run it.
    ASSERT_NO_FATAL_FAILURE(spoolJob(38, {3}, users.owner.name.c_str()));
    ASSERT_NO_FATAL_FAILURE(start({}));
    EXPECT_EQ(negotiatorControl("send 65 sch " + std::to_string(scheddPort) + " 2 1 s:sch.38.0 s:none"),
              "sent 65 answers=1\n");
    EXPECT_TRUE(waitFor([&] {
        return runs().find(std::to_string(users.owner.uid) + "[sch.38.0][nr][Not Run][1002]") !=
               std::string::npos;
    })) << runs()
        << log();
}

// A node's first request for the credentials of a step whose credential asks for a
// fetch process starts the configured program once, as the owner, with the step id;
// a second request finds it running. The answer is the credential each time. When the
// job leaves the scheduler the process gets SIGTERM. A step whose credential does
// not ask for one starts nothing; when none can start (an owner whose uid is not the
// user's here, a program that cannot run) the request is not answered.
TEST_F(StepProcesses, CredentialFetchProcessStartsOnceAsTheOwnerAndEndsWithTheStep) {
    // It records its run, then waits to be ended and records the signal.
    const std::string fetch = script(
        "fetch.sh", "trap 'echo TERM >> " + trk + "/runs; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
    ASSERT_NO_FATAL_FAILURE(writeConfig("CREDENTIAL_FETCH_PROGRAM = " + fetch + "\n"));
    credentialFlags = Credential::CRED_FETCH_PROCESS;
    ASSERT_NO_FATAL_FAILURE(spoolJob(32, {1}, users.owner.name.c_str()));
    ASSERT_NO_FATAL_FAILURE(spoolJob(35, {1}, users.owner.name.c_str()));
    ownerUid = static_cast<int>(users.other.uid);
    ASSERT_NO_FATAL_FAILURE(spoolJob(34, {1}, users.owner.name.c_str()));
    ownerUid = static_cast<int>(users.owner.uid);
    credentialFlags = 0;
    ASSERT_NO_FATAL_FAILURE(spoolJob(33, {1}, users.owner.name.c_str()));
    ASSERT_NO_FATAL_FAILURE(start({}));
    // Two machines: 32 and 33 run first, 34 and 35 once those have ended.
    std::string node[4], when[4];
    auto started = [&](int key) {
        return startedOn("sch." + std::to_string(key) + ".0", node[key - 32], when[key - 32]);
    };
    auto cred = [&](int key) {
        return nodeControl(node[key - 32].c_str(), "cred sch sch." + std::to_string(key) + ".0");
    };
    auto end = [&](int key) {
        const std::string step = "sch." + std::to_string(key) + ".0";
        for (int code : {4, 11})
            EXPECT_EQ(nodeControl(node[key - 32].c_str(),
                                  "status sch " + step + " " + std::to_string(code) + " " + when[key - 32])
                          .rfind("answer=", 0),
                      0u);
        ASSERT_TRUE(has("cm.rec", "10 Completed " + step + " "));
    };
    ASSERT_TRUE(started(32) && started(33));
    const std::string user = "user=" + users.owner.name + "\n";
    EXPECT_EQ(cred(32), user);
    EXPECT_EQ(cred(32), user);
    EXPECT_EQ(cred(33), user);
    const std::string uid = std::to_string(users.owner.uid);
    ASSERT_TRUE(waitFor([&] { return !runs().empty(); })) << log();
    EXPECT_EQ(runs(), uid + "[sch.32.0]\n") << log();
    // The step ends, its job leaves, and the fetch process is ended.
    end(32);
    EXPECT_TRUE(waitFor([&] { return runs().find("TERM\n") != std::string::npos; })) << runs() << log();
    EXPECT_EQ(runs(), uid + "[sch.32.0]\nTERM\n");
    end(33);
    negotiatorControl("match");
    ASSERT_TRUE(started(34) && started(35));
    EXPECT_EQ(cred(34), "failed\n");
    EXPECT_TRUE(
        has("log/SchedLog", "is not a user of this machine; no credential-fetch process is started."));
    ::chmod(fetch.c_str(), 0644);
    EXPECT_EQ(cred(35), "failed\n");
    EXPECT_TRUE(
        has("log/SchedLog", "Cannot run the credential-fetch program " + fetch + " for step sch.35.0."));
    for (const char* s : {"sch.34.0", "sch.35.0"})
        EXPECT_TRUE(has("log/SchedLog",
                        std::string("ScheddStep::startProxy failed to start proxy for job step ") + s));
    EXPECT_EQ(runs(), uid + "[sch.32.0]\nTERM\n");
}

}  // namespace
