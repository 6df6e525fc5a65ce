// The bodies of the node daemon's inbound commands, one run function each
// (CommandDriver<transaction>::run), named in the command table (CommandTable.cpp)
// beside the part that serves them. Each body runs with that part as its opaque
// pointer.
#pragma once

class Machine;
class ZvStream;

namespace nodecmd {

// NodeControl (Control.cpp)
int drainStartd(ZvStream& s, Machine* peer, void* part);
int resumeStartd(ZvStream& s, Machine* peer, void* part);
int flushStartd(ZvStream& s, Machine* peer, void* part);
int suspendStartd(ZvStream& s, Machine* peer, void* part);
int verifyActive(ZvStream& s, Machine* peer, void* part);
int requestUpdate(ZvStream& s, Machine* peer, void* part);
int cmNotify(ZvStream& s, Machine* peer, void* part);
int resdNotify(ZvStream& s, Machine* peer, void* part);
int regMgrNotify(ZvStream& s, Machine* peer, void* part);
int drainClass(ZvStream& s, Machine* peer, void* part);
int resumeClass(ZvStream& s, Machine* peer, void* part);
int qomStat(ZvStream& s, Machine* peer, void* part);
// NodePoll (Control.cpp)
int xEvent(ZvStream& s, Machine* peer, void* part);
// UsageAccounting (Control.cpp)
int acctEvent(ZvStream& s, Machine* peer, void* part);
// NodeAdapters (NodeAdapters.cpp, Heartbeat.cpp)
int switchTableFailure(ZvStream& s, Machine* peer, void* part);
int adapterHeartbeat(ZvStream& s, Machine* peer, void* part);
// NodeLimits (NodeLimits.cpp)
int stepLimit(ZvStream& s, Machine* peer, void* part);
int extendWallClockLimits(ZvStream& s, Machine* peer, void* part);
// NodeCheckpoints (CkptScheduling.cpp)
int ckptUpdate(ZvStream& s, Machine* peer, void* part);
int ckptOrder(ZvStream& s, Machine* peer, void* part);
// StepExecution (StepStart.cpp, StarterChannel.cpp, StepStatus.cpp, TreeFanIn.cpp,
// StepQueries.cpp, StepCommands.cpp)
int jobStart(ZvStream& s, Machine* peer, void* part);
int sendJobStep(ZvStream& s, Machine* peer, void* part);
int availableStarter(ZvStream& s, Machine* peer, void* part);
int passOpenSocket(ZvStream& s, Machine* peer, void* part);
int spawnParallelTaskManager(ZvStream& s, Machine* peer, void* part);
int spawnMpichParallelTask(ZvStream& s, Machine* peer, void* part);
int jobStatus(ZvStream& s, Machine* peer, void* part);
int userTasksTerminated(ZvStream& s, Machine* peer, void* part);
int hierarchicalStatus(ZvStream& s, Machine* peer, void* part);
int hierarchicalAcct(ZvStream& s, Machine* peer, void* part);
int networkTable(ZvStream& s, Machine* peer, void* part);
int query(ZvStream& s, Machine* peer, void* part);
int moveSpoolJobs(ZvStream& s, Machine* peer, void* part);
int rmStartdFiles(ZvStream& s, Machine* peer, void* part);
int killJob(ZvStream& s, Machine* peer, void* part);
int verifyJob(ZvStream& s, Machine* peer, void* part);
int vacateJob(ZvStream& s, Machine* peer, void* part);
int initiateExec(ZvStream& s, Machine* peer, void* part);
int completeJob(ZvStream& s, Machine* peer, void* part);
int jobPreempt(ZvStream& s, Machine* peer, void* part);
int jobResume(ZvStream& s, Machine* peer, void* part);

}  // namespace nodecmd

// The definition of a body: the driver of its transaction.
#define ZV_NODE_COMMAND_BODY(name, transaction)                 \
    int nodecmd::name(ZvStream& s, Machine* peer, void* part) { \
        return CommandDriver<transaction>::run(s, peer, part);  \
    }
