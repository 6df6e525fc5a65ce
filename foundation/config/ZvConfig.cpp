/*
 * Holds the stanza trees and answers lookups on them. The trees own the stanzas, while mclusters_
 * and this_cluster only point into them, so those pointers must go when the stanzas do. value does
 * the layered lookup, and the integer, boolean and list readers build on it. makeCurrent publishes
 * the configuration through process-wide state, so it belongs after the stanzas are filled. The
 * master record is loaded on first use and names the file to parse.
 */
#include "config/ZvConfig.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "config/ZvConfigDB.h"
#include "config/ZvConfigError.h"
#include "config/ZvKeywords.h"

ZvStanza* ZvConfig::this_cluster = nullptr;
int ZvConfig::global_config_count = 0;
int ZvConfig::configurator_startup = 0;
int ZvConfig::configurator_force_parse = 0;

ZvConfig::ZvConfig() = default;

ZvConfig::~ZvConfig() {
    ZvStanza* own = cluster();
    // Withdraws only this object's own pointer; if another configuration has been made current
    // since, that one stays in place.
    if (own && this_cluster == own) this_cluster = nullptr;
}

void ZvConfig::makeCurrent() {
    this_cluster = cluster();
    std::map<std::string, std::string> addresses;
    for (ZvStanza* m : stanzas(ZV_MachineType)) {
        if (m->isDefault()) continue;
        string a = value(m, "ADDRESS");
        if (a.length()) addresses[m->name().c_str()] = a.c_str();
    }
    // The other clusters' hosts (a machine stanza's ADDRESS wins).
    for (ZvStanza* m : mclusters_)
        for (const string& w : listValue(m, "HOST_ADDRESSES")) {
            std::string word(w.c_str());
            size_t eq = word.find('=');
            // Takes only words with text on both sides of the "=": "a", "=b" and "a=" are skipped.
            if (eq == std::string::npos || eq == 0 || eq + 1 == word.size()) continue;
            // emplace never overwrites, so a machine's ADDRESS stays, and among clusters the first
            // to name a host wins.
            addresses.emplace(word.substr(0, eq), word.substr(eq + 1));
        }
    zv::setHostAddresses(addresses);
    ++global_config_count;
}

ZvStanza* ZvConfig::get_stanza(const string& name, ZV_Type type) const {
    auto t = trees_.find(type);
    if (t == trees_.end()) return nullptr;
    auto s = t->second.find(name);
    return s == t->second.end() ? nullptr : s->second.get();
}

ZvStanza* ZvConfig::add_stanza(const string& name, ZV_Type type) {
    if (ZvStanza* s = get_stanza(name, type)) return s;
    auto p = std::make_unique<ZvStanza>(type, name);
    ZvStanza* raw = p.get();
    trees_[type][name] = std::move(p);
    // The tree sorts by name, so this vector is what keeps the order of adding. A repeated name
    // has returned above and is not appended twice.
    if (type == ZV_MClusterType) mclusters_.push_back(raw);
    return raw;
}

std::vector<ZvStanza*> ZvConfig::stanzas(ZV_Type type) const {
    std::vector<ZvStanza*> out;
    auto t = trees_.find(type);
    if (t != trees_.end())
        for (const auto& e : t->second) out.push_back(e.second.get());
    return out;
}

void ZvConfig::clearStanzas() {
    // Must come before the trees are cleared, because cluster() finds the stanza in them.
    if (this_cluster && this_cluster == cluster()) this_cluster = nullptr;
    mclusters_.clear();
    trees_.clear();
    globalNonExpandableConfigStrings.clear();
    globalExpandableConfigStrings.clear();
    sourceFiles.clear();
    parsedBytes_ = 0;
}

zv::ConfigLimits ZvConfig::limits() const { return master_ ? master_->limits : zv::ConfigLimits(); }

string ZvConfig::value(const ZvStanza* s, const char* key) const {
    if (s) {
        // A setting that is present ends the search even when its value is empty.
        if (const ZvSetting* v = s->find(key)) return v->value;
        if (!s->isDefault())
            if (const ZvStanza* d = get_stanza("default", s->type()))
                if (const ZvSetting* v = d->find(key)) return v->value;
        if (const ZvKeyword* k = zv_find_keyword(s->type(), key)) return expandDefault(k->deflt, 0);
        return string();
    }
    return string();
}

// A keyword table default may name global settings as $(NAME); they are replaced
// by the global values (their own defaults included), a few levels deep.
string ZvConfig::expandDefault(const char* text, int depth) const {
    string out;
    const char* p = text;
    while (*p) {
        const char* open = std::strstr(p, "$(");
        const char* close = open ? std::strchr(open + 2, ')') : nullptr;
        // The depth limit stops defaults that name each other in a circle: at depth 5 the text is
        // copied with its references unexpanded.
        if (!open || !close || depth > 4) {
            out += p;
            break;
        }
        out.append(p, static_cast<size_t>(open - p));
        std::string name(open + 2, static_cast<size_t>(close - open - 2));
        ZvStanza* c = cluster();
        // With global A set to x, "$(A)/log" becomes "x/log". A set value goes in as written,
        // without further expansion, and a name that is neither set nor in the table adds nothing.
        const ZvSetting* v = c ? c->find(name.c_str()) : nullptr;
        if (v)
            out += v->value;
        else if (const ZvKeyword* k = zv_find_keyword(ZV_ClusterType, name.c_str()))
            out += expandDefault(k->deflt, depth + 1);
        p = close + 1;
    }
    return out;
}

int ZvConfig::intValue(const ZvStanza* s, const char* key) const {
    string d = s ? zv_keyword_default(s->type(), key) : string();
    // value already falls back to the table, so this fallback matters for a setting that is
    // present but not a number, such as "abc".
    return intValue(s, key, d.isint() ? d.toint() : 0);
}

int ZvConfig::intValue(const ZvStanza* s, const char* key, int fallback) const {
    string v = value(s, key);
    if (v.empty() || !v.isint()) return fallback;
    return v.toint();
}

bool ZvConfig::boolValue(const ZvStanza* s, const char* key) const {
    string v = value(s, key);
    return strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0 || v == "1";
}

std::vector<string> ZvConfig::listValue(const ZvStanza* s, const char* key) const {
    std::vector<string> out;
    string v = value(s, key);
    string cur;
    // Runs one step past the end with a made-up blank, which flushes the last word. Separators in
    // a row add no empty words: "a, b" gives "a" and "b".
    for (int i = 0; i <= v.length(); ++i) {
        char c = i < v.length() ? v[i] : ' ';
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

ZvMasterConfig* ZvConfig::masterConfig() {
    // A failed load leaves master_ null, so the next call tries the file again.
    if (!master_) loadMasterConfig(ZvMasterConfig::defaultPath());
    return master_.get();
}

int ZvConfig::loadMasterConfig(const char* path) {
    auto m = std::make_unique<ZvMasterConfig>();
    string err;
    if (!m->load(path, err)) {
        masterError_ = err;
        // A failure also drops a record loaded earlier, so pointers got from masterConfig() do not
        // outlive a reload.
        master_.reset();
        return 0;
    }
    masterError_.clear();
    master_ = std::move(m);
    return 1;
}

int ZvConfig::getRawConfigFromFiles() {
    ZvMasterConfig* m = masterConfig();
    // The throw keeps a null m from reaching the next line.
    if (!m) zv::throwConfigError(string::format("%s: %s\n", dprintf_command(), masterError_.c_str()));
    return parseFile(m->configFile);
}

bool ZvConfig::sameAs(const ZvConfig& o) const {
    static const ZV_Type kinds[] = {ZV_ClassType,   ZV_ClusterType,  ZV_GroupType,        ZV_UserType,
                                    ZV_MachineType, ZV_MClusterType, ZV_MachineGroupType, ZV_RegionType};
    for (ZV_Type t : kinds) {
        auto a = stanzas(t), b = o.stanzas(t);
        // Both lists are in name order, so equal configurations pair up by index; the size check
        // keeps b[i] in range.
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!a[i]->sameAs(*b[i])) return false;
    }
    // The trees cannot show a difference in multicluster order, so the vectors are compared by
    // name as well.
    if (mclusters_.size() != o.mclusters_.size()) return false;
    for (size_t i = 0; i < mclusters_.size(); ++i)
        if (mclusters_[i]->name() != o.mclusters_[i]->name()) return false;
    return true;
}
