/*
 * Turns sizes, limits, string lists and resource descriptions into the text of listings. The limit
 * formatters share one convention, that a negative value is undefined, while the byte formatters
 * count negatives as zero. Resource text is first parsed into fields and then printed from them;
 * memory amounts pass through the kilobyte formatter into the byte formatter, with a cap at each
 * conversion that could overflow.
 */
#include "command/Formats.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command/CommandHelpers.h"

// The value is divided by 1024 until it drops below that or reaches the last unit. Whole results
// print without decimals: 2048 gives "2 kb", 1536 gives "1.500 kb".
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
    if (v == static_cast<double>(static_cast<long long>(v)))
        std::snprintf(b, sizeof b, "%lld %s", static_cast<long long>(v), units[u]);
    else
        std::snprintf(b, sizeof b, "%.3f %s", v, units[u]);
    return b;
}

std::string AbbreviatedByteFormat3(long long kilobytes) {
    if (kilobytes < 0) kilobytes = 0;
    // 2^52 kilobytes is 2^62 bytes, which still fits; anything larger is shown as 2^62 bytes, "4
    // eb", instead of overflowing the multiplication.
    if (kilobytes > (1LL << 52)) return AbbreviatedByteFormat2(1LL << 62);
    return AbbreviatedByteFormat2(kilobytes * 1024);
}

// Hours are not folded into days: 90000 gives "25:00:00 (90000 seconds)".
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

// A soft limit may not exceed a defined hard one, and an undefined soft limit takes its value:
// hard 100 turns soft -1 or 200 into 100. With an undefined hard limit the soft one stands.
long long AdjustSoftLimit64(long long hard, long long soft) {
    if (hard >= 0 && (soft < 0 || soft > hard)) return hard;
    return soft;
}

// The result is one of the two int arguments, so narrowing it back loses nothing.
int AdjustSoftLimit32(int hard, int soft) { return static_cast<int>(AdjustSoftLimit64(hard, soft)); }

std::string VectorStringToChar4(const std::vector<std::string>& v, size_t limit) {
    std::string out;
    for (const std::string& t : v) {
        size_t add = t.size() + (out.empty() ? 0 : 1);
        // The first word that does not fit ends the list, even if a later one would. With limit 5,
        // "ab", "cd" and "e" give "ab cd"; a limit of 0 means none.
        if (limit > 0 && out.size() + add > limit) break;
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

std::string VectorStringToChar3(const std::vector<std::string>& v, int separate) {
    std::string out;
    // Separated items each start a new line indented by 22 blanks; otherwise they are joined with
    // nothing between them.
    const std::string sep = separate ? "\n" + std::string(22, ' ') : std::string();
    for (const std::string& t : v) {
        size_t add = t.size() + (out.empty() ? 0 : sep.size());
        // Items are kept or dropped whole, so the text never exceeds 8190 characters and no item
        // is cut in the middle.
        if (out.size() + add > 8190) {
            if (Cmd_Debug) {
                outPrintf(
                    0, 0,
                    "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                outPrintf(0, 0, "%s\n", out.c_str());
            }
            break;
        }
        if (!out.empty()) out += sep;
        out += t;
    }
    return out;
}

std::string FormatExpression2(const std::string& expression) {
    std::string out;
    bool blank = false;
    for (char c : expression) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing blanks vanish and inner runs shrink to one.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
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

// The available amount is printed before the initial one, the reverse of the order parse reads:
// "cpus(8,3,2)" displays as "cpus+(3,8)" and returns 2.
int ZvResource::display(std::string& out) const {
    out = name;
    if (flags & 0x2) out += '+';
    if (flags & 0x4) out += '<';
    char b[64];
    std::snprintf(b, sizeof b, "(%lld,%lld)", available, initial);
    out += b;
    return flags & 0x6;
}

bool ZvResourceReq::parse(const std::string& text) {
    size_t open = text.find('(');
    if (open == std::string::npos || open == 0 || text.size() < open + 3 || text.back() != ')') return false;
    const char* digits = text.c_str() + open + 1;
    char* end = nullptr;
    // strtoull would accept blanks and a sign, and would wrap "-1" to a huge amount, so the first
    // character must be a digit.
    if (*digits < '0' || *digits > '9') return false;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    unsigned long long a = std::strtoull(digits, &end, 10);
    if (errno || end != text.c_str() + text.size() - 1) return false;
    name = text.substr(0, open);
    amount = a;
    return true;
}

bool ZvResourceReq::isMemory(const std::string& n) {
    for (const char* m : {"ConsumableMemory", "ConsumableVirtualMemory", "ConsumableLargePageMemory"})
        if (::strcasecmp(n.c_str(), m) == 0) return true;
    return false;
}

std::string& ZvResourceReq::format(std::string& out) const {
    out += ' ';
    out += name;
    out += '(';
    if (isMemory(name)) {
        // Megabytes, kept within what the kilobyte form takes.
        unsigned long long mb = amount > (1ULL << 40) ? (1ULL << 40) : amount;
        // With the cap at 2^40 megabytes the product is at most 2^50 kilobytes, within the
        // formatter's range. An amount of 512 prints as "512 mb".
        out += AbbreviatedByteFormat3(static_cast<long long>(mb) * 1024);
    } else {
        out += std::to_string(amount);
    }
    out += ')';
    return out;
}

std::string FormatResourceReqs(const std::vector<string>& reqs) {
    std::string out;
    ZvResourceReq r;
    for (size_t i = 0; i < reqs.size(); ++i) {
        bool repeated = false;
        // Repeats are found by exact text, and the first occurrence keeps its place; entries that
        // do not parse are left out silently.
        for (size_t k = 0; k < i && !repeated; ++k) repeated = reqs[k] == reqs[i];
        if (!repeated && r.parse(std::string(reqs[i].c_str(), reqs[i].length()))) r.format(out);
    }
    // Each formatted request begins with a blank, so the joined text is trimmed before it is
    // returned.
    size_t b = out.find_first_not_of(" \t\n");
    if (b == std::string::npos) return std::string();
    size_t e = out.find_last_not_of(" \t\n");
    return out.substr(b, e - b + 1);
}
