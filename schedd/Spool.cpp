/*
 * Keeps the scheduler's records on disk: a job queue, a reservation queue and a fair share queue
 * in the spool directory, and the per-job files that lie beside them. The stores are created
 * first, then read at start-up, when job files without an owning job are removed and the jobs are
 * handed to the host. Later, single steps are written through preserveStep, and an OrderCommit on
 * the same thread can gather several such writes under one sync. A store that fails calls back
 * into setSpoolError, which marks the spool as failed, mails the administrators and queues a
 * drain; checkSpool undoes this once the stores answer without error. The locks, the steps and the
 * daemon's state belong to the host, reached through host_.
 */
#include "Spool.h"

#include <fcntl.h>
#include <glob.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "QueueCompression.h"
#include "base/dprintf.h"
#include "base/loghold.h"
#include "base/zverror.h"
#include "process/Mailer.h"

namespace {
// Uses lstat, so a symbolic link counts as present even when its target is gone. A failure of
// lstat for whatever reason reads as absent.
bool exists(const string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

string fmt(const char* f, const char* spool, int key) {
    char buf[10240];
    std::snprintf(buf, sizeof buf, f, spool, key);
    return string(buf);
}
string fmt(const char* f, const char* spool, int key, int index) {
    char buf[10240];
    std::snprintf(buf, sizeof buf, f, spool, key, index);
    return string(buf);
}
}  // namespace

ScheddSpool::ScheddSpool(SpoolHost* host, JobQueueTimer* timer) : host_(host), timer_(timer) {}

// The stores are closed first, then the jobs still in spool_jobs are released. That list holds
// jobs when a read failed part way; a completed readJobQueue leaves it empty.
ScheddSpool::~ScheddSpool() {
    closeStores();
    for (Context* j : spool_jobs) j->deallocate();
}

// The key is padded to at least six digits: in /spool, key 42 gives /spool/job000042.jcf, while
// key 1234567 keeps all seven digits. removeJobFilesFromSpool turns such names back into keys, so
// the "job" prefix, the digits and the first dot must stay in step with its parsing.
string ScheddSpool::jcfName(const string& spool, int key) {
    return fmt("%s/job%06d.jcf", spool.c_str(), key);
}
string ScheddSpool::executableName(const string& spool, int key, int index) {
    return fmt("%s/job%06d.ickpt.%d", spool.c_str(), key, index);
}
string ScheddSpool::checkpointName(const string& spool, int key, int index) {
    return fmt("%s/job%06d.ckpt.%d", spool.c_str(), key, index);
}

// ---- creating the stores

namespace {
// Builds one store and returns null, or an error allocated with new that wraps the cause. The path
// is kept in its member before the store is built, because the error callback reads it from there.
// The constructor gets sp as the callback's argument, and the callbacks cast it back to
// ScheddSpool. When the constructor throws, the member keeps its former value and the timer never
// sees the store.
template <class Q, class... A>
ZvError* createQueue(ScheddSpool* sp, JobQueueTimer* timer, string& member_path, Q*& member,
                     const string& spool, const char* name, const char* text, const char* function,
                     JobQueue::ErrorCallback cb, A... extra) {
    // The store gives each of its files the mode itself: the process umask, which
    // every thread shares, is left alone.
    member_path = spool + name;
    try {
        member = new Q(member_path.c_str(), O_RDWR | O_CREAT, 0660, cb, sp, extra...);
    } catch (ZvError& e) {
        // The caught error ends with this handler, so its content is moved into a heap object that
        // can live on as the cause inside the returned one.
        return new ZvError(1, 1, new ZvError(std::move(e)), text, function);
    } catch (...) {
        // An exception of another type carries no ZvError, so the cause is made from the store's
        // last error text. It goes in through "%s" so that a percent sign in it is not taken as a
        // format.
        return new ZvError(1, 1, new ZvError(1, 1, nullptr, "%s", JobQueue::lastError().c_str()), text,
                           function);
    }
    if (timer) timer->queues.insert(member);
    return nullptr;
}
}  // namespace

ZvError* ScheddSpool::createJobQueue() {
    return createQueue(this, timer_, job_queue_path, jobQueue, host_->spoolDirectory(), "/job_queue",
                       "%s: Cannot create job queue.", "ZvError* ZmDaemon::createJobQueue()",
                       &ScheddSpool::setJobQueueSpoolError, 2);
}

ZvError* ScheddSpool::createReservationQueue() {
    return createQueue(this, timer_, reservation_queue_path, reservationQueue, host_->spoolDirectory(),
                       "/reservation_queue", "%s: Cannot create reservation queue.",
                       "ZvError* ZmDaemon::createReservationQueue()",
                       &ScheddSpool::setReservatiohQueueSpoolError);
}

ZvError* ScheddSpool::createFairShareQueue() {
    return createQueue(this, timer_, fair_share_queue_path, fairShareQueue, host_->spoolDirectory(),
                       "/fair_share_queue", "%s: Cannot create Fair Share queue.",
                       "ZvError* ZmDaemon::createFairShareQueue()",
                       &ScheddSpool::setFairshareQueueSpoolError);
}

// The timer holds plain pointers to the stores. It is therefore cancelled, any running action is
// waited for and its set is emptied before the stores are deleted; in another order the timer's
// action could use a freed store. The pointers end as null, so a second call, such as the
// destructor's after an explicit close, deletes nothing twice.
void ScheddSpool::closeStores() {
    if (timer_) {
        timer_->cancel();
        timer_->wait_till_inactive();
        timer_->queues.clear();
    }
    delete jobQueue;
    delete reservationQueue;
    delete fairShareQueue;
    jobQueue = nullptr;
    reservationQueue = nullptr;
    fairShareQueue = nullptr;
}

// ---- start-up reads

void ScheddSpool::readReservationQueue() {
    dprintfx(D_RESERVATION, "RES: Calling ZmDaemon::readReservationQueue\n");
    Semaphore& lock = host_->reservationTreeLock();
    ZV_WRITE_LOCK(lock, "globalScheddReservationTreeLock");
    // The host takes in each reservation while the tree's write lock is held for the whole scan,
    // so other users of that lock do not meet a half-filled tree. A store that was never created
    // counts as a failed scan.
    int rc = reservationQueue
                 ? reservationQueue->scan([this](Context* r) { return host_->reservationFromSpool(r); })
                 : -1;
    ZV_UNLOCK(lock, "globalScheddReservationTreeLock");
    if (rc == -1) {
        dprintfx(
            D_ALWAYS,
            "SPOOL ERROR: failed to read reservation data from spool due to spool eror. \nThis process will "
            "exit now.\n");
        host_->exitDaemon(SCHEDD_EXIT_SPOOL_READ);
        // Needed should exitDaemon come back: the store pointer can be null here, and the trace
        // below uses it.
        return;
    }
    dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n",
             "void ZmDaemon::readReservationQueue()", reservationQueue->dataSize(),
             reservationQueue->fileSize());
}

namespace {
// While the queue is read, each heap grows by 64 MB at a time instead of the default
// 128 KB past what is asked: every growth of a thread's heap changes the protection
// of its mapping, which holds the process's address space against the page faults of
// every other thread, and the reader threads that build the jobs grow their heaps
// by the hundreds of megabytes. Growth comes back to the default afterwards (unused
// grown pages cost no memory until touched).
class HeapGrowth {
public:
    // The setting applies to the whole process, not just to the calling thread: 64 << 20 is
    // 67108864 bytes, and 128 << 10 is 131072. Being a local object in readJobQueue, it puts the
    // default back on the early return as well.
    HeapGrowth() { ::mallopt(M_TOP_PAD, 64 << 20); }
    ~HeapGrowth() { ::mallopt(M_TOP_PAD, 128 << 10); }
};
}  // namespace

void ScheddSpool::readJobQueue() {
    HeapGrowth growth;
    dprintfx(D_TRANSARRIVAL, "Reading job queue\n");
    // Jobs left by an earlier read that failed are released, so that a repeated read does not list
    // them twice.
    for (Context* j : spool_jobs) j->deallocate();
    spool_jobs.clear();
    // The scan just collects the jobs. They go to the host later, because the file clean-up below
    // has to know all the keys before it may judge a file to be without an owner.
    int rc = jobQueue ? jobQueue->scan([this](Context* job) {
        spool_jobs.push_back(job);
        return 0;
    })
                      : -1;
    if (rc == -1) {
        dprintfx(D_ALWAYS,
                 "SPOOL ERROR: failed to read job data from spool due to spool error. This process will exit "
                 "now.\n");
        host_->exitDaemon(SCHEDD_EXIT_SPOOL_READ);
        return;
    }
    // Damaged records that the store moved aside do not fail the read: the administrators get the
    // list of files and start-up goes on with the remaining jobs.
    if (!jobQueue->setAside().empty()) sendDamagedJobsMail(jobQueue->setAside());
    // Spool files whose bytes the store still keeps (not yet written or synced when
    // the last run ended) are written later, as an arrival's, or when first read; the
    // kept bytes of keys without a job go.
    if (jobQueue->resumeKeptFiles() < 0)
        dprintfx(D_ALWAYS, "%s: Cannot read the spool files kept in %s.\n", "void ZmDaemon::readJobQueue()",
                 job_queue_path.c_str());
    // Must run while spool_jobs is still full, since the owning keys are taken from it. After the
    // swap below the list is empty, and the files of live jobs would be removed as unowned. A
    // failure here is logged and does not stop the start-up.
    if (removeJobFilesFromSpool() != 0)
        dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
                 "void ZmDaemon::readJobQueue()");
    int count = static_cast<int>(spool_jobs.size());
    std::vector<Context*> jobs;
    // The jobs leave spool_jobs before the host gets them, so neither the destructor nor a later
    // read releases a job that has been handed over. The count for the trace is taken before this.
    jobs.swap(spool_jobs);
    // A line or more per step: written out as the log's buffer fills, not one by one.
    zv::holdLogFlush(true);
    for (Context* j : jobs) host_->doScanQueueJob(j);
    if (dprintf_flag_is_set(D_JOBQUEUE))
        dprintfx(D_JOBQUEUE, "%s: Job Queue scanned -- Job count = %d, Data size = %lld, File size = %lld\n",
                 "void ZmDaemon::readJobQueue()", count, jobQueue->dataSize(), jobQueue->fileSize());
    dprintfx(D_ALWAYS, "Done reading job queue\n");
    // Comes after the loop, so that the steps of all the jobs read are known to the host when it
    // requeues them.
    host_->requeueAllSteps();
    dprintfx(D_ALWAYS, "Done requeuing all steps\n");
    zv::holdLogFlush(false);
}

// ---- spool files

int ScheddSpool::removeJobFilesFromSpool() {
    // Removes the files named job* whose number is not the key of a job in spool_jobs. Returns 0
    // when done or when there is no such file, and -1 when the directory could not be listed, in
    // which case nothing is removed.
    const char* fn = "int ZmDaemon::removeJobFilesFromSpool()";
    string spool = host_->spoolDirectory();
    string pattern = spool + "/" + "job*";
    glob_t g;
    std::memset(&g, 0, sizeof g);
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    if (rc == GLOB_NOMATCH) {
        dprintfx(D_ALWAYS, "%s: No job files were found in the %s directory.\n", fn, spool.c_str());
        globfree(&g);
        return 0;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
        globfree(&g);
        return -1;
    }
    // The jobs' keys, sorted (they come in key order already): one allocation, and
    // each file's lookup a binary search.
    std::vector<long long> keys;
    const SpoolModel* m = JobQueue::model();
    if (m) {
        keys.reserve(spool_jobs.size());
        for (Context* j : spool_jobs) keys.push_back(m->jobKey(j));
        if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    }
    // The pattern job* also matches the job queue's own files. Without the test on the prefix,
    // job_queue.x would lose its leading letters, leave "_queue", parse as number 0 and be removed
    // as a file without an owner.
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char* path = g.gl_pathv[i];
        char base[10240];
        const char* slash = std::strrchr(path, '/');
        std::snprintf(base, sizeof base, "%s", slash ? slash + 1 : path);
        // The store's files and the engine's journal beside them.
        if (std::strncmp(base, "job_queue.", 10) == 0) continue;
        dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", fn, path);
        // The key is read back from the name: job000042.ickpt.0 is cut at the first dot to
        // job000042, the leading letters are skipped to 000042, and strtol gives 42. Base 10 is
        // stated because the leading zeros would mean octal under automatic detection.
        char* dot = std::strchr(base, '.');
        if (dot) *dot = '\0';
        const char* digits = base;
        while (*digits == 'j' || *digits == 'o' || *digits == 'b') ++digits;
        long long number = std::strtol(digits, nullptr, 10);
        if (std::binary_search(keys.begin(), keys.end(), number)) continue;
        dprintfx(D_FULLDEBUG, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn,
                 path);
        ::unlink(path);
    }
    globfree(&g);
    return 0;
}

void ScheddSpool::removeCheckpoint(const string& spool, const string& job_id, int key, int i) {
    string ckpt = checkpointName(spool, key, i);
    if (!exists(ckpt)) return;
    dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", job_id.c_str(), i,
             ckpt.c_str());
    ::unlink(ckpt.c_str());
}

void ScheddSpool::clearSpoolDirectory(Context* job, int mode) {
    // Removes what a job has in the spool. Steps are visited by position, and that position is
    // also the index in the checkpoint and executable names. A step the host does not find is
    // passed over.
    const char* fn = "void ZmDaemon::clearSpoolDirectory(Job*, int)";
    const SpoolModel* m = JobQueue::model();
    if (!job || !m) return;
    string spool = host_->spoolDirectory();
    string id = host_->jobId(job);
    int key = m->jobKey(job);
    int n = m->stepCount(job);
    // For a recurring job with mode 0 just the checkpoints go; the executables, the JCF and the
    // cluster files stay. Another mode, or a job that does not recur, removes them all.
    bool keep = mode == 0 && host_->jobRecurring(job);
    // Files still only in the store are not written now; one being written behind the
    // arrival is in place before it goes.
    if (jobQueue && !keep) jobQueue->forgetFiles(key);
    for (int i = 0; i < n; ++i) {
        Context* step = m->stepAt(job, i);
        // An entry that was found has to be given back with releaseStep, and both ways through the
        // loop do so.
        Context* entry = step ? host_->findStep(step) : nullptr;
        if (!entry) continue;
        if (keep) {
            removeCheckpoint(spool, id, key, i);
            host_->releaseStep(entry);
            continue;
        }
        // The executable is removed under the step's executable lock, so that a holder of the lock
        // does not lose the file while using it. The lock is reached through the entry and is
        // therefore released before the entry is.
        Semaphore& lock = host_->executableLock(entry);
        dprintfx(D_LOCK, "%s: Attempting to get executable lock, value = %d\n", fn, lock.internal()->value());
        lock.p();
        dprintfx(D_LOCK, "%s: Got executable lock, value = %d\n", fn, lock.internal()->value());
        removeCheckpoint(spool, id, key, i);
        string exe = executableName(spool, key, i);
        if (exists(exe)) {
            dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", id.c_str(), i,
                     exe.c_str());
            ::unlink(exe.c_str());
        }
        dprintfx(D_LOCK, "%s: Releasing executable lock, value = %d\n", fn, lock.internal()->value());
        lock.v();
        host_->releaseStep(entry);
    }
    if (keep) return;
    string jcf = jcfName(spool, key);
    if (exists(jcf)) {
        dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", id.c_str(), jcf.c_str());
        ::unlink(jcf.c_str());
    }
    host_->deleteClusterFiles(job);
}

int ScheddSpool::createRid() {
    // The next id is drawn under the reservation tree's write lock, so two callers cannot draw at
    // the same time. The result is -1 when there is no reservation store or the store gives no id,
    // and callers must check for it.
    Semaphore& lock = host_->reservationTreeLock();
    ZV_WRITE_LOCK(lock, "globalScheddReservationTreeLock");
    int rid = reservationQueue ? reservationQueue->getCluster() : -1;
    ZV_UNLOCK(lock, "globalScheddReservationTreeLock");
    if (rid == -1) dprintfx(D_ALWAYS, "Error: reservationQueue return -1 as the next Reservation ID.\n");
    return rid;
}

void ScheddSpool::clearJobQueueKey(int key) {
    if (jobQueue && key >= 1) jobQueue->clearJobQueueKey(key);
}

// ---- single steps

namespace {
// The innermost OrderCommit of this thread. Being per thread, it leaves writes made by other
// threads undeferred.
thread_local OrderCommit* t_order = nullptr;
}  // namespace

// Remembers the enclosing order and takes its place; the destructor puts it back. Objects must
// therefore end in reverse order of their creation and on the same thread, as local variables do.
OrderCommit::OrderCommit(ScheddSpool& spool, Sync sync) : spool_(spool), outer_(t_order), sync_(sync) {
    t_order = this;
}

OrderCommit::~OrderCommit() {
    done();
    t_order = outer_;
}

// Ends the order once; later calls return 0 and do nothing. A nested order passes on whether it
// wrote and leaves the sync to the outermost, whose own sync mode decides. With two nested orders
// of three step writes each, six deferred updates end in one sync. A failed sync is reported with
// WAIT alone, and the destructor drops that result, so a caller who needs it must call done
// itself.
int OrderCommit::done() {
    if (finished_) return 0;
    finished_ = true;
    if (outer_) {
        outer_->wrote_ = outer_->wrote_ || wrote_;
        return 0;
    }
    if (!wrote_ || !spool_.jobQueue) return 0;
    if (sync_ == WAIT) return spool_.jobQueue->sync() < 0 ? -1 : 0;
    if (sync_ == BEHIND) spool_.jobQueue->syncBehind();
    return 0;
}

int ScheddSpool::preserveStep(Context* step) {
    const char* fn = "int ZmDaemon::preserveStep(Step*)";
    if (!jobQueue || !step) return 0;
    bool traced = dprintf_flag_is_set(D_JOBQUEUE);
    long long data0 = 0, file0 = 0;
    string id;
    if (traced) {
        id = host_->stepId(step);
        dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", id.c_str());
        data0 = jobQueue->dataSize();
        file0 = jobQueue->fileSize();
    }
    // The write is deferred just when this thread has an order that is still open and belongs to
    // this spool. After done, or with an order of another spool, the step goes through the plain
    // update, since no later sync could be counted on to cover it.
    OrderCommit* order = t_order && !t_order->finished_ && &t_order->spool_ == this ? t_order : nullptr;
    int rc = order ? jobQueue->updateDeferred(*step) : jobQueue->update(*step);
    // A failed update does not mark the order, so an order in which nothing was written ends
    // without a sync.
    if (order && rc >= 0) order->wrote_ = true;
    if (traced) {
        long long data1 = jobQueue->dataSize(), file1 = jobQueue->fileSize();
        dprintfx(D_JOBQUEUE,
                 "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed by "
                 "+%lld(%lld)\n",
                 fn, id.c_str(), data1 - data0, data1, file1 - file0, file1);
    }
    // Turns the store's result into 1 for stored and 0 for failed; a missing store or a null step
    // gives 0 too.
    return rc >= 0 ? 1 : 0;
}

bool ScheddSpool::storeCompleteStepStatus(Context* step, int state) {
    // Writes the step to the spool with the given state while memory ends up with the state it
    // had. If the step is in state 4 and the call gives 9, the step is shifted to 9, stored, then
    // shifted back to 4, so the spool says 9 and memory says 4. The shift back also happens when
    // storing failed.
    int remembered = host_->stepState(step);
    if (remembered != state) {
        dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                 host_->stepId(step).c_str(), host_->stateName(host_->stepPreviousState(step)),
                 host_->stateName(remembered), host_->stateName(state));
        host_->shiftStepState(step, state);
    }
    // Cleared so that a failure which sets no errno is reported as 0 and not with a leftover from
    // an earlier call.
    errno = 0;
    bool stored = preserveStep(step) != 0;
    if (!stored) {
        // Copied at once, because the calls that build the message may change errno. The text is
        // taken from the return value, since the GNU strerror_r need not fill the buffer.
        int e = errno;
        char buf[128];
        const char* text = strerror_r(e, buf, sizeof buf);
        dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 host_->stepId(step).c_str(), e, text);
    }
    int cur = host_->stepState(step);
    if (remembered != cur) {
        dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                 host_->stepId(step).c_str(), host_->stateName(host_->stepPreviousState(step)),
                 host_->stateName(cur), host_->stateName(remembered));
        host_->shiftStepState(step, remembered);
    }
    return stored;
}

// ---- spool failure and recovery

void ScheddSpool::setJobQueueSpoolError(void* spool, const char* function) {
    // The three callbacks differ just in the path they report; the pointer is the one createQueue
    // gave to the store.
    auto* sp = static_cast<ScheddSpool*>(spool);
    sp->setSpoolError(function, sp->job_queue_path.c_str());
}
void ScheddSpool::setReservatiohQueueSpoolError(void* spool, const char* function) {
    auto* sp = static_cast<ScheddSpool*>(spool);
    sp->setSpoolError(function, sp->reservation_queue_path.c_str());
}
void ScheddSpool::setFairshareQueueSpoolError(void* spool, const char* function) {
    auto* sp = static_cast<ScheddSpool*>(spool);
    sp->setSpoolError(function, sp->fair_share_queue_path.c_str());
}

void ScheddSpool::setSpoolError(const char* function, const char* path) {
    dprintfx(D_ALWAYS,
             "DrainSchedd: spool access function %s failed, the spool filesytem %s is not available now.\n",
             function, path);
    // In states 1 and 2 the call ends before the flag is set, so there is no mail, no drain and
    // nothing for checkSpool to recover later.
    int state = host_->scheddState();
    if (state == 1 || state == 2) {
        dprintfx(D_FULLDEBUG, "DrainSchedd: This Zorv_schedd has been drained already.\n");
        return;
    }
    {
        // Testing and setting under one lock hold makes a single caller the first: when several
        // writes fail together, one of them sends the mail and queues the drain, and the rest
        // return. The mail itself is sent after the lock is released.
        ZV_WRITE_GUARD(g, spoolErrorLock, "spoolErrorLock");
        if (spool_error) {
            g.release();
            dprintfx(D_FULLDEBUG, "DrainSchedd: This Zorv_schedd is being drained now.\n");
            return;
        }
        spool_error = true;
        spool_error_path = path;
    }
    sendSpoolFailureMail(path, function);
    host_->queueLocalDrain();
    dprintfx(D_ALWAYS, "DrainSchedd: This Zorvi_schedd will be drained now.\n");
}

string ScheddSpool::mailRecipients() {
    string r;
    // Addresses are separated by blanks, with one left at the end; with no administrators the
    // result is empty.
    for (const string& a : host_->administrators()) r += a + " ";
    return r;
}

void ScheddSpool::sendSpoolFailureMail(const char* path, const char* function) {
    dprintfx(D_ALWAYS, "%s: Send Zorvane Problem email to Zorvane admin.\n",
             "static void ZmDaemon::sendSpoolFailureMail(const char*, const char*)");
    string machine = host_->localMachineName();
    string subject;
    dprintfToBuf(subject, 0x80, 20, 32, "Zorvane Problem\n");
    LocalMailer mail;
    mail.initialize(mailRecipients().c_str(), "", subject.c_str());
    string copy(path);
    const char* slash = std::strrchr(copy.c_str(), '/');
    if (!slash) {
        dprintfx(D_ALWAYS, "DrainSchedd: JobQueue path %s is invalid, Ignored.\n", path);
    } else {
        // Splits the path at its last slash: /var/spool/job_queue gives the directory /var/spool
        // and the file job_queue. A path without a slash loses just this paragraph, and the mail
        // still goes out with the one below.
        string dir(copy.c_str(), static_cast<int>(slash - copy.c_str()));
        string file(slash + 1);
        string para;
        dprintfToBuf(
            para, 0x80, 29, 54,
            "%1$s: 2539-780 An error occurred in the function %2$s on %3$s while attempting to read or "
            "update the file %4$s in the spool directory %5$s.\n",
            dprintf_command(), function, machine.c_str(), file.c_str(), dir.c_str());
        mail.append_line("%s", para.c_str());
        dprintfx(D_ALWAYS, "%s\n", para.c_str());
    }
    string para;
    dprintfToBuf(
        para, 0x80, 20, 54,
        "Cannot access the Zorvane spool file system, %1$s, on machine %2$s. The Zorv_schedd daemon will "
        "be drained on the machine.\n\n",
        path, machine.c_str());
    mail.append_line("%s", para.c_str());
    dprintfx(D_ALWAYS, "%s\n", para.c_str());
    mail.send();
}

void ScheddSpool::sendDamagedJobsMail(const std::vector<std::string>& files) {
    dprintfx(D_ALWAYS, "%s: Send Zorvane Problem email to Zorvane admin.\n",
             "void ZmDaemon::sendDamagedJobsMail()");
    string subject;
    dprintfToBuf(subject, 0x80, 20, 32, "Zorvane Problem\n");
    LocalMailer mail;
    mail.initialize(mailRecipients().c_str(), "", subject.c_str());
    string para = string::format(
        "%s: The job queue %s on %s held %d damaged job(s). Their records were moved aside to the files "
        "below and "
        "the Zorv_schedd daemon starts without them:\n",
        dprintf_command(), job_queue_path.c_str(), host_->localMachineName().c_str(),
        static_cast<int>(files.size()));
    mail.append_line("%s", para.c_str());
    dprintfx(D_ALWAYS, "%s", para.c_str());
    for (const std::string& f : files) {
        mail.append_line("\t%s\n", f.c_str());
        dprintfx(D_ALWAYS, "\t%s\n", f.c_str());
    }
    mail.send();
}

void ScheddSpool::sendSpoolRecoveryMail(const char* path) {
    dprintfx(D_ALWAYS, "%s: Send Zorvane Recovery email to Zorvane admin.\n",
             "static void ZmDaemon::sendSpoolRecoveryMail(const char*)");
    string subject;
    dprintfToBuf(subject, 0x80, 20, 53, "Zorvane Recovery\n");
    LocalMailer mail;
    mail.initialize(mailRecipients().c_str(), "", subject.c_str());
    string para;
    dprintfToBuf(
        para, 0x80, 20, 55,
        "The Zorvane spool file system, %1$s, on machine %2$s can be accessed again. This Zorv_schedd "
        "daemon will be resumed.\n\n",
        path, host_->localMachineName().c_str());
    mail.append_line("%s", para.c_str());
    dprintfx(D_ALWAYS, "%s\n", para.c_str());
    mail.send();
}

void ScheddSpool::checkSpool() {
    dprintfx(D_FULLDEBUG, "%s: check spool for ZmDaemon %p.\n", "static void ZmDaemon::checkSpool(ZmDaemon*)",
             static_cast<void*>(this));
    ZV_WRITE_LOCK(spoolErrorLock, "spoolErrorLock");
    bool set = spool_error;
    // Flag and path are copied so that the store checks and the mail run without the lock, which a
    // failing write on another thread needs in setSpoolError.
    string path = spool_error_path;
    ZV_UNLOCK(spoolErrorLock, "spoolErrorLock");
    if (!set) {
        dprintfx(D_FULLDEBUG, "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.\n");
        return;
    }
    dprintfx(D_FULLDEBUG,
             "CheckSpool: The schedd hit spool failure issue, check if spool can be recovered.\n");
    // Stores that were not created are skipped. One store still in error ends the call with the
    // flag untouched, so the next call tries again. The casts give the three pointers the common
    // type the list needs.
    for (JobQueue* q : {static_cast<JobQueue*>(jobQueue), static_cast<JobQueue*>(reservationQueue),
                        static_cast<JobQueue*>(fairShareQueue)})
        if (q && q->error()) return;
    dprintfx(D_ALWAYS, "ResumeSchedd: the spool file system has been recovered now.\n");
    sendSpoolRecoveryMail(path.c_str());
    ZV_WRITE_LOCK(spoolErrorLock, "spoolErrorLock");
    spool_error_path = string();
    spool_error = false;
    ZV_UNLOCK(spoolErrorLock, "spoolErrorLock");
    // A resume is queued just for a scheduler in state 1 or 2 that was not drained before the
    // spool failed; an earlier drain stays in force.
    int state = host_->scheddState();
    if ((state == 1 || state == 2) && !host_->drainedBeforeSpoolError()) host_->queueLocalResume();
}

bool ScheddSpool::spoolError() {
    ZV_WRITE_GUARD(g, spoolErrorLock, "spoolErrorLock");
    return spool_error;
}

string ScheddSpool::spoolErrorPath() {
    // The copy for the caller is made before the guard lets go, so checkSpool cannot clear the
    // path during it.
    ZV_WRITE_GUARD(g, spoolErrorLock, "spoolErrorLock");
    return spool_error_path;
}
