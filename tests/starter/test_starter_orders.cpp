// Orders reaching a running serial step: the state each one leaves, the signal the
// task gets, and the exit timer's SIGKILL for a task that ignores them.
#include "orders_harness.h"

namespace zvtest {
namespace {

TEST_P(StepOrderTable, OrderEndsTheStepInItsState) { checkOrder(); }

// The orders that signal: kill, remove, vacate (the others: test_starter_ends).
INSTANTIATE_TEST_SUITE_P(Orders, StepOrderTable, ::testing::Range(0, 3), orderCaseName);

}  // namespace
}  // namespace zvtest
