// The transition table of the step state machine, row by row; see StepTransitions.h.
#include "StepTransitions.h"

#include "model/Status.h"
#include "model/Step.h"

namespace zv {
namespace {

// Turns a state or code into one bit, so a row can name several at once: B(2) | B(3) is 4 | 8 =
// 12. n must be 0 to 31, as a larger shift is undefined. The unsigned 1 lets n = 31 use the top
// bit.
constexpr uint32_t B(int n) { return 1u << n; }

// Rows name step states (S) and the machine status codes (M) that arrive.
using S = Step;
using M = Status;
using O = FsmOp;
// Adds the FsmOp scope, so the rows can give bare action names. The order within a row matters,
// because each action sees what the earlier ones did: SetMachine stands before CompletionCheck,
// TryToEnqueue and MarkRunning since these read the machine statuses.
#define A(op, arg) \
    FsmAction { O::op, arg }
// The None entry stops the loop in updateJobStatus(). A list shorter than FSM_MAX_ACTIONS should
// end with it, and a new row should follow the same pattern.
#define END \
    FsmAction { O::None, 0 }
// A list that stops at once. The row still matches, so the lookup ends there and no later row is
// tried: a step that is Idle and not interactive ignores REJECTED and VACATED, while an
// interactive one is removed.
#define NOTHING \
    { END }
// SetMachine's argument for "the code received".
constexpr int8_t RECEIVED = -1;

// States that share the rows for codes COMPLETED to SYSTEM_REMOVED.
constexpr uint32_t SHARED = B(S::PENDING) | B(S::STARTING) | B(S::RUNNING) | B(S::COMPLETE_PENDING) |
                            B(S::PREEMPTED) | B(S::PREEMPT_PENDING) | B(S::RESUME_PENDING);
// Codes of a machine that is (again) on its way to run the step.
constexpr uint32_t WAKE = B(M::PENDING) | B(M::READY) | B(M::SOME_RUNNING) | B(M::RUNNING) | B(M::PREEMPTED);

// First match wins: a state's own rows come before the shared ones.
const FsmRow kRows[] = {
    // Idle and Unexpanded
    {B(S::IDLE) | B(S::UNEXPANDED), B(M::REMOVED), false, {A(Remove, 0), END}, {A(Remove, 0), END}},
    {B(S::IDLE) | B(S::UNEXPANDED), B(M::REJECTED) | B(M::VACATED), false, {A(Remove, 0), END}, NOTHING},
    // Pending
    {B(S::PENDING),
     B(M::READY),
     false,
     {A(SetMachine, M::READY), A(MarkRunning, 0), END},
     {A(SetMachine, M::READY), A(TryToEnqueue, 0), END}},
    {B(S::PENDING),
     B(M::SOME_RUNNING) | B(M::RUNNING),
     false,
     {A(SwitchStarting, 0), END},
     {A(SwitchStarting, 0), END}},
    // Starting
    {B(S::STARTING),
     B(M::SOME_RUNNING) | B(M::RUNNING),
     false,
     {A(SetMachine, M::RUNNING), A(MarkRunning, 0), END},
     {A(SetMachine, M::RUNNING), A(MarkRunning, 0), END}},
    // Running
    {B(S::RUNNING),
     B(M::SYSTEM_REMOVED),
     false,
     {A(AppendZorvane, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(AppendZorvane, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END}},
    // Complete Pending
    {B(S::COMPLETE_PENDING), WAKE, false, {A(CompletionCheck, 0), END}, {A(CompletionCheck, 0), END}},
    // Reject Pending
    {B(S::REJECT_PENDING), WAKE, false, {A(Reject, 0), END}, {A(Reject, 0), END}},
    {B(S::REJECT_PENDING),
     B(M::COMPLETED),
     false,
     {A(SetMachine, M::IDLE), A(Reject, 0), END},
     {A(SetMachine, M::IDLE), A(Reject, 0), END}},
    {B(S::REJECT_PENDING),
     B(M::REJECTED) | B(M::VACATED),
     false,
     {A(CopyMessages, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::IDLE), A(Reject, 0), END}},
    {B(S::REJECT_PENDING),
     B(M::REMOVED) | B(M::SYSTEM_REMOVED),
     false,
     {A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::REMOVED), A(Remove, 0), END}},
    {B(S::REJECT_PENDING),
     B(M::TERMINATED),
     false,
     {A(CopyMessages, 0), A(Remove, 0), END},
     {A(Reject, 0), END}},
    // Remove Pending
    {B(S::REMOVE_PENDING), WAKE | B(M::TERMINATED), false, {A(Remove, 0), END}, {A(Remove, 0), END}},
    {B(S::REMOVE_PENDING),
     B(M::COMPLETED) | B(M::REJECTED) | B(M::REMOVED) | B(M::VACATED) | B(M::SYSTEM_REMOVED),
     false,
     {A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::REMOVED), A(Remove, 0), END}},
    // Vacate Pending
    {B(S::VACATE_PENDING), WAKE, false, {A(Vacate, 0), END}, {A(Vacate, 0), END}},
    {B(S::VACATE_PENDING),
     B(M::COMPLETED) | B(M::REJECTED) | B(M::VACATED),
     false,
     {A(CopyMessages, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::IDLE), A(Vacate, 0), END}},
    {B(S::VACATE_PENDING),
     B(M::REMOVED) | B(M::SYSTEM_REMOVED),
     false,
     {A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::REMOVED), A(Remove, 0), END}},
    {B(S::VACATE_PENDING),
     B(M::TERMINATED),
     false,
     {A(CopyMessages, 0), A(Remove, 0), END},
     {A(Vacate, 0), END}},
    // Preempted
    {B(S::PREEMPTED),
     B(M::PENDING) | B(M::READY),
     false,
     {A(SetMachine, RECEIVED), A(StepTo, S::RESUME_PENDING), END},
     {A(SetMachine, RECEIVED), A(StepTo, S::RESUME_PENDING), END}},
    {B(S::PREEMPTED),
     B(M::SOME_RUNNING) | B(M::RUNNING),
     false,
     {A(SetMachine, M::RUNNING), A(StepTo, S::RESUME_PENDING), A(Resume, 0), END},
     {A(SetMachine, M::RUNNING), A(StepTo, S::RESUME_PENDING), A(Resume, 0), END}},
    // Preempt Pending
    {B(S::PREEMPT_PENDING), B(M::READY), true, NOTHING, {A(SetMachine, M::READY), A(TryToEnqueue, 0), END}},
    {B(S::PREEMPT_PENDING),
     B(M::PREEMPTED),
     false,
     {A(SetMachine, M::PREEMPTED), A(SwitchPreempted, 0), END},
     {A(SetMachine, M::PREEMPTED), A(SwitchPreempted, 0), END}},
    // Resume Pending
    {B(S::RESUME_PENDING),
     B(M::PENDING) | B(M::READY),
     false,
     {A(SetMachine, RECEIVED), A(Resume, 0), END},
     {A(SetMachine, RECEIVED), A(Resume, 0), END}},
    {B(S::RESUME_PENDING),
     B(M::SOME_RUNNING) | B(M::RUNNING),
     false,
     {A(SetMachine, M::RUNNING), A(Resume, 0), END},
     {A(SetMachine, M::RUNNING), A(Resume, 0), END}},
    // Shared rows for codes COMPLETED to SYSTEM_REMOVED
    {SHARED,
     B(M::COMPLETED),
     false,
     {A(SetMachine, M::COMPLETED), A(CompletionCheck, 0), END},
     {A(SetMachine, M::COMPLETED), A(CompletionCheck, 0), END}},
    {SHARED,
     B(M::REJECTED),
     false,
     {A(CopyMessages, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::IDLE), A(StepTo, S::REJECT_PENDING), A(Reject, 0), END}},
    {SHARED,
     B(M::REMOVED),
     false,
     {A(CopyMessages, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::REMOVED), A(Remove, 0), END}},
    {SHARED, B(M::TERMINATED), false, {A(CopyMessages, 0), A(Remove, 0), END}, {A(Vacate, 0), END}},
    {SHARED,
     B(M::VACATED),
     false,
     {A(CopyMessages, 0), A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::IDLE), A(Vacate, 0), END}},
    {SHARED,
     B(M::SYSTEM_REMOVED),
     false,
     {A(SetMachine, M::REMOVED), A(Remove, 0), END},
     {A(SetMachine, M::REMOVED), A(Remove, 0), END}},
};

#undef A
#undef END
#undef NOTHING

// One forbidden combination; all three values must match. They are plain numbers rather than bits,
// so a combination that differs in one value needs an entry of its own.
struct Refusal {
    int state, current, received;
};
// A machine that reported its part preempted may not go back to running while
// the step waits for the preemption.
const Refusal kRefused[] = {{S::PREEMPT_PENDING, M::PREEMPTED, M::RUNNING},
                            {S::PREEMPT_PENDING, M::PREEMPTED, M::SOME_RUNNING}};

}  // namespace

// Finds the row for a step state and a received code. The pointer leads into the constant table,
// so it stays valid and is not to be freed.
const FsmRow* fsmLookup(int state, int code) {
    // Must come before B() is used, since shifting by a negative number or by more than 31 is
    // undefined. Values out of range are treated like a pair without a row.
    if (state < 0 || state > 31 || code < 0 || code > 31) return nullptr;
    // Both masks must hold the bit, and the order of the rows decides between several matches.
    // SYSTEM_REMOVED for a Running step fits that state's own row and a shared one; the earlier
    // row wins and adds its message. COMPLETED for a Preempted step fits none of that state's own
    // rows and goes on to the shared one.
    for (const FsmRow& r : kRows)
        if ((r.states & B(state)) && (r.codes & B(code))) return &r;
    // No row is a normal outcome, not an error: READY for a step already Starting ends here, and
    // updateJobStatus() then runs no action.
    return nullptr;
}

// Gives the whole table, with its length in *count, which must not be null. The length is computed
// from the array, so it follows when rows are added.
const FsmRow* fsmRows(int* count) {
    *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
    return kRows;
}

// Everything not listed is allowed, unknown numbers included. In Preempt Pending, RUNNING gives 0
// if the machine's current status is PREEMPTED, but 1 if it is READY. The check only answers; it
// changes neither the step nor the machine.
int fsmCheckTable(int stepState, int currentStatus, int receivedStatus) {
    for (const Refusal& r : kRefused)
        if (r.state == stepState && r.current == currentStatus && r.received == receivedStatus) return 0;
    return 1;
}

}  // namespace zv
