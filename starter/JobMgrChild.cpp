// What runs inside a forked child before the exec (identity, process group,
// resource limits, umask, standard files), the start-up failure report a child
// sends its parent, and the empty error file clean-up in the parent. The set-up
// traces go to the starter's log (appended, one write a message) before the child
// drops its printer; the starter is single-threaded, so nothing is held at the fork.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CpuFiles.h"
#include "JobMgr.h"
#include "StarterOutbound.h"
#include "StarterProcess.h"
#include "StepLimits.h"
#include "base/dprintf.h"
#include "frame/SingleThread.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }

struct ResourceName {
    int resource;
    const char* name;
};
// initTask saves the limits in an array with the same index as this table, so row i here and entry
// i there must mean the same resource.
const ResourceName kResources[] = {
    {RLIMIT_CPU, "CPU"},         {RLIMIT_FSIZE, "FSIZE"}, {RLIMIT_DATA, "DATA"},   {RLIMIT_STACK, "STACK"},
    {RLIMIT_CORE, "CORE"},       {RLIMIT_RSS, "RSS"},     {RLIMIT_NPROC, "NPROC"}, {RLIMIT_NOFILE, "NOFILE"},
    {RLIMIT_MEMLOCK, "MEMLOCK"}, {RLIMIT_AS, "AS"},       {RLIMIT_LOCKS, "LOCKS"}};
constexpr int kResourceCount = sizeof kResources / sizeof kResources[0];
const char* const kInitTask = "void JobMgr::initTask(TaskInstance*)";

// A limit as the traces print it: unlimited is -1.
long long limitValue(rlim_t v) { return v == RLIM_INFINITY ? -1LL : static_cast<long long>(v); }

// _exit runs no exit handlers and flushes no stdio buffers; those are copies of the parent's and
// would act twice.
[[noreturn]] void childExit(int status) { ::_exit(status); }

// Closes descriptors 0 to 255: one call where the kernel has it.
void closeLowDescriptors() {
    // Both ends of the range count. If the call fails, the loop closes the same 256 numbers, and a
    // close of one that is not open does no harm.
    if (::syscall(SYS_close_range, 0U, 255U, 0U) == 0) return;
    for (int fd = 0; fd < 256; ++fd) ::close(fd);
}
}  // namespace

// Sends the text to the parent over the socket at path and then ends the child with 255. It does
// not come back, and callers rely on that: they have no return after it.
void JobMgr::startupFailure(const string& text, const char* path) {
    Starter* st = Starter::theStarter;
    if (st) st->transmitResult = Starter::TRANSMIT_NONE;
    auto* tx = new StartupFailureOutboundTransaction(text);
    // This reference is held until rel_ref below, so the transaction outlives the queue that sends
    // it.
    tx->get_ref("JobMgr::startupFailure");
    {
        // The inner block ends the queue before childExit, which would not run its destructor.
        SynchronousQueue q(path, ZV_STREAM_SOCKET);
        q.send(tx);
        dprintfx(D_LOCK, "%s: Machine Queue %s reference count decremented to %d\n",
                 "void JobMgr::startupFailure(string&, const char*)", q.queueName().c_str(), 0);
    }
    tx->rel_ref("JobMgr::startupFailure");
    childExit(255);
}

// Called before the low descriptors are closed: the numbers are used again for the standard files,
// and a late trace must not land there.
void JobMgr::quietChild() { zv::print_gate.store(0); }

void JobMgr::initProlog() {
    // Either the real or the effective user must be root, or the identity cannot be changed.
    Starter* st = Starter::theStarter;
    // The administrator's identity, for good.
    if (::getuid() != 0 && ::geteuid() != 0) childExit(255);
    // The order matters: root is taken first, then the groups and the group id are set, and the
    // user id comes last, because after setuid the process may no longer change its groups.
    // setgroups leaves the administrator's group as the only supplementary one.
    if (::seteuid(0) != 0 || ::setgroups(1, &st->adminGid) != 0 || ::setgid(st->adminGid) != 0 ||
        ::setuid(st->adminUid) != 0)
        childExit(255);
    ::setpgid(0, 0);
    if (st->adminHome.length() && ::chdir(st->adminHome.c_str()) != 0) {
        // The prolog runs in whatever directory it has.
    }
    quietChild();
    // With 0 to 255 closed, each open takes the lowest free number, so the three opens below
    // become standard input, output and error in that order.
    closeLowDescriptors();
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open("/dev/null", O_WRONLY);
    (void)in;
    (void)out;
    (void)err;
}

// Group ids and the group list are set while the child is still root, then the process
// credentials. A step that fails is logged under the caller's name and ends the child with 1, so
// the prolog does not run with half an identity.
void JobMgr::initUeProlog(const char* who) {
    Credential* c = credential();
    ::setpgid(0, 0);
    if (::geteuid() != 0) (void)::seteuid(0);
    if (c->setUserRgidEgid() != 0) {
        dprintfx(D_ALWAYS, "%s: setUserRgidEgid failed - exiting\n", who);
        childExit(1);
    }
    if (c->setGroups() != 0) {
        dprintfx(D_ALWAYS, "%s: setGroups failed - exiting\n", who);
        childExit(1);
    }
    if (c->setProcessCredentials(256) != 0) {
        dprintfx(D_ALWAYS, "%s: setProcessCredentials failed - exiting\n", who);
        childExit(1);
    }
}

// The exit status tells the failures apart: 3 for the groups, 1 for the credentials. The argument
// 0x100 is the same 256 that initUeProlog passes.
void JobMgr::initPelkHelper() {
    Credential* c = credential();
    ::setpgid(0, 0);
    if (::geteuid() != 0) (void)::seteuid(0);
    if (c->setGroups() != 0) childExit(3);
    if (c->setProcessCredentials(0x100) != 0) childExit(1);
}

// Unlike the other set-ups this one makes no process group, so the child stays in the one it was
// forked into. The group steps come before the change of user id, which takes away the right to do
// them.
void JobMgr::initCheckPriv() {
    Credential* c = credential();
    if (::geteuid() != 0) (void)::seteuid(0);
    if (c->setUserRgidEgid() != 0 || c->setGroups() != 0 || c->setUserRuidEuid() != 0) childExit(1);
    setUmask();
}

void JobMgr::initMasterTask() {
    TaskInstance* ti = firstMasterInstance();
    // Must come before the chdir, so that the directory is entered after the user's credentials
    // are set.
    initTask(ti);
    StepVars* sv = step_->stepVars();
    string iwd = sv ? sv->iwd : string("");
    if (iwd.length() && ::chdir(iwd.c_str()) != 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName_.c_str(), "initial working", iwd.c_str(), localMachine().c_str(),
                     static_cast<int>(::geteuid()), e, std::strerror(e));
        startupFailure(m, Starter::theStarter->childSocketPath.c_str());
    }
    // A restarted step does not go through setupIO. With SV_KAVREL_CKPT its files are opened for
    // appending, so what was written before the checkpoint stays.
    if (sv && (sv->flags & StepVars::SV_RESTART_FROM_CKPT)) {
        if (sv->flags & StepVars::SV_KAVREL_CKPT) setStdio(2);
        return;
    }
    setupIO();
}

// What needs root comes first: limits, then groups. Then the credentials change, and the working
// directory and checkpoint data are handled as the user. The comparison of limits closes the
// method because it needs the values from both sides of that change.
void JobMgr::initTask(TaskInstance* ti) {
    Credential* c = credential();
    const char* childPath = Starter::theStarter->childSocketPath.c_str();
    ::setpgid(0, 0);
    // A task of a CPU set runs on its set's CPUs.
    std::vector<bool> cpus = cpusOf(ti);
    // An empty result leaves the inherited CPU mask alone. attachRSet binds the same set from the
    // parent once the pid is known; done here too, the binding does not depend on which side runs
    // first.
    if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < cpus.size() && i < CPU_SETSIZE; ++i)
            if (cpus[i]) CPU_SET(i, &set);
        (void)::sched_setaffinity(0, sizeof set, &set);
    }
    // Done before the credentials change, since raising a hard limit needs root.
    setProcessLimits();
    if (int code = c->setGroups()) startupFailure(c->errorMsg(code, starterName_.c_str()), childPath);
    setUmask();
    // Taken after setProcessLimits, so these are the limits meant for the task.
    struct rlimit before[kResourceCount];
    bool haveBefore = true;
    for (int i = 0; i < kResourceCount; ++i) {
        if (::getrlimit(static_cast<__rlimit_resource>(kResources[i].resource), &before[i]) != 0) {
            dprintfx(D_ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n", kInitTask,
                     kResources[i].resource, errno);
            // One failed read leaves the rest of the array unset, so the whole comparison at the
            // end is given up, not just this row.
            haveBefore = false;
            break;
        }
        dprintfx(D_JOBTREE,
                 "%s: Process %s (%d) limit returned by getrlimit64 are %lld (soft) and %lld (hard).\n",
                 kInitTask, kResources[i].name, kResources[i].resource, limitValue(before[i].rlim_cur),
                 limitValue(before[i].rlim_max));
    }
    if (int code = c->setProcessCredentials(448)) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 30, "%s: Unable to set uid for user.\n", starterName_.c_str());
        startupFailure(m + c->errorMsg(code, starterName_.c_str()), childPath);
    }
    StepVars* sv = step_->stepVars();
    string iwd = sv ? sv->iwd : string("");
    // access judges by the real user id, which is why it follows the credentials. Only
    // initMasterTask then changes to the directory.
    if (iwd.length() && ::access(iwd.c_str(), R_OK | X_OK) != 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                     starterName_.c_str(), "initial working", iwd.c_str(), localMachine().c_str(),
                     static_cast<int>(::geteuid()), e, std::strerror(e));
        startupFailure(m, childPath);
    }
    // As the owner: the checkpoint's paths are the owner's.
    if (adjustAffinity() == CPUFILE_MALFORMED) {
        string m;
        dprintfToBuf(m, D_ALWAYS, "%s: The CPU data of the checkpoint cannot be rebuilt for the restart.\n",
                     starterName_.c_str());
        startupFailure(m, childPath);
    }
    if (!haveBefore) return;
    // The task never runs with a limit above the one it had before taking the
    // user's identity (unlimited counts as the highest value).
    for (int i = 0; i < kResourceCount; ++i) {
        struct rlimit now;
        auto res = static_cast<__rlimit_resource>(kResources[i].resource);
        if (::getrlimit(res, &now) != 0) continue;
        bool lowered = false;
        // RLIM_INFINITY is the largest rlim_t, so a plain comparison is enough. With 1024 soft
        // before and 2048 now, the limit goes back to 1024; with 512 now it stays at 512.
        if (before[i].rlim_cur < now.rlim_cur) {
            now.rlim_cur = before[i].rlim_cur;
            lowered = true;
        }
        // Taking the smaller soft and the smaller hard value keeps soft at or below hard, as both
        // pairs already obey that. Lowering needs no privilege, so it works after the change of
        // user.
        if (before[i].rlim_max < now.rlim_max) {
            now.rlim_max = before[i].rlim_max;
            lowered = true;
        }
        if (!lowered) continue;
        dprintfx(D_JOBTREE, "%s: Setting process %s (%d) limit to %lld (soft) and %lld (hard).\n", kInitTask,
                 kResources[i].name, kResources[i].resource, limitValue(now.rlim_cur),
                 limitValue(now.rlim_max));
        if (::setrlimit(res, &now) != 0)
            dprintfx(D_ALWAYS, "%s: setrlimit64() failed for resource number = %d; errno=%d\n", kInitTask,
                     kResources[i].resource, errno);
    }
}

// Sets the limits in three layers, each over the one before: unlimited for the listed resources,
// then what setLimitCredentials gives, then the step's own limits. The nice value comes last.
void JobMgr::setProcessLimits() {
    // Raising hard limits needs root.
    if (::geteuid() != 0) (void)::setreuid(0, 0);
    static const int order[] = {RLIMIT_CPU,   RLIMIT_CORE,  RLIMIT_AS,      RLIMIT_DATA,
                                RLIMIT_FSIZE, RLIMIT_LOCKS, RLIMIT_MEMLOCK, RLIMIT_NOFILE,
                                RLIMIT_NPROC, RLIMIT_RSS,   RLIMIT_STACK};
    for (int r : order) {
        struct rlimit rl {
            RLIM_INFINITY, RLIM_INFINITY
        };
        if (r == RLIMIT_NOFILE) {
            // The kernel refuses an unlimited descriptor count: its ceiling instead.
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(1) << 20;
            struct rlimit cur;
            // A hard limit already above 1048576 is kept together with its soft value, so the
            // setrlimit below changes nothing then.
            if (::getrlimit(RLIMIT_NOFILE, &cur) == 0 && cur.rlim_max > rl.rlim_max) rl = cur;
        }
        (void)::setrlimit(static_cast<__rlimit_resource>(r), &rl);
    }
    Credential* c = credential();
    int code = c->setLimitCredentials();
    // These three codes are no failure: the child goes on with the unlimited values set above.
    // Another code that is not 0 ends it.
    if (code == 25 || code == 26 || code == 27)
        dprintfx(D_JOBTREE, "Unlimited process limits will be used as the default  for the user job step.\n");
    else if (code != 0) {
        string m;
        dprintfToBuf(m, D_NLS, 19, 15, "%s: Unable to set process limits for user.\n", starterName_.c_str());
        startupFailure(m + c->errorMsg(code, starterName_.c_str()),
                       Starter::theStarter->childSocketPath.c_str());
    }
    StepVars* sv = step_->stepVars();
    if (sv) {
        // A limit that cannot be set ends the child, so the job does not run under a limit other
        // than the one the step asks for.
        for (const StepLimit& l : stepLimits(*sv)) {
            struct rlimit rl;
            rl.rlim_cur = l.soft;
            rl.rlim_max = l.hard;
            if (::setrlimit(static_cast<__rlimit_resource>(l.resource), &rl) != 0) {
                // Kept at once, because building the message may change errno.
                int e = errno;
                string m;
                dprintfToBuf(m, D_NLS, 19, 16, "%s: Unable to set %s limit for user.\n", starterName_.c_str(),
                             l.name);
                string why;
                dprintfToBuf(why, D_ALWAYS, "setrlimit errno=%d [%s]\n", e, std::strerror(e));
                startupFailure(m + why, Starter::theStarter->childSocketPath.c_str());
            }
        }
    }
    static const char* const fn = "void JobMgr::setProcessLimits()";
    dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", fn, classNice);
    // nice returns the new nice value, and -1 is a valid one: from -3 an increment of 2 gives -1.
    // Only errno, cleared first, tells that from a failure.
    errno = 0;
    if (::nice(classNice) == -1 && errno != 0)
        dprintfx(D_ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", fn, classNice, errno);
}

void JobMgr::setUmask() {
    // The mask survives the exec, so it also governs the files the program creates.
    StepVars* sv = step_->stepVars();
    ::umask(umaskFromText(sv ? sv->rare().umask.c_str() : ""));
}

// A truncFlag of 1 empties existing output files and 2 appends to them. Another value writes from
// the start and leaves the old bytes beyond what is written.
void JobMgr::setStdio(int truncFlag) {
    StepVars* sv = step_->stepVars();
    quietChild();
    closeLowDescriptors();
    string iwd = sv ? sv->iwd : string("");
    // The substitute is an absolute path, so openStd does not put the working directory before it.
    auto orDevNull = [](const string& f) { return f.length() ? f : string("/dev/null"); };
    openStd(0, iwd, orDevNull(sv ? sv->input : string("")), O_RDONLY);
    int flags = truncFlag == 1   ? (O_WRONLY | O_CREAT | O_TRUNC)
                : truncFlag == 2 ? (O_WRONLY | O_CREAT | O_APPEND)
                                 : (O_WRONLY | O_CREAT);
    string out = orDevNull(sv ? sv->output : string(""));
    string err = orDevNull(sv ? sv->error : string(""));
    openStd(1, iwd, out, flags);
    // Equal names share one open file and so one offset; two separate opens without O_APPEND would
    // write over each other. The names are compared as text, so "out" and "./out" count as
    // different files.
    if (!(err == out))
        openStd(2, iwd, err, flags);
    else
        ::dup2(1, 2);
}

void JobMgr::openStd(int fd, const string& dir, const string& file, int flags) {
    string path = file.c_str()[0] == '/' ? file : dir + "/" + file;
    // The mode counts only when the file is created, and the umask set earlier is taken off it.
    int got = ::open(path.c_str(), flags, 0600);
    if (got < 0) {
        int e = errno;
        string m;
        dprintfToBuf(m, D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                     starterName_.c_str(), path.c_str(), flags, e, std::strerror(e));
        startupFailure(m, Starter::theStarter->childSocketPath.c_str());
    }
    // When the open already gave the wanted number there is nothing to move, and the close would
    // shut the file just opened.
    if (got != fd) {
        ::dup2(got, fd);
        ::close(got);
    }
}

// Removes the step's error file if it is still empty. A restarted step is left out, as its file
// may belong to the earlier run.
void JobMgr::cleanupStdErr() {
    if (!masterTask_) return;
    StepVars* sv = step_->stepVars();
    if (!sv || (sv->flags & StepVars::SV_RESTART_FROM_CKPT) || ranMaster_ == 0) return;
    string err = sv->error;
    // /dev/null has size 0 and would pass the test for an empty file below, so it must be turned
    // away here.
    if (err.length() == 0 || err == "/dev/null") return;
    // Joined the same way as in openStd, so this names the file the child opened.
    if (err.c_str()[0] != '/') err = sv->iwd + "/" + err;
    // stat and unlink run under the user's identity, so the user's own rights decide. Each path
    // from here on calls leaveUser, also when becomeUser fails.
    if (becomeUser() != 0) {
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot take the identity of %s.\n", prefix(), userName());
        leaveUser();
        return;
    }
    struct stat st;
    if (::stat(err.c_str(), &st) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", prefix(), err.c_str(),
                 -1, e, std::strerror(e));
    } else if (st.st_size == 0) {
        if (::unlink(err.c_str()) == 0) {
            dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", prefix(), err.c_str());
        } else {
            int e = errno;
            dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", prefix(),
                     err.c_str(), -1, e, std::strerror(e));
        }
    }
    leaveUser();
}
