// Checkpoint scheduling on the node: the interval and limit queues, the step
// operations on them, CkptOrder (94) and CkptUpdate (93) in and out.
#include "CkptScheduling.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodeLimits.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "StepControl.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "cmds/CkptCmds.h"
#include "frame/NetProcess.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "net/Machine.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"
#include "sync/TimeDelayQueue.h"

// ---- the interval rule

int zv::nextCkptInterval(int current, int minimum, int maximum) {
    // A step's first interval is the minimum, later ones double. With 900 and 7200 the rounds are
    // 900, 1800, 3600, 7200, and then 14400 is cut back to 7200. The doubling is done in long
    // long, so it cannot overflow.
    long long next = current == 0 ? minimum : 2LL * current;
    if (next > INT_MAX) next = INT_MIN;  // a doubling that wraps lands below the minimum
    // Both ends fall back to the maximum, not to the nearer bound: a current interval of 300 with
    // a minimum of 900 and a maximum of 7200 doubles to 600 and becomes 7200.
    if (next > maximum || next < minimum) next = maximum;
    return static_cast<int>(next);
}

int zv::ckptDueTime(int now, int seconds) {
    long long due = static_cast<long long>(now) + seconds;
    // Past INT_MAX the time saturates instead of wrapping into the past. A negative count of
    // seconds gives INT_MAX too: now 1000 and -5 would be 995, which is below now.
    return due > INT_MAX || due < now ? INT_MAX : static_cast<int>(due);
}

// Orders by due time, then by step id, so two steps due in the same second still compare as
// different: 100/a comes before 100/b. A result of 0 needs both to match.
int zv::ckptCompare(int dueA, const string& idA, int dueB, const string& idB) {
    if (dueA != dueB) return dueA < dueB ? -1 : 1;
    int c = std::strcmp(idA.c_str(), idB.c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

namespace {

int nowSeconds() { return static_cast<int>(::time(nullptr)); }

void processInterval(StartdStep* s);
void processLimit(StartdStep* s, int type);

// One of the three queues: a step is due at its ckpt_due[K].
template <int K>
class CkptQueue : public TimeDelayQueue {
public:
    CkptQueue() : TimeDelayQueue(&compare) {}
    // Stopped here because process and get_timestamp are overrides of this class and are gone once
    // its destructor has run.
    ~CkptQueue() override { stop(); }
    long get_timestamp(void* e) override { return static_cast<StartdStep*>(e)->ckpt_due[K].load(); }
    void process(void* e) override {
        static const char* const kFn = "CkptQueue::process";
        auto* s = static_cast<StartdStep*>(e);
        s->stepLock().p();
        int due = s->ckpt_due[K].load();
        if (due > nowSeconds()) {
            // Armed again for later while it was picked: it stays queued.
            s->stepLock().v();
            return;
        }
        // Cleared before the work is done, so that arming the step again from here on takes a
        // reference of its own; the unref at the end releases just the old one.
        s->ckpt_queued[K] = false;
        s->ckpt_due[K] = 0;
        // A due time of 0 is a step taken off the queue: nothing to do.
        if (due > 0) {
            // The soft limit is type 5 and the hard one type 4; processLimit picks its value by
            // the same number.
            if (K == CKPT_Q_INTERVAL)
                processInterval(s);
            else
                processLimit(s, K == CKPT_Q_SOFT ? 5 : 4);
        }
        // Unlocked before the unref, which may drop the last reference; after that the step and
        // its lock must not be touched.
        s->stepLock().v();
        s->unref(kFn);
    }

private:
    static int compare(void* a, void* b) {
        auto* x = static_cast<StartdStep*>(a);
        auto* y = static_cast<StartdStep*>(b);
        return zv::ckptCompare(x->ckpt_due[K].load(), x->id(), y->ckpt_due[K].load(), y->id());
    }
};

// The queues live as long as the process (a queued step holds a reference on its job).
TimeDelayQueue& queue(int k) {
    static TimeDelayQueue* q[3];
    static std::once_flag once;
    // Whichever thread comes first builds all three, and others wait until the array is filled.
    // The slots must match the values of the CKPT_Q_ constants, since callers index by them.
    std::call_once(once, [] {
        q[0] = new CkptQueue<CKPT_Q_INTERVAL>();
        q[1] = new CkptQueue<CKPT_Q_SOFT>();
        q[2] = new CkptQueue<CKPT_Q_HARD>();
    });
    return *q[k];
}

// Step lock held.
void enqueueStep(int k, StartdStep* s, int due) {
    s->ckpt_due[k] = due;
    // One reference per queue, however often the step is armed: process and unqueueStep each
    // release just one. A step already queued just gets its new due time and is handed to the
    // queue again.
    if (!s->ckpt_queued[k]) {
        s->ref("CkptQueue::enqueue");
        s->ckpt_queued[k] = true;
    }
    queue(k).enqueue(s);
}

// Step lock held (and a reference besides the queue's): the step leaves the queue
// with the queue's reference. One the queue is processing right now stays for that
// pass, which finds due time 0 and lets it go; queueing it again would make a second
// pass release the reference twice. 1 when it was queued.
int unqueueStep(int k, StartdStep* s) {
    s->ckpt_due[k] = 0;
    if (!s->ckpt_queued[k]) return 0;
    if (queue(k).dequeueIdle(s)) {
        s->ckpt_queued[k] = false;
        s->unref("CkptQueue::unqueue");
    }
    return 1;
}

// The node that holds the master task. Timers run here alone, and applyUpdate passes STARTED and
// end updates to the scheduler from here alone, so a step on several nodes is handled once.
bool primaryNode(StartdStep* s) { return s->masterTask() != nullptr; }

// 0 without step variables, which matches none of the modes tested here: 5 for the interval timer
// and 2 for a step that gets no flush order.
int ckptMode(StartdStep* s) { return s->stepVars() ? s->stepVars()->checkpoint : 0; }

// Puts the step's own limits back over whatever an earlier order set. Without step variables the
// current ones stay.
void copyStepLimit(StartdStep* s) {
    if (StepVars* v = s->stepVars()) {
        s->ckpt_limit_hard = v->limits().ckpt_hard;
        s->ckpt_limit_soft = v->limits().ckpt_soft;
    }
}

string myHost() {
    StepExecution* d = StepExecution::forRecords();
    return d && d->machine() ? d->machine()->name() : ZvNetProcess::localHostName();
}

// The machine of the step's scheduler, or null.
Machine* scheddMachine(StartdStep* s) {
    // Here scheddHost comes first and origin_schedd is the fallback; the order handler, which
    // checks who sent an order, prefers them the other way round.
    string h = s->scheddHost();
    if (!h.length()) h = s->origin_schedd;
    return h.length() ? Machine::get_machine(h.c_str()) : nullptr;
}

void sendToHost(Machine* m, const CkptUpdateData& u) {
    if (!m) {
        dprintfx(D_ALWAYS, "CKPT: %s: no scheduler machine for the checkpoint update.\n", u.step_id.c_str());
        return;
    }
    auto* t = new CkptUpdateOut(u, ZV_ROUTE_SCHEDD);
    t->setMachine(m);
    stepExecution().frame().queueStepReport(m, u.step_id, t);
}

void sendToSchedd(StartdStep* s, const CkptUpdateData& u) { sendToHost(scheddMachine(s), u); }

// A refused order: a start failure update to the order's origin host.
void sendStartError(const CkptParms& p, const string& message) {
    CkptUpdateData u;
    u.step_id = p.step_id;
    u.event = CkptUpdateData::START_FAILED;
    u.text = message;
    sendToHost(p.origin_host.length() ? Machine::get_machine(p.origin_host.c_str()) : nullptr, u);
}

// The launcher host of a KavRel step: the machine of its master task.
string launcherHost(StartdStep* s) {
    Task* t = s->masterTask();
    if (t)
        for (TaskInstance* ti : t->taskInstances())
            if (ti && ti->machine_name.length()) return ti->machine_name;
    return myHost();
}

// CkptOrder (94) to a daemon over the network: the master of a KavRel step's
// launcher host, or the step's scheduler (checkpoint and flush). A flush order that
// cannot be delivered vacates the step.
class CkptOrderToDaemon : public OutboundTransAction {
public:
    // The step is optional: given, it is kept referenced for the life of the transaction so that
    // reInit can still vacate it. Orders to the master come without one, and nothing is vacated
    // for them.
    CkptOrderToDaemon(const CkptParms& p, int receiver, StartdStep* s = nullptr)
        : OutboundTransAction(CMD_CkptOrder, ZV_STREAM_SOCKET), parms_(p), step_(s) {
        senderType = ZV_ROUTE_STARTD;
        receiverType = receiver;
        if (step_) step_->ref("CkptOrderToDaemon");
    }
    ~CkptOrderToDaemon() override {
        if (step_) step_->unref("CkptOrderToDaemon");
    }
    void do_command() override {
        stream->encode();
        if (!parms_.route(*stream) || !stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "CKPT: Cannot send CkptOrder for step %s to the %s, errno = %d.\n",
                     parms_.step_id.c_str(), receiverType == ZV_ROUTE_MASTER ? "master" : "scheduler", errno);
            result = 0;
        }
    }
    // 1 asks for another try, given for attempts 0 to 2. After that a flush order vacates its step
    // with SIGTSTP, but not while the daemon is shutting down.
    int reInit(int attempts) override {
        StepExecution* d = StepExecution::forRecords();
        if (d && !d->frame().shuttingDown() && attempts < 3) return 1;
        if (d && !d->frame().shuttingDown() && step_ && parms_.command_type == 3 &&
            parms_.ckpt_type == CkptParms::CKPT_FLUSH)
            step_->vacate_order(SIGTSTP, nullptr);
        return 0;
    }

private:
    CkptParms parms_;
    StartdStep* step_;
};

// The KavRel part of an order for the master (step lock held).
void kavrelPart(StartdStep* s, CkptParms& p) {
    p.kavrel = 1;
    p.kavrel_job_id = s->id();
    if (s->job() && s->job()->credential()) {
        p.cred_uid = s->job()->credential()->uid;
        p.cred_user = s->job()->credential()->user_name;
    }
}

// p to the master of the step's launcher host; the host.
string queueToMaster(StartdStep* s, const CkptParms& p) {
    string host = launcherHost(s);
    if (Machine* m = Machine::get_machine(host.c_str()))
        m->queueStreamMaster(new CkptOrderToDaemon(p, ZV_ROUTE_MASTER));
    return host;
}

// The KavRel order to the master of the step's launcher host (step lock held); the
// host.
string forwardToMaster(StartdStep* s, CkptParms p) {
    kavrelPart(s, p);
    StepVars* v = s->stepVars();
    string file = v ? v->rare().ckpt_file : string("");
    // A relative file name is put under iwd: iwd /u/a and file ck/one give /u/a/ck/one. Absolute
    // and empty names pass unchanged.
    if (v && file.length() && file.c_str()[0] != '/') file = v->iwd + "/" + file;
    p.ckpt_file = file;
    // The limits now in force on the step, so an order's own ones must be taken over before this
    // runs.
    p.step_limit.hard = s->ckpt_limit_hard;
    p.step_limit.soft = s->ckpt_limit_soft;
    return queueToMaster(s, p);
}

// The preemption checks of a checkpoint apply: process tracking on and a
// preemption setting other than 0 and 1.
bool preemptionChecks() {
    StepExecution* d = StepExecution::forRecords();
    if (!d) return false;
    string tracking = d->frame().setting("PROCESS_TRACKING");
    int preemption = d->frame().intSetting("PREEMPTION_SUPPORT", 0);
    // Matched exactly: "True" counts as off. An unset PREEMPTION_SUPPORT reads as 0 and so turns
    // the checks off as well.
    return (tracking == "true" || tracking == "TRUE") && preemption != 0 && preemption != 1;
}

void processInterval(StartdStep* s) {
    dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", s->id().c_str());
    // Nothing is armed here: the end of the running checkpoint reaches applyUpdate, which starts
    // the next interval.
    if (s->checkpointing) {
        dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                 s->id().c_str());
        return;
    }
    if (preemptionChecks()) {
        int rc = s->can_checkpoint_with_preemption(3);
        // 2 is the one answer that lets a checkpoint go on; the order handler uses the same value
        // when the checks are off.
        if (rc != 2) {
            dprintfx(D_ALWAYS,
                     "Checkpoint interval for step %s is ignored, can_checkpoint_with_preemption return code "
                     "= %d.\n",
                     s->id().c_str(), rc);
            return;
        }
    }
    // Set before the order is queued, so an order that arrives meanwhile sees a checkpoint in
    // progress. It is cleared when an end or a start failure comes in, or when the order cannot be
    // delivered.
    s->checkpointing = 1;
    copyStepLimit(s);
    CkptParms p;
    p.command_type = 0;
    p.ckpt_type = CkptParms::CKPT;
    p.second_flag = 1;
    p.step_id = s->id();
    p.origin_host = myHost();
    s->queueToStarter(new CkptOrderToStarter(s, p));
}

void processLimit(StartdStep* s, int type) {
    StepLimit l;
    l.resource = 19;
    l.hard = s->ckpt_limit_hard;
    l.soft = s->ckpt_limit_soft;
    // value is the limit that ran out, while l carries both. They are read from the step, so
    // limits given by an order count here.
    long long value = type == 5 ? l.soft : l.hard;
    zv_redlineCpu(s, type, "CHECKPOINT TIME", static_cast<int>(value), l);
}

}  // namespace

// ---- step operations (step lock held)

void zv_startCkptInterval(StartdStep* s) {
    if (!primaryNode(s) || ckptMode(s) != 5) return;
    StepExecution* d = StepExecution::forRecords();
    int minimum = d ? d->frame().intSetting("MIN_CKPT_INTERVAL", 900) : 900;
    int maximum = d ? d->frame().intSetting("MAX_CKPT_INTERVAL", 7200) : 7200;
    // The stored interval feeds the next call. Since each checkpoint end starts the timer again, a
    // step waits longer between checkpoints each round until it reaches the maximum.
    s->ckpt_interval = zv::nextCkptInterval(s->ckpt_interval, minimum, maximum);
    int due = zv::ckptDueTime(nowSeconds(), s->ckpt_interval);
    s->ckpt_interval_left = s->ckpt_interval;
    // A fresh interval replaces a suspended one, so a resume that comes later finds nothing parked
    // and does nothing.
    s->ckpt_parked = false;
    enqueueStep(CKPT_Q_INTERVAL, s, due);
    dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", s->id().c_str(),
             s->ckpt_interval);
}

void zv_stopCkptInterval(StartdStep* s) {
    if (!primaryNode(s) || ckptMode(s) != 5) return;
    // ckpt_interval is left as it is, so the next start doubles from it. The due time becomes 0,
    // which makes a later suspend return early.
    unqueueStep(CKPT_Q_INTERVAL, s);
    dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", s->id().c_str());
}

void zv_suspendCkptInterval(StartdStep* s) {
    // Read first, because unqueueStep sets it to 0. Below 1 no timer is armed, and nothing is
    // parked for a resume.
    int due = s->ckpt_due[CKPT_Q_INTERVAL].load();
    if (!primaryNode(s) || ckptMode(s) != 5 || due < 1) return;
    unqueueStep(CKPT_Q_INTERVAL, s);
    s->ckpt_interval_left = due - nowSeconds();
    s->ckpt_parked = true;
    dprintfx(D_CKPT, "Ckpt interval timer suspended for step %s, interval left = %d.\n", s->id().c_str(),
             s->ckpt_interval_left);
}

void zv_resumeCkptInterval(StartdStep* s) {
    if (!primaryNode(s) || ckptMode(s) != 5 || !s->ckpt_parked) return;
    s->ckpt_parked = false;
    // The rest counts from now, so time spent suspended is not charged: suspended at 4400 with the
    // timer due at 5000, the step has 600 left, and resumed at 9000 it is due at 9600.
    enqueueStep(CKPT_Q_INTERVAL, s, zv::ckptDueTime(nowSeconds(), s->ckpt_interval_left));
    dprintfx(D_CKPT, "Ckpt interval timer resumed for step %s, interval left = %d.\n", s->id().c_str(),
             s->ckpt_interval_left);
}

void zv_startCkptTimers(StartdStep* s) {
    if (!primaryNode(s)) return;
    // Both timers count from this one reading. At 10000 with hard 600 and soft 500 they are due at
    // 10600 and 10500; with 600 and 600 the hard one alone is armed.
    int now = nowSeconds();
    int hard = static_cast<int>(s->ckpt_limit_hard);
    int soft = static_cast<int>(s->ckpt_limit_soft);
    enqueueStep(CKPT_Q_HARD, s, zv::ckptDueTime(now, hard));
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", s->id().c_str(),
             hard);
    // A hard limit not above the soft one arms no soft timer.
    if (hard > soft) {
        enqueueStep(CKPT_Q_SOFT, s, zv::ckptDueTime(now, soft));
        dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n",
                 s->id().c_str(), soft);
    }
}

void zv_stopCkptTimers(StartdStep* s) {
    if (!primaryNode(s)) return;
    if (unqueueStep(CKPT_Q_HARD, s))
        dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", s->id().c_str());
    if (unqueueStep(CKPT_Q_SOFT, s))
        dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", s->id().c_str());
    // Whatever the last order set, the step variables' limit holds again.
    copyStepLimit(s);
}

// Clears all three queues without asking for the primary node or the mode, since a queue entry
// left behind would keep its reference on the step. For a queue the step is not in, just the due
// time is zeroed.
void zv_ckptStepEnds(StartdStep* s) {
    unqueueStep(CKPT_Q_HARD, s);
    unqueueStep(CKPT_Q_SOFT, s);
    unqueueStep(CKPT_Q_INTERVAL, s);
}

int zv_kavrelStep(StartdStep* s) {
    return s->stepVars() && (s->stepVars()->flags & StepVars::SV_KAVREL_CKPT) ? 1 : 0;
}

void NodeConfigRecord::markChanged(int spec) {
    if (spec < SPEC_FIRST || spec > SPEC_LAST) return;
    // Specs are numbered from SPEC_FIRST: an offset of 70 is bit 6 of word 1. The atomic or keeps
    // marks that other threads set in the same word.
    int bit = spec - SPEC_FIRST;
    bits_[bit / 64].fetch_or(uint64_t{1} << (bit % 64));
}

int NodeConfigRecord::isChanged(int spec) const {
    if (spec < SPEC_FIRST || spec > SPEC_LAST) return 0;
    int bit = spec - SPEC_FIRST;
    return (bits_[bit / 64].load() >> (bit % 64)) & 1 ? 1 : 0;
}

void NodeConfigRecord::clearChanged() {
    for (auto& b : bits_) b = 0;
}

NodeConfigRecord& zv_nodeConfigRecord() {
    static NodeConfigRecord r;
    return r;
}

int zv_checkpointComponent() {
    NodeConfigRecord& r = zv_nodeConfigRecord();
    // Once found, the capability stays set and the file is not looked at again. A missing
    // component is not remembered, so one installed later is noticed at the next call.
    if (r.ckpt_capability.load()) return 1;
    StepExecution* d = StepExecution::forRecords();
    string path = d ? d->frame().setting("CKPT_COMPONENT") : string("");
    if (!path.length() || ::access(path.c_str(), F_OK) != 0) return 0;
    if (r.ckpt_capability.exchange(1) == 0) {
        r.markChanged(NodeConfigRecord::SPEC_CKPT_CAPABILITY);
        dprintfx(D_CKPT, "CKPT: The checkpoint component %s is installed; checkpoint capability set.\n",
                 path.c_str());
    }
    return 1;
}

// Soft checkpoint time limit of a KavRel parallel step: the master aborts the
// checkpoint (step lock held). 1 when the order went to the master.
int zv_kavrelAbortOnLimit(StartdStep* s, int type) {
    // 0 leaves the limit to the caller, which happens for a hard limit (type 4) and for other
    // kinds of step.
    if (type != 5 || !zv_kavrelStep(s) || s->job_type_ != 1) return 0;
    CkptParms p;
    p.command_type = 3;
    p.ckpt_type = CkptParms::CKPT_ABORT;
    p.limit_mark = 1;
    p.step_id = s->id();
    p.origin_host = myHost();
    string host = forwardToMaster(s, p);
    dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", s->id().c_str(),
             host.c_str());
    return 1;
}

int zv_kavrelAbortBeforeKill(StartdStep* s) {
    if (!zv_kavrelStep(s) || !s->checkpointing) return 0;
    // A kill already deferred sends no second order, but still answers 1 as for an abort under
    // way.
    if (s->kill_deferred) return 1;
    CkptParms p;
    p.command_type = 3;
    p.ckpt_type = CkptParms::CKPT_ABORT;
    p.step_id = s->id();
    p.origin_host = myHost();
    kavrelPart(s, p);
    string host = queueToMaster(s, p);
    dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", s->id().c_str(),
             host.c_str());
    return 1;
}

int zv_kavrelCkptAndFlush(StartdStep* s) {
    // Takes the step lock itself, unlike the step operations above, whose callers hold it.
    SemaphoreGuard g(s->stepLock());
    if (!zv_kavrelStep(s) || s->job_type_ != 1 || !s->stepVars() || s->stepVars()->checkpoint == 2) return 0;
    CkptParms p;
    p.command_type = 3;
    p.ckpt_type = CkptParms::CKPT_FLUSH;
    p.second_flag = 0;
    p.step_id = s->id();
    p.limit.hard = 0;
    p.limit.soft = 0;
    p.origin_host = myHost();
    string host = s->scheddHost();
    Machine* m = host.length() ? Machine::get_machine(host.c_str()) : scheddMachine(s);
    if (!m) return 0;
    auto* t = new CkptOrderToDaemon(p, ZV_ROUTE_SCHEDD, s);
    t->setMachine(m);
    stepExecution().frame().queueStepReport(m, s->id(), t);
    dprintfx(D_ALWAYS, "Sending CKPT_AND_FLUSH order for step %s to schedd on %s.\n", s->id().c_str(),
             m->name().c_str());
    return 1;
}

// ---- outbound

CkptOrderToStarter::CkptOrderToStarter(StartdStep* s, const CkptParms& p)
    : StartdOutboundTransaction(CMD_CkptOrder, s), parms_(p) {}

void CkptOrderToStarter::do_command() {
    stream->encode();
    if (!parms_.route(*stream) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "CKPT: Cannot send CkptOrder to the starter of step %s, errno = %d.\n",
                 parms_.step_id.c_str(), errno);
        result = 0;
    }
}

int CkptOrderToStarter::reInit(int) {
    StepExecution* d = StepExecution::forRecords();
    if (d && d->frame().shuttingDown()) return 0;
    // Counts its own tries and ignores the argument: the first three calls answer 1, the fourth
    // gives up.
    if (++tries_ <= 3) return 1;
    // Not deliverable: the step learns why and its interval is armed again.
    if (parms_.command_type == 3 && parms_.ckpt_type == CkptParms::CKPT_FLUSH) {
        // Called before the guard below is taken; the order handler likewise releases the step
        // lock before vacate_order.
        step->vacate_order(SIGTSTP, nullptr);
        return 0;
    }
    SemaphoreGuard g(step->stepLock());
    // Takes back the mark set for this order. Left set, it would make later orders and intervals
    // look as if a checkpoint were still running.
    step->checkpointing = 0;
    const char* daemon = zv_kavrelStep(step) ? "Zorv_master daemon" : "Starter";
    string node = zv_kavrelStep(step) ? launcherHost(step) : myHost();
    sendStartError(parms_,
                   dprintfToBuf(6, 14,
                                "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the "
                                "checkpoint order cannot be sent to the %3$s on node %4$s.\n",
                                "Zorv_startd", parms_.step_id.c_str(), daemon, node.c_str()));
    zv_startCkptInterval(step);
    return 0;
}

CkptUpdateOut::CkptUpdateOut(const CkptUpdateData& u, int receiver)
    : OutboundTransAction(CMD_CkptUpdate, ZV_STREAM_SOCKET), data_(u) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = receiver;
}

void CkptUpdateOut::do_command() {
    stream->encode();
    if (!data_.route(*stream) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "CKPT: Cannot send CkptUpdate (%s) for step %s, errno = %d.\n",
                 CkptUpdateData::eventName(data_.event), data_.step_id.c_str(), errno);
        result = 0;
        return;
    }
    if (data_.reply_wanted) {
        stream->decode();
        int ack = 0;
        if (!stream->skiprecord() || !stream->route(ack)) result = 0;
    }
}

int CkptUpdateOut::reInit(int attempts) {
    StepExecution* d = StepExecution::forRecords();
    return d && !d->frame().shuttingDown() && attempts < 3 ? 1 : 0;
}

// ---- inbound

namespace {

// Hands an end update marked for relay on to the step's starter. It keeps its own copy, because
// the update in the inbound transaction can be gone by the time this is sent.
class CkptRelayToStarter : public StartdOutboundTransaction {
public:
    CkptRelayToStarter(StartdStep* s, const CkptUpdateData& u)
        : StartdOutboundTransaction(CMD_CkptUpdate, s), data_(u) {}
    void do_command() override {
        stream->encode();
        result = data_.route(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
        if (!result) return;
        stream->decode();
        int ack = 0;
        if (!stream->skiprecord() || !stream->route(ack)) result = 0;
    }
    int reInit(int attempts) override {
        StepExecution* d = StepExecution::forRecords();
        return d && !d->frame().shuttingDown() && attempts < 3 ? 1 : 0;
    }

private:
    CkptUpdateData data_;
};

// The update's effect on the step (step lock held); the answer to a request.
int applyUpdate(StartdStep* s, CkptUpdateData& u) {
    bool primary = primaryNode(s);
    switch (u.event) {
        case CkptUpdateData::REQUEST:
            // A request changes nothing on the step; checkpointing is set when STARTED arrives. It
            // is refused just for -1, and the answer goes back to the sender through do_command.
            if (preemptionChecks() && s->can_checkpoint_with_preemption(4) == -1) {
                dprintfx(
                    D_ALWAYS,
                    "%s Request for checkpoint failed, can_checkpoint_with_preemption return code = -1.\n",
                    s->id().c_str());
                return 0;
            }
            return 1;
        case CkptUpdateData::STARTED: {
            s->checkpointing = 1;
            // A suspended job gets no limit timers. The interval timer is stopped in either case,
            // and comes back when the checkpoint ends.
            if (s->local_state != StartdStep::STARTD_JOB_SUSPENDED) zv_startCkptTimers(s);
            zv_stopCkptInterval(s);
            if (primary) {
                CkptUpdateData out;
                out.step_id = s->id();
                out.event = CkptUpdateData::STARTED;
                out.event_value = u.event_value;
                out.wall_used = static_cast<int>(stepExecution().limits().ignoreWallClock(s));
                sendToSchedd(s, out);
            }
            return 0;
        }
        case CkptUpdateData::FAILED_END:
        case CkptUpdateData::ENDED:
            // A marked end goes to the starter first and the step stays in checkpointing. The
            // marker is replaced by -1, so the copy is an ordinary end; the cleanup below waits
            // for an update without the marker.
            if (u.result == CkptUpdateData::kRelayMarker) {
                u.result = -1;
                s->queueToStarter(new CkptRelayToStarter(s, u));
                return 0;
            }
            s->checkpointing = 0;
            s->ckpt_kind = 0;
            zv_stopCkptTimers(s);
            zv_startCkptInterval(s);
            if (preemptionChecks()) s->checkpoint_done_with_preemption();
            if (primary) {
                stepExecution().limits().monitorWallClock(s);
                if (u.event == CkptUpdateData::FAILED_END) {
                    // The scheduler hears of it a second later, from a thread that holds
                    // no lock: the node daemon serves on meanwhile.
                    s->ref("ckpt end pause");
                    // Step and update are captured by value, and the reference taken above keeps
                    // the step alive until the thread's unref. The thread is detached, so nothing
                    // waits for it.
                    std::thread([s, u] {
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                        sendToSchedd(s, u);
                        s->unref("ckpt end pause");
                    }).detach();
                } else {
                    sendToSchedd(s, u);
                }
            }
            return 0;
        case CkptUpdateData::START_FAILED:
            // Unlike an end, this leaves alone the limit timers, which STARTED arms, and it is
            // reported from any node, not just the primary one.
            s->checkpointing = 0;
            s->ckpt_kind = 0;
            zv_startCkptInterval(s);
            sendToSchedd(s, u);
            return 0;
        default:
            return 0;
    }
}

// Who may send an update: the step's starter (by pid on the Unix socket), or a
// daemon of the cluster over the network (the master of a KavRel step).
bool updateSenderOk(ZvNetProcess& d, ZvStream& st, Machine* peer, StartdStep* s) {
    pid_t pid = zv::unixPeerPid(st);
    // A positive pid means a local peer, judged by the starter's pid or the LocalMaster rule. It
    // does not fall through to the cluster rule, which is for network peers.
    if (pid > 0) return pid == s->starter_pid || d.senderAllowed(SenderRule::LocalMaster, st, peer);
    return d.senderAllowed(SenderRule::ClusterDaemon, st, peer);
}

class StartdCkptUpdateInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    // The end of a checkpoint that the master of a KavRel step reports after the
    // step has left the table (a kill waits for the abort, but its end may be
    // served after the step's own end): it still reaches the scheduler that the
    // step's status file names. The file is looked for where the step kept it
    // first, then in the terminated directory: the step leaves the table before
    // its file moves, and a move between the two looks finds it in the second.
    void endOfAnEndedStep(const CkptUpdateData& u) {
        bool end = u.event == CkptUpdateData::ENDED || u.event == CkptUpdateData::FAILED_END ||
                   u.event == CkptUpdateData::START_FAILED;
        // The step id came in with the record and names a file below, so it is checked before a
        // StatusFile is made from it.
        if (!end || zv::unixPeerPid(*stream) > 0 ||
            !frame().process().senderAllowed(SenderRule::ClusterDaemon, *stream, peer) ||
            !stepIdSafe(u.step_id))
            return;
        std::string host;
        for (const string& d : {frame().executeDirectory(), frame().terminatedDirectory()}) {
            StatusFile f(std::string(d.c_str()), std::string(u.step_id.c_str()));
            // A file without a scheduler host does not end the search. The clear drops what a
            // failed restore may have left, so a non-empty host after the loop is one that was
            // restored.
            if (f.fileExists() && f.restore(StartdStep::REC_SCHEDD_HOST, host) == 0 && !host.empty()) break;
            host.clear();
        }
        if (host.empty()) {
            dprintfx(D_ALWAYS,
                     "CKPT: Step %s is not known here; its checkpoint update (event %d) is dropped.\n",
                     u.step_id.c_str(), u.event);
            return;
        }
        dprintfx(D_ALWAYS,
                 "CKPT: Step %s has ended; its checkpoint update (event %d) goes to its scheduler %s.\n",
                 u.step_id.c_str(), u.event, host.c_str());
        sendToHost(Machine::get_machine(host.c_str()), u);
    }
    // Served while the daemon shuts down too.
    int commandFilter() override { return 0; }
    void do_command() override {
        static const char* const kFn = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
        stream->decode();
        CkptUpdateData u;
        if (!u.route(*stream)) {
            result = 0;
            return;
        }
        // The entry comes with a reference, so each way out below has to unref it.
        StartdStep* s = served<NodeCheckpoints>().starterTable().getEntry(u.step_id);
        if (!s) {
            endOfAnEndedStep(u);
            return;
        }
        if (!updateSenderOk(frame().process(), *stream, peer, s)) {
            dprintfx(D_ALWAYS,
                     "CKPT: CkptUpdate for step %s from a sender that is not its starter; ignored.\n",
                     u.step_id.c_str());
            s->unref(kFn);
            return;
        }
        int answer;
        {
            // The guard ends before the reply is sent, so a slow peer does not hold up the step.
            SemaphoreGuard g(s->stepLock());
            answer = applyUpdate(s, u);
        }
        if (u.answered()) {
            dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", u.step_id.c_str(), answer);
            stream->encode();
            if (!stream->route(answer) || !stream->endofrecord(TRUE)) result = 0;
        }
        s->unref(kFn);
    }
};

const char* stateText(int code) { return code == Status::NONE ? "<unknown>" : Status::stateName(code); }

class StartdCkptOrderInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    int commandFilter() override { return 0; }
    void do_command() override {
        static const char* const kFn = "virtual void StartdCkptOrderInboundTransaction::do_command()";
        stream->decode();
        CkptParms p;
        if (!p.route(*stream)) {
            result = 0;
            return;
        }
        StartdStep* s = served<NodeCheckpoints>().starterTable().getEntry(p.step_id);
        // Orders come from the step's scheduler (for an unknown step: a scheduler).
        string from = s ? (s->origin_schedd.length() ? s->origin_schedd : s->scheddHost()) : string("");
        // For an unknown step any scheduler is let through, so that it can be told why its order
        // is refused.
        bool allowed = s ? (Machine::nameCompare(peer, from.c_str()) == 0 ||
                            frame().process().machineIs(peer, from.c_str()))
                         : frame().isScheddMachine(peer);
        if (!allowed) {
            dprintfx(D_ALWAYS, "CKPT: CkptOrder for step %s from %s, which is not its scheduler; refused.\n",
                     p.step_id.c_str(), peer ? peer->name().c_str() : "?");
            if (s) s->unref(kFn);
            return;
        }
        if (!s) {
            // An abort for an unknown step is dropped without a report, since no checkpoint is
            // there to stop.
            if (p.ckpt_type != CkptParms::CKPT_ABORT) {
                dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n",
                         p.step_id.c_str(), "<unknown>");
                sendStartError(
                    p, dprintfToBuf(6, 13,
                                    "%s: Request to checkpoint job step %s is ignored because the job "
                                    "step is not running, current state = %s.\n",
                                    "Zorv_startd", p.step_id.c_str(), "<unknown>"));
            }
            return;
        }
        s->stepLock().p();
        bool locked = true;
        int state = s->status ? s->status->state() : Status::NONE;
        bool accepted = false;
        bool running = state == Status::SOME_RUNNING || state == Status::RUNNING;
        // With the checks off, 2 stands for no objection. An abort skips the result, so a
        // checkpoint can be stopped in any preemption state.
        int preempted = preemptionChecks() ? s->can_checkpoint_with_preemption(-p.second_flag) : 2;
        if (p.ckpt_type != CkptParms::CKPT_ABORT && preempted != 2) {
            const char* name = preempted == 0 ? "PREEMPTED" : preempted == 1 ? "SUSPENDED" : "TERMINATED";
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", s->id().c_str(),
                     name);
            sendStartError(
                p, dprintfToBuf(6, 13,
                                "%s: Request to checkpoint job step %s is ignored because the job step "
                                "is not running, current state = %s.\n",
                                "Zorv_startd", p.step_id.c_str(), name));
        } else if (p.ckpt_type == CkptParms::CKPT_ABORT) {
            if (!s->checkpointing)
                dprintfx(D_ALWAYS,
                         "%s Request to abort checkpoint operation is ignored, job step is not currently "
                         "checkpointing.\n",
                         s->id().c_str());
            else
                accepted = true;
        } else if (running && !s->checkpointing) {
            // Tested and set under one hold of the step lock, so this and processInterval cannot
            // both start a checkpoint.
            s->checkpointing = 1;
            copyStepLimit(s);
            // Comes after copyStepLimit, which would otherwise overwrite the limits the order
            // brings.
            takeOrderLimits(s, p);
            accepted = true;
        } else if (running) {
            // A flush that meets a running checkpoint is not refused: the step is vacated with
            // SIGTSTP.
            if (p.command_type == 3 && p.ckpt_type == CkptParms::CKPT_FLUSH) {
                s->stepLock().v();
                locked = false;
                s->vacate_order(SIGTSTP, nullptr);
            } else {
                dprintfx(D_ALWAYS,
                         "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, "
                         "checkpointing = %d).\n",
                         s->id().c_str(), s->ckpt_port, 1);
                sendStartError(
                    p, dprintfToBuf(6, 12,
                                    "%s: Request to checkpoint job step %s is ignored, a checkpoint is "
                                    "pending or already in progress.\n",
                                    "Zorv_startd", p.step_id.c_str()));
            }
        } else {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", s->id().c_str(),
                     stateText(state));
            sendStartError(
                p, dprintfToBuf(6, 13,
                                "%s: Request to checkpoint job step %s is ignored because the job step "
                                "is not running, current state = %s.\n",
                                "Zorv_startd", p.step_id.c_str(), stateText(state)));
        }
        if (accepted) {
            if (zv_kavrelStep(s)) {
                string host = forwardToMaster(s, p);
                dprintfx(D_ALWAYS, "Send CkptOrder to Zorv_master on %s for job step %s.\n", host.c_str(),
                         s->id().c_str());
            } else {
                // The starter runs the checkpoint of any other step.
                s->queueToStarter(new CkptOrderToStarter(s, p));
            }
            // Done for an accepted abort too. The next interval starts when the end of the
            // checkpoint is reported.
            zv_stopCkptInterval(s);
        }
        if (locked) s->stepLock().v();
        s->unref(kFn);
    }

private:
    // The order's limits: with the override each one given; else only those within
    // the class's checkpoint time limits.
    void takeOrderLimits(StartdStep* s, const CkptParms& p) {
        if (p.limit_override == 1) {
            // 0 means not given and leaves the step's limit alone; other values are taken without
            // a look at the class.
            if (p.limit.hard != 0) s->ckpt_limit_hard = p.limit.hard;
            if (p.limit.soft != 0) s->ckpt_limit_soft = p.limit.soft;
            return;
        }
        long long classHard = frame().classSetting(s->class_name, "CKPT_TIME_LIMIT_HARD", -1);
        long long classSoft = frame().classSetting(s->class_name, "CKPT_TIME_LIMIT_SOFT", -1);
        // With a class limit of 3600 an order for 1800 is taken, and one for 7200 is ignored,
        // leaving the step's limit. A class without the setting reads -1, which no limit of 1 or
        // more can meet.
        if (p.limit.hard >= 1 && p.limit.hard <= classHard) s->ckpt_limit_hard = p.limit.hard;
        if (p.limit.soft >= 1 && p.limit.soft <= classSoft) s->ckpt_limit_soft = p.limit.soft;
    }
};

}  // namespace

ZV_NODE_COMMAND_BODY(ckptUpdate, StartdCkptUpdateInboundTransaction)
ZV_NODE_COMMAND_BODY(ckptOrder, StartdCkptOrderInboundTransaction)
