// The real resource manager as a peer in a region of virtual hosts: on "rmhost" the
// resource manager, the central manager stand-in, the region manager and the
// scheduler; node daemons on "nodea" (two subnets) and "nodeb". A job submitted to
// the scheduler shows in QueryJobs and follows its states there; `ip link set ...
// down` on a node interface turns that adapter down at the resource manager as at
// the central manager; a node daemon killed outright is taken down by the liveness
// monitor; the commands of other daemons are refused from a node.
#include <signal.h>
#include <sys/stat.h>

#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "region_cluster.h"
#include "test_users.h"

using namespace zvtest;

namespace {

class ResMgrRegion : public RegionCluster {
protected:
    void SetUp() override {
        for (const char* f : {"log/ResourceMgrLog", "log/SchedLog"}) shown.push_back(f);
        realStarter = true;
        bringUpWest(
            "MACHINE_UPDATE_INTERVAL = 5\nRESOURCE_MGR_DEBUG = 0x20000020000\nSCHEDD_DEBUG = 0x100000\n"
            "SCHEDD_INTERVAL = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n",
            "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = true\nSTARTD = false\n");
    }
    void startResMgr() {
        start("rmhost", "resmgr", daemon("resmgr/Zorv_resource_mgr", "rmhost"));
        ASSERT_TRUE(rmLogHas("ready: stream port")) << "resource manager not ready";
    }
    // zv_outsched run on a host against the resource manager; its output.
    std::string outsched(const std::string& from, std::vector<std::string> args) {
        std::vector<std::string> a{build + "/platform/outsched/zv_outsched", "-h", hosts.address("rmhost"),
                                   "-p", std::to_string(rmPort)};
        a.insert(a.end(), args.begin(), args.end());
        std::string out;
        run(from, a, &out);
        return out;
    }
    std::string machines() { return outsched("rmhost", {"query", "machines", "-f", "1"}); }
    bool rmShowsAdapter(const std::string& machine, const std::string& address, int heartbeat) {
        return waitFor([&] { return adapterHeartbeat(machines(), machine, address) == heartbeat; },
                       std::chrono::seconds(20));
    }
    std::string rmLog() { return log("ResourceMgrLog"); }
    bool rmLogHas(const std::string& s, size_t times = 1) { return logHas("ResourceMgrLog", s, times); }
};

TEST_F(ResMgrRegion, AdaptersFollowALinkGoingDownAndASilentNodeIsTakenDown) {
    startResMgr();
    startCm("rmhost");
    startRegMgr("rmhost");
    startStartd("nodea");
    startStartd("nodeb");
    const std::string a0 = hosts.address("nodea"), b0 = hosts.address("nodeb");
    // The region manager announced itself from its own address and is the region's.
    ASSERT_TRUE(rmLogHas("REGION_MGR_NOTIFY: Received new region manager rmhost for region west."));
    EXPECT_TRUE(waitFor([&] {
        return outsched("rmhost", {"query", "regions", "-f", "1"})
                   .find("140001=west 140002=rmhost 17120=1 17122=3") != std::string::npos;
    })) << outsched("rmhost", {"query", "regions", "-f", "1"});
    // Both nodes report in and every interface beats.
    for (const char* n : {"nodea", "nodeb"})
        ASSERT_TRUE(rmLogHas(std::string("Marking startd available in machine object for ") + n)) << n;
    ASSERT_TRUE(rmShowsAdapter("nodea", a0, 1)) << machines();
    ASSERT_TRUE(rmShowsAdapter("nodea", a1, 1)) << machines();
    ASSERT_TRUE(rmShowsAdapter("nodeb", b0, 1)) << machines();

    // nodea's second interface goes down: that adapter alone, at both managers.
    ASSERT_TRUE(hosts.setLink("nodea", "eth1", false));
    EXPECT_TRUE(rmShowsAdapter("nodea", a1, 2)) << machines();
    EXPECT_EQ(adapterHeartbeat(machines(), "nodea", a0), 1) << machines();
    EXPECT_TRUE(cmShows("rmhost", "nodea", "nodea=HB_UP " + a0 + "=HB_UP " + a1 + "=HB_DOWN"))
        << cmHeartbeat("rmhost", "nodea");
    ASSERT_TRUE(hosts.setLink("nodea", "eth1", true));
    EXPECT_TRUE(rmShowsAdapter("nodea", a1, 1)) << machines();

    // nodeb's node daemon is killed outright: the monitor takes the machine down.
    ASSERT_NE(child("nodeb", "startd"), nullptr);
    child("nodeb", "startd")->signal(SIGKILL);
    EXPECT_TRUE(rmLogHas("resd_machine nodeb down"));
    EXPECT_TRUE(rmLogHas("Startd on machine nodeb is down"));
    EXPECT_TRUE(waitFor([&] {
        return machineLine(machines(), "nodeb").find(" startd=Down ") != std::string::npos;
    })) << machines();
    EXPECT_EQ(rmLog().find("resd_machine nodea down"), std::string::npos);
}

TEST_F(ResMgrRegion, CommandsOfOtherDaemonsAreRefusedFromANode) {
    startResMgr();
    startRegMgr("rmhost");
    startStartd("nodea");
    ASSERT_TRUE(rmLogHas("Marking startd available in machine object for nodea"));
    // nodea is a node of the region, neither its region manager nor a scheduler host.
    struct Case {
        int command;
        const char* refusal;
    } cases[] = {
        {CMD_HeartbeatStatus, "(HeartbeatStatus) from nodea"},
        {CMD_RegMgrNotifyStartd, "(RegMgrNotifyStartd) from nodea"},
        {CMD_RegionMgrInfo, "(RegionMgrInfo) from nodea"},
        {CMD_ScheddReset, "(ScheddReset) from nodea"},
        {CMD_RmApiEvent, "(RmApiEvent) from nodea"},
    };
    for (const Case& c : cases) {
        sendFrom("nodea", "rmhost", rmPort, c.command, {});
        EXPECT_TRUE(rmLogHas(c.refusal)) << c.command;
    }
    // The same region manager report from the region manager host is taken.
    size_t taken =
        occurrences(rmLog(), "REGION_MGR_UPDATE: update timestamp for region manager machine rmhost");
    sendFrom("rmhost", "rmhost", rmPort, CMD_RegionMgrInfo, {});
    EXPECT_TRUE(rmLogHas("REGION_MGR_UPDATE: update timestamp for region manager machine rmhost", taken + 1));
}

TEST_F(ResMgrRegion, SubmittedJobFollowsItsStatesInQueries) {
    ZV_REQUIRE(::geteuid() == 0, "root, for the test users");
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    startResMgr();
    startCm("rmhost");
    startRegMgr("rmhost");
    start("rmhost", "schedd", daemon("schedd/Zorv_schedd", "rmhost"));
    startStartd("nodea");
    ASSERT_TRUE(logHas("SchedLog", "Setting job key range to 00010000"));
    ASSERT_TRUE(rmLogHas("Marking startd available in machine object for nodea"));
    ASSERT_TRUE(logHas("StartLog", "ready: stream port"));
    // The stand-in knows its machines from the configuration: no matching until the
    // node has reached it and the job has been seen waiting.
    const std::string ctl = dir.file("rmhost") + "/negotiator.ctl";
    ASSERT_EQ(controlSocket(ctl, "pause"), "ok\n");
    ASSERT_TRUE(
        waitFor([&] { return controlSocket(ctl, "machine nodea").find(" context ") != std::string::npos; },
                std::chrono::seconds(20)))
        << "the node's machine did not reach the central manager";
    std::string jcf = dir.file("job.cmd");
    writeFile(jcf, "[job]\nname = nsjob\n[step one]\nexecutable = /bin/true\ninitial directory = /tmp\n");
    ::chmod(jcf.c_str(), 0644);
    // Into the host as root, then the owner's identity.
    std::string out;
    ASSERT_EQ(run("rmhost",
                  {"/usr/bin/setpriv", "--reuid=" + std::to_string(users.owner.uid),
                   "--regid=" + std::to_string(users.owner.gid), "--init-groups",
                   build + "/platform/submit/zvsubmit", "-h", hosts.address("rmhost"), "-p",
                   std::to_string(scheddPort), jcf},
                  &out),
              0)
        << out;
    // The scheduler's AddJob reaches the store: the job of rmhost, its step Idle.
    std::string jobs;
    ASSERT_TRUE(waitFor([&] {
        jobs = outsched("nodea", {"query", "jobs", "-f", "1"});
        return jobs.find("job rmhost.") != std::string::npos && jobs.find(" Idle") != std::string::npos;
    })) << jobs;
    std::string job = jobs.substr(4, jobs.find(' ', 4) - 4);
    std::string step = jobs.substr(jobs.find("step ") + 5);
    step = step.substr(0, step.find(' '));
    // The stand-in matches the step on nodea, whose node daemon runs it through the
    // real starter as its owner: the store follows the step to its end and drops the
    // job when the scheduler does.
    ASSERT_EQ(controlSocket(ctl, "resume"), "ok\n");
    controlSocket(ctl, "match");
    EXPECT_TRUE(rmLogHas("ZV: Step " + step + ": state change")) << rmLog();
    EXPECT_TRUE(rmLogHas("->Running(new)")) << rmLog();
    EXPECT_TRUE(rmLogHas("->Completed(new)")) << rmLog();
    EXPECT_TRUE(rmLogHas("Job " + job + " removed from jobpath"));
    jobs = outsched("nodea", {"query", "jobs", "-f", "1"});
    EXPECT_EQ(jobs.find("step " + step), std::string::npos) << jobs;
    EXPECT_NE(jobs.find("end "), std::string::npos) << jobs;
    EXPECT_NE(rmLog().find("received event ZVR_JOB_STATE_CHANGE_EVENT"), std::string::npos);
    EXPECT_NE(rmLog().find("received event ZVR_JOB_DELETE_EVENT"), std::string::npos);
}

}  // namespace
