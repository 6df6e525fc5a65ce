// The local machine's network interfaces: configured (ADAPTERS) or harvested with
// getifaddrs, and the ones that are down.
#pragma once

#include <utility>
#include <vector>

#include "base/zvstring.h"
#include "net/Adapter.h"

class ZvConfig;

class ZvAdapterConfig {
public:
    // An interface that is down: its name and (IPv4 address, netmask).
    typedef std::pair<string, std::pair<string, string>> DownInterface;

    // The local machine's adapters: the ADAPTERS setting of its machine stanza
    // (name/address/netmask words) when it has one; otherwise, unless configuredOnly,
    // every IPv4 interface but loopback (state 0 when up and running, ERR_DOWN
    // otherwise). 0 success, -1 when the interfaces cannot be listed.
    static int buildLocalAdapters(const ZvConfig* config, const string& machine, bool configuredOnly,
                                  std::vector<ZvAdapter>& out);
    // Parses ADAPTERS words: "name/address/netmask", optionally followed by
    // "/kind/network id/adapter number/windows" for a switch adapter (kind "switch"
    // or 67, or 94; windows as ranges joined by "+", "1-16" or "1-4+9") or
    // "/aggregate/network id/members" for an aggregate (kind "aggregate" or 95;
    // members are the names of switch words of the same list joined by "+", and
    // leave the top of the list). 0, or -1 with the malformed word in error.
    static int parseAdapterWords(const std::vector<string>& words, std::vector<ZvAdapter>& out,
                                 string& error);
    static std::vector<ZvAdapter> parseAdapterWords(const std::vector<string>& words);
    // The node's adapters as the last evaluation saw them: the configured ADAPTERS
    // words and the state of its interfaces (a text of the caller's).
    struct DynamicState {
        bool known = false;
        string words;
        string interfaces;
    };
    enum { DYNAMIC_INTERFACES_ONLY = 0x4, DYNAMIC_CHANGED = 0x8 };
    // Compares the node's adapters now with the last evaluation, which it replaces:
    // 0 when nothing changed (and at the first evaluation), else DYNAMIC_CHANGED, with
    // DYNAMIC_INTERFACES_ONLY when only the interfaces' state changed. With ioctlOnly
    // the configured words are not compared (nor kept).
    static int evaluateDynamicAdapters(bool ioctlOnly, const string& words, const string& interfaces,
                                       DynamicState& last);
    // The local IPv4 interfaces (loopback excluded) that are not up and running:
    // negative on failure, 0 when none, otherwise their number.
    static int getListOfDownInterfaces(std::vector<DownInterface>& out);
};
