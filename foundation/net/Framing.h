// The datagram form of a transaction (one XDR buffer: the transaction header of
// TransAction.h, then the body) and stream connections. Wire grammar in docs/wire.md.
// All functions answer 1 on success, 0 on failure.
#pragma once

#include <cstdint>

#include "TransAction.h"
#include "base/zvstring.h"
#include "stream/ZvStream.h"

class OutboundTransAction;
class NetRecordStream;

namespace zv {

// Largest datagram (header and body) a queue sends or a listener accepts.
constexpr int kMaxDatagramBytes = 60000;
// Bytes of the header: XDR int version, XDR u_int route word.
constexpr int kHeaderBytes = 8;

// Builds a whole datagram for t: header with t.routeFlag(), then what t.do_command
// encodes on an XDR memory stream. 0 when the body fails or exceeds kMaxDatagramBytes.
int encodeDatagram(string& out, OutboundTransAction& t);
// Reads the header of a received datagram; body_offset is where the body starts.
int decodeDatagramHeader(const char* buf, int len, int& version, uint32_t& route_word, int& body_offset);

// Connects to host:port (TCP) or, with port < 0, to the Unix path host; runs the
// client handshake. A new stream owning its descriptor, with the given read timeout,
// or null on failure.
NetRecordStream* openStreamConnection(const char* host, int port, int read_timeout_ms);

// Runs t on a connection of its own (as openStreamConnection opens it), then ends the
// transmission and closes the connection; 1 when the transaction went through, 0 when
// it or the connection failed.
int runOnOwnConnection(OutboundTransAction& t, const char* host, int port, int read_timeout_ms);

}  // namespace zv
