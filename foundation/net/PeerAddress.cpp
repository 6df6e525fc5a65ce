#include "net/PeerAddress.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace zv {
bool isAddressOf(const sockaddr_storage& from, const std::string& name) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
    bool same = false;
    for (addrinfo* a = res; a && !same; a = a->ai_next) {
        if (a->ai_family != from.ss_family) continue;
        if (a->ai_family == AF_INET)
            same = std::memcmp(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr,
                               &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, sizeof(in_addr)) == 0;
        else if (a->ai_family == AF_INET6)
            same =
                std::memcmp(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr,
                            &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    ::freeaddrinfo(res);
    return same;
}
}  // namespace zv
