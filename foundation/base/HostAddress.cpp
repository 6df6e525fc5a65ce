#include "base/HostAddress.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {
std::mutex g_lock;
std::map<std::string, std::string> g_table;
std::string g_own;

std::string lower(const char* s) {
    std::string r(s ? s : "");
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}
}  // namespace

namespace zv {

void setHostAddresses(const std::map<std::string, std::string>& byName) {
    std::map<std::string, std::string> t;
    for (const auto& [k, v] : byName)
        if (!v.empty()) t[lower(k.c_str())] = v;
    std::lock_guard<std::mutex> g(g_lock);
    g_table.swap(t);
}

string configuredAddress(const char* name) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_table.empty()) return string("");
    auto it = g_table.find(lower(name));
    return it == g_table.end() ? string("") : string(it->second.c_str());
}

string connectAddress(const char* name) {
    string a = configuredAddress(name);
    return a.length() ? a : string(name ? name : "");
}

void setOwnMachineName(const string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    g_own = name.c_str();
}

string ownMachineName() {
    std::lock_guard<std::mutex> g(g_lock);
    return string(g_own.c_str());
}

}  // namespace zv
