// Sizes with unit suffixes: "750M", "1.5G", "2048", "10KB" (binary multiples, an
// optional trailing B, any case), and their human-readable form ("750.0 MB").
#pragma once

#include <cstdint>
#include <string>

namespace zv {

struct ScaledNumber {
    // The value of text; false when it does not parse (negative numbers parse).
    static bool parse(const std::string& text, int64_t& out);
    // value with units ("B" gives "1.5 KB"; empty units give "1.5 K"); values below
    // 1024 stay whole.
    static std::string format(int64_t value, const std::string& units);
};

}  // namespace zv
