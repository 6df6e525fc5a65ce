// The node daemon's use of process tracking: the command texts with their retries,
// results and log lines, the start-up sequence and the job list after a restart.
#include "NodeTracking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "NodeFrame.h"
#include "NodeMachine.h"
#include "NodeMails.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "frame/NetProcess.h"
#include "process/Process.h"
#include "process/ProcessTracking.h"

namespace {
const char* errText(int e) { return std::strerror(e); }
}  // namespace

// The backend is not created here: trackingBackend() makes it at the first use, so building this
// part touches no tracking files or groups.
NodeTracking::NodeTracking(NodeFrame& frame, NodeMachine& machine, NodeMails& mails)
    : NodePart(frame), machine_(machine), mails_(mails) {}

NodeTracking::~NodeTracking() = default;

// The setting is read on each call and not cached, so two calls can differ if the configuration
// changes in between. Without a configuration, tracking counts as off.
bool NodeTracking::processTrackingOn() {
    ZvConfig* c = frame_.configuration();
    return c && c->boolValue(c->cluster(), "PROCESS_TRACKING");
}

// The lock covers the test and the creation, so two threads asking at the same time cannot build
// two backends. It is released on return, so calls on the returned pointer run outside it. Both
// settings are read only when the backend is made: later changes to them have no effect on an
// existing one.
ProcessTrackingBackend* NodeTracking::trackingBackend() {
    std::lock_guard<std::mutex> g(tracking_lock_);
    if (!tracking_) {
        string kind = frame_.setting("PROCESS_TRACKING_BACKEND");
        tracking_ = makeTrackingBackend(kind.length() ? kind : string("cgroup"),
                                        frame_.setting("PROCESS_TRACKING_ROOT"), machine_.nodeName());
    }
    return tracking_.get();
}

// Sends one command text as root and returns the backend's last result; only a value above 0 is
// success. retries counts the extra attempts, so 0 sends once and 3 sends up to four times, with
// no pause in between. A failure also leaves its errno in this thread's cfgErrno(); a success
// leaves the old value there.
int NodeTracking::send_process_tracking_cmd(const char* command, int retries) {
    static const char* const kFn = "int Startd::send_process_tracking_cmd(const char*, int)";
    ProcessTrackingBackend* b = trackingBackend();
    NetProcess::setEuid(0);
    int rc = -1;
    int e = 0;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        errno = 0;
        rc = b->command(string(command));
        // Saved at once, because the logging and the change of user id that follow can overwrite
        // errno.
        e = errno;
        if (rc > 0) break;
        // With the file backend a missing command file ends the call at the first attempt, since
        // repeating would not help. The name test must come before the cast below, which is valid
        // only for that backend. This path returns by itself and so has to restore the user id
        // itself.
        if (rc < 0 && e == ENOENT && attempt == 0 && std::strcmp(b->name(), "file") == 0) {
            dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", kFn,
                     static_cast<FileTrackingBackend*>(b)->cmdPath().c_str(), e, errText(e));
            cfgErrno(e);
            NetProcess::unsetEuid();
            return -1;
        }
    }
    if (rc <= 0) {
        dprintfx(D_ALWAYS, "%s: Process tracking command \"%s\" failed, rc = %d, errno=%d [%s]\n", kFn,
                 command, rc, e, errText(e));
        cfgErrno(e);
    }
    NetProcess::unsetEuid();
    return rc;
}

// The text is "2,pid", for example "2,4711", sent once without a retry. Here and in the state,
// suspend and resume calls, 0 also means that tracking is off, so a caller cannot take 0 as proof
// that a command was sent.
int NodeTracking::process_tracking_register_job(int pid) {
    static const char* const kFn = "int Startd::process_tracking_register_job(int)";
    if (!processTrackingOn()) return 0;
    dprintfx(D_JOB, "%s: Registering job with starter pid = %d with process tracking.\n", kFn, pid);
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d", 2, pid);
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to register starter pid %d with process tracking module.\n", kFn, pid);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Starter pid %d has been registered with process tracking module.\n", kFn, pid);
    return 0;
}

int NodeTracking::process_tracking_set_state(int pid, int state) {
    static const char* const kFn = "int Startd::process_tracking_set_state(int, int)";
    if (!processTrackingOn()) return 0;
    char cmd[64];
    // The state goes out in decimal but is logged in hexadecimal: state 16 for pid 4711 is sent as
    // "6,4711,16" and logged as 00000010.
    std::snprintf(cmd, sizeof cmd, "%d,%d,%d", 6, pid, state);
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to change state to %08x for job with starter pid %d.\n", kFn, state,
                 pid);
        return -1;
    }
    dprintfx(D_JOB, "%s: State for job with starter pid %d was set to %08x.\n", kFn, pid, state);
    return 0;
}

int NodeTracking::process_tracking_suspend_job(int pid, int ignore) {
    static const char* const kFn = "int Startd::process_tracking_suspend_job(int, int)";
    if (!processTrackingOn()) return 0;
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d,%d", 4, pid, ignore);
    // Suspend and resume allow three retries, so up to four attempts, where registering and
    // setting the state get one. For pid 4711 with ignore 1 the text is "4,4711,1"; the resume
    // sends "5,4711,1".
    if (send_process_tracking_cmd(cmd, 3) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to suspend job with starter pid %d ignore_state %d.\n", kFn, pid,
                 ignore);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Suspended job with starter pid %d and ignore_state %d.\n", kFn, pid, ignore);
    return 0;
}

int NodeTracking::process_tracking_resume_job(int pid, int ignore) {
    static const char* const kFn = "int Startd::process_tracking_resume_job(int, int)";
    if (!processTrackingOn()) return 0;
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d,%d", 5, pid, ignore);
    if (send_process_tracking_cmd(cmd, 3) <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to resume job with starter pid %d ignore_state %d.\n", kFn, pid,
                 ignore);
        return -1;
    }
    dprintfx(D_ALWAYS, "%s: Resumed job with starter pid %d and ignore_state %d.\n", kFn, pid, ignore);
    return 0;
}

// A pid of 0 is what a step holds before it has a starter, so it gives an empty list instead of a
// question to the backend. An empty result therefore does not tell "off" from "no processes".
std::vector<int> NodeTracking::process_tracking_job_processes(int pid) {
    if (!processTrackingOn() || pid <= 0) return {};
    NetProcess::setEuid(0);
    std::vector<int> out = trackingBackend()->jobProcesses(pid);
    NetProcess::unsetEuid();
    return out;
}

int NodeTracking::process_tracking_kill_job(int pid) {
    static const char* const kFn = "int Startd::process_tracking_kill_job(int)";
    if (!processTrackingOn() || pid <= 0) return 0;
    NetProcess::setEuid(0);
    int rc = trackingBackend()->killJob(pid);
    // Taken before the user id is restored, which could change errno and make the log line below
    // wrong.
    int e = errno;
    NetProcess::unsetEuid();
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s: Failed to kill the processes of the job with starter pid %d, errno=%d [%s]\n",
                 kFn, pid, e, errText(e));
    else
        dprintfx(D_JOB, "%s: Killed every process of the job with starter pid %d.\n", kFn, pid);
    return rc;
}

// Removes the job's group, trying again every 10 ms while the backend reports EBUSY. With waitMs
// 25 the retries come at 0, 10 and 20, so three of them and about 30 ms; with 0 there is a single
// attempt. The calling thread sleeps meanwhile. Any other error ends the loop at once.
int NodeTracking::process_tracking_end_job(int pid, int waitMs) {
    static const char* const kFn = "int Startd::process_tracking_end_job(int)";
    if (!processTrackingOn() || pid <= 0) return 0;
    NetProcess::setEuid(0);
    ProcessTrackingBackend* b = trackingBackend();
    int rc = b->endJob(pid);
    // Killed processes leave their group a moment after the signal.
    for (int waited = 0; rc != 0 && errno == EBUSY && waited < waitMs; waited += 10) {
        ::usleep(10000);
        rc = b->endJob(pid);
    }
    int e = errno;
    NetProcess::unsetEuid();
    // A group that no longer exists (ENOENT) is the wanted end state, so ending a job twice is no
    // failure.
    if (rc != 0 && e != ENOENT) {
        dprintfx(D_ALWAYS, "%s: Cannot remove the group of the job with starter pid %d, errno=%d [%s]\n", kFn,
                 pid, e, errText(e));
        return -1;
    }
    return 0;
}

int NodeTracking::process_tracking_join_job(int pid, pid_t child) {
    if (!processTrackingOn() || pid <= 0) return 0;
    NetProcess::setEuid(0);
    int rc = trackingBackend()->joinJob(pid, child);
    NetProcess::unsetEuid();
    return rc;
}

// Returns -1 when tracking is off. The adopt and park calls turn a negative descriptor away, so
// the result can be passed on to them unchecked.
int NodeTracking::process_tracking_open_spawn_group(string& name) {
    if (!processTrackingOn()) return -1;
    NetProcess::setEuid(0);
    int fd = trackingBackend()->openSpawnGroup(name);
    NetProcess::unsetEuid();
    return fd;
}

// Tests the descriptor and not the setting: a group that was opened must still be dealt with if
// tracking is switched off in between. The same holds for the park call.
int NodeTracking::process_tracking_adopt_spawn_group(int fd, const string& name, int pid, bool born) {
    if (fd < 0) return -1;
    NetProcess::setEuid(0);
    int rc = trackingBackend()->adoptSpawnGroup(fd, name, pid, born);
    NetProcess::unsetEuid();
    return rc;
}

int NodeTracking::process_tracking_park_spawn_group(int fd, const string& name, int pid, bool born) {
    if (fd < 0) return -1;
    NetProcess::setEuid(0);
    int rc = trackingBackend()->parkSpawnGroup(fd, name, pid, born);
    NetProcess::unsetEuid();
    return rc;
}

// Does not look at the setting itself; process_tracking_start() calls it only after that test.
int NodeTracking::process_tracking_version_check() {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%d,%d", 3, 1000);
    return send_process_tracking_cmd(cmd, 0) <= 0 ? -1 : 0;
}

// The answer is in process_tracking_loaded, not in the return value, which is 0 in either case.
// The flag is cleared first so that an earlier result cannot survive, and this thread's cfgErrno()
// is reset to 0 on both paths.
int NodeTracking::process_tracking_query_load() {
    static const char* const kFn = "int Startd::process_tracking_query_load()";
    process_tracking_loaded = 0;
    if (!processTrackingOn()) {
        cfgErrno(0);
        return 0;
    }
    string why;
    NetProcess::setEuid(0);
    bool ok = trackingBackend()->loaded(why);
    NetProcess::unsetEuid();
    if (ok)
        process_tracking_loaded = 1;
    else
        dprintfx(D_ALWAYS, "%s: Process tracking kernel module %s is not loaded\n", kFn, "proctrk");
    if (!ok && why.length()) dprintfx(D_ALWAYS, "%s: %s\n", kFn, why.c_str());
    cfgErrno(0);
    return 0;
}

int NodeTracking::process_tracking_load() {
    string dir = frame_.setting("PROCESS_TRACKING_EXTENSION");
    process_tracking_module = dir + "/proctrk.ko";
    NetProcess::setEuid(0);
    if (::access(process_tracking_module.c_str(), R_OK) != 0) {
        int e = errno;
        NetProcess::unsetEuid();
        dprintfx(D_ALWAYS, "Unable to access process tracking kernel module %s, errno=%d [%s]\n",
                 process_tracking_module.c_str(), e, errText(e));
        frame_.exit(1);
    }
    Process p;
    // A writable copy, because argv takes char* and not const char*. It has to live until the wait
    // below has returned.
    std::string mod = process_tracking_module.c_str();
    char* argv[] = {const_cast<char*>("/sbin/insmod"), mod.data(), nullptr};
    // wait() is called only when the spawn succeeded; a failed spawn counts as -1. Any result
    // other than 0 ends the daemon.
    int rc = p.spawnv(nullptr, -1, nullptr, "/sbin/insmod", argv) < 0 ? -1 : p.wait();
    NetProcess::unsetEuid();
    if (rc != 0) {
        dprintfx(D_ALWAYS, "Failed to load process tracking kernel module %s, rc=%i. Startd exiting!\n",
                 process_tracking_module.c_str(), rc);
        frame_.exit(1);
    }
    dprintfx(D_ALWAYS, "Successfully loaded process tracking kernel module %s.\n",
             process_tracking_module.c_str());
    return 0;
}

// The order matters: find out whether tracking is loaded, load the module if needed, check the
// version, and only then register the daemon's own pid. Each failing step ends the daemon, so with
// tracking switched on it does not run on without it.
int NodeTracking::process_tracking_start() {
    static const char* const kFn = "int Startd::process_tracking_start()";
    if (!processTrackingOn()) return 0;
    int rc = process_tracking_query_load();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "Unable to start processing tracking. process_tracking_query_load failed with rc=%i "
                 "errno=%i. Startd "
                 "exiting!\n",
                 rc, cfgErrno());
        frame_.exit(1);
    }
    if (!process_tracking_loaded) {
        // The cgroup backend has nothing to load: its hierarchy is there or not.
        if (std::strcmp(trackingBackend()->name(), "file") != 0) {
            dprintfx(D_ALWAYS,
                     "Unable to start process tracking. process_tracking_load return rc=%i errno=%i. Startd "
                     "exiting!\n",
                     -1, cfgErrno());
            frame_.exit(1);
        }
        process_tracking_load();
    }
    // Comes after the load because it is itself a command to the backend and cannot be answered
    // before that is in place.
    if (process_tracking_version_check() != 0) {
        dprintfx(D_ALWAYS,
                 "%s Unable to start process tracking. Process tracking version check failed, rc=%i "
                 "errno=%i. Startd "
                 "exiting!\n",
                 kFn, -1, cfgErrno());
        mails_.KE_ErrorMail();
        frame_.exit(1);
    }
    char cmd[64];
    // Command 0 registers the daemon itself: with pid 900 the text is "0,900". Starters are
    // registered separately with command 2.
    std::snprintf(cmd, sizeof cmd, "%d,%d", 0, static_cast<int>(::getpid()));
    if (send_process_tracking_cmd(cmd, 0) <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: Failed to register startd pid %d with process tracking module. Startd exiting!\n", kFn,
                 static_cast<int>(::getpid()));
        frame_.exit(1);
    }
    dprintfx(D_ALWAYS, "%s: Startd pid %d has been registered with process tracking module.\n", kFn,
             static_cast<int>(::getpid()));
    return 0;
}

// Returns 0 even when the list cannot be read; what was found is only in out, which may be null
// when just the log lines are wanted. New entries are appended, so the caller's earlier ones stay.
int NodeTracking::process_tracking_get_starter_list(std::vector<TrackedJob>* out) {
    static const char* const kFn = "int Startd::process_tracking_get_starter_list()";
    if (!processTrackingOn()) return 0;
    string text;
    NetProcess::setEuid(0);
    bool ok = trackingBackend()->jobList(text);
    int e = errno;
    NetProcess::unsetEuid();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Failed to open %s, errno=%d [%s]\n", kFn, "pt_jobs", e, errText(e));
        return 0;
    }
    // The text is a count followed by pairs of pid and state: "2 4711 16 4720 0" gives two jobs,
    // the first logged with state 00000010. If it breaks off early, the complete pairs already
    // read are kept.
    std::istringstream in(text.c_str());
    int count = 0;
    if (!(in >> count)) {
        dprintfx(D_ALWAYS, "%s: Failed to read starter count from %s, errno=%d [%s]\n", kFn, "pt_jobs", 0,
                 errText(0));
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        TrackedJob j;
        if (!(in >> j.starter_pid >> j.state)) {
            dprintfx(D_ALWAYS, "%s: Failed to read job data from %s, errno=%d [%s]\n", kFn, "pt_jobs", 0,
                     errText(0));
            break;
        }
        dprintfx(D_JOB, "%s: process tracking reports starter with pid=%d,st=%08x\n", kFn, j.starter_pid,
                 j.state);
        if (out) out->push_back(j);
        // The starter table holds no steps yet: every reported starter is unknown.
        dprintfx(D_ALWAYS, "%s: step with starter pid %d not found in StarterTable\n", kFn, j.starter_pid);
    }
    return 0;
}

int NodeTracking::cfgErrno() { return t_cfg_errno_; }

// Kept apart from errno so that later system calls cannot overwrite it before
// process_tracking_start() prints it.
void NodeTracking::cfgErrno(int e) {
    dprintfx(D_FULLDEBUG, "setting cfgErrno() to %d\n", e);
    t_cfg_errno_ = e;
}

// One value for each thread, so a failure in one thread does not show in another. A thread that
// has recorded nothing reads -1, which differs from the 0 of a reset.
thread_local int NodeTracking::t_cfg_errno_ = -1;
