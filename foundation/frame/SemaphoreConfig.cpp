#include "frame/SemaphoreConfig.h"

#include <chrono>
#include <vector>

#include "base/dprintf.h"
#include "sync/Thread.h"

namespace {

struct Hold {
    const SemaphoreConfig* lock;
    int reads;
    bool write;
};

thread_local std::vector<Hold> t_holds;

Hold& holdOf(const SemaphoreConfig* l) {
    for (Hold& h : t_holds)
        if (h.lock == l) return h;
    t_holds.push_back(Hold{l, 0, false});
    return t_holds.back();
}

const Hold* findHold(const SemaphoreConfig* l) {
    for (const Hold& h : t_holds)
        if (h.lock == l) return &h;
    return nullptr;
}

const char* caller(const char* who) { return who ? who : "SemaphoreConfig"; }

// The thread control ranks below this lock: a thread that holds it and has to wait
// here gives it up for the wait (outside the lock's mutex), and takes it back once the
// wait is over. A body that gave up the control and waits to take it back while holding
// its read hold would otherwise wait for a controller that waits for that hold to go.
class ControlAside {
public:
    // g is unlocked for the hand-over and locked again.
    ControlAside(std::unique_lock<std::mutex>& g, bool mustWait) {
        if (!mustWait || !Thread::holdsControl()) return;
        g.unlock();
        Thread::loseControl();
        g.lock();
        gave_ = true;
    }
    // Call with the lock's mutex released.
    void takeBack() {
        if (gave_) Thread::gainControl();
        gave_ = false;
    }

private:
    bool gave_ = false;
};

}  // namespace

const char* SemaphoreConfig::stateLocked() const {
    if (writer_) return "Locked Exclusive";
    if (readers_ > 0) return "Shared Lock";
    return "Unlocked";
}

const char* SemaphoreConfig::state() const {
    std::lock_guard<std::mutex> g(m_);
    return stateLocked();
}

int SemaphoreConfig::sharedLocks() const {
    std::lock_guard<std::mutex> g(m_);
    return readers_;
}

int SemaphoreConfig::waitingWriters() const {
    std::lock_guard<std::mutex> g(m_);
    return waiting_writers_;
}

int SemaphoreConfig::readHoldsOfThisThread() const {
    const Hold* h = findHold(this);
    return h ? h->reads : 0;
}

bool SemaphoreConfig::writeHeldByThisThread() const {
    const Hold* h = findHold(this);
    return h && h->write;
}

void SemaphoreConfig::p(const char* who) { acquireWrite(who, -1); }

bool SemaphoreConfig::pFor(int ms, const char* who) { return acquireWrite(who, ms < 0 ? 0 : ms); }

bool SemaphoreConfig::acquireWrite(const char* who, int ms) {
    Hold& h = holdOf(this);
    if (h.write) {
        // A second write request on the thread would wait for itself.
        dprintfx(D_ALWAYS, "LOCK: %s: Configuration already held for write by this thread.\n", caller(who));
        return true;
    }
    std::unique_lock<std::mutex> g(m_);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             caller(who), stateLocked());
    // A thread that still holds shared holds cannot wait for readers to leave:
    // its own holds are counted in readers_. Those are turned into the write hold.
    int own = h.reads;
    auto free = [&] { return !writer_ && readers_ == own; };
    ++waiting_writers_;
    ControlAside control(g, !free());
    bool got = true;
    if (ms < 0)
        cv_.wait(g, free);
    else
        got = cv_.wait_for(g, std::chrono::milliseconds(ms), free);
    --waiting_writers_;
    if (got) {
        readers_ -= own;
        writer_ = true;
        h.write = true;
        dprintfx(D_LOCK, "%s: Got Configuration write lock, (Current state is %s)\n", caller(who),
                 stateLocked());
    } else {
        dprintfx(D_LOCK, "LOCK: %s: Configuration not locked for write within %d ms, (Current state is %s)\n",
                 caller(who), ms, stateLocked());
    }
    g.unlock();
    // Readers held back by a request that gave up may go on.
    if (!got) cv_.notify_all();
    control.takeBack();
    return got;
}

void SemaphoreConfig::pr(const char* who) {
    Hold& h = holdOf(this);
    if (h.write) {
        // Shared request under the thread's own write hold: counted, granted at once.
        ++h.reads;
        return;
    }
    std::unique_lock<std::mutex> g(m_);
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
             caller(who), stateLocked());
    bool nested = h.reads > 0;
    auto free = [&] { return !writer_ && (nested || waiting_writers_ == 0); };
    ControlAside control(g, !free());
    cv_.wait(g, free);
    ++readers_;
    ++h.reads;
    dprintfx(D_LOCK, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
             caller(who), stateLocked(), readers_);
    g.unlock();
    control.takeBack();
}

void SemaphoreConfig::v(const char* who) {
    Hold& h = holdOf(this);
    {
        std::lock_guard<std::mutex> g(m_);
        if (h.write) {
            if (h.reads > 0) {
                // Shared holds taken under the write hold stay as real shared holds.
                readers_ += h.reads;
            }
            h.write = false;
            writer_ = false;
        } else if (h.reads > 0) {
            --h.reads;
            --readers_;
        } else {
            dprintfx(D_LOCK, "LOCK: %s: no hold on Configuration to release, (Current state is %s)\n",
                     caller(who), stateLocked());
            return;
        }
        dprintfx(D_LOCK,
                 "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 caller(who), stateLocked(), readers_);
    }
    cv_.notify_all();
}
