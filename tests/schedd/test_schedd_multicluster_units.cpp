// The multicluster part in process: the cluster flag word and its lock, the
// scale-across tests of the local cluster, the clusters and scheduler lists read from
// the multicluster stanzas, this machine's roles, the include and exclude checks, the
// step cluster list by name, the JoinedClusterScheduler sender rule, and which cluster
// file names a peer may have written (inside the job's initial directory).
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../model/model_fixture.h"
#include "ClusterFiles.h"
#include "Multicluster.h"
#include "SenderRule.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "config/ZvConfig.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

std::unique_ptr<ZvConfig> configOf(const std::string& text) {
    auto c = std::make_unique<ZvConfig>();
    c->parseText((text + "[machine alpha]\n").c_str(), "/cfg/Zorv_config");
    c->refineConfigObjects();
    return c;
}

class Multicluster : public ::testing::Test {
protected:
    void SetUp() override { installZmFactories(); }
    void TearDown() override {
        // The process's local cluster forgets this test's clusters.
        ZvCluster::thisCluster()->setMCluster(nullptr);
        ZvCluster::thisCluster()->multicluster = 0;
        ZvMCluster::clear_registry();
    }
    // A daemon whose configuration is text, with the multicluster stanzas loaded.
    void load(ZmDaemon& d, const std::string& text) {
        d.setConfiguration(configOf(text));
        d.multiclusterPart().load(*d.configuration());
    }
    std::string me = ZvNetProcess::localHostName().c_str();
    // home is local: this host takes jobs from east only and sends; east and west
    // are joined, each with its own schedulers.
    std::string threeClusters(const std::string& moreHome = "") {
        return "[multicluster home]\nLOCAL = true\nINBOUND_SCHEDD_HOSTS = " + me +
               "(east) gw2.home\nOUTBOUND_SCHEDD_HOSTS = " + me +
               "\nEXCLUDE_USERS = mallory\nINCLUDE_CLASSES = batch small\n" + moreHome +
               "[multicluster east]\nINBOUND_SCHEDD_HOSTS = in1.east in2.east\nOUTBOUND_SCHEDD_HOSTS = "
               "out.east "
               "in1.east\nSCALE_ACROSS = main\n"
               "[multicluster west]\nOUTBOUND_SCHEDD_HOSTS = out.west\nSCALE_ACROSS = yes\n";
    }
};

TEST_F(Multicluster, UpBitChangesUnderItsLockAndIsMarkedChangedEveryTime) {
    auto* c = new ZvMCluster(string("east"));
    c->get_ref("test");
    EXPECT_FALSE(c->changed(ZvMCluster::kUpField));
    EXPECT_EQ(c->set_cluster_up(1), 1);
    EXPECT_TRUE(c->changed(ZvMCluster::kUpField));
    c->clearChanged();
    EXPECT_EQ(c->set_cluster_up(1), 0);
    EXPECT_TRUE(c->changed(ZvMCluster::kUpField));  // marked although unchanged
    EXPECT_EQ(c->flags, ZvMCluster::FLAG_UP);
    EXPECT_TRUE(c->flagIsSet(ZvMCluster::FLAG_UP | ZvMCluster::FLAG_MAIN));
    EXPECT_FALSE(c->flagIsSet(ZvMCluster::FLAG_MAIN));
    EXPECT_EQ(c->set_cluster_up(0), 1);
    EXPECT_EQ(c->set_cluster_up(0), 0);
    EXPECT_EQ(c->flags, 0);
    // Other bits survive; writers and readers on several threads see whole words.
    c->setFlags(ZvMCluster::FLAG_MAIN | ZvMCluster::FLAG_SCALE_ACROSS, true);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([c, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2)
                    c->set_cluster_up(i % 2);
                else
                    EXPECT_TRUE(c->flagIsSet(ZvMCluster::FLAG_MAIN));
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(c->flagWord() & ~ZvMCluster::FLAG_UP, ZvMCluster::FLAG_MAIN | ZvMCluster::FLAG_SCALE_ACROSS);
    // Without a central manager queue, draining and unblocking change nothing.
    c->drainNegotiator();
    c->unBlockNegotiator();
    EXPECT_EQ(c->centralManagerQueue(), nullptr);
    c->rel_ref("test");
}

TEST_F(Multicluster, ScaleAcrossTestsReadTheLocalDescriptionOnlyWhenConfigured) {
    struct Case {
        int setting;
        bool description;
        int flags;
        bool local, main;
    } cases[] = {
        {0, true, ZvMCluster::FLAG_SCALE_ACROSS, false, false},  // not configured: both false
        {0, true, ZvMCluster::FLAG_MAIN, false, false},
        {1, false, 0, false, false},
        {1, true, 0, false, false},
        {1, true, ZvMCluster::FLAG_SCALE_ACROSS, true, false},
        {1, true, ZvMCluster::FLAG_MAIN | ZvMCluster::FLAG_SCALE_ACROSS, false, true},  // main, not local
        {1, true, ZvMCluster::FLAG_MAIN, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << k.setting << " flags " << k.flags);
        ZvCluster c;
        c.multicluster = k.setting;
        if (k.description) {
            auto* m = new ZvMCluster(string("home"));
            m->get_ref("test");
            m->flags = k.flags;
            c.setMCluster(m);
            m->rel_ref("test");
        }
        EXPECT_EQ(c.isScaleAcrossLocal(), k.local);
        EXPECT_EQ(c.isScaleAcrossMain(), k.main);
    }
}

TEST_F(Multicluster, StanzasGiveTheClustersTheirSchedulersAndThisMachineItsRoles) {
    ZmDaemon d;
    ScheddMulticluster& mc = d.multiclusterPart();
    // Nothing is configured before a LOCAL stanza.
    load(d, "[multicluster east]\nINBOUND_SCHEDD_HOSTS = in1.east\n");
    EXPECT_FALSE(mc.configured());
    EXPECT_FALSE(mc.isJoinedCluster(string("east")));
    EXPECT_FALSE(mc.amIGatewayMachine());
    EXPECT_FALSE(ZvCluster::thisCluster()->isScaleAcrossMain());

    load(d, threeClusters());
    ASSERT_TRUE(mc.configured());
    EXPECT_STREQ(mc.localClusterName().c_str(), "home");
    std::vector<string> joined = mc.joinedClusters();
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_STREQ(joined[0].c_str(), "east");
    EXPECT_STREQ(joined[1].c_str(), "west");
    EXPECT_TRUE(mc.isJoinedCluster(string("west")));
    EXPECT_FALSE(mc.isJoinedCluster(string("home")));
    EXPECT_FALSE(mc.isJoinedCluster(string("north")));

    // Inbound for east only (the qualified host word), outbound, a gateway.
    EXPECT_TRUE(mc.amIInboundMachine(string("east")));
    EXPECT_FALSE(mc.amIInboundMachine(string("west")));
    EXPECT_TRUE(mc.amIOutboundMachine());
    EXPECT_TRUE(mc.amIGatewayMachine());

    struct ListCase {
        const char* cluster;
        int rc;  // 0 found
        std::vector<std::string> inbound;
    } lists[] = {
        {"east", 0, {"in1.east", "in2.east"}},
        {"west", 3, {}},   // no inbound schedulers
        {"north", 2, {}},  // not a cluster of the configuration
    };
    for (const ListCase& k : lists) {
        SCOPED_TRACE(k.cluster);
        std::vector<string> got;
        string error;
        int rc = mc.getRemoteInboundScheddList(string(k.cluster), got, error);
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(rc != 0, error.length() > 0);
        ASSERT_EQ(got.size(), k.inbound.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_STREQ(got[i].c_str(), k.inbound[i].c_str());
    }
    // Mail and files for east go to each of its schedulers once, inbound first.
    std::vector<string> all;
    ASSERT_EQ(mc.getRemoteScheddList(string("east"), all), 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_STREQ(all[2].c_str(), "out.east");
    std::vector<string> none;
    EXPECT_EQ(mc.getRemoteScheddList(string("north"), none), 1);

    // Peers by host: the outbound scheduler of east is east's, not west's.
    Machine* outEast = Machine::get_machine("out.east");
    Machine* in1 = Machine::get_machine("in1.east");
    Machine* stranger = Machine::get_machine("stranger.example");
    EXPECT_TRUE(mc.isOutboundScheddOf(string("east"), outEast));
    EXPECT_FALSE(mc.isInboundScheddOf(string("east"), outEast));
    EXPECT_TRUE(mc.isInboundScheddOf(string("east"), in1));
    EXPECT_TRUE(mc.isOutboundScheddOf(string("east"), in1));
    EXPECT_FALSE(mc.isOutboundScheddOf(string("west"), outEast));
    EXPECT_STREQ(mc.clusterOfSchedd(Machine::get_machine("out.west")).c_str(), "west");
    EXPECT_STREQ(mc.clusterOfSchedd(stranger).c_str(), "");

    // The scale-across roles and the up bit of a new cluster.
    EXPECT_STREQ(mc.scaleAcrossMainCluster().c_str(), "east");
    EXPECT_FALSE(mc.isScaleAcrossMain());
    ZvMCluster* west = ZvMCluster::locate(string("west"));
    ASSERT_NE(west, nullptr);
    EXPECT_EQ(west->flagWord(), ZvMCluster::FLAG_SCALE_ACROSS | ZvMCluster::FLAG_UP);
    // A reconfiguration keeps the up bit and takes the new role.
    west->set_cluster_up(0);
    load(d, threeClusters() + "[multicluster south]\n");
    EXPECT_EQ(west->flagWord(), ZvMCluster::FLAG_SCALE_ACROSS);
    west->rel_ref("test");
    EXPECT_EQ(mc.joinedClusters().size(), 3u);
    // A disabled part answers nothing.
    mc.disable(true);
    EXPECT_FALSE(mc.isJoinedCluster(string("east")));
    EXPECT_FALSE(mc.amIInboundMachine(string("east")));
    mc.disable(false);
}

TEST_F(Multicluster, IncludeAndExcludeListsOfTheLocalStanzaAdmitJobs) {
    ZmDaemon d;
    ScheddMulticluster& mc = d.multiclusterPart();
    load(d, threeClusters("INCLUDE_GROUPS = grpA\nEXCLUDE_GROUPS = grpB\n"));
    struct Case {
        const char* user;
        const char* group;
        const char* klass;
        bool user_ok, group_ok, class_ok;
    } cases[] = {
        {"ann", "grpA", "batch", true, true, true},
        {"mallory", "grpA", "batch", false, true, true},  // excluded user
        {"ann", "grpB", "batch", true, false, true},      // excluded group
        {"ann", "grpC", "small", true, false, true},      // not on the include list
        {"ann", "grpA", "long", true, true, false},       // class not included
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.user << " " << k.group << " " << k.klass);
        Job* j = mt::makeJob();
        j->get_ref("test");
        j->credential()->user_name = k.user;
        for (Step* st = j->getFirstStep(); st; st = j->getNextStep(st)) {
            st->stepVars()->setRareText(&StepVarsRare::group, k.group);
            st->stepVars()->class_name = k.klass;
        }
        string msg;
        EXPECT_EQ(mc.checkClusterUserExcludeInclude(j, msg) == 0, k.user_ok) << msg.c_str();
        EXPECT_EQ(msg.length() > 0, !k.user_ok);
        msg = "";
        EXPECT_EQ(mc.checkClusterGroupExcludeInclude(j, msg) == 0, k.group_ok) << msg.c_str();
        msg = "";
        EXPECT_EQ(mc.checkClusterClassExcludeInclude(j, msg) == 0, k.class_ok) << msg.c_str();
        j->rel_ref("test");
    }
}

TEST_F(Multicluster, StepClustersByNameComeFromTheLocalDescription) {
    ZmDaemon d;
    Job* j = mt::makeJob();
    j->get_ref("test");
    auto* s = dynamic_cast<ZmStep*>(j->getFirstStep());
    ASSERT_NE(s, nullptr);
    ZmStep::cursor_t cur = nullptr;
    // Not configured: nothing is added.
    s->addStepCluster(string("east"));
    EXPECT_EQ(s->firstStepCluster(cur), nullptr);

    load(d, threeClusters());
    s->addStepClusters(
        std::vector<string>{string("east"), string("north"), string("west"), string("east"), string("home")});
    std::vector<std::string> names;
    for (ZvMCluster* c = s->firstStepCluster(cur); c; c = s->nextStepCluster(cur))
        names.push_back(c->name.c_str());
    EXPECT_EQ(names,
              (std::vector<std::string>{"east", "west"}));  // unknown and local ones are no remote clusters

    s->markClusterStates(Step::PENDING);
    for (ZvMCluster* c = s->firstStepCluster(cur); c; c = s->nextStepCluster(cur))
        EXPECT_EQ(s->clusterAttribute(cur)->state, Step::PENDING);
    s->removeStepClusters(std::vector<string>{string("north"), string("east")});
    ASSERT_NE(s->firstStepCluster(cur), nullptr);
    EXPECT_STREQ(s->firstStepCluster(cur)->name.c_str(), "west");
    s->removeStepCluster(string("west"));
    EXPECT_EQ(s->firstStepCluster(cur), nullptr);
    // Removing from a step without a list does nothing.
    auto* other = dynamic_cast<ZmStep*>(j->getNextStep(s));
    other->removeStepClusters(std::vector<string>{string("east")});
    other->markClusterStates(Step::IDLE);
    EXPECT_EQ(other->stepClusterList(), nullptr);
    j->rel_ref("test");
}

TEST_F(Multicluster, JoinedClusterSchedulerIsRootOnASchedulerHostOfAJoinedCluster) {
    ZmDaemon d;
    load(d, threeClusters());
    struct Case {
        const char* host;
        unsigned uid;
        bool allowed;
    } cases[] = {
        {"out.east", 0, true},          {"in2.east", 0, true},
        {"out.west", 0, true},          {"out.east", 65534, false},  // a user there
        {"gw2.home", 0, false},                                      // a scheduler of this cluster
        {"stranger.example", 0, false},
    };
    for (const Case& k : cases) {
        MemoryRecordStream s;
        s.peer_authenticated = true;
        s.peer_uid = k.uid;
        string why;
        EXPECT_EQ(d.senderAllowed(SenderRule::JoinedClusterScheduler, s, Machine::get_machine(k.host), &why),
                  k.allowed)
            << k.host << " uid " << k.uid;
        EXPECT_EQ(why.length() > 0, !k.allowed);
    }
    // Without multicluster nobody is one.
    load(d, "");
    MemoryRecordStream s;
    s.peer_authenticated = true;
    s.peer_uid = 0;
    EXPECT_FALSE(d.senderAllowed(SenderRule::JoinedClusterScheduler, s, Machine::get_machine("out.east")));
}

// The job's cluster file entries are taken relative to its initial directory, each
// name of a "local, remote" pair on its own; a peer's name must then lie inside that
// directory, taken as text (".." and "." resolved).
TEST(ClusterFileNames, EntriesResolveAgainstTheInitialDirectoryAndPeersWriteOnlyInsideIt) {
    installZmFactories();
    struct Case {
        const char* entry;
        const char* resolved;
        bool inputInside;   // the remote name, written here for an input file
        bool outputInside;  // the local name, written at home for an output file
    } cases[] = {
        {"in.txt", "/w/job/in.txt", true, true},
        {"a.txt, b.txt", "/w/job/a.txt, /w/job/b.txt", true, true},
        {" /w/job/sub/a ,sub/b", "/w/job/sub/a, /w/job/sub/b", true, true},
        {"a, /w/job", "/w/job/a, /w/job", true, true},
        {"a, ../other/b", "/w/job/a, /w/job/../other/b", false, true},
        {"/etc/passwd, b", "/etc/passwd, /w/job/b", true, false},
        {"a, /w/job/../job2/b", "/w/job/a, /w/job/../job2/b", false, true},
        {"a, /w/jobber/b", "/w/job/a, /w/jobber/b", false, true},
        {"a, /w/job/./x/../b", "/w/job/a, /w/job/./x/../b", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.entry);
        auto* job = static_cast<ZmJob*>(ZmJob::createZmJob());
        job->get_ref("test");
        Step* s = ZmStep::createZmStep();
        auto* vars = new StepVars();
        vars->iwd = "/w/job";
        s->stepVars(vars);
        job->addStep(s);
        job->cluster_input_files_.push_back(k.entry);
        job->cluster_output_files_.push_back(k.entry);
        job->resolveRemoteClusterFiles();
        EXPECT_EQ(std::string(job->cluster_input_files_[0].c_str()), k.resolved);
        EXPECT_EQ(job->clusterFileOutside(true).length() == 0, k.inputInside);
        EXPECT_EQ(job->clusterFileOutside(false).length() == 0, k.outputInside);
        job->rel_ref("test");
    }
    // Without an initial directory nothing is inside; a relative name never is.
    EXPECT_FALSE(zv::pathInside("/a/b", ""));
    EXPECT_FALSE(zv::pathInside("a/b", "/a"));
    EXPECT_TRUE(zv::pathInside("/a//b/", "/a"));
    EXPECT_EQ(std::string(zv::normalisedPath("/../a/./b//..").c_str()), "/a");
}

}  // namespace
