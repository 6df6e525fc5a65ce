// The node daemon's heartbeat half: AdapterHeartbeatCmd (190) from its region
// manager sets the heartbeat map and the timer that sends the heartbeat datagrams.
// A map is decoded into a new object and replaces the current one only when the
// whole of it decoded.
#include <mutex>

#include "CommandDriver.h"
#include "Commands.h"
#include "Control.h"
#include "Startd.h"
#include "base/dprintf.h"
#include "net/AdapterHeartbeat.h"
#include "stream/ZvStream.h"

namespace {

std::mutex g_map_lock;
ZvAdapterHeartbeat* g_map = nullptr;

AdapterHeartbeatTimer& heartbeatTimer() {
    static AdapterHeartbeatTimer t;
    return t;
}

class AdapterHeartbeatInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    int commandFilter() override {
        if (int r = InboundStartd::commandFilter()) return r;
        Startd* d = daemon();
        if (d->regionManagerName().length() && d->machineIs(peer, d->regionManagerName().c_str())) return 0;
        dprintfx(D_ALWAYS, "HB: AdapterHeartbeatCmd from %s refused: it is not this node's region manager (%s).\n",
                 peer ? peer->name().c_str() : "?", d->regionManagerName().c_str());
        return 1;
    }
    void do_command() override {
        static const char* const kFn = "virtual void AdapterHeartbeatInboundTransaction::do_command()";
        dprintfx(D_TRANSARRIVAL, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n",
                 peer ? peer->name().c_str() : "?");
        Startd* d = daemon();
        if (d->regionManagerName().length() == 0) {
            dprintfx(D_ALWAYS,
                     "HB: Startd has no ZvAdapterHeartbeat object. Cannot receive AdapterHeartbeatInboundTransaction\n");
            return;
        }
        ZvAdapterHeartbeat* map = new ZvAdapterHeartbeat();
        map->get_ref(kFn);
        stream->setRouteFlag(zv_route_word(ZV_ROUTE_REGMGR, ZV_ROUTE_STARTD, CMD_AdapterHeartbeatCmd));
        stream->decode();
        if (!map->routeFastPath(*stream)) {
            dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
            map->rel_ref(kFn);
            result = 0;
            return;
        }
        dprintfx(D_FULLDEBUG, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
        stream->encode();
        int ack = 0;
        if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n", kFn, 0);
            map->rel_ref(kFn);
            result = 0;
            return;
        }
        map->dump(D_ADAPTER);
        dprintfx(D_FULLDEBUG, "HB: Starting AdapterheartbeatTimer\n");
        int interval = map->getInterval();
        dprintfx(D_FULLDEBUG, "HB: adapter heartbeat interval is %d\n", interval);
        dprintfx(D_FULLDEBUG, "HB: Starting heartbeat timer with interval %d\n", interval);
        {
            std::lock_guard<std::mutex> g(g_map_lock);
            if (g_map) g_map->rel_ref(kFn);
            g_map = map;
            heartbeatTimer().setMap(map);
        }
        heartbeatTimer().update_interval(interval > 0 ? interval * 1000 : 0);
        heartbeatTimer().wakeup();
    }
};

}  // namespace

void zv_register_heartbeat_command(ZvNetProcess* d) {
    d->registerCommand(CommandRow{CMD_AdapterHeartbeatCmd, &CommandDriver<AdapterHeartbeatInboundTransaction>::run,
                                  SenderRule::ClusterDaemon});
}

// The node's current heartbeat map (a reference for the caller), or null.
ZvAdapterHeartbeat* zv_startd_heartbeat_map() {
    std::lock_guard<std::mutex> g(g_map_lock);
    if (g_map) g_map->get_ref("zv_startd_heartbeat_map");
    return g_map;
}

void zv_stop_heartbeats() {
    heartbeatTimer().update_interval(0);
    heartbeatTimer().setMap(nullptr);
}
