// Jobs that home's central manager sends away, between two clusters' real
// schedulers (two_clusters.h): a move (MoveJob 143 from the stand-in's "move" line)
// sends an Idle job to east as RemoteJob (137, "zvmovejob"), where it runs; east's
// acceptance comes back as return data and home removes its copy (RemoveMovedJob
// 144, the owner mailed). A move that east refuses gives the job back: its hold is
// released and it can be moved again. A distribution (DistributeJob 173) sends a
// distributing copy to each named cluster and reports the one it cannot serve as
// DistributeFail (183); the taken cluster's job map is then stored. A job for a
// cluster whose first inbound scheduler is the sender itself is taken over there, or
// refused there by its mapper or filters.
// Many cases over two or three clusters of real daemons: the program has a quarter of an
// hour (ZV_TEST_LONG).
// The threads of the hand-over, the moves and the sends run under TSan too
// (ZV_TEST_LABEL_CONCURRENCY).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "ZmModel.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "model/StepVars.h"
#include "store/JobQueue.h"
#include "two_clusters.h"
#include "zm_spool.h"

namespace {

using zvtest::occurrences;
using zvtest::readFile;
using zvtest::waitFor;

class ClusterJobMoves : public zvtest::TwoClusters {
protected:
    // Both clusters up; lines go into the east cluster's configuration, stanza
    // lines into each cluster's own stanza (both configurations).
    void startBoth(const std::string& eastExtra = "", std::map<std::string, std::string> stanzaLines = {}) {
        startHomeAndEast(eastExtra, stanzas("home", stanzaLines), stanzas("east", stanzaLines));
    }
    // A job of home for home (no cluster named), announced to home's central
    // manager, where no machine can run it: it waits Idle.
    std::string localJob(const std::string& cls = "small") {
        std::string path = dir.file("local" + std::to_string(++locals_) + ".cmd");
        zvtest::writeFile(path, "[job]\nname = mover\nnotification = never\n[step a]\nexecutable = " +
                                    dir.file("prog.sh") + "\nclass = " + cls + "\n");
        ::chmod(path.c_str(), 0644);
        std::string out;
        EXPECT_EQ(submit(users.owner, "home", path, out), 0) << out;
        std::string id = jobIdOf(out);
        EXPECT_TRUE(cmHas("home", "7 JobArrived " + id + " from")) << cmRec("home");
        return id;
    }
    std::string control(const std::string& cluster, const std::string& line) {
        return zvtest::controlSocket(file(cluster, "cm/negotiator.ctl"), line);
    }
    // Changes the job of home's job queue with the key (home's scheduler stopped).
    void rewriteHomeJob(int key, const std::function<void(ZmJob*)>& change) {
        zvtest::useZmSpool();
        // A step's cluster list names registered clusters, as the scheduler's are.
        for (const char* n : {"east", "west"}) {
            if (ZvMCluster* c = ZvMCluster::locate(n)) {
                c->rel_ref("test");
                continue;
            }
            auto* c = new ZvMCluster(n);
            c->get_ref("test");
            ZvMCluster::add(c);
            c->rel_ref("test");
        }
        JobQueue q(
            file("home", "spool/job_queue").c_str(), O_RDWR, 0660, [](void*, const char*) {}, nullptr, 2);
        auto* job = dynamic_cast<ZmJob*>(q.fetch(key));
        ASSERT_NE(job, nullptr);
        job->get_ref("test");
        change(job);
        EXPECT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    // The first step's clusters as the spool gives them back: "name:job map:credential
    // map " each.
    std::string homeStepClusters(int key) {
        std::string out;
        rewriteHomeJob(key, [&](ZmJob* job) {
            auto* s = dynamic_cast<ZmStep*>(job->getFirstStep());
            StepClusterList* list = s ? s->stepClusterList() : nullptr;
            StepClusterList::cursor_t c = nullptr;
            while (list)
                if (StepClusterList::AttributedAssociation* a = list->associations.next(c))
                    out += std::string(a->object->name.c_str()) + ":" +
                           std::string(a->attribute->job_map.begin(), a->attribute->job_map.end()) + ":" +
                           std::string(a->attribute->credential_map.begin(),
                                       a->attribute->credential_map.end()) +
                           " ";
                else
                    break;
        });
        return out;
    }
    int locals_ = 0;
};

TEST_F(ClusterJobMoves, AnIdleJobMovesToEastRunsThereAndLeavesHome) {
    eastNode = true;
    ASSERT_NO_FATAL_FAILURE(startBoth());
    std::string id = localJob();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(control("home", "move scha " + id + " east home cma 0"), "143 MoveJob answer=-1\n");

    // Sent by home's scheduler (it is home's outbound scheduler) and run in east.
    EXPECT_TRUE(logHas("home", "Job " + id + " assigned to remote inbound Schedd schb.")) << log("home");
    ASSERT_TRUE(cmHas("east", "7 JobArrived " + id + " from")) << cmRec("east") << log("home");
    EXPECT_TRUE(logHas("east", "Job " + id + " has been submitted to cluster \"east\"")) << log("east");
    EXPECT_TRUE(logHas("east", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("east");
    // Home removes its copy once east took the job, and tells the owner.
    EXPECT_TRUE(logHas("home", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("home");
    EXPECT_TRUE(waitFor([&] {
        return mailsAt("home").find("Your job has been moved to cluster east.") != std::string::npos;
    })) << log("home");
    // The hold of a move that succeeded is not released.
    EXPECT_EQ(cmRec("home").find("40 ScheddHold from scha type=3 steps=- jobs=" + id), std::string::npos)
        << cmRec("home");
}

TEST_F(ClusterJobMoves, AMoveThatEastRefusesGivesTheJobBackToHome) {
    // East takes no job of home's owner: its receiver refuses the job after the first reply.
    ASSERT_NO_FATAL_FAILURE(startBoth("", {{"east", "EXCLUDE_USERS = " + users.owner.name + "\n"}}));
    std::string id = localJob();
    ASSERT_FALSE(id.empty());
    const std::string released = "40 ScheddHold from scha type=3 steps=- jobs=" + id;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(control("home", "move scha " + id + " east home cma 0"), "143 MoveJob answer=-1\n");
        EXPECT_TRUE(logHas("east", "is excluded from cluster", round)) << log("east");
        // Released twice: where the send failed, and when east's refusal comes back.
        EXPECT_TRUE(waitFor([&] {
            return occurrences(cmRec("home"), released) >= static_cast<size_t>(2 * round);
        })) << cmRec("home")
            << log("home");
    }
    // The job stays in home, not moving any more (the second move was not refused as
    // one under way), and east dropped its copy.
    EXPECT_EQ(log("home").find("2512-388"), std::string::npos) << log("home");
    EXPECT_EQ(log("home").find("TERMINATE_JOB: Job " + id), std::string::npos) << log("home");
    EXPECT_EQ(cmRec("east").find("7 JobArrived " + id), std::string::npos) << cmRec("east");
    EXPECT_EQ(control("home", "move scha " + id + " east home cma 0"), "143 MoveJob answer=-1\n");
    EXPECT_TRUE(logHas("east", "is excluded from cluster", 3)) << log("east");
}

// A scale-across job of home (its record and scale-across step written into home's
// job queue) is distributed to east, to west (whose only inbound scheduler refuses
// every connection) and to north (no joined cluster). East takes a copy; west is
// reported once the sends give up, north at once. Job maps: east's and its
// credential map are stored in the spool; west, without a job map, is dropped when
// the job is read back; a job map of none empties east's, which then goes too.
TEST_F(ClusterJobMoves, ADistributionSendsCopiesReportsFailuresAndKeepsTheJobMapsThatCame) {
    const std::string wide = "[class wide]\nALLOW_SCALE_ACROSS = true\n";
    const std::map<std::string, std::string> roles = {{"home", "SCALE_ACROSS = main\n"},
                                                      {"east", "SCALE_ACROSS = yes\n"}};
    // West's scheduler host has the address of home's central manager host, where
    // nothing listens on the scheduler port.
    const std::string west =
        "[multicluster west]\nINBOUND_SCHEDD_HOSTS = wsc\nOUTBOUND_SCHEDD_HOSTS = wsc\n"
        "SCALE_ACROSS = yes\nHOST_ADDRESSES = wsc=" +
        hosts.address("cma") + "\n";
    ASSERT_NO_FATAL_FAILURE(writeConfig("home", wide, stanzas("home", roles) + west));
    ASSERT_NO_FATAL_FAILURE(writeConfig("east", wide, stanzas("east", roles)));
    ASSERT_NO_FATAL_FAILURE(start("east"));
    ASSERT_NO_FATAL_FAILURE(start("home"));
    std::string id = localJob("wide");
    ASSERT_FALSE(id.empty());
    int key = std::stoi(id.substr(id.rfind('.') + 1));
    stopSchedd("home");
    ASSERT_NO_FATAL_FAILURE(rewriteHomeJob(key, [&](ZmJob* job) {
        auto* ci = new ClusterInfo();
        ci->submitting_cluster = ci->sending_cluster = "home";
        ci->submitting_user = users.owner.name.c_str();
        job->clusterInfo(ci);
        job->getFirstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
    }));
    ASSERT_NO_FATAL_FAILURE(startSchedd("home"));

    EXPECT_EQ(control("home", "distribute scha " + id + " east,west,north"), "173 DistributeJob answer=0\n");
    ASSERT_TRUE(cmHas("east", "7 JobArrived " + id + " from")) << cmRec("east") << log("home");
    EXPECT_TRUE(cmHas("home", "183 DistributeFail " + id + ".0 cluster=north reason=0 from scha"))
        << cmRec("home");
    EXPECT_TRUE(waitFor(
        [&] {
            return cmRec("home").find("183 DistributeFail " + id + ".0 cluster=west reason=0") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << cmRec("home") << log("home");
    EXPECT_EQ(cmRec("home").find("DistributeFail " + id + ".0 cluster=east"), std::string::npos)
        << cmRec("home");
    // The original stays in home, its steps listing the clusters taken.
    struct Map {
        const char* cluster;
        const char* job;
        const char* cred;
        const char* answer;
    } maps[] = {
        {"east", "east-map", "east-cred", "108 SendJobMap answer=1\n"},
        {"north", "north-map", "-", "108 SendJobMap answer=0\n"},
    };
    for (const Map& m : maps)
        EXPECT_EQ(
            control("home", std::string("jobmap scha ") + m.cluster + " " + id + " " + m.job + " " + m.cred),
            m.answer)
            << m.cluster;
    EXPECT_EQ(log("home").find("TERMINATE_JOB: Job " + id), std::string::npos) << log("home");

    // Read back from the spool (as at a restart): east with both maps; west, which
    // got no job map, is gone.
    stopSchedd("home");
    EXPECT_EQ(homeStepClusters(key), "east:east-map:east-cred ");
    ASSERT_NO_FATAL_FAILURE(startSchedd("home"));
    EXPECT_EQ(control("home", "jobmap scha west " + id + " west-map -"), "108 SendJobMap answer=0\n");
    // A job map of none empties east's (its credential map stays until the read).
    EXPECT_EQ(control("home", "jobmap scha east " + id + " - -"), "108 SendJobMap answer=1\n");
    stopSchedd("home");
    EXPECT_EQ(homeStepClusters(key), "");
}

// Home's scheduler is listed first among east's inbound schedulers: a job for east
// is handed over without a connection. It is mapped (home's user mapper), re-parsed
// as the mapped owner, its input file copied here, and queued where it is, announced
// to home's central manager; east never sees it.
TEST_F(ClusterJobMoves, AJobForAClusterWhoseFirstInboundSchedulerIsThisOneIsTakenOverHere) {
    std::string mapper = dir.file("mapper.sh");
    zvtest::writeFile(mapper, "#!/bin/sh\n[ \"$2\" = home ] || exit 3\n[ \"$1\" = " + users.owner.name +
                                  " ] && echo " + users.other.name + "\nexit 0\n");
    ::chmod(mapper.c_str(), 0755);
    const std::string mc =
        "[multicluster home]\nLOCAL = true\nINBOUND_SCHEDD_HOSTS = scha\n"
        "OUTBOUND_SCHEDD_HOSTS = scha\n[multicluster east]\nINBOUND_SCHEDD_HOSTS = scha schb\n"
        "OUTBOUND_SCHEDD_HOSTS = schb\nHOST_ADDRESSES = schb=" +
        hosts.address("schb") + "\n";
    ASSERT_NO_FATAL_FAILURE(writeConfig("home", "CLUSTER_USER_MAPPER = " + mapper + "\n", mc));
    ASSERT_NO_FATAL_FAILURE(writeConfig("east"));
    ASSERT_NO_FATAL_FAILURE(start("east"));
    ASSERT_NO_FATAL_FAILURE(start("home"));
    // Its cluster input file is copied here, between its two names, as the mapped owner.
    const std::string work = dir.file("work");
    ::mkdir(work.c_str(), 0777);
    ::chmod(work.c_str(), 0777);
    zvtest::writeFile(work + "/in_home.txt", "input for east\n");
    ::chmod((work + "/in_home.txt").c_str(), 0644);
    std::string out;
    ASSERT_EQ(submit(users.owner, "home",
                     jobFile("east", "cluster input file = in_home.txt, in_east.txt\n",
                             "initial directory = " + work + "\n"),
                     out),
              0)
        << out;
    std::string id = jobIdOf(out);
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_TRUE(cmHas("home", "7 JobArrived " + id + " from scha")) << cmRec("home") << log("home");
    EXPECT_EQ(readFile(work + "/in_east.txt"), "input for east\n") << log("home");
    struct stat st {};
    EXPECT_EQ(::stat((work + "/in_east.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, users.other.uid);
    EXPECT_TRUE(logHas("home", "Job " + id + " assigned to remote inbound Schedd scha.")) << log("home");
    EXPECT_TRUE(logHas("home", "mapped user name " + users.owner.name + " from cluster home to user name " +
                                   users.other.name + "."))
        << log("home");
    EXPECT_EQ(log("home").find("TERMINATE_JOB: Job " + id), std::string::npos) << log("home");
    EXPECT_EQ(log("east").find("RemoteJobCmd: job " + id), std::string::npos) << log("east");
}

// The same hand-over refused at each of its checks: the user mapper, the user
// filter before the re-parse, the class filter of the acceptance after it. A
// submitted job is ended and its submitter told why; a moved job is given back to
// home (its hold released, its move mark restored, so it can be moved again).
struct LocalRefusal {
    const char* name;
    const char* mapperExit;  // the user mapper's exit code ("" no mapper)
    const char* stanza;      // lines of home's own stanza (%u: the owner's name)
    bool move;               // the job is moved there by home's central manager
    const char* said;        // what the submitter or home's log shows (%u as above)
};
class LocalHandOver : public ClusterJobMoves, public ::testing::WithParamInterface<LocalRefusal> {};

TEST_P(LocalHandOver, RefusedHereEndsTheJobOrGivesTheMoveBack) {
    const LocalRefusal& k = GetParam();
    std::string extra;
    if (*k.mapperExit) {
        std::string mapper = dir.file("mapper.sh");
        zvtest::writeFile(mapper, "#!/bin/sh\necho " + users.other.name + "\nexit " + k.mapperExit + "\n");
        ::chmod(mapper.c_str(), 0755);
        extra = "CLUSTER_USER_MAPPER = " + mapper + "\n";
    }
    auto owner = [&](std::string t) {
        if (size_t at = t.find("%u"); at != std::string::npos) t.replace(at, 2, users.owner.name);
        return t;
    };
    const std::string stanza = owner(k.stanza), said = owner(k.said);
    const std::string mc =
        "[multicluster home]\nLOCAL = true\nINBOUND_SCHEDD_HOSTS = scha\n"
        "OUTBOUND_SCHEDD_HOSTS = scha\n" +
        stanza +
        "[multicluster east]\nINBOUND_SCHEDD_HOSTS = scha schb\n"
        "OUTBOUND_SCHEDD_HOSTS = schb\nHOST_ADDRESSES = schb=" +
        hosts.address("schb") + "\n";
    ASSERT_NO_FATAL_FAILURE(writeConfig("home", extra, mc));
    ASSERT_NO_FATAL_FAILURE(writeConfig("east"));
    ASSERT_NO_FATAL_FAILURE(start("east"));
    ASSERT_NO_FATAL_FAILURE(start("home"));
    std::string id;
    if (k.move) {
        id = localJob();
        ASSERT_FALSE(id.empty());
        const std::string released = "40 ScheddHold from scha type=3 steps=- jobs=" + id;
        for (size_t round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(control("home", "move scha " + id + " east home cma 0"), "143 MoveJob answer=-1\n");
            EXPECT_TRUE(logHas("home", said, round)) << log("home");
            EXPECT_TRUE(waitFor([&] { return occurrences(cmRec("home"), released) >= round; }))
                << cmRec("home") << log("home");
        }
        EXPECT_EQ(log("home").find("2512-388"), std::string::npos) << log("home");
        EXPECT_EQ(log("home").find("TERMINATE_JOB: Job " + id), std::string::npos) << log("home");
    } else {
        std::string out;
        submit(users.owner, "home", jobFile("east"), out, {"-W", "30"}, std::chrono::seconds(45));
        id = jobIdOf(out);
        ASSERT_FALSE(id.empty()) << out;
        EXPECT_NE(out.find(said), std::string::npos) << out << log("home");
        EXPECT_TRUE(logHas("home", "TERMINATE_JOB: Job " + id + " is terminating.")) << log("home");
        EXPECT_EQ(cmRec("home").find("7 JobArrived " + id), std::string::npos) << cmRec("home");
    }
    // Refused on the hand-over's own thread; east never saw the job.
    EXPECT_TRUE(logHas("home", "RemoteOnLocalOutboundTransaction::do_command(): " + said)) << log("home");
    EXPECT_EQ(log("home").find("assigned to remote inbound Schedd scha"), std::string::npos) << log("home");
    EXPECT_EQ(log("east").find("RemoteJobCmd: job " + id), std::string::npos) << log("east");
}

INSTANTIATE_TEST_SUITE_P(
    Checks, LocalHandOver,
    ::testing::Values(LocalRefusal{"MapperFails", "1", "", false, "2539-832 The user mapper program"},
                      LocalRefusal{"UserExcluded", "", "EXCLUDE_USERS = %u\n", false,
                                   "The user %u is excluded from cluster \"home\""},
                      LocalRefusal{"ClassExcluded", "", "EXCLUDE_CLASSES = small\n", false,
                                   "The class small is excluded from cluster"},
                      LocalRefusal{"MovedClassExcluded", "", "EXCLUDE_CLASSES = small\n", true,
                                   "The class small is excluded from cluster"}),
    [](const ::testing::TestParamInfo<LocalRefusal>& i) { return std::string(i.param.name); });

}  // namespace
