// Dispatch of a step: JobStart from the central manager, the step's start, and the
// start orders down the node tree with their failure report.
#include "TreeDispatch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "CmReports.h"
#include "EntryQuestions.h"
#include "ResMgrEvents.h"
#include "Spool.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "cmds/ClusterCmds.h"
#include "model/Job.h"
#include "net/Hierarchical.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"
#include "sync/Thread.h"

std::atomic<ScheddDispatch*> ScheddDispatch::forRecords_{nullptr};

namespace {

// Set while a JobStart of this thread starts its step: the step's Pending store is
// committed without waiting, and its start orders wait for the sync instead.
thread_local bool t_startSyncsFirst = false;

int startStdThread(void (*fn)(void*), void* arg) {
    try {
        std::thread(fn, arg).detach();
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

int (*ScheddDispatch::startThread)(void (*)(void*), void*) = startStdThread;

string zvDispatchTime(long long t) {
    if (t == 0) return string("UNKNOWN");
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    struct tm tmv;
    localtime_r(&tt, &tmv);
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
    return string(buf);
}

// ---- payloads

ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (step_) step_->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
}

void ScheddJobStartOrder::setStep(ZmStep* s) {
    if (s) s->get_ref("void ScheddJobStartOrder::setStep(ZmStep*)");
    if (step_) step_->rel_ref("void ScheddJobStartOrder::setStep(ZmStep*)");
    step_ = s;
    setJob(s ? s->job() : nullptr);
    stepId = s ? s->id() : string("");
}

int ScheddJobStartOrder::encode(ZvStream& s) {
    static const char* const fn = "virtual int ScheddJobStartOrder::encode(ZvStream&)";
    if (step_ && (zv::stepVarFlags(step_) & StepVars::SV_SCALE_ACROSS) && clusterName.length()) {
        // The scale-across blocks of that cluster, copied under the step's read lock.
        step_->contextReadLock(s);
        ZmStep::cursor_t c = nullptr;
        if (step_->stepCluster(clusterName, c)) {
            if (ZmClusterAttribute* a = step_->clusterAttribute(c)) {
                dprintfx(D_MUSTER, "%s: Routing buffers for scale across step %s.\n", fn, stepId.c_str());
                scaleAcrossDataPresent[0] = !a->job_map.empty();
                scaleAcrossDataPresent[1] = !a->credential_map.empty();
                scaleAcrossData[0] = a->job_map;
                scaleAcrossData[1] = a->credential_map;
            }
        }
        step_->contextUnLock(s);
    }
    return JobStartOrder::encode(s);
}

HeldStep failedMessageStep(const string& stepId, const char* tag, const char* notFound,
                           const char* releaseTag) {
    ScheddDispatch* d = ScheddDispatch::forRecords();
    if (!d) return HeldStep();
    HeldStep e(d->jobTree(), stepId, tag, tag, releaseTag);
    if (!e) dprintfx(D_ALWAYS, notFound, stepId.c_str());
    return e;
}

ZvMachine* failedMachine(HierarchicalData& message, int i, string& name, int& code, const char* notFound) {
    code = message.getErrorMachine(i, name);
    ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::find_machine(name.c_str()));
    if (!m) dprintfx(D_ALWAYS, notFound, name.c_str());
    return m;
}

void ScheddJobStartOrder::reportFailure() {
    static const char* const tag = "HierarchicalJobStartFailed";
    HeldStep e = failedMessageStep(stepId, tag, "The schedd Step is not found for the step (%s).\n");
    if (!e) return;
    ScheddCore* d = &ScheddDispatch::forRecords()->jobTree();
    if (!e->step) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", stepId.c_str());
        return;
    }
    struct Failed {
        string name;
        ZvMachine* machine;
        int code;
    };
    std::vector<Failed> failed;
    bool refused = false;  // a node took the order and could not start it
    for (int i = 0; i < errorCount(); ++i) {
        string name;
        int code = 0;
        ZvMachine* m =
            failedMachine(*this, i, name, code, "The Machine object for machine(%s) is NOT found.\n");
        if (!m) continue;
        failed.push_back({name, m, code});
        refused = refused || !(code & HIC_ERR_UNREACHABLE);
    }
    // Machines that could not be reached wait for the next delivery while there is
    // one; otherwise (or when the step is rejected anyway) they are reset.
    bool retry = !refused && delivery <= ScheddDispatch::kStartOrderRetries;
    std::vector<string> again;
    const Failed* gaveUp = nullptr;
    e.lock();
    for (const Failed& f : failed) {
        if (!(f.code & HIC_ERR_UNREACHABLE)) continue;
        Status* st = e->step->getStatus(f.machine);
        if (!st) continue;
        if (retry) {
            again.push_back(f.name);
            continue;
        }
        st->state(Status::IDLE);
        if (!refused && !gaveUp) gaveUp = &f;
    }
    if (!again.empty()) {
        dprintfx(
            D_ALWAYS,
            "JOB_START: Step %s cannot reach the node daemon on %s (%s); the start order goes again in %d ms "
            "(delivery %d of %d).\n",
            stepId.c_str(), again[0].c_str(), hicErrorString(HIC_ERR_UNREACHABLE),
            ScheddDispatch::kStartOrderRetryMs, delivery + 1, ScheddDispatch::kStartOrderRetries + 1);
        ScheddDispatch::forRecords()->hierarchicalJobStart(e.get(), e->step, again, value, nullptr,
                                                           delivery + 1);
    }
    e.unlock();
    for (const Failed& f : failed) {
        if (f.code & HIC_ERR_UNREACHABLE) continue;
        const char* text = hicErrorString(f.code);
        dprintfx(D_JOB, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", stepId.c_str(),
                 text, f.name.c_str());
        char reason[1024];
        std::snprintf(reason, sizeof reason, "Hierarchical Job Start error (%s) for Job (%s) on (%s).\n",
                      text, stepId.c_str(), f.name.c_str());
        d->forceReject(e.get(), f.machine, string(reason));
        break;
    }
    if (gaveUp) {
        char reason[1024];
        std::snprintf(reason, sizeof reason, "Step %s failed to send job to Startd on %s %d times.",
                      stepId.c_str(), gaveUp->name.c_str(), delivery);
        dprintfx(D_ALWAYS, "JOB_START: %s\n", reason);
        dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", stepId.c_str());
        d->forceReject(e.get(), gaveUp->machine, string(reason));
    }
}

void ScheddJobStartOrder::notSent(ZmDaemon& d) {
    ScheddStep* e = d.findStep(stepId, "ScheddJobStartOrder::notSent");
    if (!e) return;
    if (e->step) {
        for (int i = 0; i < errorCount(); ++i) {
            string name;
            getErrorMachine(i, name);
            ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::find_machine(name.c_str()));
            if (Status* st = m ? e->step->getStatus(m) : nullptr) st->state(Status::IDLE);
        }
        // The start did not happen: the step goes back to Idle and the central manager
        // hears it vacated, so it frees the machines it booked.
        d.managerLiaison().tellCM(e, Step::VACATED);
        d.requeueStep(e, Step::IDLE);
    }
    e->rel_stepRef("ScheddJobStartOrder::notSent");
}

void ScheddMasterPort::reportFailure() {
    static const char* const tag = "MasterPortFailed";
    HeldStep e = failedMessageStep(stepId, tag, "The schedd Step is not found for the step (%s).\n");
    if (!e) return;
    ScheddCore* d = &ScheddDispatch::forRecords()->jobTree();
    for (int i = 0; e->step && i < errorCount(); ++i) {
        string name;
        int code = 0;
        ZvMachine* m =
            failedMachine(*this, i, name, code, "The Machine object for machine(%s) is NOT found.\n");
        if (!m || (code & HIC_ERR_UNREACHABLE)) continue;
        char reason[1024];
        std::snprintf(
            reason, sizeof reason,
            "Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on (%s).\n",
            stepId.c_str(), hicErrorString(code), name.c_str());
        d->forceReject(e.get(), m, string(reason));
        break;
    }
}

// ---- ScheddDispatch

ScheddDispatch::ScheddDispatch(ZmDaemon& d) : d_(d) {}

ScheddDispatch::~ScheddDispatch() {
    ScheddDispatch* self = this;
    forRecords_.compare_exchange_strong(self, nullptr);
}

ScheddCore& ScheddDispatch::jobTree() const { return d_; }

void ScheddDispatch::installFactories() {
    JobStartOrder::_allocFcn = ScheddJobStartOrder::allocScheddJobStartOrder;
    HierJobCmd::_allocFcn = ScheddJobCmd::allocScheddJobCmd;
    HierMasterPort::_allocFcn = ScheddMasterPort::allocScheddMasterPort;
    zv::registerTreePayloads();
}

HierarchicalCommunique* ScheddDispatch::newCommunique(int mode) {
    auto* c = new HierarchicalCommunique(ZV_ROUTE_SCHEDD, ZV_ROUTE_STARTD, mode);
    c->port(d_.startdPort());
    c->originator(d_.ownMachine()->name());
    c->originatorPort(d_.netprocessStreamPort());
    return c;
}

namespace {
void rootSendThread(void* arg) {
    auto* c = static_cast<HierarchicalCommunique*>(arg);
    // A start order sent again waits out the pause, then goes only if still wanted.
    auto* o = dynamic_cast<ScheddJobStartOrder*>(c->data());
    if (o && o->delivery > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ScheddDispatch::kStartOrderRetryMs));
        ScheddDispatch* d = ScheddDispatch::forRecords();
        if (!d || !d->startOrderStillWanted(*o, *c)) {
            delete c;
            return;
        }
    }
    if (o && o->syncFirst) {
        if (ScheddDispatch* d = ScheddDispatch::forRecords()) d->syncBeforeStartOrder(*o);
    }
    c->rootSend();
    delete c;
}
}  // namespace

int ScheddDispatch::syncBeforeStartOrder(const ScheddJobStartOrder& o) {
    JobQueue* q = d_.spool().jobQueue;
    if (!q || q->sync() == 0) return 0;
    // The store reports the failure (the spool error drains the scheduler); the order
    // goes as it did when the store itself failed.
    dprintfx(D_ALWAYS, "JOB_START: Step %s: the job queue could not be synced before its start order.\n",
             o.stepId.c_str());
    return -1;
}

bool ScheddDispatch::startOrderStillWanted(const ScheddJobStartOrder& o, const HierarchicalCommunique& c) {
    static const char* const tag = "ScheddDispatch::startOrderStillWanted";
    ScheddStep* e = d_.findStep(o.stepId, tag);
    if (!e) return false;
    bool wanted = false;
    if (e->step) {
        e->ShareLock(tag);
        ZmStep* s = e->step;
        wanted = s->state() == Step::PENDING && s->dispatch_time_ == o.dispatchTime;
        for (int i = 0; wanted && i < c.destinationCount(); ++i) {
            if (!c.addressed(i)) continue;
            ZvMachine* m = dynamic_cast<ZvMachine*>(Machine::find_machine(c.destination(i).c_str()));
            Status* st = m ? s->getStatus(m) : nullptr;
            wanted = st && st->state() == Status::PENDING;
        }
        e->UnLock(tag);
    }
    if (!wanted)
        dprintfx(D_JOB, "JOB_START: Step %s no longer waits for its start order; it is not sent again.\n",
                 o.stepId.c_str());
    e->rel_stepRef(tag);
    return wanted;
}

void ScheddDispatch::rootSend(HierarchicalCommunique* c) {
    if (startThread(rootSendThread, c) == 0) return;
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             "HierarchicalCommunique::rootSend", Thread::running_threads(), "thread start failed");
    // Nothing was tried: every destination is reported as not reached, then the
    // communique is released. The caller holds the step's lock for start orders and
    // job commands, so their reports run here without taking it.
    if (HierarchicalData* p = c->data()) {
        for (int i = 0; i < c->destinationCount(); ++i)
            if (c->addressed(i)) p->addErrorMachine(c->destination(i), HIC_ERR_UNREACHABLE);
        if (auto* o = dynamic_cast<ScheddJobStartOrder*>(p))
            o->notSent(d_);
        else if (dynamic_cast<ScheddMasterPort*>(p))
            p->reportFailure();
        else
            dprintfx(D_ALWAYS, "%s: The job command for step %s was not sent.\n",
                     "HierarchicalCommunique::rootSend", static_cast<HierJobCmd*>(p)->stepId.c_str());
    }
    delete c;
}

// ---- JobStart (3, 110)

void ScheddDispatch::jobStartCommand(ZvStream& s) {
    static const char* const kFn = "void ZmDaemon::jobStartCommand(ZvStream&)";
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return;
    }
    std::vector<string> clusters;
    if (zv_route_command(s.routeFlag()) == CMD_ScaleAcrossDispatch) {
        int n = 0;
        bool ok = s.route(n) && n >= 0 && n <= ZV_MAX_WIRE_COUNT;
        int growth = 0;
        ok = ok && s.route(growth);
        for (int i = 0; ok && i < n; ++i) {
            string c;
            ok = s.route(c);
            clusters.push_back(c);
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", id.c_str());
            return;
        }
    }
    dprintfx(D_JOB | D_TRANSARRIVAL, "@@@ JOB_START: Step id %s received from CM.\n", id.c_str());
    ScheddStep* e = d_.findStep(id, "jobStartCommand->findStep");
    int reply = -1;
    if (!e || !e->step) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
        ScheddManagers::queueRemovedReport(d_, id);
    } else {
        e->Lock(kFn);
        ZmStep* st = e->step;
        if (st->state() != Step::IDLE) {
            dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.c_str(),
                     st->stateName());
            dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
            d_.managerLiaison().resetCM();
        } else if (st->hold_flags_ &
                   (Step::HOLD_USER | Step::HOLD_SYSTEM | Step::HOLD_SYSTEM_2 | Step::HOLD_SYSTEM_3)) {
            // Held here before the CM heard of it (a hold after a checkpoint): not started.
            dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s, which is held.\n", id.c_str());
            dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
            d_.managerLiaison().resetCM();
        } else {
            Element* t = st;
            if (!Element::route_decode(s, t)) {
                // A start that could not be read did not happen: the CM must not count it.
                dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
                st->removeDispatchData();
                d_.attachMachines(e);
            } else if (zv::stepVarFlags(st) & StepVars::SV_SCALE_ACROSS) {
                // The flag decides, not the command: a JobStart names no cluster.
                reply = dispatchScaleAcross(s, e, st, clusters);
            } else {
                // The Pending store and what it changes are committed here; the start
                // orders' thread waits for their sync before the orders go out, so no
                // node hears of a start the disk does not have, and the answer (and the
                // central manager's next order on this connection) does not wait for it.
                OrderCommit order(d_.spool());
                t_startSyncsFirst = true;
                reply = initiateStepStart(e, st);
                t_startSyncsFirst = false;
                if (reply == 1) order.passOn();
            }
        }
    }
    s.encode();
    if (s.route(reply)) dprintfx(D_STREAM, "%s, fd = %d.\n", "JOB_START: reply sent", -1);
    s.endofrecord(TRUE);
    if (e) {
        if (e->step) e->UnLock(kFn);
        e->rel_stepRef(kFn);
    }
}

void ScheddDispatch::createMachineList(ScheddStep* e) {
    e->machineIndex = -1;
    d_.attachMachines(e);
    for (int i = 0; i < zv::machineCount(e); ++i)
        dprintfx(D_JOB | D_HIERARCHICAL, "createMachineList: Step %s on %s.\n", e->stepId.c_str(),
                 zv::machineAt(e, i) ? zv::machineAt(e, i)->name().c_str() : "?");
}

int ScheddDispatch::initiateStepStart(ScheddStep* e, ZmStep* s) {
    Job* job = s->job();
    if (s->job_type_ == 1 && job && !zv::isLocalJob(job)) {
        if (!jobKeyRangeKnown()) return -4;
        int key = createJobKey();
        if (key < 0) return -4;
        s->job_key_ = key;
    }
    // The one exit of a start that is refused: the dispatch data goes, the machines
    // are rebuilt from what is left, and the step is rejected.
    struct Refusal {
        bool traceRemoval;    // the removal is logged
        bool resetIndex;      // the rejecting machine index is cleared
        const char* message;  // for the step's messages, or null
    };
    auto reject = [&](const Refusal& r) {
        if (r.traceRemoval)
            dprintfx(D_JOB, "JOB_START: Removing dispatch data for Step %s.\n", e->stepId.c_str());
        s->removeDispatchData();
        d_.attachMachines(e);
        if (r.resetIndex) e->machineIndex = -1;
        if (r.message) s->messages(string(r.message));
        d_.scheddRejectStep(e);
        return -1;
    };
    if (!(job && job->isInteractive()) && s->machineCount() == 0) {
        dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! ABORTING.\n", e->stepId.c_str());
        return reject({false, true, nullptr});
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", e->stepId.c_str(), s->machineCount());
    // A run's dispatch time is its identity at the nodes and in their reports: one
    // that repeats the last run's (a new start in the same second) is moved past it.
    if (s->dispatch_time_ != 0 && s->dispatch_time_ <= e->lastDispatchTime) {
        dprintfx(D_ALWAYS,
                 "JOB_START: Step %s: the dispatch time %s is the last run's; the run is dispatched at %s.\n",
                 e->stepId.c_str(), zvDispatchTime(s->dispatch_time_).c_str(),
                 zvDispatchTime(e->lastDispatchTime + 1).c_str());
        s->dispatch_time_ = e->lastDispatchTime + 1;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", e->stepId.c_str(),
             zvDispatchTime(s->dispatch_time_).c_str());
    if (d_.daemonState() != ZmDaemon::SCHEDD_NORMAL) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", e->stepId.c_str());
        return reject({true, true, nullptr});
    }
    int lowest = 212;
    for (ZvMachine* m : s->machines()) lowest = std::min(lowest, m->getLastKnownVersion());
    if (lowest <= 139 && (zv::stepVarFlags(s) & StepVars::SV_MPICH)) {
        dprintfx(
            D_ALWAYS,
            "JOB_START: Step %s rejected. All nodes assigned are not running Zorv 3.4 or higher to run MPICH "
            "jobs.\n",
            e->stepId.c_str());
        return reject({true, false,
                       "This MPICH Job is not run, Because all the nodes allocated to Job are not running "
                       "Zorvane version 3.4 or higher.\n"});
    }
    createMachineList(e);
    // The starter runs the user environment prolog only for a step marked so.
    if (StepVars* v = s->stepVars()) {
        if (d_.configString("JOB_USER_PROLOG").length() || d_.configString("JOB_USER_EPILOG").length())
            v->flags |= StepVars::SV_USER_ENV_PROLOG;
        else
            v->flags &= ~StepVars::SV_USER_ENV_PROLOG;
    }
    if (int v = startVirtualAddresses(e, s)) return v;
    int r = d_.markStepPending(e);
    if (r >= 0) sendStartOrders(e, s);
    // The registered outside schedulers hear of the start.
    if (r == 1) zv_schedd_step_updated_event(e);
    return r;
}

// The virtual addresses of a parallel step checkpointed through the checkpoint
// component, with the step's write lock held (released around the owner's copies):
// 0, or -1 when the step was refused (its addresses given back, the step rejected).
int ScheddDispatch::startVirtualAddresses(ScheddStep* e, ZmStep* s) {
    static const char* const fn = "int ZmDaemon::initiateStepStart(ScheddStep*, ZmStep*)";
    const int flags = zv::stepVarFlags(s);
    if (!(flags & StepVars::SV_KAVREL_CKPT) || s->job_type_ != 1) return 0;
    string error;
    const char* refusal = nullptr;
    if (flags & StepVars::SV_RESTART_FROM_CKPT) {
        if (s->addKavRelVirtualRestartInfo(error) != 0)
            refusal =
                "%s: %s: Errors encountered while adding KavRel virtual IP addresses to job step on restart "
                "from a "
                "checkpoint.\n";
        else if (s->addKavRelJobIdInfo(error) != 0)
            refusal =
                "%s: %s: Errors encountered while adding KavRel job id to job step on restart from a "
                "checkpoint.\n";
    } else {
        const string directory = s->ckptSubdir();
        Job* job = s->job();
        const string owner = job && job->credential() ? job->credential()->user_name : string();
        string file;
        // The copies run programs as the owner: the step's lock is given up meanwhile
        // (the entry's reference keeps the step).
        auto unlocked = [&](auto copy) {
            e->UnLock(fn);
            int r = copy();
            e->Lock(fn);
            return r;
        };
        if (s->addKavRelVirtualInfo(file, error) != 0 ||
            unlocked([&] { return ZmStep::writeVipFile(file, directory, owner, error); }) != 0)
            refusal = "%s: %s: Errors encountered while adding KavRel virtual IP addresses to job step.\n";
        else if (s->createKavRelJobIdFile(file, error) != 0 ||
                 unlocked([&] { return ZmStep::writeKavRelJobIdFile(file, directory, owner, error); }) != 0)
            refusal = "%s: %s: Errors encountered while saving Kavrel Job Id for job step.\n";
        else
            dprintfx(D_PARALLEL | D_JOBTREE | D_CKPT,
                     "DRX: %s: Master VIP is %s and DRX Hostname is %s for step %s.\n", fn,
                     s->virtualInfo().master_address.c_str(), s->virtualInfo().launcher_host.c_str(),
                     e->stepId.c_str());
    }
    if (refusal) {
        string line = string::format(refusal, fn, e->stepId.c_str());
        dprintfx(D_ALWAYS, "%s", line.c_str());
        s->messages(error + line);
        s->releaseVirtualAddresses();
        s->removeDispatchData();
        d_.attachMachines(e);
        d_.scheddRejectStep(e);
        return -1;
    }
    s->setLauncherHost();
    s->addMasterAuxAddress(fn);
    return 0;
}

// ---- start orders

void ScheddDispatch::sendStartOrders(ScheddStep* e, ZmStep* s) {
    // A no-allocate step runs on no node: its interactive job's API process is told.
    if (s->hold_flags_ & Step::HOLD_MOVE) {
        dprintfx(D_JOB, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", e->stepId.c_str());
        if (zv::isInteractive(e)) d_.tellISS(e);
        return;
    }
    hierarchicalJobStart(e, s, startOrderDestinations(e, s), 1, nullptr);
}

std::vector<string> ScheddDispatch::startOrderDestinations(ScheddStep* e, ZmStep* s) {
    std::vector<string> dest;
    if (zv::stepVarFlags(s) & StepVars::SV_SCALE_ACROSS) {
        for (const auto& nodes : getStartdNodes(s)) dest.insert(dest.end(), nodes.begin(), nodes.end());
    } else {
        for (int i = 0; i < zv::machineCount(e); ++i)
            if (ScheddMachine* m = zv::machineAt(e, i)) dest.push_back(m->name());
    }
    return dest;
}

void ScheddDispatch::hierarchicalJobStart(ScheddStep* e, ZmStep* s, const std::vector<string>& destinations,
                                          int value, const string* cluster, int delivery) {
    static const char* const fn =
        "void ZmDaemon::hierarchicalJobStart(ScheddStep*, ZmStep*, Vector<string>&, int, ZvMCluster*)";
    HierarchicalCommunique* c = newCommunique(1);
    // The network table exchange merges every node's tables at one root: such a
    // step's tree has one. A retry goes to each machine from here, so its failures
    // come back to this delivery's count; in a one-root tree the machines keep
    // their places in the whole step's tree (the exchange's parents and children),
    // and deliver without forwarding (the first send served their children).
    std::vector<string> all = destinations;
    if (s->stepRare().network_usages.length() > 0) {
        c->oneRoot(true);
        if (delivery > 1) {
            all = startOrderDestinations(e, s);
            std::vector<int> again;
            for (size_t i = 0; i < all.size(); ++i)
                if (std::find(destinations.begin(), destinations.end(), all[i]) != destinations.end())
                    again.push_back(static_cast<int>(i));
            c->deliverOnly(again);
        }
    } else if (delivery > 1) {
        c->fanout(static_cast<int>(destinations.size()));
    }
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", fn,
             e->stepId.c_str());
    for (const string& d : all) {
        c->addDestination(d);
        dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
                 d.c_str(), e->stepId.c_str());
    }
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn,
             e->stepId.c_str());
    auto* o = static_cast<ScheddJobStartOrder*>(ScheddJobStartOrder::allocScheddJobStartOrder(value));
    o->get_ref(fn);
    o->setStep(s);
    o->delivery = delivery;
    o->dispatchTime = s->dispatch_time_;
    o->syncFirst = t_startSyncsFirst && delivery == 1;
    if (cluster) o->clusterName = *cluster;
    dprintfx(D_HIERARCHICAL,
             "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n", fn,
             e->stepId.c_str());
    c->data(o);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn,
             c->originator().c_str(), e->stepId.c_str());
    o->rel_ref(fn);
    rootSend(c);
}

// ---- per-machine services of the core

void ScheddDispatch::createDispatchUsage(ScheddStep* e, int index) {
    ScheddMachine* m = zv::machineAt(e, index);
    Status* st = zv::statusAt(e, index);
    if (!m || !st) return;
    auto* u = new DispatchUsage();
    st->dispatchUsage(u);
    for (Node* n : e->step->nodes())
        if (MachineUsage* mu = n->findMachineUsage(m->name())) {
            mu->addDispatchUsage(u);
            dprintfx(D_REFCOUNT | D_LOCK, "%s: DispatchUsage(%p) reference count incremented to %d\n",
                     "void MachineUsage::addDispatchUsage(DispatchUsage*)", static_cast<void*>(u),
                     u->display_ref());
            break;
        }
}

void ScheddDispatch::releaseVirtualAddresses(ScheddStep* e) {
    if (!e || !e->step) return;
    dprintfx(D_FULLDEBUG, "releaseVirtualAddresses: step %s %s.\n", e->stepId.c_str(),
             e->step->vipReleased() ? "holds no virtual addresses" : "gives its virtual addresses back");
    e->step->releaseVirtualAddresses();
}

void ScheddDispatch::recordMasterPort(const string& stepId, int port) {
    std::lock_guard<std::mutex> g(ports_m_);
    masterPorts_[stepId] = port;
}

void ScheddDispatch::tryToSendMasterPort(ScheddStep* e) {
    static const char* const fn = "void ZmDaemon::tryToSendMasterPort(ScheddStep*)";
    dprintfx(D_JOB | D_HIERARCHICAL, "%s: Trying to send Master Port for step %s.\n", fn, e->stepId.c_str());
    if (zv::machineCount(e) == 0 || e->step->job_type_ != 1) return;
    for (int i = 0; i < zv::machineCount(e); ++i)
        if (zv::statusCodeAt(e, i) != Status::READY) return;
    int port = 0;
    {
        std::lock_guard<std::mutex> g(ports_m_);
        auto it = masterPorts_.find(e->stepId);
        if (it != masterPorts_.end()) port = it->second;
    }
    HierarchicalCommunique* c = newCommunique(1);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn,
             e->stepId.c_str());
    for (int i = 0; i < zv::machineCount(e); ++i) {
        c->addDestination(zv::machineAt(e, i)->name());
        dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
                 zv::machineAt(e, i)->name().c_str(), e->stepId.c_str());
    }
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn,
             e->stepId.c_str());
    auto* p = static_cast<ScheddMasterPort*>(ScheddMasterPort::allocScheddMasterPort());
    p->get_ref(fn);
    p->stepId = e->stepId;
    p->masterPort = port;
    p->masterHost = zv::machineAt(e, 0)->name();
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", e->stepId.c_str(),
             e->step->taskInstanceCount());
    dprintfx(D_HIERARCHICAL,
             "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n", fn,
             e->stepId.c_str());
    c->data(p);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn,
             c->originator().c_str(), e->stepId.c_str());
    p->rel_ref(fn);
    rootSend(c);
}
