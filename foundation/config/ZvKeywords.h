// The table of configuration keywords the programs read, with the kind of value each
// holds and the default it takes when neither its stanza nor the type's "default"
// stanza sets it. Global keywords belong to the local cluster stanza (ZV_ClusterType).
// Every keyword a program reads has a row (tests/config/test_keywords.cpp keeps it so).
#pragma once

#include <vector>

#include "config/ZvStanza.h"

// How a keyword's value is read: text, a decimal (or 0x) number, a boolean, or words
// separated by blanks or commas.
enum class ZvKeywordKind { Text, Number, Flag, List };

struct ZvKeyword {
    ZV_Type type;
    const char* name;
    ZvKeywordKind kind;
    const char* deflt;  // "" when the keyword has no default
    const char* meaning;
};

const std::vector<ZvKeyword>& zv_keywords();
// The entry for a keyword of a stanza type, or null.
const ZvKeyword* zv_find_keyword(ZV_Type type, const char* name);
// The table's default of a keyword with $(NAME) replaced by the global defaults
// (what a program without a configuration takes); "" without a row.
string zv_keyword_default(ZV_Type type, const char* name);
