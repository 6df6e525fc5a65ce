// The local machine's interfaces: the configured ADAPTERS words, or getifaddrs.
#include "frame/AdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "config/ZvConfig.h"

namespace {

string dotted(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return string("");
    char buf[INET_ADDRSTRLEN] = {0};
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return string("");
    return string(buf);
}

bool upAndRunning(unsigned flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

// Every IPv4 interface but loopback, in the order the system lists them.
int harvest(std::vector<ZvAdapter>& out, bool downOnly) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return -1;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        bool up = upAndRunning(i->ifa_flags);
        if (downOnly && up) continue;
        ZvAdapter a;
        a.name = string(i->ifa_name ? i->ifa_name : "");
        a.address = dotted(i->ifa_addr);
        a.netmask = dotted(i->ifa_netmask);
        a.state = up ? 0 : ZvAdapter::ERR_DOWN;
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return 0;
}

}  // namespace

std::vector<ZvAdapter> ZvAdapterConfig::parseAdapterWords(const std::vector<string>& words) {
    std::vector<ZvAdapter> out;
    for (const string& w : words) {
        std::string s(w.c_str());
        ZvAdapter a;
        size_t p1 = s.find('/'), p2 = p1 == std::string::npos ? p1 : s.find('/', p1 + 1);
        a.name = string(s.substr(0, p1).c_str());
        if (p1 != std::string::npos)
            a.address = string(s.substr(p1 + 1, p2 == std::string::npos ? p2 : p2 - p1 - 1).c_str());
        if (p2 != std::string::npos) a.netmask = string(s.substr(p2 + 1).c_str());
        out.push_back(std::move(a));
    }
    return out;
}

int ZvAdapterConfig::buildLocalAdapters(const ZvConfig* config, const string& machine, bool configuredOnly,
                                        std::vector<ZvAdapter>& out) {
    out.clear();
    ZvStanza* ms = config ? config->get_stanza(machine, ZV_MachineType) : nullptr;
    std::vector<string> words = ms ? config->listValue(ms, "ADAPTERS") : std::vector<string>();
    if (!words.empty()) {
        out = parseAdapterWords(words);
        return 0;
    }
    if (configuredOnly) return 0;
    return harvest(out, false);
}

int ZvAdapterConfig::getListOfDownInterfaces(std::vector<DownInterface>& out) {
    out.clear();
    std::vector<ZvAdapter> down;
    if (harvest(down, true) != 0) return -1;
    for (const ZvAdapter& a : down) out.push_back({a.name, {a.address, a.netmask}});
    return static_cast<int>(out.size());
}
