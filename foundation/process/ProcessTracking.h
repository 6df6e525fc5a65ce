// Process tracking of a node's jobs behind the tracking module's command texts:
//   "0,<pid>" register the node daemon     "2,<pid>" register a job by its starter
//   "3,<version>" version check (1000)     "4,<pid>,<ignore>" / "5,<pid>,<ignore>"
//   suspend / resume every process of the job      "6,<pid>,<state>" set its state word
// and the job list ("<count>\n" then "<pid> <state>\n" per job). Two backends:
//   file    writes <root>/processtracking/pt_cmd and reads .../pt_jobs exactly as a
//           kernel module offers them (root: PROCESS_TRACKING_ROOT, /proc by default);
//           loaded when <root>/modules has a line beginning with "proctrk".
//   cgroup  a cgroup2 hierarchy (found through /proc/self/mountinfo) holds a group
//           zorv.<machine>/ and one group per job, zorv.<machine>/<starter pid>;
//           suspension freezes the group (cgroup.freeze, waiting for cgroup.events),
//           the state word is an extended attribute of the group, and cgroup.kill
//           ends the whole tree. Groups outlive a daemon restart. A starter may be
//           born in its group: made as spawn.<daemon pid>.<n> before the spawn (a
//           cgroup2 group cannot be renamed), it carries the starter's pid as an
//           attribute; the registration then moves nothing. A prestarted starter is
//           born in such a group too, which stays unlisted until its registration.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/zvstring.h"

struct TrackedJob {
    int starter_pid = 0;
    unsigned state = 0;
};

class ProcessTrackingBackend {
public:
    virtual ~ProcessTrackingBackend() = default;
    // Whether the tracking facility is present; why says what is missing.
    virtual bool loaded(string& why) = 0;
    // Hands one command text over: bytes taken (> 0), or -1 with errno set.
    virtual int command(const string& text) = 0;
    // The job list text ("<count>\n<pid> <state>\n..."), or false with errno set.
    virtual bool jobList(string& text) = 0;
    virtual const char* name() const = 0;
    // The pids of a job's processes (empty when unknown).
    virtual std::vector<int> jobProcesses(int) { return {}; }
    // Ends every process of a job; 0 or -1.
    virtual int killJob(int) { return -1; }
    // Forgets a job whose processes have all ended; 0 or -1.
    virtual int endJob(int) { return 0; }
    // Moves pid into the job of starter (the starter's children join it before exec).
    virtual int joinJob(int, pid_t) { return -1; }
    // A job's group made before its starter is spawned: the descriptor of a new
    // group (for Process::spawnIntoCgroup, closed by adoptSpawnGroup) and its name,
    // or -1 when the backend has no groups to be born in.
    virtual int openSpawnGroup(string&) { return -1; }
    // The starter spawned with that group (pid <= 0: none) takes it as its job's
    // group; born: the starter was made inside it. 0, 1 when the starter's pid could
    // not be written on the group (a restart then does not find it), or -1 (the
    // group is gone and the starter is registered the ordinary way).
    virtual int adoptSpawnGroup(int, const string&, int, bool) { return -1; }
    // A starter spawned with that group before it has a step (a prestarted one): the
    // group is kept for it, unlisted and untouched by commands, until "2,<pid>"
    // registers it (nothing is then moved) or the starter ends (endJob removes it).
    // 0, or -1 when the starter was not born inside (the group is removed).
    virtual int parkSpawnGroup(int, const string&, int, bool) { return -1; }
};

class FileTrackingBackend : public ProcessTrackingBackend {
public:
    explicit FileTrackingBackend(const string& root) : root_(root) {}
    bool loaded(string& why) override;
    int command(const string& text) override;
    bool jobList(string& text) override;
    const char* name() const override { return "file"; }
    string cmdPath() const { return root_ + "/processtracking/pt_cmd"; }
    string jobsPath() const { return root_ + "/processtracking/pt_jobs"; }

private:
    string root_;
};

class CgroupTrackingBackend : public ProcessTrackingBackend {
public:
    // mountinfo: the file that lists the mounts ("" = /proc/self/mountinfo).
    CgroupTrackingBackend(const string& machine, const string& mountinfo = string(), int freezeWaitMs = 5000);
    bool loaded(string& why) override;
    int command(const string& text) override;
    bool jobList(string& text) override;
    const char* name() const override { return "cgroup"; }
    std::vector<int> jobProcesses(int starter) override;
    int killJob(int starter) override;
    int endJob(int starter) override;
    int joinJob(int starter, pid_t pid) override;
    int openSpawnGroup(string& name) override;
    int adoptSpawnGroup(int fd, const string& name, int starter, bool born) override;
    int parkSpawnGroup(int fd, const string& name, int starter, bool born) override;
    // The node's group ("" before it is known).
    const string& base() const { return base_; }
    // The first cgroup2 mount of a mountinfo file.
    static string findMount(const string& mountinfo);

private:
    string jobDir(int starter) const;
    int freeze(int starter, bool on);
    // Takes a parked starter's group as its job's group; false when not parked.
    bool registerParked(int starter);
    string machine_, mountinfo_, base_;
    int wait_ms_;
    mutable std::mutex born_lock_;
    std::set<int> born_;                     // starters born in their group, not yet registered
    std::map<int, std::string> born_names_;  // their groups' names
    std::map<int, std::string> parked_;      // starters born in a group, without a step yet
};

// The backend named by the setting ("file" or "cgroup").
std::unique_ptr<ProcessTrackingBackend> makeTrackingBackend(const string& kind, const string& root,
                                                            const string& machine);
