// Protocol version of the peer that the calling thread serves, for encoders that
// write older forms. The source is replaceable: the machine registry installs one
// that reads the thread's peer machine; the default answers ZV_PROTOCOL_VERSION.
#pragma once

// The current thread's peer version (ZV_PROTOCOL_VERSION when nothing is known).
int zv_peer_version();

// Installs the source zv_peer_version asks; null restores the default. Thread-safe.
void zv_set_peer_version_source(int (*source)());
