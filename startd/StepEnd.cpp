// The end of a step: its terminal report (step_dies), leaving the node (finish:
// working directory removed as its owner, files moved into "terminated/"), the
// rejection of a step, the step's part of its starter's end and removal by id.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CkptScheduling.h"
#include "CommandDriver.h"
#include "NodeFrame.h"
#include "NodeMails.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "StarterLog.h"
#include "StarterSpawn.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "cmds/StepCmds.h"
#include "frame/NetProcess.h"
#include "model/Usage.h"
#include "process/StatusFile.h"
#include "process/StatusFileWriter.h"

namespace {

// Carries a step to its end on this node by one of several routes. rejectJob passes the reason to
// a live starter in a queued transaction, or marks the step rejected itself when there is no
// starter. reaper handles a starter that has exited: it either launches a recovery starter through
// recover_starter or closes the step with step_dies. Where status_lock and the step lock are both
// taken, status_lock comes first, and processStatus runs after the step lock is released. finish
// then works on what the step left on disk, using the same removal helpers as delete_status_files.
string reasonText(int code, const string& detail, const string& stepId) {
    const char* v = ZV_RELEASE;
    // The texts built here carry a version or a step id; snprintf cuts them at 511 characters
    // rather than overrun the buffer.
    char buf[512];
    switch (code) {
        case 1:
            return "Startd can't read Status File or reach the Starter.";
        case 2:
            return "Startd machine suspended, drained or flushed.";
        case 3:
            return "Startd unable to start Starter process.";
        case 4:
            return "Startd Class specified is not available.";
        case 5:
            return "Startd can't eval START expression or is false.";
        case 6:
            return "Startd has reached maximum Starters for this machine.";
        case 7:
            return "Job step killed prior to starting.";
        case 10:
            return "Startd could not load the adapter windows.";
        case 11:
            return "Startd could not unload the adapter windows.";
        case 12:
            return "Startd could not enable the adapter windows.";
        case 13:
            return "Startd could not disable the adapter windows.";
        case 14:
            return "Duplicate job key encountered.";
        case 15:
            return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
        case 16:
            std::snprintf(buf, sizeof buf,
                          "The job step is a PVM job. Version %s of Zorvane does not support PVM.", v);
            return buf;
        case 17:
            std::snprintf(buf, sizeof buf,
                          "The job step is an NQS job. Version %s of Zorvane for Linux does not support NQS.",
                          v);
            return buf;
        case 20:
            std::snprintf(
                buf, sizeof buf,
                "The job step is a checkpoint job. Version %s of Zorvane for Linux does not support "
                "checkpointing on the current platform.",
                v);
            return buf;
        case 25:
            return "All available CPUs on this machine are currently busy. Startd is unable to allocate "
                   "exclusive CPU "
                   "for this job step.";
        case 27:
            // The detail follows the full stop directly, so any separating space has to come with
            // it: detail " no window" gives "...adapter windows. no window".
            return string("Startd could not allocate the adapter windows.") + detail;
        case 28:
            return string("Startd could not send Network Table to the host:") + detail;
        case 29:
            return string("Startd could not build all Network Tables in time for the Step ") + stepId;
        case 30:
            std::snprintf(
                buf, sizeof buf,
                "The job step %s will be rejected because the pelk component must be installed in order to "
                "run a checkpointable job step.",
                stepId.c_str());
            return buf;
        default:
            // A code without a text yields an empty string, which rejectJob takes as "no reason":
            // the starter gets an empty message, and no error text is set on the status.
            return string();
    }
}

// RejectJobCmd (237) to the step's starter.
class RejectJobOutboundTransaction : public StartdOutboundTransaction {
public:
    RejectJobOutboundTransaction(StartdStep* s, const string& msg)
        : StartdOutboundTransaction(CMD_RejectJobCmd, s), message(msg) {}
    // Sends the message as one record, then turns the stream round and waits for an integer. The
    // arrival of that integer is what counts as success; its value is not looked at. If sending
    // fails, no reply is read.
    void do_command() override {
        stream->encode();
        result = stream->route(message) && stream->endofrecord(TRUE);
        int reply = -1;
        if (result) {
            stream->decode();
            result = stream->skiprecord() && stream->route(reply);
        }
        if (!result) dprintfx(D_ALWAYS, "RejectJobCmd: Cannot send error message to starter\n");
    }
    // Returns 1 on the first three calls, with retry_count at 1, 2 and 3. The fourth call gives up
    // on telling the starter: it kills it and records the rejection on the node's side, then
    // returns 0. During a shutdown it returns 0 at once and leaves the step untouched.
    int reInit(int) override {
        if (stepExecution().frame().shuttingDown()) return 0;
        ++retry_count;
        dprintfx(D_JOB, "RejectJobOutboundTransaction::reInit() (retry_count=%i)\n", retry_count);
        if (retry_count <= 3) return 1;
        bool ended;
        {
            std::lock_guard<std::mutex> sl(step->status_lock);
            {
                SemaphoreGuard g(step->stepLock());
                // The step may have ended while this transaction waited or was retried, so this is
                // asked under the lock; an ended step keeps its state and is not reported again
                // here.
                ended = step->isTerminated();
                if (!ended && step->status) {
                    dprintfx(D_ALWAYS, "RejectJobOutboundTransaction::reInit: Kill starter\n");
                    step->kill_starter(SIGTERM);
                    step->status->state(Status::REJECTED);
                    step->status->setMessage(stepExecution().machine()->name() + ": " + message,
                                             Status::MSG_ERROR);
                }
            }
            if (!ended) step->processStatus();
        }
        // The managers hear of the freed node at once.
        if (!ended) stepExecution().poll().wakePoll();
        return 0;
    }
    string message;
    int retry_count = 0;
};

bool affinityOn() {
    string a = stepExecution().frame().setting("CPU_AFFINITY");
    return a == "PHYSICAL" || a == "LOGICAL";
}

// Moves a file into the terminated directory under its own name, as root; no
// link is followed (the name is renamed, never what it points to).
void moveToTerminated(const std::string& path) {
    struct stat st {};
    // A file that does not exist is passed over silently, so finish can call this for a usage file
    // that was never written.
    if (::lstat(path.c_str(), &st) != 0) return;
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
    // the name.
    std::string base = path.substr(path.rfind('/') + 1);
    std::string to = std::string(terminatedDirectory().c_str()) + "/" + base;
    // rename replaces a file of the same name already in the target directory, and works only
    // within one file system.
    if (::rename(path.c_str(), to.c_str()) != 0)
        dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", path.c_str(), to.c_str(), errno);
}

// Recursive removal below an open directory; no link is followed.
int removeTreeAt(int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The open fails for a plain file and, through O_NOFOLLOW, for a link; either is then unlinked
    // by name. An entry that is already gone counts as removed.
    if (fd < 0) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    // The directory stream takes over fd: closedir closes it, and only the failure branch closes
    // it directly. Until then fd stays valid as the base for the calls in the loop. Each level of
    // recursion holds one descriptor open.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return -1;
    }
    // One failure does not stop the loop: the remaining entries are still removed, and rc carries
    // the failure up to the caller.
    int rc = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        // The entry itself is examined, so a link to a directory is not taken for a directory and
        // goes to unlinkat below.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            rc = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (removeTreeAt(fd, e->d_name) != 0) rc = -1;
        } else if (::unlinkat(fd, e->d_name, 0) != 0) {
            dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", e->d_name,
                     static_cast<int>(st.st_ino), errno);
            rc = -1;
        }
    }
    ::closedir(d);
    // A directory is removed only once everything in it has gone; after a failure below it stays,
    // and so do its parents.
    if (rc == 0 && ::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) rc = -1;
    return rc;
}

}  // namespace

// ---- removal as a user

int StepExecution::cleanup_file(const char* path, unsigned uid) {
    // As the owner (by the step's credential, or root): a link is removed itself.
    dprintfx(D_ALWAYS, "Cleanup: erasing %s\n", path);
    // Permission checks from here on are made against uid, so every path has to reach unsetEuid
    // before returning.
    NetProcess::setEuid(static_cast<uid_t>(uid));
    int rc = ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    // Restoring the identity may change errno, and delete_status_files reads errno after this call
    // to report the cause.
    int err = errno;
    NetProcess::unsetEuid();
    errno = err;
    return rc;
}

// Returns 0 when the tree is gone and -1 otherwise. Unlike cleanup_file, it returns -1 for a path
// that does not exist. Anything that is not a directory, including a link to one, is handed to
// cleanup_file.
int StepExecution::cleanup_dir(const char* path, unsigned uid) {
    dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", path);
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT)
            dprintfx(D_ALWAYS, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n",
                     path, errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) return cleanup_file(path, uid);
    std::string p = path;
    // "/exec/h.5.0" splits into the parent "/exec" and the name "h.5.0"; the path therefore needs
    // a slash and must not end in one.
    std::string parent = p.substr(0, p.rfind('/'));
    std::string base = p.substr(p.rfind('/') + 1);
    // The parent is opened before the identity changes, so the owner need not be able to read it.
    // The removal then works relative to this descriptor instead of resolving the full path again.
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return -1;
    NetProcess::setEuid(static_cast<uid_t>(uid));
    int rc = removeTreeAt(pfd, base.c_str());
    NetProcess::unsetEuid();
    ::close(pfd);
    if (rc < 0) dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", path);
    return rc;
}

void StepExecution::delete_status_files(const string& stepId) {
    // The id becomes part of paths that are removed with uid 0, so an id that fails the check ends
    // the call before any path is built.
    if (!stepIdSafe(stepId)) return;
    string t = frame_.terminatedDirectory();
    const string status = t + "/job_status." + stepId, usage = t + "/job_usage." + stepId;
    dprintfx(D_JOB, "Removing status files:\n%s\n%s\n", status.c_str(), usage.c_str());
    // As root: the terminated directory is root's.
    struct File {
        const string& path;
        int number;
        const char* text;
    } files[] = {
        {status, 21, "%1$s: 2539-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n"},
        {usage, 24, "%1$s: 2539-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n"},
    };
    for (const File& f : files) {
        if (cleanup_file(f.path.c_str(), 0) == 0) continue;
        // Copied at once, because the calls made for the message could overwrite errno.
        int err = errno;
        dprintfx(D_NLS | D_ALWAYS, 32, f.number, f.text, dprintf_command(), f.path.c_str(), err,
                 std::strerror(err));
    }
    dprintfx(D_ALWAYS, "Step %s: its files are removed from the terminated directory.\n", stepId.c_str());
}

// ---- the step's end

void StartdStep::step_dies() {
    {
        // The guard covers the usage calculation and ends with the inner block, so processStatus
        // runs without the step lock. A caller must not hold that lock here; reaper releases its
        // own first.
        SemaphoreGuard g(stepLock());
        zv_ckptStepEnds(this);
        releaseVirtualMaster();
        // The final usage: the largest of the measured, the saved and the starter's
        // own (its last report, or the status file's records), then the final
        // event; the status carries them to the scheduler (60 and 63).
        accounting_.setFileUsage(toRusage64(starter_usage_copy), toRusage64(job_usage_copy));
        accounting_.set_best_usage();
        long long now = static_cast<long long>(::time(nullptr));
        accounting_.last_acct_event(id(), starter_pid, status ? status->state() : 0, now);
        // The status's own usage record is preferred, with the step's as the fallback. If neither
        // exists, nothing is filled in, but the step is still reported.
        DispatchUsage* u = status && status->dispatchUsage() ? status->dispatchUsage() : dispatch_usage;
        if (u) {
            // This has to follow set_best_usage and last_acct_event, so that the record receives
            // the final figures.
            accounting_.current.fill(*u);
            if (status) u->end_time = now;
        }
    }
    processStatus();
}

// Clears up on disk after the step and lets go of its status file. It copes with a step that was
// only partly set up: a missing directory, status file or usage file is skipped.
void StartdStep::finish() {
    // The node's SMT back to its boot state after a step that changed it.
    zv_smtAfterStep(this);
    // The working directory of a step that is not checkpointable, removed as the
    // step's owner (from its credential), following no link.
    if (!checkpointable() && stepIdSafe(id())) {
        string dir = stepExecution().frame().executeDirectory() + "/" + id();
        struct stat st {};
        // An owner_uid below zero means no owner is known, and the directory is then removed with
        // uid 0.
        if (::lstat(dir.c_str(), &st) == 0)
            stepExecution().cleanup_dir(dir.c_str(), owner_uid >= 0 ? static_cast<unsigned>(owner_uid) : 0u);
    }
    if (status_file) {
        // Records written behind go into the file before it moves.
        StatusFileWriter::shared().flush(status_file->path());
        // What a later verify or re-report of the ended step tells its scheduler.
        if (status && status_file->fileExists()) status_file->save(REC_FINAL_STATE, int32_t(status->state()));
        // The move comes after the final state is saved, since both use the file's present path,
        // and before the object that knows the path is deleted.
        if (status_file->fileExists()) moveToTerminated(status_file->path());
        delete status_file;
        // Other methods test this pointer before using the file, so it must not be left pointing
        // at the deleted object.
        status_file = nullptr;
    }
    moveToTerminated(usageFilePath().c_str());
}

// With a live starter the rejection is only queued: the step's status is left alone here, and the
// transaction changes it if the starter cannot be told. Without a starter the state and the text
// are set directly and reported before returning.
void StartdStep::rejectJob(int code, const string& detail) {
    std::lock_guard<std::mutex> sl(status_lock);
    bool queued = false;
    bool report = false;
    {
        SemaphoreGuard g(stepLock());
        if (!isTerminated()) {
            dprintfx(D_JOB, "StartdStep::doRejectJob is not terminated \n");
            string reason = reasonText(code, detail, id());
            string me = stepExecution().machine() ? stepExecution().machine()->name() : string();
            if (starter_pid > 0) {
                dprintfx(D_JOB, "StartdStep::doRejectJob: StarterPid=%i send RejectJobCmd (%i)\n",
                         starter_pid, 237);
                queueToStarter(
                    new RejectJobOutboundTransaction(this, reason.length() ? me + ": " + reason : string()));
                queued = true;
            } else if (status) {
                dprintfx(D_JOB, "StartdStep::doRejectJob: set state to REJECTED\n");
                status->state(Status::REJECTED);
            }
            dprintfx(D_ALWAYS, "Job step %s is being rejected", id().c_str());
            if (reason.length()) {
                reason = me + ": " + reason;
                dprintfx(0x3, " for the following reason:\n");
                dprintfx(0x3, "%s\n", reason.c_str());
                // The status gets the text only when nothing was queued; otherwise the text
                // travels in the transaction.
                if (!queued && status) status->setMessage(reason, Status::MSG_ERROR);
            } else {
                dprintfx(0x3, ".\n");
            }
            // A reservation made for this step is given back once (a refusal for
            // want of a CPU made none).
            if (code != 25 && cpu_reserved && affinityOn() && stepExecution().cpu_affinity) {
                stepExecution().cpu_affinity->releaseCpu(id().c_str());
                cpu_reserved = 0;
            }
        }
        // This lies outside the termination test, so a step that had already ended is also
        // reported, with its state unchanged.
        report = !queued;
    }
    if (report) {
        processStatus();
        stepExecution().poll().wakePoll();
    }
}

// There are three cases: the step has already ended, its recovery starter has exited, or an
// ordinary starter has exited with the step still open. The first test is made without the step
// lock, so the later branches repeat it once they hold the lock.
void StartdStep::reaper(int) {
    StarterTable& t = stepExecution().starter_table;
    if (isTerminated()) {
        t.decrShutdownActiveCount();
        return;
    }
    // recover_starter sets this flag, so the exit of a recovery starter closes the step instead of
    // launching yet another one.
    if (flags_word & F_RECOVERY) {
        std::lock_guard<std::mutex> sl(status_lock);
        bool dies = false;
        {
            SemaphoreGuard g(stepLock());
            if (!isTerminated()) {
                if (status_file) {
                    struct rusage r {};
                    // The copy is replaced only when the record could be read; otherwise the
                    // earlier value stays. step_dies feeds both copies into the final usage.
                    if (status_file->restore(REC_JOB_USAGE, r) == 0) job_usage_copy = r;
                    if (status_file->restore(REC_STARTER_USAGE, r) == 0) starter_usage_copy = r;
                }
                validateStatus();
                dies = true;
            }
        }
        // The final status of a step that dies here counts the starter off when it
        // has been sent; only one that had ended before is counted off here.
        if (dies)
            step_dies();
        else
            t.decrShutdownActiveCount();
        return;
    }
    t.decrShutdownActiveCount();
    StepExecution& d = stepExecution();
    // Held across both the test and the launch, so a thread taking this lock for writing waits
    // until recover_starter has returned. No path between here and the unlock may return early.
    ZV_READ_LOCK(d.frame().shutdownLock(), "starter shutdown lock");
    if (!d.frame().shuttingDown()) {
        SemaphoreGuard g(stepLock());
        if (!isTerminated()) {
            dprintfx(D_ALWAYS, "StartdStep::reaper: Step is not terminated. Run recovery\n");
            recover_starter();
        }
    }
    ZV_UNLOCK(d.frame().shutdownLock(), "starter shutdown lock");
}

// Caller holds the step lock.
void StartdStep::recover_starter() {
    StarterTable& t = stepExecution().starter_table;
    // The starter before: the node's SMT back as at a step's end, and its log merged.
    int32_t old = 0;
    // Records still waiting to be written must reach the file first, or the restore below could
    // miss a recently saved pid.
    if (status_file) StatusFileWriter::shared().flush(status_file->path());
    if (status_file && status_file->restore(REC_STARTER_PID, old) == 0 && old != 0) {
        int current = starter_pid;
        // The recorded pid stands in for the length of one call and is then put back: with 0 in
        // the field and 4120 on file, it goes 0, 4120, 0.
        starter_pid = old;
        zv_smtAfterStep(this);
        starter_pid = current;
        stepExecution().starterLog().clean_starter_log(old);
    }
    // A plain assignment, which drops all earlier flags, F_STARTER_STARTED among them; that one is
    // added again only after a successful launch.
    flags_word = F_RECOVERY;
    // Held from before the launch until starter_pid is stored, so whoever takes this lock next
    // finds the new pid in the step.
    std::unique_lock<std::mutex> spawning(t.spawnLock());
    auto* p = new StarterProcess(this, 0);
    dprintfx(D_JOB, "Step %s: Starting Zorv_starter in recovery mode\n", id().c_str());
    int pid = p->exec_recover_starter(id());
    if (pid <= 0) {
        spawning.unlock();
        delete p;
        if (status) {
            status->state(Status::REMOVED);
            status->setMessage(string("Startd could not read Job Status File or reach the Starter"),
                               Status::MSG_ERROR);
        }
        return;
    }
    dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n",
             id().c_str(), pid);
    flags_word |= F_STARTER_STARTED;
    starter_pid = pid;
    spawning.unlock();
    change_state(STARTD_JOB_RECOVERING);
    if (status_file && status_file->save(REC_STARTER_PID, int32_t(pid)) != StatusFile::Ok) {
        // A recovery starter whose pid is not on record could not be found again.
        dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id().c_str(), errno);
        // The signal is sent with uid 0. When reaper runs for the killed starter it finds
        // F_RECOVERY set and ends the step.
        NetProcess::setEuid(0);
        ::kill(pid, SIGKILL);
        NetProcess::unsetEuid();
        stepExecution().mails().handleIOerror();
    }
}

// A step with a starter is only sent SIGINT, and no state is changed here. Without one there is
// nobody to signal, so the step is marked REMOVED and reported directly, unless it has ended or
// has no status.
void StepExecution::removeJob(const string& stepId) {
    StartdStep* s = starter_table.getEntry(stepId);
    if (!s) return;
    if (s->starter_pid > 0) {
        s->kill_starter(SIGINT);
    } else {
        std::lock_guard<std::mutex> sl(s->status_lock);
        bool report = false;
        {
            SemaphoreGuard g(s->stepLock());
            if (s->status && !s->isTerminated()) {
                s->status->state(Status::REMOVED);
                report = true;
            }
        }
        if (report) s->processStatus();
    }
    // Gives back the reference that came with getEntry, on both routes; s must not be used after
    // this.
    s->unref("void Startd::removeJob(void*)");
}
