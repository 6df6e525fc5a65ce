// Bodies of the transaction bases, the command names and the global thread control.
#include "TransAction.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "CommandDriver.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

// ---- command names

const char* transaction_name(int command) {
    switch (command) {
#define ZV_COMMAND(Name, number) \
    case number:                 \
        return #Name;
// Rows of this form expand to nothing, so a number listed only through them gets no case and reads
// as Unknown.
#define ZV_COMMAND_OF(Daemon, Name, number)
#include "commands.def"
#undef ZV_COMMAND_OF
#undef ZV_COMMAND
        default:
            return "Unknown";
    }
}

// ---- global thread control: the one of the thread module

void zv_gain_control() { Thread::gainControl(); }
void zv_lose_control() { Thread::loseControl(); }
int zv_holds_control() { return Thread::holdsControl(); }

namespace zv {
int streamConnected(ZvStream& s) {
    if (auto* n = dynamic_cast<NetRecordStream*>(&s)) return n->fileDesc() != nullptr ? 1 : 0;
    return s.get_fd() >= 0 ? 1 : 0;
}

void traceFilterRefusal() {
    dprintfx(D_NLS | 0x08, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
}

// ---- transaction header

int writeTransactionHeader(ZvStream& s, uint32_t route_word) {
    // route takes a variable because the same call stores into it when decoding, hence the local
    // copies.
    int version = ZV_PROTOCOL_VERSION;
    unsigned word = route_word;
    return (s.route(version) && s.route(word)) ? 1 : 0;
}

int readTransactionHeader(ZvStream& s, int& version, uint32_t& route_word) {
    int v = 0;
    unsigned word = 0;
    if (!s.route(v)) return 0;
    // The range is checked before the word is read; on any failure the caller's outputs and the
    // stream's fields keep their old values.
    if (v < kMinWireVersion || v > kMaxWireVersion) return 0;
    if (!s.route(word)) return 0;
    version = v;
    route_word = word;
    // Set only after both parts arrived. InboundTransAction answers routeFlag and remoteVersion
    // from these two fields.
    s.route_flag = word;
    s.peer_version = v;
    return 1;
}

// ---- peer machines

namespace {
// Null until setPeerOps runs; until then peerVersion answers our own version and countTransaction
// does nothing. The table is not owned, so it must outlive its use. The release store pairs with
// the acquire loads, so a thread that sees the pointer also sees the table's contents.
std::atomic<const PeerOps*> g_peer_ops{nullptr};
}

void setPeerOps(const PeerOps* ops) { g_peer_ops.store(ops, std::memory_order_release); }

int peerVersion(Machine* m) {
    const PeerOps* ops = g_peer_ops.load(std::memory_order_acquire);
    return (m && ops) ? ops->lastKnownVersion(m) : ZV_PROTOCOL_VERSION;
}

void countTransaction(Machine* m, int kind) {
    const PeerOps* ops = g_peer_ops.load(std::memory_order_acquire);
    if (m && ops) ops->countTransaction(m, kind);
}
}  // namespace zv

// ---- TransAction

TransAction::TransAction() = default;
TransAction::~TransAction() = default;

int TransAction::remoteVersion() { return ZV_PROTOCOL_VERSION; }

void TransAction::set_thread_control() { zv_gain_control(); }

int TransAction::reExecute() {
    // Cleared before the run so that a request made during do_command survives to the return,
    // where 0 means run again and 1 means finished.
    run_again_ = 0;
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    return run_again_ ? 0 : 1;
}

// ---- InboundTransAction

InboundTransAction::InboundTransAction(ZvStream& s, Machine* p) : stream(&s), peer(p) { result = 1; }
InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::remoteVersion() {
    // The version announced on this connection wins over the last one known for the machine.
    if (stream && stream->peer_version > 0) return stream->peer_version;
    return zv::peerVersion(peer);
}

uint32_t InboundTransAction::routeFlag() { return stream ? stream->route_flag : 0; }

int InboundTransAction::validateFailure() {
    result = 1;
    return 1;
}

// ---- OutboundTransAction

OutboundTransAction::OutboundTransAction(int cmd, SocketType type) : command(cmd), socket_type_(type) {
    result = 0;
}
OutboundTransAction::~OutboundTransAction() = default;

int OutboundTransAction::remoteVersion() { return zv::peerVersion(machine_); }

int OutboundTransAction::executeCommand(ZvStream* s) {
    stream = s;
    result = 0;
    s->encode();
    // Set before anything is routed, because encoders choose their fields by this word; it stays
    // in place for do_command.
    s->route_flag = routeFlag();
    if (!zv::writeTransactionHeader(*s, s->route_flag)) {
        result = 0;
        return 0;
    }
    // do_command starts from success and reports a failure by clearing result.
    result = 1;
    do_command();
    return result;
}

void OutboundTransAction::enqueued(MachineQueue* q) { queue_ = q; }
void OutboundTransAction::dequeued() { queue_ = nullptr; }
void OutboundTransAction::requeue() {}
void OutboundTransAction::start() { purged_ = 0; }
void OutboundTransAction::purge() { purged_ = 1; }
int OutboundTransAction::readAnswer(int& a) {
    // The stream is left decoding, so a caller that writes again must switch it back with encode
    // first. On failure a is unchanged.
    stream->decode();
    int v = 0;
    if (!stream->skiprecord() || !stream->route(v)) return 0;
    a = v;
    return 1;
}

int OutboundTransAction::reInit(int) { return 1; }

// ---- EOTCmd

void EOTCmd::set_thread_control() { zv_lose_control(); }

void EOTCmd::do_command() {
    if (!stream) return;
    stream->route_flag = routeFlag();
    // The record is ended before the TLS shutdown below, since nothing more can be written on a
    // TLS connection once it has been shut down.
    stream->endofrecord(TRUE);
    if (auto* n = dynamic_cast<NetRecordStream*>(stream)) {
        FileDesc* fd = n->fileDesc();
        if (fd && fd->connType() == FileDesc::SSL) fd->sslShutdown();
    }
}
