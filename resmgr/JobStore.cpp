// The job and step store (jobpath, steppath) and the transactions that change it:
// RmApiEvent 203, JobEligible 235, and the MoveSpoolJobs 156 check.
#include <vector>

#include "ResMgrDaemon.h"
#include "Transactions.h"
#include "base/dprintf.h"
#include "model/Job.h"
#include "model/RmEvent.h"
#include "model/Step.h"
#include "stream/ZvStream.h"

namespace {
string cutAt(const string& id) {
    string s(id);
    s.strtrunc('@');
    return s;
}

// The job's steps, read under its lock.
std::vector<Step*> stepsOf(Job* j) {
    // The vector holds plain pointers and no reference is taken here, so the caller has to make
    // sure the steps outlive its use of them once the job's lock is released.
    std::vector<Step*> out;
    j->jobLock().pr();
    for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s)) out.push_back(s);
    j->jobLock().v();
    return out;
}

// Steps taken per hold of the step tree's lock in a walk.
constexpr int kStepsPerHold = 256;
}  // namespace

// ---- walks and what leaves the store

StoreReclaimer::~StoreReclaimer() {
    // Each queued record still carries the one reference handed over by retire; this gives those
    // up when the reclaimer itself goes.
    for (auto& r : retired_) r.second->rel_ref(nullptr);
}

// The ticket is the current epoch, which begin does not advance, so walks started between two
// retirements share a ticket. Each begin needs exactly one end with the same value.
uint64_t StoreReclaimer::begin() {
    std::lock_guard<std::mutex> g(lock_);
    walking_.insert(epoch_);
    return epoch_;
}

// Under the lock: moves out what no walk still going can have seen. A record retired
// at epoch e may be held by the walks whose ticket is below e.
void StoreReclaimer::takeReleasable(std::vector<Context*>& out) {
    // If a walk holds ticket 5 and a record is then retired, the record gets epoch 6 and must
    // stay, as 6 <= 5 is false. Once the oldest walk still going has ticket 6 the record can go,
    // because that walk began after the record was retired. Epochs rise along the queue, so the
    // loop may stop at the first record that has to wait.
    while (!retired_.empty() && (walking_.empty() || retired_.front().first <= *walking_.begin())) {
        out.push_back(retired_.front().second);
        retired_.pop_front();
    }
}

// A walk's end leaves what became releasable to the next writer's retire (so that the
// records are freed on the writer threads that make them: a reader freeing them takes
// their memory into its own caches, and every new record then costs the writer more),
// unless more than kHeldByWalks records wait.
void StoreReclaimer::end(uint64_t ticket) {
    std::vector<Context*> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Erasing through the iterator removes a single entry; erasing by value would also drop
        // other walks holding the same ticket and free records they still use.
        walking_.erase(walking_.find(ticket));
        if (retired_.size() > kHeldByWalks) takeReleasable(done);
    }
    // References are dropped after the lock is released, so that destroying records neither
    // lengthens the hold nor runs under lock_.
    for (Context* c : done) c->rel_ref(nullptr);
}

// The writer that retires a record also releases what has become releasable since:
// the memory goes back where the store's records are made.
void StoreReclaimer::retire(Context* record) {
    // Takes over one reference from the caller. The record must already be out of every tree a
    // walk can search, because a walk starting after this call gets a ticket that does not protect
    // it.
    std::vector<Context*> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        // With no walk going, nobody can hold the record through a ticket, so it skips the queue
        // and the epoch stays as it is; takeReleasable then empties whatever was still queued.
        if (walking_.empty())
            done.push_back(record);
        else
            retired_.emplace_back(++epoch_, record);
        takeReleasable(done);
    }
    for (Context* c : done) c->rel_ref(nullptr);
}

// The ticket is taken before any lookup, so a record the walk finds and a writer retires
// afterwards stays allocated until the walk is destroyed. Pointers obtained from find or all must
// not be used beyond that.
StoreWalk::StoreWalk(ResMgrDaemon* d) : d_(d), ticket_(d->reclaimer.begin()) {}

StoreWalk::~StoreWalk() { d_->reclaimer.end(ticket_); }

// Returns step and job without a reference for the caller to release. Callers test step for null
// to see that the id is unknown.
StoredStep StoreWalk::find(const string& stepId) {
    StoredStep ss;
    d_->steppath.lock().pr();
    if (Step* s = d_->steppath.do_find(&stepId)) {
        ss = {s, s->job()};
        s->rel_ref(nullptr);  // the tree's reference stays, and after it the reclaimer's
    }
    d_->steppath.lock().v();
    return ss;
}

// Collects the steps in several holds of the tree's lock rather than one long one, so writers can
// get in between. The result is therefore not a snapshot of a single moment, but the ticket keeps
// each collected pointer usable.
std::vector<StoredStep> StoreWalk::all() {
    std::vector<StoredStep> steps;
    d_->steppath.forEachInChunks(
        kStepsPerHold, [](Step* s) { return s->id(); },
        [&](Step* s) {
            steps.push_back({s, s->job()});
        });
    return steps;
}

// Takes the job's steps out of the step tree (its lock held exclusively by the
// caller); each with a reference for the reclaimer.
std::vector<Step*> takeOutSteps(BTreeManager<Step, string>& tree, const std::vector<Step*>& steps) {
    // Looks each step up by id, so what comes back is the object stored in the tree, which may
    // differ from the one passed in. Ids not in the tree are skipped. The reference do_find gave
    // is deliberately not released: it is the one retire will consume.
    std::vector<Step*> out;
    for (Step* s : steps) {
        string sk = s->id();
        if (Step* stored = tree.do_find(&sk)) {
            tree.do_dequeue(&sk);
            out.push_back(stored);
        }
    }
    return out;
}

// Returns -1 and leaves steppath alone when the job id is already stored. A step id that already
// exists is only logged: the stored step stays, the other steps are still added and the result is
// 0.
int ResMgrDaemon::addJob(Job* j) {
    static const char* const kFn = "int ResMgrDaemon::addJob(Job*)";
    string key = j->id();
    if (!jobpath.enqueue(j, &key)) {
        dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", kFn, key.c_str());
        return -1;
    }
    dprintfx(0x20000, "%s: Job %s added to jobpath\n", kFn, key.c_str());
    steppath.lock().p();
    for (Step* s : stepsOf(j)) {
        string sk = s->id();
        if (steppath.do_enqueue(s, &sk))
            dprintfx(0x20000, "%s: Step %s added to steppath\n", kFn, sk.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", kFn, sk.c_str());
    }
    steppath.lock().v();
    return 0;
}

// Returns 0 when the job was removed, -1 when the id is unknown and -2 when a step is in a running
// state. The first loop only looks, so a refusal on the last step still leaves the job and all its
// steps in the trees.
int ResMgrDaemon::deleteJob(const string& id) {
    static const char* const kFn = "int ResMgrDaemon::deleteJob(string&)";
    Job* j = jobpath.find(&id);
    if (!j) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", kFn, id.c_str());
        return -1;
    }
    std::vector<Step*> steps = stepsOf(j);
    steppath.lock().p();
    for (Step* s : steps) {
        string sk = s->id();
        Step* stored = steppath.do_find(&sk);
        if (!stored) continue;
        if (stored->isRunningLike()) {
            dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", kFn, id.c_str(),
                     sk.c_str(), stored->stateName());
            // This early exit has to give back both references held here, the step's from do_find
            // and the job's from jobpath.find, as well as the lock.
            stored->rel_ref(nullptr);
            steppath.lock().v();
            j->rel_ref(nullptr);
            return -2;
        }
        // The check's own reference ends here; takeOutSteps looks the step up again and gets a
        // separate one for the reclaimer.
        stored->rel_ref(nullptr);
    }
    std::vector<Step*> gone = takeOutSteps(steppath, steps);
    steppath.lock().v();
    // The ids are logged before retire, which may free a step at once when no walk is going.
    for (Step* s : gone) dprintfx(0x20000, "%s: Step %s removed from steppath\n", kFn, s->id().c_str());
    // The job leaves jobpath before it is retired, as the steps have already left steppath. The
    // reference from jobpath.find is not released here because it passes to the reclaimer with
    // retire(j).
    jobpath.dequeue(&id);
    for (Step* s : gone) reclaimer.retire(s);
    reclaimer.retire(j);
    dprintfx(0x20000, "%s: Job %s removed from jobpath\n", kFn, id.c_str());
    return 0;
}

// Replaces the job as a whole: the old record and its steps are taken out and retired, then addJob
// stores the new one, so a step missing from the new job disappears. Unlike deleteJob it does not
// look at step states. An unknown job is simply added, and the result is addJob's.
int ResMgrDaemon::updateJob(Job* j) {
    static const char* const kFn = "int ResMgrDaemon::updateJob(Job*)";
    string key = j->id();
    Job* old = jobpath.find(&key);
    if (old) {
        jobpath.dequeue(&key);
        std::vector<Step*> steps = stepsOf(old);
        steppath.lock().p();
        std::vector<Step*> gone = takeOutSteps(steppath, steps);
        steppath.lock().v();
        for (Step* s : gone) reclaimer.retire(s);
        reclaimer.retire(old);
    } else {
        dprintfx(0x20000, "%s: Job %s does not exists in jobpath, job will be added\n", kFn, key.c_str());
    }
    return addJob(j);
}

int ResMgrDaemon::updateStep(Step* s) {
    static const char* const kFn = "int ResMgrDaemon::updateStep(Step*)";
    string key = s->id();
    // The walk keeps both the old step and its job allocated throughout, since find leaves no
    // reference with the caller.
    StoreWalk walk(this);
    StoredStep ss = walk.find(key);
    Step* old = ss.step;
    if (!old) {
        dprintfx(0x20000, "%s: Step %s not found, step can not be updated\n", kFn, key.c_str());
        return -1;
    }
    Job* j = ss.job;
    if (!j) return -1;
    j->jobLock().p();
    old->stepLock().p();
    // retire gives up one reference at the end, and this is where that one comes from; without it
    // the count would be one short after the tree and the job's list let go.
    old->get_ref(nullptr);  // for the reclaimer
    steppath.dequeue(&key);
    j->steps().removeStep(old);
    old->stepLock().v();
    // Old step out and new step in happen within one hold of the job's lock, so stepsOf, which
    // reads under that lock, sees one or the other and never a list lacking both.
    j->addStep(s);
    steppath.enqueue(s, &key);
    j->jobLock().v();
    answerCache.touch(j);
    // This function's own walk is still going, so the old step is queued, not freed: with ticket 7
    // it gets epoch 8 or higher. It is released at the earliest when the walk ends, and usually by
    // a later retire.
    reclaimer.retire(old);
    return 0;
}

// Cuts the step id with cutAt before the lookup and ignores the usage bytes. Completion date and
// code are stored even when the state is unchanged, so a repeated event still refreshes them.
// Returns -1 for an unknown step.
int ResMgrDaemon::changeStepState(int state, const string& stepId, const std::vector<char>&,
                                  long long completion, int code) {
    static const char* const kFn = "int ResMgrDaemon::changeStepState(zvr_state_change_event_data_t*)";
    string id = cutAt(stepId);
    StoreWalk walk(this);
    Step* s = walk.find(id).step;
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", kFn, id.c_str());
        return -1;
    }
    s->stepLock().p();
    if (state != s->state()) {
        // Logged before setState, while state() still gives the value being replaced.
        dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
                 Step::stateName(s->priorState()), Step::stateName(s->state()), Step::stateName(state));
        s->setState(state);
        s->recorded_state_ = state;
    }
    s->completion_date_ = completion;
    s->completion_code_ = code;
    s->setExitCodeForDstgSteps();
    Job* j = s->job();
    s->stepLock().v();
    // j was read under the step's lock, and the walk keeps it usable here. The cache is touched
    // only after the new values are in place and the lock is released.
    answerCache.touch(j);
    return 0;
}

int ResMgrDaemon::changeJobMgr(const string& id, const string& manager) {
    static const char* const kFn = "int ResMgrDaemon::changeJobMgr(string&, string&)";
    Job* j = jobpath.find(&id);
    if (!j) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", kFn, id.c_str());
        return -1;
    }
    j->jobLock().p();
    j->job_manager_name_ = manager;
    j->jobLock().v();
    // The reference from jobpath.find is held until after this call, so the job cannot go away
    // between unlocking it and touching the cache.
    answerCache.touch(j);
    j->rel_ref(nullptr);
    return 0;
}

// Dispatches on event_id and then checks the class with dynamic_cast, so an event whose class does
// not match its id is ignored, as is an unknown id. Return codes of the store functions are
// dropped; failures show up in the log only. The caller keeps its reference to e.
void ResMgrDaemon::applyEvent(RmEvent* e) {
    switch (e->event_id) {
        case ZVR_JOB_ADD_EVENT: {
            RmJobsEvent* je = dynamic_cast<RmJobsEvent*>(e);
            // An add event uses only the first job of its list, while ZVR_ALL_JOBS_EVENT goes
            // through the whole list and replaces jobs that already exist.
            if (je && !je->jobs.empty()) addJob(je->jobs.front());
            break;
        }
        case ZVR_JOB_DELETE_EVENT:
            if (RmNameEvent* ne = dynamic_cast<RmNameEvent*>(e)) deleteJob(cutAt(ne->name));
            break;
        case ZVR_JOB_STATE_CHANGE_EVENT:
            if (RmStateChangeEvent* se = dynamic_cast<RmStateChangeEvent*>(e))
                changeStepState(se->state, se->step_id, se->usage, se->completion_time, se->completion_code);
            break;
        case ZVR_ALL_JOBS_EVENT:
            if (RmJobsEvent* je = dynamic_cast<RmJobsEvent*>(e))
                for (Job* j : je->jobs) updateJob(j);
            break;
        case ZVR_STEP_UPDATE_EVENT:
            if (RmStepEvent* st = dynamic_cast<RmStepEvent*>(e))
                if (st->step) updateStep(st->step);
            break;
        case ZVR_JOB_ID_CHANGED_EVENT:
            if (RmJobIdChangedEvent* ce = dynamic_cast<RmJobIdChangedEvent*>(e))
                changeJobMgr(cutAt(ce->job_id), ce->new_job_manager);
            break;
        default:
            break;
    }
}

// ---- 203

int RmdEventInboundTransaction::commandFilter() {
    return daemon()->isSchedulerHost(peer) ? 0 : refuse("the sender is not a configured scheduler host");
}

// Reads the event, acknowledges it, and only then applies it. If the ack cannot be sent the event
// is dropped unapplied, so the store does not change for an event the sender saw fail.
void RmdEventInboundTransaction::do_command() {
    static const char* const kFn = "virtual void RmdEventInboundTransaction::do_command()";
    dprintfx(0x20000, "Receiving RM API event\n");
    stream->decode();
    int type = -1;
    RmEvent* e = zv::decodeRmEvent(*stream, &type);
    if (!e) {
        // type starts at -1 and tells the two failures apart: still negative means the type was
        // not read, otherwise the data after it was not.
        dprintfx(D_ALWAYS,
                 type < 0 ? "%s: unable to receive event type\n" : "%s: unable to receive event data\n", kFn);
        result = 0;
        return;
    }
    stream->encode();
    // The ack is fixed at 0 and confirms receipt only; it is sent before applyEvent, so it says
    // nothing about whether the store accepted the change.
    int ack = 0;
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(0x20000, "%s: unable to send the ack for the resource manager event data\n", kFn);
        e->rel_ref(nullptr);
        result = 0;
        return;
    }
    daemon()->applyEvent(e);
    dprintfx(0x20000, "%s: received event %s\n", kFn, e->eventName());
    e->rel_ref(nullptr);
}

// ---- 235

int JobEligibleInboundTransaction::commandFilter() {
    return daemon()->isSchedulerHost(peer) ? 0 : refuse("the sender is not a configured scheduler host");
}

void JobEligibleInboundTransaction::set_thread_control() { zv_lose_control(); }

// Reads the step id, then the time, in that order, and sends no reply. A failed read sets result
// to 0, while an unknown step is only logged and leaves result as it was. The id is looked up as
// received, without cutAt.
void JobEligibleInboundTransaction::do_command() {
    static const char* const kFn = "void ResMgrDaemon::jobEligibleCommand(ZvStream&)";
    string id;
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from schedd.\n");
        result = 0;
        return;
    }
    dprintfx(0x20000000000ULL, "@@@ JobEligible %s\n", id.c_str());
    // 32 bits on the wire, read unsigned: times after 2038 stay positive.
    unsigned when = 0;
    if (!stream->route(when)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from schedd.\n",
                 id.c_str());
        result = 0;
        return;
    }
    dprintfx(0x20000, "JOB ELIGIBILITY: Step %s new eligibility time %u.\n", id.c_str(), when);
    StoreWalk walk(daemon());
    Step* s = walk.find(id).step;
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", kFn, id.c_str());
        return;
    }
    s->stepLock().p();
    s->eligibility_time_ = static_cast<long long>(when);
    Job* j = s->job();
    s->stepLock().v();
    daemon()->answerCache.touch(j);
}

// ---- 156

int MoveSpoolJobsInboundTransaction::commandFilter() {
    return daemon()->isSchedulerHost(peer) ? 0 : refuse("the sender is not a configured scheduler host");
}

// Checks whether a move may go ahead and answers with a code; it changes neither the store nor the
// machines. The three strings must be read in the order job id, original host, new host.
void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* const kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    ResMgrDaemon* d = daemon();
    const char* from = machine()->name().c_str();
    dprintfx(0x8000, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", from);
    dprintfx(0x20000000000ULL, "@@@ MoveSpoolJobsCmd machine %s\n", from);
    string jobId, origHost, newHost;
    stream->decode();
    if (!stream->route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", kFn);
        result = 0;
        return;
    }
    if (!stream->route(origHost)) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", kFn);
        result = 0;
        return;
    }
    if (!stream->route(newHost)) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", kFn);
        result = 0;
        return;
    }
    int ack;
    ResMgrMachine* orig = static_cast<ResMgrMachine*>(Machine::find_machine(origHost.c_str()));
    ResMgrMachine* taker = static_cast<ResMgrMachine*>(Machine::find_machine(newHost.c_str()));
    // Copies the flag under the machine's read lock, so each answer holds for the moment of the
    // check and no lock is kept while the later checks run.
    auto fenced = [](ResMgrMachine* m) {
        m->lock().pr();
        int f = m->schedd_fenced;
        m->lock().v();
        return f;
    };
    // The first matching case decides the ack: 4 for a known original host that is not fenced, 3
    // for an unknown new host, 5 for a fenced new host, 1 when the job is found, 2 when it is not.
    // An original host with no machine object passes the first check, and a missing job is
    // reported only if both hosts are acceptable.
    if (orig && !fenced(orig)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", kFn,
                 origHost.c_str());
        ack = 4;
    } else if (!taker) {
        dprintfx(0x8000, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 newHost.c_str());
        ack = 3;
    } else if (fenced(taker)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", kFn, newHost.c_str());
        ack = 5;
    } else if (Job* j = d->jobpath.find(&jobId)) {
        // Only the job's existence matters, so the reference from find is given back at once.
        j->rel_ref(nullptr);
        ack = 1;
    } else {
        dprintfx(0x8000, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", jobId.c_str());
        ack = 2;
    }
    dprintfx(0x8000, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", kFn, ack);
    stream->encode();
    if (!stream->route(ack) || !stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: cannot send the ack.\n", kFn);
}
