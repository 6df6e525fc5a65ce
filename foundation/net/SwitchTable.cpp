// Network tables, network usages and adapter window sets.
#include "net/SwitchTable.h"

#include <algorithm>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

namespace {
bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
void erase(std::vector<int>& v, int x) { v.erase(std::remove(v.begin(), v.end(), x), v.end()); }

// Writes v only when decoding: a table being sent may be read (merged) meanwhile.
int routeU64(ZvStream& s, uint64_t& v) {
    // The stream works on an unsigned long long reference, which uint64_t need not be the same
    // type as, so the value goes through a local of that type.
    unsigned long long x = v;
    if (!s.route(x)) return 0;
    if (s.decoding()) v = x;
    return 1;
}
}  // namespace

// ---- ZvNetworkUsage, ZvNetworkReq

string ZvNetworkUsage::to_string() const {
    string t;
    dprintfToBuf(t, 0,
                 "network=%llu instances=%d protocol=%s usage_index=%d mode=%s interface_kind=%d count=%d",
                 static_cast<unsigned long long>(network_id), static_cast<int>(instances), protocol.c_str(),
                 usage_index, ip_mode ? "IP" : "US", interface_kind, further_count);
    return t;
}

// The 16-bit instance count travels as an int so that a decoded value can be range-checked before
// it is narrowed; 65536 would otherwise turn into 0. The other fields are decoded in place, so
// after a 0 the object may be partly overwritten.
int ZvNetworkUsage::route(ZvStream& s) {
    int inst = instances;
    if (!routeU64(s, network_id) || !s.route(inst) || !s.route(protocol) || !s.route(usage_index) ||
        !s.route(ip_mode) || !s.route(interface_kind) || !s.route(further_count))
        return 0;
    if (s.decoding()) {
        // Usage indexes end at 1023 here as in parseNetworkUsages.
        if (inst < 0 || inst > 0xffff || usage_index < 0 || usage_index > 1023) return 0;
        instances = static_cast<uint16_t>(inst);
    }
    return 1;
}

string ZvNetworkReq::to_string() const {
    string t;
    dprintfToBuf(t, 0, "task_id=%d network=%llu protocol=%s mode=%s mcm=%d count=%d", task_id,
                 static_cast<unsigned long long>(network_id), protocol.c_str(), ip_mode ? "IP" : "US", mcm_id,
                 further_count);
    return t;
}

namespace zv {

// An empty text is a step without network statements: 0 with an empty list. On failure the list is
// empty too, so a caller never gets the statements before the bad one.
int parseNetworkUsages(const string& text, std::vector<ZvNetworkUsage>& out, string& error) {
    out.clear();
    std::string all(text.c_str());
    size_t at = 0;
    // A start equal to the text's length still gets a pass, so a trailing ";" yields an empty last
    // statement, which is refused for having one field instead of being ignored.
    while (at <= all.size() && !all.empty()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        std::string one = all.substr(at, end - at);
        at = end + 1;
        // Starting with one empty field makes n commas give n + 1 fields and keeps empty ones:
        // "p,,US,1" has four fields, and the empty second one is then refused as a network id.
        std::vector<std::string> f(1);
        for (char c : one)
            if (c == ',')
                f.emplace_back();
            else
                f.back() += c;
        auto bad = [&](const char* why) {
            error = string("the network statement \"") + one.c_str() + "\" " + why;
            out.clear();
            return -1;
        };
        auto num = [](const std::string& s, unsigned long long& v) {
            // Digits only, because stoull would also take leading blanks and a sign. Nineteen
            // digits are at most 9999999999999999999, below the 64-bit limit of
            // 18446744073709551615, so stoull cannot throw out of range.
            if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            v = std::stoull(s);
            return true;
        };
        if (f.size() < 4 || f.size() > 5) return bad("needs protocol, network id, mode and instances");
        ZvNetworkUsage u;
        unsigned long long v = 0;
        if (f[0].empty()) return bad("has no protocol");
        u.protocol = f[0].c_str();
        if (!num(f[1], v)) return bad("has no network id");
        u.network_id = v;
        if (f[2] == "US")
            u.ip_mode = 0;
        else if (f[2] == "IP")
            u.ip_mode = 1;
        else
            return bad("has a mode other than US or IP");
        if (!num(f[3], v) || v < 1 || v > 0xffff) return bad("has no instance count from 1 to 65535");
        u.instances = static_cast<uint16_t>(v);
        if (f.size() == 5) {
            if (!num(f[4], v) || v > 2) return bad("has an interface kind other than 0, 1 or 2");
            u.interface_kind = static_cast<int>(v);
        }
        // Taken before the push, so the first statement gets 0 and the 1024th gets 1023, the last
        // index accepted.
        u.usage_index = static_cast<int>(out.size());
        if (u.usage_index > 1023) return bad("is beyond the 1024th statement");
        out.push_back(u);
        // The last statement ends at the end of the text, not at a separator; stopping here keeps
        // it from being followed by an empty one.
        if (end == all.size()) break;
    }
    return 0;
}

// Writes the form parseNetworkUsages reads. The usage index is left out because parsing gives it
// back from the position, and kind 0 is left out because it is the default: protocol p, network 5,
// US, 2 instances, kind 1 gives "p,5,US,2,1".
string networkUsagesText(const std::vector<ZvNetworkUsage>& usages) {
    string t;
    for (const ZvNetworkUsage& u : usages) {
        if (t.length()) t += ";";
        t += u.protocol + "," + string(static_cast<long long>(u.network_id)) + "," +
             (u.ip_mode ? "IP" : "US") + "," + string(static_cast<int>(u.instances));
        if (u.interface_kind) t += string(",") + string(u.interface_kind);
    }
    return t;
}

}  // namespace zv

// ---- ZvWindowIds

ZvWindowIds::ZvWindowIds(const ZvWindowIds& o) { *this = o; }

// Copies the other set under its read lock, lets that go and only then takes its own lock. The two
// are never held together, so a = b in one thread and b = a in another cannot deadlock. The lock
// itself is not copied.
ZvWindowIds& ZvWindowIds::operator=(const ZvWindowIds& o) {
    if (this == &o) return *this;
    std::vector<int> c, p;
    std::set<int> u, b;
    {
        SemaphoreGuard g(o.lock_, SemaphoreGuard::READ);
        c = o.configured_;
        u = o.used_;
        p = o.preempted_;
        b = o.bad_;
    }
    SemaphoreGuard g(lock_);
    configured_ = std::move(c);
    used_ = std::move(u);
    preempted_ = std::move(p);
    bad_ = std::move(b);
    return *this;
}

// Drops repeated ids but keeps the order of first appearance, which is the order allocate
// searches: 3, 1, 3 becomes 3, 1. The in-use and bad sets are left alone, so a window that is no
// longer configured stays in use until it is released.
void ZvWindowIds::setConfigured(const std::vector<int>& ids) {
    SemaphoreGuard g(lock_);
    configured_.clear();
    for (int w : ids)
        if (!contains(configured_, w)) configured_.push_back(w);
}

// Preempted windows are still in the in-use set and so are not listed, which means allocate can
// succeed even when this list is empty.
void ZvWindowIds::getAvailableWidList(std::vector<int>& out) const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    out.clear();
    for (int w : configured_)
        if (!used_.count(w) && !bad_.count(w)) out.push_back(w);
}

// A preempted window is already in the in-use set, so handing it out only takes it off the
// preempted list. With configured 4, 5, 6, window 4 in use and 5 bad, the answer is 6; if 4 is
// also preempted, it is 4.
int ZvWindowIds::allocate() {
    SemaphoreGuard g(lock_);
    for (int w : preempted_)
        if (!bad_.count(w)) {
            // This changes the vector being looped over, so the loop must be left at once.
            erase(preempted_, w);
            return w;
        }
    for (int w : configured_)
        if (!used_.count(w) && !bad_.count(w)) {
            used_.insert(w);
            return w;
        }
    return -1;
}

// The bad set is not consulted: a configured window marked bad can still be taken by its number,
// though allocate would pass over it.
int ZvWindowIds::consume(int window) {
    SemaphoreGuard g(lock_);
    if (!contains(configured_, window) || used_.count(window)) return 0;
    used_.insert(window);
    return 1;
}

int ZvWindowIds::release(int window) {
    SemaphoreGuard g(lock_);
    if (!used_.erase(window)) return 0;
    // The preempted mark must go with the use. Left behind, allocate would hand the window out
    // from the preempted list without entering it as in use, and could then give it out a second
    // time from the configured list.
    erase(preempted_, window);
    return 1;
}

// Only a window in use is accepted, because allocate relies on each preempted window already being
// in the in-use set.
void ZvWindowIds::markPreempted(int window) {
    SemaphoreGuard g(lock_);
    if (used_.count(window) && !contains(preempted_, window)) preempted_.push_back(window);
}

// The windows stay in use; they just can no longer be handed out again before they are released.
void ZvWindowIds::clearPreempted() {
    SemaphoreGuard g(lock_);
    preempted_.clear();
}

// A window in use stays with its holder; the mark only keeps later allocations away from it. It
// outlasts release and ends with clearBad. The window need not be configured.
void ZvWindowIds::markBad(int window) {
    SemaphoreGuard g(lock_);
    bad_.insert(window);
}

void ZvWindowIds::clearBad(int window) {
    SemaphoreGuard g(lock_);
    bad_.erase(window);
}

std::vector<int> ZvWindowIds::badWindows() const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return std::vector<int>(bad_.begin(), bad_.end());
}

std::vector<int> ZvWindowIds::inUse() const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return std::vector<int>(used_.begin(), used_.end());
}

int ZvWindowIds::configuredCount() const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return static_cast<int>(configured_.size());
}

// ---- ZvSwitchTable

int ZvSwitchTable::compare(const ZvSwitchTable& o) const {
    return step_id == o.step_id && usage_index == o.usage_index && table_index == o.table_index ? 1 : 0;
}

void ZvSwitchTable::initTable(int tasks) {
    expected_ = tasks;
    // A negative count would become a huge size_t and make reserve throw, so it reserves nothing.
    // Reserving adds no entries: taskCount stays as it was.
    size_t n = tasks > 0 ? static_cast<size_t>(tasks) : 0;
    task_ids.reserve(n);
    windows.reserve(n);
}

// The columns are parallel: index k means the same task in each of them. A new column has to be
// added here, in mergeEntries and in route, both where it clears and in its two loops, or the
// indexes no longer match.
void ZvSwitchTable::appendTask(int taskId, const ZvAdapterUsage& u) {
    task_ids.push_back(taskId);
    windows.push_back(u.window);
    entry_a.push_back(u.a);
    entry_wide.push_back(u.wide);
    adapter_numbers.push_back(u.adapter_number);
    entry_d.push_back(u.d);
    entry_c.push_back(u.c);
    entry_text.push_back(u.text);
    interface_addresses.push_back(u.interface_address);
    entry_b.push_back(u.b);
    entry_e.push_back(u.e);
}

// The entry already present wins: a task known here keeps its window and adapter data even if the
// other table differs. Tasks 0, 1 merged with 1, 2 give 0, 1, 2, with task 1 unchanged.
void ZvSwitchTable::mergeEntries(const ZvSwitchTable& o) {
    for (size_t k = 0; k < o.task_ids.size(); ++k) {
        if (contains(task_ids, o.task_ids[k])) continue;
        ZvAdapterUsage u;
        u.window = o.windows[k];
        u.a = o.entry_a[k];
        u.wide = o.entry_wide[k];
        u.adapter_number = o.adapter_numbers[k];
        u.d = o.entry_d[k];
        u.c = o.entry_c[k];
        u.text = o.entry_text[k];
        u.interface_address = o.interface_addresses[k];
        u.b = o.entry_b[k];
        u.e = o.entry_e[k];
        appendTask(o.task_ids[k], u);
    }
}

void ZvSwitchTable::add(const ZvSwitchTable& other, int& count) {
    if (&other != this) mergeEntries(other);
    count = taskCount();
}

void ZvSwitchTable::add(const ZvSwitchTable& other, const string& from) {
    if (&other != this) mergeEntries(other);
    SemaphoreGuard g(lock_);
    // A report without a node name is counted every time, a named one only when the name is new:
    // reports from "n1", "n1" and "" count as 2.
    if (from.length() == 0 || reporters_.insert(std::string(from.c_str())).second) ++reported_;
}

void ZvSwitchTable::copyHeader(const ZvSwitchTable& t) {
    network_id = t.network_id;
    usage_index = t.usage_index;
    table_index = t.table_index;
    table_flag = t.table_flag;
    step_id = t.step_id;
    job_key = t.job_key;
    protocol = t.protocol;
    instance = t.instance;
    user_space = t.user_space;
    ip_mode = t.ip_mode;
}

string ZvSwitchTable::label() const {
    return string("(") + string(usage_index) + "," + string(table_index) + ")";
}

void ZvSwitchTable::displaySwitchTable() const {
    dprintfx(D_JOB, "Network table %s of step %s: network %llu, protocol %s, %s, instance %d, %d tasks.\n",
             label().c_str(), step_id.c_str(), static_cast<unsigned long long>(network_id), protocol.c_str(),
             ip_mode ? "IP" : "US", instance, taskCount());
    for (size_t k = 0; k < task_ids.size(); ++k)
        dprintfx(D_JOB, "    task %d: window %d, adapter %d, address %s\n", task_ids[k], windows[k],
                 adapter_numbers[k], interface_addresses[k].c_str());
}

// One function serves both directions, so the order of the calls is the wire format and both ends
// must agree on it. Header fields are decoded in place, so a table whose decoding failed must not
// be used.
int ZvSwitchTable::route(ZvStream& s) {
    if (!s.route(job_key) || !s.route(instance) || !routeU64(s, network_id) || !s.route(usage_index) ||
        !s.route(table_index) || !s.route(ip_mode) || !s.route(user_space) || !s.route(table_flag) ||
        !s.route(interface_kind) || !s.route(step_id) || !s.route(protocol))
        return 0;
    // When encoding this sends the table's own count; when decoding the value is replaced by the
    // one received.
    int n = taskCount();
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        // Checked before any entry is read, so a damaged count cannot make the columns grow past
        // 1048576 entries.
        if (n < 0 || n > kMaxTasks) return 0;
        // Decoding appends, so a table used before must first lose its old entries.
        task_ids.clear();
        windows.clear();
        entry_a.clear();
        entry_wide.clear();
        adapter_numbers.clear();
        entry_d.clear();
        entry_c.clear();
        entry_text.clear();
        interface_addresses.clear();
        entry_b.clear();
        entry_e.clear();
        for (int k = 0; k < n; ++k) {
            int t = 0;
            ZvAdapterUsage u;
            if (!s.route(t) || !s.route(u.window) || !s.route(u.a) || !routeU64(s, u.wide) ||
                !s.route(u.adapter_number) || !s.route(u.d) || !s.route(u.c) || !s.route(u.text) ||
                !s.route(u.interface_address) || !s.route(u.b) || !s.route(u.e))
                return 0;
            // Appended only once the whole entry has been read, so the columns keep equal lengths
            // even when the stream fails midway.
            appendTask(t, u);
        }
        return 1;
    }
    // The field order must match the decoding loop above; it differs from the order in which
    // ZvAdapterUsage declares its fields.
    for (size_t k = 0; k < task_ids.size(); ++k)
        if (!s.route(task_ids[k]) || !s.route(windows[k]) || !s.route(entry_a[k]) ||
            !routeU64(s, entry_wide[k]) || !s.route(adapter_numbers[k]) || !s.route(entry_d[k]) ||
            !s.route(entry_c[k]) || !s.route(entry_text[k]) || !s.route(interface_addresses[k]) ||
            !s.route(entry_b[k]) || !s.route(entry_e[k]))
            return 0;
    return 1;
}

void ZvSwitchTable::isLoaded(int v) {
    SemaphoreGuard g(lock_);
    loaded_ = v;
}
int ZvSwitchTable::isLoaded() const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return loaded_;
}
void ZvSwitchTable::isSent(int v) {
    SemaphoreGuard g(lock_);
    sent_ = v;
}
int ZvSwitchTable::isSent() const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return sent_;
}
// Counts what add received with a node name argument; the other add merges entries without
// changing this number.
int ZvSwitchTable::reportedChildren() const {
    SemaphoreGuard g(lock_, SemaphoreGuard::READ);
    return reported_;
}
