// The checkpoint component's library, loaded by the starter at run time to halt a
// step's checkpointed tasks. The path is the PELK_LIBRARY setting (default
// "/opt/pelk/lib64/libpelk.so"). Single-threaded: loaded, used and closed within
// one operation of the starter's dispatcher.
#pragma once

#include "base/zvstring.h"

class ZvError;

struct PelkStatus {
    const char* status;
    const char* detail;
};

namespace pelk {

constexpr const char* kDefaultLibrary = "/opt/pelk/lib64/libpelk.so";

// Loads the library and resolves pelk_halt and pelk_checkpoint. Throws a ZvError
// (2512-027 when the load fails, 2512-713 naming a missing symbol; the handle
// stays open then, and closeLibrary closes it).
void loadLibrary(const string& program, const string& path);
void closeLibrary();
// The halt entry (null when the library is not loaded, or its answer).
PelkStatus* halt(const char* jobId);

}  // namespace pelk
