// Child processes: Process describes one child, ProcessMgr (one per program) forks,
// execs and reaps them. A reaper thread woken by SIGCHLD collects the children this
// manager started (never other children of the program), records the wait status,
// calls terminated() on that thread and then posts the spawn's event with the status.
// Thread-safe: any thread may spawn; a Process object serves one child at a time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/zvstring.h"
#include "sync/Event.h"

// One resource limit for a child: setrlimit(resource, {soft, hard}).
struct ChildLimit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};

// One pending or running spawn, as the Process keeps it.
struct SpawnRequest {
    int kind = 1;  // 1: vector form (execv/execve)
    int mode = 0;  // reserved, 0
    SynchronizationEvent* event = nullptr;
    int count = -1;  // number of entries in descriptors, -1: install nothing
    int* descriptors = nullptr;
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;  // null: the program's environment
};

class Process {
public:
    Process();
    // A child still running is left to the manager, which reaps it silently.
    // Deleting the object inside its own terminated() is allowed (its event is then
    // not posted).
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts path with argv. Descriptors: count < 0 leaves the child's 0, 1, 2 as
    // inherited; count >= 0 installs descriptors[i] on the child's fd i for
    // i < count, an entry < 0 (and any missing 0..2) meaning /dev/null on 0..2 and
    // closed above. Every other descriptor is closed in the child. The array must
    // stay valid until the call returns; the event (may be null) must live until it
    // is posted. Answers the child's pid, or a negative errno when the fork, the
    // child's set-up or the exec failed (init_failure / exec_failure have then run,
    // and neither terminated() nor the event follows).
    int spawnv(SynchronizationEvent* event, int count, int* descriptors, const char* path,
               char* const argv[]);
    // As spawnv with the environment envp.
    int spawnve(SynchronizationEvent* event, int count, int* descriptors, const char* path,
                char* const argv[], char* const envp[]);
    // As spawnve with three new pipes on the child's stdin, stdout and stderr. On
    // success parentFds gets the parent's ends (write end of stdin, read ends of
    // stdout and stderr; close-on-exec, owned by the caller); on failure all -1.
    int open(SynchronizationEvent* event, int parentFds[3], const char* path, char* const argv[],
             char* const envp[] = nullptr);

    // Identity of later children (as root): the user's uid, primary gid and groups.
    // Answers 0, or -1 when the user is unknown.
    int runAsUser(const char* user);
    // Identity by number, with gid as the only group.
    void runAs(uid_t uid, gid_t gid);
    // Working directory of later children (after the identity change); null: keep.
    void setWorkingDirectory(const char* dir);
    // The child reports its own set-up and exec failures and ends itself: spawn
    // answers the pid right after the fork, without waiting for the exec (a child
    // that talks to its parent before the exec must not find it blocked).
    void reportsOwnFailures(bool on) { selfReporting_ = on; }
    // Later children are made with posix_spawn, without a copy of this program's
    // memory: far cheaper from a large program with many threads. The child gets
    // the same descriptors, process group, working directory, signal dispositions
    // (all default) and empty signal mask. Neither initialize() nor execIt() runs
    // on this path, so a class that overrides them must leave it off; a request
    // that needs an identity, limits, nice, a umask or a self-reporting child is
    // forked as before.
    void spawnWithoutCopy(bool on) { withoutCopy_ = on; }
    // Later children are born in the cgroup2 group open on fd (clone3 with
    // CLONE_INTO_CGROUP), so nothing has to move them there; -1 (the default): the
    // parent's group. The descriptor stays the caller's and must stay open until
    // the spawn returns. Such a child is not made by fork: initialize() must then
    // keep to system calls (no allocation, no identity change of the C library).
    // Where the kernel cannot do it the child is forked in the parent's group;
    // lastSpawnBornInCgroup() tells which happened to the calling thread's last
    // spawn (the object itself may be gone once the spawn returned).
    void spawnIntoCgroup(int fd) { cgroupFd_ = fd; }
    static bool lastSpawnBornInCgroup();

    // Further set-up of later children. In the child the order is: initialize(),
    // process group or session, descriptors, limits, nice, identity, umask,
    // working directory, exec. Limits and nice come while the child is still root
    // (when the program is), so they may raise what the user could not and bind the
    // user afterwards; a failing step fails the spawn like the identity does
    // (negative errno, init_failure). initialize() runs first: when it gives up root
    // itself, raising a limit or a negative nice fails there.
    enum class Group {
        Inherit,  // the parent's process group (the default)
        Own,      // a process group of its own (setpgid(0, 0))
        Session,  // a new session and process group (setsid)
    };
    void setProcessGroup(Group g) { group_ = g; }
    // The child's umask; clearUmask() keeps the inherited one (the default).
    void setUmask(mode_t mask) {
        umask_ = mask;
        hasUmask_ = true;
    }
    void clearUmask() { hasUmask_ = false; }
    // nice(increment) in the child; 0 (the default) leaves the priority alone.
    void setNice(int increment) { nice_ = increment; }
    // Limits set in the child, in list order, each with the exact soft and hard
    // value (RLIM_INFINITY for unlimited); empty: inherited limits.
    void setLimits(std::vector<ChildLimit> limits) { limits_ = std::move(limits); }

    // Blocks until the child ended and terminated() returned; answers the wait
    // status, or -1 when no child was started. From inside terminated() it answers
    // at once.
    int wait();
    // Sends sig to a running child; 0, or -1 with errno.
    int kill(int sig);

    pid_t getpid() const { return pid_; }
    // The wait status (signal in the low 7 bits, core flag 0x80, exit code in bits
    // 8-15); -1 before the end or when the status was lost.
    int status() const { return status_; }
    bool exited() const;
    int exitCode() const;
    bool signaled() const;
    int termSignal() const;
    // errno of the last failed spawn.
    int lastError() const { return lastError_; }
    const SpawnRequest& request() const { return req_; }

    // What a child wrote on the parent's end fd of its standard error, read until
    // the end of file, an error, or timeout_ms without a byte (at most 64 KB): each
    // line logged as "<sig>: <line>" at level, the whole text appended to message.
    static void reportStdErr(int fd, const char* sig, uint64_t level, string& message, int timeout_ms);

    // SIGCHLD handler: wakes the reaper. Async-signal-safe.
    static void handle(int sig);

    // In the child, after fork and before descriptors and identity are set up.
    // Only async-signal-safe calls when the program has threads.
    virtual void initialize() {}
    // In the child: executes the request; returns only on failure (-1, errno set).
    virtual int execIt();
    // In the parent: the fork or the child's set-up failed (lastError() tells).
    virtual void init_failure() {}
    // In the parent: the exec failed (lastError() tells).
    virtual void exec_failure() {}
    // On the reaper thread when the child has ended; status() is set. It may spawn,
    // but must not wait() for another child (the reaper would wait for itself),
    // unless the program reaps on its caller (ProcessMgr::reapOnCaller).
    virtual void terminated() {}

private:
    friend class ProcessMgr;
    enum class State { Idle, Starting, Running, Reaping, Ended };

    SpawnRequest req_;
    pid_t pid_ = -1;
    int status_ = -1;
    int lastError_ = 0;
    State state_ = State::Idle;  // under the manager's lock
    bool asUser_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
    std::string cwd_;
    bool hasCwd_ = false;
    Group group_ = Group::Inherit;
    mode_t umask_ = 022;
    bool hasUmask_ = false;
    int nice_ = 0;
    std::vector<ChildLimit> limits_;
    bool selfReporting_ = false;
    bool withoutCopy_ = false;
    int cgroupFd_ = -1;
};

class ProcessMgr {
public:
    // The program's manager, created and initialised on first use.
    static ProcessMgr* instance();

    // Installs the SIGCHLD handler and starts the reaper the first time; later calls
    // do nothing.
    void init();
    // Forks and execs p's request (see Process::spawnv for the answer).
    int spawn(Process* p);

    // Reaping on the caller's thread, for single-threaded programs: no SIGCHLD
    // handler and no reaper thread; the program calls reapChildren() when SIGCHLD
    // arrives (SingleThread::watchChildren). Called before the first instance().
    static void reapOnCaller();
    // Collects every ended child of this manager and runs its terminated() and
    // event on the calling thread. Answers how many ended.
    int reapChildren();

    void lock() { init(); }
    void lock_in_destructor() {}
    void unlock() {}
    void ready() {}
    int initial_code() { return 0; }

    // Number of started children not yet reaped.
    int running();

private:
    ProcessMgr() = default;
    void reaper();
    // Ended children as (pid, wait status); status -1 when collected elsewhere.
    std::vector<std::pair<pid_t, int>> collectEnded();
    void finish(pid_t pid, int status);
    void wake();
    void detach(Process* p);
    // The posix_spawn form of spawn for a plain request; the pid or -errno (the
    // failure hooks not yet run: the second member tells an exec failure).
    std::pair<int, bool> spawnPlain(Process* p, int slots, const int* targets);
    int waitFor(Process* p);

    struct Child {
        Process* process;  // null once its object is gone
    };

    std::once_flag initOnce_;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<pid_t, Child> children_;
    // The processes in terminated() on the reaper thread, innermost last (a
    // terminated() may wait for another child, whose end then runs inside it), each
    // with its deleted-meanwhile flag.
    std::vector<std::pair<Process*, bool>> inTerminated_;
    std::thread::id reaperId_;

    friend class Process;
};
