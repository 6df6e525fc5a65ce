// The multi-threaded frame: command table, connection and datagram serving, signal
// thread, reconfiguration and the queues to the managers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "CommandDriver.h"
#include "TransAction.h"
#include "base/HostAddress.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "base/printer.h"
#include "config/ZvConfig.h"
#include "config/ZvConfigReader.h"
#include "frame/FrameThread.h"
#include "frame/NetProcess.h"
#include "net/Auth.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"
#include "net/SslSecurity.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

// Set by the constructor; the destructor clears it only if it still points to the object being
// destroyed.
ZvNetProcess* ZvNetProcess::theZvNetProcess = nullptr;

namespace {

const char* signalName(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGTERM:
            return "SIGTERM";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGTSTP:
            return "SIGTSTP";
        case SIGCONT:
            return "SIGCONT";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal";
    }
}

// registerSignal accepts these only, and signalLoop waits for all of them, registered or not.
// sigwait needs them blocked in every thread.
const int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT};

// Read time-out of a connection served by the single-threaded dispatcher.
constexpr int kSingleReadTimeoutMs = 30000;

// Largest command number of the route word.
constexpr int kMaxCommand = 0x00ffffff;

bool isLoopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    }
    return false;
}

// Machine of a connection's peer: the registered machine of its address; a local
// (Unix-domain or loopback) peer that none has is this machine.
Machine* peerMachine(ZvNetProcess* p, const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
        socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
        p->ownMachine();  // registered first, so that its addresses are known
        // The registered address goes before the loopback test, so a machine registered with a
        // loopback address is found as itself.
        if (Machine* m = Machine::find_by_address(sa, len)) return m;
        if (isLoopback(addr)) return p->ownMachine();
        if (Machine* m = Machine::get_machine_for_peer(sa, len)) return m;
    }
    return p->ownMachine();
}

// The routing code finds the peer of the running transaction here.
void setCurrentPeer(Machine* m) {
    zv_set_current_peer(m);
    Thread::current()->machine = m;
}

}  // namespace

// The gate calls back with a connection whose peer is already identified, the datagram workers
// with a raw datagram to check. Both callbacks hold this object's address, so neither may run
// after the destructor has stopped them.
ZvNetProcess::ZvNetProcess(int kind) : NetProcess(kind), own_uid_(::geteuid()) {
    gate_ = std::make_unique<zv::ConnectionGate>(
        [this](int fd, const zv::PeerIdentity& who, ListenInfo* from) {
            // A TLS session has to stay with the descriptor, as later reads and writes go through
            // it; other peers get a plain Unix or TCP descriptor.
            FileDesc* d = who.session ? new SslFileDesc(fd, who.session, who.cluster)
                                      : new FileDesc(fd, who.addr.ss_family == AF_UNIX ? FileDesc::UNIX_STREAM
                                                                                       : FileDesc::TCP);
            serveAuthenticated(new NetRecordStream(d, true, inboundSendBuffer()), who, from);
        },
        own_uid_);
    datagrams_ = std::make_unique<zv::DatagramWorkers>(
        [this](const char* b, int n, const sockaddr* p, socklen_t pl, ListenInfo* f) {
            return checkDatagram(b, n, p, pl, f);
        });
    idle_ms_ = zv::ConnectionLimits().idleSeconds * 1000;
    theZvNetProcess = this;
    sigemptyset(&registered_);
}

ZvNetProcess::~ZvNetProcess() {
    // Gate and workers stop first, because their threads use the queues, the lock and the command
    // table taken down after this.
    gate_->stop();
    datagrams_->stop();
    dropManagerQueues(true, true);
    if (log_printer_) {
        // The default printer is unset before its object goes, so that a later trace does not
        // write through a dead pointer.
        Printer::setDefPrinter(nullptr);
        delete log_printer_;
    }
    if (theZvNetProcess == this) theZvNetProcess = nullptr;
}

// ---- command table

void ZvNetProcess::initCommandTable() {
    std::lock_guard<std::mutex> g(commands_lock_);
    commands_.clear();
}

// Rows are refused without a run function or with a number outside 1 to kMaxCommand; 0 is taken by
// the end of transmission. A second row for the same number replaces the first.
void ZvNetProcess::registerCommand(const CommandRow& row) {
    int number = row.number;
    const char* name = transaction_name(number);
    if (number <= 0 || number > kMaxCommand || !row.run) {
        dprintfx(D_ALWAYS, "%s: Command %d (%s) cannot be registered.\n", myName(), number, name);
        return;
    }
    std::lock_guard<std::mutex> g(commands_lock_);
    // The table is indexed by command number: registering 122 first makes 123 entries. Growing it
    // moves the entries, and command() hands out pointers to them, so registration belongs before
    // serving.
    if (static_cast<size_t>(number) >= commands_.size()) commands_.resize(static_cast<size_t>(number) + 1);
    CommandTableEntry& e = commands_[static_cast<size_t>(number)];
    e.name = name;
    e.run = row.run;
    e.sender = row.sender;
    e.refusal = row.refusal;
}

const CommandTableEntry* ZvNetProcess::command(int number) const {
    std::lock_guard<std::mutex> g(commands_lock_);
    if (number <= 0 || static_cast<size_t>(number) >= commands_.size()) return nullptr;
    const CommandTableEntry& e = commands_[static_cast<size_t>(number)];
    // Gaps between registered numbers are entries without a run function; they count as unknown.
    return e.run ? &e : nullptr;
}

// ---- sender rules

namespace {
string userName(unsigned uid) { return userNameOf(static_cast<uid_t>(uid)); }
}  // namespace

bool ZvNetProcess::isThisMachine(Machine* m) {
    if (!m) return false;
    if (m == ownMachine() || Machine::nameCompare(m, localHostName().c_str()) == 0) return true;
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return m->hasAddress(reinterpret_cast<const sockaddr*>(&lo), sizeof lo) != 0;
}

bool ZvNetProcess::machineIs(Machine* m, const char* name) {
    if (!m || !name || !*name) return false;
    if (Machine::nameCompare(m, name) == 0) return true;
    // This machine under another of its names ("localhost", the host name, a name
    // already known to resolve here).
    if (!isThisMachine(m)) return false;
    if (strcasecmp(name, "localhost") == 0 || Machine::nameCompare(ownMachine(), name) == 0) return true;
    Machine* named = Machine::find_machine(name);
    // The name may lead to a second object for this same host; then both m and that object must
    // pass isThisMachine.
    return named && named != m && isThisMachine(named);
}

// Answers true when the peer's user and machine fit the rule. On a refusal the reason goes to why,
// if given; on success why is left alone, except where joinedClusterScheduler is asked.
bool ZvNetProcess::senderAllowed(SenderRule rule, const ZvStream& s, Machine* peer, string* why) {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    // Tested before the rule, so even Anyone means any authenticated peer.
    if (!s.peer_authenticated) return refuse("the peer is not authenticated");
    bool root = s.peer_uid == 0;
    switch (rule) {
        case SenderRule::Anyone:
            return true;
        case SenderRule::ClusterDaemon:
        // Both rules make the same test here: user id 0 on a machine of the cluster's
        // configuration.
        case SenderRule::StepMachine:
            if (!root) return refuse("the user is not root");
            return isClusterMachine(peer) ? true
                                          : refuse("the machine is not in the cluster's configuration");
        case SenderRule::StepStarter:
            // Compared as long, so that where long has 64 bits a negative daemonUserId() matches
            // no user.
            if (!root && static_cast<long>(s.peer_uid) != daemonUserId())
                return refuse("the user is neither root nor the cluster's administrator account");
            return isClusterMachine(peer) ? true
                                          : refuse("the machine is not in the cluster's configuration");
        case SenderRule::CentralManager:
        case SenderRule::AnyCentralManager: {
            if (!root) return refuse("the user is not root");
            string cm = centralManagerName();
            // With no central manager known the name is empty, and machineIs matches nothing to an
            // empty name.
            if (machineIs(peer, cm.c_str())) return true;
            if (rule == SenderRule::AnyCentralManager && peer && isOtherClusterCentralManager(peer))
                return true;
            return refuse(cm.length() ? "the machine is not the central manager"
                                      : "no central manager is known");
        }
        case SenderRule::JoinedClusterScheduler:
            return joinedClusterScheduler(s, peer, why);
        case SenderRule::Administrator: {
            if (root) return true;
            string user = userName(s.peer_uid);
            // A user id without a name is refused here, so it cannot match an empty entry in the
            // list.
            if (user.length())
                for (const string& a : administrators())
                    if (a == user) return true;
            return refuse("the user is not an administrator");
        }
        case SenderRule::LocalMaster:
            if (!root) return refuse("the user is not root");
            return isThisMachine(peer) ? true : refuse("the machine is not this machine");
        case SenderRule::Self:
            if (s.peer_uid != static_cast<unsigned>(own_uid_))
                return refuse("the user is not this daemon's user");
            return isThisMachine(peer) ? true : refuse("the machine is not this machine");
        case SenderRule::LocalMasterOrSelf:
            if (!root && s.peer_uid != static_cast<unsigned>(own_uid_))
                return refuse("the user is neither root nor this daemon's user");
            return isThisMachine(peer) ? true : refuse("the machine is not this machine");
        case SenderRule::LocalStarter:
            if (!root && static_cast<long>(s.peer_uid) != daemonUserId())
                return refuse("the user is neither root nor the cluster's administrator account");
            return isThisMachine(peer) ? true : refuse("the machine is not this machine");
        case SenderRule::ManagerCandidate:
            if (!root) return refuse("the user is not root");
            if (isThisMachine(peer) || (peer && isManagerCandidate(peer))) return true;
            return refuse("the machine is no manager candidate");
    }
    // Reached only by a value outside the cases above, which is refused rather than let through.
    return refuse("unknown sender rule");
}

bool ZvNetProcess::joinedClusterScheduler(const ZvStream&, Machine*, string* why) {
    if (why) *why = "this daemon joins no other cluster";
    return false;
}

// Decides for connections and datagrams alike, before the command's code sees any of its data. The
// TLS test comes first, since a peer on that port may use only rules made for it, whatever its
// user id. peer must not be null.
bool ZvNetProcess::admitSender(const CommandTableEntry& e, int number, ZvStream& s, Machine* peer) {
    string why;
    if (s.peer_tls && !senderRuleTakesTls(e.sender)) {
        // Another cluster's scheduler is known by its certificate only.
        peer->transCounter().incrData(2);
        dprintfx(D_ALWAYS,
                 "%s: Command %d (%s) from cluster %s at %s refused: only commands between clusters' "
                 "schedulers are taken on the TLS port.\n",
                 myName(), number, e.name.c_str(), s.peer_cluster.c_str(), peer->name().c_str());
        zv::traceFilterRefusal();
        return false;
    }
    if (senderAllowed(e.sender, s, peer, &why)) return true;
    // Counted as an arrival, not as a failure, as a transaction's own filter refusal is.
    peer->transCounter().incrData(2);
    dprintfx(D_ALWAYS, "%s: Command %d (%s) from %s (uid %d) refused: the sender must be %s; %s.\n", myName(),
             number, e.name.c_str(), peer->name().c_str(), static_cast<int>(s.peer_uid),
             senderRuleText(e.sender), why.c_str());
    zv::traceFilterRefusal();
    return false;
}

// ---- connections

void ZvNetProcess::setConnectionLimits(const zv::ConnectionLimits& l) {
    // Zero or less turns the limit off, and serveAuthenticated then sets no read time-out. 300
    // seconds become 300000 ms. Connections already being served keep the time-out they started
    // with.
    idle_ms_ = l.idleSeconds > 0 ? l.idleSeconds * 1000 : 0;
    if (gate_) gate_->setLimits(l);
}

void ZvNetProcess::setSslSecurity(std::unique_ptr<SslSecurity> s) {
    // The gate gets the new object before the assignment below destroys the old one; the other way
    // round it would briefly point to freed memory.
    gate_->setTls(s.get());
    ssl_security_ = std::move(s);
}

zv::ConnectionLimits ZvNetProcess::connectionLimits() const {
    return gate_ ? gate_->limits() : zv::ConnectionLimits();
}

// Takes over conn. A single-threaded program serves it before this returns; otherwise only the
// descriptor goes on, to the gate.
void ZvNetProcess::acceptedConnection(FileDesc* conn, const sockaddr*, socklen_t, ListenInfo* from) {
    if (singleThreaded()) {
        // Served inline by the dispatcher: a silent peer must not stop the program.
        NetRecordStream* s = new NetRecordStream(conn, true);
        s->setReadTimeout(kSingleReadTimeoutMs);
        serveConnection(s, conn->get_fd(), from);
        return;
    }
    // The gate runs the hand-shake and gives an admitted connection its own thread.
    int fd = conn->release();
    // release() has taken the descriptor out, so deleting the wrapper leaves it open for the gate.
    delete conn;
    gate_->submit(fd, from);
}

// The handshake reads the descriptor directly, so it must come before the first read through the
// stream, whose buffer would swallow part of it. The stream is deleted on refusal and passed on
// otherwise.
void ZvNetProcess::serveConnection(NetRecordStream* stream, int fd, ListenInfo* from) {
    zv::PeerIdentity who;
    int rc = zv::auth::serverHandshake(fd, who);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: authentication failed (%d).\n", myName(),
                 who.addrText().c_str(), from ? from->identity().c_str() : "", rc);
        delete stream;
        return;
    }
    serveAuthenticated(stream, who, from);
}

namespace {
thread_local ListenInfo* t_transaction_listener = nullptr;
}

// Meaningful only inside a command's run on a connection: serveTransactions sets the value round
// that call. Commands from datagrams do not have it set.
ListenInfo* ZvNetProcess::transactionListener() { return t_transaction_listener; }

void ZvNetProcess::serveAuthenticated(NetRecordStream* stream, const zv::PeerIdentity& who,
                                      ListenInfo* from) {
    // A single-threaded program's stream already has its own limit from acceptedConnection and
    // keeps it.
    if (!singleThreaded() && idle_ms_.load() > 0) stream->setReadTimeout(idle_ms_.load());
    // The identity is copied to the stream because the sender rules read it there for each
    // transaction.
    stream->peer_authenticated = who.authenticated;
    stream->peer_uid = static_cast<unsigned>(who.uid);
    stream->peer_gid = static_cast<unsigned>(who.gid);
    stream->peer_tls = who.tls;
    stream->peer_cluster = who.cluster;
    Machine* peer = peerMachine(this, who.addr);
    dprintfx(D_FULLDEBUG, "%s: Connection from %s (%s) on %s accepted.\n", myName(), peer->name().c_str(),
             who.addrText().c_str(), from ? from->identity().c_str() : "");
    // From here the connection object owns the stream; serveTransactions deletes both.
    serveTransactions(new ServedConnection{stream, peer, from, 0, false, who.addr.ss_family != AF_UNIX});
}

// Runs one transaction after another until the peer ends, a command fails or a refusal closes the
// connection. It either deletes stream and c or, in a single-threaded program, leaves them with
// the dispatcher and is entered again through connectionReady.
void ZvNetProcess::serveTransactions(ServedConnection* c) {
    static const char* const kSig = "void ZvNetProcess::serveConnection(NetRecordStream*, int, ListenInfo*)";
    NetRecordStream* stream = c->stream;
    Machine* peer = c->peer;
    // A reference, so the count survives a wait in the dispatcher; a resumed connection does not
    // start again at 0.
    int& served = c->served;
    setCurrentPeer(peer);
    const char* why = "no further transaction";
    for (;;) {
        // Set again each time round, because the last command or a refusal's answer may have left
        // the stream encoding.
        stream->decode();
        // Nothing more read ahead: a single-threaded program waits for the peer's next
        // record in its dispatcher rather than here.
        if (served > 0 && !c->resumed && singleThreaded() && stream->eof() &&
            awaitNextTransaction(stream->get_fd(), c)) {
            // c now belongs to the registration and must not be touched. The peer is cleared since
            // the thread goes on with other work.
            setCurrentPeer(nullptr);
            return;
        }
        // Counts for one transaction only; before the next one the connection may be parked again.
        c->resumed = false;
        int version = 0;
        uint32_t word = 0;
        // Each transaction opens a new record: skip what the last one left unread.
        errno = 0;
        if (!stream->skiprecord() || !zv::readTransactionHeader(*stream, version, word)) {
            // errno was set to 0 before the read, so ETIMEDOUT here comes from this read and not
            // from an earlier call.
            if (errno == ETIMEDOUT && !singleThreaded()) {
                why = "idle limit";
                dprintfx(D_ALWAYS, "%s: Connection from %s closed: idle limit of %d seconds reached.\n",
                         myName(), peer->name().c_str(), idle_ms_.load() / 1000);
            }
            break;
        }
        peer->setVersion(version);
        int number = zv_route_command(word);
        // The command that SynchronousQueue::send adds after its transaction; it is the regular
        // end of a connection.
        if (number == 0) {
            why = "end of transmission";
            break;
        }
        // The sender is up: what waits to be retried to it goes now.
        if (served == 0 && c->fromNetwork) peer->retryNowFor(static_cast<int>(word >> 28));
        const CommandTableEntry* e = command(number);
        if (!e) {
            dprintfx(D_ALWAYS, "%s: Unknown command %d received from %s. Closing the connection.\n", myName(),
                     number, peer->name().c_str());
            why = "unknown command";
            break;
        }
        dprintfx(D_TRANSARRIVAL, "%s: Received command %d (%s) from %s\n", myName(), number, e->name.c_str(),
                 peer->name().c_str());
        if (!admitSender(*e, number, *stream, peer)) {
            // The request's record is skipped with the next header; the connection goes on
            // (unless the row ends it).
            ++served;
            if (e->refusal == kCloseOnRefusal) {
                why = "refused";
                break;
            }
            if (e->refusal != kNoRefusalAnswer) {
                // The row's refusal value itself is the answer, sent as one integer in a record of
                // its own. It is copied because route takes a variable it could also write to.
                int answer = e->refusal;
                stream->encode();
                if (!stream->route(answer) || !stream->endofrecord(TRUE)) {
                    why = "the refusal's answer cannot be sent";
                    break;
                }
            }
            continue;
        }
        // Held for one transaction, not for the connection, so an idle connection does not hold up
        // a reconfiguration.
        config_lock_.pr(kSig);
        int keep;
        {
            zv::SenderRuleScope rule(e->sender);
            ListenInfo* outer = t_transaction_listener;
            t_transaction_listener = c->from;
            keep = e->run(*stream, peer, this);
            // The earlier value is put back rather than null, so that a nested run leaves the
            // outer one's listener in place.
            t_transaction_listener = outer;
        }
        config_lock_.v(kSig);
        ++served;
        // A zero from run closes the connection, as the position in the stream can no longer be
        // relied on.
        if (!keep) {
            why = "transaction failed";
            break;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Connection from %s closed after %d transactions (%s).\n", myName(),
             peer->name().c_str(), served, why);
    setCurrentPeer(nullptr);
    delete stream;
    delete c;
}

void ZvNetProcess::receivedDatagram(const char* buf, int len, const sockaddr* from, socklen_t flen,
                                    ListenInfo* info) {
    // The listener only queues: credentials are checked on the workers.
    if (!singleThreaded())
        datagrams_->submit(buf, len, from, flen, info);
    else
        serveDatagram(buf, len, from, flen, info);
}

void ZvNetProcess::serveDatagram(const char* buf, int len, const sockaddr* from, socklen_t flen,
                                 ListenInfo* info) {
    // Check and run follow each other on the caller's thread; an empty function means the datagram
    // was dropped.
    if (std::function<void()> run = checkDatagram(buf, len, from, flen, info)) run();
}

// Works in two steps. Credentials and header are checked now; the function it returns looks up the
// command, applies the sender rule and runs it, perhaps later. Empty means there is nothing to
// run.
std::function<void()> ZvNetProcess::checkDatagram(const char* buf, int len, const sockaddr* from,
                                                  socklen_t flen, ListenInfo* info) {
    zv::PeerIdentity who;
    who.setAddr(from, flen);
    string body;
    if (zv::auth::unwrapDatagram(buf, len, who, body) != 0) {
        dprintfx(D_ALWAYS, "%s: Datagram from %s on %s refused: authentication failed.\n", myName(),
                 who.addrText().c_str(), info ? info->identity().c_str() : "");
        return {};
    }
    int version = 0, offset = 0;
    uint32_t word = 0;
    if (!zv::decodeDatagramHeader(body.c_str(), body.length(), version, word, offset)) {
        dprintfx(D_ALWAYS, "%s: Malformed datagram from %s dropped.\n", myName(), who.addrText().c_str());
        return {};
    }
    int number = zv_route_command(word);
    if (number == 0) return {};
    // Identity and body are kept by value, because buf and from belong to the caller and may be
    // gone when this runs. The object itself must still exist then.
    return [this, who, body = std::move(body), version, word, offset, number] {
        static const char* const kSig =
            "void ZvNetProcess::receivedDatagram(const char*, int, const sockaddr*, socklen_t, ListenInfo*)";
        Machine* peer = peerMachine(this, who.addr);
        peer->setVersion(version);
        const CommandTableEntry* e = command(number);
        if (!e) {
            dprintfx(D_ALWAYS, "%s: Unknown command %d received from %s. Datagram dropped.\n", myName(),
                     number, peer->name().c_str());
            return;
        }
        // The header is already decoded, so the command's stream begins at offset, with its
        // arguments; the header's values are set by hand below.
        XdrMemStream s(body.c_str() + offset, static_cast<size_t>(body.length() - offset));
        s.decode();
        s.route_flag = word;
        s.peer_version = version;
        s.peer_authenticated = who.authenticated;
        s.peer_uid = static_cast<unsigned>(who.uid);
        s.peer_gid = static_cast<unsigned>(who.gid);
        setCurrentPeer(peer);
        // A refused datagram gets no answer, whatever the row says, as there is no connection to
        // send one on.
        if (admitSender(*e, number, s, peer)) {
            config_lock_.pr(kSig);
            {
                zv::SenderRuleScope rule(e->sender);
                // The result is not used: there is no connection that a failure would close.
                e->run(s, peer, this);
            }
            config_lock_.v(kSig);
        }
        setCurrentPeer(nullptr);
    };
}

// ---- signals

int ZvNetProcess::registerSignal(int sig) {
    bool known = false;
    for (int s : kHandled) known = known || s == sig;
    if (!known) {
        dprintfx(D_ALWAYS, "%s: Signal %d cannot be registered.\n", myName(), sig);
        return -1;
    }
    // dispatchSignal reads this set to choose between the program's handler and the default
    // action.
    sigaddset(&registered_, sig);
    // During set_sigs the thread waits: a signal pending while the program is still
    // registering its set would otherwise meet the default action.
    if (!holding_signals_ && !signal_thread_started_) startSignalThread();
    return 0;
}

void ZvNetProcess::signalsRegistering() { holding_signals_ = true; }

void ZvNetProcess::signalsRegistered() {
    holding_signals_ = false;
    // Starts the thread once the whole set is known, even if no signal was registered: the others
    // still need their default action.
    if (!signal_thread_started_) startSignalThread();
}

void ZvNetProcess::startSignalThread() {
    // Set for single-threaded programs too, so that later registrations do not come back here.
    signal_thread_started_ = true;
    if (singleThreaded()) return;  // the dispatcher reads the signals
    zv::startFrameThread("signal handler", [this] { signalLoop(); });
}

// Takes one signal at a time, so one handler ends before the next begins. It waits for the
// unregistered signals as well, since blocked ones would otherwise stay pending without effect.
void ZvNetProcess::signalLoop() {
    sigset_t all;
    sigemptyset(&all);
    for (int s : kHandled) sigaddset(&all, s);
    for (;;) {
        int sig = 0;
        if (sigwait(&all, &sig) != 0) continue;
        dispatchSignal(sig);
    }
}

// Runs on an ordinary thread, not inside an asynchronous signal handler, so the handlers may lock,
// allocate and trace.
void ZvNetProcess::dispatchSignal(int sig) {
    if (!sigismember(&registered_, sig)) {
        // Not taken by the program: the signal's default action, as without a frame.
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        // raise sends to the calling thread, where the signal is blocked; without the unblocking
        // it would only become pending.
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        // Reached when the default action does not end the process, as with SIGCONT or after a
        // stop by SIGTSTP; the signal is then waited for as before.
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: %s received.\n", myName(), signalName(sig));
    switch (sig) {
        case SIGHUP:
            handleSighup();
            break;
        case SIGINT:
            handleSigint();
            break;
        case SIGQUIT:
            handleSigquit();
            break;
        case SIGTERM:
            handleSigterm();
            break;
        case SIGUSR1:
            handleSigusr1();
            break;
        case SIGUSR2:
            handleSigusr2();
            break;
        case SIGTSTP:
            handleSigtstp();
            break;
        case SIGCONT:
            handleSigcont();
            break;
        default:
            break;
    }
}

void ZvNetProcess::handleSigquit() {
    dprintfx(D_JOB, "SIGQUIT occurred, exiting.\n");
    this->exit(0);
}

void ZvNetProcess::handleSigint() {
    dprintfx(D_JOB, "SIGINT occurred, exiting.\n");
    this->exit(0);
}

void ZvNetProcess::handleSigterm() {
    dprintfx(D_JOB, "SIGTERM occurred, exiting.\n");
    this->exit(0);
}

void ZvNetProcess::handleSighup() {
    static const char* const kSig = "virtual void ZvNetProcess::handleSighup()";
    dprintfx(D_JOB, "SIGHUP occurred. Rereading configuration files.\n");
    // Waits until the running transaction bodies are done, so that none sees parameters change
    // half way. The calling thread must hold no shared hold of its own; the signal thread and the
    // dispatcher call this without one.
    config_lock_.p(kSig);
    init_params();
    config_lock_.v(kSig);
}

// ---- configuration

int ZvNetProcess::readConfiguration(bool reconfig) {
    string why;
    // The first read has nothing to fall back on, so a failure ends the program. Only a reread can
    // keep what it has.
    if (!reconfig || !config_) {
        std::unique_ptr<ZvConfig> c = ZvConfigReader::load(why);
        if (!c) {
            dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s. Exiting.\n", myName(), why.c_str());
            this->exit(1);
            return 0;
        }
        config_ = std::move(c);
        config_->makeCurrent();
        applyConnectionLimits();
        return 1;
    }
    std::unique_ptr<ZvConfig> next = ZvConfigReader::reload(*config_, why);
    if (!next) {
        // reload can also come back with nothing and no reason; the current configuration then
        // stays without a trace.
        if (why.length())
            dprintfx(D_ALWAYS, "%s: Cannot read the new configuration: %s. Keeping the current one.\n",
                     myName(), why.c_str());
        return 0;
    }
    // Destroys the old configuration, so pointers into it end here. No transaction body may be
    // using it at this point.
    config_ = std::move(next);
    config_->makeCurrent();
    applyConnectionLimits();
    return 1;
}

void ZvNetProcess::applyConnectionLimits() {
    // Begins with the built-in limits and passes each as its own fallback, so that a keyword taken
    // out of the file brings the default back, not the last value.
    zv::ConnectionLimits l;
    ZvStanza* c = config_->cluster();
    l.idleSeconds = config_->intValue(c, "CONNECTION_IDLE_LIMIT", l.idleSeconds);
    l.maxHandshakes = config_->intValue(c, "MAX_HANDSHAKES", l.maxHandshakes);
    l.maxConnections = config_->intValue(c, "MAX_CONNECTIONS", l.maxConnections);
    l.maxUserConnections = config_->intValue(c, "MAX_USER_CONNECTIONS", l.maxUserConnections);
    setConnectionLimits(l);
}

// ---- managers

string ZvNetProcess::localHostName() {
    string own = zv::ownMachineName();
    if (own.length()) return own;
    char host[256] = {0};
    // One byte less than the zeroed buffer is offered, so a cut-off name still ends in a zero
    // byte.
    if (::gethostname(host, sizeof host - 1) != 0) return string("localhost");
    return string(host);
}

Machine* ZvNetProcess::ownMachine() {
    std::lock_guard<std::mutex> g(managers_lock_);
    // Looked up once and kept. localHostName runs under managers_lock_ here, so it must not take
    // that lock.
    if (!own_machine_) own_machine_ = Machine::get_machine(localHostName().c_str());
    return own_machine_;
}

const char* ZvNetProcess::negotiatorHost() {
    // The pointer goes into the member string and is good only until that changes; callers that
    // keep the name copy it.
    return config_cm_host_.length() ? config_cm_host_.c_str() : nullptr;
}
const char* ZvNetProcess::resourceManagerHost() {
    return config_resd_host_.length() ? config_resd_host_.c_str() : nullptr;
}

string ZvNetProcess::centralManagerName() {
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        // A name set by cmChange wins over the configured one for good, even across a reread. It
        // is copied under the lock, as cmChange may replace it at any moment.
        if (cm_set_) return cm_name_;
    }
    const char* h = negotiatorHost();
    return string(h ? h : "");
}

string ZvNetProcess::resourceManagerName() {
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        if (resd_set_) return resd_name_;
    }
    const char* h = resourceManagerHost();
    return string(h ? h : "");
}

// Unhooks the queues under the lock, moves what they have not sent to queues for the present
// manager, and only then releases them. From the unhooking on, sendTo finds empty slots and makes
// new queues.
void ZvNetProcess::dropManagerQueues(bool cm, bool resd) {
    // Places 0 and 1 hold the negotiator's stream and datagram queues, 2 and 3 the collector's, 4
    // and 5 the resource manager's.
    MachineQueue* old[6] = {};
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        for (int k = 0; k < 2; ++k) {
            if (cm) {
                old[k] = negotiator_queue_[k];
                old[2 + k] = collector_queue_[k];
                negotiator_queue_[k] = collector_queue_[k] = nullptr;
            }
            if (resd) {
                old[4 + k] = resd_queue_[k];
                resd_queue_[k] = nullptr;
            }
        }
    }
    std::vector<MachineQueue*> held;
    for (MachineQueue* q : old)
        if (q) held.push_back(q);
    if (held.empty()) return;
    // What the old queues have not sent yet is for the manager, wherever it is now.
    string cmHost = cm ? centralManagerName() : string(), resdHost = resd ? resourceManagerName() : string();
    for (int k = 0; k < 2; ++k) {
        if (old[k]) handOverQueued(old[k], negotiator_queue_, k, cmHost, negotiatorPort());
        if (old[2 + k]) handOverQueued(old[2 + k], collector_queue_, k, cmHost, collectorPort());
        if (old[4 + k]) handOverQueued(old[4 + k], resd_queue_, k, resdHost, resourceManagerPort());
    }
    // Released outside the lock: the last release waits for the queue's sender, which
    // may be connecting to a manager that no longer answers (its host died or is cut
    // off). Multi-threaded programs release on a thread of their own, so that taking
    // note of the new manager does not wait for that connection's time-out.
    auto release = [held] {
        for (MachineQueue* q : held) q->rel_ref("ZvNetProcess::dropManagerQueues");
    };
    // A negative answer means no thread was started, so the release is done here; either way it
    // happens once.
    if (singleThreaded() || zv::startFrameThread("manager queue release", release) < 0) release();
}

void ZvNetProcess::cmChange(string host) {
    dprintfx(D_ALWAYS, "%s: The central manager is now %s.\n", myName(), host.c_str());
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        // The name must be stored before the queues are dropped, because the hand-over asks
        // centralManagerName where the unsent transactions go.
        cm_name_ = host;
        cm_set_ = true;
    }
    dropManagerQueues(true, false);
}

void ZvNetProcess::resdChange(string host) {
    dprintfx(D_ALWAYS, "%s: The resource manager is now %s.\n", myName(), host.c_str());
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        resd_name_ = host;
        resd_set_ = true;
    }
    dropManagerQueues(false, true);
}

void ZvNetProcess::handOverQueued(MachineQueue* from, MachineQueue** slots, int k, const string& host,
                                  int port) {
    // Without a host or a port there is no target, and with nothing queued no new queue is opened
    // just for this.
    if (host.empty() || port <= 0 || !from->queuedCount()) return;
    MachineQueue* to;
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        MachineQueue*& slot = slots[k];
        // sendTo may have filled the slot since it was emptied; that queue is then used. k picks
        // the socket type as in sendTo: 0 stream, 1 datagram.
        if (!slot) slot = new MachineQueue(host.c_str(), port, k ? ZV_DGRAM_SOCKET : ZV_STREAM_SOCKET);
        to = slot;
        // Taken under the lock: once it is let go, another manager change could drop this queue
        // while transactions are still moving into it.
        to->get_ref("ZvNetProcess::handOverQueued");
    }
    from->moveQueuedTo(*to, Machine::get_machine(host.c_str()));
    to->rel_ref("ZvNetProcess::handOverQueued");
}

// The answer 1 means queued, not delivered; the queue sends later on its own.
int ZvNetProcess::sendTo(MachineQueue** slots, const char* host, int port, OutboundTransAction* t,
                         const char* what) {
    if (!t) return 0;
    if (!host || !*host || port <= 0) {
        dprintfx(D_ALWAYS, "%s: No %s is configured; transaction %s not sent.\n", myName(), what,
                 transaction_name(t->command));
        t->get_ref("ZvNetProcess::sendTo");
        t->dequeued();
        t->rel_ref("ZvNetProcess::sendTo");
        return 0;
    }
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(managers_lock_);
        // One kept queue per socket type.
        MachineQueue*& slot = slots[t->socketType() == ZV_DGRAM_SOCKET ? 1 : 0];
        // host and port count only when the queue is made. A kept queue goes on sending to its old
        // host until dropManagerQueues empties the slot.
        if (!slot) slot = new MachineQueue(host, port, t->socketType());
        q = slot;
        q->get_ref("ZvNetProcess::sendTo");
    }
    // Queued outside the lock; the reference taken above keeps the queue alive if a manager change
    // drops it meanwhile.
    q->enQueue(t, Machine::get_machine(host));
    q->rel_ref("ZvNetProcess::sendTo");
    return 1;
}

int ZvNetProcess::queueNegotiator(OutboundTransAction* t) {
    // The local copy keeps the name valid through the whole call, even if the manager changes
    // meanwhile.
    string host = centralManagerName();
    return sendTo(negotiator_queue_, host.c_str(), negotiatorPort(), t, "central manager");
}

int ZvNetProcess::queueCollector(OutboundTransAction* t) {
    // The collector shares the central manager's host but has its own port and queues.
    string host = centralManagerName();
    return sendTo(collector_queue_, host.c_str(), collectorPort(), t, "central manager collector");
}

int ZvNetProcess::queueResourceManager(OutboundTransAction* t) {
    string host = resourceManagerName();
    return sendTo(resd_queue_, host.c_str(), resourceManagerPort(), t, "resource manager");
}
