// Checkpoints in the scheduler: CkptOrder (94) from users (through the command API)
// and from node daemons, decided under the step's write lock and carried out by an
// order to the node daemon of the step's first machine; CkptUpdate (93) from the
// node daemons, applied to the step (the step's checkpoint record and what must
// happen when a checkpoint ends: vacate, hold or remove).
//
// The step's checkpoint record (ZmStep::ckpt*) is set when an order is accepted and
// cleared by the end of the checkpoint or its failure to start; while it is set,
// later orders are refused (a node daemon's checkpoint-and-flush only marks the step
// to be vacated afterwards). Whoever waits for an order (the requester port of the
// requesting host) gets a start failure update (93, event 4) with the refusal text,
// and the end or failure of the checkpoint.
#pragma once

#include "Neighbours.h"
#include "model/Checkpoint.h"
#include "sync/Semaphore.h"

class ZmDaemon;
class ScheddStep;

#include "TransAction.h"

class ScheddCkptOrderInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ScheddCkptUpdateInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ScheddCheckpoint : public CheckpointProxy {
public:
    explicit ScheddCheckpoint(ZmDaemon& d) : d_(d) {}
    bool checkpointInProgress(ScheddStep* e) override;
    // A step that ends while a checkpoint command waits: the command learns it.
    void tellCkptAPI(ScheddStep* e) override;
    void recordCkptFileName(ScheddStep* e) override;
    void abortCheckpoint(ScheddStep* e) override;

    // The order carried out (step write lock held): to the node daemon of the step's
    // first machine, the checkpoint's start (215) to every machine of the step; 0
    // with refusal set when the step has no machine.
    int runCkptOrder(ScheddStep* e, const CkptParms& p, string& refusal);
    // The refusal text to whoever waits for the order.
    void sendStartError(const CkptParms& p, const string& requesterHost, const string& text);
    // The update applied to its step (finds it, takes its write lock); 1 applied.
    int runProcessData(CkptUpdateData& u, Machine* from);
    // The checkpoint file list's lock: the clean-up timer's pass against
    // recordCkptFileName.
    Semaphore& cleanupLock() { return cleanup_lock_; }
    // One pass of the clean-up timer (CkptFileList.cpp): the list goes to the
    // CKPT_CLEANUP_PROGRAM as the administrator; what it leaves goes back.
    void cleanupPass();
    // Appends the file tmp to the file list; false when not all of it went.
    bool copyList(const string& list, const string& tmp);
    // "<spool>/ckpt_file_list".
    string listPath();

private:
    // A request from the node side: 1 when the checkpoint may go ahead.
    int requestCkpt(ScheddStep* e);
    void processCkptStart(ScheddStep* e, const CkptUpdateData& u);
    // The hierarchical job command (215 start, 216 end) to every machine of the step.
    void tellMachines(ScheddStep* e, int code, const char* fn);
    void tellCM(const CkptUpdateData& u);
    void processCkptEnd(ScheddStep* e, const CkptUpdateData& u);
    void processCkptStartFail(ScheddStep* e, const CkptUpdateData& u);
    void clearRecord(ScheddStep* e);
    void tellRequester(ScheddStep* e, const CkptUpdateData& u);
    ZmDaemon& d_;
    Semaphore cleanup_lock_{1, 0, 0};
};
