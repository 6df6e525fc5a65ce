#include "CmdParms.h"

#include "base/zverror.h"
#include "stream/ZvStream.h"

int CmdParms::get_ref(const char*) { return ++refs_; }

int CmdParms::rel_ref(const char* tag) {
    int n = --refs_;
    if (n < 0) zvexcept("%s: CmdParms reference count below zero", tag ? tag : "CmdParms");
    if (n == 0) delete this;
    return n;
}

int CmdParms::route(ZvStream& s) { return s.route(user_name) && s.route(user_id); }

int CtlParms::route(ZvStream& s) {
    if (!s.route(control_code) || !CmdParms::route(s)) return 0;
    int n = static_cast<int>(class_names.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxClasses) return 0;
        class_names.assign(static_cast<size_t>(n), string());
    }
    for (string& c : class_names)
        if (!s.route(c)) return 0;
    return s.route(event_name);
}

QueryParms::QueryParms(int type) : CmdParms(type) {}

namespace {
int routeList(ZvStream& s, std::vector<string>& list, int max) {
    int n = static_cast<int>(list.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > max) return 0;
        list.assign(static_cast<size_t>(n), string());
    }
    for (string& e : list)
        if (!s.route(e)) return 0;
    return 1;
}
}  // namespace

int QueryParms::route(ZvStream& s) {
    if (!CmdParms::route(s) || !s.route(flags) || !s.route(count)) return 0;
    for (std::vector<string>& l : lists)
        if (!routeList(s, l, kMaxEntries)) return 0;
    for (int& v : limits)
        if (!s.route(v)) return 0;
    if (!s.route(extra)) return 0;
    int n = static_cast<int>(numbers.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxEntries) return 0;
        numbers.assign(static_cast<size_t>(n), 0);
    }
    for (int& v : numbers)
        if (!s.route(v)) return 0;
    return 1;
}

int ZvHoldParms::route(ZvStream& s) {
    if (!CmdParms::route(s) || !s.route(command)) return 0;
    // 32 bits on the wire, 64 inside.
    int when = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(request_time)));
    if (!s.route(when)) return 0;
    if (s.decoding()) request_time = static_cast<long long>(static_cast<uint32_t>(when));
    if (!s.route(hold_type)) return 0;
    for (std::vector<string>& l : lists)
        if (!routeList(s, l, QueryParms::kMaxEntries)) return 0;
    return 1;
}
