/*
 * Holds the release strings and formats them into the version line, either returned as a text or
 * sent to dprintfx.
 */
#include "base/version.h"

#include <cstring>

#include "base/dprintf.h"

const char* const ZV_RELEASE = "4.1.1.12";
const char* const ZV_BUILD_LEVEL = "zv41112";
const char* const ZV_BUILD_DATE = "2012/08/29";
const char* const ZV_PLATFORM = "RHEL  5.0";

const char* zv_base_name(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    // The result points into path and lives only as long as it; "/usr/bin/x" gives "x", a trailing
    // '/' gives an empty text.
    return slash ? slash + 1 : path;
}

string zv_version_text(const char* program) {
    return dprintfToBuf(1, 1, ZV_VERSION_FORMAT, zv_base_name(program), ZV_RELEASE, ZV_BUILD_LEVEL,
                        ZV_BUILD_DATE, ZV_PLATFORM, ZV_PROTOCOL_VERSION);
}

void zv_version_line(const char* program) {
    dprintfx(0x83, 1, 1, ZV_VERSION_FORMAT, zv_base_name(program), ZV_RELEASE, ZV_BUILD_LEVEL, ZV_BUILD_DATE,
             ZV_PLATFORM, ZV_PROTOCOL_VERSION);
}
