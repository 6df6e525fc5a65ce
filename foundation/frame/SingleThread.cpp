// The dispatcher of single-threaded programs and their synchronous send queue.
#include "frame/SingleThread.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "TransAction.h"
#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

using Clock = std::chrono::steady_clock;
// The receive buffer of a command's connection.
constexpr unsigned kReceiveBuffer = 64 * 1024;

// register_fd drops any older entry for the same descriptor first, so the list holds at most one
// per fd. arg is handed back to the handler as it came; the dispatcher does not free it.
struct FdReg {
    int fd;
    SingleThread::Handler handler;
    void* arg;
};

// when is on the steady clock, so setting the system's time neither delays a timer nor fires it
// early.
struct TimerReg {
    int id;
    Clock::time_point when;
    SingleThread::Handler handler;
    void* arg;
};

// Dispatcher state: touched only by the main thread.
std::vector<FdReg> g_fds;
std::vector<TimerReg> g_timers;
// Ids only count up, so cancelling a timer that has already run finds nothing and cannot hit a
// newer one.
int g_next_timer = 1;
bool g_stop = false;
SingleThread::Handler g_child_handler = nullptr;
void* g_child_arg = nullptr;

const int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT};

// The process pointer is read once, so pr and v go to the same lock whatever the handler does to
// the global. A handler may give up the hold itself: v() then finds nothing to release.
void runLocked(SingleThread::Handler h, void* arg) {
    static const char* const kSig = "static void SingleThread::dispatcher()";
    NetProcess* p = NetProcess::theNetProcess;
    if (p) p->configLock().pr(kSig);
    h(arg);
    if (p) p->configLock().v(kSig);
}

}  // namespace

// Answers -1 for a negative fd or a null handler, else 0. A handler may register during a round;
// the new entry joins the next poll, because the poll list of the current round is already built.
int SingleThread::register_fd(int fd, Handler handler, void* arg) {
    if (fd < 0 || !handler) return -1;
    unregister_fd(fd);
    g_fds.push_back(FdReg{fd, handler, arg});
    return 0;
}

// May be called from a handler for a descriptor that is ready in the same round: the dispatcher
// looks each one up again before running it.
void SingleThread::unregister_fd(int fd) {
    g_fds.erase(std::remove_if(g_fds.begin(), g_fds.end(), [fd](const FdReg& r) { return r.fd == fd; }),
                g_fds.end());
}

// A negative delay counts as 0, which makes the timer due at once; it still runs from the
// dispatcher, not from this call.
int SingleThread::add_timer(int ms, Handler handler, void* arg) {
    int id = g_next_timer++;
    g_timers.push_back(TimerReg{id, Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), handler, arg});
    return id;
}

void SingleThread::cancel_timer(int id) {
    g_timers.erase(
        std::remove_if(g_timers.begin(), g_timers.end(), [id](const TimerReg& t) { return t.id == id; }),
        g_timers.end());
}

// Only sets the flag, which the dispatcher tests after each handler. Handlers still due in that
// round are not run.
void SingleThread::stop() { g_stop = true; }

void SingleThread::watchChildren(Handler handler, void* arg) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    // Blocked at once, so a child that ends before the dispatcher starts stays pending and is read
    // there. The dispatcher fixes its signal set on entry, so this call must come before it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_child_handler = handler;
    g_child_arg = arg;
}

// Each round polls, then takes signals, ready descriptors and due timers in that order. Handlers
// may change both lists while a round runs, so entries are searched for afresh and copied before
// they are called. A poll error other than EINTR ends the loop as stop() does.
void SingleThread::dispatcher() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandled) sigaddset(&set, s);
    if (g_child_handler) sigaddset(&set, SIGCHLD);
    // A signalfd yields only signals that are blocked; an unblocked one would take its normal
    // action instead.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Non-blocking, so that the read loop below ends once the pending signals are used up.
    int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    g_stop = false;
    // Signals alone do not keep the loop alive: with no descriptor and no timer left it returns.
    while (!g_stop && (!g_fds.empty() || !g_timers.empty())) {
        int timeout = -1;
        if (!g_timers.empty()) {
            auto next =
                std::min_element(g_timers.begin(), g_timers.end(), [](const TimerReg& a, const TimerReg& b) {
                    return a.when < b.when;
                })->when;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // The cast cuts off fractions, so one is added to avoid waking just before the timer
            // is due: 4.7 ms left gives 4, then a wait of 5. An overdue timer gives 0. Waits are
            // capped at a minute; with 100 seconds left the loop simply comes round again and
            // recomputes.
            timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60000));
        }
        std::vector<pollfd> pfds;
        // Slot 0 is the signal descriptor and the registered ones start at 1. If signalfd failed,
        // poll skips the negative fd and the other slots keep their places.
        pfds.push_back(pollfd{sfd, POLLIN, 0});
        for (const FdReg& r : g_fds) pfds.push_back(pollfd{r.fd, POLLIN, 0});
        int n = ::poll(pfds.data(), pfds.size(), timeout);
        // After EINTR n is negative, so both blocks below are skipped and only the timers are
        // looked at.
        if (n < 0 && errno != EINTR) {
            dprintfx(D_ALWAYS, "SingleThread::dispatcher: poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (n > 0 && sfd >= 0 && (pfds[0].revents & POLLIN)) {
            signalfd_siginfo si;
            bool child = false;
            while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (static_cast<int>(si.ssi_signo) == SIGCHLD) {
                    child = true;  // several ends may share one arrival: the handler collects all
                } else if (ZvNetProcess::theZvNetProcess) {
                    ZvNetProcess::theZvNetProcess->dispatchSignal(static_cast<int>(si.ssi_signo));
                }
            }
            // Run once after all pending signals are read, and under the shared hold, unlike the
            // signal handlers above.
            if (child && g_child_handler) runLocked(g_child_handler, g_child_arg);
        }
        if (n > 0) {
            for (size_t i = 1; i < pfds.size(); ++i) {
                // A hang-up or an error also runs the handler, which then meets it in its own
                // read.
                if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // One-shot: the registration goes before its handler runs.
                auto it = std::find_if(g_fds.begin(), g_fds.end(),
                                       [&](const FdReg& r) { return r.fd == pfds[i].fd; });
                // A handler that ran earlier in this round has unregistered it.
                if (it == g_fds.end()) continue;
                // Copied because the erase, and any registration the handler makes, moves the
                // elements of the vector.
                FdReg r = *it;
                g_fds.erase(it);
                runLocked(r.handler, r.arg);
                if (g_stop) break;
            }
        }
        // One reading serves the whole pass, so a timer whose handler adds itself again falls due
        // after it and waits for a later round; descriptors get their turn in between.
        auto now = Clock::now();
        for (;;) {
            // Picks the first due timer in the order of registration, not of due time: if timers
            // for 20 ms and then 10 ms are both overdue, the 20 ms one runs first.
            auto it = std::find_if(g_timers.begin(), g_timers.end(),
                                   [&](const TimerReg& t) { return t.when <= now; });
            if (it == g_timers.end() || g_stop) break;
            TimerReg t = *it;
            g_timers.erase(it);
            runLocked(t.handler, t.arg);
        }
    }
    if (sfd >= 0) ::close(sfd);
}

// ---- ZvSingleNetProcess

ZvSingleNetProcess::ZvSingleNetProcess(int kind) : ZvNetProcess(kind) { kind_ = SINGLE_THREADED; }

ZvSingleNetProcess::~ZvSingleNetProcess() = default;

// The other signals the dispatcher reads are not registered here, so dispatchSignal gives them
// their default action unless a program registers them too.
void ZvSingleNetProcess::set_sigs() {
    registerSignal(SIGQUIT);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
}

int ZvSingleNetProcess::serveListener(ListenInfo* info) {
    return SingleThread::register_fd(info->get_fd(), &ZvSingleNetProcess::listenerReady, info);
}

// Takes one connection or one datagram, serves it inline and then arms the listener again. Nothing
// else is accepted while a transaction runs. A listener whose state is no longer 0 is left
// unarmed.
void ZvSingleNetProcess::listenerReady(void* arg) {
    ListenInfo* info = static_cast<ListenInfo*>(arg);
    ZvSingleNetProcess* self = static_cast<ZvSingleNetProcess*>(ZvNetProcess::theZvNetProcess);
    if (!self || info->state.load() != 0) return;
    int fd = info->get_fd();
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (info->socketKind == ListenInfo::STREAM) {
        int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (c >= 0) {
            FileDesc* conn =
                new FileDesc(c, peer.ss_family == AF_UNIX ? FileDesc::UNIX_STREAM : FileDesc::TCP);
            self->acceptedConnection(conn, reinterpret_cast<sockaddr*>(&peer), plen, info);
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
            // The three errors left out above are passing conditions; they are not traced.
            // Whatever the error, the listener is armed again below.
            dprintfx(D_ALWAYS, "%s: accept on %s failed: %s\n", self->myName(), info->identity().c_str(),
                     std::strerror(errno));
        }
    } else {
        std::vector<char> buf(65536);
        // MSG_DONTWAIT because a datagram reported as ready can be gone by now, and waiting here
        // would stop every other handler.
        ssize_t n =
            ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (n >= 0)
            self->receivedDatagram(buf.data(), static_cast<int>(n), reinterpret_cast<sockaddr*>(&peer), plen,
                                   info);
    }
    // State and descriptor are read again, since the transaction just served may have closed this
    // listener.
    if (info->state.load() == 0 && info->get_fd() >= 0)
        SingleThread::register_fd(info->get_fd(), &ZvSingleNetProcess::listenerReady, info);
}

// On true, c belongs to the registration until connectionReady runs; on false the caller keeps it
// and reads on in place.
bool ZvSingleNetProcess::awaitNextTransaction(int fd, ServedConnection* c) {
    return fd >= 0 && SingleThread::register_fd(fd, &ZvSingleNetProcess::connectionReady, c) == 0;
}

void ZvSingleNetProcess::connectionReady(void* arg) {
    auto* c = static_cast<ServedConnection*>(arg);
    // Without this mark serveTransactions would find nothing read ahead and park the connection
    // again instead of reading the record that woke it.
    c->resumed = true;
    if (auto* self = static_cast<ZvSingleNetProcess*>(ZvNetProcess::theZvNetProcess))
        self->serveTransactions(c);
}

int ZvSingleNetProcess::serve() {
    SingleThread::dispatcher();
    return exit_status_.load();
}

// The slots are not used: each call makes its own queue and sends before it returns. The answer 1
// means that the sending was tried, not that it succeeded.
int ZvSingleNetProcess::sendTo(MachineQueue**, const char* host, int port, OutboundTransAction* t,
                               const char* what) {
    if (!t) return 0;
    if (!host || !*host || port <= 0) {
        dprintfx(D_ALWAYS, "%s: No %s is configured; transaction %s not sent.\n", myName(), what,
                 transaction_name(t->command));
        // The hold keeps t alive while dequeued() runs, which ends an unsent transaction as
        // SynchronousQueue::send ends a sent one.
        t->get_ref("ZvSingleNetProcess::sendTo");
        t->dequeued();
        t->rel_ref("ZvSingleNetProcess::sendTo");
        return 0;
    }
    SynchronousQueue q(host, port, t->socketType());
    q.send(t, Machine::get_machine(host));
    return 1;
}

// ---- SynchronousQueue

SynchronousQueue::SynchronousQueue(const char* host, int port, SocketType type)
    : host_(host ? host : ""), port_(port), type_(type), name_(string("port ") + string(port)) {}

// A nonempty path_ is what sends connectOnce to the Unix socket; port_ keeps its 0.
SynchronousQueue::SynchronousQueue(const char* path, SocketType type)
    : path_(path ? path : ""), type_(type), name_(string("path ") + string(path ? path : "")) {}

namespace {
string connectFailure(int e) {
    switch (e) {
        case ECONNREFUSED:
            return string("connection refused");
        case ETIMEDOUT:
        case EAGAIN:
        // What Linux reports when a blocking connect runs into the socket's send time-out.
        case EINPROGRESS:
            return string("timed out");
        case ENOENT:
            return string("no such socket");
        default:
            return string(std::strerror(e));
    }
}
}  // namespace

// On 1 the caller owns the connected descriptor in out; on 0 out is -1 and the sockets tried are
// closed.
int SynchronousQueue::connectOnce(int& out) {
    out = -1;
    failure_ = "";
    int stype = type_ == ZV_DGRAM_SOCKET ? SOCK_DGRAM : SOCK_STREAM;
    if (path_.length()) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // The path must leave room for a closing zero byte, which the zeroed structure supplies:
        // with Linux's 108-byte field, 107 characters are the most.
        if (static_cast<size_t>(path_.length()) >= sizeof sun.sun_path) return 0;
        std::memcpy(sun.sun_path, path_.c_str(), static_cast<size_t>(path_.length()));
        int fd = ::socket(AF_UNIX, stype | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            failure_ = connectFailure(errno);
            ::close(fd);
            return 0;
        }
        out = fd;
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stype;
    addrinfo* res = nullptr;
    string port(port_);
    string addr = zv::connectAddress(host_.c_str());
    int gai = ::getaddrinfo(addr.c_str(), port.c_str(), &hints, &res);
    if (gai != 0 || !res) {
        failure_ = gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL ? string("no such host")
                                                                             : string(::gai_strerror(gai));
        return 0;
    }
    // Addresses are tried in the resolver's order until one connects, so several silent ones each
    // cost their own time-out.
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // The limit stays on the socket, so later sends that stall for 10 seconds fail as well.
        timeval tv{10, 0};  // bounds a connect to a silent host
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // Records go out as written: a request of several records followed by a
            // read must not wait for the peer's delayed acknowledgement.
            int one = 1;
            if (a->ai_socktype == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            out = fd;
            break;
        }
        failure_ = connectFailure(errno);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return out >= 0 ? 1 : 0;
}

// Blocks the caller through all attempts and the pauses between them. Every way out of the loop,
// delivery, purge or giving up, passes dequeued() and the release of the hold.
int SynchronousQueue::send(OutboundTransAction* t, Machine* m) {
    static const char* const kSig = "int SynchronousQueue::send(OutboundTransAction*, Machine*)";
    if (!t) return 0;
    t->get_ref(kSig);
    if (m) t->setMachine(m);
    int delivered = 0;
    int delay_ms = 10;
    for (int attempts = 0;;) {
        t->start();
        if (t->purged()) break;
        int fd = -1;
        int ok = 0;
        // Over TCP the credential is made before the connection, so that it follows the
        // connection at once.
        string frame;
        // When no frame can be made, the plain handshake is used on the connection instead.
        bool framed = type_ != ZV_DGRAM_SOCKET && !path_.length() && zv::auth::clientFrame(frame) == 0;
        if (connectOnce(fd)) {
            if (type_ == ZV_DGRAM_SOCKET) {
                string body, wrapped;
                // A datagram gets no answer, so handing the whole of it to the system counts as
                // sent.
                if (zv::encodeDatagram(body, *t) &&
                    zv::auth::wrapDatagram(wrapped, body.c_str(), body.length()) == 0 &&
                    ::send(fd, wrapped.c_str(), static_cast<size_t>(wrapped.length()), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(wrapped.length()))
                    ok = t->result != 0;
                ::close(fd);
            } else if ((framed ? zv::auth::clientHandshake(fd, frame) : zv::auth::clientHandshake(fd)) != 0) {
                dprintfx(D_ALWAYS, "%s: authentication with %s failed.\n", kSig, name_.c_str());
                failure_ = "authentication failed";
                ::close(fd);
            } else {
                // A large answer is read in a few large reads (the send side, and so the
                // bytes on the wire, keep the default).
                NetRecordStream s(new FileDesc(fd, path_.length() ? FileDesc::UNIX_STREAM : FileDesc::TCP),
                                  true, 0, kReceiveBuffer);
                ok = t->executeCommand(&s) && t->result != 0;
                // The stream lives on this block's stack, so t must not keep a pointer to it.
                t->stream = nullptr;
                if (ok) {
                    // Tells the peer that no transaction follows. Its outcome is ignored, because
                    // t is already delivered.
                    EOTCmd* eot = new EOTCmd(type_);
                    eot->get_ref(kSig);
                    eot->executeCommand(&s);
                    eot->rel_ref(kSig);
                }
            }
        }
        if (ok) {
            delivered = 1;
            break;
        }
        ++attempts;
        // attempts counts failures, so reInit first sees 1. One that accepts only 1 allows two
        // sends in all.
        if (attempts >= kMaxAttempts || !t->reInit(attempts)) break;
        t->requeue();
        ::poll(nullptr, 0, delay_ms);
        // The pauses run 10, 20, 40 and so on to 640 ms, then stay at 1000.
        delay_ms = std::min(delay_ms * 2, 1000);
    }
    t->dequeued();
    t->rel_ref(kSig);
    return delivered;
}
