// Machine context and adapter list reports, and the node daemon's notices.
#include "ContextReport.h"

#include <ctime>

#include "NodeFrame.h"
#include "NodeMachine.h"
#include "StartdMachine.h"
#include "base/dprintf.h"
#include "cmds/ManagerCmds.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"
#include "net/MachineGroup.h"
#include "stream/ZvStream.h"
#include "sync/Event.h"

namespace {
// Builds the node's context and adapter reports in memory and sends them, along with short
// notices, as outbound transactions. A report's constructor calls an encoder, which routes the
// model objects into a memory stream under their locks and returns the bytes; do_command later
// writes those bytes and an end of record. A failed step sets result to 0, and reInit decides by
// its return value whether another attempt follows. Both report transactions pass success and
// failure through answered() to the node record's watch of its managers. The shutdown notice
// instead wakes a waiting thread through a shared event.
constexpr size_t kBufferCap = 1 << 18;

// The thread's peer machine for the time of an encoding.
class PeerScope {
public:
    // The old peer is saved in the initializer, before the body replaces it, so scopes can nest
    // and the destructor restores the outer value.
    explicit PeerScope(Machine* m) : saved_(zv_current_peer()) { zv_set_current_peer(m); }
    ~PeerScope() { zv_set_current_peer(saved_); }

private:
    Machine* saved_;
};
}  // namespace

std::vector<char> zv_encode_machine_context(StartdMachine* m, ZvMachineGroupInstance* gi, int receiver,
                                            Machine* peer, bool& ok) {
    static const char* const kFn = "SendContextOutboundTransaction::SendContextOutboundTransaction(int)";
    // Must stand before the first route call, since encoding consults the thread's peer. The
    // destructor puts the old one back on return.
    PeerScope scope(peer);
    XdrMemStream mem(kBufferCap);
    mem.encode();
    mem.setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, receiver, CMD_StartdInfo));
    ok = true;
    // The reference keeps the instance alive while its lock is taken. Either argument may be null;
    // that part is then left out and ok stays true.
    if (gi) {
        gi->get_ref(kFn);
        gi->lock.pr();
        gi->setAllChanged();
        // Has to follow setAllChanged, which would mark the machines again. The group goes out
        // without its machine list, as this node's own machine is routed separately below.
        gi->clearChanged(SPEC_MGI_MACHINES);
        Element* e = gi;
        ok = mem.route(e) != 0;
        gi->lock.v();
        // Comes after the unlock because the lock is a member of the instance, which this release
        // may let go.
        gi->rel_ref(kFn);
        if (!ok)
            dprintfx(D_ALWAYS,
                     "SEND_CONTEXT: Failed to buffer ZvMachineGroupInstance portion of machine context.\n");
    }
    // After a group failure the machine is not appended, so the buffer ends with the partial
    // group.
    if (ok && m) {
        // The change bits are written here: exclusive, never under a shared hold.
        m->writeLock(kFn);
        m->setChangebits();
        Element* e = m;
        ok = mem.route(e) != 0;
        m->unlock(kFn);
        if (!ok) dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
    }
    mem.setRouteFlag(0);
    return std::vector<char>(mem.buffer(), mem.buffer() + mem.position());
}

std::vector<char> zv_encode_adapter_list(StartdMachine* m, int receiver, bool& ok) {
    static const char* const kFn =
        "SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(unsigned int)";
    XdrMemStream mem(kBufferCap);
    mem.encode();
    ok = true;
    // A null machine yields an empty buffer with ok still true, so ok alone does not show that
    // there is a body.
    if (!m) return {};
    // A shared hold is enough here: unlike the context encoder, this function marks no change
    // bits.
    m->readLock(kFn);
    if (dprintf_flags() & D_ADAPTER) {
        auto trace = [m](const ZvAdapter& a) {
            dprintfx(
                D_ADAPTER,
                "HB: Sending adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t connection "
                "state(%s)\n",
                m->name().c_str(), a.name.c_str(), a.address.c_str(), a.netmask.c_str(),
                adapterConnectionStateName(a.state));
        };
        for (const ZvAdapter& a : m->adapters) {
            // An aggregate is traced through its members and gets no line of its own.
            if (a.kind == ZvAdapter::AGGREGATE)
                for (const ZvAdapter& x : a.members) trace(x);
            else
                trace(a);
        }
    }
    mem.setRouteFlag(zv_route_word(ZV_ROUTE_STARTD, receiver, CMD_SendAllAdapters));
    Element* e = m;
    ok = mem.route(e) != 0;
    mem.setRouteFlag(0);
    m->unlock(kFn);
    if (!ok) dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
    return std::vector<char>(mem.buffer(), mem.buffer() + mem.position());
}

// ---- 20

SendContextOutboundTransaction::SendContextOutboundTransaction(NodeMachine& record, int target)
    : OutboundTransAction(CMD_StartdInfo, ZV_STREAM_SOCKET), record_(record) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = target == TO_CM ? ZV_ROUTE_CM : ZV_ROUTE_RESMGR;
    ZvNetProcess& process = record.frame().process();
    string host = target == TO_CM ? process.centralManagerName() : process.resourceManagerName();
    // With no manager name configured the peer is null, and the encoding runs with a null current
    // peer.
    Machine* peer = host.length() ? Machine::get_machine(host.c_str()) : nullptr;
    dprintfx(D_JOB, "SEND_CONTEXT: Preparing machine context buffer to send to %s.\n",
             target == TO_CM ? "central manager" : "resource manager");
    bool ok = true;
    buffer_ = zv_encode_machine_context(record.machine(), record.groupInstance(), receiverType, peer, ok);
}

namespace {
// The manager a report goes to, for the silence watch (-1: not watched).
int watched(int receiverType) {
    // A resource manager report gives -1, so neither its successes nor its failures reach the
    // watch.
    return receiverType == ZV_ROUTE_CM       ? NodeMachine::MGR_CM
           : receiverType == ZV_ROUTE_REGMGR ? NodeMachine::MGR_REGMGR
                                             : -1;
}

void answered(NodeMachine& record, int receiverType, bool ok) {
    int which = watched(receiverType);
    if (which >= 0) record.managerAnswered(which, ok);
}
}  // namespace

void SendContextOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->routeBytes(buffer_)) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context.\n");
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord.\n");
        result = 0;
        return;
    }
    // No reply is read, so a completed end of record is what counts as the manager having
    // answered.
    answered(record_, receiverType, true);
}

int SendContextOutboundTransaction::reInit(int) {
    // Reported before the attempts are checked, so the final failure counts too.
    answered(record_, receiverType, false);
    // Starting from 3, three calls return 1 (leaving 2, 1, 0) and the fourth returns 0.
    if (attempts_left_ <= 0) return 0;
    --attempts_left_;
    return 1;
}

// ---- 120

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(NodeMachine& record, unsigned receiver)
    : OutboundTransAction(CMD_SendAllAdapters, ZV_STREAM_SOCKET), record_(record) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = static_cast<int>(receiver);
    dprintfx(D_JOB, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
    bool ok = true;
    buffer_ = zv_encode_adapter_list(record.machine(), receiverType, ok);
}

const char* SendAllAdaptersOutboundTransaction::receiverName() const {
    switch (receiverType) {
        case ZV_ROUTE_CM:
            return "Central Manager";
        case ZV_ROUTE_RESMGR:
            return "Resource Manager";
        case ZV_ROUTE_REGMGR:
            return "Region Manager";
        default:
            return "";
    }
}

void SendAllAdaptersOutboundTransaction::set_thread_control() { zv_lose_control(); }

void SendAllAdaptersOutboundTransaction::do_command() {
    dprintfx(D_JOB, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n",
             receiverName());
    stream->encode();
    if (!stream->routeBytes(buffer_)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n", receiverName());
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", receiverName());
        result = 0;
        return;
    }
    answered(record_, receiverType, true);
}

int SendAllAdaptersOutboundTransaction::reInit(int) {
    answered(record_, receiverType, false);
    // Counts up before comparing: the first two calls give 1 and 2 and return 1, the third gives 3
    // and returns 0.
    return ++attempts_ < kLimit ? 1 : 0;
}

// ---- 27

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(
    std::shared_ptr<SynchronizationEvent> sync)
    : OutboundTransAction(CMD_StartdShutdown, ZV_STREAM_SOCKET), sync_(std::move(sync)) {
    senderType = ZV_ROUTE_STARTD;
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() { release(); }

// Reached from do_command, reInit and the destructor; the flag makes later calls do nothing, so
// the event is posted once at most.
void StartdShutdownOutboundTransaction::release() {
    if (released_) return;
    released_ = true;
    if (sync_) sync_->post(0);
}

void StartdShutdownOutboundTransaction::do_command() {
    // A failure does not post here; reInit or the destructor does so.
    if (!stream->endofrecord(TRUE)) {
        result = 0;
        return;
    }
    release();
}

int StartdShutdownOutboundTransaction::reInit(int) {
    // No further send will follow, so the waiter must be let go now.
    release();
    return 0;
}

// ---- 66, 197, 201

ManagerTimeoutOutboundTransaction::ManagerTimeoutOutboundTransaction(int command, const string& host)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), host_(host) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = ZV_ROUTE_MASTER;
}

void ManagerTimeoutOutboundTransaction::do_command() {
    stream->encode();
    // If routing the host fails, the end of record is not attempted.
    if (!stream->route(host_) || !stream->endofrecord(TRUE)) result = 0;
}

void RemoveStartdMonitoringOutboundTransaction::do_command() {
    if (!stream->endofrecord(TRUE)) result = 0;
}
