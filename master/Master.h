// Master: the one object of Zorv_master, the daemon that runs as root on every
// machine, starts and supervises the machine's other daemons (DaemonProcess.h),
// obeys signals and the control command, and fans control orders out to the local
// daemons (MasterCommands.h).
//
// Files: Master.cpp (object, options, command table, listeners), MasterChecks.cpp
// (daemon environment, configuration checks, communication directory, mail),
// MasterGate.cpp (start-up gate, version listings), MasterDaemons.cpp (runnable set,
// moving, terminating, obituaries), MasterSignals.cpp (signals, shutdown, recycle,
// reconfiguration), ControlFanout.cpp (the orders to the local daemons).
//
// Lock order: configLock(), shutting_down_lock, daemon_list_lock, a record's own
// daemon lock. Every slot of the daemon table is read and changed with
// daemon_list_lock held shared (slots are changed only by the thread that holds the
// shutdown lock shared or runs the shutdown); the table's own mutex guards the slots.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "frame/ListenInfo.h"
#include "frame/NetProcess.h"
#include "sync/IntervalTimer.h"
#include "sync/Semaphore.h"

class DaemonProcess;
class LocalMailer;
class Machine;
class ZvConfig;
class ZvStanza;
class Printer;
class OutboundTransAction;
class CtlParms;

class Master;
class ConfigService;
class MasterFailovers;
class ScheddLists;
namespace fsmon {
class Actions;
class Monitors;
struct FsStatus;
}  // namespace fsmon

// Lowers the daemons' restart counts, once per interval (3600000 / restarts per hour).
class RestartTimer : public IntervalTimer {
public:
    ~RestartTimer() override { stop(); }
    void IntervalAction() override;
};

class Master : public ZvNetProcess {
public:
    // Daemon indexes, also the slots of the daemon table.
    enum DaemonIndex {
        CM = 0,
        SCHEDD = 1,
        STARTD = 2,
        KBDD = 3,
        REGMGR = 4,
        RESMGR = 5,
        QRYHELPER = 6,
        DAEMON_SLOTS = 7
    };
    static constexpr int kDefaultStreamPort = 9616;

    Master();
    ~Master() override;

    static Master* theMaster;
    // 1 while the master runs detached from the process that started it (0 with -f first).
    static int background;

    // ---- frame operations -------------------------------------------------------
    // Refuses to run unless the real or the effective user is root.
    int main(int argc, char** argv) override;
    void startThreads() override;
    void exit(int status) override;
    void initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void usage() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* myName() override;
    void init_printer(int level) override;
    void init_params() override;
    void shutdown() override;
    // The checked COMM directory; "" when it cannot serve (reported, and
    // commDirectoryRefused() is true from then on).
    const string& commDirectory() override;
    bool commDirectoryRefused() const { return comm_bad_; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    int negotiatorPort() override;
    int resourceManagerPort() override;
    // The log, debug and port keywords of the master for the frame's scaffolding.
    const DaemonKeywords* daemonKeywords() override;
    // Called after each listener tried to open its port; a failure shuts down.
    void handleOpenReturn(int failed);

    // ---- configuration (MasterChecks.cpp) --------------------------------------------
    void init_environ();
    // The setting of the local cluster (its default applied), "" without a configuration.
    string setting(const char* key) { return configString(key); }
    // The machine stanza of this machine, or null.
    ZvStanza* localMachineStanza();
    // The first region manager host of this machine's region, "" when none.
    string firstRegionManagerHost();
    void mail_to_admin(const string& subject, const string& text, int lines);
    // Addresses mail to the administrators under subject, logging sending with the
    // recipients; false (mail untouched) when no administrator is configured.
    bool startAdminMail(LocalMailer& mail, const char* subject, const char* sending = "Sending mail to %s\n");
    void run_zorvrc();
    int restartsPerHour() const { return restarts_per_hour; }
    int restartTimerInterval() const { return restart_interval_ms; }

    // ---- the gate (MasterGate.cpp) ---------------------------------------------------
    void write_to_stderr();
    void give_startup_errors(const char* name, int port);
    int validateRunnableDaemons(std::vector<int>& runnable);
    void versionListing();

    // ---- daemons (MasterDaemons.cpp) -------------------------------------------------
    void runnableDaemons(std::vector<int>& runnable);
    void moveDaemons();
    // Brings one manager's slot in line with its failover state: run starts it when
    // missing, !run stops it; restart stops a running one first and starts it again.
    void moveManager(int slot, bool run, bool restart);
    int startStopReconfig(const std::vector<int>& runnable, std::vector<DaemonProcess*>& removed);
    void terminateDaemons();
    // Empties slot i and answers what it held (the slot's reference goes to the
    // caller), or null; the caller holds daemon_list_lock.
    DaemonProcess* takeSlot(int i);
    void decrementRestartCounts();
    // SIGTERM to every program the master runs for a user (MasterCheckpoint.cpp).
    void terminateUserProcesses();
    void obituary(int status, const string& name, const string& program, const string& log);
    void mail_exceeded_restarts_per_hour(const string& name);
    // The record in slot i with a reference for the caller (null when empty).
    DaemonProcess* daemonRef(int i, const char* tag);
    // Pids of the running daemons by slot (-1 when none), for traces and tests.
    std::vector<int> daemonPids();

    // ---- signals, shutdown, recycle, reconfiguration (MasterSignals.cpp) -------------
    // The ordered shutdown on a thread of its own; a second request does nothing.
    void sigShutdown(int status = 0);
    void shutdownCmd();
    void restart_master();
    // Entered with the configuration read lock held.
    void reconfigCmd();
    bool shuttingDown();
    void stopTimers();
    static void startShutdown(Master* m);
    static void sigintShutdownRestart(Master* m);

    // ---- fan-out to the local daemons (ControlFanout.cpp) ----------------------------
    void sendDrainCommand(int type);
    void sendResumeCommand(int type);
    void sendSuspendCommand();
    void sendFlushCommand();
    void sendDumplogsCommand();
    void sendDrainClassCommand(int destination, CtlParms* parms);
    void sendResumeClassCommand(int destination, CtlParms* parms);
    void sendAcctEventCommand(CtlParms* parms);
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    void reset_protocol(const string& machine, int version);
    // Queues to the local scheduler, node daemon and the region manager; 1 when queued.
    int queueLocalSchedd(OutboundTransAction* t);
    int queueLocalStartd(OutboundTransAction* t);
    int queueRegionalManager(OutboundTransAction* t);

    // ---- managers' failover (MasterFailover.h) ---------------------------------------
    MasterFailovers& failovers() { return *failovers_; }
    bool isManagerCandidate(Machine* m) override;
    // The file-system monitors (FileSystemMonitors.h), rebuilt at every reading of
    // the parameters; fs_statfs_ is the tests' seam for the file-system type.
    void start_fs_monitor();
    fsmon::Monitors* fsMonitors() { return fs_monitors_.get(); }
    std::function<int(const std::string&, fsmon::FsStatus&)> fs_statfs_;
    // The scheduler lists (ScheddLists.h) and their refresh's period (0 stops it).
    ScheddLists& scheddLists() { return *schedd_lists_; }
    void setScheddHostTimer(int ms);
    // The configuration service (ConfigService.h) of a database-held configuration.
    ConfigService& configService() { return *config_service_; }

    // ---- fields -----------------------------------------------------------------
    int reconfig_count = 0;
    Semaphore daemon_list_lock{1, 0, 0};
    std::mutex slots_lock;  // guards the slots below (taken inside daemon_list_lock)
    DaemonProcess* daemons[DAEMON_SLOTS] = {};
    RestartTimer restart_timer;
    string master_program;
    string master_log;
    string daemon_directory;
    string resmgr_command_directory;
    int restart_interval_ms = 0;
    int machine_authenticate = 0;
    int version_listing = 0;
    int terminal_count = 0;
    int no_daemons = 0;
    int publish_obituaries = 0;
    int restarts_per_hour = 0;
    int debug_startd = 0;
    int obituary_lines = 0;
    int ports_in_use = 0;
    int recycle_count = 0;
    std::atomic<int> savelog_problem{1};
    Semaphore shutting_down_lock{1, 0, 0};
    int shutting_down = 0;
    int exit_status = 0;
    int save_logs = 1;
    // The environment the daemons inherit, built by init_environ (owned here).
    std::vector<std::string> daemon_env;

    static int quietmode;

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    Printer* stderr_printer_ = nullptr;
    string comm_checked_;
    bool comm_known_ = false;
    // The communication directory was refused (reported once): the master must end.
    std::atomic<bool> comm_bad_{false};
    // A daemon pass failed in a way that ends the master with status 1.
    std::atomic<bool> pass_fatal_{false};
    // Serialises the passes that move daemons (reconfigurations, SIGINT, start-up).
    std::mutex move_lock_;
    std::unique_ptr<MasterFailovers> failovers_;
    std::unique_ptr<ScheddLists> schedd_lists_;
    std::unique_ptr<ConfigService> config_service_;
    std::unique_ptr<fsmon::Actions> fs_actions_;
    std::unique_ptr<fsmon::Monitors> fs_monitors_;
};

// The environment that every daemon inherits from entries (environ-style): each
// entry is copied in order, a PATH entry is kept with room to grow, and DefaultPath
// is added when there is none. When the real user is not root the loader and shell
// start-up variables (LD_*, BASH_ENV, ENV, IFS and the like) are dropped.
std::vector<std::string> masterDaemonEnvironment(char* const* entries, bool realRoot);
extern const char* const DefaultPath;

// 1 when something listens on the TCP port (a bind to it fails with EADDRINUSE).
int daemon_running(int port);

// Runs path through the shell with the identity of user (groups, gid, uid), never
// as root, and waits for it; answers the wait status, -1 when it could not run.
int runAsUserThroughShell(const char* path, uid_t uid, gid_t gid, const char* user);

// The last lines of a file, "" when it cannot be read (exists tells which).
std::vector<string> tailLines(const string& path, int lines, bool* exists);
