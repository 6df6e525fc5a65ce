// The defaults ScheddCore uses for neighbours it was not given: settings hold plain
// values; the others log what was asked at D_FULLDEBUG ("not handled by this
// scheduler yet") and do nothing else. None of them reports work it did not do:
// sendCommands answers 0 (nothing sent), nextJobNumber -1 (none).
#pragma once

#include <atomic>

#include "Neighbours.h"

// The daemon state is the only value remembered here. The other getters answer constants that
// switch their feature off or set no limit.
class DefaultSettings : public ScheddSettings {
public:
    int daemonState() override { return state_.load(); }
    // Stores the state and has no other effect: no trace is written and no timer is woken.
    void setDaemonState(int state) override { state_ = state; }
    void wakeContextTimer() override {}
    // With bit 0x1 clear, job history counts as switched off.
    int accountingFlags() override { return 0; }
    // A negative value means no limit, whereas 0 would be a real limit of no rejections. The
    // action and hold answers below matter only once a limit exists.
    int maxRejections() override { return -1; }
    int rejectAction() override { return 0; }
    int rejectHold() override { return 0; }
    int numberOfNetworks() override { return -1; }
    bool fairShareOn() override { return false; }

private:
    // Atomic, so one thread may set the state while another reads it without a lock. It starts at
    // 0, which is neither drained (1) nor draining (2).
    std::atomic<int> state_{0};
};

// Nothing reaches the spool, the history or the fair-share table through this class, so what it is
// asked to store does not outlive the process.
class DefaultStores : public ScheddStores {
public:
    void storeStep(ScheddStep* entry) override;
    void storeCompleteStepStatus(Step* step, int state) override;
    void appendHistory(ScheddStep* entry) override;
    // A caller must test for -1 before it builds a job id from the answer.
    int nextJobNumber() override { return -1; }
    void clearSpoolDirectory(Job* job, int mode) override;
    void takeFairShareData(ScheddStep* entry) override;
    void addFairShareData(ScheddStep* entry) override;
    void terminateJob(Job* job) override;
};

class DefaultNodeTree : public NodeTreeDispatch {
public:
    int sendCommands(ScheddStep* entry, int command) override;
    void sendRemoveFiles(ScheddStep* entry) override;
    void queueInitiateExec(ScheddStep* entry, ZvMachine* firstMachine) override;
    void queueStartdPreempt(ScheddStep* entry, ZvMachine* machine) override;
    void createDispatchUsage(ScheddStep* entry, int index) override;
    void releaseVirtualAddresses(ScheddStep* entry) override;
};

// The step keeps its state after each of these calls, so code that waits for a removal, vacate or
// hold to take effect will not see one.
class DefaultJobControl : public JobControl {
public:
    void removeStep(ScheddStep* entry) override;
    void vacateStep(ScheddStep* entry) override;
    void resumeStep(ScheddStep* entry) override;
    void doJobRemoveCommand(ScheddStep* entry) override;
    void holdStep(ScheddStep* entry, int holdType) override;
    void notifyUser(ScheddStep* entry, MailId mail, int state) override;
    void queueVacateOrder(ScheddStep* entry) override;
};

// jobArrived and reportRemovedId are not overridden here; the ManagerLiaison bodies, which also
// just trace, serve for them.
class DefaultManagerLiaison : public ManagerLiaison {
public:
    void tellCM(ScheddStep* entry, int state, const char* machineName = nullptr) override;
    void tellClusterCMs(ScheddStep* entry, int state) override;
    void stepStateChangeEvent(ScheddStep* entry, int oldState, int code) override;
    void jobDeleteEvent(const string& fullName, const string& schedulerId) override;
    void returnJobKey(ScheddStep* entry) override;
    // Does nothing and leaves no trace, like recurringJobArrived below.
    void recordJobKeyInUse(Step*) override {}
    void tellFrontEnd(ScheddStep* entry, int state) override;
    void writeGlobusLogFile(ScheddStep* entry, int state) override;
    void recurringJobArrived(ScheddJob*) override {}
    // With no further occurrence, the job ends instead of returning for another run.
    bool reservationOccursAgain(ScheddJob*) override { return false; }
};

class DefaultCheckpoint : public CheckpointProxy {
public:
    // Callers see no checkpoint to wait for or to abort.
    bool checkpointInProgress(ScheddStep*) override { return false; }
    void tellCkptAPI(ScheddStep* entry) override;
    void recordCkptFileName(ScheddStep* entry) override;
    void abortCheckpoint(ScheddStep* entry) override;
};

class DefaultMulticluster : public Multicluster {
public:
    // 0 lets the caller carry on with the job's end; 1 would claim that the job had already been
    // ended here.
    int clusterOutputFiles(ScheddJob*) override { return 0; }
};

// One of each, for a ScheddCore to fall back on.
struct NeighbourDefaults {
    // Held by value, so a pointer or reference to a member is valid only as long as this struct.
    // The atomic inside the settings also makes the struct impossible to copy.
    DefaultSettings settings;
    DefaultStores stores;
    DefaultNodeTree nodeTree;
    DefaultJobControl jobControl;
    DefaultManagerLiaison managers;
    DefaultCheckpoint checkpoint;
    DefaultMulticluster multicluster;
};
