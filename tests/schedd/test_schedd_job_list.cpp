// The central manager's job list (SendAllJobs 25) taken while jobs arrive: each job
// is encoded for its spool record and for the list without the two overlapping,
// and every acknowledged job is in the queue afterwards.
// ZV_TEST_LABEL_CONCURRENCY
#include "submit_cluster.h"

namespace {

TEST_F(Submit, JobListTakenDuringABurstOfArrivalsSeesEachJobWhole) {
    std::string jcf = jobFile(3), out;
    auto burst = startClient(users.owner, "Burst", "burst",
                             {"ZV_SUB_JCF=" + jcf, "ZV_SUB_THREADS=8", "ZV_SUB_COUNT=300"}, out);
    // The stand-in asks for the whole list again and again while the burst runs.
    int asked = 0, st = -1;
    while ((st = burst->wait(std::chrono::milliseconds(20))) == -1 && asked < 5000) {
        ASSERT_EQ(negotiator("fetch localhost"), "ok");
        ++asked;
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << readFile(out);
    size_t acked = countOf(readFile(out), "acked ");
    EXPECT_EQ(acked, 300u) << readFile(out) << log();
    // The last list holds every job.
    ASSERT_EQ(negotiator("fetch localhost"), "ok");
    EXPECT_TRUE(fileHas("cm.rec", "25 SendAllJobs to localhost jobs=300 count=300"))
        << cmRec().substr(0, 4000);
    EXPECT_GT(asked, 1);
}

}  // namespace
