// One named stanza of the configuration (a machine, class, user, group, cluster,
// region, machine group or multicluster) with its settings in file order.
// Keywords are kept upper-case; values as written (after $(NAME) expansion once refined).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/zvstring.h"
#include "route/Element.h"  // ZV_Type: one numbering with the stanza types

// "ZV_ClassType" and so on for the stanza types; "ZV_UnknownType" for other values.
const char* type_to_string(ZV_Type t);
// Stanza type word used in configuration files ("class", "machine_group", ...).
const char* stanza_word(ZV_Type t);
// 1 and the type for a known stanza word (case-insensitive), else 0.
int stanza_type_from_word(const char* word, ZV_Type& t);

struct ZvSetting {
    string key;
    string value;
    int line = 0;  // line in its file; 0 when not read from a file
};

class ZvStanza {
public:
    ZvStanza(ZV_Type type, const string& name) : type_(type), name_(name) {}

    ZV_Type type() const { return type_; }
    const string& name() const { return name_; }
    bool isDefault() const { return name_ == "default"; }

    // The setting of this stanza alone (no defaults), or null. Key is case-insensitive;
    // lookups go through an index, so a stanza of many settings stays cheap.
    const ZvSetting* find(const char* key) const;
    // Sets or replaces a keyword's value.
    void set(const char* key, const string& value, int line = 0);
    const std::vector<ZvSetting>& settings() const { return settings_; }
    // Values may be changed in place; keys and the number of settings may not.
    std::vector<ZvSetting>& settings() { return settings_; }

    // Where the stanza header stood (empty file for stanzas not read from files).
    string file;
    int line = 0;

    // Same type, name, keys and values in the same order (lines are not compared).
    bool sameAs(const ZvStanza& o) const;

private:
    ZV_Type type_;
    string name_;
    std::vector<ZvSetting> settings_;
    std::unordered_map<std::string, size_t> index_;  // upper-case key -> position
};
