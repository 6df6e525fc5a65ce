// Startd: the node daemon's one object (Zorv_startd), on the multi-threaded frame,
// reached through Startd::theStartd by its timers, transactions and tables.
//
// Life: initialize (options, command table), config (factories, configuration,
// banner, environment, process tracking), set_sigs, startThreads (adapter lists,
// timers, listeners), then the frame serves. SIGTERM runs the shutdown on its own
// thread; SIGHUP re-reads the configuration under the configuration write lock.
// Lock order: configLock(), the starter table's lock, the machine's lock, the
// machine's managed lock. shutdown_lock orders the shutdown against timer set-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CpuAffinity.h"
#include "ProcessTable.h"
#include "StarterTable.h"
#include "process/ProcessTracking.h"
#include "base/BoolExpr.h"
#include "StartdMachine.h"
#include "Topology.h"
#include "base/zvstring.h"
#include "frame/NetProcess.h"
#include "sync/IntervalTimer.h"
#include "sync/Semaphore.h"

class ZvConfig;
class ProcessTrackingBackend;
struct TrackedJob;
class ZvStanza;
class ZvMachineGroupInstance;
class Printer;
class AccountedStep;
struct ProcessTableEntry;
class OutboundTransAction;
class LocalMailer;

// An interval timer of the node daemon running one operation of the daemon.
class StartdTimer : public IntervalTimer {
public:
    explicit StartdTimer(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~StartdTimer() override { stop(); }
    void IntervalAction() override { fn_(); }
    void halt() { stop(); }

private:
    std::function<void()> fn_;
};

// The machine's fields as expression names (docs/expressions.md). Caller holds the
// machine's lock.
void machineExprValues(StartdMachine* m, ExprValues& v);

class Startd : public ZvNetProcess {
public:
    static constexpr int kDefaultStreamPort = 9611;
    static constexpr int kDefaultDgramPort = 9615;
    static constexpr int kDefaultCmPort = 9614;
    static constexpr int kDefaultResMgrPort = 9618;
    static constexpr int kDefaultRegMgrPort = 9680;

    explicit Startd(int kind = 1);
    ~Startd() override;

    static Startd* theStartd;
    // The daemon of a transaction body: the frame's opaque pointer it was run with.
    static Startd* of(void* opaque) { return static_cast<Startd*>(static_cast<ZvNetProcess*>(opaque)); }

    // ---- frame operations
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void usage() override;
    const char* netprocessService() override { return "StartdService"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override;
    // The starters, which run as the administrator account, connect to it.
    bool netprocessUnixOwner(uid_t& uid, gid_t& gid) override { return daemonUser(uid, gid); }
    const char* netprocessUnixDgramPath() override;
    const char* myName() override { return "Zorv_startd"; }
    const char* myDebugName() override { return "startd_debug"; }
    void init_params() override;
    void exit(int status) override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    int negotiatorPort() override;
    // COLLECTOR_PORT (the central manager port when unset).
    int collectorPort() override;
    int resourceManagerPort() override;
    // A central manager (region manager) silent for more than CENTRAL_MANAGER_TIMEOUT
    // (REGION_MGR_TIMEOUT) seconds: 66 (197) to the local master.
    void cmRecovery(string host, int seconds) override;
    void regmgrRecovery(string host, int seconds) override;
    void check_orphan() override;

    // ---- manager answers (ContextReport.cpp): every report to the central manager
    // or the region manager says whether it was taken; a manager that has taken none
    // for longer than its recovery time is reported to the local master, once for
    // each silence (checkManagers, on every context poll).
    enum Manager { MGR_CM = 0, MGR_REGMGR = 1 };
    void managerAnswered(int which, bool ok);
    void checkManagers();

    // ---- configuration (StartdConfig.cpp)
    string setting(const char* key);
    int intSetting(const char* key, int fallback);
    // The machine stanza of this host (null when the configuration has none).
    ZvStanza* machineStanza();
    string machineSetting(const char* key);
    void form_logfilename(string& out) override;
    uint64_t get_debugflags() override;
    int64_t get_max_log_size() override;
    int get_trunc_on_open() override;
    string executeDirectory();
    std::vector<string> administrators() override;
    // Sender rules: a machine of the configuration's machine stanzas.
    bool isClusterMachine(Machine* m) override;
    int accountingFlags();
    // Both the cluster's ENFORCE_RESOURCE_USAGE and this machine's ENFORCE_RESOURCES.
    bool resourceEnforcement();
    void init_environ();
    void init_regional_manager();
    void regmgrChange(string host);
    const string& regionManagerName() const { return regmgr_name_; }
    int queueRegionalManager(OutboundTransAction* t);
    int regionManagerPort();

    // ---- timers, signals, reconfiguration, shutdown (StartdTimers.cpp)
    void init_wakeup_timers();
    void contextPoll();
    void evaluate_situation();
    // The node's SMT state at boot and now, from its SMT control file (Smt.cpp).
    void initSmt();
    void cancelAllTimers();
    void sigShutdown();
    static void startShutdown(void* d);
    void shutdown() override;
    void reconfig();
    void do_reconfig();
    void merge_runpolicy();
    // Poll counter 0 and, unless shutting down, the context timer woken.
    void forcedUpdate();
    // The keyboard watcher's event (command 28).
    void xEvent();
    // The machine context to the central manager and the resource manager.
    void update_collector();
    void sendAdapterLists(bool reconfiguring);
    // Configuration-derived fields and the state name of the machine record.
    void evaluateConfig();
    // The START expression of the run policy with the machine alone (periodic): a
    // changed or unevaluable result forces a report.
    void evaluateStart();
    // The policy expressions, parsed once per configuration.
    enum Policy { POLICY_START = 0, POLICY_SUSPEND, POLICY_CONTINUE, POLICY_VACATE, POLICY_KILL, kPolicies };
    void parsePolicies();
    // 0 and the result, or a negative ExprError; step may be null (the machine alone).
    int evaluatePolicy(int which, const ExprContext* step, int* result);
    // 1 when START accepts the step (with its log lines when it does not).
    int jobMatch(const char* stepId, const ExprContext* step);
    // Runs the custom metric program: its exit code, 1 when it cannot run, dies by
    // a signal or does not end within limitMs (then it is killed).
    int forkCustomMetric(const char* command, int limitMs);
    // The topology's files, read under no lock; then set into the machine record
    // (caller holds the machine's lock).
    TopologyReading readTopology();
    void evaluateTopology(const TopologyReading& r);

    // ---- control (Control.cpp)
    void drainStartd();
    static void drainStartdThread(void* d);
    void startDrainThread();
    // Marks the named run classes (the first name "allclasses": every class)
    // drained or clears the mark, and reports at once.
    void drain_class(const std::vector<string>& classes);
    void resume_class(const std::vector<string>& classes);
    void markClasses(const std::vector<string>& classes, bool drain);

    // ---- process tracking (Tracking.cpp); every operation answers 0 with tracking off
    bool processTrackingOn();
    ProcessTrackingBackend* trackingBackend();
    int send_process_tracking_cmd(const char* command, int retries);
    int process_tracking_register_job(int starterPid);
    int process_tracking_set_state(int starterPid, int state);
    int process_tracking_suspend_job(int starterPid, int ignoreState);
    int process_tracking_resume_job(int starterPid, int ignoreState);
    int process_tracking_version_check();
    int process_tracking_query_load();
    int process_tracking_load();
    int process_tracking_start();
    // A step's whole process tree, by its starter's process id: the processes of its
    // group (cgroup.procs), every one of them ended at once (cgroup.kill), and the
    // group removed once empty (waiting up to waitMs for the last one to go).
    // Without tracking: no processes, and 0.
    std::vector<int> process_tracking_job_processes(int starterPid);
    int process_tracking_kill_job(int starterPid);
    int process_tracking_end_job(int starterPid, int waitMs = 2000);
    // Moves pid into the step's group (the starter's child, before it runs the job).
    int process_tracking_join_job(int starterPid, pid_t pid);
    // The jobs the tracking still holds (after a restart); out receives them.
    int process_tracking_get_starter_list(std::vector<TrackedJob>* out = nullptr);
    // The calling thread's configuration error number.
    int cfgErrno();
    void cfgErrno(int e);
    int process_tracking_loaded = 0;

    // ---- usage (Accounting.cpp)
    int limitsUnFactor(int value);
    void cpuscaleTimeval(int64_t& sec, int64_t& usec);
    void cpuscaleRusage(rusage64* r);
    static void scaleWithDaemonFactor(rusage64* r);
    // The usage of a starter (its own) and of its process tree (the job's), scaled
    // by the machine factor and added to the two records; 0, or -1 when the
    // snapshot failed or the starter is not running.
    int starterTreeUsage(int starterPid, rusage64& starterUsage, rusage64& jobUsage);
    // Usage of one step: a snapshot, then under the step lock the step's usage from
    // its starter's entry (nothing when the starter is not in the snapshot). Codes: 0
    // a refresh, 1 a named event of one step, 2 an event of every step. 0, or -1
    // when no snapshot could be taken.
    int calc_job_usage(AccountedStep* step, int code, const char* event);
    // Usage of every step of the list (referenced by the caller) from one snapshot.
    int calc_job_usage(const std::vector<AccountedStep*>& steps, int code, const char* event);
    // The same over the starter table's steps.
    int usagePassOverTable(int code, const char* event);
    // Records the step's usage from its starter's snapshot entry (step lock held):
    // nothing for a step with the ending mark.
    void recordStepUsage(AccountedStep* step, int code, const char* event, ProcessTableEntry* starter);
    // The all-steps usage pass for an event (code 2: ordered by the master), when
    // accounting is on and the table holds steps.
    void job_usage(int code, const char* event);
    // A named event of one step (code 1): with the usage of the moment when
    // accounting is on, else the event alone.
    void recordAcctingEvent(AccountedStep* step, const char* event);
    // The limit timer's action: every step's usage refreshed (code 0), then the
    // step limit check.
    void job_limit_check();
    std::function<void()> step_limit_check;
    // The task CPU check of every step with a starter (NodeLimits.cpp).
    void checkStepLimits();
    // StepLimitCmd (90) and ExtendWallClockLimits (35).
    void registerStepLimitCommands();
    // CkptUpdate (93) and CkptOrder (94) (CkptScheduling.cpp).
    void registerCheckpointCommands();
    // A number of the class stanza (fallback when the class or the value is missing).
    long long classSetting(const string& className, const char* key, long long fallback);
    // The accounting timer's action: the totals of every step with a starter, when
    // accounting is on. The step's shared lock is held around the one-step form.
    void send_acct_totals();
    void send_acct_totals(AccountedStep* step);
    // Queues an accounting update (60) of the step to its scheduler: on its status
    // port for peers above version 2, else its stream port. The step's status and
    // usage as they are now (step lock held). 1 queued, 0 no scheduler machine known.
    int sendAcctUpdate(AccountedStep* step);
    int scheddStreamPort();
    int scheddStatusPort();
    ProcessTable process_table;
    // The CPU affinity table (CPU_AFFINITY "PHYSICAL" or "LOGICAL"; made by config).
    std::unique_ptr<StartdLinuxCpuAffinity> cpu_affinity;

    // ---- the starter log (StarterLog.cpp): the log each step's starter log is
    // merged into (STARTER_LOG, STARTER_DEBUG, MAX_STARTER_LOG,
    // TRUNC_STARTER_LOG_ON_OPEN), set up by every init_params.
    void initStarterLog();
    // Appends the text of a starter's log file to the starter log: bytes written,
    // -1 when the file cannot be read or there is no starter log.
    int64_t mergeStarterLog(const char* path);
    // The starter log's file name ("" before it is open).
    string starterLogName();
    // A starter's own log files ("<starter log>.<pid>.old", then "<starter log>.<pid>")
    // merged into the starter log and removed, once that starter has ended.
    void clean_starter_log(int pid);

    // ---- mails (ErrorMails.cpp)
    void KE_ErrorMail();
    void PrologErrorMail(const char* kind, const char* path);
    void handleIOerror(int log = -1);
    void ioErrorMail(int log);
    int mailLogLines();
    // The last mailLogLines() lines of the daemon's log into the mail.
    void tailLogIntoMail(LocalMailer& m);

    // ---- step execution (StepStart.cpp, StepStatus.cpp, StepEnd.cpp, Recovery.cpp)
    // Counts per reported status code (1, 5, 11, 12, 13 and 15).
    void incrJobCount(int code);
    int jobCount(int code);
    // A machine of the configuration that runs a scheduler (SCHEDD_HOST true).
    bool isScheddMachine(Machine* m);
    // The number of networks of the node (no network tables: 0).
    int getNumberOfNetworks() { return 0; }
    // Runs the poll at once (no report forced), unless early polls are suppressed
    // or the daemon is shutting down.
    void wakePoll();
    // Ends the step of that id on the node (its own thread).
    void removeJob(const string& stepId);
    // The start-up scan of the execute directory.
    void cleanup_execute_dir();
    // Enters again the step of a status file found by the scan: from its running
    // starter, or with a recovery starter when that is gone.
    void reconstruct_step(const std::string& stepId);
    // Rebuilds an ended step from its status file in the terminated directory and
    // reports it (fromTree: asked down the tree; newHost: its new scheduler, or
    // empty): 1, or 0 when the file cannot be read (its files are then removed).
    int reconstruct_terminated_step(const string& path, int fromTree, const string& newHost);
    // The terminated directory (TerminatedScan.cpp): every ended step's status file
    // at least minutes old is reported again; the hourly scan (its interval
    // terminatedScanMs: ZV_TERMINATED_SCAN_MS in tests) then verifies the table.
    void check_terminated_dir(int minutes);
    void terminatedScan();
    static int terminatedScanMs();
    // Ping (75) to a starter found after a restart: 1 when it answered.
    int pingStarter(int starterPid);
    // Runs t on a connection of its own to the command socket of the starter of
    // that pid (closed with an end-of-transmission); 1 when t succeeded.
    int runOnStarterSocket(int starterPid, OutboundTransAction& t, int timeoutMs);
    // Removes the status and usage files of a step in the terminated directory.
    void delete_status_files(const string& stepId);
    // Removes path (no link followed) as uid; 0 or -1.
    int cleanup_file(const char* path, unsigned uid);
    int cleanup_dir(const char* path, unsigned uid);
    void registerStepCommands();

    // ---- the node
    StartdMachine* machine() { return machine_; }
    ZvMachineGroupInstance* groupInstance() { return group_instance_; }
    StarterTable& starterTable() { return starter_table; }
    int shuttingDown() const { return shutting_down.load(); }

    // Configured START text etc. and the parsed forms come with the evaluator.

    StarterTable starter_table;
    string process_tracking_module;
    std::atomic<int> bad_adapters{0};
    std::atomic<int> number_of_networks{-1};
    string starter_path;
    std::atomic<int> polls_per_update{24};
    std::atomic<int> poll_counter{0};
    StartdTimer context_timer;
    StartdTimer acct_timer;
    StartdTimer status_timer;
    StartdTimer limit_timer;
    StartdTimer acct_limit_timer;
    StartdTimer terminated_timer;
    float machine_factor = 1.0f;
    string switch_table_error_action;
    Semaphore shutdown_lock{1, 0, 0};
    std::atomic<int> shutting_down{0};
    int first_config = 1;
    Semaphore bad_adapters_lock{1, 0, 0};
    std::atomic<int> io_error_mailed{0};
    std::atomic<int> switch_error_handled{0};
    // Set when the daemon was started with -d.
    bool start_drained = false;
    // Completed reconfigurations.
    int reconfigurations = 0;

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    void registerCommands();
    void buildMachine();
    void buildRunPolicy();
    void checkProgram(const char* key, const char* kind, bool prolog);

    std::atomic<bool> running_{false};
    std::mutex tracking_lock_;
    std::unique_ptr<ProcessTrackingBackend> tracking_;
    static thread_local int t_cfg_errno_;
    std::mutex policies_lock_;
    std::shared_ptr<BoolExpr> policies_[kPolicies];
    bool configured_ = false;
    string unix_path_;
    string unix_dgram_path_;
    StartdMachine* machine_ = nullptr;
    ZvMachineGroupInstance* group_instance_ = nullptr;
    string regmgr_name_;
    Machine* regmgr_machine_ = nullptr;
    std::vector<char*> environ_;
    std::mutex watch_lock_;
    int64_t silent_since_[2] = {0, 0};
    bool silence_told_[2] = {false, false};
    std::mutex job_counts_lock_;
    int job_counts_[16] = {0};
    std::mutex starter_log_lock_;
    std::unique_ptr<Printer> starter_log_;
};
