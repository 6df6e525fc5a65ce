// The scheduler's inbound command table: one row per command, {number, run function,
// who may send}. Rows are added as the classes of the later subsystems arrive.
#include "CommandDriver.h"
#include "ControlAccounting.h"
#include "DaemonCommands.h"
#include "JobArrival.h"
#include "JobFlagsCommands.h"
#include "JobQuery.h"
#include "ZmDaemon.h"
#include "net/Hierarchical.h"

void ZmDaemon::registerCommands() {
    using R = SenderRule;
    static const CommandRow rows[] = {
        // A node daemon of the tree reports a delivery failure.
        {CMD_HierarchicalFailureCmd, &CommandDriver<HierarchicalFailureIn>::run, R::ClusterDaemon},
        // The submit command, run by any user: the owner check is the arrival's own.
        {CMD_GetJobid, &CommandDriver<GetJobidInboundTransaction>::run, R::Anyone},
        {CMD_JobArrived, &CommandDriver<JobArrivedInboundTransaction>::run, R::Anyone},
        {CMD_Query, &CommandDriver<QueryInboundTransaction>::run, R::Anyone},
        // The central manager's changes of a queued step (not-run too: only the CM).
        {CMD_JobFlags, &CommandDriver<JobFlagsInboundTransaction>::run, R::CentralManager},
        {CMD_JobPrio, &CommandDriver<JobPrioInboundTransaction>::run, R::CentralManager},
        {CMD_JobNotRun, &CommandDriver<JobNotRunInboundTransaction>::run, R::CentralManager},
        // The daemon's state: the local master, or the daemon itself around a spool failure.
        {CMD_DrainSchedd, &CommandDriver<DrainInboundTransaction>::run, R::LocalMasterOrSelf},
        {CMD_ResumeSchedd, &CommandDriver<ResumeInboundTransaction>::run, R::LocalMasterOrSelf},
        {CMD_FlushSchedd, &CommandDriver<FlushInboundTransaction>::run, R::LocalMasterOrSelf},
        {CMD_CM_Notify, &CommandDriver<CMnotifyInboundTransaction>::run, R::LocalMaster},
        {CMD_RESD_Notify, &CommandDriver<RESDnotifyInboundTransaction>::run, R::LocalMaster},
        {CMD_ControlAccounting, &CommandDriver<ControlAccountingCommand>::run, R::LocalMaster},
        {CMD_ControlReservationAccounting, &CommandDriver<ControlReservationAccountingCommand>::run, R::LocalMaster},
    };
    ZvNetProcess::registerCommands(rows);
}
