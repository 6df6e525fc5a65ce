/*
 * Accepts a connection and hands it out only once its hand-shake succeeded, and matches a socket
 * address against those a host name resolves to.
 */
#include "net/PeerAddress.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace zv {
int acceptAuthenticated(int lfd, int pollMs, PeerIdentity& who) {
    pollfd pf{lfd, POLLIN, 0};
    // A timeout (0) and an error (-1, also when a signal interrupts the wait) answer alike.
    if (::poll(&pf, 1, pollMs) <= 0) return -1;
    // Close-on-exec is set atomically, so a program started meanwhile by another thread cannot
    // inherit the socket.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    if (auth::serverHandshake(fd, who, 5000) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller now owns fd and must close it.
    return fd;
}

bool isAddressOf(const sockaddr_storage& from, const std::string& name) {
    addrinfo hints{}, *res = nullptr;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
    bool same = false;
    for (addrinfo* a = res; a && !same; a = a->ai_next) {
        // Families must match, so an IPv4-mapped IPv6 address does not equal its IPv4 form; ports
        // are not compared.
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
