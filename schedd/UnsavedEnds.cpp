// Ends the spool could not keep: a final status whose store failed (a full spool)
// and a job whose removal from the job queue failed. The node daemons keep such a
// step's record (its file removal is held), so a scheduler restarted before the
// spool has the status hears the step's end again from them instead of running it
// again; once the spool answers, the stores and removals are done again and the held
// removals go out.
#include <algorithm>
#include <set>

#include "Spool.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/Hierarchical.h"
#include "store/JobQueue.h"

void ZmDaemon::markUnsavedEnd(Step* step) {
    if (!step) return;
    string id = step->id();
    Job* job = step->job();
    std::lock_guard<std::mutex> g(unsaved_lock_);
    for (const UnsavedEnd& u : unsaved_ends_)
        if (u.stepId == id) return;
    UnsavedEnd u;
    u.stepId = id;
    if (job) u.jobId = job->id();
    unsaved_ends_.push_back(u);
}

bool ZmDaemon::unsavedEnd(const string& stepId) {
    std::lock_guard<std::mutex> g(unsaved_lock_);
    return std::any_of(unsaved_ends_.begin(), unsaved_ends_.end(),
                       [&](const UnsavedEnd& u) { return u.stepId == stepId; });
}

bool ZmDaemon::holdRemoveFiles(ScheddStep* e) {
    if (!e || !e->step) return false;
    std::lock_guard<std::mutex> g(unsaved_lock_);
    for (UnsavedEnd& u : unsaved_ends_) {
        if (u.stepId != e->stepId) continue;
        u.nodes = ScheddDispatch::getStartdNodes(e->step);
        u.dispatchTime = e->step->dispatch_time_;
        u.held = true;
        dprintfx(D_ALWAYS,
                 "%s: The final status of step %s is not in the spool: its node daemons keep the step until "
                 "it is.\n",
                 "ZmDaemon::holdRemoveFiles", e->stepId.c_str());
        return true;
    }
    return false;
}

void ZmDaemon::markUnterminated(Job* job) {
    if (!job) return;
    job->get_ref("ZmDaemon::markUnterminated");
    std::lock_guard<std::mutex> g(unsaved_lock_);
    unterminated_jobs_.push_back(job);
}

void ZmDaemon::retryUnsavedEnds() {
    static const char* const tag = "ZmDaemon::retryUnsavedEnds";
    std::vector<Job*> jobs;
    std::vector<UnsavedEnd> ends;
    {
        std::lock_guard<std::mutex> g(unsaved_lock_);
        if (unsaved_ends_.empty() && unterminated_jobs_.empty()) return;
        if (!spool_ || spool_->spoolError()) return;
        jobs.swap(unterminated_jobs_);
        // A copy: the ends stay in the list while they are tried, so that a removal
        // of files asked for meanwhile is still held (holdRemoveFiles finds them).
        ends = unsaved_ends_;
    }
    std::vector<Job*> stillJobs;
    std::set<std::string> stillIds;
    for (Job* j : jobs) {
        JobQueue* q = spool_->jobQueue;
        if (q && q->terminate(*j) >= 0) {
            dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s removed from the job queue.\n", j->id().c_str());
            j->rel_ref("ZmDaemon::markUnterminated");
        } else {
            stillJobs.push_back(j);
            stillIds.insert(j->id().c_str());
        }
    }
    std::set<std::string> storedIds;
    for (UnsavedEnd& u : ends) {
        if (stillIds.count(u.jobId.c_str())) continue;
        // A step whose job is leaving the queue goes with it (stored again, it would stay
        // behind without its job); the job's removal decides at a later tick. A step no
        // longer in the tree left the spool with its job, unless that removal failed.
        bool stored;
        if (ScheddStep* e = findStep(u.stepId, tag)) {
            e->Lock(tag);
            stored = e->step && !e->step->leaving_queue_ && spool_->preserveStep(e->step) != 0;
            e->UnLock(tag);
            e->rel_stepRef(tag);
        } else {
            std::lock_guard<std::mutex> g(unsaved_lock_);
            stored = std::none_of(unterminated_jobs_.begin(), unterminated_jobs_.end(),
                                  [&](Job* j) { return j->id() == u.jobId; });
        }
        if (stored) storedIds.insert(u.stepId.c_str());
    }
    // The stored ends leave the list; their held removals (held meanwhile too) go out.
    std::vector<UnsavedEnd> release;
    {
        std::lock_guard<std::mutex> g(unsaved_lock_);
        unterminated_jobs_.insert(unterminated_jobs_.end(), stillJobs.begin(), stillJobs.end());
        std::vector<UnsavedEnd> keep;
        for (UnsavedEnd& u : unsaved_ends_) (storedIds.count(u.stepId.c_str()) ? release : keep).push_back(u);
        unsaved_ends_.swap(keep);
    }
    for (const UnsavedEnd& u : release) {
        dprintfx(D_ALWAYS, "%s: The spool has the final status of step %s now.\n", tag, u.stepId.c_str());
        if (u.held)
            for (const auto& group : u.nodes)
                if (!group.empty())
                    dispatch_.sendHierJobCmd(u.stepId, CMD_RmStartdFilesTx, group, nullptr, u.dispatchTime,
                                             nullptr);
    }
}
