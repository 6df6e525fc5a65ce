// The table of configuration keywords the programs read, with the default each one
// takes when neither its stanza nor the type's "default" stanza sets it.
// Global keywords belong to the local cluster stanza (type ZV_ClusterType).
#pragma once

#include <vector>

#include "config/ZvStanza.h"

struct ZvKeyword {
    ZV_Type type;
    const char* name;
    const char* deflt;    // "" when the keyword has no default
    const char* meaning;
};

const std::vector<ZvKeyword>& zv_keywords();
// The entry for a keyword of a stanza type, or null.
const ZvKeyword* zv_find_keyword(ZV_Type type, const char* name);
