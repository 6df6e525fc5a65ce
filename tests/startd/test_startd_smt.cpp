// SMT for parallel steps that do not share their node, on the real node daemon over
// a fixture SMT control file (ZV_SMT_ROOT): the step's request switches SMT before
// the start, the boot state comes back after the end, the managers see the state,
// and a change that fails restores the state the machine had.
#include "startd_steps.h"

namespace zvtest {
namespace {

class StartdSmt : public StartdSteps {
protected:
    void SetUp() override {
        StartdSteps::SetUp();
        if (HasFatalFailure()) return;
        std::string d = dir.file("smt/sys/devices/system/cpu/smt");
        ASSERT_EQ(::system(("mkdir -p " + d).c_str()), 0);
        control = d + "/control";
        extra_env.push_back("ZV_SMT_ROOT=" + dir.file("smt"));
    }
    std::string smt() {
        std::string t = readFile(control);
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    }
    bool smtIs(const std::string& v) {
        return waitFor([&] { return smt() == v; }, std::chrono::seconds(20));
    }
    // A parallel step with node usage and SMT request; the node's answer.
    int startParallel(const std::string& id, int nodeUsage, int request) {
        return jobStart(id, 1700000000,
                        "-y 1 -N " + std::to_string(nodeUsage) + " -M " + std::to_string(request));
    }
    std::string control;
    struct Run {
        int request, usage;
        const char* during;  // the control file while the step runs
        const char* line;    // the node's line for the request
    };
    // One node booted with SMT in boot; each run a parallel step of its own, after
    // whose end the boot state is back.
    void runSteps(const char* boot, const std::vector<Run>& runs) {
        writeFile(control, std::string(boot) + "\n");
        std::string script = "status 2;status 4;wait stop;status 11;exit 0";
        startWith(script);
        if (HasFatalFailure()) return;
        int n = 0;
        for (const Run& r : runs) {
            SCOPED_TRACE(std::string("boot ") + boot + " request " + std::to_string(r.request) + " usage " +
                         std::to_string(r.usage));
            ::unlink(dir.file("stop").c_str());
            std::string id = host + "." + std::to_string(++n) + ".0";
            ASSERT_EQ(startParallel(id, r.usage, r.request), 1);
            ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
            EXPECT_EQ(smt(), r.during);
            EXPECT_TRUE(logHas(std::string(r.line) + " " + id));
            writeFile(dir.file("stop"), "");
            ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
            EXPECT_TRUE(smtIs(boot)) << smt();
        }
    }
};

TEST_F(StartdSmt, RequestsOnANodeBootedWithSmt) {
    runSteps("on", {{0, 2, "off", "SMT is not requested for step"},
                    {2, 2, "on", "SMT is requested to be AS IS for step"},
                    {0, 0, "on", "node_usage is not specified to not_shared for the SMT request for step"}});
}

TEST_F(StartdSmt, RequestsOnANodeBootedWithoutSmt) {
    runSteps("off", {{1, 3, "on", "SMT is requested for step"}});
}

TEST_F(StartdSmt, RequestsOnANodeBootedWithTwoThreadsPerCore) {
    runSteps("2",
             {{1, 2, "on", "SMT is requested for step"}, {0, 2, "off", "SMT is not requested for step"}});
}

// A starter that dies under a step that switched SMT off: the recovery starter's
// start brings the boot state back at once, while the step goes on.
TEST_F(StartdSmt, RecoveryStarterBringsTheBootStateBack) {
    writeFile(control, "on\n");
    startWith("status 2;status 4;hang");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    starterDiesLater(id);
    ASSERT_EQ(startParallel(id, 2, 0), 1);
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    EXPECT_EQ(smt(), "off");
    dieNow(id);
    ASSERT_TRUE(fileHas("fakestarter.log", "recovery " + id)) << readFile(dir.file("fakestarter.log"));
    EXPECT_TRUE(smtIs("on")) << smt();
    EXPECT_TRUE(logHas("SMT is not requested for step " + id + ". SMT original state=", 2));
    EXPECT_EQ(command(53, id), 1);
    ASSERT_TRUE(recHas("63 " + id + " Removed")) << rec();
    EXPECT_EQ(smt(), "on");
}

// Switching SMT off fails (the control file cannot be written): the machine's state
// before, SMT2, is restored and named; the step still runs. The managers hear the
// machine's state (25163).
TEST_F(StartdSmt, FailedChangeRestoresTheMachineState) {
    writeFile(control, "2\n");
    startWith("status 2;status 4;wait stop;status 11;exit 0");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return lastContext("cm.rec").find("25163=3") != std::string::npos; }))
        << lastContext("cm.rec");
    // A file the node cannot write: SMT cannot be switched.
    ::unlink(control.c_str());
    ::symlink("/dev/full", control.c_str());
    std::string id = host + ".1.0";
    ASSERT_EQ(startParallel(id, 2, 0), 1);
    ASSERT_TRUE(logHas("int StartdStep::disableSMT(): Failed to disable SMT."));
    EXPECT_TRUE(logHas(
        "int StartdStep::disableSMT(): Try restoring the SMT state to SMT2_ENABLED after above failure."));
    EXPECT_TRUE(logHas("Failed to disable SMT for step " + id + "."));
    ASSERT_TRUE(recHas("63 " + id + " Running")) << rec();
    writeFile(dir.file("stop"), "");
    ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
}

}  // namespace
}  // namespace zvtest
