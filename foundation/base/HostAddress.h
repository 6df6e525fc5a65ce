// Configured addresses of machine names: a machine stanza's ADDRESS setting is the
// address its name resolves to (several machines may then live on one host, each
// in its own network namespace). Filled from the configuration when it becomes
// current; consulted by connections and by machine address resolution before the
// system resolver. Thread-safe.
#pragma once

#include <map>

#include "base/zvstring.h"

namespace zv {
// Replaces the whole table (names compared without case).
void setHostAddresses(const std::map<std::string, std::string>& byName);
// The configured address of name, or "" when it has none.
string configuredAddress(const char* name);
// The configured address when there is one, else name itself.
string connectAddress(const char* name);
// The process's own machine name when set (the frame's -N option); "" otherwise,
// and the host name is used.
void setOwnMachineName(const string& name);
string ownMachineName();
}  // namespace zv
