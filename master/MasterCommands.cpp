// Control (71) and ProtocolReset (36) at the master, and its command table.
#include "MasterCommands.h"

#include "CommandDriver.h"
#include "ControlFanout.h"
#include "Master.h"
#include "MasterCheckpoints.h"
#include "MasterCommandBodies.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "cmds/CkptCmds.h"
#include "cmds/ConfigCmds.h"
#include "cmds/FrameCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ResMgrCmds.h"
#include "cmds/TreeCmds.h"
#include "config/ZvConfig.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

// Registers a table that ties each command number to a handler and a sender rule, and implements
// two of those handlers, the control order and the protocol reset. A control order is read in
// full, answered with one int and only then carried out: by the master itself for shutdown,
// restart and reconfiguration, by the fan-out for the other known codes. A protocol reset must
// pass its filter, is received by its base class and is then relayed to the local daemons. Both
// handlers find the master through masterOf(opaque) and judge the sender by the stream's peer, not
// by what the message says.
void registerMasterCommands(Master* m) {
    // Control answers a refused requester itself (-1), and ProtocolReset admits an
    // administrator or a master of the cluster in its filter: both rows admit anyone.
    using S = SenderRule;
    using namespace mastercmd;
    // Static storage keeps the rows alive after this function returns, so it does not matter
    // whether the registration copies them or refers to them.
    static const CommandRow rows[] = {
        {CMD_ProtocolReset, &CommandDriver<MasterProtocolResetCommand>::run, S::Anyone},
        {CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, S::ClusterDaemon},
        {CMD_HierarchicalFailureCmd, &CommandDriver<HierarchicalFailureIn>::run, S::ClusterDaemon},
        {CMD_MasterControl, &CommandDriver<ControlCommand>::run, S::Anyone},
        // Manager failover (ManagerFailover): a time-out report only from a daemon of
        // this host; notices, heartbeats and retiring messages from a candidate host's
        // master; a request from any daemon of the cluster.
        {CMD_CMtimeout, &cmTimeout, S::LocalMaster},
        {CMD_CM_Notify, &cmNotify, S::ManagerCandidate},
        {CMD_CMheartbeat, &cmHeartbeat, S::ManagerCandidate},
        {CMD_CMrequest, &cmRequest, S::ClusterDaemon},
        {CMD_CMretiring, &cmRetiring, S::ManagerCandidate},
        {CMD_RESDtimeout, &resdTimeout, S::LocalMaster},
        {CMD_RESD_Notify, &resdNotify, S::ManagerCandidate},
        {CMD_RESDheartbeat, &resdHeartbeat, S::ManagerCandidate},
        {CMD_RESDrequest, &resdRequest, S::ClusterDaemon},
        {CMD_RESDretiring, &resdRetiring, S::ManagerCandidate},
        {CMD_RegMgrTimeout, &regMgrTimeout, S::LocalMaster},
        {CMD_RegMgrNotifyStartd, &regMgrNotify, S::ManagerCandidate},
        {CMD_RegMgrHeartbeat, &regMgrHeartbeat, S::ManagerCandidate},
        {CMD_RegMgrRequest, &regMgrRequest, S::ClusterDaemon},
        {CMD_RegMgrRetiring, &regMgrRetiring, S::ManagerCandidate},
        // Checkpoints (MasterCheckpoints): orders come from the node daemons of the
        // cluster; the transaction checks that the requesting machine is the sender's.
        {CMD_CkptOrder, &ckptOrder, S::ClusterDaemon},
        // Saved logs: only a daemon of this machine reports its saved-logs directory.
        {CMD_DisableSavelog, &disableSavelog, S::LocalMaster},
        // Scheduler lists (ScheddLists).
        {CMD_GetScheddListTx, &getScheddList, S::Anyone},
        // Configuration service (ConfigService): the raw configuration and
        // registrations only for root on a machine of the cluster; whether the
        // configuration changed anyone may ask.
        {CMD_ConfigStats, &configStats, S::Anyone},
        {CMD_RawCfgCmd, &rawConfig, S::ClusterDaemon},
        {CMD_DeregisterHostCmd, &deregisterHost, S::ClusterDaemon},
    };
    m->registerCommands(rows);
}

bool peerIsAdministrator(ZvStream& s, Master* m) {
    // No Machine is passed, so the rule has only the stream to go by. The ProtocolReset filter
    // passes its peer too, because it also tries the cluster rule.
    return m->senderAllowed(SenderRule::Administrator, s, nullptr);
}

namespace {

// Null means that the code has no name, and do_command then logs an unknown command. The numbering
// has gaps: 9 and 16 to 18 end in the default. A code added here also needs a case in do_command's
// switch, or it is logged by name and nothing happens.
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

// The result field tells whether the exchange on the stream worked, not whether the order was
// accepted: a refused sender who receives the -1 still leaves result at 1.
void ControlCommand::do_command() {
    Master* m = masterOf(opaque);
    CtlParms* parms = new CtlParms;
    // Taken before anything can fail and given back on each of the three ways out: failed receive,
    // refusal and completion.
    parms->get_ref("ControlCommand::do_command");
    dprintfx(D_TRANSARRIVAL, "@@@ Control\n");
    stream->decode();
    result = parms->route(*stream);
    // Without parameters there is nothing to answer, so the sender gets no int back and result
    // stays 0.
    if (!result) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        parms->rel_ref("ControlCommand::do_command");
        return;
    }
    dprintfx(D_FULLDEBUG, "Received Control command \n");
    int answer = 0;
    // The check comes after the parameters have been read, so the refusal can go back as a normal
    // answer on the same stream.
    if (!peerIsAdministrator(*stream, m)) {
        dprintfx(D_ALWAYS, "Only the Zorvane administrator is permitted to issue control commands.\n");
        answer = -1;
    }
    stream->encode();
    result = stream->route(answer) && stream->endofrecord(TRUE) ? 1 : 0;
    // Only the answer decides here. An accepted order is carried out even if sending the 0 failed.
    if (answer != 0) {
        parms->rel_ref("ControlCommand::do_command");
        return;
    }
    // As an unsigned value a negative code becomes a very large one, which matches no case and is
    // treated as unknown.
    unsigned code = static_cast<unsigned>(parms->control_code);
    const char* name = controlName(code);
    int uid = static_cast<int>(stream->peer_uid);
    if (name)
        dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name,
                 parms->user_name.c_str(), uid, peer->name().c_str());
    else
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
                 parms->user_name.c_str(), uid, peer->name().c_str());
    // Codes 4 and 5 send the same drain order and 11 and 12 the same resume order, so the members
    // of each pair differ only in the name logged above. An unknown code such as 9 has already
    // been answered with 0 and ends in the default without effect.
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
            // The reference held by this method keeps parms valid during the call; an order that
            // is sent later holds its own, as CtlParmsOrder does.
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

// Returns 0 to let the command through and 1 to refuse it. Either rule is enough, and the
// administrator rule is tried first, so an administrator need not also pass the cluster rule.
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
    // The base class receives the message; machine_name and protocol_version are relayed only when
    // it reports success in result.
    InProtocolResetCommand::do_command();
    if (!result) return;
    masterOf(opaque)->fanout().reset_protocol(machine_name, protocol_version);
}
