// RESDnotify (193) and RegMgrNotify (189) at the master, as far as the managers of
// this machine announce themselves: the local resource manager's empty 193 is
// passed to the local node daemon, scheduler and region manager; the local region
// manager's empty 189 to the local node daemon. Both rows admit only root on this
// machine (LocalMaster); notices from other masters come with the failover.
#include "CommandDriver.h"
#include "Commands.h"
#include "DaemonProcess.h"
#include "Master.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

bool running(Master* m, int slot) {
    std::lock_guard<std::mutex> g(m->slots_lock);
    return m->daemons[slot] != nullptr;
}

string peerName(Machine* m) { return m ? m->name() : string("?"); }

// 193 / 189 with the manager's host name; one retry, none during shutdown.
class ManagerNotifyStreamCommandOut : public OutboundTransAction {
public:
    ManagerNotifyStreamCommandOut(int command, const string& host, const char* failure)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), host_(host), failure_(failure) {}
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        stream->encode();
        string h = host_;
        if (!stream->route(h)) {
            dprintfx(D_ALWAYS, "%s", failure_);
            result = 0;
            return;
        }
        result = stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int) override {
        Master* m = Master::theMaster;
        if (m && m->shuttingDown()) {
            dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                     "virtual int ManagerNotifyStreamCommandOut::reInit(int)");
            return 0;
        }
        return retries_-- > 0 ? 1 : 0;
    }

private:
    string host_;
    const char* failure_;
    int retries_ = 1;
};

OutboundTransAction* resdNotice(const string& host) {
    return new ManagerNotifyStreamCommandOut(CMD_RESD_Notify, host,
                                             "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n");
}

OutboundTransAction* regmgrNotice(const string& host) {
    return new ManagerNotifyStreamCommandOut(CMD_RegMgrNotifyStartd, host,
                                             "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n");
}

class RESDnotifyCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string who = peerName(peer);
        dprintfx(D_FULLDEBUG, "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", who.c_str());
        dprintfx(D_TRANSARRIVAL, "@@@ RESDnotify machine %s\n", who.c_str());
        dprintfx(D_FULLDEBUG,
                 "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding notifications "
                 "to the cluster.\n");
        Master* m = static_cast<Master*>(static_cast<ZvNetProcess*>(opaque));
        string host = m->resourceManagerName();
        if (host.length() == 0) host = m->localHostName();
        m->daemon_list_lock.pr();
        if (running(m, Master::STARTD)) m->queueLocalStartd(resdNotice(host));
        if (running(m, Master::SCHEDD)) m->queueLocalSchedd(resdNotice(host));
        if (running(m, Master::REGMGR)) m->queueRegionalManager(resdNotice(host));
        m->daemon_list_lock.v();
    }
};

class RegMgrnotifyCommandIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string who = peerName(peer);
        dprintfx(D_FULLDEBUG, "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n",
                 who.c_str());
        dprintfx(D_TRANSARRIVAL, "@@@ RegMgrnotify machine %s\n", who.c_str());
        Master* m = static_cast<Master*>(static_cast<ZvNetProcess*>(opaque));
        if (!mayManageRegion(m)) {
            dprintfx(D_ALWAYS,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine "
                     "cannot be the region manager for local machine. So I will ginore this notification.\n");
            return;
        }
        dprintfx(D_ALWAYS,
                 "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n");
        string host = m->firstRegionManagerHost();
        m->daemon_list_lock.pr();
        if (running(m, Master::STARTD)) m->queueLocalStartd(regmgrNotice(host));
        m->daemon_list_lock.v();
    }

private:
    // This machine is listed among the region managers of its own region.
    static bool mayManageRegion(Master* m) {
        ZvConfig* c = m->configuration();
        ZvStanza* me = m->localMachineStanza();
        if (!c || !me) return false;
        ZvStanza* r = c->get_stanza(c->value(me, "REGION"), ZV_RegionType);
        if (!r) return false;
        for (const string& h : c->listValue(r, "REGION_MGR_LIST"))
            if (m->machineIs(m->ownMachine(), h.c_str()) ||
                Machine::nameCompare(m->ownMachine(), h.c_str()) == 0)
                return true;
        return false;
    }
};

}  // namespace

void registerManagerNotifyCommands(Master* m) {
    static const CommandRow rows[] = {
        {CMD_RESD_Notify, &CommandDriver<RESDnotifyCommandIn>::run, SenderRule::LocalMaster},
        {CMD_RegMgrNotifyStartd, &CommandDriver<RegMgrnotifyCommandIn>::run, SenderRule::LocalMaster},
    };
    m->registerCommands(rows);
}
