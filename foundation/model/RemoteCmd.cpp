/*
 * Carries a remote command to and from its XDR record and computes the checksum that seals it. The
 * same route functions serve both directions, with the stream's mode deciding whether a field is
 * written or read, so the order of the calls is the wire format. decode() reads the kind first,
 * since it selects the body that routeBody() expects, and then hands over to route(). The seal
 * runs routeBody() again on a scratch stream, so a change to a body's layout changes the seal too.
 */
#include "model/RemoteCmd.h"

#include "stream/ZvStream.h"

namespace {

int routeStrings(ZvStream& s, std::vector<string>& list, int max) {
    int n = static_cast<int>(list.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        // The count is checked before it sizes the list, so a damaged number can't cause a huge
        // allocation or turn a negative value into a large size_t.
        if (n < 0 || n > max) return 0;
        list.assign(static_cast<size_t>(n), string());
    }
    for (string& e : list)
        if (!s.route(e)) return 0;
    return 1;
}

uint32_t crcTable(int i) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // Bitwise division by the reflected CRC32C polynomial. Entry 128 shifts down to 1 in
            // seven rounds, and the eighth makes it 0x82f63b78.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82f63b78u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table[static_cast<size_t>(i)];
}

}  // namespace

uint32_t zv_crc32c(const void* data, size_t n, uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Inverting on entry and again on return lets calls be chained: passing an earlier result as
    // crc restores the running state, and n = 0 returns crc unchanged.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = crcTable(static_cast<int>((crc ^ p[i]) & 0xff)) ^ (crc >> 8);
    return ~crc;
}

int RemoteCmdParms::route(ZvStream& s) {
    return s.route(orig_cluster) && s.route(remote_cluster) && s.route(extra_text_1) &&
           s.route(orig_hostname) && s.route(extra_text_2) && s.route(local_outbound_schedd) &&
           s.route(remote_inbound_schedd) && s.route(extra_text_3) && s.route(socket_port) &&
           s.route(orig_cmd) && s.route(target_schedd_host);
}

// A kind added here needs a case in routeBody() too, or decode() builds the command and then
// rejects it.
bool RemoteCommand::knownKind(int kind) {
    switch (kind) {
        case CANCEL:
        case HOLD:
        case PRIORITY:
        case QUERY:
        case CHECKPOINT:
        case MODIFY:
        case MOVE:
            return true;
        default:
            return false;
    }
}

const char* RemoteCommand::kindName(int kind) {
    switch (kind) {
        case CANCEL:
            return "cancel";
        case HOLD:
            return "hold";
        case PRIORITY:
            return "priority";
        case QUERY:
            return "query";
        case CHECKPOINT:
            return "checkpoint";
        case MODIFY:
            return "modify";
        case MOVE:
            return "move";
        default:
            return "unknown";
    }
}

int RemoteCommand::routeBody(ZvStream& s) {
    switch (kind()) {
        case CANCEL:
        case HOLD:
        case PRIORITY:
        case MOVE:
            return s.route(value) && routeStrings(s, users, kMaxEntries) &&
                   routeStrings(s, hosts, kMaxEntries) && routeStrings(s, steps, kMaxEntries) &&
                   routeStrings(s, jobs, kMaxEntries);
        case QUERY:
            return query.route(s);
        case MODIFY:
            return modify.route(s);
        case CHECKPOINT:
            return ckpt.route(s) && s.route(wait);
        default:
            return 0;
    }
}

int RemoteCommand::route(ZvStream& s) {
    // The encoder writes the kind here. On decode it was already consumed by decode(), and reading
    // it again would shift the fields that follow.
    if (s.encoding()) {
        int k = kind();
        if (!s.route(k)) return 0;
    }
    if (!s.route(command)) return 0;
    return routeAfterCommand(s);
}

int RemoteCommand::routeAfterCommand(ZvStream& s) {
    if (!CmdParms::route(s) || !routeBody(s) || !remote.route(s)) return 0;
    int n = static_cast<int>(sealed.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        if (n < 0 || n > kMaxSeal) return 0;
        sealed.assign(static_cast<size_t>(n), 0u);
    }
    for (unsigned& w : sealed)
        if (!s.route(w)) return 0;
    return 1;
}

RemoteCommand* RemoteCommand::decode(ZvStream& s, int* kindRead) {
    int k = -1;
    if (kindRead) *kindRead = -1;
    if (!s.route(k)) return nullptr;
    if (kindRead) *kindRead = k;
    if (!knownKind(k)) return nullptr;
    auto* c = new RemoteCommand(k);
    if (!c->route(s)) {
        delete c;
        return nullptr;
    }
    return c;
}

uint32_t RemoteCommand::sealValue() const {
    // The sealed fields, encoded as on the wire, in a scratch copy of the record (the
    // route operations are not const).
    MemoryRecordStream s;
    s.encode();
    auto* self = const_cast<RemoteCommand*>(this);
    int k = kind();
    // The extra texts, local_outbound_schedd and remote_inbound_schedd are left out, so they can
    // change on the way without breaking the seal.
    int ok = s.route(k) && s.route(self->command) && s.route(self->user_name) && s.route(self->user_id) &&
             self->routeBody(s) && s.route(self->remote.orig_cluster) &&
             s.route(self->remote.remote_cluster) && s.route(self->remote.orig_hostname) &&
             s.route(self->remote.socket_port) && s.route(self->remote.orig_cmd) &&
             s.route(self->remote.target_schedd_host) && s.endofrecord(TRUE);
    if (!ok) return 0;
    return zv_crc32c(s.bytes().data(), s.bytes().size());
}

void RemoteCommand::enCryptData() { sealed.assign(1, sealValue()); }

// Up to kMaxSeal words decode, but exactly one is accepted here; a record without a seal fails.
bool RemoteCommand::sealOk() const { return sealed.size() == 1 && sealed[0] == sealValue(); }
