// Send queue to one peer (host and port, or a Unix-domain path) over one socket type.
// One sender thread, started on demand, connects, authenticates and sends the queued
// transactions in order, each in its own record on the kept connection; when the
// queue has been empty for the idle time it sends the end-of-transmission command and
// closes the connection. A failed send asks the transaction's reInit: 1 sends it
// again first (reconnecting), 0 gives it up (dequeued). enQueueDirect lets the
// caller's thread send on the kept connection itself when the queue is idle, which
// saves the two thread hand-offs of a round trip. Thread-safe. A queue lives
// while references exist; it is created with one (rel_ref of the last deletes it).
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "TransAction.h"
#include "base/zvstring.h"
#include "sync/RefCounted.h"
#include "sync/Semaphore.h"

class Machine;
class FileDesc;
class NetRecordStream;
class SslSecurity;

class MachineQueue : public zv::RefCounted<MachineQueue> {
public:
    MachineQueue(const char* host, int port, SocketType type);
    MachineQueue(const char* path, SocketType type);
    virtual ~MachineQueue();
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Takes a reference on t (released once t is sent or given up) and queues it.
    void enQueue(OutboundTransAction* t, Machine* m = nullptr);
    // As enQueue; but when nothing is queued or being sent, the queue is not held and
    // its connection is open, the calling thread sends t on that connection at once
    // and returns when t was sent or given up (dequeued), or handed to the sender
    // after a failed send that reInit retries (after the retry pause, as always).
    // Order with every other transaction of the queue is kept. The caller blocks for
    // the round trip and must hold no lock that t's body or its dequeued takes.
    void enQueueDirect(OutboundTransAction* t, Machine* m = nullptr);
    // The queue's references (its queueRefCount), traced at 0x20 "Machine Queue".
    int get_ref(const char* label) { return refAcquire(label); }
    int rel_ref(const char* label) { return refRelease(label); }
    zv::RefTrace refTrace() const { return queueTrace("int MachineQueue::get_ref(const char*)"); }

    // Blocks until the queue is empty and nothing is being sent.
    void drain();
    // Keeps transactions queued without sending until release.
    void hold();
    void release();
    // Calls purge on every queued transaction (they are dropped, dequeued).
    void purge();
    // Moves every transaction not yet sent, in order, to `to` (one in flight stays);
    // for a manager that moved to another host.
    void moveQueuedTo(MachineQueue& to, Machine* m);
    // Calls cancel on every queued transaction.
    void cancel();
    int queuedCount();
    // Waits until the queue is empty and idle (connection may stay open).
    void waitIdle(int timeout_ms);

    // "port 9605" or "path /x".
    const string& queueName() const { return name_; }
    // How long an idle connection is kept before EOT and close (default 1000 ms).
    void setIdleTime(int ms);
    // Pause before a failed transaction is sent again (default 1000 ms; drain cuts it short).
    void setRetryDelay(int ms);
    // A transaction that keeps failing (its reInit retries without limit, as the
    // default does) keeps its place and is never given up: after `steady` failed sends
    // at the retry delay (default 30) the pause doubles with each further failure up
    // to maxMs (default 60000), which bounds the attempts (and the log lines: one at
    // `steady` failures, one at each power of two after it) of a peer that stays away.
    // A peer heard from (retryNowFor) or a drain ends the pause at once.
    void setRetryBackoff(int steady, int maxMs);
    // The peer of receiver type receiverType (a route word's type) has been heard from:
    // when the transaction waiting for its retry goes to that receiver, the pause ends
    // now. Its attempts are counted as always.
    void retryNowFor(int receiverType);
    // A queue to another cluster's scheduler over TLS: connections are TLS sessions of
    // tls (not owned; it outlives the queue) in place of the MUNGE hand-shake, and the
    // peer must present cluster's certificate ("" any authorized cluster). Set before
    // the first transaction is queued.
    void setSecurity(SslSecurity* tls, const string& cluster);
    bool secure() const { return tls_ != nullptr; }
    // Connections opened so far (tests and statistics).
    int connectionCount();
    // Transactions that enQueueDirect sent on the calling thread (tests and statistics).
    int directCount();

    int queueKind;
    string queuePath;
    string queueHost;
    int queuePort = 0;
    SocketType queueSocketType;
    EOTCmd* eotCommand = nullptr;

protected:
    void init(const char* sig);
    void senderLoop();
    void startSender();
    // The queue's reference on t (traced as fn's) and t's destination, before it is queued.
    void take(OutboundTransAction* t, Machine* m, const char* fn);
    // Queues t for the sender thread; under m_.
    void queueLocked(OutboundTransAction* t);
    // Opens the connection and runs the authentication handshake; 1 when connected.
    int openConnection();
    void closeConnection(int send_eot);
    // One send of t on the open connection (or datagram); 1 success.
    int sendOne(OutboundTransAction* t);
    // One attempt at t unless it was purged: a failed send closes the connection,
    // counts in attempts and answers whether t goes again (its reInit).
    bool attempt(OutboundTransAction* t, int& attempts);
    void finish(OutboundTransAction* t);
    // After one send of t (caller holds m_): records the connection state and either
    // requeues t at the front for a retry (answers 1) or leaves it to be finished.
    int afterSend(OutboundTransAction* t, bool retry, int attempts);
    // The pause after a transaction's attempts-th failed send.
    int pauseAfter(int attempts) const;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<OutboundTransAction*> queuedTransactions;
    OutboundTransAction* active_ = nullptr;
    std::map<OutboundTransAction*, int> attempts_;  // failed sends of requeued transactions
    bool held_ = false;
    bool draining_ = false;
    bool stopping_ = false;
    bool sender_running_ = false;
    // A transaction is in hand (being sent, or finishing) by the sender or a direct
    // caller: the connection is theirs and nothing else is started meanwhile.
    bool busy_ = false;
    // The connection is open and kept (changes under m_ by its holder).
    bool connected_ = false;
    int waiting_ = 0;  // threads waiting on cv_ for a send to end (drain, waitIdle, the sender)
    std::chrono::steady_clock::time_point last_used_{};
    std::chrono::steady_clock::time_point retry_at_{};  // no send before (after a failure)
    std::thread sender_;
    int idle_ms_ = 1000;
    int retry_delay_ms_ = 1000;
    int retry_steady_ = 30;
    int retry_max_ms_ = 60000;
    std::mutex stats_m_;
    int connections_ = 0;
    int direct_ = 0;

    // Connection state: used only by whoever has set busy_ (or the sender when it
    // closes the idle connection, having cleared connected_).
    FileDesc* fd_ = nullptr;
    NetRecordStream* stream_ = nullptr;
    int udp_fd_ = -1;
    SslSecurity* tls_ = nullptr;
    string tls_cluster_;
    sockaddr_storage peer_addr_{};
    socklen_t peer_len_ = 0;

    // The trace of a reference change; up is the signature a new reference names.
    zv::RefTrace queueTrace(const char* up) const;

    string name_;
};
