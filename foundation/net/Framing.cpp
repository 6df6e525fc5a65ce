// Transaction header and datagram form; grammar in docs/wire.md.
#include "net/Framing.h"

#include "TransAction.h"

namespace zv {

int writeTransactionHeader(ZvStream& s, uint32_t route_word) {
    int version = ZV_PROTOCOL_VERSION;
    unsigned word = route_word;
    return (s.route(version) && s.route(word)) ? 1 : 0;
}

int readTransactionHeader(ZvStream& s, int& version, uint32_t& route_word) {
    int v = 0;
    unsigned word = 0;
    if (!s.route(v)) return 0;
    if (v < kMinWireVersion || v > kMaxWireVersion) return 0;
    if (!s.route(word)) return 0;
    version = v;
    route_word = word;
    s.route_flag = word;
    s.peer_version = v;
    return 1;
}

int encodeDatagram(string& out, OutboundTransAction& t) {
    XdrMemStream s(kMaxDatagramBytes);
    s.encode();
    if (!t.executeCommand(&s)) return 0;
    size_t n = s.position();
    if (n == 0 || n > static_cast<size_t>(kMaxDatagramBytes)) return 0;
    out = string(s.buffer(), n);
    return 1;
}

int decodeDatagramHeader(const char* buf, int len, int& version, uint32_t& route_word, int& body_offset) {
    if (!buf || len < kHeaderBytes || len > kMaxDatagramBytes) return 0;
    XdrMemStream s(buf, static_cast<size_t>(len));
    s.decode();
    if (!readTransactionHeader(s, version, route_word)) return 0;
    body_offset = static_cast<int>(s.position());
    return 1;
}

}  // namespace zv
