// The sender check of a peer by its address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace zv {
// from is one of the addresses name resolves to (the system resolver, name as given).
bool isAddressOf(const sockaddr_storage& from, const std::string& name);
}  // namespace zv
