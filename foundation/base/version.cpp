#include "base/version.h"

#include <cstring>
#include <sys/utsname.h>

#include "base/dprintf.h"

#ifndef ZV_BUILD_ID
#define ZV_BUILD_ID "local"
#endif
#ifndef ZV_BUILD_DATE
#define ZV_BUILD_DATE "unknown"
#endif

namespace {
const char* base_name(const char* program) {
    if (!program) return "";
    const char* slash = std::strrchr(program, '/');
    return slash ? slash + 1 : program;
}
}  // namespace

string zv_os_label() {
    struct utsname u;
    if (::uname(&u) != 0) return string("unknown");
    return string(u.sysname) + " " + u.release;
}

string zv_version_text(const char* program) {
    string os = zv_os_label();
    return dprintfToBuf(1, 1, ZV_VERSION_FORMAT, base_name(program), ZV_VERSION, ZV_BUILD_ID, ZV_BUILD_DATE,
                        os.c_str(), ZV_PROTOCOL_VERSION);
}

void zv_version_line(const char* program) {
    string os = zv_os_label();
    dprintfx(0x83, 1, 1, ZV_VERSION_FORMAT, base_name(program), ZV_VERSION, ZV_BUILD_ID, ZV_BUILD_DATE,
             os.c_str(), ZV_PROTOCOL_VERSION);
}
