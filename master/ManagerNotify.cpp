// The failover messages at the master, for the central manager (66 to 70), the
// resource manager (192 to 196) and the region manager (189, 197 to 200): time-out
// reports of the local daemons, notifications, heartbeats, requests and retiring
// messages. Each reaches its manager's failover (MasterFailover.h).
//
// Who may send: a time-out report only a daemon of this host (root here); an empty
// notification (a local manager announcing itself) only root on this host; a named
// notification, a heartbeat and a retiring message only the master of a candidate
// host of that manager, a notification naming that host itself; a request any
// daemon of the cluster (every master asks when its daemons lost the manager).
#include "CommandDriver.h"
#include "Master.h"
#include "MasterCommandBodies.h"
#include "MasterFailover.h"
#include "base/dprintf.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

using M = ManagerFailover;

// The log texts of one manager's five messages, held as data so that each handler template below
// is written once and picks its row with Which. The Class members, timeoutTrace and notifyNew are
// passed to dprintfx as formats and must hold exactly one %s. The Word and NoName members and
// localNotice are passed as arguments, so a percent sign in them would be printed as it stands.
struct Words {
    const char* timeoutClass;
    const char* timeoutWord;
    const char* timeoutNoName;
    const char* timeoutTrace;
    const char* notifyClass;
    const char* notifyWord;
    const char* localNotice;
    const char* notifyNoName;
    const char* notifyNew;
    const char* heartbeatClass;
    const char* heartbeatWord;
    const char* requestClass;
    const char* requestWord;
    const char* retiringClass;
    const char* retiringWord;
};

// Indexed by Which, so the rows must stand in the order of the values CM, RM and RG. The strings
// are matched to the members of Words by position, and as all are const char*, two swapped strings
// still compile and show up only in the log, or as a %s without its argument.
const Words kWords[3] = {
    {"CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", "CMtimeout",
     "CM_TIMEOUT: Cannot receive central manager name.\n",
     "CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
     "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", "CMnotify",
     "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
     "cluster.\n",
     "CM_NOTIFY: Cannot receive central manager name.\n", "CM_NOTIFY: Received new central manager: %s\n",
     "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", "CMheartbeat",
     "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", "CMrequest",
     "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", "CMretiring"},
    {"RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n", "RESDtimeout",
     "RESD_TIMEOUT: Cannot receive resource manager name.\n",
     "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n",
     "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", "RESDnotify",
     "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding notifications to "
     "the "
     "cluster.\n",
     "RESD_NOTIFY: Cannot receive resource manager name.\n",
     "RESD_NOTIFY: Received new resource manager: %s\n",
     "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n", "RESDheartbeat",
     "RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n", "RESDrequest",
     "RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n", "RESDretiring"},
    {"RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n", "RegMgrtimeout",
     "RegMgr_TIMEOUT: Cannot receive region manager name.\n",
     "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n",
     "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n", "RegMgrnotify",
     "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n",
     "REGMGR_NOTIFY: Cannot receive region manager name.\n",
     "REGMGR_NOTIFY: Received new region manager: %s\n",
     "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n", "RegMgrheartbeat",
     "RegMgrrequestCommandIn::do_command: Received RegMgr_request from machine = %s\n", "RegMgrrequest",
     "RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n", "RegMgrretiring"},
};

// A null peer gives "?", so log lines and the request handler can use the answer without testing
// the pointer.
string peerName(Machine* m) { return m ? m->name() : string("?"); }

// The trace text is itself the format and takes the peer's name as its one argument, while word is
// printed inside the fixed "@@@" line. The handlers call this before their checks, so a message
// that is then refused has still left its arrival in the log.
void arrival(const char* trace, const char* word, Machine* peer) {
    string who = peerName(peer);
    dprintfx(D_FULLDEBUG, trace, who.c_str());
    dprintfx(D_TRANSARRIVAL, "@@@ %s machine %s\n", word, who.c_str());
}

// The sender is the master of a candidate host of this manager; logged when not.
bool fromCandidate(ManagerFailover& f, Machine* peer, const char* word, bool heartbeat = false) {
    // A true answer also tells the caller that peer is not null: the heartbeat and retiring
    // handlers call peer->name() right after it.
    if (peer && f.positionOf(peer->name()) >= 0) return true;
    // Only a refused region manager heartbeat gets this text. Other refusals, such as a region
    // manager's retiring message, take the general line built from word and the failover's label.
    if (f.which() == M::RegionManager && heartbeat)
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the "
                 "region "
                 "manager for local machine. So I will ignore this message\n",
                 peerName(peer).c_str());
    else
        dprintfx(D_ALWAYS, "%s from %s ignored: the machine is no %s candidate.\n", word,
                 peerName(peer).c_str(), f.label());
    return false;
}

// Reads the name of the manager that no longer answers and hands it to the failover picked by
// Which. If the name cannot be read, the failover is not told and result becomes 0.
template <int Which>
class TimeoutIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        const Words& w = kWords[Which];
        arrival(w.timeoutClass, w.timeoutWord, peer);
        // The stream must be set to reading before route(), since the same call writes when the
        // stream is encoding.
        stream->decode();
        string name;
        if (!stream->route(name)) {
            dprintfx(D_ALWAYS, "%s", w.timeoutNoName);
            result = 0;
            return;
        }
        dprintfx(D_FULLDEBUG, w.timeoutTrace, name.c_str());
        // Which is a plain int as a template argument, so it is cast back to the enumeration that
        // selects the failover.
        masterOf(opaque)->failovers().of(static_cast<M::Manager>(Which)).timeout(name);
    }
};

// Sorts a notification by its sender and by whether a name could be read. Unnamed from this host
// leads to announce(), unnamed from elsewhere is an error, and a named one must pass the candidate
// and naming checks before notify(). For example, with hostA and hostB both candidates, hostA
// naming hostA is taken, while hostA naming hostB is logged and dropped.
template <int Which>
class NotifyIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        const Words& w = kWords[Which];
        arrival(w.notifyClass, w.notifyWord, peer);
        Master* m = masterOf(opaque);
        ManagerFailover& f = m->failovers().of(static_cast<M::Manager>(Which));
        stream->decode();
        string name;
        // The local manager daemon announces itself with an empty notification; a named
        // one from this host is a master's own fan-out come back (a configured machine
        // whose address is this host): announcing it again would loop without end.
        bool named = stream->route(name) != 0;
        // A named notification from this host does not enter here; it goes through the same checks
        // below as one from any other machine.
        if (m->isThisMachine(peer) && !named) {
            // An own index below 0 means that this machine has no place among the region manager's
            // candidates, so its announcement must not go out to the cluster. The other two
            // managers are announced without this test.
            if (Which == M::RegionManager && f.ownIndex() < 0) {
                dprintfx(
                    D_ALWAYS,
                    "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local "
                    "machine cannot be the region manager for local machine. So I will ginore this "
                    "notification.\n");
                return;
            }
            dprintfx(Which == M::RegionManager ? D_ALWAYS : D_FULLDEBUG, "%s", w.localNotice);
            f.announce();
            return;
        }
        // Only a peer other than this host gets here without a name, because the local case has
        // returned above.
        if (!named) {
            dprintfx(D_ALWAYS, "%s", w.notifyNoName);
            result = 0;
            return;
        }
        // This tests the machine that is named, while fromCandidate tests the sender, so for the
        // region manager both must be candidates. As it comes first, the log line shows the
        // proposed manager and not the sender.
        if (Which == M::RegionManager && f.positionOf(name) < 0) {
            dprintfx(D_ALWAYS,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot "
                     "be the "
                     "region manager for local machine. So I will ignore this notification.\n",
                     name.c_str());
            return;
        }
        // A refusal returns without touching result, unlike an unreadable name, which sets it to
        // 0.
        if (!fromCandidate(f, peer, w.notifyWord)) return;
        // A master names only itself as the manager.
        if (!m->machineIs(peer, name.c_str()) && Machine::nameCompare(peer, name.c_str()) != 0) {
            dprintfx(D_ALWAYS, "%s: a notification from %s naming %s as the %s is ignored.\n", m->myName(),
                     peerName(peer).c_str(), name.c_str(), f.label());
            return;
        }
        dprintfx(D_ALWAYS, w.notifyNew, name.c_str());
        // Both the name and the sender have passed by now. The time of arrival goes along, as it
        // does for heartbeats and retiring messages.
        f.notify(name, MasterFailovers::now());
    }
};

// Reads nothing from the stream: the living manager is identified by the sender's own name, so the
// candidate check on the peer is the whole test.
template <int Which>
class HeartbeatIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        const Words& w = kWords[Which];
        arrival(w.heartbeatClass, w.heartbeatWord, peer);
        ManagerFailover& f = masterOf(opaque)->failovers().of(static_cast<M::Manager>(Which));
        // The last argument selects the heartbeat wording when the region manager's failover
        // refuses the sender.
        if (!fromCandidate(f, peer, w.heartbeatWord, true)) return;
        f.heartbeat(peer->name(), MasterFailovers::now());
    }
};

// Passes on the sender's name without a candidate check, because a machine that is no candidate
// may also ask who the manager is. An unknown peer is passed as "?".
template <int Which>
class RequestIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        const Words& w = kWords[Which];
        arrival(w.requestClass, w.requestWord, peer);
        masterOf(opaque)->failovers().of(static_cast<M::Manager>(Which)).request(peerName(peer));
    }
};

// Like the heartbeat, this takes the manager's name from the peer and not from the message, so a
// candidate can retire only itself.
template <int Which>
class RetiringIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        const Words& w = kWords[Which];
        arrival(w.retiringClass, w.retiringWord, peer);
        ManagerFailover& f = masterOf(opaque)->failovers().of(static_cast<M::Manager>(Which));
        if (!fromCandidate(f, peer, w.retiringWord)) return;
        f.retiring(peer->name(), MasterFailovers::now());
    }
};

// Short names for the template arguments below. They are ints because the templates take an int
// and use it directly as the row number in kWords.
constexpr int CM = M::CentralManager, RM = M::ResourceManager, RG = M::RegionManager;

}  // namespace

// Each line ties one command body to a handler for one manager, so the choice of manager is made
// at compile time. A new manager needs a row in kWords as well as its five lines here.
ZV_MASTER_COMMAND_BODY(cmTimeout, TimeoutIn<CM>)
ZV_MASTER_COMMAND_BODY(cmNotify, NotifyIn<CM>)
ZV_MASTER_COMMAND_BODY(cmHeartbeat, HeartbeatIn<CM>)
ZV_MASTER_COMMAND_BODY(cmRequest, RequestIn<CM>)
ZV_MASTER_COMMAND_BODY(cmRetiring, RetiringIn<CM>)
ZV_MASTER_COMMAND_BODY(resdTimeout, TimeoutIn<RM>)
ZV_MASTER_COMMAND_BODY(resdNotify, NotifyIn<RM>)
ZV_MASTER_COMMAND_BODY(resdHeartbeat, HeartbeatIn<RM>)
ZV_MASTER_COMMAND_BODY(resdRequest, RequestIn<RM>)
ZV_MASTER_COMMAND_BODY(resdRetiring, RetiringIn<RM>)
ZV_MASTER_COMMAND_BODY(regMgrTimeout, TimeoutIn<RG>)
ZV_MASTER_COMMAND_BODY(regMgrNotify, NotifyIn<RG>)
ZV_MASTER_COMMAND_BODY(regMgrHeartbeat, HeartbeatIn<RG>)
ZV_MASTER_COMMAND_BODY(regMgrRequest, RequestIn<RG>)
ZV_MASTER_COMMAND_BODY(regMgrRetiring, RetiringIn<RG>)
