// The starter's inbound command table on its node daemon socket: every command is
// held to the listener its senders reach, and commands that order a job manager are
// closed, never run, while the starter has none (a prestarted starter).
#include "TransAction.h"
#include "cmds/StepCmds.h"
#include "frame/SingleThread.h"
#include "model/Job.h"
#include "net/Machine.h"
#include "orders_harness.h"
#include "stream/ZvStream.h"
#include "test_users.h"

namespace zvtest {
namespace {

using StarterCommands = StarterHarness;

// One command with no data; the one-int answer when asked for, else -1.
int send(const std::string& path, int command, bool answered) {
    return request(
        path, command, [](ZvStream&) { return 1; }, answered ? INT_REPLY : NO_REPLY);
}

// SendJob 88 asked of the starter: its job, then its process id.
class AskJob : public OutboundTransAction {
public:
    AskJob() : OutboundTransAction(CMD_SendJobStep, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = ZV_ROUTE_STARTER;
    }
    void do_command() override {
        stream->encode();
        result = stream->endofrecord(TRUE);
        if (!result) return;
        stream->decode();
        stream->setRouteFlag(0x54000058);
        job = Job::createNew();
        job->get_ref("test");
        Element* e = job;
        result = stream->skiprecord() && Element::route_decode(*stream, e) && stream->route(pid);
    }
    int reInit(int) override { return 0; }
    Job* job = nullptr;
    int pid = -1;
};

TEST_F(StarterCommands, SendJobAnswersWithTheStartersJobAndPid) {
    TestUsers users;
    ZV_REQUIRE(users.ok(), "test users: " + users.why());
    writeConfig();
    startFake({"-i", "north.3", "-k", "north.3.0", "-J", sleepingJob(users.owner.name)});
    Child& s = startStarter(stepArgs("north.3.0"));
    ASSERT_TRUE(logHas(s.pid(), "Main task program started"));
    // The step carries this machine's status: its machines decode as the model's.
    Machine::_allocFcn = [](const char* name) -> Machine* { return new ZvMachine(name); };
    auto* t = new AskJob();
    t->get_ref("test");
    SynchronousQueue q((comm() + "/." + std::to_string(s.pid()) + "_startd_sun").c_str(), ZV_STREAM_SOCKET);
    EXPECT_EQ(q.send(t), 1);
    ASSERT_NE(t->job, nullptr);
    EXPECT_STREQ(t->job->id().c_str(), "north.3");
    ASSERT_NE(t->job->getFirstStep(), nullptr);
    EXPECT_STREQ(t->job->getFirstStep()->id().c_str(), "north.3.0");
    EXPECT_EQ(t->pid, s.pid());
    t->job->rel_ref("test");
    t->rel_ref("test");
    s.signal(SIGINT);
    EXPECT_EQ(s.exitCode(), 0);
}

TEST_F(StarterCommands, EachCommandOnlyOnItsListener) {
    // A prestarted starter: no step, so no job manager yet.
    writeConfig();
    startFake();
    Child& s = startStarter(stepArgs(""));
    ASSERT_TRUE(eventsHave("available " + std::to_string(s.pid()))) << events();
    std::string path = comm() + "/." + std::to_string(s.pid()) + "_startd_sun";
    EXPECT_EQ(send(path, 75, true), 1) << "Ping answers 1";
    struct Case {
        int command;
        const char* says;
    } cases[] = {
        {31,
         "Command 31 (Query) from uid 0 on the node daemon socket refused: it is taken only on the child "
         "socket."},
        // The administrator prolog reports a failed start here: root passes the filter.
        {87,
         "Command 87 (StarterFailure) arrived while the starter has no job manager; the connection is "
         "closed."},
        {122,
         "(TaskInstancePidsUpdateCmd) from uid 0 on the node daemon socket refused: it is taken only on the "
         "child socket."},
        {168,
         "(SendTaskStatusCmd) from uid 0 on the node daemon socket refused: it is taken only on the MPICH "
         "master port."},
        {89,
         "Command 89 (CompleteJob) arrived while the starter has no job manager; the connection is closed."},
        {237,
         "Command 237 (RejectJobCmd) arrived while the starter has no job manager; the connection is "
         "closed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        send(path, c.command, false);
        EXPECT_TRUE(logHas(s.pid(), c.says)) << starterLog(s.pid());
    }
    // The starter goes on serving after every refusal.
    EXPECT_EQ(send(path, 75, true), 1);
    s.signal(SIGINT);
    EXPECT_EQ(s.exitCode(), 0);
}

}  // namespace
}  // namespace zvtest
