// Control (71) and ProtocolReset (36) at the master, and its command table.
#include "ControlCommand.h"

#include <pwd.h>

#include <vector>

#include "CommandDriver.h"
#include "Master.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

// Each entry binds a command number to a driver built for one handler class. A peer reaches a
// handler by that number alone, so changing a number here cuts off senders that still use the old
// one.
void registerMasterCommands(Master* m) {
    m->registerCommand(CMD_ProtocolReset, "ProtocolReset", &CommandDriver<MasterProtocolResetCommand>::run);
    m->registerCommand(CMD_HierarchicalMessageCmd, "HierarchicalMessage", &CommandDriver<HierarchicalMessageIn>::run);
    m->registerCommand(CMD_HierarchicalFailureCmd, "HierarchicalFailure", &CommandDriver<HierarchicalFailureIn>::run);
    m->registerCommand(71, "Control", &CommandDriver<ControlCommand>::run);
}

// Matches on the numeric uid the stream reports for its peer, not on the user name carried in the
// command. A peer that has not been authenticated fails before its uid is looked at, and uid 0
// passes without being listed.
bool peerIsAdministrator(ZvStream& s, Master* m) {
    if (!s.peer_authenticated) return false;
    uid_t uid = static_cast<uid_t>(s.peer_uid);
    if (uid == 0) return true;
    for (const string& a : m->administrators()) {
        struct passwd pw, *found = nullptr;
        std::vector<char> buf(16384);
        // getpwnam_r can return 0 and still leave found null when the name has no account, so both
        // are tested. A lookup that fails counts as no match, and the loop goes on to the next
        // administrator.
        if (getpwnam_r(a.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_uid == uid)
            return true;
    }
    return false;
}

namespace {

// Serves the log only: do_command prints the name, or "unknown command" on nullptr. A code added
// to the switch in do_command needs a name here too, or it is carried out and logged as unknown.
// Codes 9 and 16 to 18 have none.
const char* controlName(unsigned code) {
    switch (code) {
    case 1: return "SHUTDOWN";
    case 2: return "RECYCLE";
    case 3: return "RECONFIG";
    case 4: return "DRAIN";
    case 5: return "DRAINSTARTD";
    case 6: return "DRAINSCHEDD";
    case 7: return "DRAINCLASS";
    case 8: return "FLUSH";
    case 10: return "SUSPEND";
    case 11: return "RESUME";
    case 12: return "RESUMESTARTD";
    case 13: return "RESUMESCHEDD";
    case 14: return "RESUMECLASS";
    case 15: return "CAPTURE";
    case 19: return "DUMPLOGS";
    default: return nullptr;
    }
}

}  // namespace

void ControlCommand::do_command() {
    Master* m = Master::theMaster;
    CtlParms* parms = new CtlParms;
    // This reference is held for the whole method, so each return path has to release it.
    parms->get_ref("ControlCommand::do_command");
    dprintfx(D_TRANSARRIVAL, "@@@ Control\n");
    stream->decode();
    result = parms->route(*stream);
    if (!result) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        parms->rel_ref("ControlCommand::do_command");
        return;
    }
    dprintfx(D_FULLDEBUG, "Received Control command \n");
    int answer = 0;
    if (!peerIsAdministrator(*stream, m)) {
        dprintfx(D_ALWAYS, "Only the Zorvane administrator is permitted to issue control commands.\n");
        answer = -1;
    }
    // The reply goes out before the order is carried out: 0 tells the sender that it may issue the
    // command, not that the command has succeeded. An unknown code is answered with 0 as well.
    stream->encode();
    result = stream->route(answer) && stream->endofrecord(TRUE) ? 1 : 0;
    if (answer != 0) {
        parms->rel_ref("ControlCommand::do_command");
        return;
    }
    // As unsigned, a negative code becomes a very large one and ends in the default branches.
    unsigned code = static_cast<unsigned>(parms->control_code);
    const char* name = controlName(code);
    int uid = static_cast<int>(stream->peer_uid);
    if (name)
        dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name,
                 parms->user_name.c_str(), uid, peer->name().c_str());
    else
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
                 parms->user_name.c_str(), uid, peer->name().c_str());
    switch (code) {
    case 1: m->shutdownCmd(); break;
    case 2: m->restart_master(); break;
    case 3: m->reconfigCmd(); break;
    // DRAIN and DRAINSTARTD share type 4, the node daemon; type 1 below is the scheduler. Codes 11
    // and 12 pair up in the same way for resume.
    case 4:
    case 5: m->sendDrainCommand(4); break;
    case 6: m->sendDrainCommand(1); break;
    case 7: m->sendDrainClassCommand(4, parms); break;
    case 8: m->sendFlushCommand(); break;
    case 10: m->sendSuspendCommand(); break;
    case 11:
    case 12: m->sendResumeCommand(4); break;
    case 13: m->sendResumeCommand(1); break;
    case 14: m->sendResumeClassCommand(4, parms); break;
    case 15: m->sendAcctEventCommand(parms); break;
    case 19: m->sendDumplogsCommand(); break;
    default: break;
    }
    parms->rel_ref("ControlCommand::do_command");
}

// Returns 0 to let the command through and 1 to refuse it.
int MasterProtocolResetCommand::commandFilter() {
    Master* m = Master::theMaster;
    // A listed administrator other than root passes here. Root passes here only while there is no
    // configuration, which is why the loop below can use configuration() without a null test.
    if (peerIsAdministrator(*stream, m) && (stream->peer_uid != 0 || !m->configuration())) return 0;
    if (stream->peer_authenticated && stream->peer_uid == 0) {
        // Root elsewhere counts only as the master of a machine of the configuration.
        for (ZvStanza* s : m->configuration()->stanzas(ZV_MachineType))
            if (!s->isDefault() && Machine::nameCompare(peer, s->name().c_str()) == 0) return 0;
        if (Machine::nameCompare(peer, m->ownMachine()->name().c_str()) == 0) return 0;
    }
    dprintfx(D_ALWAYS, "ProtocolReset from %s refused: not an administrator or a master of the cluster.\n",
             peer->name().c_str());
    return 1;
}

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ ProtocolReset\n");
    InProtocolResetCommand::do_command();
    // When the base class could not complete the exchange, the machine name and version are not
    // acted on.
    if (!result) return;
    Master::theMaster->reset_protocol(machine_name, protocol_version);
}
