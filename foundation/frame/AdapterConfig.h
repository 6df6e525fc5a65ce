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
    // Parses ADAPTERS words ("name/address/netmask").
    static std::vector<ZvAdapter> parseAdapterWords(const std::vector<string>& words);
    // The local IPv4 interfaces (loopback excluded) that are not up and running:
    // negative on failure, 0 when none, otherwise their number.
    static int getListOfDownInterfaces(std::vector<DownInterface>& out);
};
