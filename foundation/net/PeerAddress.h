// A listener's authenticated accept and the sender check of a peer by its address.
#pragma once

#include <sys/socket.h>

#include <string>

#include "net/Auth.h"

namespace zv {
// The next connection on the listening socket lfd within pollMs, its peer
// authenticated (who); -1 when none came or its hand-shake failed (then closed).
int acceptAuthenticated(int lfd, int pollMs, PeerIdentity& who);
// from is one of the addresses name resolves to (the system resolver, name as given).
bool isAddressOf(const sockaddr_storage& from, const std::string& name);
}  // namespace zv
