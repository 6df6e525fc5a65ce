// Heartbeat maps, subnets and the node's heartbeat datagrams.
#include "net/AdapterHeartbeat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

// Holds the map of address pairs a node sends heartbeats for, routes it over a stream, works out
// subnets, and sends the datagrams. The map guards its fields with its own semaphore and hands out
// copies, so the timer works on a snapshot while others change the map. The timer has a separate
// mutex over its map reference, its counters and its cache of sockets by node address. It takes
// the map's lock while holding that mutex, so code holding the map's lock must not call into the
// timer.
const char AdapterHeartbeatTimer::kHeartbeat[7] = "ZV_HB\n";

int ZvAdapterHeartbeat::getInterval() {
    SemaphoreGuard g(lock, SemaphoreGuard::READ);
    return interval_;
}

int ZvAdapterHeartbeat::getPort() {
    SemaphoreGuard g(lock, SemaphoreGuard::READ);
    return port_;
}

std::vector<ZvAdapterHeartbeat::Pair> ZvAdapterHeartbeat::getPairs() {
    SemaphoreGuard g(lock, SemaphoreGuard::READ);
    return pairs_;
}

void ZvAdapterHeartbeat::setInterval(int s) {
    SemaphoreGuard g(lock, SemaphoreGuard::WRITE);
    interval_ = s;
}

void ZvAdapterHeartbeat::setPort(int p) {
    SemaphoreGuard g(lock, SemaphoreGuard::WRITE);
    port_ = p;
}

void ZvAdapterHeartbeat::insertHeartbeatPair(const string& node, const string& regmgr) {
    SemaphoreGuard g(lock, SemaphoreGuard::WRITE);
    pairs_.emplace_back(node, regmgr);
}

void ZvAdapterHeartbeat::clearPairs() {
    SemaphoreGuard g(lock, SemaphoreGuard::WRITE);
    pairs_.clear();
}

int ZvAdapterHeartbeat::routeFastPath(ZvStream& s) {
    if (s.encoding()) {
        int interval, port;
        std::vector<Pair> pairs;
        {
            // The values are copied under the read lock and routed after it is released, so a slow
            // stream does not keep writers of the map waiting.
            SemaphoreGuard g(lock, SemaphoreGuard::READ);
            interval = interval_;
            port = port_;
            pairs = pairs_;
        }
        int count = static_cast<int>(pairs.size());
        if (!s.route(interval) || !s.route(port) || !s.route(count)) return 0;
        for (Pair& p : pairs)
            if (!s.route(p.first) || !s.route(p.second)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    int interval = 0, port = 0, count = 0;
    if (!s.route(interval) || !s.route(port) || !s.route(count)) return 0;
    // The count comes from the wire, so its range is checked before it sizes the reserve below.
    if (count < 0 || count > kMaxPairs) return 0;
    std::vector<Pair> got;
    got.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Pair p;
        if (!s.route(p.first) || !s.route(p.second)) return 0;
        got.push_back(std::move(p));
    }
    // The map is touched only now, after the last pair has arrived, so a stream that breaks off
    // halfway leaves it unchanged.
    SemaphoreGuard g(lock, SemaphoreGuard::WRITE);
    interval_ = interval;
    port_ = port;
    // The present pairs are appended to the received ones: with A, B in the map and C, D received,
    // the result is C, D, A, B. Duplicates are kept.
    got.insert(got.end(), pairs_.begin(), pairs_.end());
    pairs_.swap(got);
    return 1;
}

void ZvAdapterHeartbeat::dump(uint64_t flags) {
    if (!(dprintf_flags() & flags)) return;
    SemaphoreGuard g(lock, SemaphoreGuard::READ);
    dprintfx(flags, "HB: heartbeat map: interval %d, port %d, %d pair(s)\n", interval_, port_,
             static_cast<int>(pairs_.size()));
    for (const Pair& p : pairs_) dprintfx(flags, "HB:\t%s -> %s\n", p.first.c_str(), p.second.c_str());
}

namespace {
bool parse(const string& text, in_addr& out) { return ::inet_pton(AF_INET, text.c_str(), &out) == 1; }
bool unset(const string& s) { return s.length() == 0 || s == "0.0.0.0"; }
}  // namespace

int ZvAdapterHeartbeat::getSubnet(const string& address, const string& netmask, string& subnet) {
    subnet = string("");
    if (unset(address) || unset(netmask)) return 0;
    in_addr a{}, m{};
    if (!parse(address, a) || !parse(netmask, m)) return -1;
    in_addr n{};
    n.s_addr = a.s_addr & m.s_addr;
    char buf[INET_ADDRSTRLEN] = {0};
    if (!::inet_ntop(AF_INET, &n, buf, sizeof buf)) return -1;
    subnet = string(buf);
    return 1;
}

// Empty text does not match even another empty text, so two addresses for which getSubnet found no
// subnet do not count as neighbours.
int ZvAdapterHeartbeat::matchSubnet(const string& a, const string& b) {
    return a.length() > 0 && a == b ? 1 : 0;
}

// ---- the node's timer

AdapterHeartbeatTimer::~AdapterHeartbeatTimer() {
    // The timer is stopped before m_ is taken, because IntervalAction needs m_ as well, and before
    // the map and the sockets it uses go away.
    stop();
    std::lock_guard<std::mutex> g(m_);
    closeAll();
    if (map_) map_->rel_ref("AdapterHeartbeatTimer");
    map_ = nullptr;
}

void AdapterHeartbeatTimer::setMap(ZvAdapterHeartbeat* map) {
    // The new reference is taken before the old one is released, so setting the map already in use
    // cannot drop its count to 0 in between.
    if (map) map->get_ref("AdapterHeartbeatTimer");
    std::lock_guard<std::mutex> g(m_);
    if (map_) map_->rel_ref("AdapterHeartbeatTimer");
    map_ = map;
    // The cached sockets are bound to node addresses of the old map; the next interval opens those
    // the new pairs need.
    closeAll();
}

long AdapterHeartbeatTimer::sent() const {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
}

long AdapterHeartbeatTimer::failed() const {
    std::lock_guard<std::mutex> g(m_);
    return failed_;
}

// The caller holds m_, as it must for socketFor too.
void AdapterHeartbeatTimer::closeAll() {
    for (auto& s : sockets_) ::close(s.second);
    sockets_.clear();
}

int AdapterHeartbeatTimer::socketFor(const string& node) {
    auto it = sockets_.find(node.c_str());
    if (it != sockets_.end()) return it->second;
    // The port stays 0, so the system picks the source port; only the source address is fixed,
    // which makes the datagram leave with the node interface's address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!parse(node, a.sin_addr)) return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        dprintfx(D_ADAPTER, "HB: cannot bind a heartbeat socket to %s: %s\n", node.c_str(),
                 std::strerror(errno));
        ::close(fd);
        return -1;
    }
    sockets_[node.c_str()] = fd;
    return fd;
}

void AdapterHeartbeatTimer::IntervalAction() {
    std::lock_guard<std::mutex> g(m_);
    if (!map_) return;
    std::vector<ZvAdapterHeartbeat::Pair> pairs = map_->getPairs();
    int port = map_->getPort();
    for (const auto& p : pairs) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        int fd = socketFor(p.first);
        // A bad address or port counts as one failure per pair and interval, and the loop goes on,
        // so one broken pair does not silence the others.
        if (fd < 0 || !parse(p.second, to.sin_addr) || port <= 0 || port > 65535) {
            ++failed_;
            continue;
        }
        // Six bytes go out: the text with its newline, without the terminating NUL that makes the
        // array seven long.
        ssize_t n = ::sendto(fd, kHeartbeat, 6, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n == 6) {
            ++sent_;
            continue;
        }
        ++failed_;
        dprintfx(D_ADAPTER, "HB: heartbeat from %s to %s:%d failed: %s\n", p.first.c_str(), p.second.c_str(),
                 port, std::strerror(errno));
        // The interface may have changed: bind again at the next send.
        ::close(fd);
        sockets_.erase(p.first.c_str());
    }
}
