// The node's starter table: the steps it runs or remembers (one reference on each
// step's job), the prestarted starter pool (by pid), the control state word (Flush
// 0x100, Drain 0x200, Suspend 0x400, drained on a switch table error 0x2000) with
// drain, resume, flush and suspend, the state name the machine reports, and the
// prestarter event that wakes the pool thread.
//
// Locks: table_lock guards the step list and is held only around lookups, list
// changes and the acceptance decision of a start order; never while a step's lock
// or the machine's lock is taken. The pool lock guards the two prestarted lists.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "sync/Semaphore.h"

class AccountedStep;
class StartdStep;
class StepExecution;
class ZvStream;

class StarterTable {
public:
    enum StateBits { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWITCH_DRAIN = 0x2000 };
    enum DrainType { DRAIN_COMMAND = 0, DRAIN_SWITCH_TABLE = 1 };
    // Prestarter event posts.
    enum Post { POST_NONE = 0, POST_RECONFIG = 1, POST_REFILL = 2, POST_KILL = 3 };

    // The table of the step execution exec: its changes force a context update, and
    // a resume clears the marks of the status file mail and the switch table error.
    explicit StarterTable(StepExecution& exec) : exec_(exec) {}

    void drain(int type);
    void resume();
    // Resumes only a node drained for a switch table error (state exactly Drain and
    // the switch-table bit) when RESUME_ON_SWITCH_TABLE_ERROR_CLEAR is on.
    void resumeStartdOnAdapterRecovery();
    // Clears Drain and the switch-table bit; nothing else.
    void resumeStartdOnDrain();
    void flush();
    void suspend();
    void verifySteps();
    int startdStateOk();
    // "Suspend", else "Flush", else "Drain"; state unchanged otherwise.
    void getGlobalStateInfo(string& state);
    int state();
    int activeStarters();

    // ---- steps (StarterTableSteps.cpp)
    // 1 entered (the table holds a reference), -2 refused (the step was rejected).
    int addEntry(StartdStep* step);
    // Takes the step out (when listed), finishes it and gives back its counts.
    void removeEntry(StartdStep* step);
    // The step with a reference on its job (the caller releases), or null.
    StartdStep* getEntry(const string& stepId);
    StartdStep* getEntryByPid(int starterPid);
    // Every step, each with a reference on its job.
    std::vector<StartdStep*> snapshot();
    // Logs every listed step, one line each.
    void display_table();
    // The same for the usage passes (AccountedStep::acctRelease releases).
    std::vector<AccountedStep*> referencedSteps();
    int stepCount();
    // The listed step of that id (no reference). Caller holds table_lock.
    StartdStep* findLocked(const string& stepId);
    // 1 when a listed step has the key (key -1 never). Caller holds table_lock.
    int duplicateJobKey(int key);
    // 0 started, else the reason code with which the step was rejected.
    int start_job_request(StartdStep* step);
    int jobStarts(StartdStep* step);
    // The processes below pid (children, theirs, ...), from a fresh scan of /proc.
    static std::vector<int> descendantsOf(int pid);
    // The end of the starter pid with its wait status (reaper thread). scanFloor > 0:
    // no process of the starter's can have a lower pid (it lived too briefly for the
    // pid counter to come round), so the scan for its leftovers skips those.
    void reaper(int pid, int waitStatus, int scanFloor = 0);
    // The watch of the pid counter: every process a starter starts gets a higher pid
    // than the starter's until the counter comes round. pidWatchMark (at a spawn)
    // and pidCounterStayedAbove (at its end) sample the counter; the second is true
    // when no sample since the mark saw it go down or came more than a second after
    // the one before (so few forks could not have taken it round unseen) and it
    // still stands at pid or above.
    static unsigned long long pidWatchMark();
    static bool pidCounterStayedAbove(unsigned long long mark, int pid);
    // Starters that the shutdown waits for (never below 0); the last one to go
    // during a shutdown ends its wait (NodePolicy.cpp).
    void incrShutdownActiveCount();
    void decrShutdownActiveCount();
    int shutdownActiveCount();
    // The shutdown's wait, at most 60 seconds, for the count to reach 0. Caller
    // holds the daemon's shutdown lock exclusively; it is given up while waiting.
    void active_starters_wait();

    // ---- step control (StepControl.cpp, NodePolicy.cpp)
    // Kills the step of that id (ok 1: ordered, 0: forced), with a user signal for
    // its processes first when signal is not null.
    void terminate_job(int ok, const string& stepId, const int* signal);
    // Every vacate the scheduler orders: the usage refreshed, then SIGTSTP.
    void vacate_order(StartdStep* step, const int* signal);
    // The polling pass: the run policy for every running step, SIGKILL for a step
    // killing too long, the check of steps pending too long.
    void evaluate_situation();
    // Every step's status sent, and the signal to its starter (shutdown).
    void kill_starters(int signal);
    void vacateAll();
    // The starters a step gives back while preempted, and takes again.
    void preemptEntry(StartdStep* step);
    void unpreemptEntry(StartdStep* step);
    int preemptedInitiators();
    // Marks the adapter windows of the named steps preempted, so that the next
    // allocations may hand them out again; ids of no listed step are skipped.
    void generatePreemptedResources(const std::vector<string>& stepIds);
    // The steps whose adapter windows a preempt took (stopped, windows not kept), but
    // the one named: a preempting step on this node takes over their windows.
    std::vector<string> stepsWithWindowsGivenUp(const string& exceptId);
    // Hands the requester's connection to the step's starter, or answers -8.
    void pass_open_socket(ZvStream& stream, const string& stepId, int command);

    // ---- starters spawned ahead of their step (StartersAhead.cpp)
    // While a start order's status file becomes durable, a fresh starter for the
    // step is spawned beside it (on the spawning thread of this table) when no
    // prestarted one is free; the start adopts it. Such a starter asks for its step
    // at once: SendJobStep waits until the order is decided. One that is not
    // adopted gets no step (88 is answered 0) and ends itself.
    // Answers whether a spawn was requested.
    bool spawnAhead(const string& stepId, int mpCheckpoint);
    // Takes the starter spawned ahead for the step (waiting for a spawn still
    // pending): its pid, or 0 when there is none. Caller holds the spawn lock.
    int adoptAhead(const string& stepId, std::unique_lock<std::mutex>& spawning);
    // The step will not adopt a starter spawned ahead for it (none: no effect).
    void dropAhead(const string& stepId);
    // SendJobStep from pid for the step: waits while pid is a starter spawned ahead
    // for it that is neither adopted nor dropped.
    void awaitAhead(const string& stepId, int pid);
    // The reaper's part: 1 when pid was spawned ahead and not adopted (forgotten now).
    int forgetAhead(int pid);

    // ---- prestarted pool (StarterPool.cpp)
    // The pool's target: the free starters, at most the configured number.
    static int prestartTarget(int maxStarters, int dstgMax, int inUse, int dstgInUse, int configured);
    int startPrestartersThread();
    void monitorPrestarters();
    void updatePrestarters(int code);
    // The pid of the first available prestarted starter (taken off the list), or 0.
    int getAvailableStarterProcess();
    void makeAvailable(int pid);
    // 1 when a prestarted starter with that pid was on a list.
    int removeStarterProcess(int pid);
    void cleanPrestarters();
    std::vector<int> spawnedPrestarters();
    std::vector<int> availablePrestarters();

    // The prestarter event: a post is made only when none is pending.
    void postPrestarter(int what);
    int pendingPost();
    // Tests and the prestarter thread take the pending post.
    int takePost();
    // The pool thread: waits until a code is posted and takes it.
    int waitPost();

    Semaphore table_lock{1, 0, 0};
    // Held from a step's starter spawn until the step records its pid: the reaper
    // passes it first, so a starter that ends at once still finds its step.
    std::mutex& spawnLock() { return spawn_lock_; }

private:
    std::vector<StartdStep*> steps_;
    std::mutex shutdown_count_lock_;
    int shutdown_active_ = 0;
    std::condition_variable shutdown_cv_;
    bool shutdown_posted_ = false;
    std::mutex pool_lock_;
    std::vector<int> spawned_, available_;
    std::condition_variable prestart_cv_;
    bool pool_thread_ = false;
    void forcedUpdate();
    StepExecution& exec_;
    std::atomic<int> state_{0};
    std::mutex prestart_lock_;
    int post_ = POST_NONE;
    std::mutex spawn_lock_;
    // Under spawn_lock_: starters spawned ahead by step id (0: spawn pending), their
    // spawn requests, the pids of those dropped that have not ended yet.
    void spawnAheadMain();
    std::map<std::string, int> ahead_;
    std::deque<std::pair<std::string, int>> ahead_queue_;
    std::set<int> dropped_;
    std::condition_variable ahead_cv_;
    bool ahead_thread_ = false;
};
