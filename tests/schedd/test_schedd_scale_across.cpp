// Scale-across dispatch end to end: the main cluster's central manager stand-in
// (cmh) names a step's clusters (110), the clusters' central manager (a second
// stand-in on cm2) grants machines (109), and the real scheduler starts the step on
// the fake nodes once every cluster granted; grants from the wrong manager, for an
// unknown cluster or step, or twice, change nothing; a step left waiting past
// SCALE_ACROSS_RESOURCE_WAIT, or granted with another dispatch time, is vacated.
// ZV_TEST_LABEL_CONCURRENCY
#include <sys/stat.h>

#include <string>

#include "dispatch_cluster.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;
size_t countOf(const std::string& text, const std::string& what) { return zvtest::occurrences(text, what); }

class ScaleAcross : public zvtest::DispatchCluster {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DispatchCluster::SetUp());
        ASSERT_FALSE(hosts.add("cm2").empty()) << hosts.error();
        ::mkdir(dir.file("cm2").c_str(), 0755);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- cm2/out\n" << readFile(dir.file("cm2/out")) << "----\n";
        DispatchCluster::TearDown();
    }
    // The scheduler knows three clusters, all managed from cm2.
    void writeClusters() {
        ASSERT_NO_FATAL_FAILURE(writeConfig("SCHEDD_DEBUG = 0x20800100000\nSCALE_ACROSS_RESOURCE_WAIT = 3\n" +
                                            hosts.stanza("cm2", "STARTD = false\n") +
                                            "[multicluster east]\nCENTRAL_MANAGER = cm2\n"
                                            "[multicluster west]\nCENTRAL_MANAGER = cm2\n"
                                            "[multicluster south]\nCENTRAL_MANAGER = cm2\n"));
    }
    // Step i of the job runs across the clusters of clusters[i]; each cluster holds
    // its opaque data block, as the other clusters' schedulers left it.
    void spoolScaleAcrossJob(int key, const std::vector<std::vector<std::string>>& clusters) {
        shapeStep = [&](ZmStep* s, int i) {
            s->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
            s->stepVars()->restart = 1;
            for (const std::string& name : clusters[static_cast<size_t>(i)]) {
                ZvMCluster* c = ZvMCluster::locate(string(name.c_str()));
                if (!c) {
                    c = new ZvMCluster(string(name.c_str()));
                    ZvMCluster::add(c);
                } else {
                    c->rel_ref("test");
                }
                s->addStepCluster(c);
                ZmStep::cursor_t cur = nullptr;
                s->stepCluster(string(name.c_str()), cur);
                s->clusterAttribute(cur)->job_map = {'j', 'o', 'b'};
            }
        };
        std::vector<int> nodes;
        for (const auto& c : clusters) nodes.push_back(static_cast<int>(c.size()));
        ASSERT_NO_FATAL_FAILURE(spoolJob(key, nodes));
        shapeStep = nullptr;
    }
    void startRemoteManager() {
        cm2 = std::make_unique<Child>(
            hosts.inHost("cm2", {kBuild + "/platform/negotiator/Zorv_negotiator", "-f", "-c", dir.file("cm2"),
                                 "-o", dir.file("cm2/rec")}),
            env(), dir.file("cm2/out"));
        ASSERT_TRUE(
            waitFor([&] { return readFile(dir.file("cm2/out")).find("ready") != std::string::npos; }));
    }
    std::string remoteControl(const std::string& line) {
        return control(dir.file("cm2/negotiator.ctl"), line);
    }
    // The dispatch time of a scaleacross answer.
    static std::string dispatched(const std::string& answer) {
        size_t at = answer.find("dispatched=");
        if (at == std::string::npos) return "0";
        std::string t = answer.substr(at + 11);
        return t.substr(0, t.find(' '));
    }

    std::unique_ptr<Child> cm2;
};

TEST_F(ScaleAcross, StepStartsOnceEveryClusterGrantedAndWrongGrantsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(writeClusters());
    ASSERT_NO_FATAL_FAILURE(spoolScaleAcrossJob(20, {{"east", "west"}, {"east", "west", "south"}, {"east"}}));
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_NO_FATAL_FAILURE(startRemoteManager());
    ASSERT_TRUE(has("cm.rec", "25 SendAllJobs to sch jobs=1 count=1"));
    // The stand-in leaves scale-across steps to its control socket.
    EXPECT_EQ(countOf(cmRec(), "3 JobStart sch.20"), 0u);

    // .0 waits for east and west.
    std::string order = negotiatorControl("scaleacross sch sch.20.0 east,west n1,n2");
    ASSERT_NE(order.find("110 ScaleAcrossDispatch sch.20.0 to sch dispatched="), std::string::npos) << order;
    ASSERT_NE(order.find(" answer=1"), std::string::npos) << order;
    const std::string t0 = dispatched(order);
    struct Grant {
        bool remote;  // from cm2, the clusters' central manager; else from cmh
        std::string line, answer;
    } grants[] = {
        {false, "sch.20.0 east " + t0 + " n1", "-1"},  // not east's central manager
        {true, "sch.20.0 north " + t0 + " n1", "-1"},  // not a configured cluster
        {true, "sch.99.0 east " + t0 + " n1", "-1"},   // no such step: Removed to east
        {true, "sch.20.0 east " + t0 + " n1", "1"},
        {true, "sch.20.0 east " + t0 + " n2", "-1"},  // east granted already
        {true, "sch.20.0 west " + t0 + " n2", "1"},   // the last cluster: started
        {true, "sch.20.0 west " + t0 + " n2", "-1"},  // no longer Idle: reset to west
    };
    for (const Grant& g : grants) {
        SCOPED_TRACE(g.line);
        std::string got =
            (g.remote ? remoteControl("grant sch " + g.line) : negotiatorControl("grant sch " + g.line));
        EXPECT_NE(got.find(" answer=" + g.answer + "\n"), std::string::npos) << got;
    }
    // Each grant arrived as a LocalResourcesTx.
    EXPECT_GE(countOf(log(), "@@@ LocalResourcesTx\n"), 7u);
    // Started on both clusters' machines, once; the managers hear it Pending.
    ASSERT_TRUE(has("n1/rec", "103 JobStartOrder sch.20.0 "));
    ASSERT_TRUE(has("n2/rec", "103 JobStartOrder sch.20.0 "));
    ASSERT_TRUE(has("cm.rec", "114 Pending sch.20.0 "));
    ASSERT_TRUE(has("cm2/rec", "179 ClusterPending sch.20.0 ", 2));
    EXPECT_EQ(countOf(readFile(dir.file("n1/rec")), "103 JobStartOrder sch.20.0 "), 1u);
    EXPECT_TRUE(has("cm2/rec", "176 ClusterRemoved sch.99.0 "));
    EXPECT_TRUE(has("cm2/rec", "180 RemoteScheddReset from sch"));
    EXPECT_NE(log().find("Transaction received from cluster north, which is not a configured cluster."),
              std::string::npos);
    EXPECT_NE(log().find("Resources for cluster east from cmh refused"), std::string::npos);
    EXPECT_NE(log().find("1 machines have already been received from cluster east."), std::string::npos);
    // Running, it is not preempted by a job-control request.
    const std::string when = dispatchedAt("n1", "sch.20.0");
    for (const char* n : {"n1", "n2"})
        EXPECT_EQ(nodeControl(n, "status sch sch.20.0 4 " + when).rfind("answer=", 0), 0u) << n;
    ASSERT_TRUE(waitFor([&] { return log().find("Pending(cur)->Running(new)") != std::string::npos; }))
        << log();
    EXPECT_EQ(negotiatorControl("send 222 sch " + std::to_string(scheddPort) + " 2 1 s:sch.20.0 s:p i:0"),
              "sent 222 answers=-3\n");
    EXPECT_TRUE(has("log/SchedLog", "Preemption is not supported for scale-across step sch.20.0. "));

    // .1: south and west are not chosen and hear it Removed; east never grants, so the
    // wait runs out and the step is vacated.
    order = negotiatorControl("scaleacross sch sch.20.1 east n1");
    ASSERT_NE(order.find(" answer=1"), std::string::npos) << order;
    EXPECT_TRUE(has("cm2/rec", "176 ClusterRemoved sch.20.1 ", 2));
    EXPECT_NE(log().find("Removing cluster south from step sch.20.1."), std::string::npos);
    ASSERT_TRUE(has("log/SchedLog", "Step sch.20.1 timed out waiting for resources."));
    ASSERT_TRUE(has("cm.rec", "12 Vacated sch.20.1 "));
    EXPECT_TRUE(has("cm2/rec", "177 ClusterVacated sch.20.1 "));

    // .2: its one cluster grants with another dispatch time: vacated at once, and its
    // cancelled wait does nothing more.
    order = negotiatorControl("scaleacross sch sch.20.2 east n1");
    ASSERT_NE(order.find(" answer=1"), std::string::npos) << order;
    std::string late = std::to_string(std::stoll(dispatched(order)) + 5);
    EXPECT_NE(remoteControl("grant sch sch.20.2 east " + late + " n1").find(" answer=-1\n"),
              std::string::npos);
    ASSERT_TRUE(has("cm.rec", "12 Vacated sch.20.2 "));
    EXPECT_NE(
        log().find("sent by cluster east for step sch.20.2 is inconsistent with the step dispatch time"),
        std::string::npos);
    EXPECT_FALSE(waitFor([&] { return log().find("Step sch.20.2 timed out") != std::string::npos; },
                         std::chrono::seconds(4)));
    EXPECT_EQ(countOf(readFile(dir.file("n1/rec")), "sch.20.2"), 0u);
    EXPECT_EQ(countOf(cmRec(), "12 Vacated sch.20.2 "), 1u);
}

// The central manager reports a cluster down (187) and asks for clusters by name
// (116): a cluster that was down is asked to contact this one (a reset, 180, to its
// manager), one that is up gets a reset; without names only the scale-across
// clusters are reset, and a cluster that is down gets nothing.
TEST_F(ScaleAcross, ClusterFailureAndRefetchMarkClustersDownAndUp) {
    ASSERT_NO_FATAL_FAILURE(writeConfig("SCHEDD_DEBUG = 0x800100000\n" +
                                        hosts.stanza("cm2", "STARTD = false\n") +
                                        "[multicluster home]\nLOCAL = true\n"
                                        "[multicluster east]\nCENTRAL_MANAGER = cm2\nSCALE_ACROSS = yes\n"
                                        "[multicluster west]\nCENTRAL_MANAGER = cm2\n"));
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_NO_FATAL_FAILURE(startRemoteManager());
    const std::string port = std::to_string(scheddPort);
    // A Vector<string> on the wire: count, growth, the strings.
    auto names = [](std::vector<std::string> v) {
        std::string out = "i:" + std::to_string(v.size()) + " i:5";
        for (const std::string& n : v) out += " s:" + n;
        return out;
    };
    auto resets = [&] { return countOf(readFile(dir.file("cm2/rec")), "180 RemoteScheddReset"); };
    auto queued = [&](const std::string& cluster) {
        return countOf(log(), "Queuing reset to cluster " + cluster + ".");
    };

    EXPECT_EQ(negotiatorControl("send 187 sch " + port + " 2 1 s:east " + names({})), "sent 187 answers=1\n");
    // East is down: a refetch without names resets nobody.
    EXPECT_EQ(negotiatorControl("send 116 sch " + port + " 2 1 i:0"), "sent 116 answers=1\n");
    EXPECT_EQ(negotiatorControl("send 116 sch " + port + " 2 1 i:1 " + names({"east"})),
              "sent 116 answers=1\n");
    ASSERT_TRUE(has("cm2/rec", "180 RemoteScheddReset", 1));
    EXPECT_EQ(queued("east"), 0u);  // the contact was the reset
    // Up now: named again, and then as a scale-across cluster, it is reset.
    EXPECT_EQ(negotiatorControl("send 116 sch " + port + " 2 1 i:1 " + names({"east"})),
              "sent 116 answers=1\n");
    EXPECT_EQ(negotiatorControl("send 116 sch " + port + " 2 1 i:0"), "sent 116 answers=1\n");
    ASSERT_TRUE(has("cm2/rec", "180 RemoteScheddReset", 3));
    EXPECT_EQ(queued("east"), 2u);
    // West takes no part in scale-across: only a named refetch resets it.
    EXPECT_EQ(queued("west"), 0u);
    EXPECT_EQ(negotiatorControl("send 116 sch " + port + " 2 1 i:1 " + names({"west", "north"})),
              "sent 116 answers=1\n");
    ASSERT_TRUE(has("cm2/rec", "180 RemoteScheddReset", 4));
    EXPECT_EQ(queued("west"), 1u);
    EXPECT_EQ(resets(), 4u);
}

}  // namespace
