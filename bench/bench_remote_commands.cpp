// Commands and distributions between two clusters on virtual hosts (the scheduler
// tests' remote_clusters.h: east and west, each with its central manager stand-in and
// scheduler, joined over plain MUNGE-authenticated connections).
//
// Remote command round trip: zvremote -T in east holds a step of west (RemoteCmd 135 to
// east's scheduler, ScheddRemoteCmd 142 to west's, ScheddHold 40 to west's central
// manager, RemoteReturnCmd 136 back through east's scheduler to zvremote's port):
// the time from sending the command to the first return data, and the command's run
// (start to exit). Beside it, the same hold issued inside west: zvhold on west's
// scheduler host, start to exit.
//
// Distribution: DistributeJob (173) of one job of east to two clusters (west, and
// "north", a second name for west's scheduler) and the two job maps stored
// (SendJobMap 108 each), through the stand-in's control lines: from the first line
// sent to the last answer. Beside it, one local JobArrived of such a job: zvsubmit in
// east (start to exit), and the same three control lines for a job that does not
// exist (the control path's own cost).
// Usage: bench_remote_commands [rounds]   (default 20). Run as root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "remote_clusters.h"

namespace {

using Clock = std::chrono::steady_clock;
int gRounds = 20;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void print(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    std::printf("%-52s median %8.2f ms  (min %.2f, p90 %.2f, max %.2f, n=%zu)\n", what, v[v.size() / 2],
                v.front(), v[v.size() * 9 / 10], v.back(), v.size());
}

class MulticlusterBench : public zvtest::RemoteClusters {
protected:
    // A program in a host of the cluster as the test owner: its run in ms, its output.
    double runAs(const Cluster& c, const std::string& host, std::vector<std::string> argv, std::string& out) {
        std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(users.owner.uid),
                                         "--regid=" + std::to_string(users.owner.gid), "--init-groups", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        std::string file = dir.file(c.name + "/run." + std::to_string(++runs) + ".out");
        auto t0 = Clock::now();
        zvtest::Child p(hosts.inHost(host, full), env(c), file);
        int st = p.exitCode(std::chrono::seconds(60));
        double took = ms(t0, Clock::now());
        out = zvtest::readFile(file);
        return st >= 0 ? took : -1;
    }
};

TEST_F(MulticlusterBench, RemoteCommandRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(spoolJob(west, 1, 1));
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_TRUE(has(west, "cm.rec", "25 SendAllJobs to wsc jobs=1")) << cmRec(west);
    const std::string remote = kBuild + "/platform/zvremote/zvremote";
    const std::string zvhold = kBuild + "/platform/usercmd/zvhold";
    std::vector<double> trip, remoteRun, localRun;
    for (int r = 0; r < gRounds; ++r) {
        std::string out;
        double run =
            runAs(east, east.schedd, {remote, "-T", "-W", "30", "-c", "west", "hold", "wsc.1.0"}, out);
        size_t at = out.find("first return data after ");
        ASSERT_NE(at, std::string::npos) << out;
        trip.push_back(std::atof(out.c_str() + at + 24));
        remoteRun.push_back(run);
        double local = runAs(west, west.schedd,
                             {zvhold, "-h", "localhost", "-p", std::to_string(scheddPort), "wsc.1.0"}, out);
        ASSERT_GE(local, 0) << out;
        localRun.push_back(local);
    }
    print("remote hold, sent to first return data", trip);
    print("remote hold, zvremote start to exit", remoteRun);
    print("local hold in west, zvhold start to exit", localRun);
}

TEST_F(MulticlusterBench, DistributionToTwoClustersWithBothMapsStored) {
    // A second name for west's scheduler, so that east distributes to two clusters.
    east.extra = "";
    for (int k = 1; k <= gRounds; ++k) ASSERT_NO_FATAL_FAILURE(spoolJob(east, k, 1, true));
    ASSERT_NO_FATAL_FAILURE(writeConfig(east, west));
    {
        // The north stanza on east's configuration only.
        std::string cfg = zvtest::readFile(dir.file("east/Zorv_config"));
        cfg +=
            "[multicluster north]\nINBOUND_SCHEDD_HOSTS = nsc\nOUTBOUND_SCHEDD_HOSTS = nsc\nHOST_ADDRESSES = "
            "nsc=" +
            hosts.address(west.schedd) + "\n";
        zvtest::writeFile(dir.file("east/Zorv_config"), cfg);
        zvtest::Child conf({kBuild + "/configurator/Zorv_configurator"}, env(east),
                           dir.file("east/configurator.out"));
        ASSERT_EQ(conf.exitCode(), 0) << zvtest::readFile(dir.file("east/configurator.out"));
    }
    ASSERT_NO_FATAL_FAILURE(writeConfig(west, east));
    ASSERT_NO_FATAL_FAILURE(start(east));
    ASSERT_NO_FATAL_FAILURE(start(west));
    ASSERT_TRUE(has(east, "cm.rec", "25 SendAllJobs to esc jobs=" + std::to_string(gRounds))) << cmRec(east);
    std::vector<double> dist, empty, submit;
    for (int k = 1; k <= gRounds; ++k) {
        const std::string id = "esc." + std::to_string(k);
        auto t0 = Clock::now();
        std::string a = control(east, "distribute esc " + id + " west,north");
        std::string b = control(east, "jobmap esc west " + id + " west-map west-cred");
        std::string c = control(east, "jobmap esc north " + id + " north-map north-cred");
        dist.push_back(ms(t0, Clock::now()));
        ASSERT_EQ(a, "173 DistributeJob answer=0\n");
        ASSERT_EQ(b, "108 SendJobMap answer=1\n");
        ASSERT_EQ(c, "108 SendJobMap answer=1\n");
        // The same lines for no job: the control path alone.
        const std::string none = "esc.9" + std::to_string(k);
        t0 = Clock::now();
        control(east, "distribute esc " + none + " west,north");
        control(east, "jobmap esc west " + none + " west-map west-cred");
        control(east, "jobmap esc north " + none + " north-map north-cred");
        empty.push_back(ms(t0, Clock::now()));
    }
    // One local JobArrived of a one-step job: zvsubmit in east.
    const std::string prog = dir.file("east/bin/prog.sh");
    zvtest::writeFile(prog, "#!/bin/sh\necho ran\n");
    ::chmod(prog.c_str(), 0755);
    const std::string jcf = dir.file("east/job.cmd");
    zvtest::writeFile(jcf, "[job]\nname = one\nnotification = never\n[step a]\nexecutable = " + prog + "\n");
    ::chmod(jcf.c_str(), 0644);
    for (int r = 0; r < gRounds; ++r) {
        std::string out;
        double took = runAs(
            east, east.schedd,
            {kBuild + "/platform/submit/zvsubmit", "-h", "localhost", "-p", std::to_string(scheddPort), jcf},
            out);
        ASSERT_GE(took, 0) << out;
        submit.push_back(took);
    }
    print("DistributeJob to 2 clusters + 2 job maps stored", dist);
    print("the same control lines for no job", empty);
    print("local JobArrived (zvsubmit start to exit)", submit);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gRounds = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
