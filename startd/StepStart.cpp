// Step acceptance and start: JobStart (3) from the scheduler, the tree start
// order (a HierarchicalCommunique payload), the preparation and acceptance of a
// step, the start request with its refusals, and giving the step a starter.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "CkptScheduling.h"
#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeControl.h"
#include "NodeFrame.h"
#include "NodeLimits.h"
#include "NodeMails.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "RunPolicy.h"
#include "StartdMachine.h"
#include "StarterChannel.h"
#include "StarterSpawn.h"
#include "StepExecution.h"
#include "base/UserDb.h"
#include "base/dprintf.h"
#include "base/version.h"
#include "base/zverror.h"
#include "config/ZvConfig.h"
#include "frame/FrameThread.h"
#include "model/Model.h"
#include "model/TreePayloads.h"
#include "model/Usage.h"
#include "process/StatusFile.h"
#include "process/StatusFileWriter.h"
#include "stream/ZvStream.h"

namespace {

string timeText(long long t) {
    if (t == 0) return string("UNKNOWN");
    time_t tt = static_cast<time_t>(t);
    char buf[64];
    struct tm tmv {};
    ::localtime_r(&tt, &tmv);
    std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
    return string(buf);
}

}  // namespace

string dispatchTimeText(long long t) { return timeText(t); }

// ---- preparing and accepting a step

int StartdStep::initialize() {
    static const char* const kFn = "int StartdStep::initialize()";
    if (stepVars()) class_name = stepVars()->class_name;
    if (job() && job()->credential()) {
        owner_uid = job()->credential()->uid;
        owner_name = job()->credential()->user_name;
        ZvPasswd pw;
        if (owner_name.length() && getpwnam_zv(owner_name.c_str(), pw) == 0) {
            owner_gid = static_cast<int>(pw.gid);
            if (owner_uid < 0) owner_uid = static_cast<int>(pw.uid);
        }
    }
    if (prepareNetworks() != 0) network_usages.clear();
    task_count = initiatorCount();
    if (task_count < 1) task_count = 1;
    if (stepVars()) {
        // The task CPU limit of the step's job, for the node's tasks of it.
        cpu_hard_limit = zv_limitsFactor(stepVars()->limits().job_cpu_hard, task_count);
        cpu_soft_limit = zv_limitsFactor(stepVars()->limits().job_cpu_soft, task_count);
    }
    if (!dispatch_usage) {
        dispatch_usage = new DispatchUsage();
        int n = dispatch_usage->get_ref(kFn);
        dprintfx(D_REFCOUNT | D_LOCK, "%s: DispatchUsage(%p) reference count incremented to %d\n", kFn,
                 static_cast<void*>(dispatch_usage), n);
    }
    delete status_file;
    status_file = new StatusFile(std::string(stepExecution().frame().executeDirectory().c_str()),
                                 std::string(id().c_str()));
    StartdMachine* me = stepExecution().machine();
    status = nullptr;
    for (ZvMachine* m : machines())
        if (m && me && Machine::nameCompare(m, me->name().c_str()) == 0) {
            status = getStatus(m);
            break;
        }
    if (status) {
        status->dispatchUsage(dispatch_usage);
        return 0;
    }
    ZvMachine* first = getFirstMachine();
    if (first)
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine "
                 "\"%s\" was "
                 "found in the job.\n",
                 kFn, id().c_str(), me ? me->name().c_str() : "", first->name().c_str());
    else
        dprintfx(D_ALWAYS,
                 "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found "
                 "in the "
                 "job.\n",
                 kFn, id().c_str(), me ? me->name().c_str() : "");
    return 1;
}

int StartdStep::accept_start_job_request() {
    StarterTable& t = stepExecution().starter_table;
    // The id names files in the execute directory: nothing that could leave it
    // or make a second path component.
    if (!stepIdSafe(id())) {
        dprintfx(D_ALWAYS,
                 "JOB_START: Step id \"%s\" cannot name a file of the execute directory, start order is "
                 "rejected.\n",
                 id().c_str());
        return -1;
    }
    // The file is made with all its records in one durable write before the answer
    // goes out. The table is not locked for it: orders for different steps sync
    // side by side. While it syncs, the step's starter is spawned (it gets the
    // step only once the order is answered and entered).
    int answer = 0;
    bool ahead = false;
    int rc = status_file ? status_file->create(fileRecords(),
                                               [&] {
                                                   if (status && !alreadyTerminated())
                                                       ahead = t.spawnAhead(id(), checkpointable() ? 1 : 0);
                                               })
                         : StatusFile::Failed;
    if (rc == StatusFile::Ok && !status) rc = StatusFile::Failed;
    if (rc == StatusFile::Ok) {
        status->state(Status::PENDING);
        if (alreadyTerminated()) {
            dprintfx(D_ALWAYS,
                     "Step %s (dispatched at %s) has already terminated on this node, start order is "
                     "ignored.\n",
                     id().c_str(), timeText(dispatch_time_).c_str());
            delete_files();
            answer = 2;
        } else {
            stepExecution().delete_status_files(id());
            answer = 1;
        }
    }
    if (rc == StatusFile::Exists) {
        dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id().c_str(),
                 timeText(dispatch_time_).c_str());
        long long other = 0;
        bool known = false;
        ZV_WRITE_LOCK(t.table_lock, "StarterTable");
        if (StartdStep* active = t.findLocked(id())) {
            other = active->dispatch_time_;
            known = true;
        }
        ZV_UNLOCK(t.table_lock, "StarterTable");
        if (!known) {
            dprintfx(D_ALWAYS,
                     "Unable to find already active step %s in starter table, attempting to reconstruct "
                     "from status file.\n",
                     id().c_str());
            StatusFile existing(std::string(stepExecution().frame().executeDirectory().c_str()),
                                std::string(id().c_str()));
            int64_t when = 0;
            if (existing.restore(REC_DISPATCH_TIME, when) == 0) {
                other = when;
                known = true;
            }
        }
        if (!known) {
            answer = -1;
        } else {
            dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id().c_str(),
                     timeText(other).c_str());
            if (other == dispatch_time_) {
                dprintfx(D_ALWAYS,
                         "Dispatch times for new request and already active step match, start order is "
                         "ignored.\n");
                answer = 2;
            } else {
                dprintfx(D_ALWAYS,
                         "Dispatch times for new request and already active step DO NOT match, start "
                         "order is rejected.\n");
                answer = -1;
            }
        }
        // The step object of this order does not own the active step's file.
        delete status_file;
        status_file = nullptr;
    } else if (rc == StatusFile::Failed) {
        delete_files();
        answer = 0;
    }
    if (rc == StatusFile::Failed) stepExecution().mails().handleIOerror();
    if (ahead && answer != 1) t.dropAhead(id());
    return answer;
}

// ---- starting

int StarterTable::start_job_request(StartdStep* step) {
    StepExecution& d = stepExecution();
    ZvRunclass* rc = nullptr;
    int drained = 0;
    StartdMachine* m = d.machine();
    m->readLock("int StarterTable::start_job_request(StartdStep*)");
    if (ZvRunpolicy* p = m->runpolicy()) {
        rc = p->get_runclass(step->class_name);
        drained = rc ? (rc->flags & ZvRunclass::DRAINED) : 0;
    }
    m->unlock("int StarterTable::start_job_request(StartdStep*)");
    int code;
    int s = state_.load();
    if (s & SUSPEND || s & FLUSH || s & DRAIN) {
        dprintfx(D_ALWAYS, (s & SUSPEND) ? "JOB_START: Machine is Suspended. Job refused.\n"
                           : (s & FLUSH) ? "JOB_START: Machine is Flushed. Job refused.\n"
                                         : "JOB_START: Machine is Drained. Job refused.\n");
        code = 2;
    } else if (step->class_name.length() && (!rc || drained)) {
        code = 4;
    } else {
        code = jobStarts(step);
        if (!d.frame().shuttingDown() && d.frame().setting("SUPPRESS_EARLY_POLL") != "true")
            d.poll().forcedUpdate();
    }
    if (code != 0) step->rejectJob(code, string());
    // A starter spawned ahead that the start did not adopt gets no step.
    dropAhead(step->id());
    return code;
}

int StarterTable::jobStarts(StartdStep* step) {
    StepExecution& d = stepExecution();
    ZV_READ_LOCK(d.frame().shutdownLock(), "starter shutdown lock");
    if (d.frame().shuttingDown()) {
        ZV_UNLOCK(d.frame().shutdownLock(), "starter shutdown lock");
        return 3;
    }
    int code = 0;
    {
        SemaphoreGuard g(step->stepLock());
        const char* version = ZV_RELEASE;
        if (step->isTerminated()) {
            dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n",
                     step->id().c_str());
            code = 3;
        } else if (step->job_type_ == 2) {
            dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Zorvane does not support PVM.\n",
                     step->id().c_str(), version);
            code = 16;
        } else if (step->checkpointable() && !zv_checkpointComponent()) {
            // Before the job type: a checkpointable step of any type needs the component.
            dprintfx(D_ALWAYS,
                     "%1$s: The job step will be rejected because the pelk component must be installed in "
                     "order to run a checkpointable job step.\n",
                     "Startd");
            code = 30;
        } else if (step->job_type_ == 3) {
            dprintfx(D_ALWAYS,
                     "The job step %s is an NQS job. Version %s of Zorvane for Linux does not support NQS.\n",
                     step->id().c_str(), version);
            code = 17;
        }
        if (d.machine()) d.machine()->memoryRealVirtual();
        if (code == 0 && !d.control().jobMatch(step->id().c_str(), nullptr)) code = 5;
        if (code == 0) {
            zv_smtBeforeStart(step);
            code = step->start_job() > 0 ? 0 : 3;
            if (code == 3) zv_smtStartFailed(step);
        }
    }
    ZV_UNLOCK(d.frame().shutdownLock(), "starter shutdown lock");
    return code;
}

namespace {
// Test seam: ZV_STARTD_SPAWN_RECORD_MS holds the spawn lock that long between the
// starter's start and the record of its pid (a starter that asks for its step
// meanwhile must still get it).
void spawnRecordPause() {
    static const int ms = [] {
        const char* v = std::getenv("ZV_STARTD_SPAWN_RECORD_MS");
        return v ? std::atoi(v) : 0;
    }();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

int StartdStep::start_job() {
    StarterTable& t = stepExecution().starter_table;
    std::unique_lock<std::mutex> spawning(t.spawnLock());
    int pid = t.adoptAhead(id(), spawning);
    const bool ahead = pid > 0;
    bool prestarted = false;
    if (!ahead) {
        spawning.unlock();
        pid = t.getAvailableStarterProcess();
        prestarted = pid > 0;
        spawning.lock();
    }
    if (ahead || prestarted) {
        dprintfx(D_JOB, "Step %s: Got the Zorv_starter\n", id().c_str());
        pid = StarterProcess::assignJobStep(pid, this);
    } else {
        auto* p = new StarterProcess(this, checkpointable() ? 1 : 0);
        dprintfx(D_JOB, "Step %s: Got the Zorv_starter\n", id().c_str());
        pid = p->exec_starter(id());
        if (pid <= 0) delete p;
    }
    if (pid <= 0) {
        dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", 0);
        return 0;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().c_str(), pid);
    spawnRecordPause();
    starter_pid = pid;
    flags_word = F_STARTER_STARTED;
    spawning.unlock();
    StepExecution& d = stepExecution();
    string aff = d.frame().setting("CPU_AFFINITY");
    if ((aff == "PHYSICAL" || aff == "LOGICAL") && d.cpu_affinity)
        d.cpu_affinity->setAffinity(id().c_str(), pid);
    if (takesVirtualMaster()) {
        try {
            setupVirtualMaster();
        } catch (const ZvError& e) {
            e.explain(1);
        }
    }
    dprintfx(D_FULLDEBUG, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
    change_state(STARTD_JOB_PENDING);
    dprintfx(D_FULLDEBUG, "JOB_START: updating accounting event.\n");
    if (dispatch_usage)
        start_event_time = static_cast<int>(dispatch_usage->update_event(string("started"), ::time(nullptr)));
    // The step's accounting starts with the event alone (code 1, no usage).
    accounting_.current.update_event(1, string("started"), static_cast<long long>(::time(nullptr)));
    if (masterTask() && status) status->startTime(start_event_time);
    if (prestarted) {
        dprintfx(D_FULLDEBUG, "JOB_START: send JobStepOutboundTransaction to starter.\n");
        queueToStarter(new JobStepOutboundTransaction(this, 3));
    }
    dprintfx(D_FULLDEBUG, "JOB_START: updating status file.\n");
    saveStarterPid(pid);
    dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", 1);
    return 1;
}

// The starter's pid is written behind the start: the starter gets its step without
// waiting for the sync, and the answer to the order went out before. A step whose
// record cannot be written is rejected (its starter is told so), as one whose
// starter could not be started.
void StartdStep::saveStarterPid(int pid) {
    static const char* const kFn = "void StartdStep::saveStarterPid(int)";
    if (!status_file) return;
    ref(kFn);
    StatusFileWriter::shared().post(
        status_file->path(), StatusFile::record(REC_STARTER_PID, int32_t(pid)), [this](int rc) {
            // The writer may be a flush under the step's locks: the rejection runs apart.
            if (rc != StatusFile::Failed)
                dprintfx(D_FULLDEBUG, "JOB_START: status file has been update successfully.\n");
            if (rc != StatusFile::Failed ||
                zv::startFrameThread("StartdStep::rejectJob", [this] {
                    dprintfx(D_ALWAYS, "JOB_START: %s cannot write to status file.\n", id().c_str());
                    stepExecution().mails().handleIOerror();
                    rejectJob(3, string());
                    unref(kFn);
                }) < 0)
                unref(kFn);
        });
}

namespace {

// The start request of an entered step, on a thread of its own: the order's
// connection is free for the next order while the starter starts.
void startOnThread(StartdStep* step) {
    static const char* const kFn = "void startOnThread(StartdStep*)";
    step->ref(kFn);
    int rc = zv::startFrameThread("StarterTable::start_job_request", [step] {
        step->buildLocalNetworks();
        step->unref(kFn);
    });
    if (rc < 0) {
        step->buildLocalNetworks();
        step->unref(kFn);
    }
}

// ---- JobStart (3)

class JobStartInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    int commandFilter() override {
        if (InboundStartd::commandFilter()) return 1;
        // Start orders come only from a configured scheduler.
        if (!served<StepExecution>().frame().isScheddMachine(peer)) {
            dprintfx(D_ALWAYS,
                     "JOB_START: Start order from %s refused: not a scheduler of the configuration.\n",
                     peer ? peer->name().c_str() : "(unknown)");
            return 1;
        }
        return 0;
    }
    void do_command() override {
        static const char* const kFn = "virtual void JobStartInboundTransaction::do_command()";
        string from = peer ? peer->name() : string();
        dprintfx(D_ALWAYS, "JOB_START: Received start order from %s.\n", from.c_str());
        dprintfx(D_TRANSARRIVAL, "@@@ JobStartInboundTransaction machine %s\n", from.c_str());
        stream->setRouteFlag(0x24000003);
        stream->decode();
        Element* e = nullptr;
        result = Element::route_decode(*stream, e);
        Job* job = dynamic_cast<Job*>(e);
        if (!result || !job) {
            if (e) e->deallocate();
            result = 0;
            return;
        }
        job->get_ref(kFn);
        StartdStep* step = dynamic_cast<StartdStep*>(job->getFirstStep());
        int answer = 0;
        if (!step) {
            dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        } else {
            dprintfx(D_JOB, "JOB_START: Step %s (dispatched at %s) received from schedd.\n",
                     step->id().c_str(), dispatchTimeText(step->dispatch_time_).c_str());
            if (step->job_key_ != -1)
                dprintfx(D_JOB, "JOB_START: Step %s, is assigned job key %d.\n", step->id().c_str(),
                         step->job_key_);
            step->origin_schedd = from;
            int r = step->initialize();
            step->number_of_networks_ = served<StepExecution>().getNumberOfNetworks();
            // The rest holds no global thread control: the file's sync and the start
            // use the table's and the step's own locks, and other transactions (a
            // starter asking for this step) go on meanwhile.
            zv_lose_control();
            answer = r == 1 ? 0 : step->accept_start_job_request();
        }
        stream->encode();
        int sent = stream->route(answer) && stream->endofrecord(TRUE);
        result = sent;
        StarterTable& table = served<StepExecution>().starter_table;
        if (!sent) {
            if (answer == 1) {
                step->delete_files();
                table.dropAhead(step->id());
            }
            dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
                     step ? step->id().c_str() : "", errno);
        } else if (answer == 1) {
            // The start runs here: its starter is already up (spawned ahead or
            // prestarted), so the connection is soon free for the next order.
            if (table.addEntry(step) == 1)
                step->buildLocalNetworks();
            else
                table.dropAhead(step->id());
        }
        job->rel_ref(kFn);
    }
};

// Writing a job for one machine: of the step's machines only that one.
int onlyMachine(const void* arg, Context& c) {
    if (c.sub_type() != ZV_MACHINE) return 1;
    const string& local = *static_cast<const string*>(arg);
    Machine* m = static_cast<Machine*>(&c);
    if (Machine::nameCompare(m, local.c_str()) != 0) return 0;
    dprintfx(D_JOB, "JOB_START: Comparing local machine %s with %s.\n", local.c_str(), m->name().c_str());
    return 1;
}

// The job with this node's part of the order's step alone: written once through
// the filter into memory and read back into a new job (referenced; null when it
// cannot be rebuilt).
Job* trimmedJob(Job* full) {
    static const char* const kFn = "int LocalJobStartTransaction::do_command()";
    StartdMachine* me = stepExecution().machine();
    string local = me ? me->name() : string();
    MemoryRecordStream out;
    out.encode();
    out.setRouteFlag(0x24000003);
    int ok;
    {
        zv::RouteFilterScope only(&onlyMachine, &local);
        if (me) me->readLock(kFn);
        ok = Element::route_encode(out, full) && out.endofrecord(TRUE);
        if (me) me->unlock(kFn);
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
        return nullptr;
    }
    dprintfx(D_HIERARCHICAL, "Buffering the Job Object is completed successfully.\n");
    std::vector<char> bytes = out.bytes();
    MemoryRecordStream in(bytes.data(), bytes.size());
    in.decode();
    in.setRouteFlag(0x24000003);
    Element* e = nullptr;
    Job* j = nullptr;
    if (in.skiprecord() && Element::route_decode(in, e)) j = dynamic_cast<Job*>(e);
    if (!j) {
        if (e) e->deallocate();
        dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
        return nullptr;
    }
    j->get_ref(kFn);
    dprintfx(D_HIERARCHICAL, "Rebuild the trimmed Job Object  from buffer Stream.\n");
    return j;
}

// The node daemon's start order: the step is entered and started through the
// same acceptance as JobStart; the tree transport reads the status.
class StartdJobStartOrder : public JobStartOrder {
public:
    explicit StartdJobStartOrder(int v) : JobStartOrder(v) {}
    // The order goes on to this node's children on the forward thread while the poll
    // writes this node's machine record, which the step's machine list encodes: the
    // encoding holds that record's lock shared, as the trim does.
    int encode(ZvStream& s) override {
        static const char* const kFn = "virtual int StartdJobStartOrder::encode(ZvStream&)";
        StartdMachine* me = stepExecution().machine();
        if (me) me->readLock(kFn);
        int ok = JobStartOrder::encode(s);
        if (me) me->unlock(kFn);
        return ok;
    }
    void deliver(Semaphore* done, int& status, HierarchicalCommunique& c) override {
        static const char* const kFn =
            "void StartdJobStartOrder::deliver(Semaphore*, int&, HierarchicalCommunique&)";
        status = 1;
        dprintfx(D_ALWAYS, "JOB_START: Received start order using Hierarchical Communication.\n");
        Job* j = job();
        StartdStep* step = j ? dynamic_cast<StartdStep*>(j->getFirstStep()) : nullptr;
        if (!step) {
            dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
            status = 4;
            if (done) done->v();
            return;
        }
        dprintfx(D_HIERARCHICAL, "The Step node count in full Job is %d.\n",
                 static_cast<int>(step->machines().size()));
        // The exchange of network tables completes at the whole step's task count.
        int allTasks = step->taskInstanceCount() - (step->masterTask() && job()->job_type_ != 1 ? 1 : 0);
        // This node keeps only its own part of the job.
        j = trimmedJob(j);
        step = j ? dynamic_cast<StartdStep*>(j->getFirstStep()) : nullptr;
        if (!step) {
            if (j) j->rel_ref(kFn);
            status = 4;
            if (done) done->v();
            return;
        }
        dprintfx(D_HIERARCHICAL, "The Step node count in trimmed Job is %d.\n",
                 static_cast<int>(step->machines().size()));
        StepExecution& d = stepExecution();
        // Orders come only from a configured scheduler.
        Machine* origin = Machine::get_machine(c.originator().c_str());
        int result = 0;
        if (!d.frame().isScheddMachine(origin)) {
            dprintfx(D_ALWAYS,
                     "JOB_START: Start order for %s from %s refused: not a scheduler of the "
                     "configuration.\n",
                     step->id().c_str(), c.originator().c_str());
            status = 128;
        } else {
            dprintfx(D_JOB, "JOB_START: Step %s (dispatched at %s) received from schedd.\n",
                     step->id().c_str(), dispatchTimeText(step->dispatch_time_).c_str());
            step->number_of_networks_ = d.getNumberOfNetworks();
            step->network_tasks = allTasks;
            step->origin_schedd = c.originator();
            step->parent_name = c.parentName();
            step->children_count = c.childrenCount();
            step->tree_level = c.level();
            // This node first, then its own children (the ones it forwards to), the
            // order the status file keeps them in.
            step->children.clear();
            step->children.push_back(d.machine() ? d.machine()->name() : string());
            for (const string& child : c.childNames()) {
                step->children.push_back(child);
                dprintfx(D_HIERARCHICAL, "The children (%s) is added to children list.\n", child.c_str());
            }
            dprintfx(D_HIERARCHICAL, "The Step is received from node (%s) Hierarchically.\n",
                     step->parent_name.c_str());
            dprintfx(D_HIERARCHICAL, "The Job is sent to  (%d) children  Hierarchically.\n",
                     step->children_count);
            dprintfx(D_HIERARCHICAL, "My current level in Hierarchical Tree is (%d).\n", step->tree_level);
            bool entered = false, accepted = false;
            // A tree job command or a child's report for the step waits until it is
            // in the table. With that held the order goes on to this node's children
            // at once: they accept it while this node writes its own file.
            // The file's sync and the entry hold no global thread control (as JobStart).
            zv_lose_control();
            ZV_READ_LOCK(zv::hicLock(), "HIC");
            c.forwardSoon();
            if (step->initialize() == 1) {
                result = 0;
            } else {
                result = step->accept_start_job_request();
                if (result == 1) {
                    accepted = true;
                    result = d.starter_table.addEntry(step);
                    entered = result == 1;
                }
            }
            ZV_UNLOCK(zv::hicLock(), "HIC");
            if (result == 0)
                status = 128;
            else if (result == -1)
                status = 256;
            else if (result < -2)
                status = 0;
            if (done) done->v();
            done = nullptr;
            // No network tables to build here: the start request follows the entry,
            // on its own thread, so that the order goes on to this node's children
            // while the starter starts.
            if (entered)
                startOnThread(step);
            else if (accepted)
                d.starter_table.dropAhead(step->id());
        }
        if (done) done->v();
        j->rel_ref(kFn);
    }
};

}  // namespace

JobStartOrder* allocStartdJobStartOrder(int v) { return new StartdJobStartOrder(v); }

ZV_NODE_COMMAND_BODY(jobStart, JobStartInboundTransaction)
