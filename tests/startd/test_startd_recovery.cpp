// ZV_TEST_LABEL_CONCURRENCY
// Ended steps on the node daemon after a restart and every hour: the status files of
// the terminated directory are reported again to the scheduler stand-in (their
// final status, without the accounting of a first report); the hourly scan only
// reports those an hour old or older; what belongs to no ended step goes.
#include <sys/time.h>

#include "startd_steps.h"

namespace zvtest {
namespace {

class StartdTerminated : public StartdSteps {
protected:
    void restart() {
        size_t before = countOf(log(), "ready: stream port");
        startd.reset();
        startStartd();
        ASSERT_TRUE(logHas("ready: stream port", before + 1));
    }
    // Sets a file's modification time seconds into the past.
    void age(const std::string& rel, int seconds) {
        timeval tv[2];
        ::gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= seconds;
        tv[1] = tv[0];
        ASSERT_EQ(::utimes(dir.file(rel).c_str(), tv), 0) << rel;
    }
};

TEST_F(StartdTerminated, EndedStepsAreReportedAgainAtStartAndOnceAnHourOld) {
    extra_env.push_back("ZV_TERMINATED_SCAN_MS=300");
    startWith("status 2;status 4;status 13;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".1.0";
    ASSERT_EQ(jobStart(id, 1700000000), 1);
    ASSERT_TRUE(recHas("63 " + id + " Removed")) << rec();
    ASSERT_TRUE(recHas("60 " + id + " Removed")) << rec();
    const std::string status = "execute/terminated/job_status." + id;
    ASSERT_TRUE(waitFor([&] { return exists(status); }));
    // Something of no ended step in the terminated directory.
    writeFile(dir.file("execute/terminated/job_usage.nosuch.1.0"), "stray");
    ASSERT_NO_FATAL_FAILURE(restart());
    // At start every ended step is reported again, with the status it ended with.
    ASSERT_TRUE(recHas("63 " + id + " Removed disp=1700000000", 2)) << rec();
    EXPECT_TRUE(waitFor([&] { return !exists("execute/terminated/job_usage.nosuch.1.0"); }));
    // The scans that follow leave a file younger than an hour alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(countOf(rec(), "63 " + id + " Removed"), 2u) << rec();
    // An hour old: reported again; the accounting is not sent again.
    age(status, 3600);
    ASSERT_TRUE(recHas("63 " + id + " Removed", 3)) << rec();
    EXPECT_EQ(countOf(rec(), "60 " + id), 1u) << rec();
    EXPECT_TRUE(exists(status));
}

// A scheduler that does not know the ended step any more: its files go. A usage
// file that cannot be removed (here a directory) is named, and the status file
// goes all the same.
TEST_F(StartdTerminated, FilesOfAStepTheSchedulerDoesNotKnowAreRemoved) {
    startWith("status 2;status 4;status 11;exit 0");
    if (HasFatalFailure()) return;
    std::string id = host + ".2.0";
    ASSERT_EQ(jobStart(id, 1700000000), 1);
    ASSERT_TRUE(recHas("63 " + id + " Completed")) << rec();
    const std::string status = "execute/terminated/job_status." + id;
    const std::string usage = "execute/terminated/job_usage." + id;
    ASSERT_TRUE(waitFor([&] { return exists(status); }));
    startd.reset();
    ::unlink(dir.file(usage).c_str());
    ASSERT_EQ(::mkdir(dir.file(usage).c_str(), 0755), 0);
    writeFile(dir.file(usage + "/kept"), "x");
    schedd.reset();
    schedd = std::make_unique<Child>(std::vector<std::string>{build + "/tests/startd/zv_fakeschedd", "serve",
                                                              "-f", "-o", dir.file("schedd.rec"), "-a", "-1"},
                                     env(), dir.file("schedd2.out"));
    ASSERT_TRUE(
        waitFor([&] { return readFile(dir.file("schedd2.out")).find("ready") != std::string::npos; }));
    startStartd();
    ASSERT_TRUE(recHas("63 " + id + " Completed", 2)) << rec();
    ASSERT_TRUE(waitFor([&] { return !exists(status); })) << log();
    // One message of three lines (each line gets the log's time).
    EXPECT_TRUE(logHas("Removing status files:\n")) << log();
    EXPECT_TRUE(logHas(" " + dir.file(status) + "\n") && logHas(" " + dir.file(usage) + "\n")) << log();
    EXPECT_TRUE(
        logHas("2539-608 Cannot remove usage file, " + dir.file(usage) + ", errno = 21 [Is a directory]."))
        << log();
    EXPECT_TRUE(logHas("Cleanup: erasing " + dir.file(status))) << log();
}

}  // namespace
}  // namespace zvtest
