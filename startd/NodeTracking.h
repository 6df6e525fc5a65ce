// NodeTracking: the node daemon's use of process tracking. It owns the tracking
// backend (PROCESS_TRACKING_BACKEND, made at its first use) and serves the command
// texts with their retries, results and log lines, the start-up sequence and the
// job list after a restart. Every operation answers 0 with tracking off.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "NodePart.h"
#include "base/zvstring.h"

class NodeMachine;
class NodeMails;
class ProcessTrackingBackend;
struct TrackedJob;

class NodeTracking : public NodePart {
public:
    NodeTracking(NodeFrame& frame, NodeMachine& machine, NodeMails& mails);
    ~NodeTracking();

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
    // A group for a starter about to be spawned (see ProcessTrackingBackend): its
    // descriptor for Process::spawnIntoCgroup, or -1 (tracking off, no groups).
    int process_tracking_open_spawn_group(string& name);
    // The spawned starter (pid <= 0: the spawn failed) takes that group; 0 when it
    // was born in it, so its registration moves nothing.
    int process_tracking_adopt_spawn_group(int fd, const string& name, int starterPid, bool born);
    // The same for a prestarted starter: its group waits for its registration.
    int process_tracking_park_spawn_group(int fd, const string& name, int starterPid, bool born);
    // The jobs the tracking still holds (after a restart); out receives them.
    int process_tracking_get_starter_list(std::vector<TrackedJob>* out = nullptr);
    // The calling thread's configuration error number.
    int cfgErrno();
    void cfgErrno(int e);
    int process_tracking_loaded = 0;
    string process_tracking_module;

private:
    NodeMachine& machine_;
    NodeMails& mails_;
    std::mutex tracking_lock_;
    std::unique_ptr<ProcessTrackingBackend> tracking_;
    static thread_local int t_cfg_errno_;
};
