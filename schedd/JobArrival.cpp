// GetJobid (30) and JobArrived (34): the scheduler's side of a submission.
#include "JobArrival.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "EntryQuestions.h"
#include "HeldStep.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "cmds/JobCmds.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Cluster.h"
#include "model/Job.h"
#include "route/Element.h"
#include "store/JobQueue.h"
#include "stream/ZvStream.h"
#include "sync/Ref.h"
#include "sync/Thread.h"

namespace {

const char* const kArrived = "void ZmDaemon::jobArrivedFromSubmit(ZvStream&)";

// One XDR int and the end of the record; 1 sent.
int answer(ZvStream& s, int n) {
    s.encode();
    return s.route(n) && s.endofrecord(TRUE) ? 1 : 0;
}

bool fileExists(const string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The daemon's global thread control, held only where an arrival changes the
// daemon's trees and queues (once, for the insert of a job of this cluster): the
// decode, the checks, the answers, the files from the network, the commits and the
// announcement run without it, so that arrivals on other connections go on
// meanwhile and their commits are made together.
class WithControl {
public:
    WithControl() : had_(Thread::holdsControl() != 0) {
        if (!had_) Thread::gainControl();
    }
    ~WithControl() {
        if (!had_) Thread::loseControl();
    }
    WithControl(const WithControl&) = delete;
    WithControl& operator=(const WithControl&) = delete;

private:
    bool had_;
};

// The next job number. Numbers are reserved in the job queue a block at a time and
// handed out from memory, so that a submission does not wait for a commit of its
// own; numbers reserved but not handed out before the daemon ends are skipped,
// never given twice.
constexpr int kNumberBlock = 64;

int drawJobNumber(JobQueue* queue) {
    static std::mutex m;
    static JobQueue* from = nullptr;
    static long long next = 0, end = 0;
    std::lock_guard<std::mutex> g(m);
    if (queue != from || next >= end) {
        int first = queue->getClusters(kNumberBlock);
        if (first < 0) return -1;
        from = queue;
        next = first;
        end = static_cast<long long>(first) + kNumberBlock;
    }
    return static_cast<int>(next++);
}

// The job leaves for good: its spool files, its history, the job queue and the trees.
void endJob(ZmDaemon& d, Job* job) {
    WithControl c;
    ScheddJob* je = d.findJob(job->id());
    if (je) je->Lock(kArrived);
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job);
    if (je) {
        je->UnLock(kArrived);
        je->rel_ref(kArrived);
    }
}

}  // namespace

// ---- GetJobid

void GetJobidInboundTransaction::set_thread_control() { zv_lose_control(); }

void GetJobidInboundTransaction::do_command() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    int state = d.state();
    bool drained = state == ZmDaemon::SCHEDD_DRAINED || state == ZmDaemon::SCHEDD_DRAINING;
    string host = drained ? string("Drained") : d.localHostName();
    int number = -1;
    if (!drained) {
        JobQueue* queue = d.spool().jobQueue;
        number = queue ? drawJobNumber(queue) : -1;
        if (number == -1) dprintfx(D_ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
    }
    stream->encode();
    if (!stream->route(host)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
        result = 0;
        return;
    }
    if (!stream->route(number) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
        result = 0;
        return;
    }
    if (drained) {
        dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
    } else {
        dprintfx(D_JOB, "GET_JOBID: Returned jobid %d.\n", number);
        dprintfx(D_TRANSARRIVAL, "@@@ GetJobid jobid %d\n", number);
    }
}

// ---- JobArrived

void JobArrivedInboundTransaction::set_thread_control() { zv_lose_control(); }

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ JobArrived\n");
    result =
        jobArrivedFromSubmit(*ZmDaemon::of(opaque), *stream, static_cast<int>(stream->route_flag & 0xffffff));
}

int ForwardRemoteJobInboundTransaction::commandFilter() {
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvConfig* c = d.configuration();
    if (c)
        for (ZvStanza* st : c->stanzas(ZV_MachineType))
            if (!st->isDefault() && d.machineIs(peer, st->name().c_str()) && c->boolValue(st, "SCHEDD_HOST"))
                return 0;
    dprintfx(D_ALWAYS, "ForwardRemoteJob: %s is not a scheduler host of this cluster; the job is refused.\n",
             peer ? peer->name().c_str() : "?");
    return 1;
}

void ForwardRemoteJobInboundTransaction::do_command() {
    dprintfx(D_TRANSARRIVAL, "@@@ ForwardRemoteJob\n");
    result = jobArrivedFromSubmit(*ZmDaemon::of(opaque), *stream, CMD_ForwardRemoteJobCmd);
}

namespace {

bool rootJobsAllowed() {
    const char* v = std::getenv("ZV_ROOT_JOBS");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace

string submitRefusal(ZmDaemon& d, ZvStream& s, Job* job, bool forwarded) {
    Credential* c = job->credential();
    if (!s.peer_authenticated) return "the connection is not authenticated";
    if (!c) return "the job carries no credential";
    ZvPasswd pw;
    const uid_t who = forwarded ? static_cast<uid_t>(c->uid) : static_cast<uid_t>(s.peer_uid);
    if (c->uid < 0 || getpwuid_zv(who, pw) != 0) return "the submitting user is unknown on this machine";
    if (forwarded && !(c->user_name == pw.name))
        return string("the owner ") + c->user_name + " is not the user of uid " + string(c->uid) + " here";
    if (!forwarded && (static_cast<unsigned>(c->uid) != s.peer_uid || !(c->user_name == pw.name)))
        return string("the owner ") + c->user_name + " (uid " + string(c->uid) +
               ") is not the submitting user " + pw.name + " (uid " + string(static_cast<int>(s.peer_uid)) +
               ")";
    // No node runs a job for root (its starter refuses it): it is refused here, once,
    // rather than rejected by every node. ZV_ROOT_JOBS=1 in the scheduler's
    // environment lets such jobs in for tests and benchmarks that submit as root.
    if (c->uid == 0 && !rootJobsAllowed())
        return "jobs of root (uid 0) are not run; submit the job as its user";
    // The job runs with these groups: only the user's own.
    std::vector<gid_t> mine = groupsOf(pw.name.c_str(), pw.gid);
    auto own = [&](int g) {
        return g >= 0 && std::find(mine.begin(), mine.end(), static_cast<gid_t>(g)) != mine.end();
    };
    if (!own(c->gid)) return string("the group ") + string(c->gid) + " is not one of the user's groups";
    for (int g : c->groups)
        if (!own(g)) return string("the group ") + string(g) + " is not one of the user's groups";
    if (job->stepCount() < 1) return "the job has no steps";
    if (!job->isInteractive() && job->num_executables_ > job->stepCount())
        return "the job announces more executables than it has steps";
    // The spool names come from the job queue key: they must be free.
    int key = job->queue_key_;
    if (key < 0) return "the job queue key is negative";
    if (d.queueKeyHeld(key)) return string("the job queue key ") + string(key) + " is held by a queued job";
    string spool = d.spoolDirectory();
    if (fileExists(ScheddSpool::jcfName(spool, key)) ||
        fileExists(ScheddSpool::executableName(spool, key, 0)))
        return string("spool files of the job queue key ") + string(key) + " exist";
    return string();
}

string classRefusal(Job* job, ZvConfig* config) {
    string why;
    for (Step* st = job->getFirstStep(); st; st = job->getNextStep(st)) {
        auto* z = dynamic_cast<ZmStep*>(st);
        if (!z) continue;
        StepVars* v = z->stepVars();
        if (!z->knownClass(why, config)) return why;
        if (v && v->isScaleAcross() && !z->validClass(why, config)) return why;
        if (!z->validWallClockLimit(why, config)) return why;
    }
    for (Step* st = job->getFirstStep(); st; st = job->getNextStep(st))
        if (auto* z = dynamic_cast<ZmStep*>(st)) z->applyClassDefaultResources(config);
    return why;
}

int jobArrivedFromSubmit(ZmDaemon& d, ZvStream& s, int command) {
    // ForwardRemoteJob comes with the thread control: it is taken where it is needed.
    Thread::loseControl();
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Receiving job from request.\n");
    s.decode();
    Element* e = nullptr;
    Job* decoded = nullptr;
    if (Element::route_decode(s, e) && e) decoded = dynamic_cast<Job*>(e);
    if (!decoded) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
        if (e) e->deallocate();
        return 0;
    }
    zv::Ref<Job> job(decoded, kArrived);
    dprintfx(D_TRANSARRIVAL, "@@@ JOB_ARRIVED from zvsubmit jobid %d sched %s\n", job->number_,
             job->schedd_host_.c_str());

    // The one failure exit. A job that went in leaves again (its entries' holds go
    // first, the first step's before the job's); the peer hears 0 before the job's
    // hold goes while the job is not in, after it otherwise, and nothing when the
    // stream failed. End: the stream may be out of step, the connection ends (0).
    enum class Reply { None, Refuse, RefuseAndEnd };
    bool inserted = false;
    HeldStep first;
    zv::Ref<ScheddJob> je;
    // The job's entry while the job is stored (see below).
    zv::Ref<ScheddJob> entry;
    auto fail = [&](Reply reply) {
        int sent = 0;
        if (!inserted && reply != Reply::None) sent = answer(s, 0);
        first.release();
        je.reset();
        entry.reset();
        if (inserted) endJob(d, job.get());
        job.reset();
        if (inserted && reply != Reply::None) sent = answer(s, 0);
        return reply == Reply::RefuseAndEnd ? 0 : sent;
    };

    // Security validation: the owner is the user the connection authenticated.
    string why = submitRefusal(d, s, job.get(), command == CMD_ForwardRemoteJobCmd);
    if (why.length() > 0) {
        Credential* c = job->credential();
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d failed security validation. Owner is %s\n",
                 job->schedd_host_.c_str(), job->number_, c ? c->user_name.c_str() : "");
        dprintfx(D_ALWAYS, "JOB_ARRIVED: %s.\n", why.c_str());
        return fail(Reply::Refuse);
    }
    // The class checks of every step; a refused job is told after its files, with
    // the reason (the second answer 2 and the text), and the class defaults go to the
    // steps of a job that passes.
    string classWhy = command == CMD_JobArrived ? classRefusal(job.get(), d.configuration()) : string();
    if (classWhy.length() > 0) {
        dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s is refused: %s\n", job->id().c_str(), classWhy.c_str());
        if (job->isInteractive()) return fail(Reply::Refuse);
    }
    // The job is written with its files, just before the second answer (one commit
    // for the record and the kept files, made with the concurrent arrivals'). A job
    // queue that fails refuses the job here, before anything is received.
    JobQueue* queue = d.spool().jobQueue;
    dprintfx(D_JOBQUEUE, "(%s)Writing to job Q\n", kArrived);
    if (!queue || queue->error()) {
        dprintfx(D_ALWAYS,
                 "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
                 job->id().c_str());
        return fail(Reply::Refuse);
    }
    {
        WithControl c;
        if (d.insertJob(job.get(), 0) != 0) {
            dprintfx(D_ALWAYS,
                     "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
                     job->schedd_host_.c_str(), job->number_);
            return fail(Reply::Refuse);
        }
        inserted = true;
        // The job keeps the credential it was submitted under. It is set before the
        // one store of the job, so an acknowledged job is on disk with it (no
        // credentials are exported to take over later, which would store it again).
        if (command == CMD_JobArrived && job->credential()) {
            job->submittingCredential(*job->credential());
            dprintfx(D_JOBQUEUE, "(%s)Spooling credentials\n", kArrived);
        }
    }
    if (!answer(s, 1)) return fail(Reply::None);

    string spool = d.spoolDirectory();
    // The job is in the tree: readers there (the central manager's job list) encode
    // it under its lock while this arrival encodes it for the spool.
    entry = zv::Ref<ScheddJob>::adopt(d.findJob(job->id()), kArrived);
    if (!job->isInteractive()) {
        bool ok = true;
        SubmitSpool::ArrivalFiles files;
        s.decode();
        s.skiprecord();
        if (!SubmitSpool::receiveSubmitExecutables(s, job.get(), spool, files)) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive executables from request.\n");
            ok = false;
        }
        if (ok && s.peer_version > 99) {
            int flag = 0;
            s.decode();
            if (!s.skiprecord() || !s.route(flag)) {
                dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive JCF flag from request.\n");
                ok = false;
            } else if (flag != 0) {
                dprintfx(D_MUSTER, "(VIDURU)JOB_ARRIVED: Receiving users JCF.\n");
                s.skiprecord();
                if (!SubmitSpool::receiveSubmitUsersJCF(s, job.get(), spool, files)) {
                    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive users JCF from request.\n");
                    ok = false;
                }
            }
        }
        if (ok && classWhy.length() > 0) {
            files.discard();
            fail(Reply::None);
            s.encode();
            int two = 2;
            return s.route(two) && s.route(classWhy) && s.endofrecord(TRUE) ? 1 : 0;
        }
        ok = ok && files.commit(queue, job.get(), entry.get());
        if (!ok) {
            files.discard();
            return fail(Reply::RefuseAndEnd);
        }
    } else {
        long long now = ::time(nullptr);
        for (Step* st = job->getFirstStep(); st; st = job->getNextStep(st)) st->start_time_ = now;
        if (!SubmitSpool::storeArrival(queue, job.get(), {}, true, entry.get())) return fail(Reply::Refuse);
    }
    entry.reset();

    // A job of this cluster is announced without the thread control: the job tree,
    // the step and the central manager's queue have locks of their own, and the job
    // was complete in the tree since its insert. A job for another cluster is routed
    // under it, taken before the step's lock as everywhere.
    ClusterInfo* info = job->clusterInfo();
    const bool routed = info && (info->metric_request || !info->requested_clusters.empty());
    std::optional<WithControl> c;
    if (routed) c.emplace();
    Step* firstStep = job->getFirstStep();
    if (firstStep) first = HeldStep(d, firstStep, kArrived);
    if (!first) {
        dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
                 kArrived, firstStep ? firstStep->id().c_str() : "", job->id().c_str());
        return fail(Reply::Refuse);
    }
    je = zv::Ref<ScheddJob>::adopt(d.findJob(job->id()), kArrived);
    first.lock({D_RESERVATION, "AR: %s: step %s is locked.\n", "AR: %s: step %s is unlocked.\n"});
    if (!je) {
        dprintfx(
            D_ALWAYS,
            "Unable to find recently arrived job %s[%s] in job tree. No further processing will occur.\n",
            job->id().c_str(), job->name().c_str());
        return fail(Reply::Refuse);
    }
    if (!answer(s, 1)) return fail(Reply::None);
    // A job for another cluster is sent (or forwarded) on, not announced here.
    if (routed) {
        string why;
        int rc = info->metric_request ? d.multiclusterPart().processClusterMetric(je.get(), why)
                                      : d.multiclusterPart().routeSubmittedJob(je.get(), why);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "JOB_ARRIVED: %s", why.c_str());
            d.multiclusterPart().submitReturnData(job.get(), 1, 1, info->move_flag == 1 ? 143 : 34, -1, why);
            fail(Reply::None);
            return 1;
        }
    } else if (isLocalJob(job.get())) {
        d.managers().jobArrived(je.get(), firstStep->stepRare().reservation_id == "MAKERES");
    }
    // Done: the job entry's hold goes before the first step's.
    je.reset();
    first.release();
    job.reset();
    return 1;
}
