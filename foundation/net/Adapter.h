// Network adapters of a machine as the daemons exchange them: the adapter record
// (an aggregate adapter holds its member switch adapters), heartbeat states, the
// routed element form (the local interfaces: frame/AdapterConfig.h).
//
// Routed form of one adapter (an array of mixed items): name, IPv4 address,
// netmask, connection state, the member adapters (an array of the same form) and,
// when the encoder is asked for it, the heartbeat state as a sixth item. A switch
// adapter (type 67 or 94) or an aggregate (95) carries four more items after the
// sixth, which it then always has: the adapter type, the network id (64-bit), the
// adapter number and its window ids (an array of ints). Decoders take every form;
// an adapter without the sixth item is HB_UNKNOWN, one without the four is type 0.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/zvstring.h"

class Element;
class ArrayElement;

// Heartbeat states of an interface or a machine.
enum HeartbeatStatus_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2, HB_REGION_DOWN = 3 };

// "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN"; any other value "UNKNOWN".
const char* heartbeatStatusName(int state);
// Trace name of an adapter connection state ("READY", "ErrDown", ..., "NOT READY").
const char* adapterConnectionStateName(int state);

struct ZvAdapter {
    enum { AGGREGATE = 1 };
    // Adapter types: a switch adapter, a switch adapter of the second family, an
    // aggregate that holds switch adapters. 0: an interface.
    enum { TYPE_SWITCH = 67, TYPE_SWITCH2 = 94, TYPE_AGGREGATE = 95 };
    // Connection state of an interface that is not up.
    static constexpr int ERR_DOWN = 11;
    string name, address, netmask;
    int state = 0;
    int kind = 0;
    std::vector<ZvAdapter> members;
    int heartbeat = HB_UNKNOWN;
    int adapter_type = 0;
    uint64_t network_id = 0;
    int adapter_number = 0;
    std::vector<int> window_ids{};

    bool isAggregate() const { return kind == AGGREGATE; }
    // A type 94 adapter is a switch adapter too.
    bool isKindOf(int type) const {
        return type == adapter_type || (type == TYPE_SWITCH && adapter_type == TYPE_SWITCH2);
    }
    bool isSwitchAdapter() const { return isKindOf(TYPE_SWITCH); }
    // Address and netmask are both set and neither is "0.0.0.0".
    bool watchable() const;
    // The listing text: "name(address,netmask,state)"; detail 1 adds the heartbeat
    // state: "eth0(10.0.0.1,255.255.255.0,READY,HB_UP)".
    string format(int detail) const;
};

namespace zv {
// The routed element of one adapter (the caller owns it).
ArrayElement* adapterElement(const ZvAdapter& a, bool withHeartbeat);
// The list of adapters (field 25003 of a machine).
ArrayElement* adapterListElement(const std::vector<ZvAdapter>& list, bool withHeartbeat);
// Decodes either form; 1 success, 0 when the element is not an adapter.
int adapterFromElement(const Element* e, ZvAdapter& out);
int adapterListFromElement(const Element* e, std::vector<ZvAdapter>& out);
// Calls fn on every interface of the list: the members of aggregates instead of
// the aggregate itself.
template <class List, class Fn>
void forEachInterface(List& list, Fn fn) {
    for (auto& a : list) {
        if (a.isAggregate())
            for (auto& m : a.members) fn(m);
        else
            fn(a);
    }
}
}  // namespace zv
