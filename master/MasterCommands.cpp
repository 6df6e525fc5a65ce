// Control (71) and ProtocolReset (36) at the master, and its command table.
#include "MasterCommands.h"

#include "CommandDriver.h"
#include "ControlFanout.h"
#include "Master.h"
#include "MasterCheckpoints.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "cmds/FrameCmds.h"
#include "cmds/TreeCmds.h"
#include "config/ZvConfig.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

void registerMasterCommands(Master* m) {
    // Control answers a refused requester itself (-1), and ProtocolReset admits an
    // administrator or a master of the cluster in its filter: both rows admit anyone.
    static const CommandRow rows[] = {
        {CMD_ProtocolReset, &CommandDriver<MasterProtocolResetCommand>::run, SenderRule::Anyone},
        {CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, SenderRule::ClusterDaemon},
        {CMD_HierarchicalFailureCmd, &CommandDriver<HierarchicalFailureIn>::run, SenderRule::ClusterDaemon},
        {CMD_MasterControl, &CommandDriver<ControlCommand>::run, SenderRule::Anyone},
    };
    m->registerCommands(rows);
    extern void registerManagerNotifyCommands(Master*);
    registerManagerNotifyCommands(m);
    registerMasterCheckpointCommands(m);
    extern void registerSavelogCommands(Master*);
    registerSavelogCommands(m);
}

bool peerIsAdministrator(ZvStream& s, Master* m) {
    return m->senderAllowed(SenderRule::Administrator, s, nullptr);
}

namespace {

const char* controlName(unsigned code) {
    switch (code) {
        case 1:
            return "SHUTDOWN";
        case 2:
            return "RECYCLE";
        case 3:
            return "RECONFIG";
        case 4:
            return "DRAIN";
        case 5:
            return "DRAINSTARTD";
        case 6:
            return "DRAINSCHEDD";
        case 7:
            return "DRAINCLASS";
        case 8:
            return "FLUSH";
        case 10:
            return "SUSPEND";
        case 11:
            return "RESUME";
        case 12:
            return "RESUMESTARTD";
        case 13:
            return "RESUMESCHEDD";
        case 14:
            return "RESUMECLASS";
        case 15:
            return "CAPTURE";
        case 19:
            return "DUMPLOGS";
        default:
            return nullptr;
    }
}

}  // namespace

void ControlCommand::do_command() {
    Master* m = masterOf(opaque);
    CtlParms* parms = new CtlParms;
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
    stream->encode();
    result = stream->route(answer) && stream->endofrecord(TRUE) ? 1 : 0;
    if (answer != 0) {
        parms->rel_ref("ControlCommand::do_command");
        return;
    }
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
        case 1:
            m->shutdownCmd();
            break;
        case 2:
            m->restart_master();
            break;
        case 3:
            m->reconfigCmd();
            break;
        case 4:
        case 5:
            m->fanout().sendDrainCommand(4);
            break;
        case 6:
            m->fanout().sendDrainCommand(1);
            break;
        case 7:
            m->fanout().sendDrainClassCommand(4, parms);
            break;
        case 8:
            m->fanout().sendFlushCommand();
            break;
        case 10:
            m->fanout().sendSuspendCommand();
            break;
        case 11:
        case 12:
            m->fanout().sendResumeCommand(4);
            break;
        case 13:
            m->fanout().sendResumeCommand(1);
            break;
        case 14:
            m->fanout().sendResumeClassCommand(4, parms);
            break;
        case 15:
            m->fanout().sendAcctEventCommand(parms);
            break;
        case 19:
            m->fanout().sendDumplogsCommand();
            break;
        default:
            break;
    }
    parms->rel_ref("ControlCommand::do_command");
}

int MasterProtocolResetCommand::commandFilter() {
    Master* m = masterOf(opaque);
    if (m->senderAllowed(SenderRule::Administrator, *stream, peer) ||
        m->senderAllowed(SenderRule::ClusterDaemon, *stream, peer))
        return 0;
    dprintfx(D_ALWAYS,
             "ProtocolReset from %s (uid %d) refused: not an administrator or a master of the cluster.\n",
             peer->name().c_str(), static_cast<int>(stream->peer_uid));
    return 1;
}

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ ProtocolReset\n");
    InProtocolResetCommand::do_command();
    if (!result) return;
    masterOf(opaque)->fanout().reset_protocol(machine_name, protocol_version);
}
