// Configuration reading, the segment and the configurator raise their failures as
// ZvError* (base/zverror.h): one text, already formatted, that names the program and
// (for files) the line. Whoever catches the error owns it and deletes it.
#pragma once

#include <memory>

#include "base/dprintf.h"
#include "base/zverror.h"
#include "base/zvstring.h"

namespace zv {

// Owner of a caught error.
using ErrorHold = std::unique_ptr<ZvError>;

// A new error holding text (printed as given), caused by previous (may be null).
inline ZvError* configError(const string& text, ZvError* previous = nullptr) {
    return new ZvError(D_ALWAYS, 1, previous, "%s", text.c_str());
}

[[noreturn]] inline void throwConfigError(const string& text) { throw configError(text); }

}  // namespace zv
