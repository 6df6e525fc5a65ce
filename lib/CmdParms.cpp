/*
 * Moves the parameter records of the administration commands over a ZvStream and turns a control
 * command line into such a record. One route method per class serves both directions: the stream's
 * direction decides whether fields are written or filled in, so the order of the calls is the wire
 * order and both ends must share it. Variable lists go as a count followed by the entries, and a
 * decoded count is checked before storage is sized from it. A failed decode returns 0 and can
 * leave the record partly filled.
 */
#include "CmdParms.h"

#include "base/zverror.h"
#include "base/zvstring.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

int CmdParms::get_ref(const char*) { return ++refs_; }

// The count starts at 0, so a holder must call get_ref before its matching rel_ref; an unmatched
// release gives -1 and raises the exception. The decision uses the value returned by the atomic
// decrement, so just one thread can see 0. Being a local, n can still be returned after the object
// is gone.
int CmdParms::rel_ref(const char* tag) {
    int n = --refs_;
    if (n < 0) zvexcept("%s: CmdParms reference count below zero", tag ? tag : "CmdParms");
    if (n == 0) delete this;
    return n;
}

int CmdParms::route(ZvStream& s) { return s.route(user_name) && s.route(user_id); }

// Unlike the other records, the control code goes ahead of the common part.
int CtlParms::route(ZvStream& s) {
    if (!s.route(control_code) || !CmdParms::route(s)) return 0;
    // When encoding, n carries the real size; when decoding, route overwrites it with the sender's
    // count.
    int n = static_cast<int>(class_names.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxClasses) return 0;
        // Creates n empty strings for the loop below to fill in place.
        class_names.assign(static_cast<size_t>(n), string());
    }
    for (string& c : class_names)
        if (!s.route(c)) return 0;
    return s.route(event_name);
}

namespace {
// A null on either side counts as no match.
bool same(const char* a, const char* b) { return a && b && strcmpx(a, b) == 0; }
}  // namespace

// Keyword table:
//   start [drained]                   0, 18 (the node daemon starts drained)
//   stop | recycle | reconfig         1, 2, 3
//   drain [startd [class...] | schedd]    4; 5, 7 with classes; 6
//   resume [startd [class...] | schedd]   11; 12, 14 with classes; 13
//   flush | suspend | dumplogs        8, 10, 19
//   capture <event name>              15
//   version | ckconfig | rmshm        16, 20, 21
int CtlParms::setResmgrCtlParms(int argc, char** argv, int first) {
    if (first >= argc || !argv[first]) return -1;
    const char* k = argv[first];
    // Arguments after the keyword. For "prog drain startd a b" with first 1, argc is 5 and more is
    // 3: args[0] is "startd", the classes are args[1] and args[2], and the code becomes 7.
    int more = argc - first - 1;
    char** args = argv + first + 1;
    struct Plain {
        const char* word;
        int code;
    };
    static const Plain plain[] = {{"stop", STOP},       {"recycle", RECYCLE},   {"reconfig", RECONFIG},
                                  {"flush", FLUSH},     {"suspend", SUSPEND},   {"dumplogs", DUMPLOGS},
                                  {"version", VERSION}, {"ckconfig", CKCONFIG}, {"rmshm", RMSHM}};
    for (const Plain& p : plain)
        if (same(k, p.word)) {
            // These keywords take no arguments; an extra one is refused before control_code
            // changes.
            if (more != 0) return -1;
            control_code = p.code;
            return 0;
        }
    if (same(k, "start")) {
        if (more == 0)
            control_code = START;
        else if (more == 1 && same(args[0], "drained"))
            control_code = START_DRAINED;
        else
            return -1;
        return 0;
    }
    if (same(k, "capture")) {
        // An empty name counts as missing, and this is tested before the argument count, so it
        // yields -2 even when more arguments follow.
        if (more == 0 || !args[0][0]) return -2;
        if (more != 1) return -1;
        control_code = CAPTURE;
        event_name = args[0];
        return 0;
    }
    bool drain = same(k, "drain");
    // From here the keyword is drain or resume, and the flag picks between the paired codes.
    if (!drain && !same(k, "resume")) return -1;
    if (more == 0) {
        control_code = drain ? DRAIN : RESUME;
        return 0;
    }
    if (same(args[0], "schedd")) {
        if (more != 1) return -1;
        control_code = drain ? DRAIN_SCHEDD : RESUME_SCHEDD;
        return 0;
    }
    if (!same(args[0], "startd")) return -1;
    if (more == 1) {
        control_code = drain ? DRAIN_STARTD : RESUME_STARTD;
        return 0;
    }
    // Leaves "startd" out of the count. The limit matches the one route applies on decode, so 1024
    // classes pass and 1025 do not.
    if (more - 1 > kMaxClasses) return -1;
    class_names.clear();
    for (int i = 1; i < more; ++i) {
        // Refuses empty names and anything that looks like an option. The names before it stay in
        // class_names, but control_code is still unchanged.
        if (!args[i][0] || args[i][0] == '-') return -1;
        class_names.push_back(string(args[i]));
    }
    control_code = drain ? DRAIN_CLASS : RESUME_CLASS;
    return 0;
}

QueryParms::QueryParms(int type) : CmdParms(type) {}

namespace {
// Decoding replaces the list's former contents; a count outside 0 to max fails before anything is
// allocated.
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
    // A fixed-size array, so no count precedes it on the wire.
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
    // Widening through uint32_t avoids sign extension: 3000000000 travels as the int -1294967296
    // and comes back as 3000000000, not as a negative time.
    if (s.decoding()) request_time = static_cast<long long>(static_cast<uint32_t>(when));
    if (!s.route(hold_type)) return 0;
    for (std::vector<string>& l : lists)
        if (!routeList(s, l, QueryParms::kMaxEntries)) return 0;
    return 1;
}

ZvModifyParms::~ZvModifyParms() {
    for (Element* e : values)
        if (e) e->deallocate();
}

int ZvModifyParms::route(ZvStream& s) {
    if (!CmdParms::route(s)) return 0;
    int n = static_cast<int>(keywords.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxEntries) return 0;
        keywords.assign(static_cast<size_t>(n), 0);
    }
    for (int& k : keywords)
        if (!s.route(k)) return 0;
    n = static_cast<int>(values.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxEntries) return 0;
        for (int i = 0; i < n; ++i) {
            Element* e = nullptr;
            // A failed decode may still leave an element behind. It is not in values yet, so the
            // destructor would miss it and it must be released here.
            if (!Element::route_decode(s, e) || !e) {
                if (e) e->deallocate();
                return 0;
            }
            // From here the record owns the element, so if a later one fails the destructor still
            // releases this one.
            values.push_back(e);
        }
    } else {
        for (Element* e : values)
            if (!e || !Element::route_encode(s, e)) return 0;
    }
    return routeList(s, step_ids, kMaxEntries);
}

namespace {
// A count on the wire; on decode bounded and the vector sized.
template <class T>
int routeCount(ZvStream& s, std::vector<T>& v, int max) {
    // Handles the count alone; the caller then routes each entry by reference, which fills the
    // default-made entries when decoding.
    int n = static_cast<int>(v.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > max) return 0;
        v.assign(static_cast<size_t>(n), T());
    }
    return 1;
}
}  // namespace

int RmStartJobStepParms::route(ZvStream& s) {
    if (!CmdParms::route(s) || !s.route(step_id) || !s.route(flag)) return 0;
    if (!routeCount(s, machines, kMaxEntries)) return 0;
    // The bound applies to each list separately: each machine has its own task count and each task
    // its own CPU count.
    for (MachineAssignment& m : machines) {
        if (!s.route(m.name) || !routeCount(s, m.tasks, kMaxEntries)) return 0;
        for (TaskAssignment& t : m.tasks) {
            if (!s.route(t.task_id) || !s.route(t.cpu_count) || !routeCount(s, t.cpus, kMaxEntries)) return 0;
            for (int& c : t.cpus)
                if (!s.route(c)) return 0;
        }
    }
    if (!routeCount(s, networks, kMaxEntries)) return 0;
    for (NetworkAssignment& n : networks)
        if (!s.route(n.value) || !s.route(n.value16) || !s.route(n.name) || !s.route(n.mode) ||
            !s.route(n.kind))
            return 0;
    return s.route(text);
}

// route checks counts but not field values, so a receiver has to call this separately. A machine
// without tasks passes; CPU numbers must lie in 0 to 65535.
int RmStartJobStepParms::verify() const {
    if (step_id.length() == 0 || machines.empty()) return 0;
    for (const MachineAssignment& m : machines) {
        if (m.name.length() == 0) return 0;
        for (const TaskAssignment& t : m.tasks) {
            if (t.cpu_count < 0) return 0;
            for (int c : t.cpus)
                if (c < 0 || c >= kMaxEntries) return 0;
        }
    }
    for (const NetworkAssignment& n : networks)
        if (n.value16 < 0 || n.value16 > 0xffff) return 0;
    return 1;
}

// The chain stops at the first field that fails, leaving later ones unrouted.
int ZvMakeReservationParms::route(ZvStream& s) {
    return CmdParms::route(s) && s.route(kind) && s.route(step_id) && s.route(bind_job) && s.route(number) &&
           s.route(schedd_host) && s.route(administrator) && s.route(start_time) && s.route(duration) &&
           routeList(s, users, kMaxEntries) && routeList(s, machines, kMaxEntries);
}
