// ZmDaemon: the scheduler daemon's one object (Zorv_schedd), on the multi-threaded
// frame. Inbound transaction bodies reach it through the driver's opaque pointer
// (ZmDaemon::of); its timers and outbound transactions are made with a reference to
// it, the tree's decoded payloads reach the dispatch (ScheddDispatch::forRecords).
// Lock order: configLock(), the thread control (Thread::gainControl), globalScheddTreeLock,
// a job's lock, a step's lock, count_lock. A body that gives the control up around a
// blocking part takes it back holding only its configuration hold.
// count_lock, spoolErrorLock, ckpt_cleanup_lock and the parts' flag locks are leaf
// locks; each lock is the private member of the part that uses it.
//
// The job tree and the step state machine come from ScheddCore; the daemon gives it
// its settings and stores (ScheddSettings, ScheddStores). The spool stores and
// history files are owned here (ScheddSpool, HistorySlot) and wired in
// ScheddSpoolHost.cpp; the other parts (dispatch, manager liaison, job control,
// reservations, checkpoint updates, fair share) are members made with the daemon and
// wired to the core in the constructor (setNodeTree, ...); docs/daemon-parts.md has
// what each owns and serves.
// Test seam: ZV_SPOOL_FAULT=<operation>:<n>[:<count>][,...] (read once at start-up)
// makes the job queue's storage engine fail operation after n successful calls of
// it, until the hang-up signal clears it (clearSpoolFaults); see ScheddSpoolHost.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "CheckpointUpdates.h"
#include "CmReports.h"
#include "FairShareOrders.h"
#include "History.h"
#include "JobControl.h"
#include "Multicluster.h"
#include "QueueCompression.h"
#include "Reservations.h"
#include "ScheddCore.h"
#include "ScheddTimers.h"
#include "TreeDispatch.h"
#include "base/zvstring.h"
#include "frame/ListenInfo.h"
#include "frame/NetProcess.h"
#include "sync/Semaphore.h"

class ZvConfig;
class ZvError;
class ZvStanza;
class FairShareHashtable;
class ScheddSpool;
class DaemonSpoolHost;

// Clears the faults ZV_SPOOL_FAULT injected (the hang-up signal).
void clearSpoolFaults();

class ZmDaemon : public ZvNetProcess, public ScheddCore, public ScheddSettings, public ScheddStores {
public:
    // Daemon states (schedd_state).
    enum ScheddState {
        SCHEDD_NORMAL = 0,
        SCHEDD_DRAINED = 1,
        SCHEDD_DRAINING = 2,
        SCHEDD_FLUSHED = 3,
        SCHEDD_FLUSHING = 4
    };
    static constexpr int kDefaultStreamPort = 9605;
    static constexpr int kDefaultInterval = 120;

    // kind: 1, as every multi-threaded daemon.
    explicit ZmDaemon(int kind = 1);
    ~ZmDaemon() override;

    // The daemon of a transaction body: the frame's opaque pointer it was run with.
    static ZmDaemon* of(void* opaque) { return static_cast<ZmDaemon*>(static_cast<ZvNetProcess*>(opaque)); }

    // ---- frame operations -------------------------------------------------------
    void startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    const char* netprocessService() override { return "ScheddService"; }
    int netprocessDgramPort() override { return 0; }
    const char* myName() override { return "Zorv_schedd"; }
    const char* myDebugName() override { return "schedd_debug"; }
    void init_params() override;
    void shutdown() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    int negotiatorPort() override;
    // The central manager of a cluster of the multicluster configuration.
    bool isOtherClusterCentralManager(Machine* m) override;
    // A cluster found down or up: its up bit (no thread is started).
    void startClusterDownThread(ZvMCluster* c) override;
    void startClusterUpThread(ZvMCluster* c) override;
    // The JoinedClusterScheduler rule; plain form: root on an inbound or outbound
    // scheduler host of a joined cluster.
    bool joinedClusterScheduler(const ZvStream& s, Machine* peer, string* why) override;
    // COLLECTOR_PORT, the central manager port when unset.
    int collectorPort() override;
    int resourceManagerPort() override;
    // The scheduler's log and stream port keywords (ScheddConfig.cpp).
    const DaemonKeywords* daemonKeywords() override;

    // Configuration accessors (cluster configuration, with the daemon's defaults).
    int statusPort();
    int scheddInterval();       // seconds; 0 in the configuration selects 120
    int ckptCleanupInterval();  // seconds; below 1 stops the clean-up
    string spoolDirectory();

    // ---- start-up pieces --------------------------------------------------------
    void registerCommands();  // the inbound command table, row by row (CommandTable.cpp)
    int startStatusConnectionThread();
    void init_wakeup_timers();
    // The dispatch's next switch table index.
    int switchTableIndex();
    // Step tree dump for a hang-up: writes nothing through a symbolic link, creates the
    // file exclusively (a previous regular file is replaced). 1 written, 0 not.
    int print_Step(const char* path);
    // Reservation dump for a hang-up, with the same guard and file handling; the
    // reservations in id order, each followed by an empty line. 1 written, 0 not.
    int print_Reservation(const char* path);

    // ---- multicluster TLS (ScheddSsl.cpp) ------------------------------------------
    // The SSL step of init_params: on a gateway machine whose local multicluster stanza
    // asks for SSL, the TLS set is made at start-up (its failure switches multicluster
    // processing off for the process, logged and mailed) and read again at every
    // reconfiguration. A machine that is no gateway makes none.
    void initSsl();
    // The TLS listener on the local stanza's SSL_PORT (startThreads, with a TLS set).
    int startSslConnectionThread();
    // Multicluster processing was switched off because TLS could not be set up.
    bool multiclusterDisabled() const { return multicluster_disabled_.load(); }
    void disableMulticluster();
    // This scheduler talks to other clusters over TLS only: commands between
    // clusters' schedulers on the plain port are refused.
    bool interClusterTls() const { return sslSecurity() != nullptr; }
    // The JoinedClusterScheduler rule's TLS form: a TLS peer whose authorized
    // certificate names a joined cluster, from an inbound or outbound scheduler host of
    // that cluster; on a scheduler with TLS between clusters a plain peer never is one.
    bool tlsJoinedClusterScheduler(const ZvStream& s, Machine* peer, string* why);
    // The queue hook of the multicluster part: a transaction for a scheduler of a
    // joined cluster goes over TLS to that cluster's SSL_PORT.
    static bool queueOverTls(void* daemon, Machine* m, int port, OutboundTransAction* t, int lane = 0);

    // ---- manager liaison (the resets, machine updates and the central manager's
    // silence are ScheddManagers', CmReports.h) -------------------------------------
    // DrxEvent (29) with the step's state to its interactive job's API process, and
    // APINotify (29), whose end removes the step (ApiNotify.cpp).
    void tellAPI(ScheddStep* e);
    void tellISS(ScheddStep* e);
    // CMtimeout (66) with the central manager's name to the local master.
    void cmRecovery(string cm_name, int seconds) override;
    int centralManagerTimeout();
    // Holds (or releases) the frame's queue to the central manager (SendAllJobs).
    void holdNegotiatorQueue(bool hold);
    // The node daemons' stream port (STARTD_STREAM_PORT).
    int startdPort();
    // Routes an int element of value 9 and ends the record; 1 on success.
    static int sendEndingInteger(ZvStream& s);

    // ---- spool moves (SpoolMove.cpp) ------------------------------------------------
    // 156 to the node daemons of the job's active steps (the caller holds the job's
    // write lock); the move's end once no step has an answer to come (under the job's
    // write lock): the owed resets after the last job, the launcher of an interactive
    // job, the requester's report; the recovery of a step whose node daemon does not
    // know it (takes the step's and the job's locks itself).
    void sendMoveSpoolStartdUpdates(ZmJob* job, int lastJob);
    void checkMoveSpoolStartdCompletion(ZmJob* job, int lastJob);
    void moveSpoolStartdRecovery(const string& stepId, ZvMachine* machine);

    // ---- dispatch and manager liaison (TreeDispatch.h, CmReports.h) --------------
    ScheddDispatch& dispatch() { return dispatch_; }
    ScheddManagers& managerLiaison() { return managers_; }
    // Jobs between clusters (Multicluster.h).
    ScheddMulticluster& multiclusterPart() { return multicluster_; }
    // Job control and mail (JobControl.h).
    ScheddJobControl& jobControlNeighbour() { return job_control_; }

    // ---- fair share (FairShareOrders.h) ---------------------------------------------
    ScheddFairShare& fairShare() { return fair_share_; }

    // ---- daemon states and shutdown (ScheddShutdown.cpp) ---------------------------
    void drainCommand(bool fromSpoolError);
    void resumeCommand();
    void flushCommand();
    // Cancels what is queued to the machine and gives every step queued on it a vacate
    // order; a machine the daemon does not know is only logged.
    void purgeCommand(const char* machineName);
    int scheddIsIdle();
    int state() const { return schedd_state.load(); }
    // The job key base the resource manager granted (the dispatch's; 0 until one is
    // received).
    unsigned jobKeyBase();

    // ---- expected of the spool and job tree parts (see the top of this file) ------
    ZvError* createReservationQueue();
    ZvError* createJobQueue();
    ZvError* createFairShareQueue();
    int readReservationQueue();
    int readJobQueue();
    int readFairShareQueue();
    static void checkSpool(ZmDaemon* d);
    void closeSpoolStores(const char* caller);
    void setJobQueueTimer(int compression, int ms);
    // Accounting bits of the ACCOUNTING setting: 0x1 jobs, 0x8 reservations.
    int accountingSetting();
    // Sets the accounting switches from the configuration and builds and opens the
    // history files of the accounting that is on (closing the previous ones).
    void reopenHistoryFiles();
    void closeHistoryFiles();
    void updateFairShare(const char* caller);
    // Text forms of the reservations in memory, in id order (the tree lock held).
    std::vector<string> reservationTexts() { return reservations_.texts(); }
    ScheddReservations& reservations() { return reservations_; }
    ScheddCheckpoint& checkpoints() { return checkpoint_; }

    // ---- ScheddSettings (ScheddNeighbours.cpp) --------------------------------------
    int daemonState() override { return schedd_state.load(); }
    void setDaemonState(int state) override { schedd_state = state; }
    void wakeContextTimer() override;
    int accountingFlags() override;
    int maxRejections() override;
    int rejectAction() override;
    int rejectHold() override;
    int numberOfNetworks() override { return number_of_networks.load(); }
    bool fairShareOn() override;

    // ---- ScheddStores (ScheddSpoolHost.cpp) -------------------------------------------
    void storeStep(ScheddStep* entry) override;
    void storeCompleteStepStatus(Step* step, int state) override;
    void appendHistory(ScheddStep* entry) override;
    int nextJobNumber() override;
    void clearSpoolDirectory(Job* job, int mode) override;
    void takeFairShareData(ScheddStep* entry) override;
    void addFairShareData(ScheddStep* entry) override;
    void terminateJob(Job* job) override;

    // ---- spool, history and fair share (ScheddSpoolHost.cpp) ----------------------
    ScheddSpool& spool() { return *spool_; }
    // The current job history file (null when accounting has none), held by the caller.
    std::shared_ptr<JobHistoryFile> jobHistoryFile() { return job_history_.get(); }
    std::shared_ptr<ReservationHistoryFile> reservationHistoryFile() { return reservation_history_.get(); }
    string historyPath();
    string reservationHistoryPath();
    bool spoolError();

    // ---- ends the spool could not keep (UnsavedEnds.cpp) ---------------------------
    // A step whose final status did not reach the spool keeps its node daemons'
    // record: the removal of its files there is held until the spool has the status
    // or its job has left the spool, so that a restart finds the step ended on the
    // nodes and never runs it again. A job whose removal from the job queue failed is
    // kept until the removal succeeds.
    void markUnsavedEnd(Step* step);
    bool unsavedEnd(const string& stepId);
    // True when the step's file removal is held (its node groups kept for later).
    bool holdRemoveFiles(ScheddStep* e);
    void markUnterminated(Job* job);
    // At each interval tick while the spool answers: the held stores and removals again.
    void retryUnsavedEnds();

    // ---- the daemon's own state -----------------------------------------------------
    // Set once the shutdown has begun (ScheddShutdown.cpp).
    bool shuttingDown() const { return shutting_down.load() != 0; }
    // The last drain was an administrator's, not the spool failure's.
    bool drainedBeforeSpoolError() const { return schedd_drained_before_spool_error_.load(); }
    // The networks the node daemons reported (-1 until one did, and at reconfiguration).
    void setNumberOfNetworks(int n) { number_of_networks = n; }
    // Accounting switches (bit 0x1 jobs, 0x8 reservations): set from ACCOUNTING at every
    // set-up, changed by commands 113 and 145 and cleared by a history write failure.
    void setAccounting(int bit, bool on);

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    std::atomic<int> number_of_networks{-1};
    InetListenInfo status_listener;
    InetListenInfo ssl_listener;
    std::atomic<bool> multicluster_disabled_{false};
    ContextTimer context_timer{*this};
    CkptCleanupTimer ckpt_cleanup_timer{*this};
    std::atomic<int> exit_code{0};
    std::atomic<int> schedd_state{0};
    std::atomic<bool> schedd_drained_before_spool_error_{false};
    std::atomic<int> shutting_down{0};
    std::atomic<bool> job_accounting{true};
    std::atomic<bool> reservation_accounting{true};
    // Number of completed reconfigurations (tests read it from the log).
    int reconfigurations = 0;

    // The parts, each made with the daemon it is wired to.
    ScheddDispatch dispatch_{*this};
    ScheddManagers managers_{*this};
    ScheddJobControl job_control_{*this};
    ScheddReservations reservations_{*this};
    ScheddCheckpoint checkpoint_{*this};
    ScheddFairShare fair_share_{*this};
    ScheddMulticluster multicluster_{*this};

    // At a reconfiguration of a database-held configuration: the pool again (10, 15).
    void reinitDatabasePool(const char* fn);
    void init_spool();
    void initSpool();
    void finishSpool();
    ZvError* openStore(const char* name, const char* what, ZvError* (ScheddSpool::*create)());
    void stopTimers();
    // How long the shutdown waits for running transactions (30 s).
    static int shutdownWaitSeconds();

    struct UnsavedEnd {
        string stepId, jobId;
        long long dispatchTime = 0;
        std::vector<std::vector<string>> nodes;
        bool held = false;  // the file removal waits
    };
    std::mutex unsaved_lock_;
    std::vector<UnsavedEnd> unsaved_ends_;
    std::vector<Job*> unterminated_jobs_;  // each with a reference
    DaemonSpoolHost* spool_host_ = nullptr;
    JobQueueTimer job_queue_timer_{50};
    std::unique_ptr<ScheddSpool> spool_;
    HistorySlot<JobHistoryFile> job_history_;
    HistorySlot<ReservationHistoryFile> reservation_history_;
};
