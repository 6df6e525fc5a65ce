// The local machine's interfaces: the configured ADAPTERS words, or getifaddrs.
#include "frame/AdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "config/ZvConfig.h"

namespace {

// Empty for a null address, which a netmask may be, and for families other than IPv4.
string dotted(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return string("");
    char buf[INET_ADDRSTRLEN] = {0};
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return string("");
    return string(buf);
}

// Both flags are needed: IFF_UP says the interface is enabled, IFF_RUNNING that it is operational.
bool upAndRunning(unsigned flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

// Every IPv4 interface but loopback, in the order the system lists them.
int harvest(std::vector<ZvAdapter>& out, bool downOnly) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return -1;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // The system may list an interface without an address, so the pointer is tested before its
        // family. An interface with two IPv4 addresses is listed twice and gives two entries.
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

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    // Starts with one empty piece, so the result has at least one element and f[0] below exists
    // even for an empty word. Empty fields are kept: "a//b" gives "a", "" and "b", so later fields
    // keep their places.
    std::vector<std::string> out(1);
    for (char c : s)
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

bool number(const std::string& s, unsigned long long& v) {
    // 19 digits at most: the largest such number, 9999999999999999999, still fits 64 bits, so
    // stoull cannot throw.
    if (s.empty() || s.size() > 19) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    v = std::stoull(s);
    return true;
}

// "1-16+20": the window ids in order; false on any other text.
bool windowList(const std::string& s, std::vector<int>& out) {
    // "1-4+9" splits into "1-4" and "9" and gives 1, 2, 3, 4, 9. An empty text or "3-" fails
    // because number refuses an empty piece.
    for (const std::string& part : split(s, '+')) {
        std::vector<std::string> r = split(part, '-');
        unsigned long long lo = 0, hi = 0;
        if (r.size() == 1 && number(r[0], lo))
            hi = lo;
        else if (r.size() != 2 || !number(r[0], lo) || !number(r[1], hi) || hi < lo)
            return false;
        // Bounds the ids and the length of a range before the loop, so that a mistyped range
        // cannot fill memory. On failure out may already hold earlier ranges; parseAdapterWords
        // then discards the adapter.
        if (hi > 65535 || hi - lo > 4096) return false;
        for (unsigned long long w = lo; w <= hi; ++w) out.push_back(static_cast<int>(w));
    }
    return true;
}

int kindOf(const std::string& k) {
    if (k == "switch" || k == "67") return ZvAdapter::TYPE_SWITCH;
    if (k == "94") return ZvAdapter::TYPE_SWITCH2;
    if (k == "aggregate" || k == "95") return ZvAdapter::TYPE_AGGREGATE;
    return -1;
}

}  // namespace

int ZvAdapterConfig::parseAdapterWords(const std::vector<string>& words, std::vector<ZvAdapter>& out,
                                       string& error) {
    // Works in two passes: the first parses the words into all and notes the member names of
    // aggregates, the second moves members under their aggregate. An aggregate may thus stand
    // before its members in the list.
    out.clear();
    std::vector<ZvAdapter> all;
    std::vector<std::vector<std::string>> members;
    // Clears out as well, so a failure leaves no partial list behind.
    auto bad = [&](const string& w, const char* why) {
        error = string("the ADAPTERS word \"") + w + "\" " + why;
        out.clear();
        return -1;
    };
    for (const string& w : words) {
        std::vector<std::string> f = split(std::string(w.c_str()), '/');
        ZvAdapter a;
        a.name = string(f[0].c_str());
        if (f[0].empty()) return bad(w, "has no name");
        if (f.size() > 1) a.address = string(f[1].c_str());
        if (f.size() > 2) a.netmask = string(f[2].c_str());
        // One entry for each word, empty unless it is an aggregate, so members[i] belongs to
        // all[i].
        members.emplace_back();
        if (f.size() > 3) {
            int t = kindOf(f[3]);
            if (t < 0) return bad(w, "names no adapter kind (switch, 94 or aggregate)");
            a.adapter_type = t;
            unsigned long long v = 0;
            if (f.size() < 5 || !number(f[4], v)) return bad(w, "has no network id");
            a.network_id = v;
            if (t == ZvAdapter::TYPE_AGGREGATE) {
                if (f.size() != 6 || f[5].empty()) return bad(w, "names no members");
                members.back() = split(f[5], '+');
            } else {
                if (f.size() != 7 || !number(f[5], v) || v > 0x7fffffff)
                    return bad(w, "has no adapter number");
                a.adapter_number = static_cast<int>(v);
                if (!windowList(f[6], a.window_ids)) return bad(w, "has no window list");
            }
        }
        all.push_back(std::move(a));
    }
    std::vector<bool> taken(all.size(), false);
    for (size_t i = 0; i < all.size(); ++i)
        for (const std::string& m : members[i]) {
            size_t j = 0;
            while (j < all.size() && (all[j].name != m.c_str() || !all[j].isSwitchAdapter())) ++j;
            // A switch word can belong to one aggregate once; naming it again, in the same or
            // another aggregate, fails.
            if (j == all.size() || taken[j])
                return bad(words[i], "names a member that is no switch word of the list");
            taken[j] = true;
        }
    for (size_t i = 0; i < all.size(); ++i) {
        if (taken[i]) continue;
        // A copy, because all[i] has to stay whole for the member look-ups of later rounds.
        ZvAdapter a = all[i];
        for (const std::string& m : members[i])
            for (size_t j = 0; j < all.size(); ++j)
                if (taken[j] && all[j].name == m.c_str()) a.members.push_back(all[j]);
        if (!a.members.empty()) a.kind = ZvAdapter::AGGREGATE;
        out.push_back(std::move(a));
    }
    return 0;
}

std::vector<ZvAdapter> ZvAdapterConfig::parseAdapterWords(const std::vector<string>& words) {
    std::vector<ZvAdapter> out;
    string error;
    // The error text is dropped here: a malformed word gives an empty list, as no words do.
    parseAdapterWords(words, out, error);
    return out;
}

int ZvAdapterConfig::buildLocalAdapters(const ZvConfig* config, const string& machine, bool configuredOnly,
                                        std::vector<ZvAdapter>& out) {
    out.clear();
    ZvStanza* ms = config ? config->get_stanza(machine, ZV_MachineType) : nullptr;
    std::vector<string> words = ms ? config->listValue(ms, "ADAPTERS") : std::vector<string>();
    // Configured words replace the system's list altogether; the two are not merged.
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
    // The result counts entries, so an interface with two addresses counts twice.
    for (const ZvAdapter& a : down) out.push_back({a.name, {a.address, a.netmask}});
    return static_cast<int>(out.size());
}

int ZvAdapterConfig::evaluateDynamicAdapters(bool ioctlOnly, const string& words, const string& interfaces,
                                             DynamicState& last) {
    // The first call has nothing to compare with; it records the state and reports no change.
    if (!last.known) {
        last.known = true;
        last.words = words;
        last.interfaces = interfaces;
        return 0;
    }
    bool wordsChanged = !ioctlOnly && !(words == last.words);
    bool interfacesChanged = !(interfaces == last.interfaces);
    // With ioctlOnly the old words stay, so a change of theirs is still reported by the next full
    // evaluation.
    if (!ioctlOnly) last.words = words;
    last.interfaces = interfaces;
    if (!wordsChanged && !interfacesChanged) return 0;
    // Changed interfaces alone give 0x8 | 0x4 = 0xC; changed words give 0x8, whether or not the
    // interfaces changed too.
    return DYNAMIC_CHANGED | (wordsChanged ? 0 : DYNAMIC_INTERFACES_ONLY);
}
