/*
 * Holds the fixed release texts and formats them, with the program's short name, into one line.
 */
#include "frame/Version.h"

#include <cstring>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

#ifndef ZV_BUILD_LEVEL
#define ZV_BUILD_LEVEL "zv41112"
#endif

namespace zv {

const char* const kRelease = "4.1.1.12";
const char* const kBuildLevel = ZV_BUILD_LEVEL;
const char* const kBuildDate = "2012/08/29";
const char* const kPlatform = "RHEL  5.0";

const char* baseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    // Points into path, nothing is copied: "/usr/bin/x" gives "x", a trailing slash an empty
    // string.
    return slash ? slash + 1 : path;
}

string zv_version_line(const char* program) {
    return dprintfToBuf(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", baseName(program), kRelease, kBuildLevel,
                        kBuildDate, kPlatform, ZV_PROTOCOL_VERSION);
}

}  // namespace zv
