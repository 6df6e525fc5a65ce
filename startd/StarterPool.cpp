// The prestarted starter pool: a thread that keeps the configured number of idle
// starters, the two lists they move through (spawned until they report 129,
// available until a step takes one), trimming (newest first, unannounced before
// ready) and the shutdown's clean-up. The lists hold pids.
#include <signal.h>

#include <algorithm>

#include "NodeFrame.h"
#include "NodeStep.h"
#include "RunPolicy.h"
#include "StartdMachine.h"
#include "StarterSpawn.h"
#include "StarterTable.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"

namespace {
// Keeps a stock of idle starters, known by pid. A pid enters spawned_ when its process starts,
// moves to available_ through makeAvailable, and leaves when a step takes it, when it is signalled
// to end or when its process is gone. One thread runs monitorPrestarters, which handles one posted
// code and then sleeps in waitPost. pool_lock_ guards both lists, and prestart_lock_ guards the
// post.
void signalStarter(int pid, int sig) {
    // kill() takes 0 and negative values as process groups, 0 being the daemon's own, so they must
    // not get through.
    if (pid > 0) ::kill(pid, sig);
}
}  // namespace

int StarterTable::prestartTarget(int maxStarters, int dstgMax, int inUse, int dstgInUse, int configured) {
    // With maxima 10 and 2 and 7 and 1 in use, 4 are free; a configured number of 3 gives 3. With
    // 13 in use the sum is negative and the target is 0.
    int t = maxStarters + dstgMax - inUse - dstgInUse;
    if (t > configured) t = configured;
    return t < 0 ? 0 : t;
}

int StarterTable::waitPost() {
    std::unique_lock<std::mutex> g(prestart_lock_);
    // The predicate covers a post made before the wait began as well as spurious wake-ups. Reading
    // and clearing under the same lock gives each post to one taker.
    prestart_cv_.wait(g, [this] { return post_ != POST_NONE; });
    int p = post_;
    post_ = POST_NONE;
    return p;
}

std::vector<int> StarterTable::spawnedPrestarters() {
    std::lock_guard<std::mutex> g(pool_lock_);
    return spawned_;
}

std::vector<int> StarterTable::availablePrestarters() {
    std::lock_guard<std::mutex> g(pool_lock_);
    return available_;
}

int StarterTable::startPrestartersThread() {
    int rc = zv::startFrameThread("StarterTable::preStartersMain", [this] { monitorPrestarters(); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
        exec_.frame().exit(1);
    }
    return rc;
}

void StarterTable::monitorPrestarters() {
    StepExecution& d = exec_;
    // Starting with a refill fills the pool on the first pass, without waiting for a post.
    int code = POST_REFILL;
    for (;;) {
        bool last = false;
        // Held shared over the shutdown test and the spawning that follows, so an exclusive holder
        // cannot come in between. It is taken before pool_lock_.
        ZV_READ_LOCK(d.frame().shutdownLock(), "starter shutdown lock");
        {
            std::lock_guard<std::mutex> g(pool_lock_);
            if (d.frame().shuttingDown()) {
                last = true;
            } else if (code == POST_RECONFIG || code == POST_REFILL) {
                dprintfx(D_FULLDEBUG, "%s: %s event is posted.\n", "void StarterTable::monitorPrestarters()",
                         code == POST_RECONFIG ? "POST_RECONFIG" : "POST_UPDATE");
                updatePrestarters(code);
            }
            // A shutdown empties the pool whatever code woke the thread.
            if (code == POST_KILL || last) {
                dprintfx(D_FULLDEBUG, "POST_KILL event is posted.\n");
                for (int pid : available_) signalStarter(pid, SIGTERM);
                available_.clear();
                for (int pid : spawned_) signalStarter(pid, SIGTERM);
                spawned_.clear();
            }
        }
        ZV_UNLOCK(d.frame().shutdownLock(), "starter shutdown lock");
        if (last) {
            dprintfx(D_ALWAYS, "The Prestarted Starters Monitor thread is exiting.\n");
            return;
        }
        // The wait happens with neither lock held, so steps can take starters and a shutdown can
        // get its exclusive lock.
        code = waitPost();
    }
}

// Caller holds pool_lock_.
void StarterTable::updatePrestarters(int code) {
    // Draining and flushing only stop the upkeep here; the lists are emptied by POST_KILL. Suspend
    // does not stop it.
    if (state_.load() & (DRAIN | FLUSH)) {
        dprintfx(D_FULLDEBUG, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
        return;
    }
    StepExecution& d = exec_;
    StartdMachine* m = d.machine();
    int maxS = 0, dstg = 0, inUse = 0, dstgUse = 0, configured = 0;
    // The numbers are copied so that the machine's lock is free again before any process is
    // signalled or spawned. Without a run policy they stay 0 and the pool is trimmed to nothing.
    m->readLock("void StarterTable::updatePrestarters(thread_post_code)");
    if (ZvRunpolicy* p = m->runpolicy()) {
        maxS = p->max_starters;
        dstg = p->dstg_max_starters;
        inUse = p->starters_in_use;
        dstgUse = p->dstg_starters_in_use;
        configured = p->prestarted_starters;
    }
    m->unlock("void StarterTable::updatePrestarters(thread_post_code)");
    int target = prestartTarget(maxS, dstg, inUse, dstgUse, configured);
    dprintfx(
        D_FULLDEBUG,
        "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
        "configured Prestarted Starters(%d).\n",
        "void StarterTable::updatePrestarters(thread_post_code)", maxS, dstg, inUse, dstgUse, configured);
    // With spawned_ 31, 32, available_ 21, 22 and a target of 1, the pids 32, 31 and 22 go and 21
    // stays.
    while (static_cast<int>(spawned_.size() + available_.size()) > target) {
        std::vector<int>& from = spawned_.empty() ? available_ : spawned_;
        int pid = from.back();
        // Once the pid is off the list, removeStarterProcess no longer finds it at its end, so a
        // trimmed starter causes no refill.
        from.pop_back();
        dprintfx(D_ALWAYS, "The excess pre started starter( Pid = %d) is killed.\n", pid);
        signalStarter(pid, SIGTERM);
    }
    // Placed between trimming and spawning, so SIGHUP goes to the starters that are kept and not
    // to those started below.
    if (code == POST_RECONFIG) {
        for (int pid : available_) signalStarter(pid, SIGHUP);
        for (int pid : spawned_) signalStarter(pid, SIGHUP);
    }
    while (static_cast<int>(spawned_.size() + available_.size()) < target) {
        // The caller's pool_lock_ covers the spawn and the listing of the pid. A starter that
        // announces itself at once makes makeAvailable wait until the pid can be found.
        auto* p = new StarterProcess(nullptr, 0);
        int pid = p->exec_starter();
        // A failed spawn ends this pass instead of looping; a later refill or reconfiguration post
        // tries again.
        if (pid < 1) {
            dprintfx(D_ALWAYS, "Starter process could not be started.\n");
            delete p;
            return;
        }
        // The process object now belongs to the process manager's callback.
        spawned_.push_back(pid);
        dprintfx(D_FULLDEBUG, "Starter process is started.\n");
    }
}

int StarterTable::getAvailableStarterProcess() {
    int pid = 0;
    {
        std::lock_guard<std::mutex> g(pool_lock_);
        if (available_.empty()) {
            dprintfx(D_JOB, "GETSTARTER: NO Pre Started Starter found.\n");
            return 0;
        }
        // Steps get the starter that has been available longest, while trimming takes from the
        // other end.
        pid = available_.front();
        available_.erase(available_.begin());
    }
    postPrestarter(POST_REFILL);
    return pid;
}

void StarterTable::makeAvailable(int pid) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(pool_lock_);
        auto it = std::find(spawned_.begin(), spawned_.end(), pid);
        if (it != spawned_.end()) {
            spawned_.erase(it);
            available_.push_back(pid);
            found = true;
        }
    }
    // An unlisted pid, such as one trimmed before it reported, is logged and not added to
    // available_.
    if (!found) dprintfx(D_ALWAYS, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
}

int StarterTable::removeStarterProcess(int pid) {
    bool found = false, wasAvailable = false;
    {
        std::lock_guard<std::mutex> g(pool_lock_);
        auto it = std::find(spawned_.begin(), spawned_.end(), pid);
        if (it != spawned_.end()) {
            spawned_.erase(it);
            found = true;
        } else {
            auto a = std::find(available_.begin(), available_.end(), pid);
            if (a != available_.end()) {
                available_.erase(a);
                found = wasAvailable = true;
            }
        }
    }
    // A starter that ends before announcing itself posts no refill, so one that fails at startup
    // is not respawned in a tight loop.
    if (wasAvailable) postPrestarter(POST_REFILL);
    if (found) StarterProcess::deleteStarterUnixPath(pid);
    return found ? 1 : 0;
}

void StarterTable::cleanPrestarters() {
    dprintfx(D_ALWAYS, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
    {
        std::lock_guard<std::mutex> g(pool_lock_);
        for (int pid : available_) signalStarter(pid, SIGTERM);
        available_.clear();
        for (int pid : spawned_) signalStarter(pid, SIGTERM);
        spawned_.clear();
    }
    // The lists are already empty; the post wakes the pool thread so that it looks at the shutdown
    // flag and can exit.
    postPrestarter(POST_KILL);
}
