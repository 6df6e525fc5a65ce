// Switch adapter events on the real node daemon, over the switch adapter stand-in
// (a directory per adapter, its stuck windows as files): a starter's report of
// windows that cannot be cleaned makes the adapter bad, mails the administrators
// once, runs the configured action once and drains the node for the error; once the
// windows clean again on a poll the node resumes itself, but only when that is
// configured and the node is drained for the error alone.
#include <signal.h>

#include <functional>

#include "startd_steps.h"

namespace zvtest {
namespace {

class StartdAdapters : public StartdSteps {
protected:
    void SetUp() override {
        StartdSteps::SetUp();
        if (HasFatalFailure()) return;
        ::mkdir(dir.file("switch").c_str(), 0755);
        ::mkdir(dir.file("switch/sw0").c_str(), 0755);
        extra_env.push_back("ZV_SWITCH_ROOT=" + dir.file("switch"));
    }
    void bootAdapters(bool resume) {
        startWith(
            "status 2;status 4;swfail eth9 1;swfail sw0 3,17;swfail sw0 3;wait stop;status 11;exit 0",
            "PRESTARTED_STARTERS = 0\nADAPTERS = sw0/10.77.0.1/255.255.255.0 eth9/10.78.0.1/255.255.255.0\n",
            "DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_TABLE_ERROR_CLEAR = " +
                std::string(resume ? "true" : "false") + "\nACTION_ON_SWITCH_TABLE_ERROR = echo acted >> " +
                dir.file("action.log") + "\n");
    }
    size_t mailsWith(const std::string& s) {
        size_t n = 0;
        std::string cmd = "cat " + dir.file("mail") + "/* 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string all;
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) all += buf;
        if (p) ::pclose(p);
        n = countOf(all, s);
        return n;
    }
    // A step whose starter reports windows 3 and 17 of sw0 (3 stuck) and a window of
    // an adapter that is not a switch adapter; then window 3 cleans again.
    void stuckWindowThenRecovery(bool resumeSetting, bool adminDrain, bool resumes) {
        writeFile(dir.file("switch/sw0/window.3"), "stuck\n");
        bootAdapters(resumeSetting);
        if (HasFatalFailure()) return;
        std::string id = host + ".1.0";
        ASSERT_EQ(jobStart(id, 1700000000), 1);
        ASSERT_TRUE(fileHas("fakestarter.log", "92 sw0 reply=0", 2)) << starterLog();
        EXPECT_TRUE(fileHas("fakestarter.log", "92 eth9 reply=0"));
        ASSERT_TRUE(logHas("Received Switch Table error ( adapter sw0, windows 3 17 ) from starter."));
        ASSERT_TRUE(logHas("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."));
        // The last report's list is written after its answer.
        EXPECT_TRUE(waitFor([&] { return readFile(dir.file("switch/sw0/bad")) == "3\n"; }))
            << readFile(dir.file("switch/sw0/bad"));
        EXPECT_EQ(readFile(dir.file("switch/sw0/window.17")), "clean\n");
        // One error episode: one mail, one action, whatever the reports.
        EXPECT_EQ(mailsWith("Error unloading the switch table on \"" + host + "\""), 1u);
        EXPECT_EQ(mailsWith("is being drained."), 1u);
        EXPECT_EQ(readFile(dir.file("action.log")), "acted\n");
        EXPECT_EQ(jobStart(host + ".2.0", 1700000000), 1);
        ASSERT_TRUE(recHas("63 " + host + ".2.0 Rejected")) << rec();
        if (adminDrain) {
            EXPECT_EQ(send(45), 0);
            ASSERT_TRUE(logHas("Already drained. DRAIN command ignored."));
        }
        // The window cleans on the next poll: the adapter recovers.
        writeFile(dir.file("switch/sw0/window.3"), "fixed\n");
        ASSERT_TRUE(logHas("Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status="));
        EXPECT_TRUE(waitFor([&] { return readFile(dir.file("switch/sw0/bad")).empty(); }));
        if (resumes) {
            ASSERT_TRUE(logHas("Resume Startd on Adapter Recovery."));
            ASSERT_EQ(jobStart(host + ".3.0", 1700000000), 1);
            ASSERT_TRUE(recHas("63 " + host + ".3.0 Running")) << rec();
        } else {
            EXPECT_NE(log().find(adminDrain ? "Global_Status=512" : "Global_Status=8704"), std::string::npos);
            EXPECT_EQ(log().find("Resume Startd on Adapter Recovery."), std::string::npos);
        }
        writeFile(dir.file("stop"), "");
        ASSERT_TRUE(recHas("60 " + id + " Completed")) << rec();
    }
};

TEST_F(StartdAdapters, NodeResumesItselfWhenTheWindowsCleanAgain) {
    stuckWindowThenRecovery(true, false, true);
}

TEST_F(StartdAdapters, NodeStaysDrainedWithoutTheAutomaticResume) {
    stuckWindowThenRecovery(false, false, false);
}

// An administrator's drain on top clears the switch-table mark: no automatic resume.
TEST_F(StartdAdapters, NodeDrainedByAnAdministratorStaysDrained) {
    stuckWindowThenRecovery(true, true, false);
}

// SwitchTableFailureCmd (92) is taken from a starter of this node (by its pid, the
// tests above) or root on this machine; any other sender's report changes nothing.
TEST_F(StartdAdapters, ASwitchTableReportIsTakenOnlyFromAStarterOrRoot) {
    startWith("status 2;status 4;wait stop;status 11;exit 0",
              "PRESTARTED_STARTERS = 0\nADAPTERS = sw0/10.77.0.1/255.255.255.0\n");
    if (HasFatalFailure()) return;
    struct Case {
        const char* who;
        int uid;
        int window;
        const char* says;
    } cases[] = {
        {"another user", 65534, 5,
         "SWITCHTABLEFAILURE: Report for adapter sw0 from a process that is not a starter of this node; "
         "ignored."},
        {"root on this machine", -1, 3,
         "Received Switch Table error ( adapter sw0, windows 3 ) from starter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        // The adapter name, then the windows as a vector: count, growth, each window.
        send(92, {"s:sw0", "i:1", "i:0", "i:" + std::to_string(c.window)}, c.uid);
        ASSERT_TRUE(logHas(c.says)) << log();
    }
    EXPECT_EQ(countOf(log(), "windows 5"), 0u) << "the other user's window is not taken";
    writeFile(dir.file("stop"), "");
}

// Dynamic adapters: every report poll (POLLS_PER_UPDATE = 1) the node compares its
// adapters with the last poll: the ADAPTERS setting of the newest configuration
// segment, and whether each switch adapter's stand-in is there. A change
// reconfigures the node for it (its adapter list goes to the central manager again);
// a change of the stand-ins alone makes the next evaluations look at the interfaces
// only. A malformed ADAPTERS word keeps the adapters the node has.
TEST_F(StartdAdapters, ChangedAdaptersReconfigureTheNode) {
    const std::string one = "ADAPTERS = sw0/10.77.0.1/255.255.255.0/switch/7/0/1-4\n";
    const std::string two =
        "ADAPTERS = sw0/10.77.0.1/255.255.255.0/switch/7/0/1-4 sw1/10.79.0.1/255.255.255.0/switch/7/1/1-4\n";
    startWith("hang", "PRESTARTED_STARTERS = 0\n" + one, "POLLS_PER_UPDATE = 1\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(logHas("HB: evaluateDynamicAdapters returned 0x0")) << log();
    auto completed = [&](size_t n) {
        return waitFor(
            [&] {
                return countOf(log(),
                               "dynamic reconfig for adapter changes for " + host + " has completed.") >= n;
            },
            std::chrono::seconds(20));
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* returned;
        const char* cm;  // in the central manager's record of the adapter list
    } cases[] = {
        {"a new switch adapter in ADAPTERS",
         [&] { writeStepConfig("PRESTARTED_STARTERS = 0\n" + two, "POLLS_PER_UPDATE = 1\n"); },
         "HB: evaluateDynamicAdapters returned 0x8", "sw1"},
        {"its stand-in appears", [&] { ::mkdir(dir.file("switch/sw1").c_str(), 0755); },
         "HB: evaluateDynamicAdapters returned 0xc", nullptr},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t cmBefore = countOf(readFile(dir.file("cm.rec")), "120 SendAllAdapters from");
        c.change();
        ++n;
        ASSERT_TRUE(completed(n)) << log();
        EXPECT_TRUE(logHas(c.returned)) << log();
        EXPECT_TRUE(logHas("Preparing to dynamic reconfig for adapter changes for " + host + ".", n));
        EXPECT_TRUE(waitFor([&] {
            return countOf(readFile(dir.file("cm.rec")), "120 SendAllAdapters from") > cmBefore;
        })) << readFile(dir.file("cm.rec"));
        if (c.cm) {
            std::string rec = readFile(dir.file("cm.rec"));
            EXPECT_NE(rec.substr(rec.rfind("120 SendAllAdapters from")).find(c.cm), std::string::npos) << rec;
        }
    }
    // The stand-ins alone changed last: the next evaluations look at them only.
    EXPECT_TRUE(logHas("going to evaluate Dynamic Adapters with ioctl_only=1.")) << log();
    // Nothing changes: no reconfiguration.
    ::sleep(3);
    EXPECT_EQ(countOf(log(), "has completed."), n) << log();
    // A malformed word at a hang-up's reconfiguration: the adapters stay.
    size_t full = countOf(log(), "ioctl_only=0.");
    writeStepConfig("PRESTARTED_STARTERS = 0\nADAPTERS = sw0/10.77.0.1/255.255.255.0/token/7/0/1-4\n",
                    "POLLS_PER_UPDATE = 1\n");
    startd->signal(SIGHUP);
    EXPECT_TRUE(logHas("The adapters stay as they are")) << log();
    EXPECT_TRUE(logHas("ioctl_only=0.", full + 1)) << "a hang-up clears it";
    EXPECT_EQ(::kill(startd->pid(), 0), 0) << "the node runs on";
}

}  // namespace
}  // namespace zvtest
