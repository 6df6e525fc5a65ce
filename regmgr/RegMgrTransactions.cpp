// The region manager's inbound and outbound transactions.
#include "RegMgrTransactions.h"

#include "CommandDriver.h"
#include "RegMgrDaemon.h"
#include "base/dprintf.h"
#include "cmds/FrameCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "frame/LogSwitches.h"
#include "frame/NetProcess.h"
#include "net/AdapterHeartbeat.h"
#include "net/MachineGroup.h"
#include "net/Region.h"
#include "stream/ZvStream.h"

namespace {

string peerName(Machine* m) { return m ? m->name() : string("unknown"); }

// Commands that only the node daemons of this region may send.
class FromRegionNode : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    // Returns 0 to let the command run and 1 to refuse it. Without a daemon object nothing can be
    // checked, so the command is refused.
    int commandFilter() override {
        RegMgrDaemon* d = RegMgrDaemon::of(opaque);
        if (d && d->isRegionNode(peer)) return 0;
        // Only the low 24 bits of the route flag are used to look up the command's name.
        dprintfx(D_ALWAYS, "%s from %s refused: the machine is not a node of region %s.\n",
                 transaction_name(static_cast<int>(stream->routeFlag() & 0xffffff)), peerName(peer).c_str(),
                 d ? d->region().c_str() : "");
        return 1;
    }
    void set_thread_control() override { zv_lose_control(); }
};

class SendAllAdaptersInboundTransaction : public FromRegionNode {
public:
    using FromRegionNode::FromRegionNode;
    // Takes a node's full adapter list, has the tracker rebuild its view of that machine, and
    // answers with a heartbeat map sent separately through the daemon. A body that cannot be read
    // sets result to 0; a peer that is not a RegMgrMachine just ends the command.
    void do_command() override {
        static const char* const kFn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ SendAllAdaptersInboundTransaction\n");
        std::vector<char> buffer;
        stream->decode();
        if (!stream->routeBytes(buffer)) {
            dprintfx(D_ALWAYS,
                     "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                     peerName(peer).c_str());
            result = 0;
            return;
        }
        RegMgrDaemon* d = RegMgrDaemon::of(opaque);
        RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
        if (!d || !m) return;
        dprintfx(D_TRANSARRIVAL, "@@@ SendAllAdaptersLocalTransaction from %s\n", m->name().c_str());
        // One exclusive hold covers both the decoding and the rebuild, so the tracker works from
        // exactly the list that was just read and no other thread can change it in between.
        m->lock(kFn);
        if (!m->decodeMachine(buffer.data(), buffer.size())) {
            dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", kFn,
                     m->name().c_str());
            // Each way out after lock() needs its own unlock, as nothing releases machine_lock
            // automatically.
            m->unlock(kFn);
            return;
        }
        int rc = 0;
        ZvAdapterHeartbeat* map = d->tracker.rebuildMachine(m, rc);
        // The lock is given back before the map is sent, so sending does not hold up other users
        // of this machine.
        m->unlock(kFn);
        d->sendHeartbeatMap(m, map);
        // Drops this method's reference to the map. An AdapterHeartbeatMap transaction takes one
        // of its own, so the map stays alive while it waits to be sent.
        map->rel_ref(kFn);
        if (dprintf_flags() & D_FULLDEBUG) d->tracker.dumpAll();
    }
};

class AdapterStatusInboundTransaction : public FromRegionNode {
public:
    using FromRegionNode::FromRegionNode;
    // Only refreshes the stored adapters and region. Unlike SendAllAdapters it neither rebuilds
    // the tracker's records nor sends a map back.
    void do_command() override {
        static const char* const kFn = "virtual void AdapterStatusInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ AdapterStatusInboundTransaction\n");
        RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
        std::vector<char> buffer;
        stream->decode();
        // The peer is tested first, so the body is not read for a peer of another machine class.
        if (!m || !stream->routeBytes(buffer)) {
            dprintfx(
                D_ALWAYS,
                "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at "
                "%s\n",
                peerName(peer).c_str());
            result = 0;
            return;
        }
        m->lock(kFn);
        // A body that does not decode is logged and leaves the previous adapters and region in
        // use; result is not changed.
        if (!m->decodeMachine(buffer.data(), buffer.size()))
            dprintfx(
                D_ALWAYS,
                "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at "
                "%s\n",
                m->name().c_str());
        m->unlock(kFn);
    }
};

class RemoveStartdMonitoringInboundTransaction : public FromRegionNode {
public:
    using FromRegionNode::FromRegionNode;
    // Reads no body: the machine to drop is the peer itself, so a node can end monitoring only for
    // itself.
    void do_command() override {
        static const char* const kFn = "virtual void RemoveStartdMonitoringInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ RemoveStartdMonitoringInboundTransaction\n");
        RegMgrDaemon* d = RegMgrDaemon::of(opaque);
        RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
        if (!d || !m) return;
        m->lock(kFn);
        // The interface records go first, under the machine's lock, and the machine leaves the
        // region's list after the lock is released.
        d->tracker.removeAllAdaptersOfMachine(m->name());
        m->unlock(kFn);
        d->tracker.removeRegionMachine(m->name());
        dprintfx(D_ALWAYS, "HB: monitoring of %s removed.\n", m->name().c_str());
    }
};

// Derives straight from InboundTransAction, without the region node filter, because its table row
// admits the local master instead of node daemons.
class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        dprintfx(D_TRANSARRIVAL, "@@@ RESDnotifyInboundTransaction\n");
        string host;
        stream->decode();
        if (!stream->route(host)) {
            dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
            result = 0;
            return;
        }
        dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", host.c_str());
        RegMgrDaemon* d = RegMgrDaemon::of(opaque);
        if (!d) return;
        // An empty name skips only the change of resource manager; the announcement and the reset
        // of the heartbeat states still follow.
        if (host.length()) d->resdChange(host);
        d->announce(false);
        d->tracker.resetAllAdaptersHeartbeatStatus();
    }
};

// Pairs each command with the function that runs it and the rule for its sender. The three node
// commands pass a second check, the commandFilter of FromRegionNode, so a cluster daemon outside
// the region is still refused.
const CommandRow kRows[] = {
    {CMD_SendAllAdapters, &CommandDriver<SendAllAdaptersInboundTransaction>::run, SenderRule::ClusterDaemon},
    {CMD_AdapterStatus, &CommandDriver<AdapterStatusInboundTransaction>::run, SenderRule::ClusterDaemon},
    {CMD_RESD_Notify, &CommandDriver<RESDnotifyInboundTransaction>::run, SenderRule::LocalMaster},
    {CMD_RemoveStartdMonitoring, &CommandDriver<RemoveStartdMonitoringInboundTransaction>::run,
     SenderRule::ClusterDaemon},
    // The master's switches of this daemon's own log printing and saving.
    {CMD_EnableLogs, &zv::runLogSwitch, SenderRule::LocalMaster},
    {CMD_EnableSavelogs, &zv::runLogSwitch, SenderRule::LocalMaster},
};

// Reads the peer's one-int answer (the record after ours) and the rest of it.
int readAck(ZvStream* s) {
    s->decode();
    int ack = -1;
    // Success means only that an int arrived: an answer of 0 or -1 also gives 1. The receive is
    // not tried when skipping to the next record fails.
    if (!s->skiprecord() || !s->route(ack)) return 0;
    return 1;
}

}  // namespace

const CommandRow* regmgrCommandRows(size_t& count) {
    // Derived from the array, so a new row needs no separate count.
    count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

// ---- 190

AdapterHeartbeatMap::AdapterHeartbeatMap(ZvAdapterHeartbeat* map)
    : OutboundTransAction(CMD_AdapterHeartbeatCmd, ZV_STREAM_SOCKET), map_(map) {
    senderType = ZV_ROUTE_REGMGR;
    receiverType = ZV_ROUTE_STARTD;
    // The transaction is queued and may run after its creator has released the map, so it holds a
    // reference from here until its destructor.
    map_->get_ref("AdapterHeartbeatMap OutboundTransaction");
}

AdapterHeartbeatMap::~AdapterHeartbeatMap() { map_->rel_ref(nullptr); }

// Sends the map, closes the record and waits for the answer, in that order. Each step depends on
// the one before, and the first failure sets result to 0 and ends the exchange.
void AdapterHeartbeatMap::do_command() {
    dprintfx(D_TRANSARRIVAL, "AdapterHeartbeatMap OutboundTransaction\n");
    stream->encode();
    if (!map_->routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        result = 0;
        return;
    }
    if (!readAck(stream)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
        result = 0;
    }
}

// ---- 206

SendHeartbeatStatus::SendHeartbeatStatus(const std::vector<ZvHeartbeatMachine>& machines, int receiver)
    : OutboundTransAction(CMD_HeartbeatStatus, ZV_STREAM_SOCKET) {
    dprintfx(D_JOB, "SendHeartbeatStatus: Constructor.\n");
    senderType = ZV_ROUTE_REGMGR;
    receiverType = receiver;
    bool ok = true;
    // Encoding happens here rather than in do_command, so the transaction carries a snapshot: the
    // machine list may change or go away before the queue gets to send it.
    buffer_ = zv::encodeHeartbeatStatus(machines, receiver, ok);
    if (!ok)
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n",
                 static_cast<int>(machines.size()));
    else
        dprintfx(D_JOB, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n",
                 static_cast<int>(machines.size()));
}

// Used for log text only; a receiver other than the two known ones gets a fixed phrase instead of
// failing.
const char* SendHeartbeatStatus::receiverName() const {
    switch (receiverType) {
        case ZV_ROUTE_CM:
            return "central manager";
        case ZV_ROUTE_RESMGR:
            return "resource manager";
        default:
            return "invalid daemon name";
    }
}

void SendHeartbeatStatus::do_command() {
    dprintfx(D_TRANSARRIVAL, "SendHeartbeatStatus OutboundTransaction\n");
    stream->encode();
    // routeBytes works in both directions and takes a vector it may modify, so it gets a copy and
    // buffer_ stays as it was encoded.
    std::vector<char> b = buffer_;
    if (!stream->routeBytes(b)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n",
                 receiverName());
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", receiverName());
        result = 0;
        return;
    }
    if (!readAck(stream)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n",
                 receiverName());
        result = 0;
    }
}

// ---- 189, 208

RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(CMD_RegMgrNotifyStartd, ZV_STREAM_SOCKET) {
    senderType = ZV_ROUTE_REGMGR;
    receiverType = ZV_ROUTE_MASTER;
}

void RegMgrNotifyOutboundTransAction::set_thread_control() { zv_lose_control(); }

// The command number is the whole message, so closing the record is all that is sent, and no
// answer is read.
void RegMgrNotifyOutboundTransAction::do_command() { result = stream->endofrecord(TRUE) ? 1 : 0; }

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction()
    : OutboundTransAction(CMD_RegMgrNotifyStartd, ZV_STREAM_SOCKET) {
    senderType = ZV_ROUTE_REGMGR;
    receiverType = ZV_ROUTE_RESMGR;
}

void RegMgrnotifyRESDOutboundTransaction::set_thread_control() { zv_lose_control(); }

// Sends this machine's region record to the resource manager. The record is fetched under the
// configuration lock and sent after it is released, so a slow receiver does not block a change of
// configuration.
void RegMgrnotifyRESDOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void RegMgrnotifyRESDOutboundTransaction::do_command()";
    dprintfx(D_TRANSARRIVAL, "RegMgrnotifyRESDOutboundTransaction\n");
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // The configuration is read here, on the queue's thread: hold it for reading.
    if (d) d->configLock().pr();
    // The daemon pointer may be null; r is then null too, and the test below ends the command
    // before d is used again.
    ZvRegion* r = d ? d->regionRecord() : nullptr;
    string region = d ? d->region() : string("");
    if (d) d->configLock().v();
    if (!r) {
        dprintfx(D_ALWAYS,
                 "RegMgrnotifyRESDOutboundTransaction: this machine's region %s is not configured.\n",
                 region.c_str());
        result = 0;
        return;
    }
    // A region record was found, which implies that d is set, so it is used without another test.
    dprintfx(D_FULLDEBUG, "%s: notify resource manager that %s is the manager of region %s\n", kFn,
             d->ownMachine()->name().c_str(), r->name().c_str());
    stream->encode();
    int ok = Element::route_encode(*stream, r);
    // Releases the reference from regionRecord before the outcome is tested, so that success and
    // failure both give it back.
    r->rel_ref(kFn);
    if (!ok) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send ZvRegion object.\n");
        result = 0;
        return;
    }
    // No acknowledgement is read for this command; success means the record was closed without an
    // error.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
        result = 0;
    }
}

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(CMD_RegionMgrInfo, ZV_STREAM_SOCKET) {
    senderType = ZV_ROUTE_REGMGR;
    receiverType = ZV_ROUTE_RESMGR;
}

void RegMgrInfoOutboundTransAction::set_thread_control() { zv_lose_control(); }

void RegMgrInfoOutboundTransAction::do_command() { result = stream->endofrecord(TRUE) ? 1 : 0; }
