/*
 * Takes accepted sockets through authentication and connection limits and serves those that pass.
 * submit reads what has arrived of a credential; an unfinished hand-shake goes through incoming_
 * to the poller thread, a finished one to ready_. There a worker thread takes it, verifies it if
 * need be, gets a slot from admit, runs serve_ and returns the slot with release. Queues, counters
 * and limits are shared under m_. Refusing logs and writes to sockets, so entries that fail under
 * the lock are parked in refused_ and refused after it is dropped.
 */
#include "frame/ConnectionGate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/dprintf.h"
#include "frame/FrameThread.h"
#include "frame/ListenInfo.h"
#include "net/SslSecurity.h"

namespace zv {

namespace {
// Connection threads not serving a connection (idle, or checking a credential) at
// most; those idle longer than kIdleMs end while more than kKeptIdle are left.
constexpr int kMaxSpare = 8;
constexpr int kKeptIdle = 2;
constexpr long long kIdleMs = 30000;
// A hand-shake younger than this is not dropped to make room while the hard bound holds.
constexpr long long kGraceMs = 250;

// A steady clock, so that setting the system time does not move deadlines or ages.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An eventfd takes 8-byte writes and adds them up, so several wakes before the poller reads merge
// into one. A negative descriptor, as before the poller exists, is skipped.
void wake(int fd) {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}
}  // namespace

ConnectionGate::ConnectionGate(Serve serve, uid_t ownUid) : serve_(std::move(serve)), own_uid_(ownUid) {}

ConnectionGate::~ConnectionGate() { stop(); }

// Limits below 1 become 1. New values count from the next admission or poller round on;
// connections already served are not ended by a lower limit.
void ConnectionGate::setLimits(const ConnectionLimits& l) {
    std::lock_guard<std::mutex> g(m_);
    limits_ = l;
    if (limits_.maxHandshakes < 1) limits_.maxHandshakes = 1;
    if (limits_.maxConnections < 1) limits_.maxConnections = 1;
    if (limits_.maxUserConnections < 1) limits_.maxUserConnections = 1;
}

// The poller copies this pointer under m_ but uses the copy after unlocking, so the old object has
// to outlive a step that is under way.
void ConnectionGate::setTls(SslSecurity* tls) {
    std::lock_guard<std::mutex> g(m_);
    tls_ = tls;
}

ConnectionLimits ConnectionGate::limits() {
    std::lock_guard<std::mutex> g(m_);
    return limits_;
}

int ConnectionGate::handshaking() {
    std::lock_guard<std::mutex> g(m_);
    return pending_count_;
}

int ConnectionGate::served() {
    std::lock_guard<std::mutex> g(m_);
    return served_;
}

// Called with m_ held.
void ConnectionGate::start() {
    if (started_ || stopping_) return;
    started_ = true;
    // Made before the poller starts, because the poller uses the descriptor without taking m_.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto run = [this](void (ConnectionGate::*loop)(), const char* name) {
        // Counted before the thread exists, so that stop cannot find zero while it is starting; a
        // failed start takes the count back.
        ++threads_;
        if (startFrameThread(name, [this, loop] {
                (this->*loop)();
                std::lock_guard<std::mutex> g(m_);
                --threads_;
                done_cv_.notify_all();
            }) < 0)
            --threads_;
    };
    run(&ConnectionGate::pollLoop, "hand-shake poller");
}

// Called with m_ held. A worker for every entry that no idle one will take, within
// the spare bound (the others wait for a worker to come free or to start serving).
void ConnectionGate::queueReady(Ready r) {
    ready_.push_back(std::move(r));
    // A notified worker stays in idle_ until it runs, so the whole queue is compared, not just the
    // new entry. With two idle workers and two entries already waiting, a third makes 3 > 2 and
    // calls for a new thread.
    if (static_cast<int>(ready_.size()) <= idle_) {
        verify_cv_.notify_one();
        return;
    }
    spawnWorker();
}

// Called with m_ held.
void ConnectionGate::spawnWorker() {
    if (stopping_ || spare_ >= kMaxSpare) return;
    ++spare_;
    ++threads_;
    if (startFrameThread("connection", [this] { workerLoop(); }) < 0) {
        --spare_;
        --threads_;
        // No thread: an idle one (if any) takes the entry later; none, it is refused.
        if (spare_ == 0 && !ready_.empty()) {
            // The oldest entry gives way. It leaves pending_count_ here, as no worker will take it
            // off.
            Ready r = std::move(ready_.front());
            ready_.pop_front();
            if (!r.verified) --pending_count_;
            refused_.push_back(std::move(r));
        }
    }
}

void ConnectionGate::stop() {
    std::unique_lock<std::mutex> g(m_);
    if (stopping_) return;
    stopping_ = true;
    wake(wake_fd_);
    verify_cv_.notify_all();
    done_cv_.wait(g, [this] { return threads_ == 0; });
    // Done after the wait, when the poller has ended and no longer moves entries out of incoming_.
    for (Pending& p : incoming_) dropPending(p);
    for (Ready& r : ready_) {
        SslSecurity::freeSession(r.who.session);
        ::close(r.fd);
    }
    incoming_.clear();
    ready_.clear();
    // The poller waits on this descriptor, so it is closed only once that thread has ended.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
}

// Takes over fd: from here it is either queued or closed.
void ConnectionGate::submit(int fd, ListenInfo* from) {
    PeerIdentity who;
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0)
        who.setAddr(reinterpret_cast<sockaddr*>(&ss), slen);
    bool tls = from && from->listenType == ListenInfo::SSL_LISTENER;
    who.tls = tls;
    if (!tls && auth::isUnixSocket(fd)) {
        // The kernel names a local peer: no hand-shake to wait for.
        if (auth::serverHandshake(fd, who, 0) != auth::AUTH_OK) {
            ::close(fd);
            return;
        }
        // Verified from the start, so it is not counted in pending_count_ and the worker skips the
        // credential check.
        hand(Ready{fd, from, string(), who, true});
        return;
    }
    long long now = nowMs();
    Pending p{fd, from, now, 0, {}, who};
    p.tls = tls;
    // A client sends its credential as it connects: when the whole frame is there
    // already, a connection thread takes it at once, past the poller.
    int state = tls ? 0 : readFrame(p);
    // readFrame has already refused and closed the connection.
    if (state < 0) return;
    std::vector<Ready> refused;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        start();
        // Counted under the same lock that queues it, so neither a worker nor the poller can count
        // it down first.
        ++pending_count_;
        if (state > 0) {
            // The credential is what follows the first 8 bytes of the frame. It is only complete
            // here, not checked; that is left to the worker.
            queueReady(Ready{fd, from, string(p.bytes.data() + 8, p.bytes.size() - 8), p.who, false});
        } else {
            // Set once: a client that sends its credential in small pieces does not gain time.
            p.deadlineMs = now + limits_.handshakeMs;
            incoming_.push_back(std::move(p));
            wake(wake_fd_);
        }
        // The parked entries may belong to other connections than this one.
        refused.swap(refused_);
    }
    for (Ready& r : refused) refuse(r.fd, r.who, r.from, "no thread can be started for it", false);
}

void ConnectionGate::hand(Ready r) {
    std::vector<Ready> refused;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) {
            SslSecurity::freeSession(r.who.session);
            ::close(r.fd);
            return;
        }
        queueReady(std::move(r));
        refused.swap(refused_);
    }
    for (Ready& x : refused) refuse(x.fd, x.who, x.from, "no thread can be started for it", false);
}

// Returns 1 when the frame is complete, 0 when more has to arrive, and -1 after refusing, when the
// descriptor is closed. It parses again after each read, since the bytes so far decide how many
// are still needed.
int ConnectionGate::readFrame(Pending& p) {
    for (;;) {
        string cred;
        size_t need = 0;
        const char* why = nullptr;
        int rc = auth::parseCredentialFrame(p.bytes.data(), p.bytes.size(), cred, need, why);
        if (rc < 0) {
            refuse(p.fd, p.who, p.from, why, true);
            return -1;
        }
        if (rc > 0) return 1;
        char buf[auth::kMaxCredential + 8];
        // Asks for no more than need bytes, so that later data stays in the socket, and does not
        // block, because the poller serves many connections.
        ssize_t n = ::recv(p.fd, buf, std::min(need, sizeof buf), MSG_DONTWAIT);
        if (n > 0) {
            p.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Nothing to read now is no failure: the caller polls again until the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        refuse(p.fd, p.who, p.from, "connection closed or failed during the handshake", true);
        return -1;
    }
}

// Advances one hand-shake without waiting. Returns 0 to be polled again, -1 when refused and
// closed, and 2 when complete, which settle tells apart from the 1 of a plain credential.
int ConnectionGate::tlsStep(Pending& p) {
    SslSecurity* tls;
    {
        std::lock_guard<std::mutex> g(m_);
        tls = tls_;
    }
    if (!tls) {
        refuse(p.fd, p.who, p.from, "TLS is not set up in this daemon", true);
        p.who.session = nullptr;
        return -1;
    }
    if (!p.who.session) {
        // No session for a peer that has said nothing yet: a flood of silent
        // connections costs the poller nothing more than their descriptors.
        char b;
        // Only peeks, so the byte is still there for the TLS session to read.
        ssize_t n = ::recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            p.events = POLLIN_EVENT;
            return 0;
        }
        if (n <= 0) {
            refuse(p.fd, p.who, p.from, "the connection closed before the TLS hand-shake", true);
            return -1;
        }
    }
    if (!p.who.session && !(p.who.session = tls->newServerSession(p.fd))) {
        refuse(p.fd, p.who, p.from, "no TLS session can be made", true);
        return -1;
    }
    bool wantWrite = false;
    string cluster, why;
    int rc = tls->serverStep(p.who.session, wantWrite, cluster, why);
    if (rc == 0) {
        // The session may wait to write rather than read; polling for the wrong direction would
        // stall it until the deadline.
        p.events = wantWrite ? POLLOUT_EVENT : POLLIN_EVENT;
        return 0;
    }
    if (rc < 0) {
        refuse(p.fd, p.who, p.from, why.c_str(), true);
        // refuse freed the session through a const reference, so the pointer is cleared here.
        p.who.session = nullptr;
        return -1;
    }
    // admit counts TLS connections under this cluster name instead of a uid.
    p.who.cluster = cluster;
    p.who.authenticated = true;
    return 2;
}

// Ends a hand-shake without a log line or an answer byte; the poller reports its own drops as a
// total through noteDropped.
void ConnectionGate::dropPending(Pending& p) {
    SslSecurity::freeSession(p.who.session);
    p.who.session = nullptr;
    ::shutdown(p.fd, SHUT_RDWR);
    ::close(p.fd);
}

// Each round steps the arrivals, drops what exceeds the limits, hands finished hand-shakes to the
// workers, then polls the rest and steps those with events. polled belongs to this thread alone
// and needs no lock; what finishes after the poll is handed over in the next round.
void ConnectionGate::pollLoop() {
    std::vector<Pending> polled;
    std::vector<pollfd> fds;
    std::vector<Ready> done;
    std::vector<Pending> secured;  // TLS hand-shakes complete: launched from here
    int gone = 0;
    // Past the limit, hand-shakes older than the grace period go first, the oldest
    // first; past the hard bound (within the descriptor limit) the oldest go whatever
    // their age. A client that sends its credential at once is through long before.
    rlimit rl{};
    size_t nofile =
        ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
    // Sorts a connection by the result of its step. For a negative state the descriptor is closed
    // already, so it is only counted, for pending_count_ to be corrected later under the lock.
    auto settle = [&](Pending& p, int state, std::vector<Pending>& keep) {
        if (state == 0) {
            keep.push_back(std::move(p));
        } else if (state == 2) {
            secured.push_back(std::move(p));
        } else if (state > 0) {
            done.push_back(Ready{p.fd, p.from, string(p.bytes.data() + 8, p.bytes.size() - 8), p.who, false});
        } else {
            ++gone;
        }
    };
    for (;;) {
        std::deque<Pending> arrived;
        size_t soft;
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_) break;
            // Swapped out so that the steps run without m_, which tlsStep takes itself.
            arrived.swap(incoming_);
            soft = static_cast<size_t>(limits_.maxHandshakes);
        }
        // A new connection's credential is often there already.
        for (Pending& p : arrived) settle(p, step(p), polled);
        long long now = nowMs();
        // With soft 100 and 1024 descriptors the hard bound is min(400, 512) = 400; with soft 200
        // it is min(800, 512) = 512. It is never below soft.
        size_t hard = std::max(soft, std::min(4 * soft, nofile / 2));
        size_t dropped = 0;
        if (polled.size() > soft) {
            // Connections whose peer has sent nothing yet go first; one half way through
            // its hand-shake (a TLS peer needs two round trips) only after them.
            std::vector<Pending> keep;
            keep.reserve(polled.size());
            size_t left = polled.size();
            for (int pass = 0; pass < 2 && left > soft; ++pass) {
                keep.clear();
                for (Pending& p : polled) {
                    bool begun =
                        p.tls ? p.who.session && SslSecurity::begun(p.who.session) : !p.bytes.empty();
                    // polled is in order of arrival, so the oldest go first. With soft 100, hard
                    // 400 and 450 young connections, 50 are dropped and 400 stay; once they pass
                    // the grace period, they may be dropped down to 100.
                    if ((pass == 1 || !begun) && left > soft &&
                        (now - p.arrivedMs >= kGraceMs || left > hard)) {
                        dropPending(p);
                        ++dropped;
                        --left;
                    } else {
                        keep.push_back(std::move(p));
                    }
                }
                polled.swap(keep);
            }
        }
        bool report = false;
        std::vector<Ready> refused;
        {
            std::lock_guard<std::mutex> g(m_);
            // Connections that failed, were dropped or finished TLS leave the count here. Those in
            // done stay in it until a worker takes them, as they are queued unverified.
            pending_count_ -= gone + static_cast<int>(dropped) + static_cast<int>(secured.size());
            dropped_ += static_cast<long long>(dropped);
            // dropped_ keeps its value until noteDropped logs it, so drops held back by the log
            // interval are reported in a later round.
            report = dropped_ > 0;
            for (Ready& rd : done) queueReady(std::move(rd));
            for (Pending& p : secured) queueReady(Ready{p.fd, p.from, string(), p.who, true});
            refused.swap(refused_);
        }
        done.clear();
        secured.clear();
        gone = 0;
        for (Ready& r : refused) refuse(r.fd, r.who, r.from, "no thread can be started for it", false);
        if (report) noteDropped();
        int timeout = 1000;
        // The wake descriptor comes first, so polled[i] belongs to fds[i + 1].
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        for (const Pending& p : polled) {
            fds.push_back(pollfd{p.fd, p.events, 0});
            // Above the soft limit the poll also has to end when a grace period does, as that
            // connection may then be dropped.
            long long until =
                std::min(p.deadlineMs, polled.size() > soft ? p.arrivedMs + kGraceMs : p.deadlineMs);
            long long wait = until - now;
            if (wait < timeout) timeout = wait < 0 ? 0 : static_cast<int>(wait);
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        now = nowMs();
        std::vector<Pending> keep;
        keep.reserve(polled.size());
        for (size_t i = 0; i < polled.size(); ++i) {
            Pending& p = polled[i];
            int state = r > 0 && fds[i + 1].revents ? step(p) : 0;
            // Looked at after the step, so a hand-shake that completes in this round is accepted
            // even if its time is up.
            if (state == 0 && now >= p.deadlineMs) {
                refuse(p.fd, p.who, p.from,
                       p.tls ? "the TLS hand-shake did not finish before the timeout"
                             : "no complete credential before the timeout",
                       true);
                p.who.session = nullptr;
                state = -1;
            }
            settle(p, state, keep);
        }
        polled.swap(keep);
    }
    for (Pending& p : polled) dropPending(p);
    for (Pending& p : secured) dropPending(p);
}

// Runs with m_ held except while it verifies, launches or serves. Its creator has already counted
// it in spare_ and threads_; whichever way it ends, those counts have to be given back once.
void ConnectionGate::workerLoop() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
        ++idle_;
        bool woken = verify_cv_.wait_for(g, std::chrono::milliseconds(kIdleMs),
                                         [this] { return stopping_ || !ready_.empty(); });
        --idle_;
        if (stopping_) break;
        if (!woken) {
            // Idle for 30 s: with three spares this one ends, with two it waits on, so that a few
            // threads stay ready.
            if (spare_ > kKeptIdle) break;
            continue;
        }
        Ready r = std::move(ready_.front());
        ready_.pop_front();
        // The poller already took verified TLS entries off the count, and local peers were never
        // in it.
        if (!r.verified) --pending_count_;
        g.unlock();
        if (!r.verified) {
            if (auth::verifyCredential(r.cred.c_str(), r.who, nullptr) != auth::AUTH_OK) {
                refuse(r.fd, r.who, r.from, "the credential is not valid",
                       true);  // verifyCredential logged why
                g.lock();
                continue;
            }
        }
        // Called without m_, because admit locks it. When it returns false the descriptor is
        // closed already.
        bool serve = launch(r.fd, r.who, r.from);
        g.lock();
        if (!serve) continue;
        // Serving: this thread is no spare now; another takes what waits.
        --spare_;
        --threads_;
        // Entries may have waited because the spares were at their bound; this thread has just
        // made room for one more.
        if (static_cast<int>(ready_.size()) > idle_) spawnWorker();
        std::vector<Ready> refused;
        refused.swap(refused_);
        g.unlock();
        for (Ready& x : refused) refuse(x.fd, x.who, x.from, "no thread can be started for it", false);
        serve_(r.fd, r.who, r.from);
        release(r.who);
        g.lock();
        // Back to the spares, unless there are enough of them or the gate stops.
        if (stopping_ || spare_ >= kMaxSpare) return;
        ++spare_;
        ++threads_;
    }
    --spare_;
    --threads_;
    done_cv_.notify_all();
}

// Checks and counts under one lock, so two workers cannot both take the last slot. Once it has
// returned true, release has to be called once with the same identity.
bool ConnectionGate::admit(const PeerIdentity& who, string& why) {
    std::lock_guard<std::mutex> g(m_);
    uid_t uid = who.uid;
    // Root and the daemon's own uid escape the limits for users but not maxConnections. A TLS peer
    // is never privileged, whatever its uid field holds.
    bool privileged = !who.tls && (uid == 0 || uid == own_uid_);
    if (served_ >= limits_.maxConnections) {
        why = string::format("%d connections are served already (MAX_CONNECTIONS)", served_);
        return false;
    }
    if (!privileged) {
        int& mine = who.tls ? per_cluster_[who.cluster.c_str()] : per_uid_[uid];
        if (mine >= limits_.maxUserConnections) {
            why = who.tls ? string::format("cluster %s holds %d connections already (MAX_USER_CONNECTIONS)",
                                           who.cluster.c_str(), mine)
                          : string::format("uid %d holds %d connections already (MAX_USER_CONNECTIONS)",
                                           static_cast<int>(uid), mine);
            return false;
        }
        // A quarter of the connections stays for root and the cluster's daemons.
        if (unprivileged_ >= limits_.maxConnections - limits_.maxConnections / 4) {
            why = string::format(
                "%d connections of users are served already (the rest of MAX_CONNECTIONS "
                "is kept for the daemons)",
                unprivileged_);
            return false;
        }
        ++mine;
        ++unprivileged_;
    }
    ++served_;
    return true;
}

// Mirrors admit: the same test for privilege has to decide here, or unprivileged_ would drift. An
// entry that falls to 0 is erased, so the maps do not grow with peers that have left.
void ConnectionGate::release(const PeerIdentity& who) {
    std::lock_guard<std::mutex> g(m_);
    --served_;
    if (who.tls) {
        auto it = per_cluster_.find(who.cluster.c_str());
        if (it != per_cluster_.end() && --it->second <= 0) per_cluster_.erase(it);
    } else {
        if (who.uid == 0 || who.uid == own_uid_) return;
        auto it = per_uid_.find(who.uid);
        if (it != per_uid_.end() && --it->second <= 0) per_uid_.erase(it);
    }
    --unprivileged_;
}

// True means the connection holds a slot and is ready to be served.
bool ConnectionGate::launch(int fd, const PeerIdentity& who, ListenInfo* from) {
    string why;
    if (!admit(who, why)) {
        refuse(fd, who, from, why.c_str(), false);
        return false;
    }
    // The answer byte: the socket's buffer takes one byte at once. A TLS peer has its
    // answer in the hand-shake.
    bool unix = auth::isUnixSocket(fd);
    if (!unix && !who.tls) {
        unsigned char yes = auth::kAccept;
        if (::send(fd, &yes, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
            // The slot was taken by admit and serve_ will not run, so it is returned here.
            release(who);
            ::close(fd);
            return false;
        }
    }
    return true;
}

// Ends the connection: frees a TLS session and closes fd, so the caller may use neither
// afterwards. It must run without m_ held, because it logs and writes to the socket.
void ConnectionGate::refuse(int fd, const PeerIdentity& who, ListenInfo* from, const char* why,
                            bool authFailed) {
    if (who.tls) {
        // Nothing is written outside the TLS session: its alert, if any, is sent.
        dprintfx(D_ALWAYS, "%s: TLS connection from %s on %s refused: %s.\n", dprintf_command(),
                 who.addrText().c_str(), from ? from->identity().c_str() : "", why);
        SslSecurity::freeSession(who.session);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return;
    }
    if (authFailed)
        dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: authentication failed (%s).\n",
                 dprintf_command(), who.addrText().c_str(), from ? from->identity().c_str() : "", why);
    else
        dprintfx(D_ALWAYS, "%s: Connection from %s (uid %d) on %s refused: %s.\n", dprintf_command(),
                 who.addrText().c_str(), static_cast<int>(who.uid), from ? from->identity().c_str() : "",
                 why);
    unsigned char no = auth::kRefuse;
    (void)::send(fd, &no, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void ConnectionGate::noteDropped() {
    long long now = nowMs();
    long long n;
    int limit;
    {
        std::lock_guard<std::mutex> g(m_);
        // At most one line a second; until then dropped_ goes on adding up and the next line
        // carries the total.
        if (now - last_drop_log_ms_ < 1000) return;
        last_drop_log_ms_ = now;
        n = dropped_;
        dropped_ = 0;
        limit = limits_.maxHandshakes;
    }
    dprintfx(D_ALWAYS,
             "%lld connections dropped in hand-shake: %d hand-shakes are under way (MAX_HANDSHAKES).\n", n,
             limit);
}

}  // namespace zv
