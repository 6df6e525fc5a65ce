// The job tree: the two search trees of job and step entries under
// globalScheddTreeLock, the per-state step counters under count_lock, job
// numbers and the start-up load of spooled jobs. Lookups hand out referenced
// entries; the tree lock is never held while calling out.
#include <vector>

#include "EntryQuestions.h"
#include "StepTransitions.h"
#include "TreeLocks.h"
#include "sync/Thread.h"

using namespace zv;

namespace {

// BT_Path passes the tree entry first and the search key second, and the key is read as a string.
// Lookups in the step tree must therefore pass the address of a step id, not of an entry.
int ss_compare(const void* entry, const void* key) {
    return strcmpx(static_cast<const ScheddStep*>(entry)->stepId.c_str(),
                   static_cast<const string*>(key)->c_str());
}

// Unlike a step entry, which holds its own stepId, a job entry is ordered by the id read through
// its job pointer. That pointer must stay valid for as long as the entry is in the tree.
int sj_compare(const void* entry, const void* key) {
    return strcmpx(static_cast<const ScheddJob*>(entry)->job->id().c_str(),
                   static_cast<const string*>(key)->c_str());
}

// Gives back one job entry reference and logs the new count. The id is copied first because
// rel_ref may destroy the entry, and for the same reason the caller must not touch e afterwards
// unless it holds another reference. A count of 0 is logged at D_ALWAYS, anything else at D_LOCK.
void logJobRelease(ScheddJob* e, const char* tag) {
    string id = e->job ? e->job->id() : string("");
    int n = e->rel_ref(tag);
    if (n == 0)
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", tag, id.c_str(), n);
    else
        dprintfx(D_LOCK, "%s: Job %s, jobRef count decremented to %d.\n", tag, id.c_str(), n);
}

// Counter of a step state; -1 for the states that have none.
int counterOf(int state) {
    switch (state) {
        case 3:
            return SC_RUNNING;
        case 2:
            return SC_STARTING;
        case 1:
            return SC_PENDING;
        case 0:
            return SC_IDLE;
        case 15:
            return SC_UNEXPANDED;
        case 10:
            return SC_REMOVED;
        case 6:
            return SC_REMOVE_PENDING;
        case 8:
            return SC_COMPLETED;
        case 13:
            return SC_NOTRUN;
        case 21:
            return SC_PREEMPT_PENDING;
        case 20:
            return SC_PREEMPTED;
        case 22:
            return SC_RESUME_PENDING;
        // States such as 4 or 9 land here, and countStep then leaves the per-state counters alone.
        default:
            return -1;
    }
}

// Picks the states in which a step may also add to SC_COUNT_MODE. States 20, 21 and 22 have
// counters of their own but are left out here.
bool followsCountMode(int state) {
    return state == 0 || state == 1 || state == 2 || state == 3 || state == 6 || state == 15;
}

}  // namespace

// Holds the tree write lock for the lifetime of the object, so an early return in the holding
// scope still unlocks. Code inside that scope should use the do... variants, which expect the lock
// to be held already.
ScheddCore::TreeWriteHold::TreeWriteHold(ScheddCore& core, const char* tag) : core_(core), tag_(tag) {
    treeLockWrite(core_.globalScheddTreeLock, tag_);
}

ScheddCore::TreeWriteHold::~TreeWriteHold() { treeUnlock(core_.globalScheddTreeLock, tag_); }

ScheddCore::ScheddCore(const ScheddNeighbours& n)
    : n_(n), stepTree_(64, 32, ss_compare), jobTree_(64, 32, sj_compare) {
    // Settings and stores fall back to built-in defaults when the caller gives none. The remaining
    // neighbours are handed to their setters as they came, null included.
    if (!n_.settings) n_.settings = &defaults_.settings;
    if (!n_.stores) n_.stores = &defaults_.stores;
    setNodeTree(n_.nodeTree);
    setJobControl(n_.jobControl);
    setManagers(n_.managers);
    setCheckpoint(n_.checkpoint);
    setMulticluster(n_.multicluster);
}

ScheddCore::~ScheddCore() = default;

// ---- lookups -----------------------------------------------------------------

ScheddStep* ScheddCore::doFindStep(const string& stepId) {
    // The caller must hold the tree lock. The reference is taken before that lock is let go, so
    // the entry cannot be freed between being found and being used. The caller gives it back with
    // rel_stepRef.
    BT_Path path(&stepTree_);
    ScheddStep* e = static_cast<ScheddStep*>(path.locate_value(&stepId));
    if (e) e->get_stepRef("ScheddStep* ZmDaemon::findStep(const string&, const char*)");
    return e;
}

// Same lookup and same reference rule as by id, but step is dereferenced at once, so it must not
// be null; findStep checks that before it takes the lock.
ScheddStep* ScheddCore::doFindStep(Step* step) {
    BT_Path path(&stepTree_);
    ScheddStep* e = static_cast<ScheddStep*>(path.locate_value(&step->id()));
    if (e) e->get_stepRef("ScheddStep* ZmDaemon::findStep(Step*, const char*)");
    return e;
}

ScheddStep* ScheddCore::findStep(Step* step, const char* tag) {
    if (!step) return nullptr;
    treeLockRead(globalScheddTreeLock, tag);
    ScheddStep* e = doFindStep(step);
    treeUnlock(globalScheddTreeLock, tag);
    return e;
}

ScheddStep* ScheddCore::findStep(const string& stepId, const char* tag) {
    treeLockRead(globalScheddTreeLock, tag);
    ScheddStep* e = doFindStep(stepId);
    treeUnlock(globalScheddTreeLock, tag);
    return e;
}

// Finds or creates the entry of a step; the caller must hold the tree write lock, since a miss
// changes the tree.
ScheddStep* ScheddCore::doGetStep(ZmStep* step, const char*) {
    BT_Path path(&stepTree_);
    ScheddStep* e = static_cast<ScheddStep*>(path.locate_value(&step->id()));
    // An entry that already exists comes back without a new reference, unlike from doFindStep, so
    // the caller must not release one for it.
    if (e) return e;
    // A step without a job, or whose job is not in the job tree, gets an entry with a null job
    // entry. This is why insertJob puts the job into its tree before the steps.
    ScheddJob* je = step->job() ? doFindJob(step->job()->id()) : nullptr;
    e = new ScheddStep(step, je);
    // The entry keeps the job reference that doFindJob took for it.
    if (je) je->rel_ref("virtual ScheddStep* ZmDaemon::doGetStep(ZmStep*, const char*)");
    // The insert goes through the same path that just missed the id, so nothing may change the
    // tree between the two calls.
    path.insert_element(e);
    // This reference stands for the entry's place in the tree. removeInserted, doDeleteJob and
    // releaseTrees give it up when they take the entry out.
    e->get_stepRef("virtual ScheddStep* ZmDaemon::doGetStep(ZmStep*, const char*)");
    return e;
}

ScheddStep* ScheddCore::getStep(ZmStep* step, const char* tag) {
    if (!step) return nullptr;
    treeLockWrite(globalScheddTreeLock, tag);
    ScheddStep* e = doGetStep(step, tag);
    treeUnlock(globalScheddTreeLock, tag);
    return e;
}

// Needs the tree lock held by the caller. A hit carries a new reference that the caller must
// release, usually through logJobRelease so that the count is traced.
ScheddJob* ScheddCore::doFindJob(const string& jobId) {
    BT_Path path(&jobTree_);
    ScheddJob* e = static_cast<ScheddJob*>(path.locate_value(&jobId));
    if (e) {
        int n = e->get_ref("virtual ScheddJob* ZmDaemon::doFindJob(const string&)");
        dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n",
                 "virtual ScheddJob* ZmDaemon::doFindJob", jobId.c_str(), n);
    }
    return e;
}

ScheddJob* ScheddCore::findJob(const string& jobId) {
    treeLockWrite(globalScheddTreeLock, "ZmDaemon::findJob");
    ScheddJob* e = doFindJob(jobId);
    treeUnlock(globalScheddTreeLock, "ZmDaemon::findJob");
    return e;
}

// Finds or creates the entry of a job under the caller's write lock. As in doGetStep, only a newly
// made entry gains a reference, and it belongs to the tree.
ScheddJob* ScheddCore::doGetJob(ZmJob* job) {
    BT_Path path(&jobTree_);
    ScheddJob* e = static_cast<ScheddJob*>(path.locate_value(&job->id()));
    if (e) return e;
    e = new ScheddJob(job);
    if (e->heartbeatTimer) e->heartbeatTimer->liaison = &managers();
    path.insert_element(e);
    // Each new entry records its job's queue key, and forgetKey takes it out again when the entry
    // leaves the tree. queueKeyHeld answers from this record without walking the jobs.
    queueKeys_.insert(job->queue_key_);
    int n = e->get_ref("virtual ScheddJob* ZmDaemon::doGetJob(ZmJob*)");
    dprintfx(D_LOCK, "%s: Job %s, jobRef count incremented to %d.\n", "virtual ScheddJob* ZmDaemon::doGetJob",
             job->id().c_str(), n);
    return e;
}

ScheddJob* ScheddCore::getJob(ZmJob* job) {
    if (!job) return nullptr;
    treeLockWrite(globalScheddTreeLock, "ZmDaemon::getJob");
    ScheddJob* e = doGetJob(job);
    treeUnlock(globalScheddTreeLock, "ZmDaemon::getJob");
    return e;
}

// Returns the job itself rather than its entry, with a job reference that the caller must release.
// On an unknown id it writes the job tree to the debug log and returns null.
ZmJob* ScheddCore::fetchJob(const string& jobId) {
    ScheddJob* e = findJob(jobId);
    if (!e) {
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    // The caller gets a job reference of its own before the entry's is let go,
    // so a delete of the job in between cannot free it.
    ZmJob* job = e->job;
    if (job) job->get_ref("ZmJob* ZmDaemon::fetchJob(const string&)");
    logJobRelease(e, "ZmJob* ZmDaemon::fetchJob(const string&)");
    return job;
}

// ---- insertion and deletion ---------------------------------------------------

int ScheddCore::insertJob(Job* job, int fromSpool) {
    // Returns 0 when the job and all its steps are in the trees, and 1 when the job is null, is
    // not a ZmJob, is a duplicate or had a step that could not be inserted.
    if (!job) return 1;
    ZmJob* zj = dynamic_cast<ZmJob*>(job);
    if (!zj) return 1;
    treeLockWrite(globalScheddTreeLock, "ZmDaemon::insertJob");
    // The duplicate check and doGetJob run under one write lock, so two inserts of the same id
    // cannot both pass. The reference that doFindJob took on the duplicate has to be given back
    // before returning.
    ScheddJob* dup = doFindJob(job->id());
    if (dup) {
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().c_str());
        logJobRelease(dup, "ZmDaemon::insertJob");
        treeUnlock(globalScheddTreeLock, "ZmDaemon::insertJob");
        return 1;
    }
    ScheddJob* je = doGetJob(zj);
    treeUnlock(globalScheddTreeLock, "ZmDaemon::insertJob");

    if (job->scheduler_id_.length() == 0) job->scheduler_id_ = localSchedulerId();

    // Remembers the entries made so far for a roll-back. If the third step fails, the first two
    // are in this list and the third is not.
    std::vector<ScheddStep*> inserted;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        ZmStep* zs = dynamic_cast<ZmStep*>(s);
        // A step that is not a ZmStep and a step whose id is already in the tree both end up as
        // null here, and either one refuses the whole job.
        ScheddStep* e = zs ? insertStep(zs, fromSpool) : nullptr;
        if (!e) {
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().c_str());
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Unable to recover from this error. Aborting.\n");
            // The job is refused as a whole: nothing of it stays in the trees.
            removeInserted(je, inserted);
            return 1;
        }
        inserted.push_back(e);
    }
    return 0;
}

// Undoes a partly done insertJob in two passes. The steps first leave the queue, each under its
// own step lock and without the tree lock; only then do the entries leave the trees under the
// write lock.
int ScheddCore::removeInserted(ScheddJob* je, const std::vector<ScheddStep*>& inserted) {
    const char* tag = "int ZmDaemon::insertJob(Job*, int)";
    for (ScheddStep* e : inserted) {
        e->Lock(tag);
        dequeueStep(e);
        e->UnLock(tag);
    }
    treeLockWrite(globalScheddTreeLock, tag);
    for (ScheddStep* e : inserted) {
        BT_Path path(&stepTree_);
        // Deletes only if the id still leads to this very entry, so another entry under the same
        // id, or one already taken out, is left alone and no reference is dropped twice.
        if (path.locate_value(&e->stepId) == e) {
            path.delete_element();
            e->rel_stepRef(tag);
        }
    }
    BT_Path jp(&jobTree_);
    if (jp.locate_value(&je->job->id()) == je) {
        jp.delete_element();
        forgetKey(je);
        logJobRelease(je, tag);
    }
    treeUnlock(globalScheddTreeLock, tag);
    return 0;
}

// Returns the new entry, or null for a duplicate. The reference it carries is the tree's own, so
// the caller must not release it.
ScheddStep* ScheddCore::insertStep(ZmStep* step, int fromSpool) {
    const char* tag = "ScheddStep* ZmDaemon::insertStep(ZmStep*, int)";
    ScheddStep* dup = findStep(step, tag);
    if (dup) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
        dup->rel_stepRef(tag);
        return nullptr;
    }
    ScheddStep* e = getStep(step, tag);
    if (!e) return nullptr;
    // The flag is set before enqueueStep and syncNewStep run, so both already see a spooled step
    // marked as such.
    if (fromSpool) e->flags |= ScheddStep::SS_FROM_SPOOL;
    e->Lock(tag);
    enqueueStep(e);
    syncNewStep(e);
    e->UnLock(tag);
    dprintfx(D_LOCK, "insertStep: Step %s reference count incremented to %d.\n", e->stepId.c_str(),
             e->display_ref());
    return e;
}

void ScheddCore::deleteJob(Job* job) {
    if (!job) return;
    const char* tag = "void ZmDaemon::deleteJob(Job*)";
    // The reference from findJob keeps the entry alive while its heartbeat timer is stopped. The
    // wait happens before the tree write lock is taken, because waiting under it would hold up
    // everyone else who needs the trees.
    ScheddJob* e = findJob(job->id());
    if (e) {
        if (e->heartbeatTimer) {
            e->heartbeatTimer->update_interval(0);
            e->heartbeatTimer->wait_till_inactive();
        }
        logJobRelease(e, tag);
    }
    treeLockWrite(globalScheddTreeLock, "ZmDaemon::deleteJob");
    doDeleteJob(job);
    treeUnlock(globalScheddTreeLock, "ZmDaemon::deleteJob");
}

// Takes the job's steps and then the job itself out of the trees and reports the deletion. The
// caller must hold the tree write lock.
void ScheddCore::doDeleteJob(Job* job) {
    const char* tag = "virtual void ZmDaemon::doDeleteJob(Job*)";
    string key = job->id();
    if (job->id().length() == 0) {
        string id = job->submit_host_ + ".";
        id += job->number();
        job->id_ = id;
    }
    string fullName = job->id() + "@" + job->submit_host_;

    BT_Path jp(&jobTree_);
    ScheddJob* je = static_cast<ScheddJob*>(jp.locate_value(&key));
    // A job with no entry ends here, so no delete event goes out for it, and a second delete of
    // the same job does nothing.
    if (!je) return;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        BT_Path sp(&stepTree_);
        ScheddStep* e = static_cast<ScheddStep*>(sp.locate_value(&s->id()));
        if (!e) continue;
        // The entry leaves the tree before its reference is dropped; the other way round, the tree
        // could point to freed memory.
        sp.delete_element();
        e->rel_stepRef(tag);
    }
    // The entry may have died with its last step: locate it again.
    BT_Path jp2(&jobTree_);
    // Only the pointer value of je is compared, never what it points to, because the entry may be
    // gone by now.
    if (jp2.locate_value(&key) == je) {
        jp2.delete_element();
        // Must come before the release, since forgetKey reads the job through the entry and the
        // release may destroy it.
        forgetKey(je);
        logJobRelease(je, tag);
    }
    dprintfx(D_FULLDEBUG, "Send ZVR_JOB_DELETE_EVENT for job %s.\n", fullName.c_str());
    string sid = job->scheduler_id_;
    managers().jobDeleteEvent(fullName, sid);
}

// ---- walks and displays --------------------------------------------------------

void ScheddCore::forEachStep(const std::function<void(ScheddStep*)>& fn) {
    // fn runs with the read lock held and gets the entry without an extra reference. A callback
    // that wants to keep the entry beyond the walk must take its own, and it must not add or
    // remove entries.
    treeLockRead(globalScheddTreeLock, "ZmDaemon::forEachStep");
    BT_Path path(&stepTree_);
    for (void* p = path.locate_first(); p; p = path.locate_next()) fn(static_cast<ScheddStep*>(p));
    treeUnlock(globalScheddTreeLock, "ZmDaemon::forEachStep");
}

void ScheddCore::forEachJob(const std::function<void(ScheddJob*)>& fn) {
    treeLockRead(globalScheddTreeLock, "ZmDaemon::forEachJob");
    BT_Path path(&jobTree_);
    for (void* p = path.locate_first(); p; p = path.locate_next()) fn(static_cast<ScheddJob*>(p));
    treeUnlock(globalScheddTreeLock, "ZmDaemon::forEachJob");
}

int ScheddCore::stepCount() {
    treeLockRead(globalScheddTreeLock, "ZmDaemon::stepCount");
    int n = stepTree_.count();
    treeUnlock(globalScheddTreeLock, "ZmDaemon::stepCount");
    return n;
}

bool ScheddCore::queueKeyHeld(int key) {
    treeLockRead(globalScheddTreeLock, "ZmDaemon::queueKeyHeld");
    bool held = queueKeys_.count(key) > 0;
    treeUnlock(globalScheddTreeLock, "ZmDaemon::queueKeyHeld");
    return held;
}

void ScheddCore::forgetKey(ScheddJob* je) {
    if (!je->job) return;
    auto it = queueKeys_.find(je->job->queue_key_);
    // Erasing through the iterator takes out a single element, where erasing by value would drop
    // every equal key.
    if (it != queueKeys_.end()) queueKeys_.erase(it);
}

int ScheddCore::jobCount() {
    treeLockRead(globalScheddTreeLock, "ZmDaemon::jobCount");
    int n = jobTree_.count();
    treeUnlock(globalScheddTreeLock, "ZmDaemon::jobCount");
    return n;
}

void ScheddCore::releaseTrees(const char* caller) {
    // The job entries are collected first because the loop below deletes from the tree, which
    // would upset a walk in progress. They are then released in reverse tree order, each job's
    // steps before the job.
    std::vector<ScheddJob*> jobs;
    BT_Path jp(&jobTree_);
    for (void* p = jp.locate_first(); p; p = jp.locate_next()) jobs.push_back(static_cast<ScheddJob*>(p));
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        ScheddJob* je = *it;
        Job* job = je->job;
        for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
            BT_Path sp(&stepTree_);
            if (sp.locate_value(&s->id())) {
                ScheddStep* e = static_cast<ScheddStep*>(sp.delete_element());
                e->rel_stepRef(caller);
            }
        }
        string key = job->id();
        BT_Path p2(&jobTree_);
        if (p2.locate_value(&key) == je) {
            p2.delete_element();
            forgetKey(je);
            logJobRelease(je, caller);
        }
    }
}

void ScheddCore::printSteps(FILE* out) {
    BT_Path path(&stepTree_);
    for (void* p = path.locate_first(); p; p = path.locate_next()) {
        ScheddStep* e = static_cast<ScheddStep*>(p);
        fprintf(out, "Step %s state %s machines %d references %d\n", e->stepId.c_str(), e->step->stateName(),
                static_cast<int>(e->machines.size()), e->display_ref());
    }
}

// Takes the read lock itself, so fetchJob calls it only after findJob has let the lock go.
void ScheddCore::displayScheddJobTree(const char* tag) {
    treeLockRead(globalScheddTreeLock, tag);
    if (jobTree_.count() > 0) {
        dprintfx(D_JOBTREE, "%s: Display ScheddJobTree: \n", tag);
        BT_Path path(&jobTree_);
        for (void* p = path.locate_first(); p; p = path.locate_next())
            dprintfx(D_JOBTREE, "Job id: %s \n", static_cast<ScheddJob*>(p)->job->id().c_str());
    }
    treeUnlock(globalScheddTreeLock, tag);
}

// ---- step counters -------------------------------------------------------------

void ScheddCore::countStep(ScheddStep* e, int delta, const char* tag) {
    int state = e->step->state();
    int c = counterOf(state);
    int mode = countMode(e->step);
    countLockWrite(count_lock, tag);
    if (c >= 0) counters_[c] += delta;
    if (followsCountMode(state) && (mode == 1 || mode == 2)) counters_[SC_COUNT_MODE] += delta;
    countUnlock(count_lock, tag);
}

void ScheddCore::setStepCounts(ScheddStep* e) { countStep(e, 1, "ZmDaemon::setStepCounts"); }

int ScheddCore::stepCounter(int index) {
    // An index outside the table reads as 0, and setStepCounter ignores such an index.
    if (index < 0 || index >= SC_NUM_COUNTERS) return 0;
    countLockRead(count_lock, "ZmDaemon::stepCounter");
    int n = counters_[index];
    countUnlock(count_lock, "ZmDaemon::stepCounter");
    return n;
}

void ScheddCore::setStepCounter(int index, int value) {
    if (index < 0 || index >= SC_NUM_COUNTERS) return;
    countLockWrite(count_lock, "ZmDaemon::setStepCounter");
    counters_[index] = value;
    countUnlock(count_lock, "ZmDaemon::setStepCounter");
}

// Copies the first ten counters under one lock, so the values belong together; separate
// stepCounter calls could mix counts from before and after a change. The caller's array must have
// room for ten.
void ScheddCore::copyStepCounters(int out[10]) {
    countLockRead(count_lock, "ZmDaemon::copyStepCounters");
    for (int i = 0; i < 10; ++i) out[i] = counters_[i];
    countUnlock(count_lock, "ZmDaemon::copyStepCounters");
}

// ---- job numbers and the start-up load --------------------------------------------

int ScheddCore::createCluster() {
    const char* tag = "int ZmDaemon::createCluster()";
    // The write lock lets one caller at a time draw a number from the store. A result of -1 means
    // that none could be had; it is logged and passed on, so callers must check for it.
    treeLockWrite(globalScheddTreeLock, tag);
    int n = stores().nextJobNumber();
    treeUnlock(globalScheddTreeLock, tag);
    if (n == -1) dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
    return n;
}

void ScheddCore::doScanQueueJob(Job* job) {
    if (!job) return;
    const char* tag = "void ZmDaemon::doScanQueueJob(Job*)";
    // A job that insertJob refuses, such as a duplicate, gets no status threads and no
    // verification.
    if (insertJob(job, 1) != 0) return;
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        if (s->dispatch_time_ > 0) {
            char buf[32];
            dprintfx(D_JOB, "doScanQueue: Step %s was dispatched at %s.\n", s->id().c_str(),
                     NLS_Time_r(buf, static_cast<long>(s->dispatch_time_)));
        }
        ScheddStep* e = findStep(s->id(), tag);
        if (e) {
            e->Lock(tag);
            for (int i = 0; i < machineCount(e); ++i) {
                Status* st = statusAt(e, i);
                if (!st || !(st->flags_ & 0x1)) continue;
                // Each status thread needs a reference of its own, because the one from findStep
                // is given back at the end of this pass, possibly while the thread still runs.
                e->get_stepRef("doScanQueueJob");
                auto* args = new StatusThreadArgs{this, e, e->machines[i]};
                // Counted before the start, so that a thread which finishes at once cannot be
                // counted out before it was counted in.
                threadStarted();
                int rc = Thread::start(Thread::default_attrs, &ScheddCore::startJobStatusCommand, args, 0,
                                       "startJobStatusCommand");
                // A negative result means no thread exists, so the count, the arguments and the
                // reference are all taken back here. On success they are left to the thread.
                if (rc < 0) {
                    threadEnded();
                    delete args;
                    dprintfx(D_ALWAYS,
                             "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                             e->stepId.c_str(), rc);
                    e->rel_stepRef("doScanQueueJob");
                } else {
                    dprintfx(
                        D_JOB,
                        "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                        rc);
                }
            }
            int state = s->state();
            dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->id().c_str(),
                     Step::stateName(state));
            // States 1 to 7 and 20 to 22 have their job status verified. States 8 and 10 only have
            // files removed, and only if the step has machines; others, such as 0 or 15, need
            // nothing here.
            if ((state >= 1 && state <= 7) || (state >= 20 && state <= 22)) {
                // A relocatable step still holding its addresses: its launcher's
                // machine knows the master address again (machines are new here).
                if (auto* zs = dynamic_cast<ZmStep*>(s); zs && !zs->vipReleased() &&
                                                         zs->virtualInfo().master_address.length() &&
                                                         zs->virtualInfo().launcher_host.length())
                    zs->addMasterAuxAddress(tag);
                verifyJobStatus(e);
            } else if ((state == 8 || state == 10) && s->machineCount() > 0) {
                nodeTree().sendRemoveFiles(e);
            }
            e->UnLock(tag);
            // Pays back the findStep reference, after the unlock because the release may destroy
            // the entry together with its lock.
            e->rel_stepRef("doScanQueueStep");
        }
        if (isParallel(s) && !isLocalJob(job)) managers().recordJobKeyInUse(s);
    }
}
