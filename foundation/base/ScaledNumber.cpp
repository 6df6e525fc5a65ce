/*
 * Converts between 64-bit integers and text with unit prefixes, in steps of 1024.
 */
#include "base/ScaledNumber.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zv {

// Trims blanks, lets strtod take the number and reads the rest as the suffix: "1.5GB" leaves "GB",
// then "G", and gives 1610612736. A blank between number and suffix is refused. out is written
// only on success.
bool ScaledNumber::parse(const std::string& text, int64_t& out) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    std::string t = text.substr(b, e - b + 1);
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str()) return false;
    std::string suffix(end);
    for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!suffix.empty() && suffix.back() == 'B') suffix.pop_back();
    double scale = 1;
    if (suffix.empty())
        scale = 1;
    else if (suffix == "K")
        scale = 1024.0;
    else if (suffix == "M")
        scale = 1024.0 * 1024;
    else if (suffix == "G")
        scale = 1024.0 * 1024 * 1024;
    else if (suffix == "T")
        scale = 1024.0 * 1024 * 1024 * 1024;
    else if (suffix == "P")
        scale = 1024.0 * 1024 * 1024 * 1024 * 1024;
    else
        return false;
    double r = v * scale;
    // strtod also accepts "inf" and "nan". The limit lies just below 2^63 (about 9.223e18), which
    // keeps llround within int64_t.
    if (!std::isfinite(r) || std::fabs(r) > 9.2e18) return false;
    out = static_cast<int64_t>(std::llround(r));
    return true;
}

std::string ScaledNumber::format(int64_t value, const std::string& units) {
    static const char* const kPrefix[] = {"", "K", "M", "G", "T", "P", "E"};
    double v = static_cast<double>(value);
    int i = 0;
    // 1536 is divided once, to 1.5, and prints as "1.5 KB" for units "B".
    while (std::fabs(v) >= 1024 && i < 6) {
        v /= 1024;
        ++i;
    }
    char buf[64];
    if (i == 0)
        std::snprintf(buf, sizeof buf, "%lld %s", static_cast<long long>(value), units.c_str());
    else
        std::snprintf(buf, sizeof buf, "%.1f %s%s", v, kPrefix[i], units.c_str());
    // Empty units leave a blank after a whole value, as in "500 ".
    std::string s(buf);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace zv
