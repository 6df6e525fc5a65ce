// The wiring of the managers' failover into the master: candidate lists from the
// configuration, the failover timers, the daemon slots of the managers, the
// messages to other masters and the notices to the local daemons.
#include "MasterFailover.h"

#include <chrono>

#include "ControlFanout.h"
#include "DaemonSupervision.h"
#include "Master.h"
#include "TransAction.h"
#include "base/HostAddress.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "config/ZvConfig.h"
#include "frame/ManagerRecord.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"
#include "sync/IntervalTimer.h"

namespace {

// Connects three failover objects, one for each manager, to the rest of the master.
// ManagerFailover decides; its Host answers its questions about names and configuration and
// carries out its orders, which start or stop the daemon in the manager's slot, queue messages to
// other masters, keep the manager record and set the timer. That timer closes the circle by
// ticking the same failover under the configuration lock. The manager's enum value indexes
// kNumbers, hosts_ and failovers_ alike, so their order must agree. setup() supplies candidates
// and timing from the configuration.
const char* const kRevision = "1.1";

// Gathers what differs from manager to manager, so that Host can serve them with the same code.
struct Numbers {
    int notify, heartbeat, request, retiring;
    int slot;
    zv::ManagedBy record;
    const char* notifyFailure;
};

// Indexed by ManagerFailover::Manager, so the rows must keep the order of that enum; runs() also
// searches them by slot.
const Numbers kNumbers[3] = {
    {CMD_CM_Notify, CMD_CMheartbeat, CMD_CMrequest, CMD_CMretiring, DaemonSlot::CM,
     zv::ManagedBy::CentralManager, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n"},
    {CMD_RESD_Notify, CMD_RESDheartbeat, CMD_RESDrequest, CMD_RESDretiring, DaemonSlot::RESMGR,
     zv::ManagedBy::ResourceManager,
     "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n"},
    {CMD_RegMgrNotifyStartd, CMD_RegMgrHeartbeat, CMD_RegMgrRequest, CMD_RegMgrRetiring, DaemonSlot::REGMGR,
     zv::ManagedBy::RegionManager, "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n"},
};

// A notification (67, 193, 189) with the manager's host name; one retry, none
// during shutdown.
class NotifyOut : public OutboundTransAction {
public:
    // Copies the host name but keeps only the pointer to the failure text, which must outlive the
    // transaction; the literals in kNumbers do.
    NotifyOut(Master& m, int command, const string& host, const char* failure)
        : OutboundTransAction(command, ZV_STREAM_SOCKET), master_(m), host_(host), failure_(failure) {
        senderType = 9;
    }
    void set_thread_control() override { zv_lose_control(); }
    void do_command() override {
        stream->encode();
        // Routed from a copy, so host_ is unchanged if the notice has to be sent again.
        string h = host_;
        if (!stream->route(h)) {
            dprintfx(D_ALWAYS, "%s", failure_);
            result = 0;
            return;
        }
        result = stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int) override {
        if (master_.shuttingDown()) {
            dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                     "virtual int MasterNotifyStreamCommandOut::reInit(int)");
            return 0;
        }
        // The first call finds 1, allows the retry and leaves 0; the next one refuses. A notice is
        // thus sent at most twice.
        return retries_-- > 0 ? 1 : 0;
    }

private:
    Master& master_;
    string host_;
    const char* failure_;
    int retries_ = 1;
};

// A heartbeat (68, 194, 198): nothing but the record. A datagram that could not be
// sent is replaced by one heartbeat by stream to the same master.
class HeartbeatOut : public OutboundTransAction {
public:
    HeartbeatOut(int command, SocketType type, const string& to)
        : OutboundTransAction(command, type), to_(to) {
        senderType = 9;
    }
    void do_command() override {
        dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", to_.c_str());
        result = stream->endofrecord(TRUE) ? 1 : 0;
    }
    // Returns 0 in each case, so this object itself is not sent again. The replacement is of
    // stream type and fails the first test in its own reInit, which ends the chain after one extra
    // heartbeat. If the machine is no longer found, there is no replacement.
    int reInit(int) override {
        if (socketType() == ZV_DGRAM_SOCKET)
            if (Machine* m = Machine::get_machine(to_.c_str()))
                m->queueStreamMaster(new HeartbeatOut(command, ZV_STREAM_SOCKET, to_));
        return 0;
    }

private:
    string to_;
};

// A request (69, 195, 199): sent once. A retiring message (70, 196, 200): sent until
// delivered or purged.
class BareOut : public OutboundTransAction {
public:
    BareOut(int command, bool resend) : OutboundTransAction(command, ZV_STREAM_SOCKET), resend_(resend) {
        senderType = 9;
    }
    void do_command() override { result = stream->endofrecord(TRUE) ? 1 : 0; }
    int reInit(int) override { return resend_ ? 1 : 0; }

private:
    bool resend_;
};

// Holds a reference to the Host's pointer, not a copy of its value, because the Host builds its
// timer before the failover is attached.
class FailoverTimer : public IntervalTimer {
public:
    FailoverTimer(Master& m, ManagerFailover*& f) : master_(m), failover_(f) {}
    // Stopped while this part of the object still exists, so that no action runs on a
    // half-destroyed timer.
    ~FailoverTimer() override { stop(); }
    void IntervalAction() override {
        static const char* const kFn = "virtual void FailoverTimer::IntervalAction()";
        if (!failover_) return;
        // Held for the whole tick, since the Host's callbacks read stanzas and settings while the
        // failover decides.
        master_.configLock().pr(kFn);
        failover_->tick(MasterFailovers::now());
        master_.configLock().v(kFn);
    }

private:
    Master& master_;
    ManagerFailover*& failover_;
};

}  // namespace

// What one manager's failover asks of the master.
class MasterFailovers::Host : public FailoverHost {
public:
    Host(Master& m, ManagerFailover::Manager which) : master_(m), which_(which), timer_(m, failover_) {}
    ~Host() override { timer_.update_interval(0); }

    bool isThisHost(const string& name) override {
        Machine* me = master_.ownMachine();
        if (which_ == ManagerFailover::RegionManager) {
            // A region list may use a configured address, so the name is first resolved to a
            // machine. One that resolves to none falls through to the plain comparison below.
            Machine* m = knownMachine(name);
            if (m) return m == me || master_.machineIs(me, m->name().c_str());
        }
        return Machine::nameCompare(me, name.c_str()) == 0 || master_.machineIs(me, name.c_str());
    }
    bool sameHost(const string& a, const string& b) override {
        // An empty name equals only another empty one and is not looked up as a machine.
        if (a.length() == 0 || b.length() == 0) return a == b;
        // The region's managers are machines: a list entry may name one by its
        // configured address or in another letter case; both must be known machines.
        if (which_ == ManagerFailover::RegionManager) {
            Machine* ma = knownMachine(a);
            Machine* mb = knownMachine(b);
            // Two identical strings that stand for no known machine therefore count as different
            // hosts.
            return ma && mb && (ma == mb || master_.machineIs(ma, mb->name().c_str()));
        }
        Machine* m = Machine::find_machine(a.c_str());
        if (m) return Machine::nameCompare(m, b.c_str()) == 0 || master_.machineIs(m, b.c_str());
        return strcasecmpx(a.c_str(), b.c_str()) == 0;
    }
    bool managerValid() override {
        // A throwaway record, built only to run the same validation a real start would run. It is
        // not put in the slot, and the reference pair around validate() disposes of it.
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kNumbers[which_].slot, master_.daemons());
        if (!d) return false;
        d->get_ref("MasterFailovers::managerValid");
        int rc = d->validate();
        d->rel_ref("MasterFailovers::managerValid");
        return rc > 0;
    }
    // Judged by the slot, not by the process: a record whose daemon is between restarts still
    // counts as running.
    bool managerRunning() override { return master_.daemons().filled(kNumbers[which_].slot); }
    void syncManager(bool restart) override {
        int slot = kNumbers[which_].slot;
        // shouldRun() is asked at the moment of the call, so the slot follows the failover's
        // current decision. With no failover attached, run is false.
        master_.daemons().moveManager(slot, failover_ && failover_->shouldRun(), restart);
    }
    // host is the master that receives the message; name, the manager being announced, matters
    // only for Notify. An unknown host is logged and skipped, which leaves messages to the other
    // candidates unaffected.
    void send(Message msg, const string& host, const string& name) override {
        Machine* m = Machine::get_machine(host.c_str());
        if (!m) {
            dprintfx(D_ALWAYS, "%s: the %s candidate %s is not a known machine; message not sent.\n",
                     master_.myName(), failover_ ? failover_->label() : "manager", host.c_str());
            return;
        }
        const Numbers& n = kNumbers[which_];
        switch (msg) {
            case Heartbeat:
                // The only message sent as a datagram; if that cannot be sent,
                // HeartbeatOut::reInit falls back to a stream.
                m->queueTransaction(master_.configInt("MASTER_DGRAM_PORT"),
                                    new HeartbeatOut(n.heartbeat, ZV_DGRAM_SOCKET, host), ZV_DGRAM_SOCKET);
                break;
            case Request:
                m->queueStreamMaster(new BareOut(n.request, false));
                break;
            case Retiring:
                m->queueStreamMaster(new BareOut(n.retiring, true));
                break;
            case Notify:
                m->queueStreamMaster(new NotifyOut(master_, n.notify, name, n.notifyFailure));
                break;
        }
    }
    void notifyLocal(const string& name) override {
        const Numbers& n = kNumbers[which_];
        // A factory instead of one object, so that the fan-out can create a separate transaction
        // for each daemon it notifies.
        auto notice = [&] { return new NotifyOut(master_, n.notify, name, n.notifyFailure); };
        master_.fanout().notifyLocal(notice, which_ != ManagerFailover::RegionManager,
                                     which_ == ManagerFailover::ResourceManager);
    }
    // Lists the machines of the configuration other than this host and the default stanza. For the
    // region manager only machines with this host's REGION value are kept. The result is empty
    // without a configuration.
    std::vector<string> followers() override {
        std::vector<string> out;
        ZvConfig* c = master_.configuration();
        if (!c) return out;
        string region = which_ == ManagerFailover::RegionManager ? regionName() : string("");
        for (ZvStanza* s : c->stanzas(ZV_MachineType)) {
            if (s->isDefault() || isThisHost(s->name())) continue;
            if (which_ == ManagerFailover::RegionManager && !(c->value(s, "REGION") == region)) continue;
            out.push_back(s->name());
        }
        return out;
    }
    // The master is told first and the record is written afterwards. The region manager has no
    // change call in the master, so for it only the record is written.
    void recordManager(const string& name) override {
        if (which_ == ManagerFailover::CentralManager)
            master_.cmChange(name);
        else if (which_ == ManagerFailover::ResourceManager)
            master_.resdChange(name);
        zv::writeManagerRecord(directory(), kNumbers[which_].record, name);
    }
    void forgetRecord() override { zv::removeManagerRecord(directory(), kNumbers[which_].record); }
    void mail(const string& subject, const string& body, int lines) override {
        master_.mail_to_admin(subject, body, lines);
    }
    void errorLog(unsigned code, const string& text) override {
        VORNErrorLog(static_cast<int>(code), "MasterFailover", __LINE__, kRevision, "%s", text.c_str());
    }
    // The timer counts in milliseconds: 30 seconds become 30000. Zero or a negative period becomes
    // 0, which stops it.
    void setTimerPeriod(int seconds) override { timer_.update_interval(seconds > 0 ? seconds * 1000 : 0); }
    void setScheddHostTimer(int ms) override { master_.setScheddHostTimer(ms); }
    string regionName() override {
        ZvConfig* c = master_.configuration();
        ZvStanza* me = master_.localMachineStanza();
        if (!c || !me) return string("");
        string r = c->value(me, "REGION");
        // A REGION value without a matching region stanza is treated like no region, so callers
        // need to test only for an empty string. setup() reads the raw value again to tell the two
        // cases apart in the log.
        if (r.length() == 0 || !c->get_stanza(r, ZV_RegionType)) return string("");
        return r;
    }
    string directory() {
        string d = master_.configString("MANAGER_RECORD_DIR");
        return d;
    }
    void stopTimer() { timer_.update_interval(0); }

    // Not owned. It is null until the MasterFailovers constructor sets it, which is why the timer
    // and several callbacks test it. It must stay declared before timer_, which is given a
    // reference to it.
    ManagerFailover* failover_ = nullptr;

    // The machine a name or configured address stands for, null when it is none the
    // configuration or the machine table knows.
    Machine* knownMachine(const string& name) {
        // Tried in order: a configured address or name, a machine stanza, then the machine table.
        // Only names the configuration vouches for go to get_machine; another name must already be
        // in the table.
        string configured = zv::configuredName(name.c_str());
        if (configured.length()) return Machine::get_machine(configured.c_str());
        ZvConfig* c = master_.configuration();
        if (c && c->get_stanza(name, ZV_MachineType)) return Machine::get_machine(name.c_str());
        return Machine::find_machine(name.c_str());
    }

private:
    Master& master_;
    ManagerFailover::Manager which_;
    FailoverTimer timer_;
};

MasterFailovers::MasterFailovers(Master& master) : master_(master) {
    // The two objects need each other: the failover takes its Host by reference, so the Host comes
    // first and gets its pointer back last.
    for (int i = 0; i < 3; ++i) {
        auto which = static_cast<ManagerFailover::Manager>(i);
        hosts_[i] = std::make_unique<Host>(master, which);
        failovers_[i] = std::make_unique<ManagerFailover>(which, *hosts_[i]);
        hosts_[i]->failover_ = failovers_[i].get();
    }
}

// Timers are stopped before the members are destroyed, so that no tick reaches a failover that is
// already gone.
MasterFailovers::~MasterFailovers() { stopTimers(); }

void MasterFailovers::stopTimers() {
    for (auto& h : hosts_)
        if (h) h->stopTimer();
}

// Wall-clock milliseconds since the epoch, the unit in which the failovers receive their times.
int64_t MasterFailovers::now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ManagerFailover& MasterFailovers::of(ManagerFailover::Manager which) { return *failovers_[which]; }

void MasterFailovers::setup() {
    int64_t interval = master_.configInt64("FAILOVER_HEARTBEAT_INTERVAL");
    int64_t retries = master_.configInt64("FAILOVER_HEARTBEAT_RETRIES");
    // Read once, so that the three managers start counting from the same moment.
    int64_t t = now();
    failovers_[ManagerFailover::CentralManager]->setup(master_.configuredCandidates("CENTRAL_MANAGER"),
                                                       interval, retries, t);
    failovers_[ManagerFailover::ResourceManager]->setup(master_.configuredCandidates("RESOURCE_MANAGER"),
                                                        interval, retries, t);
    ZvConfig* c = master_.configuration();
    string region = hosts_[ManagerFailover::RegionManager]->regionName();
    if (!c || region.length() == 0) {
        ZvStanza* me = master_.localMachineStanza();
        // A host without a region takes no part; one whose region is missing says so.
        if (c && me && c->value(me, "REGION").length()) dprintfx(D_ALWAYS, "No region definition.\n");
        // Still called without a region, with an empty list, so that this host is a candidate for
        // no region manager.
        failovers_[ManagerFailover::RegionManager]->setup({}, interval, retries, t);
        return;
    }
    dprintfx(D_ALWAYS, "This machine is in region %s.\n", region.c_str());
    // The list's entries are machines: one named by its configured address goes by the
    // machine's name, in the table and in every notification.
    std::vector<string> list = c->listValue(c->get_stanza(region, ZV_RegionType), "REGION_MGR_LIST");
    // Taken by reference because the entry is rewritten in place. One that resolves to no machine
    // keeps its configured spelling.
    for (string& e : list)
        if (Machine* m = hosts_[ManagerFailover::RegionManager]->knownMachine(e)) e = m->name();
    failovers_[ManagerFailover::RegionManager]->setup(list, interval, retries, t);
}

void MasterFailovers::leaveForReconfiguration() {
    for (auto& f : failovers_) f->leaveForReconfiguration(now());
}

// Translates a daemon slot into its manager: 1 when it should run here, 0 when not, and -1 for a
// slot without failover such as STARTD. Callers must compare with 1.
int MasterFailovers::runs(int slot) const {
    for (int i = 0; i < 3; ++i)
        if (kNumbers[i].slot == slot) return failovers_[i]->shouldRun() ? 1 : 0;
    return -1;
}

// Being listed for any one of the managers is enough; the answer does not say which. A null
// machine is not a candidate.
bool MasterFailovers::isCandidate(Machine* m) const {
    if (!m) return false;
    for (const auto& f : failovers_)
        if (f->positionOf(m->name()) >= 0) return true;
    return false;
}

string MasterFailovers::regionManager() const {
    return failovers_[ManagerFailover::RegionManager]->lastKnown();
}

string MasterFailovers::regionName() const { return hosts_[ManagerFailover::RegionManager]->regionName(); }

// The directory comes from one setting that does not depend on the manager, so the first Host can
// answer for the others.
string MasterFailovers::recordDirectory() const { return hosts_[0]->directory(); }
