/*
 * Formats the shared trace line, passing name, count and label to dprintfx.
 */
#include "sync/RefCounted.h"

#include "base/dprintf.h"

namespace zv {

void RefTrace::printNamed(const RefTrace& t, bool up, int count, const char* label) {
    dprintfx(t.flag, up ? t.up : t.down, t.name.c_str(), count, labelText(label));
}

}  // namespace zv
