// RefCounted<T>: the one reference count of contexts (jobs, steps, machines, every
// model object), transactions, send queues, tree messages and the scheduler's
// entries. The count is atomic: refAcquire and refRelease may run on any thread.
// A release below zero aborts the process; the release that reaches zero runs
// T::refLastRelease() and deletes the object, and answers 0.
//
// Traces are a per-class hook: T::refTrace() answers what to print, or nothing.
// It is asked before the change, so a release can copy the name it traces under
// while the object still exists; the line is printed after the change (for a
// release, after the deletion unless the trace asks to print first). A class
// without a trace needs no hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/zvstring.h"

namespace zv {

struct RefTrace {
    // Prints the line of one change (up: get_ref, else rel_ref); null: no trace.
    void (*print)(const RefTrace& t, bool up, int count, const char* label) = nullptr;
    uint64_t flag = 0;           // the flag the line is printed at
    const char* up = nullptr;    // the texts of the class's two lines (the formats for
    const char* down = nullptr;  // printNamed, what the class's own printer uses else)
    string name;                 // the name the class traces under, copied before the change
    const void* self = nullptr;  // the object's address, for classes that print it
    bool printFirst = false;     // a release prints before the deletion (what the
                                 // destructor logs follows the class's line)

    // The label as traced: "NULL" for none.
    static const char* labelText(const char* label) { return label ? label : "NULL"; }
    // The "+REF(...)" / "-REF(...)" form: up or down with the name, the count and the label.
    static void printNamed(const RefTrace& t, bool up, int count, const char* label);
    // A trace of that form, for the class's formats and name.
    static RefTrace named(uint64_t flag, const char* up, const char* down, string name) {
        RefTrace t;
        t.print = printNamed;
        t.flag = flag;
        t.up = up;
        t.down = down;
        t.name = std::move(name);
        return t;
    }
};

template <class T>
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    // For traces and tests.
    int refCount() const { return count_.load(std::memory_order_relaxed); }

    // Class hooks, hidden by T's own: no trace; nothing before the deletion.
    RefTrace refTrace() const { return RefTrace(); }
    void refLastRelease() {}

protected:
    ~RefCounted() = default;

    int refAcquire(const char* label) { return refAcquire(label, self()->refTrace()); }
    // With a trace of the caller's (a constructor that takes the first reference).
    int refAcquire(const char* label, const RefTrace& t) {
        int n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (t.print) t.print(t, true, n, label);
        return n;
    }

    int refRelease(const char* label) { return refRelease(label, self()->refTrace()); }
    int refRelease(const char* label, const RefTrace& t) {
        int n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n < 0) std::abort();
        if (t.print && t.printFirst) t.print(t, false, n, label);
        if (n == 0) {
            T* o = self();
            o->refLastRelease();
            delete o;
        }
        if (t.print && !t.printFirst) t.print(t, false, n, label);
        return n;
    }

private:
    T* self() { return static_cast<T*>(this); }
    const T* self() const { return static_cast<const T*>(this); }

    std::atomic<int> count_{0};
};

}  // namespace zv
