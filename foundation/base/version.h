// The version line that every program prints for -v: program (base name),
// release, build level, build date, platform label and protocol number.
#pragma once

#include "base/zvstring.h"

// Protocol number of the system's transactions.
constexpr int ZV_PROTOCOL_VERSION = 212;

// Default text of the version line (catalogue set 1, number 1).
#define ZV_VERSION_FORMAT "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"

extern const char* const ZV_RELEASE;
extern const char* const ZV_BUILD_LEVEL;
extern const char* const ZV_BUILD_DATE;
extern const char* const ZV_PLATFORM;

// The text after the last '/' of path (all of it when there is none).
const char* zv_base_name(const char* path);
// The version line of program (its base name is used), newline included.
string zv_version_text(const char* program);
// Prints the version line on the default printer (flags 0x83, catalogue set 1, number 1).
void zv_version_line(const char* program);
