// The node daemons' machine records at the central manager stand-in: the machine
// context (20, StartdInfo) and the adapter list (120, SendAllAdapters) are decoded
// field by field and kept per node (either one opens the machine for matching); the
// control socket's "machine <name>" shows the last ones, and every arrival is one
// record line:
//   20 StartdInfo from <host> group=<instance> <field>=<value>...   (wire order)
//   120 SendAllAdapters from <host> <field>=<value>...
//   27 StartdShutdown from <host>   (the machine is not matched until its node reports again)
// and the region managers' heartbeat states (206, SendHeartbeatStatus, answered 1),
// kept per machine for the control socket's "heartbeat [<name>]":
//   206 HeartbeatStatus from <host> <machine>=<state> <address>=<state>... ; ...
#include <map>
#include <mutex>

#include "CommandDriver.h"
#include "Negotiator.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "net/Adapter.h"
#include "net/HeartbeatStatus.h"
#include "net/Machine.h"
#include "net/MachineGroup.h"
#include "stream/ZvStream.h"

namespace {

std::mutex g_lock;
std::map<std::string, std::string> g_context, g_adapters, g_heartbeat;

string fields(const zv::RoutedRecord& r) {
    string t;
    for (const auto& f : r.fields) t += string(" ") + string(f.first) + "=" + zv::elementText(f.second);
    return t;
}

string peerName(Machine* peer) { return peer ? peer->name() : string("?"); }

// A machine is matched once its node daemon has reported.
void heardFrom(Machine* peer) {
    Negotiator& n = *Negotiator::theNegotiator;
    if (n.machineHeard(peer) && !n.paused()) n.matchCycle();
}

class StartdInfoIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        std::vector<char> datum;
        string who = peerName(peer);
        if (!stream->routeBytes(datum)) {
            Negotiator::theNegotiator->record(string("20 StartdInfo from ") + who + " undecodable");
            result = 0;
            return;
        }
        XdrMemStream m(datum.data(), datum.size());
        m.decode();
        zv::RoutedRecord group, machine;
        if (!zv::readRoutedRecord(m, group) || !zv::readRoutedRecord(m, machine)) {
            Negotiator::theNegotiator->record(string("20 StartdInfo from ") + who + " undecodable");
            return;
        }
        const Element* g = group.find(SPEC_MGI_NAME);
        string line = string("group=") + (g ? g->to_string() : string("?")) + fields(machine);
        {
            std::lock_guard<std::mutex> l(g_lock);
            g_context[who.c_str()] = line.c_str();
        }
        Negotiator::theNegotiator->record(string("20 StartdInfo from ") + who + " " + line);
        heardFrom(peer);
    }
};

class AdaptersIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        std::vector<char> datum;
        string who = peerName(peer);
        if (!stream->routeBytes(datum)) {
            Negotiator::theNegotiator->record(string("120 SendAllAdapters from ") + who + " undecodable");
            result = 0;
            return;
        }
        XdrMemStream m(datum.data(), datum.size());
        m.decode();
        zv::RoutedRecord machine;
        if (!zv::readRoutedRecord(m, machine)) {
            Negotiator::theNegotiator->record(string("120 SendAllAdapters from ") + who + " undecodable");
            return;
        }
        string line = fields(machine);
        {
            std::lock_guard<std::mutex> l(g_lock);
            g_adapters[who.c_str()] = line.c_str();
        }
        std::vector<ZvAdapter> list;
        if (const Element* e = machine.find(25003)) zv::adapterListFromElement(e, list);
        Negotiator::theNegotiator->machineAdapters(peer, list);
        Negotiator::theNegotiator->record(string("120 SendAllAdapters from ") + who + line);
        heardFrom(peer);
        // Steps that wait for adapter windows may fit now.
        if (!Negotiator::theNegotiator->paused()) Negotiator::theNegotiator->matchCycle();
    }
};

// StartdShutdown (27): the node daemon is going away; its machine takes no more
// steps until its node daemon reports again.
class StartdShutdownIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        Negotiator::theNegotiator->record(string("27 StartdShutdown from ") + peerName(peer));
        Negotiator::theNegotiator->machineLeft(peer);
    }
};

class HeartbeatStatusIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string who = peerName(peer);
        std::vector<ZvHeartbeatMachine> machines;
        bool acked = false, complete = false;
        if (!zv::receiveHeartbeatStatus(*stream, machines, acked, complete)) {
            Negotiator::theNegotiator->record(string("206 HeartbeatStatus from ") + who + " undecodable");
            result = 0;
            return;
        }
        if (!acked) result = 0;
        {
            std::lock_guard<std::mutex> l(g_lock);
            for (const ZvHeartbeatMachine& m : machines)
                g_heartbeat[m.name.c_str()] = zv::heartbeatStatusText(m).c_str();
        }
        Negotiator::theNegotiator->record(string("206 HeartbeatStatus from ") + who +
                                          zv::heartbeatStatusRecord(machines, complete));
    }
};

}  // namespace

void registerNegotiatorMachineCommands(Negotiator& n) {
    n.registerCommand(
        CommandRow{CMD_StartdInfo, &CommandDriver<StartdInfoIn>::run, SenderRule::ClusterDaemon});
    n.registerCommand(
        CommandRow{CMD_SendAllAdapters, &CommandDriver<AdaptersIn>::run, SenderRule::ClusterDaemon});
    n.registerCommand(
        CommandRow{CMD_StartdShutdown, &CommandDriver<StartdShutdownIn>::run, SenderRule::ClusterDaemon});
    n.registerCommand(
        CommandRow{CMD_HeartbeatStatus, &CommandDriver<HeartbeatStatusIn>::run, SenderRule::ClusterDaemon});
}

string negotiatorMachineText(const std::string& name) {
    std::lock_guard<std::mutex> l(g_lock);
    std::string out;
    for (const auto& [host, line] : g_context) {
        if (!name.empty() && Machine::nameCompare(Machine::get_machine(host.c_str()), name.c_str()) != 0)
            continue;
        out += "machine " + host + " context " + line + "\n";
        auto a = g_adapters.find(host);
        if (a != g_adapters.end()) out += "machine " + host + " adapters" + a->second + "\n";
    }
    return string(out.c_str());
}

string negotiatorHeartbeatText(const std::string& name) {
    std::lock_guard<std::mutex> l(g_lock);
    std::string out;
    for (const auto& [host, line] : g_heartbeat) {
        if (!name.empty() && Machine::nameCompare(Machine::get_machine(host.c_str()), name.c_str()) != 0)
            continue;
        out += "heartbeat " + line + "\n";
    }
    return string(out.c_str());
}
