// The single-threaded frame. ZvSingleNetProcess serves its listeners, readable
// descriptors, one-shot timers and signals from SingleThread::dispatcher on the main
// thread; fd and timer handlers run holding one shared hold of the configuration lock,
// signal handlers run without it (so a SIGHUP handler may take it for writing). Its
// queues are synchronous: queueing a transaction connects, sends it (with the reInit
// retries) and closes before the call returns.
#pragma once

#include <vector>

#include "TransAction.h"
#include "frame/NetProcess.h"

class SingleThread {
public:
    typedef void (*Handler)(void*);

    // Runs until stop() or until nothing is registered. Main thread only.
    static void dispatcher();
    static void stop();
    // One-shot: handler(arg) runs once when fd is readable (re-register to go on).
    static int register_fd(int fd, Handler handler, void* arg);
    static void unregister_fd(int fd);
    // One-shot timer: handler(arg) after ms; answers an id for cancel_timer.
    static int add_timer(int ms, Handler handler, void* arg);
    static void cancel_timer(int id);
    // Children's ends: SIGCHLD is blocked from now on and read by the dispatcher,
    // which runs handler(arg) on the main thread for each arrival (the program
    // reaps there, ProcessMgr::reapOnCaller).
    static void watchChildren(Handler handler, void* arg);
};

// Sends one transaction on the calling thread: connect (TCP host:port or Unix path),
// authenticate, executeCommand; after a failure reInit(attempts) decides (at most
// kMaxAttempts sends in all); then the end-of-transmission command and close.
class SynchronousQueue {
public:
    static constexpr int kMaxAttempts = 64;
    SynchronousQueue(const char* host, int port, SocketType type);
    SynchronousQueue(const char* path, SocketType type);
    // Takes over t (the caller's reference, if any, stays the caller's). Answers 1
    // when t was delivered with a nonzero result, 0 when it was given up.
    int send(OutboundTransAction* t, Machine* m = nullptr);
    const string& queueName() const { return name_; }
    // Why the last attempt failed before the transaction ran: "connection refused",
    // "no such host", "timed out", "authentication failed" or the system's text;
    // empty when it connected.
    const string& failure() const { return failure_; }

private:
    int connectOnce(int& fd);
    string failure_;
    string host_;
    string path_;
    int port_ = 0;
    SocketType type_;
    string name_;
};

class ZvSingleNetProcess : public ZvNetProcess {
public:
    explicit ZvSingleNetProcess(int kind = 2);
    ~ZvSingleNetProcess() override;

    void set_sigs() override;

protected:
    int serveListener(ListenInfo* info) override;
    int serve() override;
    int sendTo(MachineQueue** slots, const char* host, int port, OutboundTransAction* t,
               const char* what) override;

    bool awaitNextTransaction(int fd, ServedConnection* c) override;

private:
    static void listenerReady(void* info);
    static void connectionReady(void* connection);
};
