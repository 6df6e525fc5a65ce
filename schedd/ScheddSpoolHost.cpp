// The daemon's spool stores, history files and fair-share table: the model
// adapter of the stores, the host objects the spool and history code call back
// through, and the daemon members that forward to them.
//
// Test seam: ZV_SPOOL_FAULT=<operation>:<after>[:<count>][,...] (read once, when the
// stores are created) makes <count> calls (default 1) of the storage engine's
// <operation> (put, apply, get, remove, scan, counter, compress, probe, sync) fail
// once <after> calls of it have succeeded; one entry per operation. The hang-up
// signal clears every fault left.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "DaemonCommands.h"
#include "FairShare.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "cmds/AdminCmds.h"
#include "config/ZvConfig.h"
#include "model/Job.h"
#include "model/SpoolHooks.h"
#include "model/Step.h"
#include "store/SpoolDb.h"

namespace {

const SpoolModel kSpoolModel = {zv::spoolJobKey,       zv::spoolStepCount, zv::spoolStepAt,
                                zv::spoolStepJob,      zv::spoolStepIndex, zv::spoolReplaceStep,
                                zv::spoolReservationId};

// ---- fault injection (see the top of this file)
struct SpoolFault {
    std::string op;
    long after = 0;
    long count = 0;
};
std::mutex g_fault_m;
std::vector<SpoolFault> g_faults;

int spoolFault(const char* operation) {
    std::lock_guard<std::mutex> g(g_fault_m);
    for (SpoolFault& f : g_faults) {
        if (f.count <= 0 || f.op != operation) continue;
        if (f.after > 0) {
            --f.after;
            return 0;
        }
        --f.count;
        return 1;
    }
    return 0;
}

void installSpoolFault() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* v = std::getenv("ZV_SPOOL_FAULT");
        if (!v || !*v) return;
        std::string all(v);
        std::lock_guard<std::mutex> g(g_fault_m);
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(',', at);
            if (end == std::string::npos) end = all.size();
            std::string s = all.substr(at, end - at);
            at = end + 1;
            size_t c1 = s.find(':');
            SpoolFault f;
            f.op = s.substr(0, c1);
            f.after = c1 == std::string::npos ? 0 : std::strtol(s.c_str() + c1 + 1, nullptr, 10);
            size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
            f.count = c2 == std::string::npos ? 1 : std::strtol(s.c_str() + c2 + 1, nullptr, 10);
            dprintfx(D_ALWAYS, "Spool fault injection: %s fails %ld time(s) after %ld call(s).\n",
                     f.op.c_str(), f.count, f.after);
            g_faults.push_back(f);
        }
        zv::SpoolDb::setFaultHook(&spoolFault);
    });
}

}  // namespace

void clearSpoolFaults() {
    std::lock_guard<std::mutex> g(g_fault_m);
    if (g_faults.empty()) return;
    g_faults.clear();
    dprintfx(D_ALWAYS, "Spool fault injection: cleared.\n");
}

namespace {

Job* asJob(Context* c) { return dynamic_cast<Job*>(c); }
Step* asStep(Context* c) { return dynamic_cast<Step*>(c); }

}  // namespace

class DaemonSpoolHost : public SpoolHost, public HistoryHost {
public:
    explicit DaemonSpoolHost(ZmDaemon* d) : d_(d) {}

    // ---- SpoolHost
    string spoolDirectory() override { return d_->spoolDirectory(); }
    std::vector<string> administrators() override { return d_->administrators(); }
    string localMachineName() override { return ZvNetProcess::localHostName(); }
    int scheddState() override { return d_->state(); }
    bool drainedBeforeSpoolError() override { return d_->drainedBeforeSpoolError(); }
    void queueLocalDrain() override { startStateCommand(true); }
    void queueLocalResume() override { startStateCommand(false); }
    void exitDaemon(int code) override { d_->exit(code); }
    void doScanQueueJob(Context* job) override {
        Job* j = asJob(job);
        if (!j) {
            if (job) job->deallocate();
            return;
        }
        j->get_ref("ZmDaemon::readJobQueue");
        dprintfx(D_JOBQUEUE, "readJobQueue: Job %s read from the spool with %d step(s).\n", j->id().c_str(),
                 j->stepCount());
        d_->doScanQueueJob(j);
        j->rel_ref("ZmDaemon::readJobQueue");
    }
    void requeueAllSteps() override {
        d_->requeueAllSteps();
        if (!dprintf_flag_is_set(D_JOBQUEUE)) return;
        d_->forEachStep([](ScheddStep* e) {
            dprintfx(D_JOBQUEUE, "requeueAllSteps: Step %s is %s.\n", e->stepId.c_str(),
                     e->step->stateName());
        });
    }
    Semaphore& reservationTreeLock() override { return d_->reservations().treeLock(); }
    int reservationFromSpool(Context* reservation) override {
        // Into the tree (the reading holds its lock); the tree keeps the reference.
        auto* r = dynamic_cast<Reservation*>(reservation);
        if (!r) {
            reservation->deallocate();
            return 0;
        }
        dprintfx(D_RESERVATION, "RES: reservation %s read from the spool.\n", r->id.c_str());
        r->get_ref("ZmDaemon::readReservationQueue");
        d_->reservations().insert(r);
        return 0;
    }
    string jobId(Context* job) override {
        Job* j = asJob(job);
        return j ? j->id() : string("");
    }
    string stepId(Context* step) override {
        Step* s = asStep(step);
        return s ? s->id() : string("");
    }
    bool jobRecurring(Context* job) override {
        Job* j = asJob(job);
        Step* first = j ? j->getFirstStep() : nullptr;
        return first && first->recurring_ == 1;
    }
    Context* findStep(Context* step) override {
        Step* s = asStep(step);
        return s ? d_->findStep(s->id(), "ZmDaemon::clearSpoolDirectory") : nullptr;
    }
    Semaphore& executableLock(Context* entry) override {
        return static_cast<ScheddStep*>(entry)->step->executableLock();
    }
    void releaseStep(Context* entry) override {
        static_cast<ScheddStep*>(entry)->rel_stepRef("ZmDaemon::clearSpoolDirectory");
    }
    void deleteClusterFiles(Context* job) override {
        auto* j = dynamic_cast<ZmJob*>(asJob(job));
        if (!j) return;
        string msg;
        if (j->deleteClusterFiles(msg) != 0)
            dprintfx(D_ALWAYS,
                     "CLEAR_SPOOL: Job %s: the copies of its cluster files were not all deleted: %s",
                     jobId(job).c_str(), msg.c_str());
    }
    int stepState(Context* step) override {
        Step* s = asStep(step);
        return s ? s->state() : 0;
    }
    int stepPreviousState(Context* step) override {
        Step* s = asStep(step);
        return s ? s->priorState() : 0;
    }
    const char* stateName(int state) override { return Step::stateName(state); }
    void shiftStepState(Context* step, int state) override {
        Step* s = asStep(step);
        if (!s) return;
        s->setState(state);
        s->recorded_state_ = s->state();
    }

    // ---- HistoryHost
    bool shuttingDown() override { return d_->shuttingDown(); }
    string historyPermission() override {
        ZvConfig* c = d_->configuration();
        return c ? c->global("HISTORY_PERMISSION") : string("");
    }
    bool accountingEnabled(int bit) override { return (d_->accountingFlags() & bit) != 0; }
    void disableAccounting(int bit) override { d_->setAccounting(bit, false); }
    string jobName(Context* job) override {
        Job* j = asJob(job);
        return j ? j->name() : string("");
    }
    void setHistoryMark(Context* step, int mark) override {
        if (Step* s = asStep(step)) s->history_written_ = mark;
    }
    string reservationId(Context* r) override { return zv::spoolReservationId(r); }
    // One line per occurrence to record ("occurrence -1": the whole reservation).
    std::vector<string> reservationHistory(Context* c) override {
        std::vector<string> out;
        auto* r = dynamic_cast<Reservation*>(c);
        if (!r) return out;
        for (int o : r->occurrences_to_record) {
            char line[512];
            std::snprintf(line, sizeof line, "%s!%d!%s!%lld!%d!%lld\n", r->id.c_str(), o, r->owner.c_str(),
                          o < 0 ? r->start_time : r->timeAtIndex(o), r->duration, r->actual_end_time);
            out.push_back(string(line));
        }
        return out;
    }

private:
    // DrainLocalScheddCommand (45) or ResumeLocalScheddCommand (46) to this daemon's
    // own stream port: the queue only takes it (store operations raise it with step
    // and tree locks held); its inbound side runs it like the master's drain and resume.
    void startStateCommand(bool drain) {
        queueLocalScheddCommand(d_, drain ? CMD_DrainSchedd : CMD_ResumeSchedd);
    }
    ZmDaemon* d_;
};

// ---- the daemon's members

void ZmDaemon::initSpool() {
    JobQueue::setModel(&kSpoolModel);
    spool_host_ = new DaemonSpoolHost(this);
    spool_ = std::make_unique<ScheddSpool>(spool_host_, &job_queue_timer_);
    fair_share_.create(&spool_->fairShareQueue);
}

void ZmDaemon::finishSpool() {
    closeHistoryFiles();
    spool_.reset();
    fair_share_.destroy();
    delete spool_host_;
    spool_host_ = nullptr;
}

// A store whose database file is there but cannot be opened is a store that
// cannot be read (SCHEDD_EXIT_SPOOL_READ); one that cannot be made at all is an
// error of the start-up (the caller exits SCHEDD_EXIT_SPOOL_CREATE).
ZvError* ZmDaemon::openStore(const char* name, const char* what, ZvError* (ScheddSpool::*create)()) {
    // A store that was made before has its database or at least its descriptor.
    string base = spoolDirectory() + "/" + name;
    bool existed =
        ::access((base + ".pag").c_str(), F_OK) == 0 || ::access((base + ".dir").c_str(), F_OK) == 0;
    ZvError* err = ((*spool_).*create)();
    if (!err || !existed) return err;
    err->explain(D_ALWAYS);
    delete err;
    dprintfx(
        D_ALWAYS,
        "SPOOL ERROR: failed to read %s data from spool due to spool error. This process will exit now.\n",
        what);
    this->exit(SCHEDD_EXIT_SPOOL_READ);
    return nullptr;
}

ZvError* ZmDaemon::createReservationQueue() {
    installSpoolFault();
    return openStore("reservation_queue", "reservation", &ScheddSpool::createReservationQueue);
}

ZvError* ZmDaemon::createJobQueue() { return openStore("job_queue", "job", &ScheddSpool::createJobQueue); }

ZvError* ZmDaemon::createFairShareQueue() {
    return openStore("fair_share_queue", "fairshare", &ScheddSpool::createFairShareQueue);
}

int ZmDaemon::readReservationQueue() {
    spool_->readReservationQueue();
    return 0;
}

int ZmDaemon::readJobQueue() {
    spool_->readJobQueue();
    return 0;
}

int ZmDaemon::readFairShareQueue() { return fair_share_.readQueue(); }

void ZmDaemon::checkSpool(ZmDaemon* d) {
    if (d && d->spool_) d->spool_->checkSpool();
}

bool ZmDaemon::spoolError() { return spool_ && spool_->spoolError(); }

void ZmDaemon::closeSpoolStores(const char* caller) {
    dprintfx(D_FULLDEBUG, "%s: closing the spool stores.\n", caller);
    if (spool_) spool_->closeStores();
}

void ZmDaemon::setJobQueueTimer(int compression, int ms) {
    job_queue_timer_.compress_threshold = compression < 10 ? 10 : compression > 90 ? 90 : compression;
    job_queue_timer_.update_interval(ms);
}

string ZmDaemon::historyPath() {
    string p = configString("HISTORY");
    return p.length() ? p : spoolDirectory() + "/history";
}

string ZmDaemon::reservationHistoryPath() {
    string p = configString("RESERVATION_HISTORY");
    return p.length() ? p : spoolDirectory() + "/reservation_history";
}

namespace {
constexpr const char* kJobHistoryLock = "Job History File Lock";
constexpr const char* kReservationHistoryLock = "Reservation History File Lock";

// A new history file on path, opened under its lock: a file that cannot be opened shows
// now, in the log, rather than when the first record is due.
template <class F>
F* openedHistoryFile(HistoryHost* host, string path, const char* lockName) {
    F* f = new F(host, path);
    ZV_WRITE_LOCK(f->lock, lockName);
    f->open();
    ZV_UNLOCK(f->lock, lockName);
    return f;
}
}  // namespace

int ZmDaemon::accountingSetting() {
    ZvConfig* c = configuration();
    if (!c) return 0x1 | 0x8;
    int flags = 0;
    for (const string& w : c->listValue(c->cluster(), "ACCOUNTING")) {
        if (strcasecmp(w.c_str(), "jobs") == 0)
            flags |= 0x1;
        else if (strcasecmp(w.c_str(), "reservations") == 0)
            flags |= 0x8;
        else if (strcasecmp(w.c_str(), "none") != 0)
            dprintfx(D_ALWAYS, "%s: ACCOUNTING: unknown word \"%s\" ignored.\n", myName(), w.c_str());
    }
    return flags;
}

void ZmDaemon::reopenHistoryFiles() {
    // The switches come from the configuration at every set-up: a reconfiguration turns
    // accounting that a write failure (or an administrator) switched off on again.
    int flags = accountingSetting();
    job_accounting = (flags & 0x1) != 0;
    reservation_accounting = (flags & 0x8) != 0;
    // A new file goes into each slot; appenders that hold the old one finish with it.
    job_history_.replace(job_accounting.load()
                             ? openedHistoryFile<JobHistoryFile>(spool_host_, historyPath(), kJobHistoryLock)
                             : nullptr,
                         kJobHistoryLock);
    reservation_history_.replace(reservation_accounting.load()
                                     ? openedHistoryFile<ReservationHistoryFile>(
                                           spool_host_, reservationHistoryPath(), kReservationHistoryLock)
                                     : nullptr,
                                 kReservationHistoryLock);
}

void ZmDaemon::closeHistoryFiles() {
    job_history_.replace(nullptr, kJobHistoryLock);
    reservation_history_.replace(nullptr, kReservationHistoryLock);
}

void ZmDaemon::setAccounting(int bit, bool on) {
    if (bit & 0x1) job_accounting = on;
    if (bit & 0x8) reservation_accounting = on;
}

void ZmDaemon::updateFairShare(const char* caller) { fair_share_.updateAll(caller); }

void ZmDaemon::takeFairShareData(ScheddStep* e) { fair_share_.takeCompleted(e); }

void ZmDaemon::addFairShareData(ScheddStep*) {
    fair_share_.updateAll("void ZmDaemon::addFairShareData(ScheddStep*)");
}

// ---- spool and history calls of the state machine

void ZmDaemon::storeStep(ScheddStep* entry) {
    if (!entry || !spool_) return;
    spool_->preserveStep(entry->step);
}

void ZmDaemon::storeCompleteStepStatus(Step* step, int state) {
    if (step && spool_ && !spool_->storeCompleteStepStatus(step, state)) markUnsavedEnd(step);
}

void ZmDaemon::appendHistory(ScheddStep* entry) {
    if (!entry) return;
    std::shared_ptr<JobHistoryFile> f = job_history_.get();
    if (f && f->acctEnabled()) f->append(entry->step);
}

int ZmDaemon::nextJobNumber() { return spool_ && spool_->jobQueue ? spool_->jobQueue->getCluster() : -1; }

void ZmDaemon::clearSpoolDirectory(Job* job, int mode) {
    if (spool_) spool_->clearSpoolDirectory(job, mode);
}

void ZmDaemon::terminateJob(Job* job) {
    if (!job) return;
    dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s is terminating.\n", job->id().c_str());
    job->get_ref("ZmDaemon::terminateJob");
    // Each step's record is in the history file (and on disk) before the job leaves the
    // spool; the owner's credential-fetch processes of its steps end now.
    for (Step* s = job->getFirstStep(); s; s = job->getNextStep(s)) {
        ScheddStep* e = findStep(s->id(), "ZmDaemon::terminateJob");
        if (!e) continue;
        e->Lock("ZmDaemon::terminateJob");
        if ((accountingFlags() & 0x1) && !s->history_written_) appendHistory(e);
        s->leaving_queue_ = true;
        e->endProxy();
        e->UnLock("ZmDaemon::terminateJob");
        e->rel_stepRef("ZmDaemon::terminateJob");
    }
    // A batch job whose steps have all ended, their history on disk, leaves without a
    // sync of its own: the store's next sync takes the departure along, and were it
    // lost, the start-up pass would find the ended job and end it again.
    bool ended = !job->isInteractive();
    for (Step* s = job->getFirstStep(); s && ended; s = job->getNextStep(s)) {
        int st = s->state();
        ended = (st == Step::COMPLETED || st == Step::REMOVED || st == Step::NOTRUN) &&
                (s->history_written_ || !(accountingFlags() & 0x1));
    }
    JobQueue* q = spool_ ? spool_->jobQueue : nullptr;
    if (q && (ended ? q->terminateDeferred(*job) : q->terminate(*job)) < 0) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Cannot remove job %s from the job queue.\n", job->id().c_str());
        markUnterminated(job);
    }
    deleteJob(job);
    job->rel_ref("ZmDaemon::terminateJob");
}
