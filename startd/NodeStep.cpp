// The node step record: construction, local state, terminal test, references and
// the records it keeps in its status file.
#include "NodeStep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

#include "NodeFrame.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "StepExecution.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "model/Usage.h"
#include "net/MachineQueue.h"
#include "process/StatusFile.h"
#include "process/StatusFileWriter.h"

StartdStep::StartdStep(int flags) : flags_word(flags) {
    dprintfx(D_ALWAYS, "inside StartdStep constructor for %p \n", static_cast<void*>(this));
}

// The status file object belongs to the step and is deleted. The usage and the queue are counted
// by reference, so the step gives up just its own share.
StartdStep::~StartdStep() {
    delete status_file;
    status_file = nullptr;
    if (dispatch_usage) dispatch_usage->rel_ref("StartdStep::~StartdStep");
    dispatch_usage = nullptr;
    if (starter_queue) starter_queue->rel_ref("StartdStep::~StartdStep");
    starter_queue = nullptr;
}

// The new step passes to the caller as a plain pointer to its base type.
Step* StartdStep::createStartdStep() { return new StartdStep(0); }

// The count is kept on the job, so a reference to one step holds the job and with it the job's
// other steps. Without a job nothing is counted and the call is just logged; unref does the same,
// so the pair stays balanced.
void StartdStep::ref(const char* who) {
    if (!job()) {
        dprintfx(D_LOCK,
                 "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n", who,
                 __LINE__);
        return;
    }
    int n = job()->get_ref(who);
    dprintfx(D_LOCK, "%s: Step %s reference count incremented to %d\n", who, id().c_str(), n);
}

void StartdStep::unref(const char* who) {
    Job* j = job();
    if (!j) {
        dprintfx(D_LOCK,
                 "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n",
                 who, __LINE__);
        return;
    }
    // The id is copied first: releasing the last reference may destroy the job and this step,
    // after which neither may be touched for the log line.
    string sid = id();
    int n = j->rel_ref(who);
    dprintfx(D_LOCK, "%s: Step %s reference count decremented to %d\n", who, sid.c_str(), n);
}

void StartdStep::acctLock(bool exclusive, const char* who) {
    if (exclusive)
        zv::lock_write(stepLock(), "Step", who);
    else
        zv::lock_read(stepLock(), "Step", who);
}

void StartdStep::acctUnlock(const char* who) { zv::unlock(stepLock(), "Step", who); }

// Falls back to the scheduler the step came from while no current one is known.
string StartdStep::acctScheddHost() {
    string h = scheddHost();
    return h.length() ? h : origin_schedd;
}

const char* StartdStep::localStateName(int s) {
    switch (s) {
        case STARTD_JOB_NEW:
            return "STARTD_JOB_NEW";
        case STARTD_JOB_RUNNING:
            return "STARTD_JOB_RUNNING";
        case STARTD_JOB_KILLING:
            return "STARTD_JOB_KILLING";
        case STARTD_JOB_VACATING:
            return "STARTD_JOB_VACATING";
        case STARTD_JOB_SUSPENDED:
            return "STARTD_JOB_SUSPENDED";
        case STARTD_JOB_RECOVERING:
            return "STARTD_JOB_RECOVERING";
        case STARTD_JOB_PENDING:
            return "STARTD_JOB_PENDING";
        case STARTD_JOB_COMPLETING:
            return "STARTD_JOB_COMPLETING";
        case STARTD_JOB_TERMINATING:
            return "STARTD_JOB_TERMINATING";
        default:
            return "UNKNOWN";
    }
}

void StartdStep::change_state(int s) {
    // Logged before the assignment, while local_state still holds the old state.
    dprintfx(D_JOB, "%s: Step %s local state %s -> %s\n", "void StartdStep::change_state(int)", id().c_str(),
             localStateName(local_state), localStateName(s));
    local_state = s;
    // The clock restarts even when the state stays the same. The forced end of a killing step
    // counts from here, so calling this again with the same state puts that end off.
    state_time = static_cast<int>(::time(nullptr));
    if (s == STARTD_JOB_PENDING) pending_state_time = state_time;
}

// Codes 1 to 5 and 18 to 20 are still alive; any other value, 0 and negative ones included, counts
// as ended. So 5 gives 0, 6 gives 1 and 20 gives 0.
int StartdStep::isTerminalCode(int code) {
    if ((code >= 1 && code <= 5) || (code >= 18 && code <= 20)) return 0;
    return 1;
}

// A step without a status counts as not ended.
int StartdStep::isTerminated() const { return status ? isTerminalCode(status->state()) : 0; }

// Gives a step whose starter left no final status an end, REMOVED with an error message. A status
// that is already terminal is kept, so a second call changes nothing.
void StartdStep::validateStatus() {
    if (!status || isTerminated()) return;
    dprintfx(D_ALWAYS, "Step %s: status %s left by its starter becomes %s.\n", id().c_str(),
             status->stateName(), Status::stateName(Status::REMOVED));
    status->state(Status::REMOVED);
    status->setMessage(string("Startd can't read Status File or reach the Starter."), Status::MSG_ERROR);
}

int StartdStep::isDataStaging() const {
    return stepVars() && (stepVars()->flags & (StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT)) ? 1 : 0;
}

// The id becomes part of the file name: step n.1.0 in directory /e gives /e/job_usage.n.1.0.
// delete_files removes the same path.
string StartdStep::usageFilePath() const {
    return stepExecution().frame().executeDirectory() + "/job_usage." + id();
}

// ---- status file records

std::vector<StatusFile::Record> StartdStep::fileRecords() const {
    // The children are stored as one string with a space after each name. Index 0 is left out
    // because it holds this machine's own name, which restoreFromFile puts back itself. The loop
    // stops at the shorter of the count and the list.
    string kids;
    for (int i = 1; i <= children_count && i < static_cast<int>(children.size()); ++i)
        kids += children[static_cast<size_t>(i)] + " ";
    return {
        StatusFile::record(REC_CLASS, std::string(class_name.c_str())),
        StatusFile::record(REC_SCHEDD_HOST, std::string(scheddHost().c_str())),
        StatusFile::record(REC_PARENT, std::string(parent_name.c_str())),
        StatusFile::record(REC_CHILDREN_COUNT, int32_t(children_count)),
        StatusFile::record(REC_TREE_LEVEL, int32_t(tree_level)),
        StatusFile::record(REC_OWNER_UID, int32_t(owner_uid)),
        StatusFile::record(REC_CPU_SOFT, int64_t(cpu_soft_limit)),
        StatusFile::record(REC_CPU_HARD, int64_t(cpu_hard_limit)),
        StatusFile::record(REC_TASK_COUNT, int32_t(task_count)),
        StatusFile::record(REC_JOB_KEY, int32_t(job_key_)),
        StatusFile::record(REC_DISPATCH_TIME, int64_t(dispatch_time_)),
        StatusFile::record(REC_CHILDREN, std::string(kids.c_str())),
        StatusFile::record(REC_PRIMARY, int32_t(primary_node)),
        StatusFile::record(REC_COLLECTED, int32_t(collected_state)),
        StatusFile::record(REC_WALLCLOCK, int32_t(wallclock_enforced)),
        StatusFile::record(REC_PREEMPTABLE, int32_t(adapter_preemptable)),
    };
}

// Returns 0 when restored and 2 when not. Fields are set as they are read, so after a 2 the step
// may be partly filled and should not be used as restored.
int StartdStep::restoreFromFile() {
    if (!status_file) return 2;
    std::string s;
    int32_t i = 0;
    int64_t l = 0;
    // Records every status file has: a failure ends the restore.
    if (status_file->restore(REC_OWNER_UID, i) != 0) return 2;
    owner_uid = i;
    if (status_file->restore(REC_DISPATCH_TIME, l) != 0) return 2;
    dispatch_time_ = l;
    // From here to the checkpoint records a value that cannot be read leaves the field as it was.
    // The starter pid and the checkpoint values are not among the records of fileRecords.
    if (status_file->restore(REC_CLASS, s) == 0) class_name = s.c_str();
    if (status_file->restore(REC_PARENT, s) == 0) parent_name = s.c_str();
    if (status_file->restore(REC_CPU_SOFT, l) == 0) cpu_soft_limit = l;
    if (status_file->restore(REC_CPU_HARD, l) == 0) cpu_hard_limit = l;
    if (status_file->restore(REC_TASK_COUNT, i) == 0) task_count = i;
    if (status_file->restore(REC_JOB_KEY, i) == 0) job_key_ = i;
    if (status_file->restore(REC_STARTER_PID, i) == 0) starter_pid = i;
    if (status_file->restore(REC_CKPT_FLAG, i) == 0) checkpointing = i;
    if (status_file->restore(REC_CKPT_PORT, i) == 0) ckpt_port = i;
    if (status_file->restore(REC_CKPT_END1, i) == 0) ckpt_end1 = i;
    if (status_file->restore(REC_CKPT_END2, i) == 0) ckpt_end2 = i;
    // Records a failing read of which (not a missing one) ends the restore.
    struct {
        int code;
        int* field;
    } ints[] = {{REC_PRIMARY, &primary_node},         {REC_TREE_LEVEL, &tree_level},
                {REC_COLLECTED, &collected_state},    {REC_CHILDREN_COUNT, &children_count},
                {REC_WALLCLOCK, &wallclock_enforced}, {REC_PREEMPTABLE, &adapter_preemptable}};
    for (auto& e : ints) {
        // Three outcomes: 0 stores the value, Failed ends the restore, and any other result, a
        // missing record, keeps the field as it is.
        int rc = status_file->restore(e.code, i);
        if (rc == StatusFile::Failed) return 2;
        if (rc == 0) *e.field = i;
    }
    int rc = status_file->restore(REC_CHILDREN, s);
    // Tested before the list is cleared, so a failed read leaves the old children in place.
    if (rc == StatusFile::Failed) return 2;
    children.clear();
    // Index 0 is this machine, with an empty name if there is none, so that the real children
    // begin at 1 as fileRecords expects.
    children.push_back(stepExecution().machine() ? stepExecution().machine()->name() : string());
    if (rc == 0) {
        size_t p = 0;
        while (p < s.size()) {
            size_t sp = s.find(' ', p);
            if (sp == std::string::npos) sp = s.size();
            // Skips the empty piece between two spaces. For "a b " the loop takes a at 0 and b at
            // 2, then p is 4, the size, and it ends without an empty name.
            if (sp > p) children.push_back(string(s.substr(p, sp - p).c_str()));
            p = sp + 1;
        }
    }
    if (owner_uid >= 0) {
        ZvPasswd pw;
        // An unknown user does not fail the restore: the name and group keep their values and the
        // result is still 0.
        if (getpwuid_zv(static_cast<uid_t>(owner_uid), pw) == 0) {
            owner_name = pw.name;
            owner_gid = static_cast<int>(pw.gid);
        }
    }
    return 0;
}

// Tells whether a start order is for a dispatch that has already ended here. It looks for the
// step's file in the terminated directory and compares dispatch times; a missing file, an
// unreadable time or a different one means no.
int StartdStep::alreadyTerminated() {
    StatusFile f(std::string(terminatedDirectory().c_str()), std::string(id().c_str()));
    if (!f.fileExists()) return 0;
    int64_t t = 0;
    if (f.restore(REC_DISPATCH_TIME, t) != 0 || t != dispatch_time_) return 0;
    // Dispatch times are whole seconds: a step that ended rejected or vacated here
    // is dispatched again by its scheduler, maybe within the second of the last
    // dispatch and before that end's files are removed. Such an order is a new one.
    int32_t code = -1;
    // A missing final state falls through to 1: with the same dispatch time the step then counts
    // as ended.
    if (f.restore(REC_FINAL_STATE, code) == 0 && (code == Status::REJECTED || code == Status::VACATED)) {
        dprintfx(D_ALWAYS,
                 "Step %s ended %s here at the same dispatch time (%s): the start order is a new dispatch.\n",
                 id().c_str(), Status::stateName(code), dispatchTimeText(dispatch_time_).c_str());
        return 0;
    }
    return 1;
}

void StartdStep::delete_files() {
    if (status_file) {
        // Writes still waiting for this path are flushed before the removal, so that none of them
        // is left to touch the file afterwards.
        StatusFileWriter::shared().flush(status_file->path());
        status_file->remove();
        delete status_file;
        status_file = nullptr;
    }
    // The usage file goes even when there is no status file object. The result of unlink is not
    // looked at, so a step that has no usage file is no error.
    string u = usageFilePath();
    ::unlink(u.c_str());
}

// Lets go of the status file object without the flush and remove of delete_files.
void StartdStep::detachFiles() {
    delete status_file;
    status_file = nullptr;
}

string terminatedDirectory() { return stepExecution().frame().terminatedDirectory(); }

// Step ids become file names in the execute and terminated directories. A slash or ".." could lead
// out of them and is refused: n.1.0 passes, while a/b, a..b and "a b" do not. Lengths from 1 to
// 1024 are accepted.
bool stepIdSafe(const string& id) {
    std::string s = id.c_str();
    if (s.empty() || s.size() > 1024) return false;
    if (s.find('/') != std::string::npos || s.find("..") != std::string::npos) return false;
    // The unsigned type matters: iscntrl is undefined for negative values, which a plain char can
    // have for bytes above 127.
    for (unsigned char c : s)
        if (std::iscntrl(c) || c == ' ') return false;
    return true;
}
