// Transaction header and datagram form; grammar in docs/wire.md.
#include "net/Framing.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "TransAction.h"
#include "base/HostAddress.h"
#include "net/Auth.h"
#include "stream/FileDesc.h"

namespace zv {

// Encodes into a memory stream of the maximum size, then copies out just the bytes used. out is
// written only on success, and a transaction that encodes nothing counts as a failure.
int encodeDatagram(string& out, OutboundTransAction& t) {
    XdrMemStream s(kMaxDatagramBytes);
    s.encode();
    if (!t.executeCommand(&s)) return 0;
    size_t n = s.position();
    if (n == 0 || n > static_cast<size_t>(kMaxDatagramBytes)) return 0;
    out = string(s.buffer(), n);
    return 1;
}

// The length is checked before any decoding: 7 bytes are refused, and so are 60001. body_offset is
// where the stream stands after the header; it stays untouched on failure.
int decodeDatagramHeader(const char* buf, int len, int& version, uint32_t& route_word, int& body_offset) {
    if (!buf || len < kHeaderBytes || len > kMaxDatagramBytes) return 0;
    XdrMemStream s(buf, static_cast<size_t>(len));
    s.decode();
    if (!readTransactionHeader(s, version, route_word)) return 0;
    body_offset = static_cast<int>(s.position());
    return 1;
}

NetRecordStream* openStreamConnection(const char* host, int port, int read_timeout_ms) {
    if (!host) return nullptr;
    int fd = -1;
    int conn = FileDesc::TCP;
    string frame;
    if (port < 0) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // An equal length is refused too, because strcpy also needs room for the terminating zero.
        if (std::strlen(host) >= sizeof un.sun_path) return nullptr;
        std::strcpy(un.sun_path, host);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
            ::close(fd);
            return nullptr;
        }
        conn = FileDesc::UNIX_STREAM;
    } else {
        // The credential is made before the connection, so that it follows it at once.
        if (auth::clientFrame(frame) != 0) return nullptr;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string p = std::to_string(port);
        string addr = zv::connectAddress(host);
        if (getaddrinfo(addr.c_str(), p.c_str(), &hints, &res) != 0) return nullptr;
        // Tries the resolved addresses in order until one connects. Resetting fd to -1 after a
        // failed connect keeps the loop going and marks total failure below.
        for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
            fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(res);
        if (fd < 0) return nullptr;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Runs on the bare descriptor, before the stream exists, so credential bytes stay outside the
    // record framing. The handshake does not take over fd, so a failure closes it here.
    if ((port < 0 ? auth::clientHandshake(fd) : auth::clientHandshake(fd, frame)) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* s = new NetRecordStream(new FileDesc(fd, conn), true);
    s->setReadTimeout(read_timeout_ms);
    return s;
}

int runOnOwnConnection(OutboundTransAction& t, const char* host, int port, int read_timeout_ms) {
    NetRecordStream* s = openStreamConnection(host, port, read_timeout_ms);
    if (!s) return 0;
    int ok = t.executeCommand(s);
    // The end-of-transmission command follows only a transaction that succeeded, and its own
    // result does not change ok.
    if (ok) {
        EOTCmd eot(ZV_STREAM_SOCKET);
        eot.executeCommand(s);
    }
    // t outlives the stream, so it must not keep a pointer to it past the delete.
    t.stream = nullptr;
    delete s;
    return ok;
}

}  // namespace zv
