// The scheduler's side of dispatch: JobStart (3) from the central manager, the
// step's start through markStepPending, and every message sent down the tree of
// node daemons (start orders, job commands, master ports) with what their
// failures do to the step. ScheddDispatch is the core's NodeTreeDispatch.
//
// Locks: jobStartCommand takes the step's write lock; initiateStepStart,
// sendStartOrders, sendCommands and getDestinationNodes run under it. Each
// communique is sent on its own root-send thread; the failure reports take the
// step's write lock themselves (the master port's takes none).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "HeldStep.h"
#include "Neighbours.h"
#include "base/zvstring.h"
#include "model/JobKeys.h"
#include "model/TreePayloads.h"
#include "sync/Semaphore.h"

class Machine;
class ScaleAcrossTimer;
class ZmDaemon;
class ZmStep;
class ZvStream;
class Status;
class HierarchicalCommunique;
class HierarchicalData;
class ZvMachine;

// The start order of a step: the base's fields, the step (referenced), and for a
// scale-across step the two data blocks of its cluster's attribute.
class ScheddJobStartOrder : public JobStartOrder {
public:
    explicit ScheddJobStartOrder(int value) : JobStartOrder(value) {}
    ~ScheddJobStartOrder() override;
    static JobStartOrder* allocScheddJobStartOrder(int value) { return new ScheddJobStartOrder(value); }

    // Releases the step held before, references s, takes its job and id.
    void setStep(ZmStep* s);
    ZmStep* step() const { return step_; }
    int encode(ZvStream& s) override;
    // Machines that could not be reached get the order again (kStartOrderRetries
    // times, kStartOrderRetryMs apart) while the step waits for them; then they are
    // reset and the step is rejected. Any other failure rejects the step at once.
    void reportFailure() override;
    // The order could not be sent at all (its root-send thread did not start): the
    // machines are reset, the step goes back to Idle and the central manager is told
    // it was vacated. The caller holds the
    // step's lock.
    void notSent(ZmDaemon& d);
    // The scheduler is never a receiver.
    void deliver(Semaphore* done, int& status, HierarchicalCommunique&) override {
        status = 3;
        if (done) done->v();
    }

    // This order's delivery to its machines: 1 the first, 2 the first retry, ...
    int delivery = 1;
    // The dispatch it belongs to (a retry is sent only while the step still has it).
    long long dispatchTime = 0;
    // The step's Pending store is committed but not yet on the disk: the order goes
    // out once the job queue's sync has taken it.
    bool syncFirst = false;

private:
    ZmStep* step_ = nullptr;
};

class ScheddJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocScheddJobCmd() { return new ScheddJobCmd(); }
    void reportFailure() override;
    void deliver(Semaphore* done, int& status, HierarchicalCommunique&) override {
        status = 3;
        if (done) done->v();
    }
};

class ScheddMasterPort : public HierMasterPort {
public:
    static HierMasterPort* allocScheddMasterPort() { return new ScheddMasterPort(); }
    void reportFailure() override;
    void deliver(Semaphore* done, int& status, HierarchicalCommunique&) override {
        status = 3;
        if (done) done->v();
    }
};

// The step a failed tree message names, found under tag (released under releaseTag,
// tag when null); nothing held, and notFound logged with the id, when the scheduler or
// the step is gone.
HeldStep failedMessageStep(const string& stepId, const char* tag, const char* notFound,
                           const char* releaseTag = nullptr);
// Failed destination i of a tree message: its name and failure code, and its machine;
// null, with notFound logged (the name), when the scheduler does not know it.
ZvMachine* failedMachine(HierarchicalData& message, int i, string& name, int& code, const char* notFound);

class ScheddDispatch : public NodeTreeDispatch {
public:
    explicit ScheddDispatch(ZmDaemon& d);
    ~ScheddDispatch() override;
    // Installs the payload factories (the daemon's constructor).
    static void installFactories();
    // The dispatch that the tree's decoded payloads report their failures to: the
    // daemon's, set by its wiring (null: no scheduler, the failure is dropped).
    static ScheddDispatch* forRecords() { return forRecords_.load(); }
    static void setForRecords(ScheddDispatch* d) { forRecords_ = d; }
    // The job tree the payloads' failures act on.
    ScheddCore& jobTree() const;

    // ---- NodeTreeDispatch ----------------------------------------------------------
    int sendCommands(ScheddStep* e, int command) override { return sendCommands(e, command, nullptr); }
    void sendRemoveFiles(ScheddStep* e) override;
    void queueInitiateExec(ScheddStep* e, ZvMachine* first) override;
    void queueStartdPreempt(ScheddStep* e, ZvMachine* machine) override;
    void createDispatchUsage(ScheddStep* e, int index) override;
    void releaseVirtualAddresses(ScheddStep* e) override;

    // ---- JobStart --------------------------------------------------------------------
    // The body of JobStart (3) and ScaleAcrossDispatch (110); the stream's route word
    // has its top byte set to 0x32.
    void jobStartCommand(ZvStream& s);
    // 1 Pending and its start orders sent; -1 refused; -4 no job key range yet.
    int initiateStepStart(ScheddStep* e, ZmStep* s);
    // Rebuilds the entry's per-machine arrays from the step's machine list.
    void createMachineList(ScheddStep* e);
    // The checkpoint component's virtual addresses of a parallel step at its start: 0,
    // or -1 when the step was refused and rejected.
    int startVirtualAddresses(ScheddStep* e, ZmStep* s);

    // ---- scale-across (ScaleAcross.cpp); the step's write lock held ----------------
    // Drops the clusters the order does not name (telling their central managers) and
    // starts the step when every remaining cluster granted machines; else arms the
    // step's timer and answers 1.
    int dispatchScaleAcross(ZvStream& s, ScheddStep* e, ZmStep* st, const std::vector<string>& names);
    // LocalResources (109): 1 when the answer was sent, 0 when a read or the answer
    // failed. Takes the step's lock itself.
    int receiveLocalResources(ZvStream& s, Machine* peer);
    // -1 when a cluster's dispatch time differs from the step's (the step is vacated),
    // else the result of initiateStepStart.
    int startScaleAcrossStep(ScheddStep* e, ZmStep* st);
    // Vacates a step still waiting for its clusters (Idle, never started).
    void vacateWaitingStep(ScheddStep* e);
    // SCALE_ACROSS_RESOURCE_WAIT, seconds.
    int resourceWaitSeconds();
    void startSATimer(ScheddStep* e);
    static void scaleAcrossTimerThread(void* arg);
    // After the wait: a step still waiting with a cluster that granted nothing is
    // vacated. Takes the step's write lock.
    void scaleAcrossTimer(ScheddStep* e, ScaleAcrossTimer* timer);

    // ---- the node tree ---------------------------------------------------------------
    void sendStartOrders(ScheddStep* e, ZmStep* s);
    // The machines a start order of the step goes to, in tree order.
    std::vector<string> startOrderDestinations(ScheddStep* e, ZmStep* s);
    void hierarchicalJobStart(ScheddStep* e, ZmStep* s, const std::vector<string>& destinations, int value,
                              const string* cluster, int delivery = 1);
    // Start orders to machines that could not be reached go again, this many times,
    // this far apart.
    static constexpr int kStartOrderRetries = 3;
    static constexpr int kStartOrderRetryMs = 1000;
    // Before a retried start order goes out: true when the step still waits for it
    // (Pending, the same dispatch, every destination still Pending).
    bool startOrderStillWanted(const ScheddJobStartOrder& o, const HierarchicalCommunique& c);
    // Before a first start order goes out whose step's Pending store was committed
    // without waiting (syncFirst): waits for the job queue's sync. -1 when it failed.
    int syncBeforeStartOrder(const ScheddJobStartOrder& o);
    // 1 when no machine needed the command (nothing sent), else 0.
    int sendCommands(ScheddStep* e, int code, int* value);
    // The rule table for one machine: index in the entry's arrays, its Status.
    int getDestinationNodes(int code, ScheddStep* e, int index, Status* status,
                            std::vector<string>& destinations, std::vector<string>& skipped);
    void sendHierJobCmd(const string& stepId, int code, const std::vector<string>& destinations,
                        const std::vector<string>* skipped, long long dispatchTime, int* value);
    // Attaches the command to c (owned from here) and sends it.
    void sendHierJobCmd(HierarchicalCommunique* c, const string& stepId, int code,
                        const std::vector<string>* skipped, long long dispatchTime, int preempt, int* value,
                        int qomClass, long long qomValue);
    // The machine names of the step, one list per step cluster (one for a plain step).
    static std::vector<std::vector<string>> getStartdNodes(ZmStep* s);
    // Sends the master port when every machine is at status 2 (parallel steps).
    void tryToSendMasterPort(ScheddStep* e);
    // The port MpichReady (164) recorded for the step.
    void recordMasterPort(const string& stepId, int port);

    // ---- job keys of outside schedulers' parallel steps (DispatchWiring.cpp), out of
    // the range the resource manager grants (0 until one is received) ----------------
    // -1: none free or no range.
    int createJobKey();
    void returnJobKey(int key);
    void recordJobKey(int key, const string& stepId);
    void setJobKeyBase(unsigned base);
    unsigned jobKeyBase();
    bool jobKeyRangeKnown();
    // Switch table indexes, each handed out once.
    int switchTableIndex();

    // A new communique from the scheduler to node daemons, with this daemon as
    // originator.
    HierarchicalCommunique* newCommunique(int mode);
    // Sends c on its own "HierarchicalCommunique::rootSend" thread; c is owned from
    // here. When the thread cannot start, every destination is reported to the
    // payload as not tried (unreachable) and c is released.
    void rootSend(HierarchicalCommunique* c);
    // Thread start used by rootSend (a test seam): 0 started, nonzero failed.
    static int (*startThread)(void (*fn)(void*), void* arg);

private:
    static std::atomic<ScheddDispatch*> forRecords_;
    ZmDaemon& d_;
    std::mutex ports_m_;
    std::map<string, int> masterPorts_;
    JobKeys job_keys_;
    Semaphore switch_table_index_lock_{1, 0, 0};
    int switch_table_index_ = 0;
};
