// Remote commands end to end on two clusters (remote_clusters.h): zvremote in east
// names a job of west; east's scheduler forwards it (142) to west's inbound
// scheduler, which passes it to west's central manager stand-in (38, 39, 40) or
// answers it (queries); the return data comes back through east's scheduler (136)
// to zvremote's port. Refusals: a command that names another user than its caller,
// a cluster that is not configured or has no inbound scheduler, a scheduler that is
// not an outbound scheduler of the cluster it claims, and one that is not inbound
// for the issuing cluster. A remote checkpoint's update comes back (146, then 136).
#include <string>

#include "remote_clusters.h"

namespace {

using zvtest::readFile;
using zvtest::waitFor;

class RemoteCommands : public zvtest::RemoteClusters {
protected:
    void startWithJob() {
        ASSERT_NO_FATAL_FAILURE(spoolJob(west, 1, 2));
        ASSERT_NO_FATAL_FAILURE(startBoth());
        ASSERT_TRUE(has(west, "cm.rec", "25 SendAllJobs to wsc jobs=1")) << cmRec(west);
    }
};

TEST_F(RemoteCommands, HoldQueryAndCancelReachTheOtherClusterAndTheirOutcomeComesBack) {
    ASSERT_NO_FATAL_FAILURE(startWithJob());

    // Hold: the remote form of ScheddHold at west's central manager, JobFlags to
    // west's scheduler, "sent" with code 1 back to the command.
    Run hold = zvremote({"-c", "west", "hold", "wsc.1.0"}, &users.owner);
    EXPECT_EQ(hold.status, 1) << hold.out;
    EXPECT_NE(hold.out.find("rc = 1"), std::string::npos) << hold.out;
    EXPECT_NE(hold.out.find("The remote command has been sent to the central manager in cluster west."),
              std::string::npos)
        << hold.out;
    EXPECT_TRUE(has(west, "cm.rec", "40 ScheddHold remote from wsc user=" + users.owner.name)) << cmRec(west);
    EXPECT_TRUE(has(west, "cm.rec", "40 ScheddHold wsc.1.0 by " + users.owner.name + " done")) << cmRec(west);
    EXPECT_TRUE(has(west, "cm.rec", "4 JobFlags wsc.1.0 flags=10 to wsc answer=1")) << cmRec(west);

    // Query of the job at west's central manager: the job's steps listed.
    Run query = zvremote({"-c", "west", "query", "jobs", "wsc.1"}, &users.owner);
    EXPECT_EQ(query.status, 0) << query.out;
    EXPECT_NE(query.out.find("job wsc.1.0 " + users.owner.name), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("job wsc.1.1 " + users.owner.name), std::string::npos) << query.out;
    // The same query answered by the inbound scheduler itself (it holds the job).
    Run here = zvremote({"-c", "west", "query", "jobs", "-t", "wsc", "wsc.1"}, &users.owner);
    EXPECT_EQ(here.status, 0) << here.out;
    EXPECT_NE(here.out.find("job wsc.1.0 " + users.owner.name), std::string::npos) << here.out;
    EXPECT_NE(here.out.find("job wsc.1.1 " + users.owner.name), std::string::npos) << here.out;

    // Cancel of the second step: JobRemove to west's scheduler.
    Run cancel = zvremote({"-c", "west", "cancel", "wsc.1.1"}, &users.owner);
    EXPECT_EQ(cancel.status, 1) << cancel.out;
    EXPECT_TRUE(has(west, "cm.rec", "39 ScheddCancel wsc.1.1 by " + users.owner.name + " done"))
        << cmRec(west);
    EXPECT_TRUE(has(west, "cm.rec", "8 Removed wsc.1.1")) << cmRec(west);

    // Another user's hold reaches the central manager, which refuses it step by step.
    Run other = zvremote({"-c", "west", "hold", "wsc.1.0"}, &users.other);
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_TRUE(has(west, "cm.rec", "40 ScheddHold wsc.1.0 by " + users.other.name + " refused"))
        << cmRec(west);
}

TEST_F(RemoteCommands, RefusalsReachTheCommandAndNothingIsPassedOn) {
    ASSERT_NO_FATAL_FAILURE(startWithJob());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        // The record names a user other than its caller: refused by east at once.
        {"forged user", {"-A", "root:0", "-c", "west", "hold", "wsc.1.0"}, 1, "refused the command (ack -1)"},
        {"unknown cluster",
         {"-c", "north", "hold", "wsc.1.0"},
         254,
         "2512-260 The remote cluster \"north\" is not configured."},
        // A query kind that does not exist: west answers -1, east says so.
        {"unknown query",
         {"-c", "west", "query", "kind", "999"},
         254,
         "2539-851 An error occurred processing the remote command in this cluster."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Run r = zvremote(k.args, &users.owner);
        EXPECT_EQ(r.status, k.status) << r.out;
        EXPECT_NE(r.out.find(k.text), std::string::npos) << r.out;
    }
    EXPECT_EQ(cmRec(west).find("ScheddHold remote"), std::string::npos) << cmRec(west);
}

// A remote checkpoint: west's inbound scheduler orders it (94) from the job's
// scheduler, whose update (here: the step is not found, so it cannot start) goes back
// to the inbound scheduler as RemoteCkptUpdate (146) and from there, as checkpoint
// return data through east's scheduler (136), to the waiting command.
TEST_F(RemoteCommands, ARemoteCheckpointsUpdateComesBackToTheCommand) {
    ASSERT_NO_FATAL_FAILURE(startWithJob());
    Run ck = zvremote({"-c", "west", "checkpoint", "-w", "-t", "wsc", "wsc.1.7"}, &users.owner);
    EXPECT_EQ(ck.status, 0) << ck.out;
    EXPECT_NE(ck.out.find("checkpoint wsc.1.7 event"), std::string::npos) << ck.out;
    EXPECT_NE(ck.out.find("Request to checkpoint job step wsc.1.7 is ignored, job step not found."),
              std::string::npos)
        << ck.out;
    EXPECT_NE(ck.out.find("is returning a CkptUpdate to the local outbound Schedd."), std::string::npos)
        << ck.out;
}

// West's view of east: the scheduler that forwards is not east's outbound one there,
// or west's scheduler is not inbound for east. Nothing reaches west's manager.
struct SenderCase {
    const char* what;
    bool notInbound;
    const char* text;
};

class RemoteCommandSenders : public RemoteCommands, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(RemoteCommandSenders, AreRefusedAndTheCommandLearnsWhy) {
    const SenderCase& k = GetParam();
    if (k.notInbound)
        west.localInbound = "wcm";
    else
        east.seenOutbound = "ecm";
    ASSERT_NO_FATAL_FAILURE(startWithJob());
    Run r = zvremote({"-c", "west", "hold", "wsc.1.0"}, &users.owner);
    EXPECT_EQ(r.status, 254) << r.out;
    EXPECT_NE(r.out.find(k.text), std::string::npos) << r.out;
    EXPECT_EQ(cmRec(west).find("ScheddHold remote"), std::string::npos) << cmRec(west);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteCommandSenders,
    ::testing::Values(SenderCase{"forwarder not outbound", false,
                                 "2539-851 An error occurred processing the remote command in this cluster."},
                      SenderCase{"not inbound for east", true,
                                 "2512-258 Remote Schedd Zorv_schedd is not configured as an inbound_hosts"}),
    [](const ::testing::TestParamInfo<SenderCase>& i) {
        return i.param.notInbound ? "NotInbound" : "NotOutbound";
    });

// A job query in the listing's "-s" form: west runs its zvq with one argument word
// per id and returns what it printed; an id that zvq would read as an option is
// refused before anything runs.
TEST_F(RemoteCommands, TheListingRunsZvqWithOneWordPerIdAndRefusesOptionLikeIds) {
    ASSERT_EQ(::symlink((kBuild + "/platform/zvq/zvq").c_str(), dir.file("west/bin/zvq").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(startWithJob());
    Run r = zvremote({"-c", "west", "query", "jobs", "-s", "wsc.1.1"}, &users.owner);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("wsc.1.1 " + users.owner.name + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wsc.1.0 "), std::string::npos) << r.out;

    Run bad = zvremote({"-c", "west", "query", "jobs", "-s", "wsc.1.0", "-h"}, &users.owner);
    EXPECT_EQ(bad.status, 255) << bad.out;
    EXPECT_NE(bad.out.find("2539-833"), std::string::npos) << bad.out;
}

// West maps the requesting user through its CLUSTER_USER_MAPPER: a name it prints
// replaces the user's; a name unknown here, or any exit other than 0 (also with a
// name printed) or a signal, fails the command with the text returned.
struct MapperCase {
    const char* name;
    const char* script;  // %o: the owner, %x: the other user
    int status;
    const char* expect;  // in zvremote's output, or "cm:" and a line of west's record
};

class RemoteUserMapper : public RemoteCommands, public ::testing::WithParamInterface<MapperCase> {};

TEST_P(RemoteUserMapper, DecidesWhoTheCommandRunsAs) {
    const MapperCase& k = GetParam();
    std::string body = k.script;
    for (auto [mark, with] :
         {std::pair<std::string, std::string>{"%o", users.owner.name}, {"%x", users.other.name}})
        for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark))
            body.replace(at, 2, with);
    std::string mapper = dir.file("west/bin/mapper");
    zvtest::writeFile(mapper, "#!/bin/sh\n" + body + "\n");
    ::chmod(mapper.c_str(), 0755);
    west.extra = "CLUSTER_USER_MAPPER = " + mapper + "\n";
    ASSERT_NO_FATAL_FAILURE(startWithJob());
    Run r = zvremote({"-c", "west", "hold", "wsc.1.0"}, &users.owner);
    EXPECT_EQ(r.status, k.status) << r.out;
    std::string expect = k.expect;
    for (auto [mark, with] :
         {std::pair<std::string, std::string>{"%o", users.owner.name}, {"%x", users.other.name}})
        for (size_t at = expect.find(mark); at != std::string::npos; at = expect.find(mark))
            expect.replace(at, 2, with);
    if (expect.rfind("cm:", 0) == 0)
        EXPECT_TRUE(has(west, "cm.rec", expect.substr(3))) << cmRec(west);
    else
        EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteUserMapper,
    ::testing::Values(MapperCase{"MapsToAnotherUser", "[ \"$1\" = %o ] && [ \"$2\" = east ] && echo %x", 1,
                                 "cm:40 ScheddHold wsc.1.0 by %x refused"},
                      MapperCase{"UnknownName", "echo nosuchuser_zv", 247,
                                 "2539-847 The mapped user name nosuchuser_zv is not a valid user"},
                      MapperCase{"NonZeroExit", "echo %o; exit 3", 247, "2539-832 The user mapper program"},
                      MapperCase{"Signal", "echo %o; kill -9 $$", 247, "2539-832 The user mapper program"}),
    [](const ::testing::TestParamInfo<MapperCase>& i) { return std::string(i.param.name); });

}  // namespace
