/*
 * Answers the peer version through a replaceable function, whose atomic pointer is never null, so
 * the call needs no check.
 */
#include "route/PeerVersion.h"

#include <atomic>

#include "stream/ZvStream.h"

namespace {
int defaultSource() { return ZV_PROTOCOL_VERSION; }
std::atomic<int (*)()> g_source{&defaultSource};
}  // namespace

int zv_peer_version() { return g_source.load(std::memory_order_acquire)(); }

void zv_set_peer_version_source(int (*source)()) {
    g_source.store(source ? source : &defaultSource, std::memory_order_release);
}
