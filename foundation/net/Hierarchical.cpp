// Tree message transport: root send, forwarding with take-over of unreachable nodes,
// delivery status answers and failure reports to the originator.
#include "net/Hierarchical.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "base/dprintf.h"
#include "cmds/TreeCmds.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

// Carries one payload down a tree of nodes, gathers each node's delivery status and brings the
// failures back to the originator. rootSend sends to the top positions through sendSubtree, which
// uses sendTo and sendOnce for the exchange and takes over the children of a node that gave no
// status. On a receiving node HierarchicalMessageIn decodes the communique, lets the payload
// deliver, answers the status and starts forward, which repeats the same send one level down.
// Failures found there travel straight to the originator, where HierarchicalFailureIn hands them
// to the payload. Process-wide defaults and the pool of idle connections are shared by the sending
// threads, so the defaults are atomics and the pool has a mutex.
std::atomic<HierarchicalCommunique::AddressFcn> g_resolver{nullptr};
std::atomic<int> g_default_port{0};
std::atomic<int> g_default_fanout{2};
std::atomic<int> g_answer_timeout{60000};
std::atomic<bool> g_keep_connections{true};

// Upper bound for counts read from the wire (destinations, errors, the negated fan-out), checked
// before anything is sized by them.
constexpr int kMaxDestinations = 1 << 20;
// Flags of the one-root shape on the wire.
constexpr int kDeliverOnly = 0x1;

// The body of one 103 or 102 send: the communique as the receiving node sees it, then
// the receiver's int answer.
class HicOut : public OutboundTransAction {
public:
    // Keeps a reference to the communique and the bare errs pointer, so both must outlive the
    // exchange. parent is copied because callers build it as a temporary.
    HicOut(int command, HierarchicalCommunique& c, int position, const string& parent, int sender,
           int receiver, std::vector<std::pair<string, int>>* errs,
           int (*encode)(ZvStream&, HierarchicalCommunique&, int, const string&,
                         std::vector<std::pair<string, int>>*))
        : OutboundTransAction(command, ZV_STREAM_SOCKET),
          c_(c),
          position_(position),
          parent_(parent),
          errs_(errs),
          encode_(encode) {
        senderType = sender;
        receiverType = receiver;
    }
    // Encodes the request, ends the record, then waits for the int answer. The fields are reset
    // first because sendOnce may run the same object again on another connection, and a value left
    // from the first try would be taken for this one's.
    void do_command() override {
        answer = -2;
        requestSent = false;
        if (!encode_(*stream, c_, position_, parent_, errs_) || !stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        // Set only once the record has been ended; from here on sendOnce must not repeat the
        // request, as the node could deliver it twice.
        requestSent = true;
        if (!readAnswer(answer)) {
            result = 0;
            return;
        }
        result = 1;
    }
    int answer = -2;
    // The whole request went out: the node may have acted on it.
    bool requestSent = false;

private:
    HierarchicalCommunique& c_;
    int position_;
    string parent_;
    std::vector<std::pair<string, int>>* errs_;
    int (*encode_)(ZvStream&, HierarchicalCommunique&, int, const string&,
                   std::vector<std::pair<string, int>>*);
};

// Works in both directions: the count, then a name and a code per entry. When decoding, the count
// is checked before the vector is sized, and the loop then fills the empty entries in place.
int routeErrors(ZvStream& s, std::vector<std::pair<string, int>>& errs) {
    int n = static_cast<int>(errs.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxDestinations) return 0;
        errs.assign(static_cast<size_t>(n), {});
    }
    for (auto& e : errs)
        if (!s.route(e.first) || !s.route(e.second)) return 0;
    return 1;
}

// Resolves name; 0 when it cannot be sent to.
int resolve(const string& name, int default_port, string& host, int& port) {
    host = name;
    port = default_port;
    HierarchicalCommunique::AddressFcn f = g_resolver.load();
    if (f && !f(name, host, port)) return 0;
    return port != 0 ? 1 : 0;  // a negative port: host is a Unix-domain path
}

// Connections to the tree's nodes kept open between messages, per host and port: a
// send takes an idle one or opens one, gives it back after a whole exchange and
// drops it after any error. One that sat idle past kKeepMs, or that the node closed
// meanwhile, is closed instead of used.
class KeptConnections {
public:
    static constexpr int kKeepMs = 60000;
    static constexpr size_t kPerNode = 8;

    // Hands the stream over to the caller, who must give it back, close it or delete it. The most
    // recently returned one is tried first; entries that are too old or no longer quiet are taken
    // out on the way.
    NetRecordStream* take(const string& host, int port) {
        std::vector<NetRecordStream*> stale;
        NetRecordStream* found = nullptr;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = idle_.find(Key(host.c_str(), port));
            if (it != idle_.end()) {
                auto now = std::chrono::steady_clock::now();
                while (!it->second.empty() && !found) {
                    Entry e = it->second.back();
                    it->second.pop_back();
                    if (now - e.since < std::chrono::milliseconds(kKeepMs) && alive(e.stream))
                        found = e.stream;
                    else
                        stale.push_back(e.stream);
                }
            }
        }
        // Closing talks to the node, so it waits until the mutex is released; otherwise one slow
        // node would hold up sends to the others.
        for (NetRecordStream* s : stale) close(s);
        return found;
    }
    // Takes ownership of s, which must have finished a whole exchange, since the next user starts
    // a new header on it. Beyond kPerNode idle streams for this host and port, it is closed
    // instead.
    void give(const string& host, int port, NetRecordStream* s) {
        {
            std::lock_guard<std::mutex> g(m_);
            auto& v = idle_[Key(host.c_str(), port)];
            if (v.size() < kPerNode) {
                v.push_back(Entry{s, std::chrono::steady_clock::now()});
                return;
            }
        }
        close(s);
    }
    // Sends the end command only on a connection that is still quiet, then deletes the stream in
    // either case.
    static void close(NetRecordStream* s) {
        if (alive(s)) {
            EOTCmd eot(ZV_STREAM_SOCKET);
            eot.executeCommand(s);
        }
        delete s;
    }

private:
    typedef std::pair<std::string, int> Key;
    struct Entry {
        NetRecordStream* stream;
        std::chrono::steady_clock::time_point since;
    };
    // Nothing may be waiting on an idle connection: readable means the node closed it.
    static bool alive(NetRecordStream* s) {
        // A zero timeout makes poll report the present state without waiting. A result of 0 means
        // no data, hang-up or error is pending; unread bytes also disqualify the stream, because
        // they would be taken for the next answer.
        pollfd p{};
        p.fd = s->get_fd();
        p.events = POLLIN | POLLRDHUP;
        return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
    }
    std::mutex m_;
    std::map<Key, std::vector<Entry>> idle_;
};

KeptConnections& keptConnections() {
    static KeptConnections* k = new KeptConnections();  // lives as long as the process
    return *k;
}

// One exchange of t with the node: the header and body, the answer. On a kept
// connection that fails before the whole request went out, once more on a new one.
int sendOnce(const string& name, int port_default, HicOut& t) {
    string host;
    int port = 0;
    if (!resolve(name, port_default, host, port)) return 0;
    // Read once, so that a change of the setting during the exchange cannot alter what happens to
    // this stream.
    const bool keep = g_keep_connections.load();
    for (;;) {
        NetRecordStream* s = keep ? keptConnections().take(host, port) : nullptr;
        const bool reused = s != nullptr;
        if (!s) s = zv::openStreamConnection(host.c_str(), port, g_answer_timeout.load());
        if (!s) return 0;
        int ok = t.executeCommand(s);
        // The stream is about to be pooled, closed or deleted, so t must not keep pointing at it.
        t.stream = nullptr;
        if (ok && keep) {
            keptConnections().give(host, port, s);
            return 1;
        }
        if (ok) {
            KeptConnections::close(s);
            return 1;
        }
        // After an error the position within the record is unknown, so the stream is neither
        // pooled nor sent an end command.
        delete s;
        // A retry is allowed only if the stream came from the pool and the request did not go out
        // whole. The next pass may draw another idle stream; a failure on a newly opened one ends
        // the loop.
        if (!reused || t.requestSent) return 0;
    }
}

}  // namespace

// Encoder shared by 103 and 102 (errs non-null: the 102 report's error list).
static int encodeCommunique(ZvStream& s, HierarchicalCommunique& c, int position, const string& parent,
                            std::vector<std::pair<string, int>>* errs);

// ---- HierarchicalData

namespace {
void printDataRef(const zv::RefTrace& t, bool up, int count, const char*) {
    if (up)
        dprintfx(D_REFCOUNT, "+REF(HierarchicalData): %s: count incremented to %d, for %p.\n",
                 "virtual int HierarchicalData::get_ref(const char*)", count, t.self);
    else
        dprintfx(D_REFCOUNT, "-REF(HierarchicalData): %s: count decremented to %d, for %p.\n",
                 "virtual int HierarchicalData::rel_ref(const char*)", count, t.self);
}
}  // namespace

// With D_REFCOUNT off an empty trace is returned, so no print function is set.
zv::RefTrace HierarchicalData::refTrace() const {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return zv::RefTrace();
    zv::RefTrace t;
    t.print = printDataRef;
    t.self = this;
    return t;
}

void HierarchicalData::addErrorMachine(const string& name, int code) {
    std::lock_guard<std::mutex> g(err_m_);
    errors_.emplace_back(name, code);
}

int HierarchicalData::errorCount() {
    std::lock_guard<std::mutex> g(err_m_);
    return static_cast<int>(errors_.size());
}

// The name is copied out under the lock, so the caller's string stays valid if another thread adds
// or clears errors. name is left untouched when i is out of range.
int HierarchicalData::getErrorMachine(int i, string& name) {
    std::lock_guard<std::mutex> g(err_m_);
    if (i < 0 || i >= static_cast<int>(errors_.size())) return -1;
    name = errors_[static_cast<size_t>(i)].first;
    return errors_[static_cast<size_t>(i)].second;
}

void HierarchicalData::clearErrors() {
    std::lock_guard<std::mutex> g(err_m_);
    errors_.clear();
}

// Tests one bit after another, so a code with several bits gets the text of the first match only:
// 0x108 gives the time mismatch text, not the one for missing information.
const char* HierarchicalData::hicErrorString(int code) {
    if (code & HIC_ERR_UNREACHABLE) return "Unable to connect to the node";
    if (code & HIC_ERR_NO_ANSWER) return "No delivery status from the node";
    if (code & HIC_ERR_TIME_MISMATCH) return "Dispatch time mismatch";
    if (code & HIC_ERR_NOT_MEMBER) return "Node is not part of the step";
    if (code & HIC_ERR_NO_INFO) return "Node has no information on the step";
    if (code & HIC_ERR_NO_STEPS) return "Job has no steps";
    return code ? "Unknown error" : "No error";
}

// ---- HierarchicalCommunique

HierarchicalCommunique::HierarchicalCommunique(int sender, int receiver, int mode)
    : sender_(sender),
      receiver_(receiver),
      mode_(mode),
      port_(g_default_port.load()),
      fanout_(g_default_fanout.load()) {}

HierarchicalCommunique::~HierarchicalCommunique() {
    if (data_) data_->rel_ref("HierarchicalCommunique");
}

// The new reference is taken before the old one is released; setting the same payload again could
// otherwise destroy it in between. A null d just drops the current payload.
void HierarchicalCommunique::data(HierarchicalData* d) {
    if (d) d->get_ref("HierarchicalCommunique");
    if (data_) data_->rel_ref("HierarchicalCommunique");
    data_ = d;
}

void HierarchicalCommunique::setAddressResolver(AddressFcn f) { g_resolver.store(f); }
void HierarchicalCommunique::setDefaultPort(int p) { g_default_port.store(p); }
// A fan-out below 1 becomes 1, because parentOf divides by it. Only communiques constructed
// afterwards pick up the new default.
void HierarchicalCommunique::setDefaultFanout(int k) { g_default_fanout.store(k > 0 ? k : 1); }
void HierarchicalCommunique::setAnswerTimeout(int ms) { g_answer_timeout.store(ms > 0 ? ms : 1); }
void HierarchicalCommunique::setKeepConnections(bool keep) { g_keep_connections.store(keep); }

// Lists the positions directly below p that exist in the destination list; -1 stands for the
// originator. With fan-out 2, position 1 has children 4 and 5, or 3 and 4 in the one-root shape.
// Must stay the exact inverse of parentOf.
std::vector<int> HierarchicalCommunique::childrenOf(int p) const {
    std::vector<int> r;
    if (one_root_ && p < 0) {
        if (destinationCount() > 0) r.push_back(0);
        return r;
    }
    // Computed in long long because position times fan-out can exceed an int when both are large.
    long long first =
        one_root_ ? static_cast<long long>(p) * fanout_ + 1 : (static_cast<long long>(p) + 1) * fanout_;
    for (long long j = 0; j < fanout_; ++j)
        if (first + j < destinationCount()) r.push_back(static_cast<int>(first + j));
    return r;
}

// Inverse of childrenOf. With fan-out 2, position 5 gives 5/2 - 1 = 1, and in the one-root shape
// (5-1)/2 = 2. Positions served by the originator give -1.
int HierarchicalCommunique::parentOf(int p) const {
    if (one_root_) return p <= 0 ? -1 : (p - 1) / fanout_;
    return p < fanout_ ? -1 : p / fanout_ - 1;
}

// Counts the steps up to a top position, which is level 0; the originator itself is -1. With
// fan-out 2 and several top nodes, position 6 goes to 2 and then 0, so its level is 2.
int HierarchicalCommunique::level() const {
    if (position_ < 0) return -1;
    int l = 0;
    for (int p = parentOf(position_); p >= 0; p = parentOf(p)) ++l;
    return l;
}

int HierarchicalCommunique::childrenCount() const { return static_cast<int>(childrenOf(position_).size()); }

std::vector<string> HierarchicalCommunique::childNames() const {
    std::vector<string> r;
    for (int p : childrenOf(position_)) r.push_back(destination(p));
    return r;
}

int HierarchicalCommunique::sendTo(int p) {
    // The sender, or in the one-root shape the node's own parent in the tree.
    const int from = one_root_ ? parentOf(p) : position_;
    // The parent name travels with the message. In the one-root shape it is the tree parent's name
    // even if another node does the sending after a take-over; otherwise it names the actual
    // sender.
    const string parent = from < 0 ? originator_ : destination(from);
    HicOut t(CMD_HierarchicalMessageCmd, *this, p, parent, sender_, receiver_, nullptr, encodeCommunique);
    if (!sendOnce(destination(p), port_, t)) return t.answer == -2 && t.result == 0 ? -1 : -2;
    return t.answer;
}

// A status of 0 or more means the node has the message and serves its own children, so only a
// failed delivery is noted. A negative status makes this node send to the children instead,
// recursively and one after another: with fan-out 2 and several top nodes, a failed position 0
// leads to direct sends to 2 and 3.
void HierarchicalCommunique::sendSubtree(int p, std::vector<std::pair<string, int>>& errs) {
    int status = sendTo(p);
    if (status >= 0) {
        if (HierarchicalData::deliveryFailed(status)) errs.emplace_back(destination(p), status);
        return;
    }
    errs.emplace_back(destination(p), status == -1 ? HIC_ERR_UNREACHABLE : HIC_ERR_NO_ANSWER);
    // Each addressed position is sent to separately here, so a failed one has no children to take
    // over.
    if (deliver_only_) return;
    dprintfx(D_HIERARCHICAL, "%s: %s failed; its children are served from here.\n",
             "void HierarchicalCommunique::sendSubtree(int, ...)", destination(p).c_str());
    // Take over the unreachable node's children.
    for (int c : childrenOf(p)) sendSubtree(c, errs);
}

namespace {
// Runs fn for the first child on the calling thread and for each further one on a thread of its
// own, so three children need two threads. Returns after all have finished, with the errors in the
// order of kids.
std::vector<std::pair<string, int>> sendChildren(
    HierarchicalCommunique& c, const std::vector<int>& kids,
    void (HierarchicalCommunique::*fn)(int, std::vector<std::pair<string, int>>&)) {
    // One error list per child lets the threads append without a lock. The outer vector has its
    // final size before the threads start, so the references into it stay valid.
    std::vector<std::vector<std::pair<string, int>>> per(kids.size());
    std::vector<std::thread> threads;
    for (size_t i = 1; i < kids.size(); ++i) threads.emplace_back([&, i] { (c.*fn)(kids[i], per[i]); });
    if (!kids.empty()) (c.*fn)(kids[0], per[0]);
    for (auto& t : threads) t.join();
    std::vector<std::pair<string, int>> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    return all;
}
}  // namespace

// Blocks until each top node has answered or failed, including the nodes taken over. Failures
// deeper in the tree are not in the returned count; they arrive later through
// HierarchicalFailureIn.
int HierarchicalCommunique::rootSend() {
    // sendTo and childrenOf read -1 as the originator, so this must be set before the first send.
    position_ = -1;
    std::vector<int> top;
    if (deliver_only_) {
        for (int p : targets_)
            if (p >= 0 && p < destinationCount()) top.push_back(p);
    } else {
        top = childrenOf(-1);
    }
    auto errs = sendChildren(*this, top, &HierarchicalCommunique::sendSubtree);
    if (!errs.empty() && data_) {
        // All errors are added before the single reportFailure call, so the payload sees the full
        // list.
        for (auto& e : errs) data_->addErrorMachine(e.first, e.second);
        data_->reportFailure();
    }
    return static_cast<int>(errs.size());
}

// Blocks like rootSend, but the errors go to the originator in a report, as this node's payload is
// only a copy. A deliver-only message stops here, because the originator addresses each node
// itself.
int HierarchicalCommunique::forward() {
    if (deliver_only_) return 0;
    auto errs = sendChildren(*this, childrenOf(position_), &HierarchicalCommunique::sendSubtree);
    if (!errs.empty()) reportToOriginator(errs);
    return static_cast<int>(errs.size());
}

// Callable from the payload's deliver and again after the answer; the once flag lets only the
// first call start the forward.
void HierarchicalCommunique::forwardSoon() {
    std::call_once(forward_once_, [this] {
        if (forward_start_) forward_start_();
    });
}

// Sends the whole communique back with the error list filled in. The daemon types are swapped
// because the message now runs from receiver to sender. Returns 0 after a failed send, which is
// logged and not repeated.
int HierarchicalCommunique::reportToOriginator(const std::vector<std::pair<string, int>>& errs) {
    // routeErrors serves both directions and needs a non-const list, hence the copy.
    auto copy = errs;
    HicOut t(CMD_HierarchicalFailureCmd, *this, position_, parent_, receiver_, sender_, &copy,
             encodeCommunique);
    int ok = sendOnce(originator_, originator_port_, t);
    if (!ok)
        dprintfx(D_ALWAYS, "%s: Unable to report %d failed destinations to %s.\n",
                 "int HierarchicalCommunique::reportToOriginator(...)", static_cast<int>(errs.size()),
                 originator_.c_str());
    return ok;
}

// position and parent are parameters because sendTo describes the receiving node's place, not this
// one's. A change in field order must be made in route as well, or the peer misreads what follows.
static int encodeCommunique(ZvStream& s, HierarchicalCommunique& c, int position, const string& parent,
                            std::vector<std::pair<string, int>>* errs) {
    // Same order as HierarchicalCommunique::route; the daemon types travel in the header.
    s.encode();
    // The one-root shape: the fan-out negated, then its flags (kDeliverOnly).
    int mode = c.mode(), oport = c.originatorPortValue(), fan = c.oneRoot() ? -c.fanout() : c.fanout(),
        pos = position;
    // Flags are sent only after a negative fan-out: fan-out 2 goes out as 2 alone, or as -2
    // followed by the flags in the one-root shape.
    int flags = c.deliversOnly() ? kDeliverOnly : 0;
    string orig = c.originator(), par = parent;
    if (!s.route(mode) || !s.route(orig) || !s.route(oport) || !s.route(fan) ||
        (fan < 0 && !s.route(flags)) || !s.route(pos) || !s.route(par))
        return 0;
    int n = c.destinationCount();
    if (!s.route(n)) return 0;
    for (int i = 0; i < n; ++i) {
        string d = c.destination(i);
        if (!s.route(d)) return 0;
    }
    // The error list is always on the wire; an ordinary message carries a count of 0.
    std::vector<std::pair<string, int>> none;
    if (!routeErrors(s, errs ? *errs : none)) return 0;
    return Element::route_encode(s, c.data());
}

// Decoding can fail midway with some members already replaced, so a communique for which this
// returned 0 should be discarded.
int HierarchicalCommunique::route(ZvStream& s) {
    if (s.encoding()) return encodeCommunique(s, *this, position_, parent_, nullptr);
    int n = 0, flags = 0;
    if (!s.route(mode_) || !s.route(originator_) || !s.route(originator_port_) || !s.route(fanout_)) return 0;
    one_root_ = fanout_ < 0;
    if (one_root_) {
        // Unknown flag bits are refused. The lower bound on the fan-out is checked before the sign
        // is turned, because the smallest int has no positive counterpart.
        if (!s.route(flags) || (flags & ~kDeliverOnly) || fanout_ < -kMaxDestinations) return 0;
        fanout_ = -fanout_;
        deliver_only_ = (flags & kDeliverOnly) != 0;
    }
    if (!s.route(position_) || !s.route(parent_) || !s.route(n)) return 0;
    // A zero fan-out would make parentOf divide by zero, and a position outside the list would
    // make destination read past its end. -1 is allowed here; HierarchicalMessageIn refuses it.
    if (fanout_ <= 0 || n < 0 || n > kMaxDestinations || position_ < -1 || position_ >= n) return 0;
    destinations_.clear();
    for (int i = 0; i < n; ++i) {
        string d;
        if (!s.route(d)) return 0;
        destinations_.push_back(d);
    }
    std::vector<std::pair<string, int>> errs;
    if (!routeErrors(s, errs)) return 0;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    auto* d = dynamic_cast<HierarchicalData*>(e);
    // An element of another type is a failure and is given back here, since no communique will own
    // it. A null element passes, so the callers check data() themselves.
    if (e && !d) {
        e->deallocate();
        return 0;
    }
    data(d);
    if (d)
        for (auto& x : errs) d->addErrorMachine(x.first, x.second);
    return 1;
}

// ---- inbound

void HierarchicalMessageIn::do_command() {
    // The header word holds the daemon types, which are not part of the communique's body.
    uint32_t w = stream->route_flag;
    std::shared_ptr<HierarchicalCommunique> c =
        std::make_shared<HierarchicalCommunique>(zv_route_sender(w), zv_route_receiver(w), 0);
    if (!c->route(*stream) || !c->data() || c->position() < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to receive the hierarchical message.\n",
                 "virtual void HierarchicalMessageIn::do_command()");
        result = 0;
        return;
    }
    // The forward thread shares the communique with the delivery: the last of them
    // frees it.
    std::weak_ptr<HierarchicalCommunique> weak = c;
    // The function is stored inside the communique, so capturing a shared_ptr would form a cycle
    // and keep it alive for good. The weak one is locked when the forward starts.
    c->forward_start_ = [weak] {
        std::shared_ptr<HierarchicalCommunique> hc = weak.lock();
        if (!hc || hc->childrenCount() == 0 || hc->deliversOnly()) return;
        // A heap copy of the shared_ptr keeps the communique alive for the thread after do_command
        // has returned; run deletes it when the forward is done.
        auto* held = new std::shared_ptr<HierarchicalCommunique>(hc);
        auto run = [](void* arg) {
            auto* p = static_cast<std::shared_ptr<HierarchicalCommunique>*>(arg);
            (*p)->forward();
            delete p;
        };
        // No thread: forward here rather than lose the message for the children.
        if (Thread::start(Thread::default_attrs, run, held, 0, "HierarchicalForward") < 0) run(held);
    };
    Semaphore done(0, 0, 0);
    int status = 0;
    c->data()->deliver(&done, status, *c);
    // deliver may finish on another thread, so status is valid only after done has been signalled.
    // A payload that never signals blocks this command here.
    done.p();
    stream->encode();
    // A failed answer marks the command as failed, but the forward below still runs, since the
    // payload has been delivered.
    if (!stream->route(status) || !stream->endofrecord(TRUE)) result = 0;
    // Does nothing if deliver has already started the forward.
    c->forwardSoon();
}

// The answer goes out before reportFailure, so the reporting node does not wait for the payload's
// handling. A report that cannot be decoded or has no payload is answered with 0; if the answer
// itself cannot be sent, reportFailure is not called.
void HierarchicalFailureIn::do_command() {
    uint32_t w = stream->route_flag;
    HierarchicalCommunique c(zv_route_sender(w), zv_route_receiver(w), 0);
    int ok = c.route(*stream) && c.data();
    stream->encode();
    int answer = ok ? 1 : 0;
    if (!stream->route(answer) || !stream->endofrecord(TRUE)) ok = 0;
    if (!ok) {
        result = 0;
        return;
    }
    c.data()->reportFailure();
}
