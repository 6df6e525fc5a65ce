// Loading of the checkpoint component's library and its entry points.
#include "PelkLibrary.h"

#include <dlfcn.h>

#include "base/dprintf.h"
#include "base/zverror.h"

namespace {
void* g_handle = nullptr;
using HaltFn = PelkStatus* (*)(const char*);
using CheckpointFn = int (*)(const char*, const char*, int);
HaltFn g_halt = nullptr;
CheckpointFn g_checkpoint = nullptr;
}  // namespace

namespace pelk {

void loadLibrary(const string& program, const string& path) {
    ::dlerror();
    // With lazy binding the library's own undefined functions are looked up at their first call,
    // so a missing one does not make this load fail.
    g_handle = ::dlopen(path.c_str(), RTLD_LAZY);
    if (!g_handle) {
        const char* why = ::dlerror();
        throw ZvError(0x80000082, 1, nullptr, 1, 19,
                      "%1$s: 2512-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n",
                      program.c_str(), path.c_str(), "", 0, why ? why : "");
    }
    auto resolve = [&](const char* symbol) {
        void* f = ::dlsym(g_handle, symbol);
        // A symbol's address may be null without an error, so failure is judged by dlerror and not
        // by the pointer. The dlerror call at the top of loadLibrary dropped older text, so what
        // is found here belongs to this dlsym.
        if (const char* why = ::dlerror())
            throw ZvError(
                0x80000082, 1, nullptr, 1, 152,
                "%1$s: 2512-713 Dynamic symbol %2$s not found in library %3$s. error was \"%4$s\"\n",
                program.c_str(), symbol, path.c_str(), why);
        return f;
    };
    g_halt = reinterpret_cast<HaltFn>(resolve("pelk_halt"));
    g_checkpoint = reinterpret_cast<CheckpointFn>(resolve("pelk_checkpoint"));
}

void closeLibrary() {
    // A second call finds a null handle and does nothing. The entry pointers are cleared with the
    // handle because they point into the closed library.
    if (!g_handle) return;
    ::dlclose(g_handle);
    g_handle = nullptr;
    g_halt = nullptr;
    g_checkpoint = nullptr;
}

PelkStatus* halt(const char* jobId) { return g_halt ? g_halt(jobId) : nullptr; }

}  // namespace pelk
