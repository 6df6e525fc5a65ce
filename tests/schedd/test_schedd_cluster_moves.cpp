// What the central manager orders about jobs leaving the cluster, on two clusters
// (remote_clusters.h): MoveJob (143) and its failures, which put back what the move
// changed; RemoveMovedJob (144) for a job that is not moving; RemoveDuplicateRemoteJob
// (148); DistributeJob (173) with an unknown cluster (DistributeFail 183) and its
// refusals; SendJobMap (108), taken only from this cluster's central manager.
#include <string>

#include "remote_clusters.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;

class ClusterMoves : public zvtest::RemoteClusters {
protected:
    void startWithJobs() {
        // esc.1: two Idle steps; esc.2: one, with a routing record.
        ASSERT_NO_FATAL_FAILURE(spoolJob(east, 1, 2));
        ASSERT_NO_FATAL_FAILURE(spoolJob(east, 2, 1, true));
        ASSERT_NO_FATAL_FAILURE(startBoth());
        ASSERT_TRUE(has(east, "cm.rec", "25 SendAllJobs to esc jobs=2")) << cmRec(east);
    }
    bool logHas(const std::string& what, size_t times = 1) { return has(east, "log/SchedLog", what, times); }
};

TEST_F(ClusterMoves, AFailedMovePutsBackItsMarksAndRecordAndReleasesTheHold) {
    ASSERT_NO_FATAL_FAILURE(startWithJobs());
    // Not found: -33, the hold released all the same.
    EXPECT_EQ(control(east, "move esc esc.9 west east ecm 0"), "143 MoveJob answer=-1\n");
    EXPECT_TRUE(logHas("Cannot move job esc.9 because the job was not found.")) << log(east);
    EXPECT_TRUE(has(east, "cm.rec", "40 ScheddHold from esc type=3 steps=- jobs=esc.9")) << cmRec(east);
    // The job leaves for west, but its job command file cannot be sent (it has none in
    // the spool): the move fails, and a second move is not refused as "already being
    // moved": the first one's marks are gone. Each failure releases the hold twice:
    // where the send failed, and when west's refusal comes back (RemoveMovedJob -1).
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(control(east, "move esc esc.1 west east ecm 0"), "143 MoveJob answer=-1\n");
        EXPECT_TRUE(logHas("zvmovejob: 2539-839 The remote Schedd wsc cannot receive the user's JCF", round))
            << log(east);
        EXPECT_TRUE(has(east, "cm.rec", "40 ScheddHold from esc type=3 steps=- jobs=esc.1", 2 * round))
            << cmRec(east);
    }
    EXPECT_EQ(log(east).find("2512-388"), std::string::npos) << log(east);
    // A move to a cluster that is not joined.
    EXPECT_EQ(control(east, "move esc esc.1 north east ecm 0"), "143 MoveJob answer=-1\n");
    EXPECT_TRUE(logHas("2512-256 An outbound schedd for cluster north is not configured.")) << log(east);
}

TEST_F(ClusterMoves, RemovalOrdersActOnlyOnWhatTheyMayRemove) {
    ASSERT_NO_FATAL_FAILURE(startWithJobs());
    std::string port = std::to_string(scheddPort);
    // RemoveMovedJob with 0 for a job that is not moving: kept, its hold released.
    EXPECT_EQ(control(east, "send 144 esc " + port + " 2 1 s:esc.1 i:0"), "sent 144 answers=1\n");
    EXPECT_TRUE(logHas("Job esc.1 is not being moved; it is released from hold and kept.")) << log(east);
    EXPECT_EQ(log(east).find("Your job has been moved"), std::string::npos);
    // RemoveDuplicateRemoteJob from the central manager: the owner is told, the
    // steps removed without a report to the central manager.
    EXPECT_EQ(control(east, "send 148 esc " + port + " 2 1 s:esc.2"), "sent 148 answers=1\n");
    EXPECT_TRUE(logHas("there is already a job with the same name on that cluster.")) << log(east);
    EXPECT_TRUE(logHas("Step esc.2.0: state change")) << log(east);
    EXPECT_EQ(cmRec(east).find("8 Removed esc.2.0"), std::string::npos) << cmRec(east);
}

TEST_F(ClusterMoves, DistributionReportsUnknownClustersAndJobMapsComeOnlyFromThisClustersManager) {
    ASSERT_NO_FATAL_FAILURE(startWithJobs());
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"distribute esc esc.9 west", "173 DistributeJob answer=1\n"},
        {"distribute esc esc.1 west", "173 DistributeJob answer=2\n"},
        {"distribute esc esc.2 north", "173 DistributeJob answer=0\n"},
        // A job map for a cluster the step does not list, or for no job.
        {"jobmap esc north esc.2 map-bytes -", "108 SendJobMap answer=0\n"},
        {"jobmap esc west esc.9 map-bytes -", "108 SendJobMap answer=0\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(control(east, k.line), k.answer);
    }
    EXPECT_TRUE(has(east, "cm.rec", "183 DistributeFail esc.2.0 cluster=north reason=0 from esc"))
        << cmRec(east);
    EXPECT_EQ(cmRec(east).find("DistributeFail esc.2.0 cluster=west"), std::string::npos);
    // From the other cluster's central manager: refused by the sender rule.
    EXPECT_EQ(control(west, "jobmap " + hosts.address("esc") + " west esc.2 other -"), "failed\n");
}

}  // namespace
