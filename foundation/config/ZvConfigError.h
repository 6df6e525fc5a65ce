// Configuration reading, the segment and the configurator raise their failures as
// ZvError values (base/zverror.h): one text, already formatted, that names the program
// and (for files) the line. Callers catch them by reference.
#pragma once

#include "base/dprintf.h"
#include "base/zverror.h"
#include "base/zvstring.h"

namespace zv {

// An error holding text (printed as given), caused by previous (taken over; may be null).
inline ZvError configError(const string& text, ZvError* previous = nullptr) {
    return ZvError(D_ALWAYS, 1, previous, "%s", text.c_str());
}

[[noreturn]] inline void throwConfigError(const string& text) { throw configError(text); }

}  // namespace zv
