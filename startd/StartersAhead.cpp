// Starters spawned ahead of their step: a start order's fresh starter is spawned
// while the order's status file is synced, on a thread of the table's own, so that
// the starter's own start-up runs beside the sync and the answer. The step is
// handed over only after the order has been answered and entered: the start
// adopts the starter, and a SendJobStep that comes earlier waits for that. Every
// record here is under the spawn lock, as the spawns are.
#include <chrono>

#include "NodeFrame.h"
#include "NodeStep.h"
#include "StarterSpawn.h"
#include "StarterTable.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"

namespace {
// How long a SendJobStep waits for the order of a starter spawned ahead. The order
// is decided within its own transaction; this only bounds a fault.
constexpr auto kAheadWait = std::chrono::seconds(60);
}  // namespace

bool StarterTable::spawnAhead(const string& stepId, int mpCheckpoint) {
    if (exec_.frame().shuttingDown() || (state_.load() & (SUSPEND | FLUSH | DRAIN))) return false;
    {
        std::lock_guard<std::mutex> g(pool_lock_);
        if (!available_.empty()) return false;  // the start takes a prestarted one
    }
    std::string id(stepId.c_str());
    std::lock_guard<std::mutex> g(spawn_lock_);
    if (ahead_.count(id)) return false;
    if (!ahead_thread_) {
        if (zv::startFrameThread("StarterTable::spawnAheadMain", [this] { spawnAheadMain(); }) < 0)
            return false;
        ahead_thread_ = true;
    }
    ahead_[id] = 0;
    ahead_queue_.emplace_back(id, mpCheckpoint);
    ahead_cv_.notify_all();
    return true;
}

void StarterTable::spawnAheadMain() {
    std::unique_lock<std::mutex> g(spawn_lock_);
    for (;;) {
        ahead_cv_.wait(g, [this] { return !ahead_queue_.empty(); });
        auto [id, mp] = ahead_queue_.front();
        ahead_queue_.pop_front();
        auto it = ahead_.find(id);
        if (it == ahead_.end() || it->second != 0) continue;  // dropped before its spawn
        // Held under the spawn lock like every starter spawn: a starter that ends at
        // once is reaped only after its pid is on record here.
        auto* p = new StarterProcess(nullptr, mp);
        int pid = p->spawnAhead(string(id.c_str()));
        if (pid > 0) {
            it->second = pid;
        } else {
            delete p;
            ahead_.erase(it);
        }
        ahead_cv_.notify_all();
    }
}

int StarterTable::adoptAhead(const string& stepId, std::unique_lock<std::mutex>& spawning) {
    std::string id(stepId.c_str());
    ahead_cv_.wait(spawning, [&] {
        auto it = ahead_.find(id);
        return it == ahead_.end() || it->second != 0;
    });
    auto it = ahead_.find(id);
    if (it == ahead_.end()) return 0;
    int pid = it->second;
    ahead_.erase(it);
    ahead_cv_.notify_all();
    return pid;
}

void StarterTable::dropAhead(const string& stepId) {
    std::lock_guard<std::mutex> g(spawn_lock_);
    auto it = ahead_.find(std::string(stepId.c_str()));
    if (it == ahead_.end()) return;
    if (it->second > 0) {
        dprintfx(D_ALWAYS, "Starter %d, spawned ahead of step %s, is not used: the step does not start.\n",
                 it->second, stepId.c_str());
        dropped_.insert(it->second);
    }
    ahead_.erase(it);
    ahead_cv_.notify_all();
}

void StarterTable::awaitAhead(const string& stepId, int pid) {
    std::string id(stepId.c_str());
    std::unique_lock<std::mutex> g(spawn_lock_);
    ahead_cv_.wait_for(g, kAheadWait, [&] {
        auto it = ahead_.find(id);
        return it == ahead_.end() || it->second != pid;
    });
}

int StarterTable::forgetAhead(int pid) {
    std::lock_guard<std::mutex> g(spawn_lock_);
    if (dropped_.erase(pid)) return 1;
    for (auto it = ahead_.begin(); it != ahead_.end(); ++it)
        if (it->second == pid) {
            ahead_.erase(it);
            ahead_cv_.notify_all();
            return 1;
        }
    return 0;
}
