// The node daemon's inbound command table: one row per command, {number, the body
// with the part that serves it, who may send}. A body runs with its part as the
// transaction's opaque pointer.
#include "CommandDriver.h"
#include "NodeCommands.h"
#include "Startd.h"
#include "cmds/AdminCmds.h"
#include "cmds/CkptCmds.h"
#include "cmds/FrameCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ParallelCmds.h"
#include "cmds/QueryCmds.h"
#include "cmds/ResMgrCmds.h"
#include "cmds/StepCmds.h"
#include "cmds/TreeCmds.h"
#include "frame/LogSwitches.h"
#include "net/Hierarchical.h"

namespace {

// The run function of a row served by the part Member of the daemon.
template <auto Member, CommandRunFcn Body>
int servedBy(ZvStream& s, Machine* peer, void* opaque) {
    NodePart& part = Startd::of(opaque)->*Member;
    return Body(s, peer, &part);
}

}  // namespace

void Startd::registerCommands() {
    using R = SenderRule;
    constexpr auto control = &Startd::control_;
    constexpr auto poll = &Startd::poll_;
    constexpr auto usage = &Startd::usage_;
    constexpr auto adapters = &Startd::adapters_;
    constexpr auto limits = &Startd::limits_;
    constexpr auto checkpoints = &Startd::checkpoints_;
    constexpr auto steps = &Startd::steps_;
    static const CommandRow rows[] = {
        // The keyboard watcher: root on this machine, over the Unix datagram socket.
        {CMD_XEvent, &servedBy<poll, nodecmd::xEvent>, R::LocalMaster},
        // The node's control by the local master and the central manager.
        {CMD_DrainSchedd, &servedBy<control, nodecmd::drainStartd>, R::LocalMaster},
        {CMD_ResumeSchedd, &servedBy<control, nodecmd::resumeStartd>, R::LocalMaster},
        {CMD_FlushSchedd, &servedBy<control, nodecmd::flushStartd>, R::LocalMaster},
        {CMD_SuspendStartd, &servedBy<control, nodecmd::suspendStartd>, R::LocalMaster},
        {CMD_AcctEventStartd, &servedBy<usage, nodecmd::acctEvent>, R::LocalMaster},
        {CMD_VerifyStartdCmd, &servedBy<control, nodecmd::verifyActive>, R::CentralManager},
        {CMD_CM_Notify, &servedBy<control, nodecmd::cmNotify>, R::LocalMaster},
        {CMD_SendContextCmd, &servedBy<control, nodecmd::requestUpdate>, R::CentralManager},
        {CMD_DrainClass, &servedBy<control, nodecmd::drainClass>, R::LocalMaster},
        {CMD_ResumeClass, &servedBy<control, nodecmd::resumeClass>, R::LocalMaster},
        {CMD_QueryQomStatCmd, &servedBy<control, nodecmd::qomStat>, R::Anyone},
        {CMD_RegMgrNotifyStartd, &servedBy<control, nodecmd::regMgrNotify>, R::LocalMaster},
        {CMD_RESD_Notify, &servedBy<control, nodecmd::resdNotify>, R::LocalMaster},
        // The region manager's heartbeat map (the body accepts only this node's).
        {CMD_AdapterHeartbeatCmd, &servedBy<adapters, nodecmd::adapterHeartbeat>, R::ClusterDaemon},
        // Step limits: the central manager's order and the scheduler's extension
        // (35 is ExtendWallClockLimits at the node daemon, JobModify at the scheduler).
        {CMD_StepLimitCmd, &servedBy<limits, nodecmd::stepLimit>, R::CentralManager},
        {CMD_JobModify, &servedBy<limits, nodecmd::extendWallClockLimits>, R::ClusterDaemon},
        // Senders are judged in the transactions: the step's starter or the master for
        // 93, the step's scheduler for 94.
        {CMD_CkptUpdate, &servedBy<checkpoints, nodecmd::ckptUpdate>, R::Anyone},
        {CMD_CkptOrder, &servedBy<checkpoints, nodecmd::ckptOrder>, R::ClusterDaemon},
        // The sender is judged in the transaction: a starter of this node or root here.
        {CMD_SwitchTableFailureCmd, &servedBy<adapters, nodecmd::switchTableFailure>, R::Anyone},
        // Step execution: the scheduler's start order, the starters' channel and
        // reports, the tree, queries and job commands.
        {CMD_JobStart, &servedBy<steps, nodecmd::jobStart>, R::ClusterDaemon},
        {CMD_SendJobStep, &servedBy<steps, nodecmd::sendJobStep>, R::LocalStarter},
        {CMD_AvailableStarterCmd, &servedBy<steps, nodecmd::availableStarter>, R::LocalStarter},
        {CMD_PassOpenSocketStartd, &servedBy<steps, nodecmd::passOpenSocket>, R::Anyone},
        {CMD_SpawnParallelTaskManager, &servedBy<steps, nodecmd::spawnParallelTaskManager>, R::Anyone},
        {CMD_SpawnMpichParallelTaskCmd, &servedBy<steps, nodecmd::spawnMpichParallelTask>, R::Anyone},
        {CMD_JobStatus, &servedBy<steps, nodecmd::jobStatus>, R::LocalStarter},
        {CMD_UserTasksTerminatedTx, &servedBy<steps, nodecmd::userTasksTerminated>, R::LocalStarter},
        {CMD_HierarchicalStatusCmd, &servedBy<steps, nodecmd::hierarchicalStatus>, R::ClusterDaemon},
        {CMD_HierarchicalAcctCmd, &servedBy<steps, nodecmd::hierarchicalAcct>, R::ClusterDaemon},
        {CMD_NetworkTableCmd, &servedBy<steps, nodecmd::networkTable>, R::ClusterDaemon},
        {CMD_Query, &servedBy<steps, nodecmd::query>, R::Anyone},
        {CMD_MoveSpoolJobsCmd, &servedBy<steps, nodecmd::moveSpoolJobs>, R::ClusterDaemon},
        {CMD_RmStartdFilesTx, &servedBy<steps, nodecmd::rmStartdFiles>, R::ClusterDaemon},
        {CMD_KillJob, &servedBy<steps, nodecmd::killJob>, R::ClusterDaemon},
        {CMD_VerifyJob, &servedBy<steps, nodecmd::verifyJob>, R::ClusterDaemon},
        {CMD_VacateJob, &servedBy<steps, nodecmd::vacateJob>, R::ClusterDaemon},
        {CMD_InitiateExec, &servedBy<steps, nodecmd::initiateExec>, R::ClusterDaemon},
        {CMD_CompleteJob, &servedBy<steps, nodecmd::completeJob>, R::ClusterDaemon},
        {CMD_JobPreempt, &servedBy<steps, nodecmd::jobPreempt>, R::ClusterDaemon},
        {CMD_JobResume, &servedBy<steps, nodecmd::jobResume>, R::ClusterDaemon},
        // The tree's messages: the frame's own body, delivering the payloads the
        // factories make (start orders, job commands, master ports).
        {CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, R::ClusterDaemon},
        // The master's switches of this daemon's own log printing and saving.
        {CMD_EnableLogs, &zv::runLogSwitch, R::LocalMaster},
        {CMD_EnableSavelogs, &zv::runLogSwitch, R::LocalMaster},
    };
    ZvNetProcess::registerCommands(rows);
}
