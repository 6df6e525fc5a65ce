// Control of a running step through the real starter: its task (a shell running
// as a test user that ignores SIGTERM) really stops and goes on under the polling
// policy, is frozen in its process-tracking group while preempted, and a kill
// ends it with nothing of the step left; the starter's own log is merged into the
// node's starter log.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "process/ProcessTracking.h"
#include "startd_steps.h"
#include "test_users.h"

namespace zvtest {
namespace {

class RealStarterControl : public StartdSteps {
protected:
    void SetUp() override {
        StartdSteps::SetUp();
        if (HasFatalFailure()) return;
        users = std::make_unique<TestUsers>();
        ZV_REQUIRE(users->ok(), "test users: " + users->why());
        // The starter finds its privilege check beside itself.
        for (const char* d : {"bin", "iwd"}) ::mkdir(dir.file(d).c_str(), 0755);
        ASSERT_EQ(::symlink((build + "/starter/Zorv_starter").c_str(), dir.file("bin/Zorv_starter").c_str()),
                  0);
        ASSERT_EQ(::symlink((build + "/helpers/zvcheckpriv/zvcheckpriv").c_str(),
                            dir.file("bin/zvcheckpriv").c_str()),
                  0);
        ASSERT_EQ(::chown(dir.file("iwd").c_str(), users->owner.uid, users->owner.gid), 0);
        // The task: its pid in a file, SIGTERM ignored (by its sleeps too).
        writeFile(dir.file("task"), "#!/bin/sh\necho $$ > " + dir.file("iwd/task.pid") +
                                        "\ntrap '' TERM\nwhile :; do sleep 1; done\n");
        ::chmod(dir.file("task").c_str(), 0755);
        writeFile(dir.file("metric"), "#!/bin/sh\nexit $(cat " + dir.file("metric.value") + ")\n");
        ::chmod(dir.file("metric").c_str(), 0755);
        writeFile(dir.file("metric.value"), "0\n");
    }
    void TearDown() override {
        if (HasFailure()) {
            FILE* p = ::popen(("cat " + dir.file("log") + "/StarterLog* 2>/dev/null").c_str(), "r");
            std::string logs;
            char buf[4096];
            size_t n;
            while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) logs.append(buf, n);
            if (p) ::pclose(p);
            std::cerr << "---- StarterLog*\n" << logs << "----\n";
        }
        if (task > 1 && ::kill(task, 0) == 0) ::kill(task, SIGKILL);
        StartdSteps::TearDown();
    }
    void boot(const std::string& global) {
        startWith("", "PRESTARTED_STARTERS = 0\nSUSPEND = CustomMetric == 5\nCONTINUE = CustomMetric == 6\n",
                  "STARTER_PROGRAM = " + dir.file("bin/Zorv_starter") + "\nCOMM = " + dir.path() +
                      "\nSTARTER_LOG = " + dir.file("log/StarterLog") + "\nSTARTER_EXIT_TIMER = 1\n" +
                      global);
    }
    // Starts the step and waits for its task; the task's pid.
    int startStep(const std::string& id) {
        int a = jobStart(id, 1700000000,
                         "-u " + users->owner.name + " -e " + dir.file("task") + " -d " + dir.file("iwd") +
                             " -o task.out");
        EXPECT_EQ(a, 1);
        EXPECT_TRUE(recHas("63 " + id + " Running")) << rec();
        EXPECT_TRUE(waitFor([&] { return std::atoi(readFile(dir.file("iwd/task.pid")).c_str()) > 1; }));
        task = std::atoi(readFile(dir.file("iwd/task.pid")).c_str());
        return task;
    }
    static char procState(int pid) {
        std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t p = st.rfind(')');
        return p == std::string::npos || p + 2 >= st.size() ? '?' : st[p + 2];
    }
    // The task's shell is stopped, or it was stopped while it started a command:
    // then the shell waits (D) for its vforked child, which is the one stopped.
    static bool stopped(int pid) {
        char s = procState(pid);
        if (s == 'T' || s == 't') return true;
        if (s != 'D') return false;
        std::stringstream kids(
            readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
        int k = 0;
        while (kids >> k)
            if (procState(k) == 'T' || procState(k) == 't') return true;
        return false;
    }
    // The kill of the step ends its task, which ignores SIGTERM, and nothing of it
    // stays behind.
    void killEndsEverything(const std::string& id) {
        EXPECT_EQ(command(53, id), 1);
        EXPECT_TRUE(recHas("63 " + id + " Removed")) << rec();
        EXPECT_TRUE(logHas("exited with status"));
        EXPECT_TRUE(waitFor([&] { return ::kill(task, 0) != 0; })) << "task " << task << " left behind";
        // The starter's own log is merged into the starter log once it ended.
        EXPECT_TRUE(waitFor([&] {
            return readFile(dir.file("log/StarterLog")).find("STARTER starting up") != std::string::npos &&
                   ownStarterLogs().empty();
        })) << ownStarterLogs();
    }
    // The starters' own log files ("StarterLog.<pid>...") still in the log directory.
    std::string ownStarterLogs() {
        std::string names;
        if (DIR* d = ::opendir(dir.file("log").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strncmp(e->d_name, "StarterLog.", 11) == 0) names += std::string(e->d_name) + " ";
            ::closedir(d);
        }
        return names;
    }

    std::unique_ptr<TestUsers> users;
    int task = 0;
};

// The polling policy's suspend and continue stop and continue the task itself.
TEST_F(RealStarterControl, PolicyStopsAndContinuesTheTask) {
    boot("POLLS_PER_UPDATE = 1\nCUSTOM_METRIC_COMMAND = " + dir.file("metric") + "\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    int t = startStep(id);
    ASSERT_GT(t, 1);
    struct Case {
        const char* metric;
        bool stopped;
    } cases[] = {{"5", true}, {"6", false}, {"5", true}, {"6", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metric);
        writeFile(dir.file("metric.value"), std::string(c.metric) + "\n");
        EXPECT_TRUE(waitFor([&] { return stopped(t) == c.stopped; })) << procState(t);
    }
    killEndsEverything(id);
}

// Preemption with process tracking: the step's group is frozen until its resume.
TEST_F(RealStarterControl, PreemptFreezesTheStepsGroupUntilItsResume) {
    string mount = CgroupTrackingBackend::findMount(string("/proc/self/mountinfo"));
    ZV_REQUIRE(mount.length() > 0, "a cgroup2 hierarchy for process tracking");
    boot("PROCESS_TRACKING = true\n");
    if (HasFatalFailure()) return;
    std::string id = host + ".2.0";
    int t = startStep(id);
    ASSERT_GT(t, 1);
    // The task's group: "0::<path>" in its cgroup file.
    std::string cg = readFile("/proc/" + std::to_string(t) + "/cgroup");
    size_t p = cg.find("0::");
    ASSERT_NE(p, std::string::npos) << cg;
    std::string group = std::string(mount.c_str()) + cg.substr(p + 3, cg.find('\n', p) - p - 3);
    ASSERT_NE(group.find("/zorv."), std::string::npos) << group;
    auto frozen = [&] { return readFile(group + "/cgroup.events").find("frozen 1") != std::string::npos; };
    EXPECT_FALSE(frozen());
    EXPECT_EQ(command(95, id), kSent);
    EXPECT_TRUE(waitFor(frozen)) << readFile(group + "/cgroup.events");
    EXPECT_TRUE(logHas("stop: Suspended Starter"));
    EXPECT_EQ(command(96, id), kSent);
    EXPECT_TRUE(waitFor([&] { return !frozen(); })) << readFile(group + "/cgroup.events");
    EXPECT_TRUE(logHas("resume: Resumed Starter"));
    // A second resume finds nothing stopped and leaves the step alone.
    EXPECT_EQ(command(96, id), kSent);
    EXPECT_TRUE(logHas("Sending unpreempt trans to starter", 2));
    EXPECT_FALSE(stopped(t));
    killEndsEverything(id);
    EXPECT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(group.c_str(), &st) != 0;
    })) << "group left: "
        << group;
}

}  // namespace
}  // namespace zvtest
