/*
 * Keeps one process-wide table of configured machine addresses, and the process's own machine
 * name, behind a single mutex. Names are folded to lower case both when stored and when looked up,
 * and an empty string stands for no entry.
 */
#include "base/HostAddress.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {
// Function-local, so that code running during static initialisation finds them made.
struct Table {
    std::mutex lock;
    // Lower-case name -> (name as configured, address).
    std::map<std::string, std::pair<std::string, std::string>> byName;
    std::string own;
};
Table& table() {
    static Table t;
    return t;
}

std::string lower(const char* s) {
    std::string r(s ? s : "");
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}
}  // namespace

namespace zv {

// Builds the new map before taking the lock and swaps it in, so readers see either the old table
// or the new one. Entries with an empty address are dropped.
void setHostAddresses(const std::map<std::string, std::string>& byName) {
    std::map<std::string, std::pair<std::string, std::string>> t;
    for (const auto& [k, v] : byName)
        if (!v.empty()) t[lower(k.c_str())] = {k, v};
    Table& T = table();
    std::lock_guard<std::mutex> g(T.lock);
    T.byName.swap(t);
}

string configuredAddress(const char* name) {
    Table& T = table();
    std::lock_guard<std::mutex> g(T.lock);
    if (T.byName.empty()) return string("");
    auto it = T.byName.find(lower(name));
    return it == T.byName.end() ? string("") : string(it->second.second.c_str());
}

// Scans the entries, since the map is keyed by name. When machines share an address, the first by
// lower-case name is returned; the address must match exactly.
string configuredName(const char* addr) {
    Table& T = table();
    std::lock_guard<std::mutex> g(T.lock);
    for (const auto& [key, entry] : T.byName)
        if (addr && entry.second == addr) return string(entry.first.c_str());
    return string("");
}

string connectAddress(const char* name) {
    string a = configuredAddress(name);
    return a.length() ? a : string(name ? name : "");
}

void setOwnMachineName(const string& name) {
    Table& T = table();
    std::lock_guard<std::mutex> g(T.lock);
    T.own = name.c_str();
}

string ownMachineName() {
    Table& T = table();
    std::lock_guard<std::mutex> g(T.lock);
    return string(T.own.c_str());
}

}  // namespace zv
