// HeldStep: a step entry of the job tree held for a scope. It finds the entry (the
// find takes the entry's reference), takes the step's lock when asked, and lets go
// in reverse when it goes or is released: the lock (UnLock), then the reference
// (rel_stepRef). The hold tag names the lock and the unlock in the traces, the
// release tag (the hold tag unless given) the release; a trace pair given to lock()
// is printed after the lock and after the unlock. Not thread safe itself; the step's lock rules are those of
// ScheddStep.
#pragma once

#include <cstdint>
#include <utility>

#include "ScheddCore.h"
#include "base/dprintf.h"

// Lines printed with (hold tag, step id) after the lock and after the unlock.
struct StepLockTrace {
    uint64_t flag = 0;
    const char* locked = nullptr;
    const char* unlocked = nullptr;
};

class HeldStep {
public:
    using LockTrace = StepLockTrace;

    HeldStep() = default;
    // Finds the entry under findTag; holds under holdTag (findTag when null) and
    // releases under releaseTag (holdTag when null).
    HeldStep(ScheddCore& core, const string& stepId, const char* findTag, const char* holdTag = nullptr,
             const char* releaseTag = nullptr)
        : e_(core.findStep(stepId, findTag)), tag_(holdTag ? holdTag : findTag), releaseTag_(releaseTag) {}
    HeldStep(ScheddCore& core, Step* step, const char* findTag, const char* holdTag = nullptr,
             const char* releaseTag = nullptr)
        : e_(core.findStep(step, findTag)), tag_(holdTag ? holdTag : findTag), releaseTag_(releaseTag) {}
    // Takes over an entry the caller holds a step reference on.
    static HeldStep adopt(ScheddStep* e, const char* holdTag) {
        HeldStep h;
        h.e_ = e;
        h.tag_ = holdTag;
        return h;
    }

    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;
    HeldStep(HeldStep&& o) noexcept
        : e_(std::exchange(o.e_, nullptr)),
          tag_(o.tag_),
          releaseTag_(o.releaseTag_),
          locked_(std::exchange(o.locked_, false)),
          trace_(o.trace_) {}
    HeldStep& operator=(HeldStep&& o) noexcept {
        if (this != &o) {
            release();
            e_ = std::exchange(o.e_, nullptr);
            tag_ = o.tag_;
            releaseTag_ = o.releaseTag_;
            locked_ = std::exchange(o.locked_, false);
            trace_ = o.trace_;
        }
        return *this;
    }
    ~HeldStep() { release(); }

    // The step's write lock (shared: its read lock); the entry must be held.
    void lock(const LockTrace& trace = LockTrace()) {
        e_->Lock(tag_);
        locked_ = true;
        trace_ = trace;
        if (trace_.locked) dprintfx(trace_.flag, trace_.locked, tag_, e_->stepId.c_str());
    }
    void shareLock() {
        e_->ShareLock(tag_);
        locked_ = true;
        trace_ = LockTrace();
    }
    // Lets go of the lock, if taken; the reference stays.
    void unlock() {
        if (!locked_) return;
        locked_ = false;
        e_->UnLock(tag_);
        if (trace_.unlocked) dprintfx(trace_.flag, trace_.unlocked, tag_, e_->stepId.c_str());
    }
    // Lets go of the lock and the reference now (once).
    void release() {
        unlock();
        if (ScheddStep* e = std::exchange(e_, nullptr)) e->rel_stepRef(releaseTag_ ? releaseTag_ : tag_);
    }

    ScheddStep* get() const { return e_; }
    ScheddStep* operator->() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }
    // The entry and its step: false when no entry was found or it has no step.
    bool hasStep() const { return e_ && e_->step; }
    bool locked() const { return locked_; }

private:
    ScheddStep* e_ = nullptr;
    const char* tag_ = nullptr;
    const char* releaseTag_ = nullptr;
    bool locked_ = false;
    LockTrace trace_;
};
