// Fork, exec and reaping of children. Between fork and exec the child makes only
// async-signal-safe calls on data prepared by the parent; a close-on-exec pipe
// carries a failed set-up or exec back to the parent.
#include "process/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/UserDb.h"
#include "base/dprintf.h"

#ifndef CLOSE_RANGE_CLOEXEC
// Defined for headers that lack the name. A kernel that does not know the flag refuses the call,
// and cloexecFrom() then marks the descriptors one by one.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// Set by instance() and not cleared afterwards. The destructor, wait() and kill() read it
// directly, so that they do not create a manager when nothing was ever spawned.
std::atomic<ProcessMgr*> theMgr{nullptr};
// Read inside the one-time part of init() and again by waitFor(), so it has to be set before the
// first instance(); a later change would leave the two in disagreement.
std::atomic<bool> callerReaps{false};
// The two ends of the pipe that wakes the reaper. They stay -1 when the program reaps on its
// caller, and handle() then writes nothing.
volatile int wakeRead = -1;
volatile int wakeWrite = -1;

// What a child writes to its report pipe when it cannot run the program.
enum ChildStage : int {
    StageFds = 1,
    StageIdentity = 2,
    StageCwd = 3,
    StageExec = 4,
    StageGroup = 5,
    StageLimits = 6,
    StageNice = 7,
};
// Sent as raw bytes through the report pipe. The parent tells the outcome by the byte count: none
// means that the exec closed the pipe, a full struct names the failed stage and its errno.
struct ChildReport {
    int stage;
    int err;
};

void writeAll(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Call it directly after the failing call, because errno is read here. _exit() skips the exit
// handlers and the stdio buffers copied from the parent, which would otherwise run or be flushed
// twice. Without a report pipe, exit code 127 is all that is left of the failure.
[[noreturn]] void childFail(int reportFd, int stage) {
    if (reportFd >= 0) {
        ChildReport r{stage, errno};
        writeAll(reportFd, &r, sizeof r);
    }
    _exit(127);
}

// Marks every descriptor from first on close-on-exec.
void cloexecFrom(int first) {
    // Marking instead of closing keeps the report pipe usable until the exec. The loop below does
    // the same one descriptor at a time where the kernel refuses this call.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit rl;
    long top = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        top = static_cast<long>(rl.rlim_cur);
    // Bounds the loop when the descriptor limit is huge, since each number costs at least one
    // system call.
    if (top > 1L << 20) top = 1L << 20;
    for (long fd = first; fd < top; ++fd) {
        int fl = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (fl >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, fl | FD_CLOEXEC);
    }
}

// Filled by spawn() before the fork. The pointers lead into vectors of the parent, which the child
// reads in its own copy of the memory, so it need not allocate anything.
struct ChildPlan {
    int slots;           // child fds 0..slots-1 are installed; 0: leave stdio alone
    const int* targets;  // source descriptor per slot, -1: /dev/null (0..2) or closed
    int* copies;         // scratch, one per slot
    Process::Group group;
    const ChildLimit* limits;
    size_t nlimits;
    int nice;
    bool hasUmask;
    mode_t umask;
};

// Kept per thread, not in the Process: the object may already be deleted when the spawn returns,
// and spawns on other threads must not change the answer.
thread_local bool t_bornInCgroup = false;

// The identity calls of a child made by clone3: the C library's wrappers would
// also signal the parent's other threads, which the child does not have.
int rawSetgroups(size_t n, const gid_t* g) { return static_cast<int>(::syscall(SYS_setgroups, n, g)); }
int rawSetgid(gid_t g) { return static_cast<int>(::syscall(SYS_setgid, g)); }
int rawSetuid(uid_t u) { return static_cast<int>(::syscall(SYS_setuid, u)); }
// The -1 arguments leave the real and the saved user id as they are, so only the effective id
// changes.
int rawSeteuid(uid_t u) { return static_cast<int>(::syscall(SYS_setresuid, -1, u, -1)); }

#if defined(__SANITIZE_THREAD__)
#define ZV_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_THREAD_CHECKER 1
#endif
#endif

#ifndef ZV_THREAD_CHECKER
// A child in the cgroup2 group open on cgroupFd, as fork() makes one otherwise;
// -1 with errno when the kernel cannot.
pid_t cloneIntoCgroup(int cgroupFd) {
    // Eleven 64-bit fields, 88 bytes in all. The size is passed with the call and tells the kernel
    // which fields are present, so the order and width must not change.
    struct {  // the kernel's struct clone_args (version 2, with cgroup)
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
            set_tid_size, cgroup;
    } ca;
    constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;
    // A zero stack without shared memory lets the child go on with a copy of the caller's stack,
    // as after fork().
    std::memset(&ca, 0, sizeof ca);
    ca.flags = kCloneIntoCgroup;
    // Without this exit signal the end of the child would not raise SIGCHLD, and a plain waitpid()
    // would not find it.
    ca.exit_signal = SIGCHLD;
    ca.cgroup = static_cast<uint64_t>(cgroupFd);
    return static_cast<pid_t>(::syscall(SYS_clone3, &ca, sizeof ca));
}
#endif

// Runs in the new child and ends in the exec or in childFail(). All signals are still blocked on
// entry. The order of the steps matters: descriptors are settled before the sweep, limits and nice
// come before root is given up, and the directory is entered with the final identity.
[[noreturn]] void childMain(Process* p, int reportFd, const ChildPlan& plan, bool asUser, uid_t uid,
                            gid_t gid, const std::vector<gid_t>& groups, const char* cwd, bool cloned) {
    // Handlers go back to default before the mask is opened further down. Otherwise a signal could
    // run a handler of the parent in the child; Process::handle, for one, would write into the
    // parent's wake pipe.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
    }
    // The first number above every slot and above stdio: 3 for 0 to 3 slots, 5 for 5 slots.
    // Whatever must survive the installing below is moved to this number or higher.
    const int low = std::max(plan.slots, 3);
    if (reportFd >= 0) {
        // The report pipe may sit on a number that is about to become a slot. With 6 slots and the
        // pipe on 4, the dup2() onto 4 would close it and the parent would take that for a
        // successful exec.
        int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, low);
        if (moved < 0) childFail(reportFd, StageFds);
        ::close(reportFd);
        reportFd = moved;
    }

    p->initialize();

    if (plan.group == Process::Group::Session) {
        if (::setsid() < 0) childFail(reportFd, StageGroup);
    } else if (plan.group == Process::Group::Own) {
        if (::setpgid(0, 0) < 0) childFail(reportFd, StageGroup);
    }

    // Two passes, so that no source is overwritten before it is used. With targets {1, 0}, a
    // direct dup2(1, 0) would destroy the source of slot 1; here both are first copied to 3 or
    // above and then installed.
    if (plan.slots > 0) {
        int nullFd = -1;
        for (int i = 0; i < plan.slots; ++i) {
            plan.copies[i] = -1;
            if (plan.targets[i] >= 0) {
                plan.copies[i] = ::fcntl(plan.targets[i], F_DUPFD_CLOEXEC, low);
                if (plan.copies[i] < 0) childFail(reportFd, StageFds);
            } else if (i < 3 && nullFd < 0) {
                // The open may itself land on a slot number, for instance when the program runs
                // with 0 closed, so the descriptor is moved out of the slot range like the others.
                int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fd < 0) childFail(reportFd, StageFds);
                nullFd = ::fcntl(fd, F_DUPFD_CLOEXEC, low);
                if (nullFd < 0) childFail(reportFd, StageFds);
                ::close(fd);
            }
        }
        for (int i = 0; i < plan.slots; ++i) {
            if (plan.copies[i] >= 0) {
                // dup2() leaves close-on-exec off on the slot, so it stays open in the program,
                // while the copy above vanishes at the exec.
                if (::dup2(plan.copies[i], i) < 0) childFail(reportFd, StageFds);
            } else if (i < 3) {
                if (::dup2(nullFd, i) < 0) childFail(reportFd, StageFds);
            } else {
                ::close(i);
            }
        }
    }
    // This covers the report pipe and the scratch copies too. The pipe has to close at the exec,
    // because that end of file is how the parent learns of success.
    cloexecFrom(low);

    for (size_t i = 0; i < plan.nlimits; ++i) {
        struct rlimit rl;
        rl.rlim_cur = plan.limits[i].soft;
        rl.rlim_max = plan.limits[i].hard;
        if (::setrlimit(static_cast<__rlimit_resource_t>(plan.limits[i].resource), &rl) < 0)
            childFail(reportFd, StageLimits);
    }
    if (plan.nice != 0) {
        // nice() can return -1 as a valid new priority, so only errno tells a failure.
        errno = 0;
        if (::nice(plan.nice) == -1 && errno != 0) childFail(reportFd, StageNice);
    }

    // The user id comes last, because after it the process may no longer change its groups. A
    // program that is root by its real id but runs with another effective id takes root back
    // first. Without root the supplementary groups are left as inherited.
    if (asUser && cloned) {
        if (::getuid() == 0 && ::geteuid() != 0 && rawSeteuid(0) < 0) childFail(reportFd, StageIdentity);
        if (::geteuid() == 0 && rawSetgroups(groups.size(), groups.data()) < 0)
            childFail(reportFd, StageIdentity);
        if (rawSetgid(gid) < 0) childFail(reportFd, StageIdentity);
        if (rawSetuid(uid) < 0) childFail(reportFd, StageIdentity);
    } else if (asUser) {
        if (::getuid() == 0 && ::geteuid() != 0 && ::seteuid(0) < 0) childFail(reportFd, StageIdentity);
        if (::geteuid() == 0 && ::setgroups(groups.size(), groups.data()) < 0)
            childFail(reportFd, StageIdentity);
        if (::setgid(gid) < 0) childFail(reportFd, StageIdentity);
        if (::setuid(uid) < 0) childFail(reportFd, StageIdentity);
    }
    if (plan.hasUmask) ::umask(plan.umask);
    // Done after the identity change, so the directory must be reachable for the new user and not
    // merely for root.
    if (cwd && ::chdir(cwd) < 0) childFail(reportFd, StageCwd);

    // The signal mask outlives an exec. The parent blocked everything around the fork, so without
    // this the new program would start with its signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Returns only when the exec failed; errno must then still be the one it set, as childFail()
    // sends it.
    p->execIt();
    childFail(reportFd, StageExec);
}

// Accepts -1 as nothing to close, so callers can pass descriptors that were not opened, and leaves
// the errno of an earlier failure intact.
int closeKeepErrno(int fd) {
    int e = errno;
    int r = fd >= 0 ? ::close(fd) : 0;
    errno = e;
    return r;
}

}  // namespace

// ---- Process ----

Process::Process() = default;

// A running child keeps its entry in the manager without this object. If another thread is inside
// terminated() for it, detach() blocks until that call is over.
Process::~Process() {
    ProcessMgr* mgr = theMgr.load();
    if (mgr) mgr->detach(this);
}

int Process::spawnv(SynchronizationEvent* event, int count, int* descriptors, const char* path,
                    char* const argv[]) {
    return spawnve(event, count, descriptors, path, argv, nullptr);
}

// The state is tested before req_ is replaced, because finish() still takes the event of the
// current child from it. The request keeps the caller's pointers, not copies; path, argv and envp
// are needed until the call returns.
int Process::spawnve(SynchronizationEvent* event, int count, int* descriptors, const char* path,
                     char* const argv[], char* const envp[]) {
    ProcessMgr* mgr = ProcessMgr::instance();
    {
        std::lock_guard<std::mutex> g(mgr->m_);
        if (state_ == State::Starting || state_ == State::Running || state_ == State::Reaping) {
            lastError_ = EBUSY;
            return -EBUSY;
        }
    }
    req_ = SpawnRequest{1, 0, event, count, descriptors, path, argv, nullptr};
    req_.envp = envp;
    return mgr->spawn(this);
}

int Process::open(SynchronizationEvent* event, int parentFds[3], const char* path, char* const argv[],
                  char* const envp[]) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    parentFds[0] = parentFds[1] = parentFds[2] = -1;
    // The arrays start at -1, so after a failure at the second or third pipe the clean-up closes
    // only what was opened.
    if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0) {
        int e = errno;
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) closeKeepErrno(fd);
        lastError_ = e;
        init_failure();
        return -e;
    }
    // The parent closes these ends after the spawn whatever its result. If it kept the write ends
    // of stdout and stderr, its reads would not reach end of file when the child ends.
    int childFds[3] = {in[0], out[1], err[1]};
    int rc = spawnve(event, 3, childFds, path, argv, envp);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return rc;
    }
    parentFds[0] = in[1];
    parentFds[1] = out[0];
    parentFds[2] = err[0];
    return rc;
}

// The members change only after both lookups succeeded, so a failed call leaves the previous
// identity in force.
int Process::runAsUser(const char* user) {
    if (!user || !*user) return -1;
    ZvPasswd pw;
    if (getpwnam_zv(user, pw) != 0) return -1;
    std::vector<gid_t> groups = groupsOf(user, pw.gid);
    if (groups.empty()) return -1;
    asUser_ = true;
    uid_ = pw.uid;
    gid_ = pw.gid;
    groups_ = std::move(groups);
    return 0;
}

void Process::runAs(uid_t uid, gid_t gid) {
    asUser_ = true;
    uid_ = uid;
    gid_ = gid;
    groups_.assign(1, gid);
}

void Process::setWorkingDirectory(const char* dir) {
    hasCwd_ = dir != nullptr;
    cwd_ = dir ? dir : "";
}

bool Process::lastSpawnBornInCgroup() { return t_bornInCgroup; }

int Process::execIt() {
    if (req_.envp) return ::execve(req_.path, req_.argv, req_.envp);
    return ::execv(req_.path, req_.argv);
}

int Process::wait() {
    ProcessMgr* mgr = theMgr.load();
    if (!mgr) return -1;
    return mgr->waitFor(this);
}

// pid_ keeps its value after the end, when the system may give the number to another process. The
// state is therefore tested under the lock, and once finish() has recorded the end the answer is
// ESRCH.
int Process::kill(int sig) {
    ProcessMgr* mgr = theMgr.load();
    if (!mgr) {
        errno = ESRCH;
        return -1;
    }
    std::lock_guard<std::mutex> g(mgr->m_);
    if (state_ != State::Running) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid_, sig);
}

// The value -1 stands for no status and is excluded before the wait macros see it. For example,
// status 0x0300 gives exit code 3, and status 9 gives signal 9.
bool Process::exited() const { return status_ != -1 && WIFEXITED(status_); }
int Process::exitCode() const { return exited() ? WEXITSTATUS(status_) : -1; }
bool Process::signaled() const { return status_ != -1 && WIFSIGNALED(status_); }
int Process::termSignal() const { return signaled() ? WTERMSIG(status_) : 0; }

// errno is restored because the handler can interrupt code between a failed call and its test of
// errno. A full pipe drops the byte, which does no harm: the bytes already waiting will wake the
// reaper.
void Process::handle(int) {
    int saved = errno;
    int fd = wakeWrite;
    if (fd >= 0) {
        char c = 0;
        ssize_t r = ::write(fd, &c, 1);
        (void)r;
    }
    errno = saved;
}

// ---- ProcessMgr ----

ProcessMgr* ProcessMgr::instance() {
    // The manager is not deleted, since the detached reaper thread goes on using it until the
    // program ends.
    static ProcessMgr* mgr = [] {
        auto* m = new ProcessMgr();
        theMgr.store(m);
        return m;
    }();
    mgr->init();
    return mgr;
}

void ProcessMgr::reapOnCaller() { callerReaps.store(true); }

void ProcessMgr::init() {
    std::call_once(initOnce_, [this] {
        if (callerReaps.load()) return;
        int fds[2];
        // Both ends are non-blocking: the handler must not hang on a full pipe, and the reaper's
        // draining loop must stop when the pipe is empty.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
            dprintfx(D_ALWAYS, "%s: Unable to create the child-exit pipe, errno = %d\n", __PRETTY_FUNCTION__,
                     errno);
            return;
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
        struct sigaction sa {};
        sa.sa_handler = Process::handle;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART keeps the end of a child from breaking restartable calls of other threads
        // with EINTR; SA_NOCLDSTOP leaves out children that merely stop.
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &sa, nullptr);
        std::thread t([this] { reaper(); });
        {
            std::lock_guard<std::mutex> g(m_);
            reaperId_ = t.get_id();
        }
        t.detach();
    });
}

void ProcessMgr::wake() { Process::handle(SIGCHLD); }

int ProcessMgr::running() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(children_.size());
}

// Claims the object, lays out the child's data and makes the child by posix_spawn, clone3 or fork.
// A forked child is normally followed through its report pipe until the exec. It enters children_
// only after success, so a failed spawn brings neither terminated() nor the event.
int ProcessMgr::spawn(Process* p) {
    init();
    const SpawnRequest& rq = p->req_;
    // Runs the hook last and outside the lock, with the state already Idle, so the hook may start
    // another spawn. Nothing touches p after the hook.
    auto fail = [&](int e, bool execStage) {
        {
            std::lock_guard<std::mutex> g(m_);
            p->state_ = Process::State::Idle;
            p->lastError_ = e;
            cv_.notify_all();
        }
        if (execStage)
            p->exec_failure();
        else
            p->init_failure();
        return -e;
    };
    {
        // The test is repeated here in the same locked section that sets Starting, so of two
        // threads spawning the same object one gets EBUSY.
        std::lock_guard<std::mutex> g(m_);
        if (p->state_ == Process::State::Starting || p->state_ == Process::State::Running ||
            p->state_ == Process::State::Reaping) {
            p->lastError_ = EBUSY;
            return -EBUSY;
        }
        p->state_ = Process::State::Starting;
        p->status_ = -1;
        p->pid_ = -1;
    }
    if (!rq.path || !rq.argv) return fail(EINVAL, false);

    // Everything the child needs is laid out before the fork.
    const int slots = rq.count < 0 ? 0 : std::max(rq.count, 3);
    // A count of -1 gives no slots. A count of 0 gives three, all /dev/null; a count of 1 takes
    // slot 0 from the caller and leaves 1 and 2 at /dev/null.
    std::vector<int> targets(static_cast<size_t>(slots), -1);
    std::vector<int> copies(static_cast<size_t>(slots), -1);
    for (int i = 0; i < rq.count && rq.descriptors; ++i) targets[static_cast<size_t>(i)] = rq.descriptors[i];
    ChildPlan plan{slots,    targets.data(), copies.data(), p->group_, p->limits_.data(), p->limits_.size(),
                   p->nice_, p->hasUmask_,   p->umask_};
    const char* cwd = p->hasCwd_ ? p->cwd_.c_str() : nullptr;

    // A child that ends before its entry exists is missed by a reaper pass running at that moment,
    // so the wake after the insertion asks for another. From then on terminated() may run and
    // delete p, so only the local pid is used.
    auto started = [&](pid_t pid) {
        {
            std::lock_guard<std::mutex> g(m_);
            p->pid_ = pid;
            p->state_ = Process::State::Running;
            children_[pid] = Child{p};
        }
        wake();  // the child may already have ended
        return static_cast<int>(pid);
    };
    t_bornInCgroup = false;
    // Each of these settings needs a step of childMain() that spawnPlain() does not have, so a
    // request with any one of them is forked.
    if (p->withoutCopy_ && p->cgroupFd_ < 0 && !p->asUser_ && p->limits_.empty() && p->nice_ == 0 &&
        !p->hasUmask_ && !cwd && !p->selfReporting_) {
        auto [pid, execStage] = spawnPlain(p, slots, targets.data());
        if (pid > 0) return started(pid);
        if (pid < 0) {
            {
                std::lock_guard<std::mutex> g(m_);
                p->status_ = 127 << 8;  // as a forked child that could not run the program
            }
            return fail(-pid, execStage);
        }
        // 0: the request does not fit posix_spawn here; fork it.
    }

    // A self-reporting child gets no pipe: report stays at -1, the read loop is skipped, and a
    // failed set-up shows only as exit code 127.
    const bool waitExec = !p->selfReporting_;
    int report[2] = {-1, -1};
    if (waitExec && ::pipe2(report, O_CLOEXEC) < 0) return fail(errno, false);

    sigset_t all, old;
    // Keeps signals out of the child until childMain() has reset the handlers. The calling thread
    // gets its old mask back right after the fork.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = -1;
    bool cloned = false;
    // (Not under the thread checker, whose run time must see every fork.)
#ifndef ZV_THREAD_CHECKER
    if (p->cgroupFd_ >= 0) {
        pid = cloneIntoCgroup(p->cgroupFd_);
        cloned = pid >= 0;
    }
#endif
    // Also reached when clone3 failed; the child then starts in the parent's cgroup and
    // t_bornInCgroup stays false.
    if (!cloned) pid = ::fork();
    if (pid == 0) {
        if (report[0] >= 0) ::close(report[0]);
        childMain(p, report[1], plan, p->asUser_, p->uid_, p->gid_, p->groups_, cwd, cloned);
    }
    int forkErr = errno;
    t_bornInCgroup = cloned && pid > 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The parent must drop its write end before reading, or the loop below would never see end of
    // file.
    closeKeepErrno(report[1]);
    if (pid < 0) {
        closeKeepErrno(report[0]);
        return fail(forkErr, false);
    }

    ChildReport r{};
    size_t got = 0;
    while (waitExec && got < sizeof r) {
        ssize_t n = ::read(report[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    closeKeepErrno(report[0]);

    if (got != 0) {
        // The child could not run the program; it has exited, reap it here.
        int st = -1;
        // This pid was not entered in children_, so the reaper does not collect it and it would
        // remain a zombie without this wait.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        int e = got == sizeof r && r.err != 0 ? r.err : EIO;
        {
            std::lock_guard<std::mutex> g(m_);
            p->status_ = st;
        }
        return fail(e, got == sizeof r && r.stage == StageExec);
    }

    return started(pid);
}

// An answer of 0 means that the attributes could not be prepared, and spawn() then forks instead;
// no child has been made in that case.
std::pair<int, bool> ProcessMgr::spawnPlain(Process* p, int slots, const int* targets) {
    const SpawnRequest& rq = p->req_;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    if (::posix_spawn_file_actions_init(&fa) != 0) return {0, false};
    if (::posix_spawnattr_init(&at) != 0) {
        ::posix_spawn_file_actions_destroy(&fa);
        return {0, false};
    }
    // The installed descriptors go first above every source and slot, so that no
    // dup2 overwrites a source still to be installed; closefrom ends the copies.
    int high = slots;
    // With targets {5, -1, 7}, high is 8: 5 is copied to 8 and 7 to 10, then 8 goes to slot 0,
    // /dev/null opens on 1, 10 goes to slot 2, and everything from 3 up is closed.
    for (int i = 0; i < slots; ++i) high = std::max(high, targets[i] + 1);
    bool ok = true;
    for (int i = 0; i < slots && ok; ++i)
        if (targets[i] >= 0) ok = ::posix_spawn_file_actions_adddup2(&fa, targets[i], high + i) == 0;
    for (int i = 0; i < slots && ok; ++i) {
        if (targets[i] >= 0)
            ok = ::posix_spawn_file_actions_adddup2(&fa, high + i, i) == 0;
        else if (i < 3)
            ok = ::posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR, 0) == 0;
        else
            ok = ::posix_spawn_file_actions_addclose(&fa, i) == 0;
    }
    if (ok) ok = ::posix_spawn_file_actions_addclosefrom_np(&fa, std::max(slots, 3)) == 0;

    // Every signal at its default and none blocked, as the forked child has them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ok)
        ok = ::posix_spawnattr_setsigmask(&at, &none) == 0 && ::posix_spawnattr_setsigdefault(&at, &all) == 0;
    if (p->group_ == Process::Group::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (ok) ok = ::posix_spawnattr_setpgroup(&at, 0) == 0;
    } else if (p->group_ == Process::Group::Session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    if (ok) ok = ::posix_spawnattr_setflags(&at, flags) == 0;

    std::pair<int, bool> r{0, false};
    if (ok) {
        pid_t pid = -1;
        // posix_spawn returns the error number itself and does not use errno. A null envp stands
        // for the program's environment, as execv() would have it.
        int e = ::posix_spawn(&pid, rq.path, &fa, &at, rq.argv, rq.envp ? rq.envp : environ);
        if (e == 0)
            r = {pid, false};
        else  // a descriptor or the process group is the set-up's; the rest the exec's
            r = {-e, e != EBADF && e != EMFILE && e != ENFILE && e != EPERM};
    }
    ::posix_spawnattr_destroy(&at);
    ::posix_spawn_file_actions_destroy(&fa);
    return r;
}

void ProcessMgr::reaper() {
    for (;;) {
        bool any;
        {
            std::lock_guard<std::mutex> g(m_);
            // Without children the poll waits without limit; started() wakes it when one is added,
            // so the shorter timeout then takes effect.
            any = !children_.empty();
        }
        // The timeout covers programs that block SIGCHLD in every thread.
        struct pollfd pfd {
            wakeRead, POLLIN, 0
        };
        ::poll(&pfd, 1, any ? 1000 : -1);
        // Drained before the children are examined: a byte that arrives later stays in the pipe
        // and causes another round. The other way round, a wake could be swallowed together with
        // the end it announced.
        char buf[256];
        while (::read(wakeRead, buf, sizeof buf) > 0) {
        }

        for (auto [pid, st] : collectEnded()) finish(pid, st);
    }
}

// Asks for each pid by itself, never for any child, so children started elsewhere in the program
// keep their status. Entries stay in the map until finish() removes them, which also keeps the
// iteration valid.
std::vector<std::pair<pid_t, int>> ProcessMgr::collectEnded() {
    std::vector<std::pair<pid_t, int>> ended;
    std::lock_guard<std::mutex> g(m_);
    for (auto& [pid, child] : children_) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid)
            ended.emplace_back(pid, st);
        else if (r < 0 && errno == ECHILD)
            ended.emplace_back(pid, -1);
    }
    return ended;
}

// Runs the end of one child: status and Reaping under the lock, terminated() without it, then
// Ended, the event and the waiters under the lock again. A pid no longer in the map was already
// finished and is ignored.
void ProcessMgr::finish(pid_t pid, int st) {
    Process* p;
    SynchronizationEvent* ev;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = children_.find(pid);
        if (it == children_.end()) return;
        p = it->second.process;
        children_.erase(it);
        if (!p) return;
        p->status_ = st;
        p->state_ = Process::State::Reaping;
        // Copied now, because terminated() may delete the object and req_ with it.
        ev = p->req_.event;
        inTerminated_.emplace_back(p, false);
        // Names the thread that runs terminated(), also when that is the caller's own, so detach()
        // and waitFor() can recognise calls made from inside it.
        reaperId_ = std::this_thread::get_id();
    }
    if (st == -1)
        dprintfx(D_ALWAYS, "%s: The exit status of child %d was collected elsewhere.\n", __PRETTY_FUNCTION__,
                 static_cast<int>(pid));
    // Called without the lock, since it may spawn, which takes the same lock.
    p->terminated();
    std::lock_guard<std::mutex> g(m_);
    // The last entry is this call's own, because ends that ran inside terminated() have removed
    // theirs by now. If the flag is set, p is gone and must not be touched.
    const bool deleted = inTerminated_.back().second;
    inTerminated_.pop_back();
    if (!deleted) {
        p->state_ = Process::State::Ended;
        if (ev) ev->post(st);
    }
    cv_.notify_all();
}

int ProcessMgr::reapChildren() {
    auto ended = collectEnded();
    for (auto [pid, st] : ended) finish(pid, st);
    return static_cast<int>(ended.size());
}

// A running child keeps its entry with a null process, so it is still reaped but without hook or
// event. An object inside its terminated() is either marked as deleted or waited for, depending on
// the calling thread.
void ProcessMgr::detach(Process* p) {
    std::unique_lock<std::mutex> g(m_);
    if (p->state_ == Process::State::Running) {
        auto it = children_.find(p->pid_);
        if (it != children_.end()) it->second.process = nullptr;
        return;
    }
    auto inTerminated = [&] {
        for (auto& e : inTerminated_)
            if (e.first == p) return &e;
        return static_cast<std::pair<Process*, bool>*>(nullptr);
    };
    if (auto* e = inTerminated()) {
        // The deletion comes from terminated() itself; waiting for that call to return would block
        // forever, so the flag tells finish() to leave the object alone.
        if (std::this_thread::get_id() == reaperId_) {
            e->second = true;
            return;
        }
        cv_.wait(g, [&] { return inTerminated() == nullptr; });
    }
}

int ProcessMgr::waitFor(Process* p) {
    if (callerReaps.load()) {
        // No reaper: collect this child here, then run its end as the reaper would.
        pid_t pid = -1;
        {
            std::lock_guard<std::mutex> g(m_);
            if (p->state_ == Process::State::Reaping) return p->status_;
            if (p->state_ == Process::State::Running) pid = p->pid_;
        }
        if (pid > 0) {
            int st = -1;
            // A failure other than an interruption leaves st at -1, which finish() treats as a
            // status collected elsewhere.
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            finish(pid, st);
        }
        std::lock_guard<std::mutex> g(m_);
        return p->state_ == Process::State::Ended ? p->status_ : -1;
    }
    std::unique_lock<std::mutex> g(m_);
    // Called from inside terminated() on the thread that runs it, where waiting for Ended could
    // not finish; the status is already recorded.
    if (p->state_ == Process::State::Reaping && std::this_thread::get_id() == reaperId_) return p->status_;
    // Idle ends the wait as well, so a waiter is released when the spawn fails, and an object that
    // was never started answers -1 at once.
    cv_.wait(g, [&] { return p->state_ == Process::State::Ended || p->state_ == Process::State::Idle; });
    return p->state_ == Process::State::Ended ? p->status_ : -1;
}

void Process::reportStdErr(int fd, const char* sig, uint64_t level, string& message, int timeout_ms) {
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    while (text.size() < 65536) {
        struct pollfd p = {fd, POLLIN, 0};
        // The timeout starts anew with every wait, so it limits the silence between two pieces of
        // output and not the total time.
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.empty()) return;
    size_t b = 0;
    // Blank lines are not logged, and a last line without a line end still is: "a\n\nb" logs a and
    // b.
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        std::string line = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!line.empty()) dprintfx(level, "%s: %s\n", sig ? sig : "", line.c_str());
        if (e == std::string::npos) break;
        b = e + 1;
    }
    message += text.c_str();
}
