#include "command/Formats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command/CommandHelpers.h"

std::string AbbreviatedByteFormat2(long long bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    if (bytes < 0) bytes = 0;
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    char b[64];
    if (v == static_cast<double>(static_cast<long long>(v))) std::snprintf(b, sizeof b, "%lld %s", static_cast<long long>(v), units[u]);
    else std::snprintf(b, sizeof b, "%.3f %s", v, units[u]);
    return b;
}

std::string AbbreviatedByteFormat3(long long kilobytes) {
    if (kilobytes < 0) kilobytes = 0;
    if (kilobytes > (1LL << 52)) return AbbreviatedByteFormat2(1LL << 62);
    return AbbreviatedByteFormat2(kilobytes * 1024);
}

std::string FormatTimeLimit(long long s) {
    if (s < 0) return "undefined";
    char b[96];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld (%lld seconds)", s / 3600, (s / 60) % 60, s % 60, s);
    return b;
}

std::string FormatByteLimit(long long n) {
    if (n < 0) return "undefined";
    char b[96];
    std::snprintf(b, sizeof b, "%lld bytes (%s)", n, AbbreviatedByteFormat2(n).c_str());
    return b;
}

std::string FormatUnitLimit(long long n) {
    if (n < 0) return "undefined";
    return std::to_string(n);
}

long long AdjustSoftLimit64(long long hard, long long soft) {
    if (hard >= 0 && (soft < 0 || soft > hard)) return hard;
    return soft;
}

int AdjustSoftLimit32(int hard, int soft) { return static_cast<int>(AdjustSoftLimit64(hard, soft)); }

std::string VectorStringToChar4(const std::vector<std::string>& v, size_t limit) {
    std::string out;
    for (const std::string& t : v) {
        size_t add = t.size() + (out.empty() ? 0 : 1);
        if (limit > 0 && out.size() + add > limit) break;
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

std::string VectorStringToChar3(const std::vector<std::string>& v, int separate) {
    std::string out;
    const std::string sep = separate ? "\n" + std::string(22, ' ') : std::string();
    for (const std::string& t : v) {
        size_t add = t.size() + (out.empty() ? 0 : sep.size());
        if (out.size() + add > 8190) {
            if (Cmd_Debug) {
                outPrintf(0, 0, "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                outPrintf(0, 0, "%s\n", out.c_str());
            }
            break;
        }
        if (!out.empty()) out += sep;
        out += t;
    }
    return out;
}

const char* enum_to_string(RSetSupportType t) {
    switch (t) {
        case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
        case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
        case RSET_NONE: return "RSET_NONE";
    }
    return "RSET_NONE";
}

const char* enum_to_string(SmtStateType t) {
    switch (t) {
        case SMT_DISABLED: return "SMT_DISABLED";
        case SMT_ENABLED: return "SMT_ENABLED";
        case SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
        case SMT_PARTIAL: return "SMT_PARTIAL";
    }
    return "SMT_NOT_SUPPORT";
}

bool ZvResource::parse(const std::string& text) {
    size_t open = text.find('(');
    if (open == std::string::npos || open == 0 || text.back() != ')') return false;
    name = text.substr(0, open);
    long long a = 0, b = 0;
    int f = 0;
    if (std::sscanf(text.c_str() + open, "(%lld,%lld,%d)", &a, &b, &f) != 3) return false;
    initial = a;
    available = b;
    flags = f;
    return true;
}

int ZvResource::display(std::string& out) const {
    out = name;
    if (flags & 0x2) out += '+';
    if (flags & 0x4) out += '<';
    char b[64];
    std::snprintf(b, sizeof b, "(%lld,%lld)", available, initial);
    out += b;
    return flags & 0x6;
}
