// The body of SendHeartbeatStatus (command 206, region manager to the central
// manager and the resource manager): one counted byte buffer, built once, holding
// (XDR) an int count, then per machine its name (string) and the machine (one
// routed element: context sub-type 6 with 25001 name, 25003 adapters with their
// heartbeat states, 25165 the machine's own heartbeat state). The receiver answers
// one int (the stand-ins 1) and ends the record.
#pragma once

#include <cstddef>
#include <vector>

#include "base/zvstring.h"
#include "net/Adapter.h"

class ZvStream;

struct ZvHeartbeatMachine {
    string name;
    int heartbeat = HB_UNKNOWN;
    std::vector<ZvAdapter> adapters;
};

namespace zv {
// The buffer for receiver (3 central manager, 12 resource manager). ok is false
// after an encoding failure; the buffer is then empty.
std::vector<char> encodeHeartbeatStatus(const std::vector<ZvHeartbeatMachine>& machines, int receiver,
                                        bool& ok);
// Decodes a buffer: 1 when all of it decoded; 0 otherwise, out then holding the
// machines before the failure. At most kMaxHeartbeatMachines are accepted.
constexpr int kMaxHeartbeatMachines = 1 << 20;
// Where a decoding stopped: the machine count read (-1 when it was not), and for a
// failure after it the entry and whether its name or its record failed.
struct HeartbeatDecodeStop {
    int count = -1;
    int entry = -1;
    bool atName = false;
};
int decodeHeartbeatStatus(const char* bytes, size_t len, std::vector<ZvHeartbeatMachine>& out,
                          HeartbeatDecodeStop* stop = nullptr);
// One line per machine for traces and the stand-ins' records:
// "<name>=<HB state> <address>=<HB state> ...".
string heartbeatStatusText(const ZvHeartbeatMachine& m);

// The receiving side, as the stand-ins take it: the record's bytes, the answer 1,
// then the machines decoded. 0 when the bytes could not be read (nothing is then
// answered); else 1, with acked false when the answer could not be sent and
// complete false when only the machines before a failure decoded.
int receiveHeartbeatStatus(ZvStream& s, std::vector<ZvHeartbeatMachine>& machines, bool& acked,
                           bool& complete);
// The record's text of the machines: " <machine> ; <machine> ..." (heartbeatStatusText
// each), then " undecodable" when incomplete.
string heartbeatStatusRecord(const std::vector<ZvHeartbeatMachine>& machines, bool complete);
}  // namespace zv
