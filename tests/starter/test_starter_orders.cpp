// Orders reaching a running serial step: the state each one leaves, the signal the
// task gets, and the exit timer's SIGKILL for a task that ignores them.
#include "orders_harness.h"

namespace zvtest {
namespace {

class StepOrderTable : public StepOrders, public ::testing::WithParamInterface<int> {};

TEST_P(StepOrderTable, OrderEndsTheStepInItsState) {
    {
        const OrderCase& c = orderCases()[static_cast<size_t>(GetParam())];
        SCOPED_TRACE(c.name);
        RunningStep r = startRunning();
        ASSERT_TRUE(r.ok) << events();
        c.send(r);
        EXPECT_EQ(r.starter->exitCode(), 0);
        EXPECT_EQ(finalState(), c.state) << events();
        EXPECT_NE(events().find(c.says), std::string::npos) << events();
        std::string seen = trace("signals");
        if (*c.signal) {
            EXPECT_EQ(seen.substr(0, seen.find('\n')), c.signal) << seen;
        }
        EXPECT_NE(starterLog(r.starter->pid()).find("Sending signal 9 to the serial process"), std::string::npos)
            << "the exit timer ends a task that ignores the order";
        EXPECT_TRUE(waitFor([&] { return processesOf(users->owner) == 0; })) << "no process of the step is left\n" << psOf(users->owner);
    }
}

// The orders that signal: kill, remove, vacate (the others: test_starter_ends).
INSTANTIATE_TEST_SUITE_P(Orders, StepOrderTable, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); });

}  // namespace
}  // namespace zvtest
