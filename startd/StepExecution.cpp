// The step execution: its parts, the factories of the records this daemon decodes,
// the counts of ended steps, the starter program and affinity table, and the scan of
// the execute directory after a restart (its "terminated" directory, the status
// files of steps that were running, what belongs to no step).
#include "StepExecution.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CkptScheduling.h"
#include "NodeFrame.h"
#include "NodeMachine.h"
#include "NodeStep.h"
#include "StarterChannel.h"
#include "StepControl.h"
#include "TransAction.h"
#include "TreeFanIn.h"
#include "TreeJobCommands.h"
#include "base/dprintf.h"
#include "base/zverror.h"
#include "cmds/FrameCmds.h"
#include "cmds/StepCmds.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/TreePayloads.h"
#include "model/Usage.h"
#include "net/Framing.h"
#include "net/Hierarchical.h"
#include "process/StatusFile.h"
#include "stream/ZvStream.h"
#include "sync/Ref.h"

JobStartOrder* allocStartdJobStartOrder(int v);
HierMasterPort* zv_allocStartdMasterPort();

std::atomic<StepExecution*> StepExecution::records_{nullptr};

StepExecution::StepExecution(NodeFrame& frame, const Parts& parts)
    : NodePart(frame), starter_table(*this), parts_(parts) {}

StepExecution::~StepExecution() = default;

void StepExecution::serveRecords(bool on) {
    if (on) {
        records_ = this;
        return;
    }
    StepExecution* self = this;
    records_.compare_exchange_strong(self, nullptr);
}

StartdMachine* StepExecution::machine() { return parts_.machine.machine(); }

void StepExecution::installFactories() {
    Step::_allocFcn = &StartdStep::createStartdStep;
    JobStartOrder::_allocFcn = &allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = &zv::allocStartdJobCmd;
    HierMasterPort::_allocFcn = &zv_allocStartdMasterPort;
    zv::registerModelTypes();
    zv::registerTreePayloads();
    // Stop, resume and the polling policy park and re-queue the interval.
    zv::control::ckptIntervalHook = [](StartdStep* s, bool run) {
        if (run)
            zv_resumeCkptInterval(s);
        else
            zv_suspendCkptInterval(s);
    };
}

void StepExecution::makeAffinity() {
    cpu_affinity =
        std::make_unique<StartdLinuxCpuAffinity>([this] { return frame_.setting("CPU_AFFINITY"); });
}

void StepExecution::readStarterProgram() {
    starter_path_ = frame_.setting("STARTER_PROGRAM");
    if (starter_path_.length() == 0)
        throw ZvError(1, 1, nullptr, "No Starter executable specified in config file, aborting\n");
}

void StepExecution::cleanup_execute_dir() {
    string exec = frame_.executeDirectory();
    string term = frame_.terminatedDirectory();
    // The terminated directory holds the files of ended steps until their
    // scheduler has them: root's, not writable by others.
    struct stat st {};
    if (::lstat(term.c_str(), &st) != 0) {
        if (::mkdir(term.c_str(), 0755) != 0 && errno != EEXIST)
            dprintfx(D_ALWAYS, "Cannot create %s, errno = %d.\n", term.c_str(), errno);
    } else if (!S_ISDIR(st.st_mode)) {
        ::unlink(term.c_str());
        ::mkdir(term.c_str(), 0755);
    }
    if (::chown(term.c_str(), 0, 0) != 0 || ::chmod(term.c_str(), 0755) != 0)
        dprintfx(D_ALWAYS, "Cannot set owner and mode of %s, errno = %d.\n", term.c_str(), errno);

    DIR* d = ::opendir(exec.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", exec.c_str(), errno);
        frame_.exit(1);
        return;
    }
    std::set<std::string> steps, others;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The running daemon's own lock file stays (Startd::check_for_multiple_startd).
        if (n == "." || n == ".." || n == "terminated" || n == ".startd.lock") continue;
        std::string id = StatusFile::stepIdOf(n);
        if (!id.empty() && n.find(".tmp.") == std::string::npos)
            steps.insert(id);
        else
            others.insert(n);
    }
    ::closedir(d);
    for (const std::string& n : others) {
        std::string id;
        if (n.compare(0, 10, "job_usage.") == 0)
            id = n.substr(10);
        else
            id = n;
        if (steps.count(id)) continue;
        // Belongs to no step: removed as its owner, following no link.
        string path = exec + "/" + n.c_str();
        struct stat est {};
        if (::lstat(path.c_str(), &est) != 0) continue;
        dprintfx(D_ALWAYS, "Removing %s: it belongs to no step.\n", path.c_str());
        if (S_ISDIR(est.st_mode))
            cleanup_dir(path.c_str(), est.st_uid);
        else
            cleanup_file(path.c_str(), est.st_uid);
    }
    for (const std::string& id : steps) reconstruct_step(id);
}

namespace {

// SendJob (88) asked of a running starter: its job and its pid.
Job* fetchJob(StepExecution& steps, int starterPid, int& pid) {
    class SendJobOut : public OutboundTransAction {
    public:
        SendJobOut() : OutboundTransAction(CMD_SendJobStep, ZV_STREAM_SOCKET) {
            senderType = ZV_ROUTE_STARTD;
            receiverType = ZV_ROUTE_STARTER;
        }
        void do_command() override {
            result = 0;
            if (!stream->endofrecord(TRUE)) {
                dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n",
                         "SendJobOutboundTransaction:", errno);
                return;
            }
            stream->decode();
            stream->setRouteFlag(zv_route_word(ZV_ROUTE_STARTER, ZV_ROUTE_STARTD, CMD_SendJobStep));
            Element* e = nullptr;
            if (!stream->skiprecord() || !Element::route_decode(*stream, e) || !dynamic_cast<Job*>(e)) {
                dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n",
                         "SendJobOutboundTransaction:", errno);
                if (e) e->deallocate();
                return;
            }
            job = static_cast<Job*>(e);
            job->get_ref("SendJobOutboundTransaction");
            if (!stream->route(pid)) pid = -1;
            result = 1;
        }
        Job* job = nullptr;
        int pid = -1;
    } t;
    int ok = steps.runOnStarterSocket(starterPid, t, 10000);
    pid = t.pid;
    return ok ? t.job : nullptr;
}

// The live starter whose step is id, looked for among the starters' sockets in the
// communication directory: a node daemon that ended right after a start may not
// have written the starter's pid yet. 0 when none has that step.
int findStarterOf(StepExecution& steps, const std::string& commDir, const std::string& id) {
    DIR* d = ::opendir(commDir.c_str());
    if (!d) return 0;
    std::vector<int> pids;
    while (dirent* e = ::readdir(d)) {
        int pid = 0;
        char tail[16] = {};
        if (std::sscanf(e->d_name, ".%d%15s", &pid, tail) == 2 && pid > 0 &&
            std::strcmp(tail, "_startd_sun") == 0)
            pids.push_back(pid);
    }
    ::closedir(d);
    for (int pid : pids) {
        if (::kill(pid, 0) != 0 || !steps.pingStarter(pid)) continue;
        int fetchedPid = -1;
        zv::Ref<Job> job = zv::Ref<Job>::adopt(fetchJob(steps, pid, fetchedPid), "findStarterOf");
        Step* step = job ? job->getFirstStep() : nullptr;
        if (step && std::string(step->id().c_str()) == id) return pid;
    }
    return 0;
}

}  // namespace

void StepExecution::reconstruct_step(const std::string& id) {
    static const char* const kFn = "void StarterTable::reconstruct_step(char*)";
    string exec = frame_.executeDirectory();
    // The step as its status file knows it.
    zv::Ref<Job> job(Job::createNew(), kFn);
    auto* step = new StartdStep(0);
    step->id(string(id.c_str()));
    job->addStep(step);
    step->status_file = new StatusFile(std::string(exec.c_str()), id);
    if (step->restoreFromFile() != 0) {
        dprintfx(D_ALWAYS,
                 "Step %s: its status file cannot be read; its files go to the terminated directory.\n",
                 id.c_str());
        step->status_file->save(StartdStep::REC_FAILURE_TEXT,
                                std::string("Startd could not read Job Status File or reach the Starter"));
        delete step->status_file;
        step->status_file = nullptr;
        std::string to = std::string(frame_.terminatedDirectory().c_str()) + "/job_status." + id;
        ::rename((std::string(exec.c_str()) + "/job_status." + id).c_str(), to.c_str());
        return;
    }
    std::string host;
    if (step->status_file->restore(StartdStep::REC_SCHEDD_HOST, host) == 0) job->schedd_host_ = host.c_str();
    int pid = step->starter_pid;
    if (pid <= 0) {
        pid = findStarterOf(*this, std::string(frame_.commDirectory().c_str()), id);
        if (pid > 0)
            dprintfx(D_ALWAYS, "Step %s: no starter is recorded; starter %d has the step.\n", id.c_str(),
                     pid);
    }
    bool alive = pid > 0 && ::kill(pid, 0) == 0 && pingStarter(pid);
    int fetchedPid = -1;
    // The fetched job comes with a reference of its own.
    zv::Ref<Job> fetched = zv::Ref<Job>::adopt(alive ? fetchJob(*this, pid, fetchedPid) : nullptr, kFn);
    StartdStep* got = fetched ? dynamic_cast<StartdStep*>(fetched->getFirstStep()) : nullptr;
    dprintfx(D_ALWAYS, "Step %s found in the execute directory, starter %d %s.\n", id.c_str(), pid,
             got     ? "running"
             : alive ? "not answering"
                     : "gone");
    if (got) {
        // The running starter gave the step back: it enters the table as it is.
        got->parent_name = step->parent_name;
        got->tree_level = step->tree_level;
        got->children_count = step->children_count;
        got->children = step->children;
        got->collected_state = step->collected_state;
        got->origin_schedd = job->schedd_host_;
        delete step->status_file;
        step->status_file = nullptr;
        got->initialize();
        // Its network tables and windows as the status file keeps them; a damaged
        // record vacates the step rather than load wrong windows.
        bool damaged = got->restoreLocalNetworkTables() != 0;
        got->starter_pid = fetchedPid > 0 ? fetchedPid : pid;
        got->flags_word = StartdStep::F_STARTER_STARTED | StartdStep::F_HANDED;
        got->change_state(StartdStep::STARTD_JOB_RUNNING);
        if (starter_table.addEntry(got) == 1) {
            starter_table.incrShutdownActiveCount();
            if (damaged) {
                dprintfx(D_ALWAYS,
                         "Step %s: its network table records (31, 110) are damaged; the step is vacated.\n",
                         id.c_str());
                starter_table.vacate_order(got, nullptr);
                return;
            }
            {
                std::lock_guard<std::mutex> sl(got->status_lock);
                got->processStatus();
            }
            std::lock_guard<std::mutex> cg(got->children_status_lock);
            got->reCollectHierStatus();
        }
        return;
    }
    fetched.reset();
    // The starter is gone (or does not answer): a recovery starter takes the step
    // over and ends it; the step reports as far as the node knows it.
    StartdMachine* me = machine();
    step->origin_schedd = job->schedd_host_;
    step->status = me ? step->addMachine(me) : nullptr;
    if (step->status) {
        step->status->state(Status::RUNNING);
        step->dispatch_usage = new DispatchUsage();
        step->dispatch_usage->get_ref(kFn);
        step->status->dispatchUsage(step->dispatch_usage);
    }
    step->flags_word = 0;
    // The windows of its tables stay taken until the step has ended.
    if (step->restoreLocalNetworkTables() != 0)
        dprintfx(D_ALWAYS,
                 "Step %s: its network table records (31, 110) are damaged; no windows are taken again.\n",
                 id.c_str());
    if (starter_table.addEntry(step) == 1) {
        SemaphoreGuard g(step->stepLock());
        step->recover_starter();
        step->flags_word = StartdStep::F_STARTER_STARTED | StartdStep::F_RECOVERY;
    }
}

// ---- counts of ended steps

void StepExecution::incrJobCount(int code) {
    if (code != 1 && code != 5 && code != 11 && code != 12 && code != 13 && code != 15) return;
    std::lock_guard<std::mutex> g(job_counts_lock_);
    job_counts_[code]++;
}

int StepExecution::jobCount(int code) {
    if (code < 0 || code >= 16) return 0;
    std::lock_guard<std::mutex> g(job_counts_lock_);
    return job_counts_[code];
}

// ---- the starters found after a restart

int StepExecution::runOnStarterSocket(int starterPid, OutboundTransAction& t, int timeoutMs) {
    string path = frame_.commDirectory() + "/." + string(starterPid) + "_startd_sun";
    return zv::runOnOwnConnection(t, path.c_str(), -1, timeoutMs);
}

int StepExecution::pingStarter(int starterPid) {
    if (starterPid <= 0) return 0;
    class PingOutboundTransaction : public OutboundTransAction {
    public:
        PingOutboundTransaction() : OutboundTransAction(CMD_Ping, ZV_STREAM_SOCKET) {
            senderType = ZV_ROUTE_STARTD;
            receiverType = ZV_ROUTE_STARTER;
        }
        void do_command() override {
            result = 0;
            if (!stream->endofrecord(TRUE)) return;
            stream->decode();
            answer = -1;
            if (!stream->skiprecord() || !stream->route(answer)) return;
            result = 1;
        }
        int answer = -1;
    } t;
    int ok = runOnStarterSocket(starterPid, t, 5000);
    dprintfx(D_JOB, "Ping to starter %d: %s.\n", starterPid, ok && t.answer == 1 ? "answered" : "no answer");
    return ok && t.answer == 1 ? 1 : 0;
}
