/*
 * Streams a key range as its name followed by its start, giving up at the first item that fails,
 * and registers the allocator through which the context factory can create such an object by type
 * number.
 */
#include "model/JobKeySet.h"

#include <mutex>

#include "base/dprintf.h"
#include "stream/ZvStream.h"

int JobKeySet::routeFastPath(ZvStream& s) {
    static const char* const kFn = "virtual int JobKeySet::routeFastPath(ZvStream&)";
    if (!s.route(_name)) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), "_name",
                 150001L, kFn);
        return 0;
    }
    dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "_name", 150001L, kFn);
    if (!s.route(_job_key_range_start)) {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 "_job_key_range_start", 150002L, kFn);
        return 0;
    }
    dprintfx(0x400, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "_job_key_range_start", 150002L, kFn);
    return 1;
}

void JobKeySet::registerType() {
    static std::once_flag once;
    // The once_flag lets several threads call this; the allocator is still added a single time.
    std::call_once(once,
                   [] { ContextFactory::add_context_allocator(ZV_JOB_KEY_SET, &JobKeySet::createNew); });
}
