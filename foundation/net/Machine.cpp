// Machine registry ("MachineSync"), addresses, protocol version, machine setters.
#include "net/Machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "net/MachineQueue.h"
#include "sync/Thread.h"

namespace {

// Keeps one Machine per host name in a process-wide registry and finds it by name, regardless of
// case, or by address. Lookups by name create missing machines and resolve their addresses;
// lookups for a peer go from address to name to machine and remember the address for the next
// time. A machine guards its addresses, its version and its transaction queues with separate
// locks, apart from the registry's mutex. Transactions enter through the queue that matches their
// port, type and lane, built on first use. ZvMachine adds status fields and a bit set of changed
// specification numbers.
struct Registry {
    std::mutex sync;  // "MachineSync"
    std::map<std::string, Machine*> byName;
};

Registry& registry() {
    static Registry* r = new Registry;  // lives for the process; machines may outlive statics
    return *r;
}

// Makes the registry key. Null becomes the empty string; the cast to unsigned char is needed
// because tolower is undefined for negative char values.
std::string lower(const char* s) {
    std::string r(s ? s : "");
    for (auto& c : r) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

// Default for _allocFcn, used by get_machine until another function is installed.
Machine* defaultAlloc(const char* name) { return new Machine(name); }

// How the transaction driver, which sits below the transport, reads its peers.
const zv::PeerOps kPeerOps = {
    [](Machine* m) { return m->getLastKnownVersion(); },
    [](Machine* m, int kind) { m->transCounter().incrData(kind); },
};

std::atomic<int> g_master_port{0};

// Address equality ignoring the port; IPv4-mapped IPv6 equals its IPv4 form.
bool sameHost(const sockaddr* a, socklen_t alen, const sockaddr* b, socklen_t blen) {
    // Yields the IPv4 address of a plain or mapped address. The length is checked before the cast,
    // so a short address is refused instead of being read past its end.
    auto v4 = [](const sockaddr* s, socklen_t len, in_addr& out) -> bool {
        if (s->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            out = reinterpret_cast<const sockaddr_in*>(s)->sin_addr;
            return true;
        }
        if (s->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
            const auto* s6 = reinterpret_cast<const sockaddr_in6*>(s);
            if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
                // In a mapped address the last 4 of the 16 bytes are the IPv4 address, already in
                // network order as in_addr holds it.
                std::memcpy(&out, s6->sin6_addr.s6_addr + 12, 4);
                return true;
            }
        }
        return false;
    };
    in_addr x{}, y{};
    // Taken only if both sides have an IPv4 form. One IPv4 and one genuine IPv6 address match none
    // of the cases below and come out as different.
    if (v4(a, alen, x) && v4(b, blen, y)) return x.s_addr == y.s_addr;
    if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6 &&
        alen >= static_cast<socklen_t>(sizeof(sockaddr_in6)) &&
        blen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        // Only the 16 address bytes count; port, flow information and scope are ignored.
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    if (a->sa_family == AF_UNIX && b->sa_family == AF_UNIX) {
        return std::strncmp(reinterpret_cast<const sockaddr_un*>(a)->sun_path,
                            reinterpret_cast<const sockaddr_un*>(b)->sun_path,
                            sizeof(sockaddr_un::sun_path)) == 0;
    }
    return false;
}

// Numeric text without the port. A mapped address is written in its IPv4 form, so a peer gets the
// same text over either family. Other families and short addresses give an empty string, on which
// get_machine_for_peer gives up.
string addressText(const sockaddr* a, socklen_t len) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
    } else if (a->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a);
        if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr))
            inet_ntop(AF_INET, s6->sin6_addr.s6_addr + 12, buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    } else {
        return string();
    }
    return string(buf);
}

}  // namespace

// get_machine creates machines through this pointer, so a program can have the registry hold a
// derived class. It is called with the registry mutex held and must not look up machines itself.
Machine* (*Machine::_allocFcn)(const char* name) = defaultAlloc;

Machine* zv_current_peer() { return Thread::current()->machine; }
void zv_set_current_peer(Machine* m) {
    zv_install_peer_source();
    Thread::current()->machine = m;
}

// Each construction installs the same static table, so the transaction driver has its functions
// before there is a machine to apply them to.
Machine::Machine(const char* name) : name_(name ? name : "") { zv::setPeerOps(&kPeerOps); }

// Drops one reference per queue instead of deleting it, so a queue still referenced elsewhere
// outlives the machine.
Machine::~Machine() {
    for (auto& q : queues_) q.queue->rel_ref("Machine");
}

// Finds or creates the machine for a name; null or empty gives null. Search and insertion share
// one lock, so two threads asking for the same new name get the same object. The caller receives
// no reference of its own.
Machine* Machine::get_machine(const char* name) {
    if (!name || !*name) return nullptr;
    Registry& r = registry();
    Machine* m = nullptr;
    {
        std::lock_guard<std::mutex> g(r.sync);
        auto it = r.byName.find(lower(name));
        if (it != r.byName.end()) return it->second;
        m = _allocFcn(name);
        // The registry's own reference, given back by clear_registry.
        m->get_ref("MachineSync");
        r.byName[lower(name)] = m;
    }
    // Name resolution can block for long, so it runs after the mutex is released. Another thread
    // may therefore obtain the machine while its address list is still empty.
    m->resolve();
    return m;
}

// Pure lookup: unlike get_machine it neither creates nor resolves anything, and an unknown name
// gives null.
Machine* Machine::find_machine(const char* name) {
    if (!name) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.sync);
    auto it = r.byName.find(lower(name));
    return it == r.byName.end() ? nullptr : it->second;
}

// Copies the pointers under the registry mutex and compares afterwards, so the mutex is not held
// while each machine's address lock is taken. If several machines have the address, the first in
// order of lowercase name wins.
Machine* Machine::find_by_address(const sockaddr* addr, socklen_t len) {
    if (!addr) return nullptr;
    std::vector<Machine*> all;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.sync);
        for (auto& kv : r.byName) all.push_back(kv.second);
    }
    // Machines are never removed while the program runs, so the pointers stay valid.
    for (Machine* m : all)
        if (m->hasAddress(addr, len)) return m;
    return nullptr;
}

// Tries the known addresses first, then creates or finds a machine under the configured name, or
// under the numeric text if there is none. Null when the address has no text form.
Machine* Machine::get_machine_for_peer(const sockaddr* addr, socklen_t len) {
    if (Machine* m = find_by_address(addr, len)) return m;
    string text = addressText(addr, len);
    if (text.empty()) return nullptr;
    // A machine whose configured address this is goes by its configured name.
    string named = zv::configuredName(text.c_str());
    Machine* m = get_machine(named.length() ? named.c_str() : text.c_str());
    // The name may not resolve to the address the peer came from. Storing it makes the next
    // find_by_address succeed without going through the name again.
    if (m) m->addAddress(addr, len);
    return m;
}

// Returns 0 for equal and 1 for different or null, so it cannot be used for sorting. Case is
// ignored.
int Machine::nameCompare(Machine* m, const char* name) {
    if (!m || !name) return 1;
    const char* a = m->name_.c_str();
    if (strcasecmp(a, name) == 0) return 0;
    // A short name equals the first component of a full name.
    const char* da = std::strchr(a, '.');
    const char* db = std::strchr(name, '.');
    // Only when exactly one name has a dot is the part before it compared: "node1" equals
    // "node1.cluster" since both parts are 5 long, while "node1.a" and "node1.b" differ.
    if ((da == nullptr) != (db == nullptr)) {
        size_t la = da ? static_cast<size_t>(da - a) : std::strlen(a);
        size_t lb = db ? static_cast<size_t>(db - name) : std::strlen(name);
        if (la == lb && strncasecmp(a, name, la) == 0) return 0;
    }
    return 1;
}

// Empties the registry under the mutex but releases the machines after it, so a destructor run by
// the last release does not hold the lock. A pointer from get_machine survives this call only if
// someone holds a reference.
void Machine::clear_registry() {
    std::map<std::string, Machine*> old;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.sync);
        old.swap(r.byName);
    }
    for (auto& kv : old) kv.second->rel_ref("MachineSync");
}

// fn runs with the registry mutex held. It must not call get_machine, find_machine or anything
// else that locks the registry, because the mutex is not recursive. Machines come in order of
// their lowercase names.
void Machine::forEachMachine(const std::function<void(Machine*)>& fn) {
    Registry& r = registry();
    dprintfx(D_LOCK, "LOCK: %s: Attempting to lock MachineSync for read\n",
             "static void Machine::forEachMachine()");
    std::lock_guard<std::mutex> g(r.sync);
    for (auto& kv : r.byName) fn(kv.second);
    dprintfx(D_LOCK, "LOCK: %s: Releasing lock on MachineSync\n", "static void Machine::forEachMachine()");
}

int Machine::getLastKnownVersion() {
    int v;
    {
        zv::NamedLockGuard g(protocol_lock_, "protocol lock", "int Machine::getLastKnownVersion()",
                             zv::NamedLockGuard::READ);
        v = version_;
    }
    // Until setVersion has stored a positive number, the peer is assumed to speak this program's
    // own protocol version.
    return v > 0 ? v : ZV_PROTOCOL_VERSION;
}

int Machine::config_count() {
    zv::NamedLockGuard g(config_count_lock_, "config_count_lock", "int Machine::config_count()",
                         zv::NamedLockGuard::READ);
    return config_count_;
}

void Machine::set_config_count(int count) {
    zv::NamedLockGuard g(config_count_lock_, "config_count_lock", "void Machine::set_config_count(int)",
                         zv::NamedLockGuard::WRITE);
    config_count_ = count;
}

void Machine::setVersion(int v) {
    SemaphoreGuard g(protocol_lock_);
    version_ = v;
}

// Adds what the name resolves to and removes nothing, so addresses learned from peers stay. A
// failed lookup adds nothing but still sets resolved_. The lookup comes before the lock so that
// readers of the addresses need not wait for it.
void Machine::resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists each address once per type; asking for streams
    // avoids the repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<sockaddr_storage> found;
    string addr = zv::connectAddress(name_.c_str());
    if (getaddrinfo(addr.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo* p = res; p; p = p->ai_next) {
            sockaddr_storage ss{};
            // The copy is limited to the storage size, and the zeroed rest keeps the unused bytes
            // defined.
            std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
            found.push_back(ss);
        }
        freeaddrinfo(res);
    }
    SemaphoreGuard g(addr_lock_);
    for (auto& ss : found) {
        bool dup = false;
        // addrs_ grows within the outer loop, so this also catches repeats within the new results,
        // such as an IPv4 address and its mapped form.
        for (auto& have : addrs_)
            if (sameHost(reinterpret_cast<sockaddr*>(&have), sizeof have, reinterpret_cast<sockaddr*>(&ss),
                         sizeof ss))
                dup = true;
        if (!dup) addrs_.push_back(ss);
    }
    resolved_ = true;
}

// Returns a copy, which the caller can walk without the lock while other threads add or remove
// addresses.
std::vector<sockaddr_storage> Machine::addresses() {
    SemaphoreGuard g(addr_lock_);
    return addrs_;
}

void Machine::addAddress(const sockaddr* addr, socklen_t len) {
    if (!addr || len <= 0) return;
    // hasAddress takes addr_lock_ itself, so it has to be called before the guard below.
    if (hasAddress(addr, len)) return;
    sockaddr_storage ss{};
    std::memcpy(&ss, addr, std::min<size_t>(len, sizeof ss));
    SemaphoreGuard g(addr_lock_);
    addrs_.push_back(ss);
}

// Returns 1 when the address was added and 0 when it was already known, in its mapped IPv6 form
// too.
int Machine::add_aux_in_addr(const in_addr& a) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = a;
    if (hasAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in)) return 0;
    addAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    return 1;
}

// Removes the first match only and returns 1, or 0 if there was none. It compares with sameHost,
// so an entry stored in mapped form is found as well.
int Machine::remove_aux_in_addr(const in_addr& a) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = a;
    SemaphoreGuard g(addr_lock_);
    for (auto it = addrs_.begin(); it != addrs_.end(); ++it)
        if (sameHost(reinterpret_cast<const sockaddr*>(&*it), sizeof *it,
                     reinterpret_cast<const sockaddr*>(&in), sizeof in)) {
            // erase invalidates the iterator, so the loop must end here.
            addrs_.erase(it);
            return 1;
        }
    return 0;
}

int Machine::hasAddress(const sockaddr* addr, socklen_t len) {
    SemaphoreGuard g(addr_lock_);
    for (auto& have : addrs_)
        if (sameHost(reinterpret_cast<const sockaddr*>(&have), sizeof have, addr, len)) return 1;
    return 0;
}

zv::RefTrace Machine::refTrace() const {
    // Needs both D_REFCOUNT and D_MACHINE. With that settled here, the trace itself can be printed
    // under D_ALWAYS.
    if (!(dprintf_flags() & D_REFCOUNT) || !(dprintf_flags() & D_MACHINE)) return zv::RefTrace();
    return zv::RefTrace::named(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n",
                               "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name_);
}

// Finds or builds the plain queue for port, type and lane; two lanes to one port therefore get two
// queues. Searching and adding under one lock keeps it to one queue per combination. Path queues
// and secure ones are passed over.
MachineQueue* Machine::queueFor(int port, SocketType type, int lane) {
    SemaphoreGuard g(queue_lock_);
    for (auto& q : queues_)
        if (q.path.empty() && q.port == port && q.type == type && q.lane == lane && !q.queue->secure())
            return q.queue;
    MachineQueue* mq = new MachineQueue(name_.c_str(), port, type);
    queues_.push_back(QueueEntry{port, type, string(), mq, lane});
    return mq;
}

// Counterpart of queueFor for secure stream queues, so plain and secure traffic to the same port
// never share a queue. tls and cluster are used only when the queue is built; a later call gets
// the existing one as it is.
MachineQueue* Machine::tlsQueueFor(int port, SslSecurity* tls, const string& cluster, int lane) {
    SemaphoreGuard g(queue_lock_);
    for (auto& q : queues_)
        if (q.path.empty() && q.port == port && q.type == ZV_STREAM_SOCKET && q.lane == lane &&
            q.queue->secure())
            return q.queue;
    MachineQueue* mq = new MachineQueue(name_.c_str(), port, ZV_STREAM_SOCKET);
    // Must happen before the queue is listed, because both lookups tell queues apart by secure().
    mq->setSecurity(tls, cluster);
    queues_.push_back(QueueEntry{port, ZV_STREAM_SOCKET, string(), mq, lane});
    return mq;
}

void Machine::cancelTransactions() {
    std::vector<MachineQueue*> qs;
    // Only the list is copied under the lock. Cancelling outside it lets other threads reach their
    // queues meanwhile.
    queue_lock_.p();
    for (auto& q : queues_) qs.push_back(q.queue);
    queue_lock_.v();
    // The machine keeps its queues for the rest of the run: the pointers stay valid.
    for (MachineQueue* q : qs) q->cancel();
}

// Passes the request on to each of the machine's queues, from a copy of the list as in
// cancelTransactions.
void Machine::retryNowFor(int receiverType) {
    std::vector<MachineQueue*> qs;
    queue_lock_.p();
    for (auto& q : queues_) qs.push_back(q.queue);
    queue_lock_.v();
    for (MachineQueue* q : qs) q->retryNowFor(receiverType);
}

// path must not be null, since it is compared and copied as a string. It must not be empty either:
// an entry with an empty path counts as a port queue and would not be found here again.
MachineQueue* Machine::queueForPath(const char* path, SocketType type) {
    SemaphoreGuard g(queue_lock_);
    for (auto& q : queues_)
        if (!q.path.empty() && q.path == path && q.type == type) return q.queue;
    MachineQueue* mq = new MachineQueue(path, type);
    // Port and lane are stored as 0 and have no part in finding this entry; path and type alone
    // identify it.
    queues_.push_back(QueueEntry{0, type, string(path), mq, 0});
    return mq;
}

// Enters t in the plain queue for these values, building that queue on the first use.
void Machine::queueTransaction(int port, OutboundTransAction* t, SocketType type, int lane) {
    queueFor(port, type, lane)->enQueue(t, this);
}

void Machine::queueStreamMaster(OutboundTransAction* t) {
    // The port is read at each call, so setMasterPort affects later transactions but not those
    // already queued.
    queueTransaction(masterPort(), t, ZV_STREAM_SOCKET);
}

void Machine::setMasterPort(int port) { g_master_port.store(port); }
int Machine::masterPort() { return g_master_port.load(); }

// ---- ZvMachine

ZvMachine::ZvMachine(const char* name) : Machine(name) {}
ZvMachine::~ZvMachine() = default;

int ZvMachine::isChanged(int specNumber) const {
    // Maps a specification number to a bit: SPEC_BASE + 1 is bit 0, and SPEC_BASE + 66 is bit 65,
    // which is bit 1 of word 1. The same mapping is used by markChanged and unmarkChanged and must
    // stay equal in all three.
    int bit = specNumber - SPEC_BASE - 1;
    // A number outside the range is reported as unchanged; the two marking methods ignore it in
    // the same way.
    if (bit < 0 || bit >= CHANGE_BITS) return 0;
    return (changed_[bit / 64] >> (bit % 64)) & 1 ? 1 : 0;
}

void ZvMachine::markChanged(int specNumber) {
    int bit = specNumber - SPEC_BASE - 1;
    if (bit < 0 || bit >= CHANGE_BITS) return;
    // The one has to be 64 bits wide, because shifting a plain int by 32 or more is undefined.
    changed_[bit / 64] |= uint64_t{1} << (bit % 64);
}

void ZvMachine::unmarkChanged(int specNumber) {
    int bit = specNumber - SPEC_BASE - 1;
    if (bit < 0 || bit >= CHANGE_BITS) return;
    changed_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

void ZvMachine::clearChanged() {
    for (auto& w : changed_) w = 0;
}

// Sets exactly the bits below CHANGE_BITS, so unused bits in the last word stay zero.
void ZvMachine::setAllChanged() {
    for (int b = 0; b < CHANGE_BITS; ++b) changed_[b / 64] |= uint64_t{1} << (b % 64);
}

void ZvMachine::set_architecture(const string& v) { setField(architecture_, v, 25006); }
void ZvMachine::set_custom_metric(int v) { setField(custom_metric_, v, 25012); }
void ZvMachine::set_disk(long v) { setField(disk_, v, 25014); }
void ZvMachine::set_keyboard_idle(int v) { setField(keyboard_idle_, v, 25029); }
void ZvMachine::set_load_average(double v) { setField(load_average_, v, 25031); }
void ZvMachine::set_tmp(long v) { setField(tmp_, v, 25037); }
void ZvMachine::set_master_node_exclusive(int v) { setField(master_node_exclusive_, v, 25041); }
void ZvMachine::set_opsys(const string& v) { setField(opsys_, v, 25054); }
void ZvMachine::set_startd_configtime(int v) { setField(startd_configtime_, v, 25083); }
void ZvMachine::set_startd_running(int v) { setField(startd_running_, v, 25086); }
void ZvMachine::set_startd_enteredstate(int v) { setField(startd_enteredstate_, v, 25090); }
void ZvMachine::set_startd_state(const string& v) { setField(startd_state_, v, 25091); }
void ZvMachine::set_pages_paged_in(long v) { setField(pages_paged_in_, v, 25116); }
void ZvMachine::set_pages_paged_out(long v) { setField(pages_paged_out_, v, 25117); }
void ZvMachine::set_pages_freed(long v) { setField(pages_freed_, v, 25118); }
void ZvMachine::set_pages_scanned(long v) { setField(pages_scanned_, v, 25119); }
void ZvMachine::set_free_real_memory(long v) { setField(free_real_memory_, v, 25120); }
void ZvMachine::set_hierarchical_level_delay(double v) {
    // A negative delay is turned into 0.0 before setField sees it, so -2.5 and 0 count as the same
    // value.
    setField(hierarchical_level_delay_, v < 0 ? 0.0 : v, 25132);
}
void ZvMachine::set_large_page_free(long v) { setField(large_page_free_, v, 25136); }
void ZvMachine::set_startd_microsec_time(int v) { setField(startd_microsec_time_, v, 25149); }

// Stores the state directly, without setField and therefore without passing a specification
// number. The field is read with load(), so no lock is needed around it.
void ZvMachine::setMachineHeartbeatStatusValue(int state) {
    if (dprintf_flags() & D_FULLDEBUG)
        dprintfx(0x2020000ULL, "%s: %s heartbeat state is set to  %d\n",
                 "void ZvMachine::setMachineHeartbeatStatusValue(int)", name_.c_str(), state);
    heartbeat_state_ = state;
}

int ZvMachine::machineHeartbeatStatusValue() {
    if (dprintf_flags() & D_FULLDEBUG)
        dprintfx(D_ADAPTER, "HB: %s: %s heartbeat state is %d\n",
                 "int ZvMachine::machineHeartbeatStatusValue()", name_.c_str(), heartbeat_state_.load());
    // A separate read from the one in the trace above, so the two can differ if another thread
    // sets the state in between.
    return heartbeat_state_.load();
}

// Appends at the end without looking for the name first, so a step added twice is listed twice.
void ZvMachine::append_step(const string& name) { steps_.push_back(name); }
