// Orders about one step to one of its machines' node daemons. The order holds a
// reference on the step and sits in the step's list of queued transactions while
// queued, so that a removal of the step can find and purge it.
#pragma once

#include <cerrno>

#include "TransAction.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "cmds/JobCmds.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

class ZmDaemon;

// The retry rule is the family's: with retryLimit < 0 an order is sent again until it
// is delivered or purged; otherwise failed deliveries are counted (retryCount), each
// one within the limit is tried again (retrying()), and the one past it gives up
// (giveUp(), the class's consequence for the step): a limit of N allows N + 1 sends.
class OutboundStepTransAction : public OutboundTransAction {
public:
    OutboundStepTransAction(int command, ScheddStep* e, int limit = -1, int receiver = ZV_ROUTE_STARTD)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), step(e), retryLimit(limit) {
        senderType = ZV_ROUTE_SCHEDD;
        receiverType = receiver;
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
    int reInit(int) override {
        if (retryLimit < 0) return 1;
        if (++retryCount <= retryLimit) {
            retrying();
            return 1;
        }
        giveUp();
        return 0;
    }
    void cancel() override { cancel_requeue(); }
    virtual void cancel_requeue() {}
    // A failed delivery that is tried again / the last one (counted orders only).
    virtual void retrying() {}
    virtual void giveUp() {}

    const char* machineName() const { return machine() ? machine()->name().c_str() : "?"; }
    // The step id; 1 sent.
    int sendStepId() {
        string id = step->stepId;
        return stream->route(id);
    }
    // Ends the request record and reads the one int of the answer record; answer is
    // left as it was when none came. 1 read.
    int readAnswer(int& answer) {
        if (!stream->endofrecord(TRUE)) return 0;
        stream->decode();
        return stream->skiprecord() && stream->route(answer) ? 1 : 0;
    }

    ScheddStep* step;
    int retryCount = 0;
    int retryLimit;
};

// An order whose whole record is the step id, with no answer (StartdPreempt 95,
// StartdResume 96). tag names the order in the log line of each
// send; a null tag logs nothing.
class StepIdOrder : public OutboundStepTransAction {
public:
    StepIdOrder(int command, ScheddStep* e, const char* tag)
        : OutboundStepTransAction(command, e), tag_(tag) {}
    void do_command() override {
        if (tag_)
            dprintfx(D_JOB, "%s: Step %s enqueued to Startd on %s.\n", tag_, step->stepId.c_str(),
                     machineName());
        string id = step->stepId;
        if (!stream->route(id)) {
            if (tag_)
                dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", tag_,
                         step->stepId.c_str(), machineName(), errno);
            result = 0;
            return;
        }
        if (!stream->endofrecord(TRUE)) {
            if (tag_)
                dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", tag_, machineName(),
                         errno);
            result = 0;
            return;
        }
        result = 1;
    }

private:
    const char* tag_;
};

// StartdVacate (56) to one machine of the step: the step id, one int back. At most
// four sends, then the step is forced idle on that machine; an answer of -1 ends the
// step's part there as vacated.
class StartdVacateOutboundTransaction : public OutboundStepTransAction {
public:
    StartdVacateOutboundTransaction(ZmDaemon& d, ScheddStep* e, int index);
    void do_command() override;
    void retrying() override;
    void giveUp() override;
    // Purged from its queue: the machine's part ends as vacated. The purge holds the
    // step's lock.
    void cancel_requeue() override;

private:
    ZmDaemon& d_;
    int index_;
};

// CompleteJob (89) to one machine of the step: the step id, one int back; 0 (the
// node does not know the step) removes that machine from the step. At most six
// sends, then the step is removed there.
class CompleteJobOutboundTransaction : public OutboundStepTransAction {
public:
    CompleteJobOutboundTransaction(ZmDaemon& d, ScheddStep* e, int index);
    void do_command() override;
    void giveUp() override;

private:
    ZmDaemon& d_;
    int index_;
};

// ExtendWallClockLimits (35) to the step's primary machine: step id, seconds (64
// bits), hard and soft markers; no answer. Sent until delivered or purged.
class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* e, long long seconds, int hard, int soft)
        : OutboundStepTransAction(CMD_JobModify, e), seconds_(seconds), hard_(hard), soft_(soft) {}
    void do_command() override;

private:
    long long seconds_;
    int hard_, soft_;
};

// JobEligible (235) to the resource manager: the step id and its eligibility time
// when sent (32 bits); no answer. Sent until delivered or purged.
class JobEligibleOutboundTransaction : public OutboundStepTransAction {
public:
    explicit JobEligibleOutboundTransaction(ScheddStep* e)
        : OutboundStepTransAction(CMD_JobEligible, e, -1, ZV_ROUTE_RESMGR) {}
    void do_command() override;
};

// Queues a new order to the machine's node daemon port.
template <class Order>
void queueStepOrder(int startdPort, ZvMachine* m, Order* t) {
    t->setMachine(m);
    m->queueTransaction(startdPort, t);
}
