// Requests from the processes on a step's machines: the spooled executable (59), the
// step's job (88), the owner's credential (81), MPICH readiness and termination
// (164, 166) and the workload class update (260). Each is taken only from a
// machine of its step (the frame admits root on a cluster machine, stepSenderFilter
// the step's own machines), so a credential never goes to anyone else.
#include "TaskRequests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "EntryQuestions.h"
#include "Spool.h"
#include "TreeDispatch.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "net/Hierarchical.h"
#include "net/NetFile.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

namespace {

ZmDaemon& daemonOf(void* opaque) { return *ZmDaemon::of(opaque); }

// Only the requested step of the job travels.
class OneStep : public TransAction {
public:
    explicit OneStep(const string& id) : id_(id) {}
    // Anything that is not a Step passes, so the job and its other parts still travel. A Step
    // passes only on an exact id match, so of a job with three steps two are left out of the
    // encoding.
    int enableRoute(Element* e) override {
        Step* s = dynamic_cast<Step*>(e);
        return !s || s->id() == id_ ? 1 : 0;
    }
    // Never does any work: the object is installed as the thread's transaction just to have its
    // enableRoute asked.
    void do_command() override {}

private:
    // A reference, not a copy: the string given to the constructor must outlive the filter.
    const string& id_;
};

}  // namespace

// Reads the step id alone. Requests that carry further values override this, since the values must
// be taken off the stream in the order they were sent.
int TaskRequestInbound::readHead() {
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "%s Cannot receive step id from %s.\n", prefix_, peer->name().c_str());
        return 0;
    }
    return 1;
}

// `invalid` is used as the format itself, so it must hold exactly one %s, for the step id. Callers
// test the returned HeldStep and stop when it is empty.
HeldStep TaskRequestInbound::lockedStep(ZmDaemon& d, const char* tag, const char* invalid) {
    HeldStep e(d, stepId, tag);
    if (!e.hasStep()) {
        dprintfx(D_ALWAYS, invalid, stepId.c_str());
        return HeldStep();  // e lets its reference go
    }
    // Locked only once the step is known to exist. The lock and the reference leave with the
    // returned object, so callers do neither the unlock nor the release by hand.
    e.lock();
    return e;
}

// ---- SendExecutable (59)

int SendExecutableInboundTransaction::stepSenderFilter() {
    // The base class decides. On a refusal the requester still waits for a status, so it gets the
    // same int record that do_command would send, here 0, and its refusal code is returned
    // unchanged even if that answer cannot be sent.
    int refused = TaskRequestInbound::stepSenderFilter();
    if (refused) {
        int zero = 0;
        stream->encode();
        if (!stream->route(zero) || !stream->endofrecord(TRUE)) result = 0;
    }
    return refused;
}

// Answers with a status record, then the file's bytes if the status is 1. Once the executable lock
// is taken there is no early return: every outcome falls through to the close, the unlock and the
// release at the end.
void SendExecutableInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendExecutableInboundTransaction::do_command()";
    if (!headReady()) return;
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, "SendExCmd::do_command->findStep");
    if (!e || !e->step) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", stepId.c_str());
        if (e) e->rel_stepRef("SendExCmd::do_command->findStep");
        return;
    }
    Job* job = e->step->job();
    // The master task runs the job's first spooled executable.
    int exec = 0;
    char path[4096];
    // Job number 42 gives "<spool>/job000042.ickpt.0"; a step without a job gives number 0.
    std::snprintf(path, sizeof path, "%s/job%06d.ickpt.%d", d.spoolDirectory().c_str(),
                  job ? job->number() : 0, exec);
    // An arrival's files are written behind it: they are in place first.
    if (job && d.spool().jobQueue) d.spool().jobQueue->settleFiles(job->number());
    // Held from the stat until the last byte is sent, so the status and the contents are both
    // determined under one hold. The files are settled before it is taken, so that wait happens
    // outside the lock.
    Semaphore& lock = e->step->executableLock();
    dprintfx(D_LOCK, "%s: Getting share of executable lock, value = %d\n", fn, lock.internal()->value());
    lock.pr();
    dprintfx(D_LOCK, "%s: Got share of executable lock, value = %d\n", fn, lock.internal()->value());
    // These defaults mean "not found": status becomes 1 only if both the stat and the open
    // succeed, and fd stays -1 when there is nothing to close.
    int status = 0, fd = -1;
    struct stat st;
    if (::stat(path, &st) != 0) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", stepId.c_str());
    } else {
        // stat follows a symbolic link but this open refuses one as the last path component, so a
        // link in the executable's place is answered with status 0.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        status = fd >= 0 ? 1 : 0;
    }
    // What is left of the request's record is dropped before the stream turns round to send.
    stream->skiprecord();
    stream->encode();
    if (!stream->route(status)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", stepId.c_str());
        result = 0;
    } else {
        dprintfx(D_FULLDEBUG, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", stepId.c_str());
        // Ends the status as a record of its own, ahead of the file.
        stream->endofrecord(TRUE);
        if (status == 0) {
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n",
                     stepId.c_str(), path, "");
        } else {
            FileDesc file(fd, FileDesc::TCP);
            NetFile nf(path, &file, *stream);
            long long n = nf.send();
            file.release();  // closed below
            // A negative count is a negated errno: -5 is logged as errno = 5. An empty file, 0
            // bytes, counts as sent.
            if (n >= 0)
                dprintfx(D_JOB, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n",
                         stepId.c_str(), static_cast<unsigned long long>(n));
            else
                dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n",
                         stepId.c_str(), path, static_cast<int>(-n));
        }
    }
    // The one close for both paths that opened the file: status not deliverable, and file sent or
    // failed.
    if (fd >= 0) ::close(fd);
    dprintfx(D_LOCK, "%s: Releasing executable lock, value = %d\n", fn, lock.internal()->value());
    lock.v();
    e->rel_stepRef("SendExCmd::do_command->findStep");
}

// ---- SendJobStep (88)

void SendJobStepInboundTransaction::do_command() {
    static const char* const tag = "virtual void SendJobStepInboundTransaction::do_command()";
    if (!headReady()) return;
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, tag);
    // 1 only if the entry, its step and the step's job all exist. With 0 the entry may still be
    // there, so its reference is released separately at the end.
    int answer = e && e->step && e->step->job() ? 1 : 0;
    if (!answer) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", stepId.c_str());
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", stepId.c_str());
    if (answer) {
        ScheddJob* j = e->job;
        // The share lock keeps writers off the job while it is encoded, and stays until the
        // Starter's ack has been read or given up.
        j->ShareLock(tag);
        dprintfx(D_JOB, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId.c_str(),
                 peer->name().c_str());
        uint32_t saved = stream->routeFlag();
        // Applies to this one encoding; the saved flag is put back before the ack is read.
        stream->setRouteFlag(0x25000058u);
        Thread* self = Thread::current();
        OneStep filter(stepId);
        TransAction* before = self->transaction;
        // The filter lives on this stack frame, so the thread's previous transaction must be
        // restored before the function returns.
        self->transaction = &filter;
        int ok = Element::route_encode(*stream, e->step->job()) && stream->endofrecord(TRUE);
        self->transaction = before;
        stream->setRouteFlag(saved);
        if (!ok)
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", stepId.c_str());
        int ack = 0;
        stream->decode();
        if (ok && (!stream->skiprecord() || !stream->route(ack)))
            dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n",
                     stepId.c_str());
        j->UnLock(tag);
        // A job that could not be sent fails the request, and no ack is awaited then. A missing
        // ack is logged without changing the result.
        if (!ok) result = 0;
    }
    if (e) e->rel_stepRef(tag);
}

// ---- SendCredentials (81)

void SendCredentialsInboundTransaction::do_command() {
    static const char* const tag = "SendCredCmd::do_command->findStep";
    if (!headReady()) return;
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, tag);
    if (!e || !e->step || !e->step->job()) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", stepId.c_str(),
                 peer->name().c_str());
        if (e) e->rel_stepRef(tag);
        return;
    }
    // May be null: the encoding below is then skipped, and the request ends through the same error
    // path as a failed send.
    Credential* c = e->step->job()->credential();
    // Credentials fetched on the step's behalf: its fetch process must be running,
    // else the request ends without an answer.
    if (c && c->wantsFetchProcess() && e->startProxy() < 0) {
        e->rel_stepRef(tag);
        return;
    }
    uint32_t saved = stream->routeFlag();
    stream->setRouteFlag(0x25000051u);
    stream->encode();
    // The record is ended only if the credential was encoded in full.
    int ok = c && Element::route_encode(*stream, c) && stream->endofrecord(TRUE);
    stream->setRouteFlag(saved);
    if (!ok) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n",
                 peer->name().c_str(), stepId.c_str());
        result = 0;
    }
    e->rel_stepRef(tag);
}

// ---- MpichReady (164), MpichTerminateStep (166)

int MpichReadyInboundTransaction::readHead() {
    return readStepAnd(port_, "MPICH_READY: Cannot receive step id.\n",
                       "MPICH_READY: Cannot receive master port.\n");
}

void MpichReadyInboundTransaction::do_command() {
    static const char* const tag = "MpichReadyTx::do_command->findStep";
    if (!headReady()) return;
    dprintfx(D_JOB | D_FULLDEBUG, "MPICH_READY: Received port %d for step %s.\n", port_, stepId.c_str());
    ZmDaemon& d = daemonOf(opaque);
    HeldStep e = lockedStep(d, tag, "MPICH_READY: Invalid step %s.\n");
    if (!e) return;
    // The port is recorded before the attempt to send it, both under the step's write lock taken
    // by lockedStep.
    d.dispatch().recordMasterPort(stepId, port_);
    d.dispatch().tryToSendMasterPort(e.get());
}

int MpichTerminateStepInboundTransaction::readHead() {
    return readStepAnd(error_, "MPICH_TERMINATE: Cannot receive step id.\n",
                       "MPICH_TERMINATE: Cannot receive Error Msg.\n");
}

void MpichTerminateStepInboundTransaction::do_command() {
    static const char* const tag = "MpichTerm::do_command->findStep";
    if (!headReady()) return;
    dprintfx(D_JOB | D_FULLDEBUG, "%s: Received MPICH terminate message %s\n",
             "virtual void MpichTerminateStepInboundTransaction::do_command()", error_.c_str());
    ZmDaemon& d = daemonOf(opaque);
    HeldStep e = lockedStep(d, tag, "MPICH_TERMINATE: Invalid step %s.\n");
    if (!e) return;
    // The message is put on the step before the removal starts, so the reason is already there
    // when removeStep runs.
    e->step->messages(error_);
    d.jobControl().removeStep(e.get());
}

// ---- UpdateQOM (260)

int UpdateQOMInboundTransaction::readHead() {
    if (!stream->route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Unable to receive the step id.\n",
                 "virtual void UpdateQOMInboundTransaction::do_command()");
        return 0;
    }
    // The int comes first, then the 64-bit value; if the first fails the second is not read.
    return stream->route(value_) && stream->route(value64_);
}

void UpdateQOMInboundTransaction::do_command() {
    static const char* const fn = "virtual void UpdateQOMInboundTransaction::do_command()";
    if (!headReady()) return;
    dprintfx(D_ALWAYS, "%s: Get step id %s.\n", fn, stepId.c_str());
    ZmDaemon& d = daemonOf(opaque);
    ScheddStep* e = d.findStep(stepId, "UpdateQOMCmd->step");
    if (!e || !e->step) {
        if (e) e->rel_stepRef("UpdateQOMCmd->step");
        return;
    }
    // Created only after the step is known to exist, so the early return above leaves no
    // communique behind.
    HierarchicalCommunique* c = d.dispatch().newCommunique(0);
    // The share lock covers just the walk over the machine list. The command is sent without it,
    // while the reference from findStep keeps hold of the entry until the end.
    e->ShareLock(fn);
    for (ZvMachine* m : e->step->machines()) {
        c->addDestination(m->name());
        dprintfx(D_HIERARCHICAL, "UpdateQOM: %s: Added destination machine %s for step %s.\n", fn,
                 m->name().c_str(), stepId.c_str());
    }
    e->UnLock(fn);
    d.dispatch().sendHierJobCmd(c, stepId, CMD_UpdateQOM, nullptr, 0, 0, nullptr, value_, value64_);
    e->rel_stepRef("UpdateQOMCmd->step");
}
