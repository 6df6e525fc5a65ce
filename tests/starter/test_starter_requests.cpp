// Requests that reach a running serial step: QueryJob 31 on the step's child socket
// answers its owner (or root) with the whole job and the end marker, never another
// user; MoveSpoolJobsCmd 156 on the node daemon socket records the new scheduler
// host in the step's status file and acknowledges.
#include "orders_harness.h"

namespace zvtest {
namespace {

using StepRequests = StepOrders;

TEST_F(StepRequests, QueryAnswersTheStepsOwnerOnly) {
    RunningStep r = startRunning();
    ASSERT_TRUE(r.ok) << events();
    struct Case {
        const char* who;
        const TestUser* user;  // null: root
        std::string answer;
    } cases[] = {
        {"owner", &users->owner, "job=west.12 step=west.12.0 end=9\n"},
        {"root", nullptr, "job=west.12 step=west.12.0 end=9\n"},
        {"another user", &users->other, "refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        std::string out = dir.file(std::string("query.") + c.who);
        std::vector<std::string> args = {kFakeStartd, "query", r.child};
        std::unique_ptr<Child> q =
            c.user ? TestUsers::runAs(*c.user, args, env(), out) : std::make_unique<Child>(args, env(), out);
        q->exitCode();
        EXPECT_EQ(readFile(out), c.answer) << starterLog(r.starter->pid());
    }
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
    EXPECT_EQ(finalState(), 13) << "the queries left the step running until the order";
}

TEST_F(StepRequests, MoveSpoolJobsRecordsTheNewSchedulerHost) {
    RunningStep r = startRunning();
    ASSERT_TRUE(r.ok) << events();
    int ack = request(
        r.path, 156,
        [](ZvStream& s) {
            string host("newschedd.example");
            return s.route(host);
        },
        INT_REPLY);
    EXPECT_EQ(ack, 1);
    StatusFile f(dir.file("execute"), "west.12.0");
    std::string host;
    EXPECT_EQ(f.restore(107, host), StatusFile::Ok);
    EXPECT_EQ(host, "newschedd.example");
    r.starter->signal(SIGINT);
    EXPECT_EQ(r.starter->exitCode(), 0);
}

}  // namespace
}  // namespace zvtest
