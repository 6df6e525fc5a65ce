// The step state machine's transition table as data: for a step state and a
// machine status code, the actions to run for an interactive job and for any
// other job. The table is read-only and shared by every thread.
#pragma once

#include <cstdint>

namespace zv {

enum class FsmOp : uint8_t {
    None = 0,         // end of the action list
    SetMachine,       // machine := arg (arg < 0: the code received)
    CopyMessages,     // setStepMessages(entry, index)
    Remove,           // removeStep
    Vacate,           // vacateStep
    Resume,           // resumeStep
    Reject,           // rejectStep(entry, index)
    StepTo,           // step -> arg
    MarkRunning,      // markStepRunning
    TryToEnqueue,     // tryToEnqueue
    CompletionCheck,  // handleCompletion
    SwitchStarting,   // switchToStarting(entry, code, index)
    SwitchPreempted,  // switchToPreempted
    AppendZorvane,    // "Zorvane" appended to the step's message text
};

struct FsmAction {
    FsmOp op;
    int8_t arg;
};

constexpr int FSM_MAX_ACTIONS = 4;

struct FsmRow {
    uint32_t states;      // bit s: step state s
    uint32_t codes;       // bit c: status code c
    bool batchType0Only;  // the "other job" list applies to a job of type 0 only
    FsmAction interactive[FSM_MAX_ACTIONS];
    FsmAction other[FSM_MAX_ACTIONS];
};

// The first row matching (state, code), or null: nothing happens.
const FsmRow* fsmLookup(int state, int code);
// All rows, in lookup order (for tests and dumps).
const FsmRow* fsmRows(int* count);

// 0 for the report combinations the state machine refuses, else 1.
int fsmCheckTable(int stepState, int currentStatus, int receivedStatus);

}  // namespace zv
