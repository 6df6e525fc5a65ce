// The accounting update of one step to its scheduler (command 60): the step id,
// then the step's Status with its dispatch usage, one record; the scheduler answers
// with one integer (1 it knows the step, 0 it does not, -1 refused). A failed send
// is retried only for a terminal status and never while the daemon shuts down.
#pragma once

#include "TransAction.h"
#include "base/zvstring.h"

class Status;

class AcctUpdateCommand : public OutboundTransAction {
public:
    // Takes over status (may be null: the transaction then sends nothing).
    AcctUpdateCommand(const string& stepId, Status* status);
    ~AcctUpdateCommand() override;
    void do_command() override;
    int reInit(int attempts) override;
    const string& stepId() const { return step_id_; }
    Status* status() const { return status_; }
    // The acknowledgement read (-100 until one was).
    int ack() const { return ack_; }

private:
    string step_id_;
    Status* status_;
    int ack_ = -100;
};
