// Orders that end a running serial step otherwise: reject, complete and a hard
// limit, each in its state, the task ended by the exit timer's SIGKILL.
#include "orders_harness.h"

namespace zvtest {
namespace {

TEST_P(StepOrderTable, OrderEndsTheStepInItsState) { checkOrder(); }

INSTANTIATE_TEST_SUITE_P(Ends, StepOrderTable, ::testing::Range(3, 6), orderCaseName);

}  // namespace
}  // namespace zvtest
