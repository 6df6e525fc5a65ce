// Thread: starting threads, the per-thread record and the global thread control.
// Thread::start runs an entry on a new detached thread and answers its thread
// number (TI-n, above 0) or a negative code (-errno; -99 a failure already
// reported). Every thread, also one not started here, has a record reached with
// Thread::current(); the record belongs to its thread and ends with it.
// The global thread control is one process-wide mutex that transaction bodies of
// the multi-threaded daemons hold; gainControl/loseControl are idempotent per thread.
#pragma once

#include <cstddef>

#include "base/zvstring.h"

class Machine;
class TransAction;
class ZvNetProcessSpecific;

struct ThreadAttrs {
    size_t stack_size = 0;  // 0: the system's default
};

class Thread {
public:
    static ThreadAttrs default_attrs;

    // option: kept in the new thread's record (option()); no other effect.
    // name: the thread's name (may be null); copied.
    static int start(ThreadAttrs& attrs, void (*entry)(), int option, const char* name);
    static int start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int option, const char* name);
    static int start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2, int option,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*entry)(int, char**), int argc, char** argv, int option,
                     const char* name);

    // The process's origin thread (the record of the main thread, number 0).
    static Thread* origin_thread();
    // The calling thread's record; created on first use for threads not started here.
    static Thread* current();
    // Threads started with start that have not yet returned from their entry.
    static int running_threads();
    // Waits until every thread started so far has begun running its entry.
    static void synchronize();

    // Global thread control.
    static void gainControl();
    static void loseControl();
    static int holdsControl();  // 1 when the calling thread holds it
    // A long holder's pause: when the calling thread has held the control for at
    // least `slice_us` microseconds and another thread waits for it, the control
    // goes to a waiting thread (the mutex alone would let the caller take it right
    // back) and the caller waits for its turn again. Nothing happens otherwise.
    static void yieldControl(int slice_us);

    // Fault seam for tests: when set, start first asks it; a negative answer is
    // the start's result and no thread is made. Null removes it.
    static void set_start_fault(int (*fault)(const char* name));
    // Called with a thread's specific record when the thread ends (when set).
    static void set_specific_deleter(void (*deleter)(ZvNetProcessSpecific*));

    int id() const { return id_; }
    const char* name() const { return name_.c_str(); }
    int option() const { return option_; }

    // Per-thread state, read and written by the thread itself.
    Machine* machine = nullptr;          // the peer machine of the current connection
    TransAction* transaction = nullptr;  // the transaction being run
    ZvNetProcessSpecific* specific = nullptr;

    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    struct Entry;
    Thread(int id, const char* name, int option);
    static int launch(ThreadAttrs& attrs, Entry* e, int option, const char* name, const char* signature);
    static void* trampoline(void* arg);

    int id_;
    string name_;
    int option_;
    bool has_control_ = false;
};

// Gives the global thread control up for a scope and takes it again at its end. A
// transaction body wraps a blocking wait in one (an answer from another daemon, say),
// so that the daemon's other transactions go on meanwhile; one of them may be what
// the wait needs.
class WithoutControl {
public:
    WithoutControl() { Thread::loseControl(); }
    ~WithoutControl() { Thread::gainControl(); }
    WithoutControl(const WithoutControl&) = delete;
    WithoutControl& operator=(const WithoutControl&) = delete;
};
