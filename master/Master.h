// Master: the one object of Zorv_master, the daemon that runs as root on every
// machine. The object is the frame's hooks (options, configuration checks, signals,
// shutdown) and the wiring of its parts, each owning its state and reaching its
// neighbours by reference:
//   DaemonSupervision (DaemonSupervision.h)  the daemon table, restarts, obituaries
//   ControlFanout (ControlFanout.h)          orders to the local daemons
//   MasterFailovers (MasterFailover.h)       the managers' failover and their notices
//   StartupGate (MasterGate.h)               versions, ports and the start-up banner
//   MasterCheckpoints (MasterCheckpoints.h)  checkpoint orders run as the job's user
//   ScheddLists, ConfigService, fsmon::Monitors  scheduler lists, configuration
//                                            service, file-system monitors
// Files: Master.cpp (object, options, command table, listeners), MasterChecks.cpp
// (daemon environment, configuration checks, communication directory, mail),
// MasterSignals.cpp (signals, shutdown, recycle, reconfiguration).
//
// Lock order: configLock(), the shutdown lock, the supervision's list lock, a
// record's own daemon lock.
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
#include "sync/Semaphore.h"

class ControlFanout;
class DaemonSupervision;
class LocalMailer;
class Machine;
class ZvConfig;
class ZvStanza;
class Printer;
class OutboundTransAction;
class CtlParms;

class Master;
class ConfigService;
class MasterCheckpoints;
class MasterFailovers;
class ScheddLists;
class StartupGate;
namespace fsmon {
class Actions;
class Monitors;
struct FsStatus;
}  // namespace fsmon

class Master : public ZvNetProcess {
public:
    static constexpr int kDefaultStreamPort = 9616;

    Master();
    ~Master() override;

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
    // The standard-error printer of the start-up messages (null once the gate is done
    // or when none was made).
    Printer* stderrPrinter() { return stderr_printer_; }

    // ---- signals, shutdown, recycle, reconfiguration (MasterSignals.cpp) -------------
    // The ordered shutdown on a thread of its own; a second request does nothing.
    void sigShutdown(int status = 0);
    void shutdownCmd();
    void restart_master();
    // Entered with the configuration read lock held.
    void reconfigCmd();
    bool shuttingDown();
    // Runs pass holding the shutdown lock shared, unless the master is shutting down.
    void unlessShuttingDown(const std::function<void()>& pass);
    void stopTimers();
    static void startShutdown(Master* m);
    static void sigintShutdownRestart(Master* m);

    // ---- the parts ---------------------------------------------------------------
    DaemonSupervision& daemons() { return *supervision_; }
    ControlFanout& fanout() { return *fanout_; }
    MasterCheckpoints& checkpoints() { return *checkpoints_; }
    StartupGate& gate() { return *gate_; }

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

    // ---- options and settings ----------------------------------------------------
    int reconfig_count = 0;
    string master_program;
    string master_log;
    string daemon_directory;
    int machine_authenticate = 0;
    int version_listing = 0;
    int terminal_count = 0;
    int no_daemons = 0;
    int debug_startd = 0;
    int recycle_count = 0;
    std::atomic<int> savelog_problem{1};

    static int quietmode;

protected:
    int localOption(int argc, char** argv, int& i) override;

private:
    Printer* stderr_printer_ = nullptr;
    string comm_checked_;
    bool comm_known_ = false;
    // The communication directory was refused (reported once): the master must end.
    std::atomic<bool> comm_bad_{false};
    // Sets the shutting-down flag with the exit status; false when it was set already.
    bool startEnding(int status);
    Semaphore shutting_down_lock_{1, 0, 0};
    int shutting_down_ = 0;
    int exit_status_ = 0;
    std::unique_ptr<MasterFailovers> failovers_;
    std::unique_ptr<DaemonSupervision> supervision_;
    std::unique_ptr<ControlFanout> fanout_;
    std::unique_ptr<MasterCheckpoints> checkpoints_;
    std::unique_ptr<StartupGate> gate_;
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

// Runs path through the shell with the identity of user (groups, gid, uid), never
// as root, and waits for it; answers the wait status, -1 when it could not run.
int runAsUserThroughShell(const char* path, uid_t uid, gid_t gid, const char* user);

// The last lines of a file, "" when it cannot be read (exists tells which).
std::vector<string> tailLines(const string& path, int lines, bool* exists);

// The master of a transaction body (its opaque frame pointer).
inline Master* masterOf(void* opaque) { return static_cast<Master*>(static_cast<ZvNetProcess*>(opaque)); }
