/*
 * Maps stanza types to names and words through one table, and keeps a stanza's settings in a
 * vector with an index beside it. The vector holds the file order; index_ maps an upper-case key
 * to its position there, and find and set both go through it. Positions therefore have to stay
 * valid: settings are appended, never moved or removed.
 */
#include "config/ZvStanza.h"

#include <strings.h>

#include <cctype>

namespace {
struct TypeName {
    ZV_Type type;
    const char* name;
    const char* word;
};
const TypeName kTypes[] = {
    {ZV_ClassType, "ZV_ClassType", "class"},
    {ZV_ClusterType, "ZV_ClusterType", "cluster"},
    {ZV_GroupType, "ZV_GroupType", "group"},
    {ZV_UserType, "ZV_UserType", "user"},
    {ZV_MachineType, "ZV_MachineType", "machine"},
    {ZV_MClusterType, "ZV_MClusterType", "multicluster"},
    {ZV_MachineGroupType, "ZV_MachineGroupType", "machine_group"},
    {ZV_RegionType, "ZV_RegionType", "region"},
};
}  // namespace

const char* type_to_string(ZV_Type t) {
    for (const auto& e : kTypes)
        if (e.type == t) return e.name;
    return "ZV_UnknownType";
}

const char* stanza_word(ZV_Type t) {
    for (const auto& e : kTypes)
        if (e.type == t) return e.word;
    return "unknown";
}

int stanza_type_from_word(const char* word, ZV_Type& t) {
    // "Machine_Group" gives ZV_MachineGroupType. For an unknown word t keeps the value it had.
    for (const auto& e : kTypes)
        if (strcasecmp(word, e.word) == 0) {
            t = e.type;
            return 1;
        }
    return 0;
}

namespace {
std::string upper(const char* key) {
    std::string k(key ? key : "");
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
}
}  // namespace

const ZvSetting* ZvStanza::find(const char* key) const {
    auto it = index_.find(upper(key));
    return it == index_.end() ? nullptr : &settings_[it->second];
}

void ZvStanza::set(const char* key, const string& value, int line) {
    std::string k = upper(key);
    auto it = index_.find(k);
    if (it != index_.end()) {
        // A repeated keyword keeps its first position; the last value and line win.
        settings_[it->second].value = value;
        settings_[it->second].line = line;
        return;
    }
    ZvSetting s;
    s.key = string(k.data(), k.size());
    s.value = value;
    s.line = line;
    // The size before push_back is the position the new setting will get.
    index_.emplace(std::move(k), settings_.size());
    settings_.push_back(std::move(s));
}

bool ZvStanza::sameAs(const ZvStanza& o) const {
    // Order counts: the same settings in another order are a different stanza.
    if (type_ != o.type_ || name_ != o.name_ || settings_.size() != o.settings_.size()) return false;
    for (size_t i = 0; i < settings_.size(); ++i)
        if (settings_[i].key != o.settings_[i].key || settings_[i].value != o.settings_[i].value)
            return false;
    return true;
}
