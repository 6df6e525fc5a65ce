// The scheduler's inbound command table: one row per command, {number, run function,
// who may send}. Rows are added as the classes of the later subsystems arrive.
#include "ApiJobCommands.h"
#include "CheckpointUpdates.h"
#include "ClusterCommands.h"
#include "ClusterDistribute.h"
#include "ClusterFiles.h"
#include "ClusterMoves.h"
#include "CommandDriver.h"
#include "ControlAccounting.h"
#include "DaemonCommands.h"
#include "DispatchCommands.h"
#include "FairShareOrders.h"
#include "HistoryRequests.h"
#include "JobArrival.h"
#include "JobCommands.h"
#include "JobFlagsCommands.h"
#include "JobModify.h"
#include "JobQuery.h"
#include "MulticlusterQueries.h"
#include "MulticlusterRemote.h"
#include "Preemption.h"
#include "RemoteJobs.h"
#include "RemoteMail.h"
#include "ResMgrEvents.h"
#include "Reservations.h"
#include "ScaleAcross.h"
#include "SpoolMove.h"
#include "TaskRequests.h"
#include "ZmDaemon.h"
#include "cmds/AdminCmds.h"
#include "cmds/CkptCmds.h"
#include "cmds/ClusterCmds.h"
#include "cmds/FrameCmds.h"
#include "cmds/JobCmds.h"
#include "cmds/ManagerCmds.h"
#include "cmds/ParallelCmds.h"
#include "cmds/QueryCmds.h"
#include "cmds/ResMgrCmds.h"
#include "cmds/ReservationCmds.h"
#include "cmds/StepCmds.h"
#include "cmds/TreeCmds.h"
#include "frame/LogSwitches.h"
#include "net/Hierarchical.h"

void ZmDaemon::registerCommands() {
    using R = SenderRule;
    static const CommandRow rows[] = {
        // A node daemon of the tree reports a delivery failure.
        {CMD_HierarchicalFailureCmd, &CommandDriver<HierarchicalFailureIn>::run, R::ClusterDaemon},
        // The submit command, run by any user: the owner check is the arrival's own.
        {CMD_GetJobid, &CommandDriver<GetJobidInboundTransaction>::run, R::Anyone},
        {CMD_JobArrived, &CommandDriver<JobArrivedInboundTransaction>::run, R::Anyone},
        // Another scheduler of the cluster (its filter: a SCHEDD_HOST machine).
        {CMD_ForwardRemoteJobCmd, &CommandDriver<ForwardRemoteJobInboundTransaction>::run, R::ClusterDaemon},
        // A job from an outbound scheduler of another cluster (the body narrows the
        // rule to the cluster the job names as its sender).
        {CMD_RemoteJobCmd, &CommandDriver<RemoteJobInboundTransaction>::run, R::JoinedClusterScheduler, 0},
        // Mail: from a scheduler of a joined cluster (139); from a machine of this
        // cluster, where the starters send it, to pass on (149). Refused: answered 0.
        {CMD_RemoteMailCmd, &CommandDriver<RemoteMailInboundTransaction>::run, R::JoinedClusterScheduler, 0},
        {CMD_ForwardMailCmd, &CommandDriver<ForwardMailInboundTransaction>::run, R::ClusterDaemon, 0},
        // A job's output files from a scheduler of the cluster that ran it.
        {CMD_CopyOutputFilesCmd, &CommandDriver<CopyOutputFilesInboundTx>::run, R::JoinedClusterScheduler, 0},
        {CMD_Query, &CommandDriver<QueryInboundTransaction>::run, R::Anyone},
        // The central manager's changes of a queued step (not-run too: only the CM).
        {CMD_JobFlags, &CommandDriver<JobFlagsInboundTransaction>::run, R::CentralManager},
        {CMD_JobPrio, &CommandDriver<JobPrioInboundTransaction>::run, R::CentralManager},
        {CMD_JobNotRun, &CommandDriver<JobNotRunInboundTransaction>::run, R::CentralManager},
        {CMD_JobRemove, &CommandDriver<JobRemoveInboundTransaction>::run, R::CentralManager},
        {CMD_JobTerminate, &CommandDriver<JobTerminateInboundTransaction>::run, R::CentralManager},
        {CMD_JobEligible, &CommandDriver<JobEligibleInboundTransaction>::run, R::CentralManager},
        {CMD_JobModify, &CommandDriver<JobModifyInboundTransaction>::run, R::CentralManager},
        {CMD_JobPreempt, &CommandDriver<JobPreemptInboundTransaction>::run, R::CentralManager},
        {CMD_JobResume, &CommandDriver<JobResumeInboundTransaction>::run, R::CentralManager},
        // Users and API processes: the job's owner or an administrator, checked by
        // each transaction against the connection's authenticated uid.
        {CMD_JobCheck, &CommandDriver<JobCheckInboundTransaction>::run, R::Anyone},
        {CMD_CompleteJob, &CommandDriver<CompleteJobInboundTransaction>::run, R::Anyone},
        {CMD_DeleteJob, &CommandDriver<JobDeleteInboundTransaction>::run, R::Anyone},
        {CMD_JobIdle, &CommandDriver<JobIdleInboundTransaction>::run, R::Anyone},
        {CMD_JobControlSigCmd, &CommandDriver<JobControlSignalInboundTransaction>::run, R::Anyone},
        {CMD_JobControlResumeCmd, &CommandDriver<JobControlResumeInboundTransaction>::run, R::Anyone},
        {CMD_JobControlPreempt, &CommandDriver<JobControlPreemptInboundTransaction>::run, R::Anyone},
        // Administrators: GetHistory answers a refusal itself; Purge acknowledges first.
        {CMD_GetHistory, &CommandDriver<GetHistoryInboundTransaction>::run, R::Anyone},
        {CMD_Purge, &CommandDriver<PurgeInboundTransaction>::run, R::Anyone},
        // A job-queue key: the central manager (root) or an administrator.
        // A fenced scheduler's jobs: an administrator by the connection's uid (the body's check).
        {CMD_MoveSpoolJobsCmd, &CommandDriver<MoveSpoolJobsInboundTransaction>::run, R::Anyone},
        {CMD_ClearJobQueueKeyCmd, &CommandDriver<ClearJobQueueKeyInboundTransaction>::run, R::Administrator},
        // The daemon's state: the local master, or the daemon itself around a spool failure.
        {CMD_DrainSchedd, &CommandDriver<DrainInboundTransaction>::run, R::LocalMasterOrSelf},
        {CMD_ResumeSchedd, &CommandDriver<ResumeInboundTransaction>::run, R::LocalMasterOrSelf},
        {CMD_FlushSchedd, &CommandDriver<FlushInboundTransaction>::run, R::LocalMasterOrSelf},
        {CMD_CM_Notify, &CommandDriver<CMnotifyInboundTransaction>::run, R::LocalMaster},
        {CMD_RESD_Notify, &CommandDriver<RESDnotifyInboundTransaction>::run, R::LocalMaster},
        // The registration list: only from the current resource manager host (the filter).
        {CMD_SchedulerRegistrationCmd, &CommandDriver<SchedulerRegistrationInboundTransaction>::run,
         R::ClusterDaemon},
        {CMD_ControlAccounting, &CommandDriver<ControlAccountingCommand>::run, R::LocalMaster},
        {CMD_ControlReservationAccounting, &CommandDriver<ControlReservationAccountingCommand>::run,
         R::LocalMaster},
        // Dispatch and manager liaison. A refused start or queue enabling is answered 0
        // (not started, not enabled).
        {CMD_JobStart, &CommandDriver<JobStartInboundTransaction>::run, R::CentralManager, 0},
        {CMD_ScaleAcrossDispatch, &CommandDriver<JobStartInboundTransaction>::run, R::CentralManager, 0},
        // A cluster's grant of machines: from a cluster's central manager; the body
        // takes it only from the central manager of the cluster it names.
        {CMD_LocalResourcesTx, &CommandDriver<LocalResourcesInboundTransaction>::run, R::AnyCentralManager},
        // A manager that just took over may ask before this scheduler has heard of it:
        // refused, it learns so at once and asks again.
        {CMD_SendAllJobs, &CommandDriver<SendAllJobsInboundTransaction>::run, R::CentralManager,
         kCloseOnRefusal},
        {CMD_EnableNegotiatorQueue, &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run,
         R::CentralManager, 0},
        {CMD_MachineFailure, &CommandDriver<MachineFailureInboundTransaction>::run, R::CentralManager},
        {CMD_RefetchJobsTx, &CommandDriver<RefetchJobsInboundTx>::run, R::CentralManager},
        {CMD_ClusterFailure, &CommandDriver<ClusterFailureInboundTransaction>::run, R::CentralManager},
        // Fair-share orders only from the central manager.
        {CMD_FairShareOrderCmd, &CommandDriver<FairShareOrderInboundTransaction>::run, R::CentralManager},
        {CMD_JobStatus, &CommandDriver<StatusUpdateInboundTransaction>::run, R::StepMachine},
        // Checkpoint orders from users (the owner test is the order's own) and node
        // daemons; updates from the step's machines (checked by the update).
        {CMD_CkptOrder, &CommandDriver<ScheddCkptOrderInboundTransaction>::run, R::Anyone},
        {CMD_CkptUpdate, &CommandDriver<ScheddCkptUpdateInboundTransaction>::run, R::ClusterDaemon},
        {CMD_HierarchicalStatusCmd, &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run,
         R::StepMachine},
        {CMD_AcctUpdate, &CommandDriver<AcctUpdateInboundTransaction>::run, R::StepMachine},
        {CMD_HierarchicalAcctCmd, &CommandDriver<HierarchicalAcctUpdateInboundTransaction>::run,
         R::StepMachine},
        // Requests of the processes on a step's machines.
        // A refused request for the executable is answered "not found" (0), so the
        // starter ends the step instead of waiting for an answer that never comes.
        {CMD_SendExecutable, &CommandDriver<SendExecutableInboundTransaction>::run, R::StepMachine, 0},
        {CMD_SendJobStep, &CommandDriver<SendJobStepInboundTransaction>::run, R::StepMachine},
        {CMD_SendCredentials, &CommandDriver<SendCredentialsInboundTransaction>::run, R::StepMachine},
        // The MPICH master starter's port and its request to end the step.
        {CMD_MpichReadyCmd, &CommandDriver<MpichReadyInboundTransaction>::run, R::StepStarter},
        {CMD_MpichTerminateStepCmd, &CommandDriver<MpichTerminateStepInboundTransaction>::run,
         R::StepStarter},
        {CMD_UpdateQOM, &CommandDriver<UpdateQOMInboundTransaction>::run, R::StepMachine},
        // Reservations: a user's request; the central manager's changes, removals,
        // bindings and exchange of the whole set only from the central manager.
        {CMD_MakeReservationCmd, &CommandDriver<MakeReservationInboundTransaction>::run, R::Anyone},
        {CMD_ChangeReservationCmd, &CommandDriver<ChangeReservationInboundTransaction>::run,
         R::CentralManager},
        {CMD_RemoveReservationCmd, &CommandDriver<RemoveReservationInboundTransaction>::run,
         R::CentralManager},
        {CMD_JobBindCmd, &CommandDriver<JobBindInboundTransaction>::run, R::CentralManager},
        {CMD_SendAllReservationsCmd, &CommandDriver<SendAllReservationsInboundTransaction>::run,
         R::CentralManager},
        // The resource manager's start of a step on machines it chose: only from its host (the filter).
        {CMD_RmJobStepStartCmd, &CommandDriver<RmStartJobStepInboundTransaction>::run, R::ClusterDaemon},
        // The master's switches of this daemon's own log printing and saving.
        {CMD_EnableLogs, &zv::runLogSwitch, R::LocalMaster},
        {CMD_EnableSavelogs, &zv::runLogSwitch, R::LocalMaster},
        // Multicluster: a user's command for another cluster (the body checks the user).
        {CMD_RemoteCmd, &CommandDriver<RemoteCmdInboundTransaction>::run, R::Anyone},
        // Between clusters' schedulers; 142's body also checks that the sender is an
        // outbound scheduler of the cluster the record names as its origin.
        {CMD_ScheddRemoteCmd, &CommandDriver<ScheddRemoteCmdInboundTransaction>::run,
         R::JoinedClusterScheduler},
        {CMD_RemoteReturnCmd, &CommandDriver<RemoteReturnInboundTransaction>::run, R::JoinedClusterScheduler},
        // From the job's scheduler, a scheduler of this cluster.
        {CMD_RemoteCkptUpdate, &CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run,
         R::ClusterDaemon},
        // The inbound scheduler of this cluster asks for the description.
        {CMD_QueryMClusterCmd, &CommandDriver<QueryMClusterCmdInboundTransaction>::run, R::ClusterDaemon},
        // Moves of a job between clusters.
        {CMD_MoveJobCmd, &CommandDriver<MoveJobInboundTransaction>::run, R::CentralManager},
        {CMD_RemoveMovedJobCmd, &CommandDriver<RemoveMovedJobInboundTransaction>::run, R::ClusterDaemon},
        // The body takes it from the central manager or an administrator.
        {CMD_RemoveDuplicateRemoteJobCmd, &CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run,
         R::Anyone},
        {CMD_DistributeJobCmd, &CommandDriver<DistributeJobInboundTransaction>::run, R::CentralManager},
        // Job maps only from this cluster's central manager, as its distributions.
        {CMD_SendJobMapCmd, &CommandDriver<SendJobMapInboundTransaction>::run, R::CentralManager},
    };
    ZvNetProcess::registerCommands(rows);
}
