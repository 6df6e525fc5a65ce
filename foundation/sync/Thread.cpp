/*
 * Starts detached threads, keeps a record per thread and hands round one process-wide mutex, the
 * control. The start overloads wrap an entry and its arguments in an Entry for launch, which
 * counts the thread, makes its record and creates it; trampoline then installs the record on the
 * new thread, runs the entry and takes the counts back. Counts, thread numbers and hooks sit in
 * one registry whose mutex is not recursive, so hooks are called and records deleted only while it
 * is free. The control has its own mutex, and a flag in the record tells whether that thread holds
 * it.
 */
#include "sync/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/dprintf.h"

ThreadAttrs Thread::default_attrs;

// Carries one start to the new thread. launch owns it until pthread_create succeeds; from then on
// trampoline does and may already have freed it.
struct Thread::Entry {
    std::function<void()> fn;
    Thread* record;
};

namespace {

// Never destroyed: threads may still end while the process exits.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    int next_id = 1;
    int running = 0;
    // Threads counted by launch whose trampoline has not yet reached the entry call; synchronize
    // waits for 0.
    int unstarted = 0;
    int (*fault)(const char*) = nullptr;
    void (*deleter)(ZvNetProcessSpecific*) = nullptr;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::mutex& global_control() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Threads waiting for the control, and the number of times it was taken.
std::atomic<int> g_control_waiters{0};
std::atomic<unsigned long long> g_control_taken{0};
thread_local std::chrono::steady_clock::time_point tl_control_since;

// Owns the record, which is destroyed at thread exit after trampoline has returned. A specific
// deleter may therefore still run when running_threads no longer counts the thread.
thread_local std::unique_ptr<Thread> tl_record;

// The names the failure and success lines carry.
const char* const kSigNoArg = "static int Thread::start(ThreadAttrs&, void (*)(), int, char*)";
const char* const kSigOneArg = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char* const kSigTwoArgs =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";
const char* const kSigArgv =
    "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*)";

}  // namespace

Thread::Thread(int id, const char* name, int option) : id_(id), name_(name), option_(option) {}

// A thread not started here never passes trampoline's loseControl, so a control it still holds is
// released here.
Thread::~Thread() {
    if (has_control_) {
        has_control_ = false;
        global_control().unlock();
    }
    void (*deleter)(ZvNetProcessSpecific*);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        // Copied under the lock but called after it, so that the deleter may use Thread methods
        // that take the registry's mutex.
        deleter = r.deleter;
    }
    if (specific && deleter) deleter(specific);
}

Thread* Thread::origin_thread() {
    static Thread* origin = new Thread(0, "origin", 0);
    return origin;
}

Thread* Thread::current() {
    if (tl_record) return tl_record.get();
    // The origin thread is asked once; routing asks for the current thread per object.
    thread_local bool tl_origin = false;
    if (tl_origin) return origin_thread();
    // On Linux only the main thread's id equals the process id.
    if (::syscall(SYS_gettid) == ::getpid()) {
        tl_origin = true;
        return origin_thread();
    }
    int id;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        id = r.next_id++;
    }
    tl_record.reset(new Thread(id, "", 0));
    return tl_record.get();
}

int Thread::running_threads() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    return r.running;
}

void Thread::synchronize() {
    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.m);
    r.cv.wait(g, [&] { return r.unstarted == 0; });
}

void Thread::gainControl() {
    Thread* t = current();
    // One thread must not lock a std::mutex twice, so the flag turns a repeated call into nothing.
    // A single loseControl undoes any number of gains.
    if (t->has_control_) return;
    ++g_control_waiters;
    global_control().lock();
    --g_control_waiters;
    ++g_control_taken;
    tl_control_since = std::chrono::steady_clock::now();
    t->has_control_ = true;
}

void Thread::yieldControl(int slice_us) {
    Thread* t = current();
    if (!t->has_control_ || g_control_waiters.load() == 0) return;
    auto now = std::chrono::steady_clock::now();
    // With slice_us 5000, a control held for 3000 microseconds is kept. Taking it again in
    // gainControl starts a new slice.
    if (now - tl_control_since < std::chrono::microseconds(slice_us)) return;
    // Read while the control is still held, so a later change of the count means that another
    // thread has taken it.
    unsigned long long taken = g_control_taken.load();
    loseControl();
    // A woken waiter needs a moment to run: give it up to a millisecond to take the
    // control before queueing for it again.
    auto until = now + std::chrono::milliseconds(1);
    while (g_control_taken.load() == taken && g_control_waiters.load() > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    gainControl();
}

void Thread::loseControl() {
    Thread* t = current();
    if (!t->has_control_) return;
    t->has_control_ = false;
    global_control().unlock();
}

int Thread::holdsControl() { return current()->has_control_ ? 1 : 0; }

void Thread::set_start_fault(int (*fault)(const char*)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    r.fault = fault;
}

void Thread::set_specific_deleter(void (*deleter)(ZvNetProcessSpecific*)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    r.deleter = deleter;
}

void* Thread::trampoline(void* arg) {
    std::unique_ptr<Entry> e(static_cast<Entry*>(arg));
    tl_record.reset(e->record);
    if (*e->record->name()) {
        char shortname[16];
        // Linux refuses thread names above 15 characters plus the terminator, so a name of 20 is
        // cut to its first 15; the record keeps it whole.
        std::strncpy(shortname, e->record->name(), sizeof shortname - 1);
        shortname[sizeof shortname - 1] = '\0';
        pthread_setname_np(pthread_self(), shortname);
    }
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> g(r.m);
        // Lowered just before the entry is called: after synchronize the record is in place, but
        // the entry may not have done anything yet.
        --r.unstarted;
    }
    r.cv.notify_all();
    e->fn();
    e.reset();
    // An entry may return with the control still held; without this, other threads would stay
    // blocked until the record is destroyed.
    loseControl();
    {
        std::lock_guard<std::mutex> g(r.m);
        --r.running;
    }
    r.cv.notify_all();
    return nullptr;
}

int Thread::launch(ThreadAttrs& attrs, Entry* e, int option, const char* name, const char* signature) {
    Registry& r = registry();
    int rc = 0;
    int (*fault)(const char*);
    {
        std::lock_guard<std::mutex> g(r.m);
        fault = r.fault;
    }
    if (fault) rc = fault(name);
    if (rc >= 0) {
        int id;
        {
            std::lock_guard<std::mutex> g(r.m);
            id = r.next_id++;
            // Counted before pthread_create, because the new thread may lower both counts before
            // that call returns.
            ++r.running;
            ++r.unstarted;
        }
        e->record = new Thread(id, name, option);
        pthread_attr_t pa;
        pthread_attr_init(&pa);
        pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        if (attrs.stack_size > 0) {
            // pthread_attr_setstacksize refuses sizes below the minimum, so a smaller request is
            // raised to it.
            size_t sz = attrs.stack_size < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN
                                                                                  : attrs.stack_size;
            pthread_attr_setstacksize(&pa, sz);
        }
        pthread_t tid;
        int err = pthread_create(&tid, &pa, &Thread::trampoline, e);
        pthread_attr_destroy(&pa);
        if (err == 0) {
            if (dprintf_flag_is_set(0x10)) {
                dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", signature,
                         running_threads());
            }
            // Answers the local copy, since e and its record may be gone by now.
            return id;
        }
        {
            std::lock_guard<std::mutex> g(r.m);
            --r.running;
            --r.unstarted;
        }
        r.cv.notify_all();
        // No thread took the record over, so it is deleted here, outside the block above because
        // ~Thread locks the same mutex.
        delete e->record;
        rc = -err;
    }
    delete e;
    // A code of -99 stays silent. EAGAIN, 11 on Linux, arrives here as -11 and is negated again
    // for its text.
    if (rc != -99) {
        char buf[128];
        const char* reason = strerror_r(-rc, buf, sizeof buf);
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 signature, running_threads(), reason);
    }
    return rc;
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(), int option, const char* name) {
    return launch(attrs, new Entry{[entry] { entry(); }, nullptr}, option, name, kSigNoArg);
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(void*), void* arg, int option, const char* name) {
    return launch(attrs, new Entry{[entry, arg] { entry(arg); }, nullptr}, option, name, kSigOneArg);
}

int Thread::start(ThreadAttrs& attrs, void (*entry)(void*, void*), void* arg1, void* arg2, int option,
                  const char* name) {
    return launch(attrs, new Entry{[entry, arg1, arg2] { entry(arg1, arg2); }, nullptr}, option, name,
                  kSigTwoArgs);
}

// Only the pointer argv is captured: the array and its strings must stay valid for as long as the
// entry uses them.
int Thread::start(ThreadAttrs& attrs, void (*entry)(int, char**), int argc, char** argv, int option,
                  const char* name) {
    return launch(attrs, new Entry{[entry, argc, argv] { entry(argc, argv); }, nullptr}, option, name,
                  kSigArgv);
}
