// Bounds of a configuration, one set for the writer (the parser behind the
// configurator) and the readers (the buffer decoders), and the bounded reading of
// the files a configuration comes from. A reader never takes more than the ceilings
// below; the writer refuses, naming file and line, anything past the settings of the
// master configuration file, which may only lower them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/zvstring.h"

namespace zv {

// Stanza names and keywords.
inline constexpr uint32_t kMaxConfigName = 4096;
// One value after $(NAME) expansion: the readers' string bound.
inline constexpr uint32_t kMaxConfigValue = 16u << 20;
// The whole configuration: file bytes, and all values once expanded.
inline constexpr uint64_t kMaxConfigTotal = 1ull << 30;
// Defaults of the master file's "ZorvConfigMaxValueSize" and "ZorvConfigMaxSize".
inline constexpr uint32_t kDefaultConfigValue = 1u << 20;
inline constexpr uint64_t kDefaultConfigTotal = 64ull << 20;
// $(NAME) references followed inside one another.
inline constexpr int kMaxConfigNesting = 16;

struct ConfigLimits {
    uint64_t maxValue = kDefaultConfigValue;
    uint64_t maxTotal = kDefaultConfigTotal;
};

// Reads a whole configuration file: a regular file (opened without blocking, so a
// FIFO cannot hold the caller) of at most maxBytes. 1 with the bytes in text; 0 with
// the reason in why ("is not a regular file", "read error: ...", "is larger than N
// bytes", or the open error).
int readConfigFile(const char* path, uint64_t maxBytes, std::string& text, string& why);

}  // namespace zv
