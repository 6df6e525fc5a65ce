// One supervised daemon of the master: its program, log, core and communication
// directories, its argument vector, and the supervising thread that spawns it as
// root, waits for it, mails an obituary and restarts it within the restart limit.
// Reference counted: the master's table holds one reference, the supervising
// thread another; the last release deletes the record (its exit event then wakes
// any waiter with -1). A record reaches the master only through its DaemonHost.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "process/Process.h"
#include "sync/Event.h"
#include "sync/Semaphore.h"

class SemaphoreConfig;

// The daemons a master runs, also the slots of its daemon table.
struct DaemonSlot {
    enum : int { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESMGR = 5, QRYHELPER = 6, COUNT = 7 };
};

// What a daemon record asks of the master (DaemonSupervision implements it).
class DaemonHost {
public:
    virtual ~DaemonHost() = default;
    // The setting of the local cluster, "" without a configuration.
    virtual string setting(const char* key) = 0;
    // The checked communication directory; "" once it was refused.
    virtual const string& commDirectory() = 0;
    virtual bool commDirectoryRefused() const = 0;
    virtual int restartsPerHour() const = 0;
    // The node daemon is started with -d.
    virtual bool debugStartd() const = 0;
    // The environment every daemon inherits.
    virtual const std::vector<std::string>& environment() const = 0;
    virtual SemaphoreConfig& configLock() = 0;
    // Mail about a daemon that died (called with the configuration lock held shared).
    virtual void obituary(int status, const string& name, const string& program, const string& log) = 0;
    virtual void restartsExceeded(const string& name) = 0;
    // A daemon could not be started or passed its restart limit: the master ends.
    virtual void daemonLost() = 0;
};

// Result of runDaemon and argument of endDaemon.
enum DaemonTermRC { DAEMON_STOPPED = 0, DAEMON_SPAWN_FAILED = 1, DAEMON_TOO_MANY_RESTARTS = 2 };

class DaemonProcess : public Process {
public:
    explicit DaemonProcess(DaemonHost& host);
    ~DaemonProcess() override;

    // A new record of the class for a daemon slot (DaemonSlot), or null.
    static DaemonProcess* allocateDaemonProcess(int index, DaemonHost& host);

    void exec_failure() override;
    // In the child before the program runs: the daemon is sent SIGTERM when the
    // master ends without stopping it (killed), so that it ends in order instead of
    // serving on without a supervisor.
    void initialize() override;

    // 1 valid, -1 invalid (program or log not set, program not executable).
    virtual int validate();
    // Starts the program with the argument vector; the pid, or negative.
    virtual int spawn();
    // The argument vector spawn uses (argv[0] is the daemon's name).
    virtual std::vector<std::string> arguments();
    int get_ref(const char* tag);
    int rel_ref(const char* tag);
    int display_ref();
    // Fills the communication directory and restart limit; subclasses add their
    // name, program, log and core directory.
    virtual void configParms();
    // Result 1 or 2 shuts the master down.
    void endDaemon(DaemonTermRC rc);

    DaemonTermRC runDaemon();
    // Keep running cleared, SIGTERM to the process (under the daemon lock).
    void terminateDaemon();
    void reconfigDaemon();
    void decrementRestartCount();
    // Waits until the daemon has ended (or was never started).
    int waitExit() { return exit_event.wait(); }
    int pid();
    int restartCount();

    // Supervising thread body.
    static void startDaemon(DaemonProcess* d);

    string name;
    string program;
    string log;
    string core_dir = "/tmp";
    string comm_dir;
    int restart_limit = 0;
    int keep_running = 1;
    int restart_count = 0;
    // The wait before the next restart (ms): 1 s, doubling after each death of a
    // daemon that ran less than kSteadyMs, at most kMaxBackoffMs.
    long long backoff_ms = 0;
    static constexpr long long kSteadyMs = 60000;
    static constexpr long long kMaxBackoffMs = 60000;
    SynchronizationEvent exit_event;

protected:
    int validateLocked();
    DaemonHost& host_;
    Semaphore ref_lock{1, 0, 0};
    int ref_count = 0;
    // The daemon's name for reference traces; a constant, set when the record is made.
    const char* ref_name = "daemon";
    Semaphore daemon_lock{1, 0, 0};
    // Set from spawn on the supervising thread; read under daemon_lock.
    int current_pid = -1;
};

class CMProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
class ScheddProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
class StartdProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
    int validate() override;
    std::vector<std::string> arguments() override;
    int debug = 0;
};
class KbddProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
class RegMgrProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
class ResMgrProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
class QryhelperProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
// Never started by the master: the node daemon's record checks the starter with it.
class StarterProcess : public DaemonProcess {
public:
    using DaemonProcess::DaemonProcess;
    void configParms() override;
};
