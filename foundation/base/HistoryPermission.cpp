/*
 * Reads the whole setting as octal: "640" gives 0640, while "64x" and "1000" give 0660.
 */
#include "base/HistoryPermission.h"

#include <cstdlib>

int CheckSetHistoryPermission(const string& setting) {
    if (setting.empty()) return 0660;
    char* end = nullptr;
    long v = std::strtol(setting.c_str(), &end, 8);
    if (!end || *end != '\0' || v < 0 || v > 0777) return 0660;
    return static_cast<int>(v);
}
