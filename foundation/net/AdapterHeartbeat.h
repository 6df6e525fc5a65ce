// The heartbeat map a region manager sends a node daemon (command 190): the
// heartbeat interval and port and the (node interface, region manager interface)
// address pairs; the subnet helpers; and the node's timer that sends the heartbeat
// datagrams.
//
// Fast-path encoding (command 190 body, XDR): int interval, int port, int count,
// then per pair the node address (string) and the region manager address (string).
// Decoding inserts the pairs ahead of pairs already present, in their wire order;
// a count outside 0..kMaxPairs fails.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/zvstring.h"
#include "sync/IntervalTimer.h"
#include "sync/RefCounted.h"
#include "sync/Semaphore.h"

class ZvStream;

class ZvAdapterHeartbeat : public zv::RefCounted<ZvAdapterHeartbeat> {
public:
    typedef std::pair<string, string> Pair;
    static constexpr int kMaxPairs = 65536;

    ZvAdapterHeartbeat() = default;
    ~ZvAdapterHeartbeat() = default;

    int get_ref(const char* label = nullptr) { return refAcquire(label); }
    // Deletes the object at 0; below 0 ends the process.
    int rel_ref(const char* label = nullptr) { return refRelease(label); }
    int display_ref() const { return refCount(); }

    // Under the map's lock ("zvadapterheartbeat").
    int getInterval();
    int getPort();
    std::vector<Pair> getPairs();
    void setInterval(int seconds);
    void setPort(int port);
    void insertHeartbeatPair(const string& node, const string& regmgr);
    void clearPairs();

    // Encodes or decodes by the stream's direction; 1 success, 0 failure.
    int routeFastPath(ZvStream& s);
    // Traces the map at flags.
    void dump(uint64_t flags);

    // The network address of address under netmask, in dotted text: 1 success, 0
    // when either is empty or "0.0.0.0", -1 when either is not an IPv4 address.
    static int getSubnet(const string& address, const string& netmask, string& subnet);
    // 1 when both subnets are the same non-empty text, else 0.
    static int matchSubnet(const string& nodeSubnet, const string& localSubnet);

    Semaphore lock{1, 0, 0};

private:
    int interval_ = 0;
    int port_ = 0;
    std::vector<Pair> pairs_;
};

// The node daemon's heartbeat sender: every interval one unsigned datagram
// "ZV_HB\n" from each pair's node address to the pair's region manager address at
// the map's port. Sockets are kept per node address and made again after an error.
class AdapterHeartbeatTimer : public IntervalTimer {
public:
    static const char kHeartbeat[7];

    AdapterHeartbeatTimer() = default;
    ~AdapterHeartbeatTimer() override;
    // The map to send by (a reference is taken; null stops sending). The interval
    // is set by the caller (update_interval).
    void setMap(ZvAdapterHeartbeat* map);
    void IntervalAction() override;
    // Datagrams sent and sends that failed, for traces and tests.
    long sent() const;
    long failed() const;

private:
    int socketFor(const string& node);
    void closeAll();
    mutable std::mutex m_;
    ZvAdapterHeartbeat* map_ = nullptr;
    std::map<std::string, int> sockets_;
    long sent_ = 0;
    long failed_ = 0;
};
