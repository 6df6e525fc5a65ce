// Admission of accepted stream connections in the multi-threaded frame. A connection
// whose credential frame is there when it is accepted (a client sends it as it
// connects) goes straight to a connection thread; the others wait on one poller
// thread, which reads the frames of every pending connection at once, each within its
// deadline. Connection threads come from a pool: one checks the credential (the
// MUNGE round trip) and then serves the connection itself, so an authenticated
// connection that the limits admit is served without another hand-off; a few spare
// threads wait for the next connection. On a TLS listener (type 4) the poller runs the
// TLS hand-shakes in place of the credential frames, under the same deadline and
// limits. Limits:
// connections in hand-shake (when full, the oldest is dropped), connections served at
// once, and those held by one peer uid (for TLS peers: by one cluster's certificate).
// Root and the daemon's own user may use every slot; other users and other clusters
// together at most three quarters of them, each at most its own share, so no user can
// shut the daemons out.
// Thread-safe; the gate owns every descriptor handed to it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/zvstring.h"
#include "net/Auth.h"

class ListenInfo;
class SslSecurity;

namespace zv {

struct ConnectionLimits {
    int idleSeconds = 300;  // CONNECTION_IDLE_LIMIT: wait for a kept connection's next transaction (0: none)
    int maxHandshakes = 256;      // MAX_HANDSHAKES: connections in hand-shake at once
    int maxConnections = 512;     // MAX_CONNECTIONS: authenticated connections served at once
    int maxUserConnections = 32;  // MAX_USER_CONNECTIONS: held by one uid other than root and the daemon's
    int handshakeMs = auth::kHandshakeTimeoutMs;
};

class ConnectionGate {
public:
    // serve runs on the connection's own thread with the authenticated peer; it owns fd.
    using Serve = std::function<void(int fd, const PeerIdentity& who, ListenInfo* from)>;
    ConnectionGate(Serve serve, uid_t ownUid);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    void setLimits(const ConnectionLimits& l);
    // The TLS set of the TLS listeners (null: their connections are refused). Not owned;
    // it must outlive the gate's use of it.
    void setTls(SslSecurity* tls);
    ConnectionLimits limits();
    // Takes an accepted connection; its hand-shake starts at once.
    void submit(int fd, ListenInfo* from);
    // Closes every pending hand-shake and stops the gate's threads (served connections
    // end on their own). Idempotent.
    void stop();

    // Counters for the logs and the tests.
    int handshaking();
    int served();

private:
    struct Pending {
        int fd;
        ListenInfo* from;
        long long arrivedMs;
        long long deadlineMs;
        std::string bytes;  // of the credential frame so far
        PeerIdentity who;
        bool tls = false;  // a TLS hand-shake (its session in who.session)
        short events = POLLIN_EVENT;
    };
    static constexpr short POLLIN_EVENT = 0x001;
    static constexpr short POLLOUT_EVENT = 0x004;
    struct Ready {
        int fd;
        ListenInfo* from;
        string cred;
        PeerIdentity who;
        bool verified;  // authenticated already (a local or a TLS peer)
    };

    void start();
    void pollLoop();
    // A connection thread: takes a ready connection, checks its credential, serves it.
    void workerLoop();
    // Under m_: queues a ready connection for a connection thread, starting one if
    // needed.
    void queueReady(Ready r);
    void spawnWorker();
    // queueReady from outside m_.
    void hand(Ready r);
    // 1 when the frame of p is complete, 0 when more is needed, -1 refused (logged).
    int readFrame(Pending& p);
    // One step of p's TLS hand-shake: 2 when complete and authorized, 0 when more is
    // needed, -1 refused (logged).
    int tlsStep(Pending& p);
    // The frame or the TLS hand-shake.
    int step(Pending& p) { return p.tls ? tlsStep(p) : readFrame(p); }
    void dropPending(Pending& p);
    bool admit(const PeerIdentity& who, string& why);
    void release(const PeerIdentity& who);
    // Admits the connection and sends its answer byte; false when refused (closed).
    bool launch(int fd, const PeerIdentity& who, ListenInfo* from);
    // Answers 0x00, closes, and logs why (an authentication failure or a limit).
    void refuse(int fd, const PeerIdentity& who, ListenInfo* from, const char* why, bool authFailed);
    void noteDropped();

    Serve serve_;
    uid_t own_uid_;
    std::mutex m_;
    std::condition_variable verify_cv_;
    ConnectionLimits limits_;
    bool started_ = false;
    bool stopping_ = false;
    int wake_fd_ = -1;
    int threads_ = 0;  // gate threads still running, serving connection threads not counted
    std::condition_variable done_cv_;
    std::deque<Pending> incoming_;  // submitted, not yet taken by the poller
    std::deque<Ready> ready_;       // frames complete, waiting for a connection thread
    std::vector<Ready> refused_;    // no thread could be started for them: refused outside m_
    int idle_ = 0;                  // connection threads waiting for a ready connection
    int spare_ = 0;                 // connection threads not serving (idle or checking)
    int pending_count_ = 0;         // in hand-shake: incoming, polled and ready
    int served_ = 0;
    int unprivileged_ = 0;
    std::map<uid_t, int> per_uid_;
    std::map<std::string, int> per_cluster_;
    SslSecurity* tls_ = nullptr;
    long long dropped_ = 0;
    long long last_drop_log_ms_ = 0;
};

}  // namespace zv
