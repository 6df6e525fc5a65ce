// The scheduler's job commands on the node's steps: RmStartdFilesTx (17), KillJob
// (53), VerifyJob (55), VacateJob (56), InitiateExec (64), CompleteJob (89),
// JobPreempt (95) and JobResume (96). Each comes only from a scheduler of the
// configuration and, for a step the node knows, only from that step's scheduler.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeStep.h"
#include "StepControl.h"
#include "StepExecution.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"
#include "net/Machine.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"

namespace {

// Gives the job commands below their shared path: the peer is filtered, the step id is read, the
// peer's right to that step is checked, and the step is looked up, answered for and acted on. The
// steps communicate through id and allowed_: readStepId fills the first, the handler stores the
// verdict of allowed() in the second, and lookup() depends on both, so that order matters. A step
// from lookup() carries a reference that the handler must give back through release().
class StepCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    // A nonzero result refuses the command. The base filter goes first, and its refusal is passed
    // on as 1.
    int commandFilter() override {
        if (InboundStartd::commandFilter()) return 1;
        if (!served<StepExecution>().frame().isScheddMachine(peer)) {
            dprintfx(D_ALWAYS, "Job command from %s refused: not a scheduler of the configuration.\n",
                     peer ? peer->name().c_str() : "(unknown)");
            return 1;
        }
        return 0;
    }

protected:
    // Reads the step id and logs the arrival line; false (logged err) when it
    // cannot be read.
    bool readStepId(const char* name, const char* err) {
        // The id comes first in the record, so this must run before a handler reads further fields
        // or encodes its answer. On failure result becomes 0 and the handler returns without
        // answering.
        stream->decode();
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, err, errno);
            result = 0;
            return false;
        }
        dprintfx(D_TRANSARRIVAL, "@@@ %s stepid %s\n", name, id.c_str());
        return true;
    }
    // Only returns the verdict. A handler that goes on to lookup() has to store it in allowed_
    // itself.
    bool allowed(const char* what) {
        return zv::control::scheddMaySend(frame(), served<StepExecution>().starter_table, peer, id, what);
    }
    // The answer as one int with the end of the record.
    bool sendAnswer(int answer) {
        stream->encode();
        return stream->route(answer) && stream->endofrecord(TRUE);
    }
    // getEntry takes the reference under the table lock, so the step cannot go away while the
    // handler uses it. A refused peer gets null, just as for an unknown step, and the handlers
    // then take their not-found path.
    StartdStep* lookup() { return allowed_ ? served<StepExecution>().starter_table.getEntry(id) : nullptr; }
    // Accepts null, so paths with and without a step can share one call. The caller's pointer is
    // cleared, so a second call does not drop the reference twice.
    void release(StartdStep*& s, const char* who) {
        if (s) s->unref(who);
        s = nullptr;
    }
    // The id is checked before it becomes part of a path; an id that fails stepIdSafe counts as
    // not ended and the file system is not touched.
    bool endedHere() {
        return stepIdSafe(id) && ::access(zv::control::terminatedStatusPath(id).c_str(), F_OK) == 0;
    }

    string id;
    // Starts as true, so lookup() is not gated until the handler has assigned it.
    bool allowed_ = true;
};

class KillJobCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        if (!readStepId("KillJob", "TERMINATE_JOB: Cannot read sid\n")) return;
        bool may = allowed("TERMINATE_JOB");
        // Taken before terminate_job runs, so the answer tells whether a status file existed when
        // the order came. A refused peer gets 0, the same as for a step without one.
        int answer = may ? zv::control::statusFileExists(id) : 0;
        if (!sendAnswer(answer))
            dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
        // Runs even when the answer could not be sent: the kill does not depend on the scheduler
        // hearing back.
        if (may) served<StepExecution>().starter_table.terminate_job(1, id, nullptr);
    }
};

class VerifyJobCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        static const char* const kFn = "virtual void VerifyJobCommand::do_command()";
        if (!readStepId("VerifyJob", "VERIFY_JOB: Cannot read step id\n")) return;
        int when32 = 0;
        if (!stream->route(when32)) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", id.c_str());
            result = 0;
            return;
        }
        // The dispatch time travels as an int and is widened here to compare with the step's long
        // long and the record's int64_t.
        long long when = when32;
        allowed_ = allowed("VERIFY_JOB");
        StartdStep* s = lookup();
        int answer = 0;
        bool stale = false;
        if (s) {
            // The lock covers only the read of the dispatch time and is released before the answer
            // goes out on the stream.
            long long mine;
            {
                SemaphoreGuard g(s->stepLock());
                mine = s->dispatchTime();
            }
            // The dispatch time tells two runs of one step id apart. If the table's step was
            // dispatched at 1000, a query for 1000 gives 1; a query for 2000 gives 0 and marks the
            // step stale.
            answer = mine == when ? 1 : 0;
            stale = answer == 0;
        } else if (allowed_ && endedHere()) {
            // Ended steps wait in the terminated directory for their scheduler.
            StatusFile f(std::string(terminatedDirectory().c_str()), std::string(id.c_str()));
            int64_t t = 0;
            // Answer 2 needs both a readable record and an equal dispatch time; a failed restore
            // gives 0.
            answer = f.restore(StartdStep::REC_DISPATCH_TIME, t) == 0 && t == when ? 2 : 0;
        }
        // Without a delivered answer nothing further is done: no status is processed, no ended
        // step rebuilt and no stale one terminated.
        if (!sendAnswer(answer)) {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
            release(s, kFn);
            return;
        }
        // Answer 1 is set only where s was found, so s is not null here.
        if (answer == 1) {
            std::lock_guard<std::mutex> sl(s->status_lock);
            s->processStatus();
        } else if (answer == 2) {
            served<StepExecution>().reconstruct_terminated_step(zv::control::terminatedStatusPath(id), 0,
                                                                string());
        } else {
            dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.c_str(),
                     dispatchTimeText(when).c_str());
            // The table holds another run than the one the scheduler asked about, so that run is
            // ended. A step that was simply not found leaves stale false.
            if (stale) served<StepExecution>().starter_table.terminate_job(0, id, nullptr);
        }
        release(s, kFn);
    }
};

class VacateJobCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        static const char* const kFn = "virtual void VacateJobCommand::do_command()";
        if (!readStepId("VacateJob", "VACATE_JOB: Can't receive sid\n")) return;
        allowed_ = allowed("VACATE_JOB");
        StartdStep* s = lookup();
        // The condition groups as (s or ended here), giving 1 if either holds and -1 otherwise. A
        // refused peer has a null s and fails the second part too, so it gets -1.
        int answer = s || (allowed_ && endedHere()) ? 1 : -1;
        stream->encode();
        if (!stream->route(answer)) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", id.c_str(), errno);
            release(s, kFn);
            return;
        }
        if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
            release(s, kFn);
            return;
        }
        // Nothing to release here: lookup() returned null for a refused peer.
        if (!allowed_) return;
        dprintfx(D_JOB, "VACATE_JOB: Received vacate order for step %s.\n", id.c_str());
        if (!s) {
            dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", id.c_str());
            // Looked up afresh after the answer, so a step whose file appeared since then is still
            // reconstructed, even though the answer was -1.
            if (endedHere())
                served<StepExecution>().reconstruct_terminated_step(zv::control::terminatedStatusPath(id), 0,
                                                                    string());
            return;
        }
        served<StepExecution>().starter_table.vacate_order(s, nullptr);
        release(s, kFn);
    }
};

class CompleteJobCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        static const char* const kFn = "virtual void CompleteJobInboundCommand::do_command()";
        if (!readStepId("CompleteJob", "COMPLETE_JOB: Cannot read Step id. errno = %d\n")) return;
        dprintfx(D_JOB, "COMPLETE_JOB: received transaction from schedd for step %s.\n", id.c_str());
        allowed_ = allowed("COMPLETE_JOB");
        StartdStep* s = lookup();
        // 1 means the step is in the table, 2 that it has already ended here, and 0 that it is
        // neither or the peer was refused.
        int answer = 1;
        if (!s) {
            if (allowed_ && endedHere()) {
                answer = 2;
                dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", id.c_str());
            } else {
                answer = 0;
                dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", id.c_str());
            }
        }
        if (!sendAnswer(answer)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
        // The follow-up goes by the answer chosen, not by whether it was delivered. With answer 1,
        // s is not null.
        if (answer == 1)
            zv::control::queueCompleteJob(s);
        else if (answer == 2)
            served<StepExecution>().reconstruct_terminated_step(zv::control::terminatedStatusPath(id), 0,
                                                                string());
        release(s, kFn);
    }
};

class InitiateExecCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        static const char* const kFn = "virtual void InitiateExecInboundCommand::do_command()";
        if (!readStepId("InitiateExec", "EXEC_START: Cannot read Step id. errno = %d\n")) return;
        dprintfx(D_JOB, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", id.c_str());
        allowed_ = allowed("EXEC_START");
        StartdStep* s = lookup();
        int answer = -1;
        if (!s) {
            dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                     id.c_str());
        } else {
            answer = 1;
            // Queued before the answer is sent, so a failed send does not hold back the start.
            zv::control::queueInitiateExec(s);
        }
        if (!sendAnswer(answer)) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
        release(s, kFn);
    }
};

// 95 and 96: no answer.
template <bool Preempt>
class PreemptCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        static const char* const kFn = Preempt ? "virtual void JobPreemptCommand::do_command()"
                                               : "virtual void JobResumeCommand::do_command()";
        const char* tag = Preempt ? "JOB_PREEMPT" : "JOB_RESUME";
        if (!readStepId(Preempt ? "JobPreempt" : "JobResume",
                        Preempt ? "JOB_PREEMPT: Cannot read step_id\n" : "JOB_RESUME: Cannot read step_id\n"))
            return;
        allowed_ = allowed(tag);
        StartdStep* s = lookup();
        // With no answer in this protocol, an unknown or refused step shows only in the log.
        if (!s) {
            dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", tag, id.c_str());
            return;
        }
        dprintfx(D_JOB,
                 Preempt ? "JOB_PREEMPT: received preemption order for %s\n"
                         : "JOB_RESUME: received resume order for %s\n",
                 id.c_str());
        // The step lock covers just the state change; accounting and a possible vacate follow once
        // the guard is gone, with the reference still holding the step.
        int rc;
        {
            SemaphoreGuard g(s->stepLock());
            rc = Preempt ? s->preempt() : s->unpreempt();
        }
        served<StepExecution>().usage().recordAcctingEvent(s, Preempt ? "preempt_start" : "preempt_end");
        // No adapter of type 32 on these nodes: a failed preemption leaves the step
        // alone; a failed resume vacates it.
        if (!Preempt && rc != 0) served<StepExecution>().starter_table.vacate_order(s, nullptr);
        release(s, kFn);
    }
};

class RmStartdFilesCommand : public StepCommand {
public:
    using StepCommand::StepCommand;
    void do_command() override {
        if (!readStepId("RmStartdFilesTx", "REMOVE_FILES: Cannot read step id\n")) return;
        dprintfx(D_ALWAYS, "REMOVE_FILES: Received RmStartdFiles order for step %s.\n", id.c_str());
        // Works from the id alone, so no table entry or reference is needed. A refused order is
        // logged as received but removes nothing.
        if (allowed("REMOVE_FILES")) served<StepExecution>().delete_status_files(id);
    }
};

}  // namespace

// The handler classes are local to this source, so these lines are what ties them to the command
// names. PreemptCommand is used twice: true for jobPreempt, false for jobResume.
ZV_NODE_COMMAND_BODY(rmStartdFiles, RmStartdFilesCommand)
ZV_NODE_COMMAND_BODY(killJob, KillJobCommand)
ZV_NODE_COMMAND_BODY(verifyJob, VerifyJobCommand)
ZV_NODE_COMMAND_BODY(vacateJob, VacateJobCommand)
ZV_NODE_COMMAND_BODY(initiateExec, InitiateExecCommand)
ZV_NODE_COMMAND_BODY(completeJob, CompleteJobCommand)
ZV_NODE_COMMAND_BODY(jobPreempt, PreemptCommand<true>)
ZV_NODE_COMMAND_BODY(jobResume, PreemptCommand<false>)
