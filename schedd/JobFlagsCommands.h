// The central manager's commands on one queued step: JobFlags (4) replaces the flag
// word and hold times, JobPrio (5) the priority, JobNotRun (65) marks the step as
// never able to run. Each reads its fields, finds the step, changes it under its
// write lock, stores it and answers one integer; a step no longer in the tree is
// reported Removed to the central manager.
#pragma once

#include "TransAction.h"

class JobFlagsInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobPrioInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobNotRunInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Held: any of the flag bits 0x2, 0x8, 0x10, 0x8000.
inline bool stepFlagsHeld(int flags) { return (flags & (0x2 | 0x8 | 0x10 | 0x8000)) != 0; }
