/*
 * Carries the starter's commands to the node daemon or scheduler, and answers the commands that
 * reach its own sockets. An outbound do_command writes a request and, where one is due, turns the
 * stream round for the answer; failed attempts come to reInit, whose final verdict goes into the
 * starter's transmitResult, where enqueueToStartd reads it. Inbound commands are bound to their
 * drivers in one table, pass commandFilter and then run their do_command. The result member holds
 * the outcome of the latest stream call, and zero ends the exchange. Jobs are reference counted,
 * so a path that leaves early must give its reference back.
 */
#include "StarterTransactions.h"

#include <unistd.h>

#include <cerrno>

#include "CommandDriver.h"
#include "JobMgr.h"
#include "Starter.h"
#include "base/dprintf.h"
#include "cmds/AdminCmds.h"
#include "cmds/CkptCmds.h"
#include "cmds/FrameCmds.h"
#include "cmds/ParallelCmds.h"
#include "cmds/QueryCmds.h"
#include "cmds/StepCmds.h"
#include "stream/ZvStream.h"

// ---- outbound

StarterOutboundTransaction::StarterOutboundTransaction(int command, Starter* starter, int limit)
    : OutboundTransAction(command, ZV_STREAM_SOCKET), retryLimit(limit), starter_(starter) {
    senderType = ZV_ROUTE_STARTER;
    receiverType = ZV_ROUTE_STARTD;
}

// Decides after a failed attempt whether to go on: 1 asks for another try, 0 gives up. With a
// retryLimit of 2 the first and second failures return 1 and the third returns 0, so the limit
// counts retries, not attempts.
int StarterOutboundTransaction::reInit(int) {
    ++attemptCount;
    dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id.c_str(),
             retryName(), attemptCount);
    if (attemptCount <= retryLimit) return 1;
    dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", Starter::step_id.c_str(),
             retryName(), destination_.c_str());
    // Giving up on the Unix socket is not final. The count goes back to zero so that the port
    // route gets its full number of retries, and the fallback verdict makes enqueueToStartd send
    // again; on the port the failure stands.
    if (unix_path_) {
        attemptCount = 0;
        starter_->transmitResult = Starter::TRANSMIT_FALLBACK;
    } else {
        starter_->transmitResult = Starter::TRANSMIT_FAILED;
    }
    return 0;
}

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Starter* starter, const string& stepId,
                                                               bool toScheduler)
    : StarterOutboundTransaction(CMD_SendJobStep, starter), step_id_(stepId) {
    // The receiver type also steers do_command: it selects the route flag and decides where the
    // received job is kept.
    if (toScheduler) receiverType = ZV_ROUTE_SCHEDD;
}

// The fetched job is held by this transaction's reference, so a caller that needs it for longer
// must take its own.
SendJobStepOutboundTransaction::~SendJobStepOutboundTransaction() {
    if (fetched_) fetched_->rel_ref("SendJobStep");
}

// Four steps on one connection: the step id goes out, an integer answer comes back, then the job,
// and last an acknowledgement goes out. The job is taken over only after the acknowledgement has
// been sent, so an attempt that breaks off earlier leaves the starter's job as it was.
void SendJobStepOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    const char* prefix = Starter::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", prefix, step_id_.c_str());
    s.encode();
    string id = step_id_;
    // The chain stops at the first call that fails and leaves zero in result; the later exchanges
    // use the same form.
    if (!(result = s.route(id)) || !(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", prefix, errno);
        return;
    }
    // Each answer of the node daemon is a record of its own: skiprecord moves to it.
    s.decode();
    int answer = 0;
    if (!(result = s.skiprecord()) || !(result = s.route(answer))) {
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", prefix, errno);
        return;
    }
    // A zero answer is a refusal, not a broken stream. The calls succeeded, so result is nonzero
    // and the failure verdict is set here instead of coming from reInit.
    if (answer == 0) {
        dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", prefix);
        refused = 1;
        starter_->transmitResult = Starter::TRANSMIT_FAILED;
        return;
    }
    // Must be set before the job is decoded, because it tells the routing code which sender and
    // which kind of content to expect.
    s.setRouteFlag(receiverType == ZV_ROUTE_SCHEDD ? kRouteScheddToStarterJob : kRouteStartdToStarterJob);
    Job* job = new Job();
    job->get_ref("SendJobStep");
    Element* e = job;
    if (!(result = s.skiprecord()) || !(result = Element::route_decode(s, e))) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", prefix);
        job->rel_ref("SendJobStep");
        return;
    }
    // A job from the scheduler is acknowledged and kept in fetched_, replacing one from an earlier
    // run; the starter's own job and network count stay untouched.
    if (receiverType == ZV_ROUTE_SCHEDD) {
        s.encode();
        int one = 1;
        if (!(result = s.route(one)) || !(result = s.endofrecord(TRUE))) {
            dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Schedd.\n");
            job->rel_ref("SendJobStep");
            return;
        }
        if (fetched_) fetched_->rel_ref("SendJobStep");
        fetched_ = job;
        return;
    }
    Step* step = job->getFirstStep();
    // A job without a step counts as having no networks.
    starter_->networkCount = step ? step->number_of_networks_ : 0;
    if (step)
        dprintfx(D_PARALLEL, "DRX: %s: step=%p(%s) step->number_of_networks=%d assigned to Starter\n",
                 __PRETTY_FUNCTION__, static_cast<void*>(step), step->id().c_str(), starter_->networkCount);
    s.encode();
    int one = 1;
    if (!(result = s.route(one)) || !(result = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        job->rel_ref("SendJobStep");
        return;
    }
    // The old job is released before the pointer is overwritten, or its reference would be lost.
    if (starter_->job) starter_->job->rel_ref("Starter");
    starter_->job = job;  // the transaction's reference becomes the starter's
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction(Starter* starter)
    : StarterOutboundTransaction(CMD_AvailableStarterCmd, starter) {}

// Sends the pid and reads no answer; the job step comes later as a command of its own on the node
// daemon socket.
void AvailableStarterOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    int pid = static_cast<int>(::getpid());
    dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
    if (!(result = s.route(pid)) || !(result = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
}

// ---- inbound

Starter* StarterInbound::starter() const { return static_cast<Starter*>(static_cast<ZvNetProcess*>(opaque)); }

// Sends the integer 1 as a record of its own and returns zero when that fails, so callers can drop
// what the peer will not know was accepted.
int StarterInbound::ack() {
    stream->encode();
    int one = 1;
    result = stream->route(one);
    if (result) result = stream->endofrecord(TRUE);
    return result;
}

namespace {
// Where each inbound command may come from.
Starter::ListenerKind listenerOf(int command) {
    // Commands not listed fall to the node daemon socket, so a new command meant for the step's
    // processes or the master port needs a case here as well as a row in the table.
    switch (command) {
        case CMD_Query:
        case CMD_StarterFailure:
        case CMD_TaskInstancePidsUpdateCmd:
        case CMD_QwJobInfoCmd:
        case CMD_QwJobErrorCmd:
            return Starter::CHILD_SOCKET;
        case CMD_SendTaskStatusCmd:
            return Starter::MASTER_PORT;
        default:
            return Starter::NODE_DAEMON_SOCKET;
    }
}
}  // namespace

// Returns 0 to let the command run and 1 to refuse it. The listener is checked before the peer's
// uid, because the uid that is acceptable depends on the socket.
int StarterInbound::commandFilter() {
    Starter* st = starter();
    // The low 24 bits hold the command: a flag of 0x01000057 gives 0x57, which is 87.
    int command = static_cast<int>(routeFlag() & 0xffffff);
    Starter::ListenerKind want = listenerOf(command);
    // Without a starter this is NO_LISTENER, which no command asks for, so the mismatch branch
    // refuses it and the branches that use st are not reached.
    Starter::ListenerKind got = st ? st->servingListener() : Starter::NO_LISTENER;
    const char* why = nullptr;
    int uid = static_cast<int>(stream->peer_uid);
    // Comes before the mismatch test, which would refuse this command here because its usual place
    // is the child socket.
    if (command == CMD_StarterFailure && got == Starter::NODE_DAEMON_SOCKET) {
        // The administrator prolog reports its failed start on the node daemon socket.
        if (uid != 0 && uid != static_cast<int>(st->adminUid)) why = "root or the administrator";
    } else if (got != want) {
        why = Starter::listenerText(want);
    } else if (want == Starter::NODE_DAEMON_SOCKET && uid != 0) {
        // From here on the listener is the right one and only the sender is in question. The
        // master port has no uid test, as its peers are on other nodes; their rule is in the
        // command table.
        why = "root";
    } else if (want == Starter::CHILD_SOCKET && uid != 0 && uid != st->jobOwnerUid()) {
        why = "the job's owner or root";
    }
    if (!why) return 0;
    dprintfx(D_ALWAYS, "%s Command %d (%s) from uid %d on %s refused: it is taken only %s %s.\n",
             Starter::step_id.c_str(), command, transaction_name(command), uid, Starter::listenerText(got),
             got != want ? "on" : "from", why);
    return 1;
}

void PingInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ Ping\n");
    ack();
}

// Answers with the job the starter holds, followed by the starter's pid in the same record, so the
// end of the record comes after both.
void SendJobInboundTransaction::do_command() {
    const char* prefix = Starter::step_id.c_str();
    dprintfx(D_JOB, "%s Received SEND JOB command.\n", prefix);
    dprintfx(D_TRANSARRIVAL, "@@@ SendJob stepid %s\n", prefix);
    Job* job = starter()->job;
    stream->setRouteFlag(kRouteStarterToStartdJob);
    stream->encode();
    if (!job) {
        // Nothing to send yet: the connection ends without a job.
        dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", prefix, 0);
        // No stream call has failed at this point, so the failure has to be set by hand.
        result = 0;
        return;
    }
    if (!(result = Element::route_encode(*stream, job))) {
        dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", prefix, errno);
        return;
    }
    int pid = static_cast<int>(::getpid());
    if (!(result = stream->route(pid))) {
        dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", prefix, pid, errno);
        return;
    }
    if (!(result = stream->endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", prefix, errno);
}

// Takes a job step for a starter that has none. The same job sent again is acknowledged and
// refreshes the network count, but the new copy is dropped; a different job is turned away without
// an acknowledgement.
void JobStepInboundTransaction::do_command() {
    const char* prefix = Starter::step_id.c_str();
    Starter* st = starter();
    dprintfx(D_JOB, "%s Received JOB STEP command.\n", prefix);
    stream->setRouteFlag(kRouteStartdToStarterStep);
    stream->decode();
    Job* job = new Job();
    job->get_ref("JobStepCmd");
    Element* e = job;
    result = Element::route_decode(*stream, e);
    dprintfx(D_TRANSARRIVAL, "@@@ JobStepCmd jobid %s\n", job->id().c_str());
    if (!result) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", prefix);
        job->rel_ref("JobStepCmd");
        return;
    }
    // Once a job manager exists, its job is the one that counts; before that, the job held by the
    // starter does.
    Job* current = st->jobManager ? st->jobManager->job() : st->job;
    if (current && !(current->id() == job->id())) {
        dprintfx(D_ALWAYS, "%s Received job step %s from Startd while processing another job step %s.\n",
                 prefix, job->id().c_str(), current->id().c_str());
        job->rel_ref("JobStepCmd");
        return;
    }
    // The acknowledgement goes first: if it cannot be sent, the job is dropped and not started,
    // since the node daemon would not know it had been accepted.
    if (!ack()) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        job->rel_ref("JobStepCmd");
        return;
    }
    Step* step = job->getFirstStep();
    st->networkCount = step ? step->number_of_networks_ : 0;
    if (step)
        dprintfx(D_PARALLEL, "DRX: %s: step=%p(%s) step->number_of_networks=%d assigned to Starter\n",
                 __PRETTY_FUNCTION__, static_cast<void*>(step), step->id().c_str(), st->networkCount);
    // The local reference is released right after this, so the job lives on only through a
    // reference taken in assignJob.
    if (!current) st->assignJob(job);
    job->rel_ref("JobStepCmd");
}

// Binds each command to its driver and to the rule for its sender. The rows open to anyone are the
// very commands listenerOf assigns to the child socket, where commandFilter then narrows the
// senders by uid; the two lists must be changed together.
void registerStarterCommands(Starter* starter) {
    using R = SenderRule;
    // The node daemon's commands: root on this machine (its Unix socket). The step's
    // processes reach the child socket as its owner; other nodes' starters reach the
    // MPICH master port as daemons of the cluster. Each transaction's filter then
    // holds the command to its own listener.
    static const CommandRow rows[] = {
        {CMD_Ping, &CommandDriver<PingInboundTransaction>::run, R::LocalMaster},
        {CMD_SendJobStep, &CommandDriver<SendJobInboundTransaction>::run, R::LocalMaster},
        {CMD_JobLimit, &CommandDriver<JobLimitInboundTransaction>::run, R::LocalMaster},
        {CMD_JobStepCmd, &CommandDriver<JobStepInboundTransaction>::run, R::LocalMaster},
        {CMD_StarterFailure, &CommandDriver<StartupFailureInboundTransaction>::run, R::Anyone},
        {CMD_InitiateExec, &CommandDriver<InitiateExecInboundTransaction>::run, R::LocalMaster},
        {CMD_Query, &CommandDriver<QueryJobInboundTransaction>::run, R::Anyone},
        {CMD_CompleteJob, &CommandDriver<CompleteJobInboundTransaction>::run, R::LocalMaster},
        {CMD_JobPreempt, &CommandDriver<PreemptInboundTransaction>::run, R::LocalMaster},
        {CMD_JobResume, &CommandDriver<UnpreemptInboundTransaction>::run, R::LocalMaster},
        {CMD_TaskInstancePidsUpdateCmd, &CommandDriver<TaskInstancePidsUpdateInboundTransAction>::run,
         R::Anyone},
        {CMD_QwJobInfoCmd, &CommandDriver<QwJobInfoInboundTransaction>::run, R::Anyone},
        {CMD_MoveSpoolJobsCmd, &CommandDriver<MoveSpoolJobsInboundTransaction>::run, R::LocalMaster},
        {CMD_SendMasterPortCmd, &CommandDriver<SendMasterPortInboundTransaction>::run, R::LocalMaster},
        {CMD_SendTaskStatusCmd, &CommandDriver<SendTaskStatusInboundTransaction>::run, R::StepStarter},
        {CMD_QwJobErrorCmd, &CommandDriver<QwJobErrorInboundTransaction>::run, R::Anyone},
        {CMD_SignalJobCmd, &CommandDriver<SignalJobInboundTransaction>::run, R::LocalMaster},
        {CMD_RejectJobCmd, &CommandDriver<RejectJobInboundTransaction>::run, R::LocalMaster},
        {CMD_CkptOrder, &CommandDriver<CkptOrderInboundTransaction>::run, R::LocalMaster},
        {CMD_CkptUpdate, &CommandDriver<CkptUpdateInboundTransaction>::run, R::LocalMaster},
    };
    // The table has to exist before rows can be entered.
    starter->initCommandTable();
    starter->registerCommands(rows);
}
