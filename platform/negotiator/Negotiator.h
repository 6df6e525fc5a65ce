// Zorv_negotiator: a small central manager for running the system end to end. It
// keeps the jobs the schedulers announce, matches Idle steps to the configured
// machines by a deliberately simple rule and starts them with JobStart (3); it
// answers the schedulers' reports, resets and machine updates as the scheduler
// expects. docs/negotiator.md describes its commands, the matching rule and the
// control socket.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/ZvConfig.h"
#include "frame/ListenInfo.h"
#include "frame/NetProcess.h"
#include "model/Model.h"
#include "net/Adapter.h"

class Negotiator;
// The node daemons' machine records (NegotiatorMachines.cpp).
void registerNegotiatorMachineCommands(Negotiator& n);
// ScheddHold (40) and the JobFlags (4) it sends back (NegotiatorHolds.cpp).
void registerNegotiatorHoldCommands(Negotiator& n);
// Checkpoint updates (93) from schedulers (NegotiatorCheckpoint.cpp).
void registerNegotiatorCheckpointCommands(Negotiator& n);
void registerNegotiatorSpoolMoveCommands(Negotiator& n);
// The owner's job commands (OwnerJobCommand 9100, NegotiatorOwner.cpp).
void registerNegotiatorOwnerCommands(Negotiator& n);
// Remote commands and queries from another cluster, DistributeFail (183)
// (NegotiatorRemote.cpp).
void registerNegotiatorRemoteCommands(Negotiator& n);
class InboundTransAction;
class RemoteCommand;
// The remote form of ScheddHold (40); c is null when it could not be read.
void negotiatorRemoteHold(InboundTransAction& t, RemoteCommand* c);
// The control socket's "move", "distribute" and "jobmap" lines; "" for another line.
string negotiatorRemoteControl(const std::vector<std::string>& words);
// The control socket's "reservation change|sync" (NegotiatorReservations.cpp).
string negotiatorReservationControl(const std::vector<std::string>& words);
string negotiatorMachineText(const std::string& name);
// The last heartbeat states (206) of each machine, or of the named one.
string negotiatorHeartbeatText(const std::string& name);

class Negotiator : public ZvNetProcess {
public:
    Negotiator();
    ~Negotiator() override;

    static Negotiator* theNegotiator;

    void initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    void set_sigs() override;
    void startThreads() override;
    void listen() override;
    void shutdown() override;
    int netprocessStreamPort() override { return cmPort_; }
    const char* myName() override { return "Zorv_negotiator"; }
    void handleSigterm() override;
    // A machine of the configuration.
    bool isClusterMachine(Machine* m) override;

    // ---- state seen by the transactions (all under lock_) --------------------------
    struct StepRec {
        Step* step = nullptr;   // held by job
        Job* job = nullptr;     // one reference per job, kept by JobRec
        string schedd;          // scheduler host
        long long seq = 0;      // arrival order
        int state = 0;          // the step state as last reported
        bool refused = false;   // JobStart answered -1: out until reported again
        bool starting = false;  // JobStart queued, no answer yet
        std::vector<string> booked;
        int rejections = 0;       // rejected (11) since it last ran
        long long notBefore = 0;  // steady ms: not matched again before
    };
    // The wait before a rejected step is matched again: 1 s after the first
    // rejection, doubling with each further one, at most 32 s.
    static long long rejectBackoffMs(int rejections);
    static long long steadyMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    struct MachineRec {
        string name;
        std::vector<string> classes;  // empty: every class
        std::vector<string> drainedClasses;
        int maxStarters = 1;
        int booked = 0;
        bool takingWork = true;
        bool heard = false;  // its node daemon has reported (20 or 120)
        bool down = false;   // its node daemon shut down (27) and has not reported since
        long long order = 0;
        // Its adapters as its last adapter list (120) gave them.
        bool adaptersKnown = false;
        std::vector<ZvAdapter> adapters;
    };

    // One line to the record file (-o) and the log.
    void record(const string& line);
    // A job as the scheduler sent it (references taken); replaces one of the same id.
    void addJob(Job* job, const string& schedd);
    // Forgets every job of that scheduler.
    void forgetScheduler(const string& schedd);
    // A step report (8, 9, 10, 11, 12, 98, 99, 114).
    void stepReport(int command, const string& stepId);
    // The answer to a JobStart: 1 books, -1 refuses, anything else lets it retry.
    void startAnswered(const string& stepId, int answer);
    // Runs one matching cycle; answers the number of steps started.
    int matchCycle();
    // Queues SendAllJobs (25) then EnableNegotiatorQueue (118) to the scheduler.
    void fetchJobs(const string& schedd);
    int fairShareInterval() const { return fairShareInterval_.load(); }
    int scheddPort() const { return scheddPort_; }
    int startdPort() const { return startdPort_; }
    // Text of the held jobs and machines (control socket "dump").
    string dump();
    // The configured machines, in matching order.
    std::vector<string> machineNames();
    // A node daemon's report came from peer: its configured machine is matched from
    // now on. True the first time (the caller then runs a matching cycle).
    bool machineHeard(Machine* peer);
    // The adapter list (120) of the peer's machine.
    void machineAdapters(Machine* peer, const std::vector<ZvAdapter>& adapters);
    // The node daemon on peer shut down (27): its machine is not matched until it
    // reports again. True when a configured machine was closed.
    bool machineLeft(Machine* peer);
    // A machine to match on, as a machine stanza gives it, its node daemon heard
    // from (tests and benchmarks).
    void addMachine(const string& name, int maxStarters, const std::vector<string>& classes);
    // How a matched step is started (JobStart to its scheduler); replaceable for
    // benchmarks. The step is referenced for the call.
    static void (*startStep)(Negotiator& n, const string& schedd, Step* step);
    void pauseMatching(bool p) { paused_ = p; }
    bool paused() const { return paused_.load(); }
    // The next job list is read only after ms, over a small receive buffer: a manager
    // that stops reading while a scheduler sends it its jobs.
    void stallNextList(int ms) { listStallMs_ = ms; }
    int takeListStall() { return listStallMs_.exchange(0); }
    // A step to route (the control socket's step items), referenced; null when unknown.
    Step* findStep(const string& id);
    // The control socket's scaleacross and grant lines (NegotiatorControl.cpp).
    string scaleAcrossControl(const std::string& host, const std::string& id, const std::string& clusters,
                              const std::string& machines);
    string grantControl(const std::string& host, const std::string& id, const std::string& cluster,
                        const std::string& when, const std::string& machines);
    std::mutex& lock() { return lock_; }
    // ScheddHold (40): sets (hold type 0 user, 1 system) or clears (3 release) the
    // hold bits of the named steps and of every step of the named jobs that the
    // scheduler sent; each changed step goes back with JobFlags (4)
    // (NegotiatorHolds.cpp). Answers the number of steps told.
    int applyHold(const string& schedd, int holdType, const std::vector<string>& steps,
                  const std::vector<string>& jobs);

    // Spool moves (156, NegotiatorSpoolMove.cpp): the answer for a job moved from one
    // scheduler host to another; fence marks a host fenced (control "fence <host>").
    int moveSpoolJob(const string& jobId, const string& from, const string& to);
    void fence(const string& host);
    bool fenced(const string& host);
    bool configuredMachine(const string& host);

    // Checkpoint updates (93) from schedulers (NegotiatorCheckpoint.cpp).
    void registerNegotiatorCheckpointCommands(Negotiator& n);
    // The owner's job commands (NegotiatorOwner.cpp): the actions of OwnerJobCommand.
    enum OwnerAction {
        OWNER_CANCEL = 1,
        OWNER_HOLD = 2,
        OWNER_RELEASE = 3,
        OWNER_PRIORITY = 4,
        OWNER_WALL_CLOCK = 5
    };
    struct OwnedStep {
        string id;
        string schedd;
        string owner;  // the job's owner (user name of its credential)
        int uid = -1;
        int flags = 0;
        long long holdTime = 0, lastHold = 0, lastSystemHold = 0;
        int state = 0;
    };
    // The step of that id, or every step of the job of that id; empty when unknown.
    std::vector<OwnedStep> ownedSteps(const string& id);
    // The held jobs with one of the steps, job ids or owners given (all of them when
    // none is given), referenced.
    std::vector<Job*> heldJobs(const std::vector<string>& steps, const std::vector<string>& jobIds,
                               const std::vector<string>& owners);
    // Keeps the flag word and hold times the scheduler was just sent (JobFlags).
    void setStepFlags(const string& id, int flags, long long user, long long last, long long sys);

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    void readConfiguration();
    void timerLoop();
    // Binds the control socket (0), then controlLoop serves it on its own thread.
    int openControl();
    void controlLoop();
    void serveControl(int fd);
    string controlLine(const string& line);
    bool fits(const MachineRec& m, const StepRec& r) const;
    // A step with switch network usages fits a machine whose aggregate adapters keep
    // enough free windows for its tasks there, beside the steps booked on it.
    bool adaptersFit(const MachineRec& m, const StepRec& r) const;
    // Open for matching: taking work, heard from (or -u), and not shut down since.
    bool open(const MachineRec& m) const { return m.takingWork && !m.down && (m.heard || matchUnreported_); }

    std::unique_ptr<ZvConfig> cfg_;
    int cmPort_ = 9614;
    int collectorPort_ = 0;
    int scheddPort_ = 9605;
    int startdPort_ = 9611;
    std::atomic<int> fairShareInterval_{0};
    string record_;
    std::mutex record_m_;

    // A step's state as reported, kept in idle_ too.
    void setState(StepRec& r, int state);
    // Takes the step out of idle_ before it is erased from steps_.
    void unindex(StepRec& r);

    std::mutex lock_;
    std::map<string, StepRec> steps_;
    // The Idle steps by arrival order: what a matching cycle walks (a deep queue of
    // running and ended steps is not walked for the few starters an event frees).
    std::map<long long, StepRec*> idle_;
    std::map<string, Job*> jobs_;
    std::map<string, MachineRec> machines_;
    std::vector<string> fenced_;
    std::vector<string> schedulers_;
    long long seq_ = 0;
    std::atomic<bool> paused_{false};
    std::atomic<int> listStallMs_{0};
    // -u: configured machines are matched before their node daemons report.
    bool matchUnreported_ = false;
    std::atomic<bool> stopping_{false};

    InetListenInfo collector_listener_;
    int control_fd_ = -1;
    string control_path_;
};
