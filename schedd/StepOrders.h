// Orders about one step to one of its machines' node daemons. The order holds a
// reference on the step and sits in the step's list of queued transactions while
// queued, so that a removal of the step can find and purge it.
#pragma once

#include "TransAction.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

class OutboundStepTransAction : public OutboundTransAction {
public:
    // sendLimit < 0: sent until delivered; else at most sendLimit + 1 sends.
    OutboundStepTransAction(int command, ScheddStep* e, int sendLimit = -1)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), step(e), sendLimit_(sendLimit) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = ZV_ROUTE_STARTD;
        if (step) step->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, ScheddStep*)");
    }
    ~OutboundStepTransAction() override {
        if (step) step->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
    }
    void enqueued(MachineQueue* q) override {
        OutboundTransAction::enqueued(q);
        if (step) step->addTransaction(this);
    }
    void dequeued() override {
        if (step) step->dequeued(this);
        OutboundTransAction::dequeued();
    }
    int reInit(int attempts) override {
        return sendLimit_ < 0 ? OutboundTransAction::reInit(attempts) : (attempts <= sendLimit_ ? 1 : 0);
    }
    void cancel() override { cancel_requeue(); }
    virtual void cancel_requeue() {}

    const char* machineName() const { return machine() ? machine()->name().c_str() : "?"; }

    ScheddStep* step;

private:
    int sendLimit_;
};

// An order whose whole record is the step id, with no answer (StartdPreempt 95,
// StartdResume 96, CompleteJob 89). tag names the order in the log line of each
// send; a null tag logs nothing.
class StepIdOrder : public OutboundStepTransAction {
public:
    StepIdOrder(int command, ScheddStep* e, const char* tag, int sendLimit = -1)
        : OutboundStepTransAction(command, e, sendLimit), tag_(tag) {}
    void do_command() override {
        if (tag_)
            dprintfx(D_JOB, "%s: Step %s enqueued to Startd on %s.\n", tag_, step->stepId.c_str(), machineName());
        string id = step->stepId;
        result = stream->route(id) && stream->endofrecord(TRUE) ? 1 : 0;
    }

private:
    const char* tag_;
};

// Queues a new order to the machine's node daemon port.
template <class Order>
void queueStepOrder(int startdPort, ZvMachine* m, Order* t) {
    t->setMachine(m);
    m->queueTransaction(startdPort, t);
}
