// The node daemon's heartbeat half: AdapterHeartbeatCmd (190) from its region
// manager sets the heartbeat map and the timer that sends the heartbeat datagrams.
// A map is decoded into a new object and replaces the current one only when the
// whole of it decoded.
#include <mutex>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeAdapters.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeMachine.h"
#include "base/dprintf.h"
#include "cmds/ResMgrCmds.h"
#include "frame/NetProcess.h"
#include "net/AdapterHeartbeat.h"
#include "stream/ZvStream.h"
#include "sync/Ref.h"

namespace {

// Checks that the sender is this node's region manager, then reads its heartbeat map in two
// stages. The filter turns away other machines before do_command runs its exchange. do_command
// decodes into a fresh map, sends an ack of 0, and then hands the map to NodeAdapters. A failed
// decode or a failed ack sets result to 0 and leaves the map held by NodeAdapters as it was.
class AdapterHeartbeatInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    // A nonzero return refuses the command. The base filter's refusal wins and is passed on as it
    // is; an empty region manager name also refuses, so a node without one accepts no sender.
    int commandFilter() override {
        if (int r = InboundStartd::commandFilter()) return r;
        const string& regmgr = served<NodeAdapters>().machineRecord().regionManagerName();
        if (regmgr.length() && frame().process().machineIs(peer, regmgr.c_str())) return 0;
        dprintfx(D_ALWAYS,
                 "HB: AdapterHeartbeatCmd from %s refused: it is not this node's region manager (%s).\n",
                 peer ? peer->name().c_str() : "?", regmgr.c_str());
        return 1;
    }
    void do_command() override {
        static const char* const kFn = "virtual void AdapterHeartbeatInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n",
                 peer ? peer->name().c_str() : "?");
        NodeAdapters& adapters = served<NodeAdapters>();
        // This exit comes before the stream is touched: nothing is decoded, no ack goes back and
        // result keeps its value.
        if (adapters.machineRecord().regionManagerName().length() == 0) {
            dprintfx(D_ALWAYS,
                     "HB: Startd has no ZvAdapterHeartbeat object. Cannot receive "
                     "AdapterHeartbeatInboundTransaction\n");
            return;
        }
        // The Ref owns the new map until release() below, so both error returns drop it without
        // further cleanup.
        zv::Ref<ZvAdapterHeartbeat> map(new ZvAdapterHeartbeat(), kFn);
        stream->setRouteFlag(zv_route_word(ZV_ROUTE_REGMGR, ZV_ROUTE_STARTD, CMD_AdapterHeartbeatCmd));
        stream->decode();
        if (!map->routeFastPath(*stream)) {
            dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
            result = 0;
            return;
        }
        dprintfx(D_FULLDEBUG, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
        stream->encode();
        int ack = 0;
        // The ack goes out before the map is installed. If it cannot be sent, the manager has no
        // confirmation and the node stays on its old map.
        if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n", kFn, 0);
            result = 0;
            return;
        }
        map->dump(D_ADAPTER);
        // The part keeps the reference.
        adapters.setHeartbeatMap(map.release());
    }
};

}  // namespace

ZV_NODE_COMMAND_BODY(adapterHeartbeat, AdapterHeartbeatInboundTransaction)
