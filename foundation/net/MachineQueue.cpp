// Send queue: one sender thread per queue, started on demand, keeps the connection
// open while work arrives and closes it with the end-of-transmission command after the
// idle time. Transactions are sent strictly in order; a failed one is retried first.
// One transaction is in hand at a time (busy_), by the sender or by a direct caller.
#include "net/MachineQueue.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "net/SslSecurity.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {
// How long the sender waits for a peer's answer inside a transaction body.
constexpr int kAnswerTimeoutMs = 60000;

// Set by a queue destroyed on its own sender thread (a finished transaction took the
// queue's owner with it): the sender loop leaves without touching the queue again.
thread_local const MachineQueue* destroyedOnSender = nullptr;

void traceTxRef(const char* sig, OutboundTransAction* t, int count, bool inc) {
    dprintfx(D_REFCOUNT,
             inc ? "%s: Transaction[%p] reference count incremented to %d\n"
                 : "%s: Transaction[%p] reference count decremented to %d\n",
             sig, static_cast<void*>(t), count);
}
}  // namespace

MachineQueue::MachineQueue(const char* host, int port, SocketType type)
    : queueKind(2), queueHost(host ? host : ""), queuePort(port), queueSocketType(type) {
    name_ = string("port ") + string(std::to_string(port).c_str());
    init(__PRETTY_FUNCTION__);
}

MachineQueue::MachineQueue(const char* path, SocketType type)
    : queueKind(1), queuePath(path ? path : ""), queueSocketType(type) {
    name_ = string("path ") + queuePath;
    init(__PRETTY_FUNCTION__);
}

void MachineQueue::init(const char* sig) {
    eotCommand = new EOTCmd(queueSocketType);
    int n = eotCommand->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", sig,
             static_cast<void*>(eotCommand), n);
    refAcquire(nullptr, queueTrace(sig));
}

MachineQueue::~MachineQueue() {
    {
        std::unique_lock<std::mutex> g(m_);
        stopping_ = true;
        cv_.notify_all();
    }
    if (sender_.joinable()) {
        if (sender_.get_id() == std::this_thread::get_id()) {
            sender_.detach();
            destroyedOnSender = this;
        } else
            sender_.join();
    }
    std::deque<OutboundTransAction*> left;
    {
        std::unique_lock<std::mutex> g(m_);
        left.swap(queuedTransactions);
        attempts_.clear();
    }
    for (OutboundTransAction* t : left) {
        t->dequeued();
        traceTxRef(__PRETTY_FUNCTION__, t, t->display_ref() - 1, false);
        t->rel_ref("MachineQueue");
    }
    if (eotCommand) {
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(eotCommand), eotCommand->display_ref() - 1);
        eotCommand->rel_ref(nullptr);
        eotCommand = nullptr;
    }
}

namespace {
void printQueueRef(const zv::RefTrace& t, bool up, int count, const char*) {
    if (up)
        dprintfx(D_LOCK, "%s: Machine Queue %s reference count incremented to %d\n", t.up, t.name.c_str(),
                 count);
    else
        dprintfx(D_LOCK, "%s: Machine Queue %s reference count decremented to %d\n", t.down, t.name.c_str(),
                 count);
}
}  // namespace

zv::RefTrace MachineQueue::queueTrace(const char* up) const {
    if (!dprintf_flag_is_set(D_LOCK)) return zv::RefTrace();
    zv::RefTrace t;
    t.print = printQueueRef;
    t.up = up;
    t.down = "int MachineQueue::rel_ref(const char*)";
    t.name = name_;
    return t;
}

void MachineQueue::take(OutboundTransAction* t, Machine* m, const char* fn) {
    int n = t->get_ref("MachineQueue");
    traceTxRef(fn, t, n, true);
    if (m) t->setMachine(m);
    t->enqueued(this);
}

void MachineQueue::queueLocked(OutboundTransAction* t) {
    queuedTransactions.push_back(t);
    startSender();
    cv_.notify_all();
}

void MachineQueue::enQueue(OutboundTransAction* t, Machine* m) {
    if (!t) return;
    take(t, m, __PRETTY_FUNCTION__);
    std::unique_lock<std::mutex> g(m_);
    queueLocked(t);
}

void MachineQueue::enQueueDirect(OutboundTransAction* t, Machine* m) {
    if (!t) return;
    take(t, m, __PRETTY_FUNCTION__);
    std::unique_lock<std::mutex> g(m_);
    if (!connected_ || busy_ || held_ || stopping_ || !queuedTransactions.empty() ||
        std::chrono::steady_clock::now() < retry_at_) {
        queueLocked(t);
        return;
    }
    busy_ = true;
    active_ = t;
    g.unlock();
    {
        std::lock_guard<std::mutex> s(stats_m_);
        ++direct_;
    }

    int attempts = 0;
    bool retry = attempt(t, attempts);
    g.lock();
    if (!afterSend(t, retry, 1)) {
        g.unlock();
        finish(t);
        g.lock();
    }
    busy_ = false;
    // Only a waiter for the end of this send, or a retry handed over, needs a wake-up:
    // the sender's idle wait runs to its deadline and then counts from this use.
    if (!queuedTransactions.empty()) startSender();
    if (waiting_ > 0 || !queuedTransactions.empty()) cv_.notify_all();
}

// Caller holds m_.
void MachineQueue::startSender() {
    if (sender_running_ || stopping_) return;
    if (sender_.joinable()) sender_.join();  // the previous sender has left its loop
    sender_running_ = true;
    last_used_ = std::chrono::steady_clock::now();
    sender_ = std::thread([this] { senderLoop(); });
}

void MachineQueue::finish(OutboundTransAction* t) {
    t->dequeued();
    traceTxRef("void MachineQueue::finish(OutboundTransAction*)", t, t->display_ref() - 1, false);
    t->rel_ref("MachineQueue");
}

int MachineQueue::afterSend(OutboundTransAction* t, bool retry, int attempts) {
    active_ = nullptr;
    connected_ = stream_ != nullptr || udp_fd_ >= 0;
    last_used_ = std::chrono::steady_clock::now();
    if (retry && !t->purged()) {
        attempts_[t] = attempts;
        queuedTransactions.push_front(t);
        t->requeue();
        const int pause = pauseAfter(attempts);
        retry_at_ = last_used_ + std::chrono::milliseconds(pause);
        // Logged at the first longer pause and at each power of two after it.
        if (attempts >= retry_steady_ && (attempts == retry_steady_ || (attempts & (attempts - 1)) == 0))
            dprintfx(D_ALWAYS,
                     "MachineQueue: Command %d to %s%s%s has failed %d times; next attempt in %d ms.\n",
                     t->command, queueKind == 1 ? "" : queueHost.c_str(), queueKind == 1 ? "" : " ",
                     name_.c_str(), attempts, pause);
        return 1;
    }
    attempts_.erase(t);
    return 0;
}

void MachineQueue::senderLoop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        const auto idle = std::chrono::milliseconds(idle_ms_);
        bool ready = cv_.wait_until(g, last_used_ + idle, [this] {
            return stopping_ || (!held_ && !busy_ && !queuedTransactions.empty());
        });
        if (stopping_) {
            // Stop: what is left stays queued for the destructor.
            connected_ = false;
            g.unlock();
            closeConnection(1);
            g.lock();
            break;
        }
        if (!ready) {
            // A direct caller has the connection: wait until it is done with it.
            if (busy_) {
                ++waiting_;
                cv_.wait(g, [this] { return stopping_ || !busy_; });
                --waiting_;
                continue;
            }
            // Used meanwhile: the idle time runs from that use.
            if (Clock::now() < last_used_ + idle) continue;
            // Idle: end the connection, and leave when nothing arrived meanwhile.
            connected_ = false;
            g.unlock();
            closeConnection(1);
            g.lock();
            if (stopping_ || held_ || queuedTransactions.empty()) break;
            continue;
        }
        if (!draining_ && Clock::now() < retry_at_) {
            // The pause before a failed transaction goes again (drain cuts it short).
            cv_.wait_until(g, retry_at_,
                           [this] { return stopping_ || draining_ || Clock::now() >= retry_at_; });
            continue;
        }
        OutboundTransAction* t = queuedTransactions.front();
        queuedTransactions.pop_front();
        int attempts = attempts_[t];
        busy_ = true;
        active_ = t;
        g.unlock();

        bool retry = attempt(t, attempts);
        g.lock();
        if (!afterSend(t, retry, attempts)) {
            g.unlock();
            // The transaction may hold the last reference of the queue's owner (a step
            // and its starter queue): when the queue went with it, its destructor ran
            // here and detached this thread, so leave at once. (A reference taken here
            // could revive a queue whose destructor already runs on another thread.)
            destroyedOnSender = nullptr;
            finish(t);
            if (destroyedOnSender == this) return;
            g.lock();
        }
        busy_ = false;
        cv_.notify_all();
    }
    sender_running_ = false;
    cv_.notify_all();
}

int MachineQueue::openConnection() {
    if (queueSocketType == ZV_DGRAM_SOCKET) {
        if (udp_fd_ >= 0) return 1;
        if (queueKind == 1) {
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            if (queuePath.size() >= sizeof un.sun_path) return 0;
            std::memcpy(un.sun_path, queuePath.c_str(), queuePath.size() + 1);
            std::memcpy(&peer_addr_, &un, sizeof un);
            peer_len_ = sizeof un;
            udp_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        } else {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* res = nullptr;
            string port(std::to_string(queuePort).c_str());
            string addr = zv::connectAddress(queueHost.c_str());
            if (getaddrinfo(addr.c_str(), port.c_str(), &hints, &res) != 0 || !res) return 0;
            std::memcpy(&peer_addr_, res->ai_addr, res->ai_addrlen);
            peer_len_ = res->ai_addrlen;
            udp_fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            freeaddrinfo(res);
        }
        return udp_fd_ >= 0 ? 1 : 0;
    }
    if (stream_) {
        // Nothing may be waiting on a kept connection between transactions: readable
        // means the peer closed it (it ended or restarted), and a request written there
        // would be lost without an error. Such a connection is replaced.
        pollfd p{};
        p.fd = fd_ ? fd_->get_fd() : -1;
        p.events = POLLIN | POLLRDHUP;
        if (p.fd >= 0 && ::poll(&p, 1, 0) == 0) return 1;
        closeConnection(0);
    }
    if (tls_ && queueKind != 1)
        stream_ = tls_->connect(queueHost.c_str(), queuePort, tls_cluster_, zv::auth::kHandshakeTimeoutMs,
                                kAnswerTimeoutMs);
    else
        stream_ = queueKind == 1 ? zv::openStreamConnection(queuePath.c_str(), -1, kAnswerTimeoutMs)
                                 : zv::openStreamConnection(queueHost.c_str(), queuePort, kAnswerTimeoutMs);
    if (!stream_) return 0;
    fd_ = stream_->fileDesc();
    std::lock_guard<std::mutex> g(stats_m_);
    ++connections_;
    return 1;
}

void MachineQueue::setSecurity(SslSecurity* tls, const string& cluster) {
    std::lock_guard<std::mutex> g(m_);
    tls_ = tls;
    tls_cluster_ = cluster;
}

void MachineQueue::closeConnection(int send_eot) {
    if (udp_fd_ >= 0) {
        ::close(udp_fd_);
        udp_fd_ = -1;
    }
    if (!stream_) return;
    if (send_eot && eotCommand) {
        eotCommand->executeCommand(stream_);
        eotCommand->stream = nullptr;
    }
    delete stream_;  // owns and closes the FileDesc
    stream_ = nullptr;
    fd_ = nullptr;
}

bool MachineQueue::attempt(OutboundTransAction* t, int& attempts) {
    if (t->purged()) return false;
    t->start();
    if (sendOne(t)) return false;
    closeConnection(0);
    ++attempts;
    return t->reInit(attempts) != 0;
}

int MachineQueue::sendOne(OutboundTransAction* t) {
    if (!openConnection()) return 0;
    if (queueSocketType == ZV_DGRAM_SOCKET) {
        string body;
        if (!zv::encodeDatagram(body, *t)) return 0;
        string wrapped;
        if (zv::auth::wrapDatagram(wrapped, body.c_str(), static_cast<int>(body.size())) != 0) return 0;
        ssize_t n = ::sendto(udp_fd_, wrapped.c_str(), wrapped.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&peer_addr_), peer_len_);
        t->stream = nullptr;
        return n == static_cast<ssize_t>(wrapped.size()) ? 1 : 0;
    }
    int r = t->executeCommand(stream_);
    t->stream = nullptr;
    if (!stream_->fileDesc()) return 0;  // connection dropped by the body
    return r ? 1 : 0;
}

void MachineQueue::drain() {
    std::unique_lock<std::mutex> g(m_);
    held_ = false;
    draining_ = true;
    if (!queuedTransactions.empty()) startSender();
    cv_.notify_all();
    ++waiting_;
    cv_.wait(g, [this] { return (queuedTransactions.empty() && !active_) || stopping_; });
    --waiting_;
    draining_ = false;
}

void MachineQueue::hold() {
    std::lock_guard<std::mutex> g(m_);
    held_ = true;
}

void MachineQueue::release() {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    if (!queuedTransactions.empty()) startSender();
    cv_.notify_all();
}

namespace {
// The queued transactions, each with a reference taken under who, read under m.
std::vector<OutboundTransAction*> referencedCopy(std::mutex& m, const std::deque<OutboundTransAction*>& queue,
                                                 const char* who) {
    std::lock_guard<std::mutex> g(m);
    std::vector<OutboundTransAction*> copy(queue.begin(), queue.end());
    for (auto* t : copy) t->get_ref(who);
    return copy;
}
}  // namespace

void MachineQueue::purge() {
    std::vector<OutboundTransAction*> snap = referencedCopy(m_, queuedTransactions, "MachineQueue::purge");
    for (auto* t : snap) t->purge();
    std::vector<OutboundTransAction*> gone;
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = queuedTransactions.begin(); it != queuedTransactions.end();) {
            if ((*it)->purged()) {
                gone.push_back(*it);
                attempts_.erase(*it);
                it = queuedTransactions.erase(it);
            } else {
                ++it;
            }
        }
        cv_.notify_all();
    }
    for (auto* t : gone) finish(t);
    for (auto* t : snap) t->rel_ref("MachineQueue::purge");
}

void MachineQueue::moveQueuedTo(MachineQueue& to, Machine* m) {
    std::deque<OutboundTransAction*> moving;
    {
        std::lock_guard<std::mutex> g(m_);
        moving.swap(queuedTransactions);
        for (auto* t : moving) attempts_.erase(t);
        cv_.notify_all();
    }
    for (OutboundTransAction* t : moving) {
        to.enQueue(t, m);
        traceTxRef(__PRETTY_FUNCTION__, t, t->display_ref() - 1, false);
        t->rel_ref("MachineQueue");
    }
}

void MachineQueue::cancel() {
    std::vector<OutboundTransAction*> snap = referencedCopy(m_, queuedTransactions, "MachineQueue::cancel");
    for (auto* t : snap) t->cancel();
    for (auto* t : snap) t->rel_ref("MachineQueue::cancel");
}

int MachineQueue::queuedCount() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(queuedTransactions.size()) + (active_ ? 1 : 0);
}

void MachineQueue::waitIdle(int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    ++waiting_;
    cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                 [this] { return queuedTransactions.empty() && !active_; });
    --waiting_;
}

void MachineQueue::retryNowFor(int receiverType) {
    std::lock_guard<std::mutex> g(m_);
    if (queuedTransactions.empty() || std::chrono::steady_clock::now() >= retry_at_) return;
    if (queuedTransactions.front()->receiverType != receiverType) return;
    retry_at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
}

void MachineQueue::setIdleTime(int ms) {
    std::lock_guard<std::mutex> g(m_);
    idle_ms_ = ms > 0 ? ms : 1;
}

void MachineQueue::setRetryDelay(int ms) {
    std::lock_guard<std::mutex> g(m_);
    retry_delay_ms_ = ms > 0 ? ms : 0;
}

void MachineQueue::setRetryBackoff(int steady, int maxMs) {
    std::lock_guard<std::mutex> g(m_);
    retry_steady_ = steady > 0 ? steady : 1;
    retry_max_ms_ = maxMs > 0 ? maxMs : 0;
}

// Caller holds m_.
int MachineQueue::pauseAfter(int attempts) const {
    const int cap = retry_max_ms_ > retry_delay_ms_ ? retry_max_ms_ : retry_delay_ms_;
    long long pause = retry_delay_ms_;
    for (int n = retry_steady_; n < attempts && pause < cap; ++n) pause = pause > 0 ? pause * 2 : 1;
    return static_cast<int>(pause < cap ? pause : cap);
}

int MachineQueue::connectionCount() {
    std::lock_guard<std::mutex> g(stats_m_);
    return connections_;
}

int MachineQueue::directCount() {
    std::lock_guard<std::mutex> g(stats_m_);
    return direct_;
}
