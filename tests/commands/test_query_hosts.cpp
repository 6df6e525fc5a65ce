// zvrq and zvrstatus across machines: the resource manager, the central manager
// stand-in and the scheduler on "rmhost", node daemons on "nodea" and "nodeb", each
// a namespace host of its own. The commands run in a host as test users and find the
// resource manager through the configuration. Every host reads its machine files
// below <COMM>/machine, its own directory: nodea sees a tree with two memory nodes,
// the others the real files.
#include <sys/stat.h>
#include <unistd.h>

#include "region_cluster.h"
#include "test_users.h"

using namespace zvtest;

namespace {

class QueryHosts : public RegionCluster {
protected:
    void SetUp() override {
        ZV_REQUIRE(::geteuid() == 0, "root, for the namespace hosts and the test users");
        ZV_REQUIRE(users.ok(), "test users: " + users.why());
        for (const char* f : {"log/ResourceMgrLog", "log/SchedLog"}) shown.push_back(f);
        bringUp({"rmhost", "nodea", "nodeb"});
        if (HasFatalFailure() || IsSkipped()) return;
        writeMachineTree(dir.file("nodea") + "/machine");
        for (const char* h : {"rmhost", "nodeb"})
            ASSERT_EQ(::symlink("/", (dir.file(h) + "/machine").c_str()), 0) << h;
        writeConfig("MACHINE_READER_ROOT = " + dir.file("comm") +
                        "/machine\nSCHEDD_DEBUG = 0x100000\n"
                        "SCHEDD_INTERVAL = 1\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n",
                    "rmhost",
                    hosts.stanza("rmhost",
                                 "CENTRAL_MANAGER = true\nRESOURCE_MANAGER = true\nSCHEDD_HOST = "
                                 "true\nSTARTD = false\nREGION = west\n") +
                        hosts.stanza("nodea", "REGION = west\nRSET_SUPPORT = affinity\n") +
                        hosts.stanza("nodeb", "REGION = west\n"));
        if (HasFatalFailure()) return;
        start("rmhost", "resmgr", daemon("resmgr/Zorv_resource_mgr", "rmhost"));
        ASSERT_TRUE(logHas("ResourceMgrLog", "ready: stream port")) << "resource manager not ready";
        startCm("rmhost");
        ASSERT_EQ(controlSocket(dir.file("rmhost") + "/negotiator.ctl", "pause"), "ok\n");
        start("rmhost", "schedd", daemon("schedd/Zorv_schedd", "rmhost"));
        startStartd("nodea");
        startStartd("nodeb");
        ASSERT_TRUE(logHas("SchedLog", "Setting job key range to 00010000"));
        for (const char* n : {"nodea", "nodeb"})
            ASSERT_TRUE(
                logHas("ResourceMgrLog", std::string("Marking startd available in machine object for ") + n))
                << n;
    }
    // A program run in a host as user u: its exit code, its output in *out.
    int runAs(const std::string& host, const TestUser& u, std::vector<std::string> argv, std::string* out) {
        std::vector<std::string> a{"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                   "--regid=" + std::to_string(u.gid), "--init-groups"};
        a.insert(a.end(), argv.begin(), argv.end());
        return run(host, a, out);
    }
    std::string command(const std::string& program) { return build + "/commands/" + program + "/" + program; }

    TestUsers users;
};

// zvrstatus lists the machine of every host, the same from each of them; -M shows
// nodea's two memory nodes as its node daemon read them, and nothing for the machine
// without affinity nor for rmhost, which runs no node daemon ('#').
TEST_F(QueryHosts, ZvrstatusListsTheMachineOfEveryHost) {
    std::string raw;
    ASSERT_TRUE(waitFor(
        [&] {
            runAs("nodeb", users.other, {command("zvrstatus"), "-r", "%n", "%sca", "%sta"}, &raw);
            return raw.find("nodea!") != std::string::npos && raw.find("nodeb!") != std::string::npos &&
                   raw.find("rmhost!") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << raw;
    EXPECT_EQ(raw, "nodea!0!1\nnodeb!0!1\nrmhost!1!0\n");
    for (const char* from : {"rmhost", "nodea"}) {
        std::string same;
        EXPECT_EQ(runAs(from, users.owner, {command("zvrstatus"), "-r", "%n", "%sca", "%sta"}, &same), 0);
        EXPECT_EQ(same, raw) << from;
    }

    std::string listing;
    EXPECT_EQ(runAs("nodea", users.other, {command("zvrstatus")}, &listing), 0) << listing;
    EXPECT_EQ(
        listing.rfind("Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
                      "nodea ",
                      0),
        0u)
        << listing;
    EXPECT_NE(listing.find("\nTotal Machines              3 machines"), std::string::npos) << listing;
    EXPECT_NE(listing.find("The Resource Manager is defined on rmhost\n\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("All machines on the machine_list are present.\n"), std::string::npos) << listing;

    std::string mcms;
    EXPECT_EQ(runAs("nodeb", users.other, {command("zvrstatus"), "-M"}, &mcms), 0) << mcms;
    EXPECT_EQ(mcms,
              "Machine               MCM details \n"
              "--------------------- -------------------------------------------------\n"
              "nodea\n"
              "             MCM0\n             Available Cpus: <0-3> (4)\n             Free Memory: 4096 kb\n"
              "             MCM1\n             Available Cpus: <4-7> (4)\n             Free Memory: 8192 kb\n"
              "nodeb\n\n"
              "rmhost#\n\n");
}

// A job zvsubmit sent from a node to the scheduler on rmhost, as its owner: zvrq in
// another host lists it with its owner, for any user and by owner.
TEST_F(QueryHosts, ZvrqListsAJobSubmittedFromAnotherHost) {
    std::string jcf = dir.file("job.cmd");
    writeFile(jcf, "[job]\nname = nsjob\n[step one]\nexecutable = /bin/true\ninitial directory = /tmp\n");
    ::chmod(jcf.c_str(), 0644);
    std::string out;
    ASSERT_EQ(runAs("nodea", users.owner,
                    {build + "/platform/submit/zvsubmit", "-h", hosts.address("rmhost"), "-p",
                     std::to_string(scheddPort), jcf},
                    &out),
              0)
        << out;
    std::string raw;
    ASSERT_TRUE(waitFor(
        [&] {
            runAs("nodeb", users.other, {command("zvrq"), "-r", "%id", "%o", "%jn", "%st"}, &raw);
            return raw.find("!nsjob!") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << raw;
    // One step, of the scheduler on rmhost.
    EXPECT_EQ(raw.rfind("rmhost.", 0), 0u) << raw;
    EXPECT_EQ(raw.find('\n'), raw.size() - 1) << raw;
    EXPECT_NE(raw.find(".0@rmhost!" + users.owner.name + "!nsjob!I\n"), std::string::npos) << raw;

    std::string listing;
    EXPECT_EQ(runAs("nodeb", users.other, {command("zvrq")}, &listing), 0) << listing;
    EXPECT_NE(listing.find("\nrmhost."), std::string::npos) << listing;
    EXPECT_NE(listing.find(" " + users.owner.name.substr(0, 10) + " "), std::string::npos) << listing;
    EXPECT_NE(
        listing.find("\n1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"),
        std::string::npos)
        << listing;
    std::string mine, theirs;
    EXPECT_EQ(runAs("rmhost", users.owner, {command("zvrq"), "-u", users.owner.name, "-r", "%jn"}, &mine), 0);
    EXPECT_EQ(mine, "nsjob\n");
    EXPECT_EQ(runAs("nodea", users.owner, {command("zvrq"), "-u", users.other.name}, &theirs), 0);
    EXPECT_EQ(theirs, "zvrq: There is currently no job status to report.\n");
}

}  // namespace
