// The transition table of the step state machine, row by row; see StepTransitions.h.
#include "StepTransitions.h"

namespace zv {
namespace {

constexpr uint32_t B(int n) { return 1u << n; }

using O = FsmOp;
#define A(op, arg) FsmAction{O::op, arg}
#define END FsmAction{O::None, 0}
#define NOTHING {END}

// States that share the rows for codes 11 to 16.
constexpr uint32_t SHARED = B(1) | B(2) | B(3) | B(4) | B(20) | B(21) | B(22);
constexpr uint32_t WAKE = B(1) | B(2) | B(3) | B(4) | B(18);

// First match wins: a state's own rows come before the shared ones.
const FsmRow kRows[] = {
    // Idle and 15
    {B(0) | B(15), B(13), false, {A(Remove, 0), END}, {A(Remove, 0), END}},
    {B(0) | B(15), B(12) | B(15), false, {A(Remove, 0), END}, NOTHING},
    // Pending
    {B(1), B(2), false, {A(SetMachine, 2), A(MarkRunning, 0), END}, {A(SetMachine, 2), A(TryToEnqueue, 0), END}},
    {B(1), B(3) | B(4), false, {A(SwitchStarting, 0), END}, {A(SwitchStarting, 0), END}},
    // Starting
    {B(2), B(3) | B(4), false, {A(SetMachine, 4), A(MarkRunning, 0), END},
     {A(SetMachine, 4), A(MarkRunning, 0), END}},
    // Running
    {B(3), B(16), false, {A(AppendZorvane, 0), A(SetMachine, 13), A(Remove, 0), END},
     {A(AppendZorvane, 0), A(SetMachine, 13), A(Remove, 0), END}},
    // Complete Pending
    {B(4), WAKE, false, {A(CompletionCheck, 0), END}, {A(CompletionCheck, 0), END}},
    // Reject Pending
    {B(5), WAKE, false, {A(Reject, 0), END}, {A(Reject, 0), END}},
    {B(5), B(11), false, {A(SetMachine, 0), A(Reject, 0), END}, {A(SetMachine, 0), A(Reject, 0), END}},
    {B(5), B(12) | B(15), false, {A(CopyMessages, 0), A(SetMachine, 13), A(Remove, 0), END},
     {A(SetMachine, 0), A(Reject, 0), END}},
    {B(5), B(13) | B(16), false, {A(SetMachine, 13), A(Remove, 0), END}, {A(SetMachine, 13), A(Remove, 0), END}},
    {B(5), B(14), false, {A(CopyMessages, 0), A(Remove, 0), END}, {A(Reject, 0), END}},
    // Remove Pending
    {B(6), WAKE | B(14), false, {A(Remove, 0), END}, {A(Remove, 0), END}},
    {B(6), B(11) | B(12) | B(13) | B(15) | B(16), false, {A(SetMachine, 13), A(Remove, 0), END},
     {A(SetMachine, 13), A(Remove, 0), END}},
    // Vacate Pending
    {B(7), WAKE, false, {A(Vacate, 0), END}, {A(Vacate, 0), END}},
    {B(7), B(11) | B(12) | B(15), false, {A(CopyMessages, 0), A(SetMachine, 13), A(Remove, 0), END},
     {A(SetMachine, 0), A(Vacate, 0), END}},
    {B(7), B(13) | B(16), false, {A(SetMachine, 13), A(Remove, 0), END}, {A(SetMachine, 13), A(Remove, 0), END}},
    {B(7), B(14), false, {A(CopyMessages, 0), A(Remove, 0), END}, {A(Vacate, 0), END}},
    // Preempted
    {B(20), B(1) | B(2), false, {A(SetMachine, -1), A(StepTo, 22), END}, {A(SetMachine, -1), A(StepTo, 22), END}},
    {B(20), B(3) | B(4), false, {A(SetMachine, 4), A(StepTo, 22), A(Resume, 0), END},
     {A(SetMachine, 4), A(StepTo, 22), A(Resume, 0), END}},
    // Preempt Pending
    {B(21), B(2), true, NOTHING, {A(SetMachine, 2), A(TryToEnqueue, 0), END}},
    {B(21), B(18), false, {A(SetMachine, 18), A(SwitchPreempted, 0), END},
     {A(SetMachine, 18), A(SwitchPreempted, 0), END}},
    // Resume Pending
    {B(22), B(1) | B(2), false, {A(SetMachine, -1), A(Resume, 0), END}, {A(SetMachine, -1), A(Resume, 0), END}},
    {B(22), B(3) | B(4), false, {A(SetMachine, 4), A(Resume, 0), END}, {A(SetMachine, 4), A(Resume, 0), END}},
    // Shared rows for codes 11 to 16
    {SHARED, B(11), false, {A(SetMachine, 11), A(CompletionCheck, 0), END},
     {A(SetMachine, 11), A(CompletionCheck, 0), END}},
    {SHARED, B(12), false, {A(CopyMessages, 0), A(SetMachine, 13), A(Remove, 0), END},
     {A(SetMachine, 0), A(StepTo, 5), A(Reject, 0), END}},
    {SHARED, B(13), false, {A(CopyMessages, 0), A(SetMachine, 13), A(Remove, 0), END},
     {A(SetMachine, 13), A(Remove, 0), END}},
    {SHARED, B(14), false, {A(CopyMessages, 0), A(Remove, 0), END}, {A(Vacate, 0), END}},
    {SHARED, B(15), false, {A(CopyMessages, 0), A(SetMachine, 13), A(Remove, 0), END},
     {A(SetMachine, 0), A(Vacate, 0), END}},
    {SHARED, B(16), false, {A(SetMachine, 13), A(Remove, 0), END}, {A(SetMachine, 13), A(Remove, 0), END}},
};

#undef A
#undef END
#undef NOTHING

struct Refusal {
    int state, current, received;
};
// A machine that reported its part preempted may not go back to running while
// the step waits for the preemption.
const Refusal kRefused[] = {{21, 18, 4}, {21, 18, 3}};

}  // namespace

const FsmRow* fsmLookup(int state, int code) {
    if (state < 0 || state > 31 || code < 0 || code > 31) return nullptr;
    for (const FsmRow& r : kRows)
        if ((r.states & B(state)) && (r.codes & B(code))) return &r;
    return nullptr;
}

const FsmRow* fsmRows(int* count) {
    *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
    return kRows;
}

int fsmCheckTable(int stepState, int currentStatus, int receivedStatus) {
    for (const Refusal& r : kRefused)
        if (r.state == stepState && r.current == currentStatus && r.received == receivedStatus) return 0;
    return 1;
}

}  // namespace zv
