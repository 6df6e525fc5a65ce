// ZmDaemon: the scheduler daemon's one object (Zorv_schedd), on the multi-threaded
// frame. Reached through ZmDaemon::theZmDaemon by every transaction, timer and thread.
// Lock order: configLock(), globalScheddTreeLock, a job's lock, a step's lock, count_lock.
// count_lock, spoolErrorLock, ckpt_cleanup_lock and the small flag locks are leaf locks.
//
// What the daemon expects of the other scheduler parts (declared here, bodies in their
// files; until a part lands, schedd/ScheddPending.cpp holds a minimal body, compiled
// only while the part's file is absent):
//   spool stores, schedd/Spool.cpp through SpoolHost (ZV_SCHEDD_HAVE_SPOOL, ScheddSpoolHost.cpp):
//     ZvError* createReservationQueue();  ZvError* createJobQueue();  ZvError* createFairShareQueue();
//         null on success, else the error (the daemon logs explain() and exits 1).
//     int readReservationQueue();  int readJobQueue();
//         fill the trees at start-up; exit(28) themselves on a spool failure.
//     int readFairShareQueue();   0 on failure ("SPOOL ERROR: failed to read fairshare ...").
//     static void checkSpool(ZmDaemon*);   end of every ContextTimer run.
//     void closeSpoolStores(const char* caller);   shutdown steps 9, 11, 12.
//     void setJobQueueTimer(int compression, int ms);   init_wakeup_timers step 2.
//     void reopenHistoryFiles();  void closeHistoryFiles();  init_params 4-5, shutdown 13.
//     void updateFairShare(const char* caller);   FairShareHashtable::update_all under its lock.
//   job tree, schedd/JobTree.cpp (ZV_SCHEDD_HAVE_JOBTREE):
//     int jobCount();  int stepCount();   under globalScheddTreeLock shared.
//     void releaseTrees(const char* caller);   caller holds globalScheddTreeLock for writing:
//         steps of each job, then the job, from the last job to the first.
//     void printSteps(FILE* out);   caller holds globalScheddTreeLock shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/zvstring.h"
#include "frame/ListenInfo.h"
#include "frame/NetProcess.h"
#include "sync/Semaphore.h"

#include "ScheddTimers.h"

class ZvConfig;
class ZvError;
class ZvStanza;
class JobQueue;
class FairShareHashtable;
class JobHistoryFile;
class ReservationHistoryFile;

class ZmDaemon : public ZvNetProcess {
public:
    // The step counters (step_counts), by index; 0..9 go into the machine record.
    enum StepCounter { SC_RUNNING = 0, SC_STARTING, SC_PENDING, SC_IDLE, SC_STATE15, SC_COUNT_MODE, SC_REMOVED,
                       SC_REMOVE_PENDING, SC_COMPLETED, SC_NOT_RUN, SC_PREEMPT_PENDING, SC_PREEMPTED,
                       SC_RESUME_PENDING, STEP_COUNT_SLOTS };
    // Daemon states (schedd_state).
    enum ScheddState { SCHEDD_NORMAL = 0, SCHEDD_DRAINED = 1, SCHEDD_DRAINING = 2, SCHEDD_FLUSHED = 3,
                       SCHEDD_FLUSHING = 4 };
    static constexpr int kDefaultStreamPort = 9605;
    static constexpr int kDefaultStatusPort = 9606;
    static constexpr int kDefaultInterval = 120;
    static constexpr int kDefaultCmPort = 9614;

    // kind: 1, as every multi-threaded daemon.
    explicit ZmDaemon(int kind = 1);
    ~ZmDaemon() override;

    static ZmDaemon* theZmDaemon;

    // ---- frame operations -------------------------------------------------------
    void startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    const char* netprocessService() override { return "ScheddService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* myName() override { return "Zorv_schedd"; }
    const char* myDebugName() override { return "schedd_debug"; }
    void init_params() override;
    void shutdown() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    const char* negotiatorHost() override;
    int negotiatorPort() override;
    const char* resourceManagerHost() override;
    int resourceManagerPort() override;

    // Configuration accessors (cluster configuration, with the daemon's defaults).
    void form_logfilename(string& out);
    uint64_t get_debugflags();
    int64_t get_max_log_size();
    int get_trunc_on_open();
    int statusPort();
    int scheddInterval();        // seconds; 0 in the configuration selects 120
    int ckptCleanupInterval();   // seconds; below 1 stops the clean-up
    string spoolDirectory();
    std::vector<string> administrators();
    // The loaded configuration (null when none could be read).
    ZvConfig* configuration() { return config_.get(); }

    // ---- start-up pieces --------------------------------------------------------
    void registerCommands();     // the inbound command table, row by row (CommandTable.cpp)
    int startStatusConnectionThread();
    void init_wakeup_timers();
    int switchTableIndex();
    // Step tree dump for a hang-up: writes nothing through a symbolic link, creates the
    // file exclusively (a previous regular file is replaced). 1 written, 0 not.
    int print_Step(const char* path);

    // ---- manager liaison (ManagerTransactions.cpp) --------------------------------
    void resetCM();
    void resetResMgr();
    void updateZvMachine();
    void updateCentralManager();
    void updateResourceManager();
    void requestRemoteCMContacts() {}
    // The counts of the last updateZvMachine (kMachineCountFields ints).
    void machineCounts(int* out);

    // ---- daemon states and shutdown (ScheddShutdown.cpp) ---------------------------
    void drainCommand(bool fromSpoolError);
    void resumeCommand();
    void flushCommand();
    int scheddIsIdle();
    int state() const { return schedd_state.load(); }
    // Job key base granted by the resource manager (0 until one is received).
    void setJobKeyBase(unsigned base);
    unsigned jobKeyBase();
    bool jobKeyRangeKnown();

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
    void reopenHistoryFiles();
    void closeHistoryFiles();
    void updateFairShare(const char* caller);
    int jobCount();
    int stepCount();
    void releaseTrees(const char* caller);
    void printSteps(FILE* out);

    // ---- members ------------------------------------------------------------------
    Semaphore globalScheddTreeLock{1, 0, 0};
    Semaphore globalScheddReservationTreeLock{1, 0, 0};
    Semaphore count_lock{1, 0, 0};
    Semaphore ckpt_cleanup_lock{1, 0, 0};
    FairShareHashtable* fair_share_table = nullptr;
    std::atomic<int> number_of_networks{-1};
    InetListenInfo status_listener;
    InetListenInfo ssl_listener;
    ContextTimer context_timer;
    CkptCleanupTimer ckpt_cleanup_timer;
    std::atomic<int> exit_code{0};
    string job_queue_path, reservation_queue_path, fair_share_queue_path;
    std::atomic<int> schedd_state{0};
    JobHistoryFile* job_history_file = nullptr;
    ReservationHistoryFile* reservation_history_file = nullptr;
    JobQueue* jobQueue = nullptr;
    JobQueue* reservationQueue = nullptr;
    JobQueue* fairShareQueue = nullptr;
    bool send_reset_cm = false;
    bool send_reset_resmgr = false;
    bool scheddDrainedBeforeSpoolError = false;
    bool spool_error = false;
    string spool_error_path;
    Semaphore spoolErrorLock{1, 0, 0};
    int step_counts[STEP_COUNT_SLOTS] = {};
    int stats[5] = {};
    std::atomic<int> shutting_down{0};
    int switch_table_index = 0;
    Semaphore switch_table_index_lock{1, 0, 0};
    Semaphore send_reset_cm_lock{1, 0, 0};
    Semaphore send_reset_resmgr_lock{1, 0, 0};

    // Accounting switches (commands 113 and 145); the history part reads them.
    std::atomic<bool> job_accounting{true};
    std::atomic<bool> reservation_accounting{true};

    // Job key range (the foundation's JobKeys comes with the model).
    Semaphore job_keys_lock{1, 0, 0};
    unsigned job_key_base = 0;
    bool job_key_range_known = false;

    Semaphore machine_counts_lock{1, 0, 0};
    int machine_counts[12] = {};

    // Number of completed reconfigurations (tests read it from the log).
    int reconfigurations = 0;

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    void loadConfiguration(bool reconfig);
    void loadManagerHosts();
    void init_spool();
    void openLog(bool reconfig);
    void stopTimers();

    std::unique_ptr<ZvConfig> config_;
    bool configured_ = false;
    string cm_host_;
    string resmgr_host_;
    class Printer* log_printer_ = nullptr;
};
