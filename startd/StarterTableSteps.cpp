// The starter table's steps: entry and removal with the run policy's counts,
// lookups with references, and the end of a starter.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "NodeFrame.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "NodeTracking.h"
#include "RunPolicy.h"
#include "StartdMachine.h"
#include "StarterLog.h"
#include "StarterSpawn.h"
#include "StarterTable.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "frame/NetProcess.h"

namespace {
const char* const kAdd = "int StarterTable::addEntry(StartdStep*)";
const char* const kRemove = "void StarterTable::removeEntry(StartdStep*)";
const char* const kGet = "StartdStep* StarterTable::getEntry(string&)";

bool affinityOn() {
    string a = stepExecution().frame().setting("CPU_AFFINITY");
    return a == "PHYSICAL" || a == "LOGICAL";
}
}  // namespace

int StarterTable::activeStarters() {
    ZV_READ_LOCK(table_lock, "StarterTable");
    int n = 0;
    for (StartdStep* s : steps_)
        if (s->starter_pid > 0) ++n;
    ZV_UNLOCK(table_lock, "StarterTable");
    return n;
}

int StarterTable::duplicateJobKey(int key) {
    if (key == -1) return 0;
    for (StartdStep* s : steps_)
        if (s->job_key_ == key) return 1;
    return 0;
}

int StarterTable::addEntry(StartdStep* step) {
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    if (duplicateJobKey(step->job_key_)) {
        ZV_UNLOCK(table_lock, "StarterTable");
        step->rejectJob(14, string());
        return -2;
    }
    step->ref(kAdd);
    steps_.push_back(step);
    ZV_UNLOCK(table_lock, "StarterTable");

    StartdMachine* m = exec_.machine();
    m->writeLock(kAdd);
    ZvRunpolicy* p = m->runpolicy();
    int preempted = step->status && step->status->state() == Status::PREEMPTED;
    if (p && !preempted) {
        step->counted_tasks = step->task_count;
        step->counted_dstg = step->isDataStaging();
        if (step->counted_dstg) {
            p->dstg_starters_in_use += step->counted_tasks;
            dprintfx(D_JOB, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n",
                     kAdd, p->dstg_max_starters, p->dstg_starters_in_use);
        } else {
            p->starters_in_use += step->counted_tasks;
            dprintfx(D_JOB, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", kAdd,
                     p->max_starters, p->starters_in_use);
        }
        m->setChangebit(25034);
    }
    if (p && step->class_name.length()) {
        ZvRunclass* c = p->get_runclass(step->class_name);
        if (!c) {
            c = new ZvRunclass(step->class_name, 0);
            c->flags = ZvRunclass::NOT_CONFIGURED;
            p->append_runclass_list(c);
        }
        if (!preempted) {
            c->steps.push_back(step->id());
            c->starters_in_use += step->task_count;
            step->counted_class = step->task_count;
        }
    }
    m->unlock(kAdd);
    if (step->status) exec_.incrJobCount(step->status->state());

    if (!affinityOn()) return 1;
    if (exec_.cpu_affinity) {
        int free = exec_.cpu_affinity->reserveCpu(step->id().c_str());
        if (free == -1) {
            step->rejectJob(25, string());
            return -2;
        }
        step->cpu_reserved = 1;
        if (step->starter_pid > 0) exec_.cpu_affinity->recoverCpu(step->id().c_str(), step->starter_pid);
    }
    return 1;
}

void StarterTable::removeEntry(StartdStep* step) {
    if (affinityOn() && exec_.cpu_affinity && step->starter_pid > 0)
        exec_.cpu_affinity->clearAffinity(step->id().c_str(), step->starter_pid);
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    auto it = std::find(steps_.begin(), steps_.end(), step);
    bool listed = it != steps_.end();
    if (listed) steps_.erase(it);
    ZV_UNLOCK(table_lock, "StarterTable");

    // The step's tables leave the adapters, and their windows are free again.
    if (step->networks.local.size() > 0) {
        step->walkNetworkTables("unload", false);
        step->walkNetworkTables("free", false);
        step->releaseNetworkWindows();
    }
    {
        SemaphoreGuard g(step->stepLock());
        step->finish();
    }
    if (!listed) return;

    StartdMachine* m = exec_.machine();
    m->writeLock(kRemove);
    if (ZvRunpolicy* p = m->runpolicy()) {
        // Only what the entry added is given back (a step that entered preempted
        // added nothing).
        if (step->counted_dstg)
            p->dstg_starters_in_use = std::max(0, p->dstg_starters_in_use - step->counted_tasks);
        else
            p->starters_in_use = std::max(0, p->starters_in_use - step->counted_tasks);
        step->counted_tasks = 0;
        dprintfx(D_JOB, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", kRemove,
                 p->max_starters, p->starters_in_use);
        m->setChangebit(25034);
        if (step->class_name.length()) {
            if (ZvRunclass* c = p->get_runclass(step->class_name)) {
                auto si = std::find(c->steps.begin(), c->steps.end(), step->id());
                if (si != c->steps.end()) c->steps.erase(si);
                c->starters_in_use = std::max(0, c->starters_in_use - step->counted_class);
                step->counted_class = 0;
                if ((c->flags & ZvRunclass::NOT_CONFIGURED) && c->starters_in_use <= 0)
                    p->remove_runclass(step->class_name);
                else if ((c->flags & ZvRunclass::DRAINING_PARTIALLY) && c->starters_in_use <= c->max_starters)
                    c->flags &= ~ZvRunclass::DRAINING_PARTIALLY;
            }
        }
    }
    m->unlock(kRemove);
    step->unref(kRemove);
    StepExecution& d = exec_;
    if (!d.frame().shuttingDown() && d.frame().setting("SUPPRESS_EARLY_POLL") != "true")
        d.poll().forcedUpdate();
    postPrestarter(POST_REFILL);
}

StartdStep* StarterTable::getEntry(const string& stepId) {
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    StartdStep* found = nullptr;
    for (StartdStep* s : steps_)
        if (s->id() == stepId) {
            found = s;
            found->ref(kGet);
            break;
        }
    ZV_UNLOCK(table_lock, "StarterTable");
    return found;
}

StartdStep* StarterTable::getEntryByPid(int pid) {
    if (pid <= 0) return nullptr;
    ZV_WRITE_LOCK(table_lock, "StarterTable");
    StartdStep* found = nullptr;
    for (StartdStep* s : steps_)
        if (s->starter_pid == pid) {
            found = s;
            found->ref("StartdStep* StarterTable::getEntry(int)");
            break;
        }
    ZV_UNLOCK(table_lock, "StarterTable");
    return found;
}

std::vector<StartdStep*> StarterTable::snapshot() {
    ZV_READ_LOCK(table_lock, "StarterTable step list traversal");
    std::vector<StartdStep*> out = steps_;
    for (StartdStep* s : out) s->ref("StarterTable::snapshot");
    ZV_UNLOCK(table_lock, "StarterTable step list traversal");
    return out;
}

void StarterTable::display_table() {
    static const char* const kFn = "void StarterTable::display_table()";
    dprintfx(D_ALWAYS, "Starter Table: \n");
    for (StartdStep* s : snapshot()) {
        {
            SemaphoreGuard g(s->stepLock(), SemaphoreGuard::READ);
            string host = s->scheddHost();
            Credential* c = s->job() ? s->job()->credential() : nullptr;
            string id = s->id();
            dprintfx(D_ALWAYS | D_ERROR,
                     "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, "
                     "StateTimer = %d\n",
                     s->starter_pid.load(), host.length() ? host.c_str() : "None",
                     c ? c->user_name.c_str() : "", s->local_state, s->flags_word,
                     id.length() ? id.c_str() : "None", s->state_time);
        }
        s->unref(kFn);
    }
}

StartdStep* StarterTable::findLocked(const string& stepId) {
    for (StartdStep* s : steps_)
        if (s->id() == stepId) return s;
    return nullptr;
}

std::vector<AccountedStep*> StarterTable::referencedSteps() {
    std::vector<AccountedStep*> out;
    for (StartdStep* s : snapshot()) out.push_back(s);
    return out;
}

int StarterTable::stepCount() {
    ZV_READ_LOCK(table_lock, "StarterTable");
    int n = static_cast<int>(steps_.size());
    ZV_UNLOCK(table_lock, "StarterTable");
    return n;
}

namespace {

struct ProcStat {
    int pid = 0, ppid = 0, pgrp = 0, sid = 0;
    char state = 0;  // 'Z': ended, not yet reaped
};

// The pid last given out in this pid namespace, or 0.
int lastPid() {
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return std::atoi(buf);
}

// One process's stat line (relative to dfd, the open /proc): false when it is gone.
bool readStat(int dfd, int p, ProcStat& st) {
    char path[32], buf[1024];
    std::snprintf(path, sizeof path, "%d/stat", p);
    int fd = ::openat(dfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // After the name (which may hold anything, up to the last ')'): state, ppid,
    // pgrp, session.
    char* rp = std::strrchr(buf, ')');
    if (!rp || rp[1] != ' ' || !rp[2]) return false;
    st.pid = p;
    return std::sscanf(rp + 2, "%c %d %d %d", &st.state, &st.ppid, &st.pgrp, &st.sid) == 4;
}

// A floor whose pids up to the counter are fewer than this is probed pid by pid,
// without listing /proc.
constexpr int kProbeSpan = 1024;

// Every process of /proc with its parent, process group and session; with a floor,
// only those of that pid or above (the pids given out since, while the counter
// has not come round below it: probed one by one when they are few). The scan
// runs at every starter's end: one open and one read of each stat file, relative
// to the open /proc, and no stream objects.
std::vector<ProcStat> scanProc(int floor = 0) {
    std::vector<ProcStat> out;
    int last = floor > 0 ? lastPid() : 0;
    if (last < floor) floor = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    int dfd = ::dirfd(d);
    ProcStat st;
    if (floor > 0 && last - floor < kProbeSpan) {
        // Up to the counter as it stands after the probe: what started meanwhile too.
        for (int p = floor, upto = last; p <= upto; ++p) {
            if (readStat(dfd, p, st)) out.push_back(st);
            if (p == upto) {
                int now = lastPid();
                if (now > upto && now - floor < 2 * kProbeSpan) upto = now;
            }
        }
        ::closedir(d);
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        int p = std::atoi(e->d_name);
        if (p <= 0 || p < floor) continue;
        if (readStat(dfd, p, st)) out.push_back(st);
    }
    ::closedir(d);
    return out;
}

// A scan of /proc that began after the caller came: when starters end together,
// one scan serves every reaper that was waiting while another one ran. Scans begin
// at most every kScanGap: when starters end one after the other, those that end
// within that time share one scan (their leftovers are killed that much later).
constexpr auto kScanGap = std::chrono::milliseconds(25);

// A scan's floor is the lowest of its callers' (0: the whole of /proc).
std::vector<ProcStat> scanAfterNow(int floor) {
    using Clock = std::chrono::steady_clock;
    static std::mutex m;
    static std::condition_variable done;
    static long long begun = 0, ended = 0;
    static bool running = false;
    static Clock::time_point lastBegin;
    static std::vector<ProcStat> last;
    static int nextFloor = -1;  // the next scan's; -1: no caller yet
    std::unique_lock<std::mutex> l(m);
    const long long need = begun + 1;
    if (nextFloor < 0 || floor < nextFloor) nextFloor = floor;
    for (;;) {
        if (ended >= need) return last;
        if (!running) {
            running = true;
            // Callers that come meanwhile need this scan (begun is not yet counted).
            const Clock::time_point at = lastBegin + kScanGap;
            while (Clock::now() < at) {
                l.unlock();
                std::this_thread::sleep_until(at);
                l.lock();
            }
            ++begun;
            lastBegin = Clock::now();
            const int from = nextFloor < 0 ? 0 : nextFloor;
            nextFloor = -1;
            l.unlock();
            std::vector<ProcStat> got = scanProc(from);
            l.lock();
            last = std::move(got);
            ended = begun;
            running = false;
            done.notify_all();
            return last;
        }
        done.wait(l);
    }
}

// The processes a starter left behind, from a fresh scan of /proc: those that
// still name it as parent, and those in the process group or session that it led
// (its children are re-parented once it has been reaped, but keep those).
std::vector<int> freshChildren(int pid, int floor) {
    std::vector<int> out;
    for (const ProcStat& p : scanAfterNow(floor))
        if (p.pid != pid && (p.ppid == pid || p.pgrp == pid || p.sid == pid)) out.push_back(p.pid);
    return out;
}

// Ends what freshChildren found and what appears meanwhile in the starter's process
// group or session or in the process groups found: SIGKILL (as root) until none of
// them runs any more (a zombie has ended), at most kGoneWait. True when all are gone.
constexpr auto kGoneWait = std::chrono::seconds(5);

bool killUntilGone(int pid, std::vector<int> procs) {
    std::set<int> groups;
    for (const ProcStat& p : scanProc())
        if (std::find(procs.begin(), procs.end(), p.pid) != procs.end() && p.pgrp > 1 && p.pgrp != pid)
            groups.insert(p.pgrp);
    NetProcess::setEuid(0);
    auto until = std::chrono::steady_clock::now() + kGoneWait;
    bool gone = false;
    for (;;) {
        for (int k : procs) ::kill(k, SIGKILL);
        procs.clear();
        for (const ProcStat& p : scanProc())
            if (p.pid != pid && p.state != 'Z' &&
                (p.ppid == pid || p.pgrp == pid || p.sid == pid || groups.count(p.pgrp)))
                procs.push_back(p.pid);
        if (procs.empty()) {
            gone = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    NetProcess::unsetEuid();
    return gone;
}

}  // namespace

namespace {
struct PidWatch {
    std::mutex m;
    int last = 0;
    std::chrono::steady_clock::time_point at;
    unsigned long long epoch = 1;

    // Samples the counter under the lock; answers the epoch and the value.
    unsigned long long sample(int* value) {
        // Read under the lock, so that samples come in the counter's order.
        std::lock_guard<std::mutex> g(m);
        int v = lastPid();
        auto now = std::chrono::steady_clock::now();
        if (v <= 0 || v < last || now - at > std::chrono::seconds(1)) ++epoch;
        last = v;
        at = now;
        if (value) *value = v;
        return v > 0 ? epoch : 0;
    }
};
PidWatch& pidWatch() {
    static PidWatch w;
    return w;
}
}  // namespace

unsigned long long StarterTable::pidWatchMark() { return pidWatch().sample(nullptr); }

bool StarterTable::pidCounterStayedAbove(unsigned long long mark, int pid) {
    int v = 0;
    unsigned long long e = pidWatch().sample(&v);
    return mark != 0 && e == mark && v >= pid;
}

std::vector<int> StarterTable::descendantsOf(int pid) {
    std::vector<ProcStat> all = scanProc();
    std::vector<int> out;
    std::vector<int> parents{pid};
    // Breadth first: children, then theirs.
    for (size_t i = 0; i < parents.size(); ++i)
        for (const ProcStat& p : all)
            if (p.ppid == parents[i] && p.pid != pid) {
                out.push_back(p.pid);
                parents.push_back(p.pid);
            }
    return out;
}

void StarterTable::reaper(int pid, int waitStatus, int scanFloor) {
    // Every starter's end is logged, also one whose step already left the table.
    if (WIFSIGNALED(waitStatus)) {
        dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", pid, WTERMSIG(waitStatus));
        if (WCOREDUMP(waitStatus))
            dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", pid,
                     waitStatus & 128);
    } else {
        dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", pid, WEXITSTATUS(waitStatus));
    }
    // Under the spawn lock (passed first, so that a start records its pid): a
    // starter spawned ahead of a step that never took it.
    int ahead = forgetAhead(pid);
    StartdStep* step = getEntryByPid(pid);
    // The starter's leftover children: a fresh scan (the starter has been reaped,
    // so its children now belong to a subreaper or init; those that still name it
    // as parent are found here), and its tracking group when there is one.
    std::vector<int> kids = freshChildren(pid, scanFloor);
    dprintfx(D_ALWAYS, "Found %d child processes of the starter %d\n", static_cast<int>(kids.size()), pid);
    for (int k : kids) dprintfx(D_ALWAYS, "Sending SIGKILL to %d\n", k);
    // They are gone before the step's end is reported: a step runs again only once
    // nothing of its earlier run is left.
    if (!kids.empty() && !killUntilGone(pid, kids))
        dprintfx(D_ALWAYS, "Processes of the starter %d are still there %lld s after SIGKILL\n", pid,
                 static_cast<long long>(kGoneWait.count()));
    // With process tracking the step's group holds every process it started, also
    // those that detached: all end at once, and the empty group goes.
    StepExecution& d = exec_;
    std::vector<int> tracked = d.tracking().process_tracking_job_processes(pid);
    if (!tracked.empty()) {
        dprintfx(D_ALWAYS, "Found %d processes in the tracking group of the starter %d\n",
                 static_cast<int>(tracked.size()), pid);
        d.tracking().process_tracking_kill_job(pid);
        auto until = std::chrono::steady_clock::now() + kGoneWait;
        while (!d.tracking().process_tracking_job_processes(pid).empty() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            d.tracking().process_tracking_kill_job(pid);
        }
    }
    d.tracking().process_tracking_end_job(pid);
    // The starter has ended: its own log goes into the starter log.
    d.starterLog().clean_starter_log(pid);
    if (step) {
        step->reaper(waitStatus);
        step->unref("void StarterTable::reaper(int, int)");
        postPrestarter(POST_REFILL);
    } else if (ahead) {
        dprintfx(D_ALWAYS, "Starter %d, spawned ahead of a step it never took, has ended\n", pid);
    } else if (!removeStarterProcess(pid)) {
        dprintfx(D_ALWAYS, "Starter pid %d not found in starter table\n", pid);
        dprintfx(D_ALWAYS, "It was probably removed when starter reported terminating status to startd\n");
    } else {
        dprintfx(D_ALWAYS, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    }
    if (affinityOn() && exec_.cpu_affinity) exec_.cpu_affinity->clearAffinity("UNSPEC", pid);
    exec_.poll().wakePoll();
}
