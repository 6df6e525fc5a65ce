// The version line every program prints for -v.
#pragma once

#include "base/zvstring.h"

namespace zv {

// Release, build identifier, build date and platform label of this build.
extern const char* const kRelease;
extern const char* const kBuildLevel;
extern const char* const kBuildDate;
extern const char* const kPlatform;

// "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n" with the program's short name (the text
// after the last '/' of program), the release, build identifier, build date,
// platform label and the protocol number; catalogue set 1 number 1.
string zv_version_line(const char* program);

// The text after the last '/' of path (all of it when there is none).
const char* baseName(const char* path);

}  // namespace zv
