// Loading the switch adapter layer's module.
#include "SwitchAdapters.h"

#include <dlfcn.h>

#include "base/dprintf.h"

// Loads a shared module and asks its entry function for the adapter layer; a null or empty path
// gives null without a log line.
SwitchAdapterLayer* SwitchAdapterLayer::load(const char* path) {
    if (!path || !*path) return nullptr;
    // RTLD_NOW makes unresolved functions fail here, not at a later call.
    void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        dprintfx(D_ALWAYS, "Cannot load the switch adapter layer %s: %s\n", path, ::dlerror());
        return nullptr;
    }
    using Entry = SwitchAdapterLayer* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(lib, kEntry));
    SwitchAdapterLayer* layer = entry ? entry() : nullptr;
    if (!layer) dprintfx(D_ALWAYS, "The switch adapter layer %s has no entry %s.\n", path, kEntry);
    return layer;
}
