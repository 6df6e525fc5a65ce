// The inbound commands that reach the job manager: limits, orders, a child's
// start-up failure, the step's queries and updates.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "CmdParms.h"
#include "JobMgr.h"
#include "StarterTransactions.h"
#include "base/dprintf.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {
// The route word of the QueryJob answer (starter to the command API, 31).
constexpr uint32_t kRouteStarterToApiQuery = 0x5100001F;
// How long a signal order with flag 1 waits before the order itself.
constexpr int kSignalOrderWaitSeconds = 120;
}  // namespace

const char* JobManagerInbound::prefix() const { return Starter::step_id.c_str(); }

void JobManagerInbound::do_command() {
    // The low 24 bits of the route word are the command number; the top byte is masked off. The
    // word 0x5100001F, for instance, yields 0x1F, which is 31.
    int command = static_cast<int>(routeFlag() & 0xffffff);
    JobMgr* mgr = starter() ? starter()->jobManager : nullptr;
    // This test is made once for the commands that come through here, so each order body may use
    // mgr without checking it. A command that comes too early is logged and ends with result 0,
    // and its operands are left unread.
    if (!mgr) {
        dprintfx(D_TRANSARRIVAL, "@@@ %s stepid %s\n", transaction_name(command), prefix());
        dprintfx(
            D_ALWAYS,
            "%s Command %d (%s) arrived while the starter has no job manager; the connection is closed.\n",
            prefix(), command, transaction_name(command));
        result = 0;
        return;
    }
    order(mgr);
}

void JobLimitInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received JOB LIMIT command.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ JobLimit stepid %s\n", prefix());
    stream->decode();
    int type = 0;
    if (!(result = stream->route(type))) {
        dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", prefix(), errno);
        return;
    }
    // The limit: resource code, soft and hard value (64-bit, -1 unset).
    int resource = 18;
    // The operands arrive in a fixed order: limit type, resource, soft, hard. Nothing is stored
    // until all four have been read, so a broken connection leaves the step's limits as they were.
    long long soft = -1, hard = -1;
    if (!(result = stream->route(resource)) || !(result = stream->route(soft)) ||
        !(result = stream->route(hard))) {
        dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", prefix(), errno);
        return;
    }
    if (StepVars* sv = mgr->step() ? mgr->step()->stepVars() : nullptr) {
        // Resource 17 replaces the job CPU pair, 18 the wall clock pair and 19 the checkpoint
        // pair. Another code changes no limit, yet the limit is still dispatched below by its
        // type.
        switch (resource) {
            case 17:
                sv->setLimits().job_cpu_soft = soft, sv->setLimits().job_cpu_hard = hard;
                break;
            case 18:
                sv->setLimits().wall_soft = soft, sv->setLimits().wall_hard = hard;
                break;
            case 19:
                sv->setLimits().ckpt_soft = soft, sv->setLimits().ckpt_hard = hard;
                break;
            default:
                break;
        }
    }
    // The new values are stored before this call, so whatever reacts to the limit already finds
    // them in the step. A step without variables skips the storing but not the dispatch.
    starter()->jobLimitExceeded(type);
}

void StartupFailureInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ StarterFailure %s\n", prefix());
    stream->decode();
    int pid = 0;
    string message;
    if (!(result = stream->route(pid))) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", prefix(),
                 errno);
        return;
    }
    if (!(result = stream->route(message))) {
        dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n",
                 prefix(), errno);
        return;
    }
    // The child is answered before the manager acts on the failure, so it need not wait for that
    // work. If the answer cannot be sent, the manager is not told.
    if (!ack()) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", prefix(), errno);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", prefix(), pid);
    mgr->childStartupFailure(pid, message);
}

void InitiateExecInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received INITIATE EXECUTABLE command.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ InitiateExecutable stepid %s\n", prefix());
    mgr->initiateExecOrder();
}

void QueryJobInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received QUERY JOB command.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ QueryJob %s\n", prefix());
    stream->decode();
    QueryParms parms(0);
    if (!(result = parms.route(*stream))) {
        dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", prefix(), errno);
        return;
    }
    // The rest of the request record must be passed over before the same stream is turned round
    // for the answer.
    stream->skiprecord();
    stream->encode();
    Job* job = mgr->job();
    if (Step* s = job ? job->getFirstStep() : nullptr) {
        // The network count is kept in the starter, not in the step, so it is copied in just
        // before the job is encoded. It is -1 until something sets it.
        s->number_of_networks_ = starter()->networkCount;
        dprintfx(D_PARALLEL, "DRX: %s: step=%p(%s) step->number_of_networks=%d received from Starter\n",
                 __PRETTY_FUNCTION__, static_cast<void*>(s), s->id().c_str(), s->number_of_networks_);
    }
    // The route word is changed only while the job is encoded. It is put back before the result is
    // tested, so the error return also leaves the stream with its own word.
    uint32_t saved = stream->routeFlag();
    stream->setRouteFlag(kRouteStarterToApiQuery);
    result = Element::route_encode(*stream, job);
    stream->setRouteFlag(saved);
    if (!result) {
        dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", prefix(), errno);
        return;
    }
    // The integer 9 after the job marks the end of the answer, and endofrecord then closes the
    // record. The element is released whether or not it could be sent.
    Element* end = Element::allocate_int(9);
    result = Element::route_encode(*stream, end) && stream->endofrecord(TRUE);
    end->deallocate();
    if (!result) dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", prefix(), errno);
}

void CompleteJobInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received COMPLETE JOB command.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ CompleteJob %s\n", prefix());
    mgr->completeOrder();
}

void PreemptInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received PREEMPT JOB command.\n", prefix());
    stream->decode();
    int preemptable = 0;
    // The operand has to be read before the step is preempted; if it does not arrive, the step
    // keeps running.
    if (!(result = stream->route(preemptable))) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from Schedd.\n", prefix());
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ JobPreempt stepid %s\n", prefix());
    mgr->statusMgr()->stepPreempt();
}

void UnpreemptInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received UNPREEMPT JOB command.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ JobResume stepid %s\n", prefix());
    mgr->statusMgr()->stepUnpreempt();
}

void TaskInstancePidsUpdateInboundTransAction::order(JobMgr* mgr) {
    dprintfx(D_TRANSARRIVAL, "@@@ TaskInstancePidsUpdateCmd stepid %s\n", prefix());
    stream->decode();
    int n = 0;
    // At most one process id per task instance of the step.
    int most = mgr->step() ? mgr->step()->taskInstanceCount() : 0;
    // The count is checked before the vector is sized from it, as a negative number cast to size_t
    // would become huge. A step with 4 instances accepts 0 to 4; 5 is refused, and so is any count
    // above 0 when there is no step.
    if (!(result = stream->route(n)) || n < 0 || n > most) {
        // The count itself was read well, so result is still nonzero here and must be cleared to
        // mark the command as failed.
        if (result) result = 0;
        dprintfx(D_ALWAYS, "%s Could not receive process id from drxd, errno=%d.\n", prefix(), errno);
        return;
    }
    std::vector<int> pids(static_cast<size_t>(n));
    // The pids are gathered completely before the manager sees them, so a connection that breaks
    // halfway updates no task.
    for (int& p : pids) {
        if (!(result = stream->route(p))) {
            dprintfx(D_ALWAYS, "%s Could not receive process id from drxd, errno=%d.\n", prefix(), errno);
            return;
        }
    }
    // The update comes before the acknowledgement, so a sender that gets its answer knows the pids
    // were handed over. A failed acknowledgement does not undo it.
    mgr->updateTaskPids(pids.data(), n);
    if (!ack()) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp drxd, errno=%d.\n", prefix(), errno);
        return;
    }
    // The flag is tested first so that the text is built only when it will be logged. Two pids
    // give " Task[0]=4711 Task[1]=4712".
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string list;
        for (int i = 0; i < n; ++i)
            list += string(" Task[") + string(i) + "]=" + string(pids[static_cast<size_t>(i)]);
        dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from drxd.\n", prefix(), list.c_str());
    }
}

namespace {
// The block-machine job information that a process of the step asks for: a serial
// step has no partition.
int sendQwInfo(ZvStream& s, Step* step, const char* prefix) {
    // One exchange serves both requests that use this helper: the partition id and then the step's
    // id go out in one record, and the requester answers with an integer. The return value is 1
    // when the whole exchange succeeded and 0 at the first failure.
    s.encode();
    string partition;
    dprintfx(D_JOB, "%s Quill Ward partition id %s.\n", prefix, partition.c_str());
    if (!s.route(partition)) {
        dprintfx(D_ALWAYS, "%s Could not send Quill Ward partition id to API, errno=%d.\n", prefix, errno);
        return 0;
    }
    string name = step ? step->id() : string("");
    dprintfx(D_JOB, "%s Quill Ward Job Name %s.\n", prefix, name.c_str());
    if (!s.route(name)) {
        dprintfx(D_ALWAYS, "%s Could not send Quill Ward job name to API, errno=%d.\n", prefix, errno);
        return 0;
    }
    // The record has to be ended before the stream is turned to reading; otherwise the requester
    // could still be waiting for data while this side waits for its answer.
    s.endofrecord(TRUE);
    s.decode();
    // Only the arrival of this integer counts; its value is not looked at.
    int ack = 0;
    if (!s.skiprecord() || !s.route(ack)) {
        dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", prefix, errno);
        return 0;
    }
    return 1;
}
}  // namespace

void QwJobInfoInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Receiving request for Quill Ward job info.\n", prefix());
    result = sendQwInfo(*stream, mgr->step(), prefix());
}

void QwJobErrorInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Receiving request for Quill Ward job error.\n", prefix());
    // The requester gets the same two values as for an information request. The step is rejected
    // only after that exchange has succeeded; when it fails, the step is left as it is.
    if (!(result = sendQwInfo(*stream, mgr->step(), prefix()))) return;
    string id = mgr->step() ? mgr->step()->id() : string("");
    mgr->rejectOrder(string("Quill Ward Step ") + id + " is rejected because partition  failed to boot.");
}

void MoveSpoolJobsInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_TRANSARRIVAL, "@@@ MoveSpoolJobsCmd stepid %s\n", prefix());
    stream->decode();
    string host;
    if (!(result = stream->route(host))) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", prefix());
        return;
    }
    dprintfx(D_FULLDEBUG,
             "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n", prefix(),
             host.c_str());
    // The new host is kept in two places: in the job held in memory and, below, in the status
    // file. The two updates are independent, so one is tried even when the other cannot be done.
    if (Job* j = mgr->job())
        j->schedd_host_ = host;
    else
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", prefix(),
                 prefix());
    if (mgr->statusMgr()->saveScheddHost(host) != 0)
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n",
                 prefix());
    // The acknowledgement says that the host name was received. It is sent even when one of the
    // two updates above was only logged as failed.
    if (!ack()) dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", __PRETTY_FUNCTION__, prefix());
}

void SendMasterPortInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received MPICH SEND PORT command.\n", prefix());
    dprintfx(D_TRANSARRIVAL, "@@@ SendMasterPortCmd stepid %s\n", prefix());
    stream->decode();
    int port = 0;
    string host;
    // The port comes first on the stream and the host second, the reverse of the argument order of
    // setMasterHostPort. The manager is called only when both have arrived.
    if (!(result = stream->route(port))) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master port number, errno=%d.\n", prefix(), errno);
        return;
    }
    if (!(result = stream->route(host))) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master Host name, errno=%d.\n", prefix(), errno);
        return;
    }
    mgr->setMasterHostPort(host, port);
}

int SendTaskStatusInboundTransaction::stepSenderFilter() {
    JobMgr* mgr = starter() ? starter()->jobManager : nullptr;
    Step* step = mgr ? mgr->step() : nullptr;
    if (!step || !peer) return 0;  // the body answers for a missing manager
    // The sender is looked for among the machines of all task instances of the step, and the first
    // match ends the search. A return of 0 lets the command through to its body; 1 refuses it.
    for (Node* n : step->nodes())
        for (Task* t : n->tasks())
            for (TaskInstance* ti : t->taskInstances())
                if (Machine::nameCompare(peer, ti->machine_name.c_str()) == 0) return 0;
    dprintfx(D_ALWAYS, "%s %s is not a machine of the step; its task status is refused.\n", prefix(),
             peer->name().c_str());
    return 1;
}

void SendTaskStatusInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_JOB, "%s Received MPICH SEND TASK STATUS command.\n", prefix());
    stream->decode();
    int task = 0, status = 0, limit = 0;
    // The order on the stream is task id, exit status, limit flag, and the manager is called only
    // with all three. Reading stops at the first failure.
    if (!(result = stream->route(task))) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Id, errno=%d.\n", prefix(), errno);
        return;
    }
    dprintfx(D_TRANSARRIVAL, "@@@ SendTaskStatusCmd stepid %s\n", prefix());
    if (!(result = stream->route(status))) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Exit code, errno=%d.\n", prefix(), errno);
        return;
    }
    if (!(result = stream->route(limit))) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", prefix(), errno);
        return;
    }
    // The sender's name goes along, so the manager can tell which machine reported the task.
    string from = peer ? peer->name() : string("");
    mgr->processTaskStatus(static_cast<unsigned>(task), static_cast<unsigned>(status), from, limit);
}

void SignalJobInboundTransaction::order(JobMgr* mgr) {
    stream->decode();
    int sig = 0, command = 0, mode = 2, flag = 0;
    string text;
    // Cleared so that the message below does not show an error number left by an earlier call.
    errno = 0;
    // The five values are read in the order signal, text, command, mode, flag. The chain stops at
    // the first failure, and the values after it keep their defaults.
    int read = stream->route(sig) && stream->route(text) && stream->route(command) && stream->route(mode) &&
               stream->route(flag);
    // The sender reads an empty record back.
    stream->encode();
    // The empty record is sent even when reading failed, because the sender waits for it either
    // way. Both outcomes are tested together afterwards, so an order is not carried out unless its
    // data is complete and the answer went out.
    int ended = stream->endofrecord(TRUE);
    if (!read || !ended) {
        dprintfx(D_ALWAYS, "Could not get command data, errno=%d.\n", errno);
        dprintfx(D_FULLDEBUG, "%s SignalJobCmd: data %s, record %s.\n", prefix(), read ? "read" : "not read",
                 ended ? "ended" : "not ended");
        result = 0;
        return;
    }
    Starter* st = starter();
    switch (command) {
        // With flag 1 the step first gets the given signal and up to 120 seconds to react to it;
        // the order itself follows in the same call. With any other flag it is carried out at once
        // and sig is not used.
        case 56:
            if (flag == 1) {
                mgr->signalStep(sig);
                ::sleep(kSignalOrderWaitSeconds);
            }
            st->handleSigtstp();
            break;
        // Only passes the signal on to the step; mode and flag have no effect.
        case 219:
            mgr->signalStep(sig);
            break;
        case 53:
            if (flag == 1) {
                mgr->signalStep(sig);
                ::sleep(kSignalOrderWaitSeconds);
            }
            // The mode picks the way to stop: 2, also the default, acts like an interrupt and 3
            // like a quit. For example, signal 15 with flag 1 and mode 3 sends 15 to the step,
            // waits, and then runs the quit handler. Another mode does no more than the optional
            // signal above.
            if (mode == 2)
                st->handleSigint();
            else if (mode == 3)
                st->handleSigquit();
            break;
        default:
            dprintfx(D_JOB, "Unknown command type\n");
            break;
    }
}

void RejectJobInboundTransaction::order(JobMgr* mgr) {
    dprintfx(D_FULLDEBUG, "%s Receiving RejectJobCmd from Startd.\n", prefix());
    stream->decode();
    string reason;
    // A reason that cannot be read is logged but does not stop the order: the acknowledgement is
    // still tried, and the step is rejected with whatever text there is.
    if (!stream->route(reason))
        dprintfx(D_ALWAYS, "%s Could not receive error_msg from Startd, errno=%d.\n", prefix(), errno);
    // Here the acknowledgement decides: the step is rejected only once the node daemon has been
    // answered.
    if (ack())
        mgr->rejectjobStep(reason, Status::REJECTED);
    else
        dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n", __PRETTY_FUNCTION__, prefix());
}
