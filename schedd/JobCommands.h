// The central manager's orders on one step beside JobFlags, JobPrio and JobNotRun:
// JobRemove (6) and JobTerminate (133) end or vacate it and answer one integer
// (-1 for a field that cannot be read or an empty id, else 1; an unknown step is
// answered 1 and then reported Removed by id); JobEligible (235) stores a new
// eligibility time and passes it to the resource manager (no answer).
// ClearJobQueueKeyCmd (152) frees one job-queue key that no job in the tree holds.
#pragma once

#include "TransAction.h"

class ZvStream;

// One integer answer and the end of the record; 1 when sent.
int replyInt(ZvStream& s, int n);

// The start of a job command's body: "<what> command received." logged and the
// stream turned to read the request; the stream again.
ZvStream& jobCommandReceived(ZvStream& s, const char* what);

class JobRemoveInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobTerminateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class JobEligibleInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Terminate types of JobTerminate.
enum TerminateType {
    TERMINATE_REMOVE = 0,
    TERMINATE_VACATE = 1,
    TERMINATE_VACATE_USER_HOLD = 2,
    TERMINATE_VACATE_SYSTEM_HOLD = 3
};
const char* terminateTypeText(int type);
