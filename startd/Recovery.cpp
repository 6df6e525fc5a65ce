// Start-up of the step execution: the command rows of steps, the factories of the
// records this daemon decodes, and the scan of the execute directory after a
// restart (its "terminated" directory, the status files of steps that were
// running, what belongs to no step).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "CommandDriver.h"
#include "Commands.h"
#include "TransAction.h"
#include "model/Job.h"
#include "model/Usage.h"
#include "net/Framing.h"
#include "stream/ZvStream.h"
#include "NodeStep.h"
#include "Startd.h"
#include "StarterChannel.h"
#include "TreeFanIn.h"
#include "TreeJobCommands.h"
#include "base/dprintf.h"
#include "model/Model.h"
#include "model/TreePayloads.h"
#include "net/Hierarchical.h"
#include "process/StatusFile.h"

// Connects the step commands to the daemon and rebuilds its step table from the execute directory
// after a restart. cleanup_execute_dir prepares the terminated directory, sorts the names it finds
// into steps and strays, removes the strays and passes each step to reconstruct_step. That method
// starts from the status file and, if the starter still lives, asks it for the job through
// fetchJob. A step that comes back enters the table as running, one that does not gets a recovery
// starter, and one with an unreadable status file is set aside in the terminated directory.
void registerJobStart(std::vector<CommandRow>& rows);
void registerStarterChannel(std::vector<CommandRow>& rows);
void registerStepStatus(std::vector<CommandRow>& rows);
void registerJobCommands(std::vector<CommandRow>& rows);
JobStartOrder* allocStartdJobStartOrder(int v);
HierMasterPort* zv_allocStartdMasterPort();
void registerStepQueries(std::vector<CommandRow>& rows);

void Startd::registerStepCommands() {
    // The factories and model types are in place before the first row is registered, so a
    // command's records decode into this daemon's own classes.
    Step::_allocFcn = &StartdStep::createStartdStep;
    JobStartOrder::_allocFcn = &allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = &zv::allocStartdJobCmd;
    HierMasterPort::_allocFcn = &zv_allocStartdMasterPort;
    zv::registerModelTypes();
    zv::registerTreePayloads();
    static std::vector<CommandRow> rows;
    // The vector is static, so a second call would otherwise append every row again.
    rows.clear();
    registerJobStart(rows);
    registerStarterChannel(rows);
    registerStepStatus(rows);
    zv::registerTreeFanIn(rows);
    registerStepQueries(rows);
    registerJobCommands(rows);
    rows.push_back({CMD_HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, SenderRule::ClusterDaemon});
    for (const CommandRow& r : rows) registerCommand(r);
}

void Startd::cleanup_execute_dir() {
    string exec = executeDirectory();
    string term = terminatedDirectory();
    // The terminated directory holds the files of ended steps until their
    // scheduler has them: root's, not writable by others.
    struct stat st {};
    // lstat does not follow a link, so a symbolic link under this name counts as a non-directory
    // and is replaced by a real one.
    if (::lstat(term.c_str(), &st) != 0) {
        if (::mkdir(term.c_str(), 0755) != 0 && errno != EEXIST)
            dprintfx(D_ALWAYS, "Cannot create %s, errno = %d.\n", term.c_str(), errno);
    } else if (!S_ISDIR(st.st_mode)) {
        ::unlink(term.c_str());
        ::mkdir(term.c_str(), 0755);
    }
    // Also done for a directory that already existed, and after mkdir because the umask may have
    // cut its mode.
    if (::chown(term.c_str(), 0, 0) != 0 || ::chmod(term.c_str(), 0755) != 0)
        dprintfx(D_ALWAYS, "Cannot set owner and mode of %s, errno = %d.\n", term.c_str(), errno);

    DIR* d = ::opendir(exec.c_str());
    if (!d) {
        dprintfx(D_ALWAYS, "Cannot open execute dir, %s, errno = %d. Exiting.\n", exec.c_str(), errno);
        this->exit(1);
        return;
    }
    // Names are gathered before anything is removed or renamed, since changing a directory while
    // reading it can skip or repeat entries. The set also makes a step with several files come up
    // once.
    std::set<std::string> steps, others;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n == "terminated") continue;
        std::string id = StatusFile::stepIdOf(n);
        // A half-written temporary file counts as a stray even when its name yields a step id.
        if (!id.empty() && n.find(".tmp.") == std::string::npos)
            steps.insert(id);
        else
            others.insert(n);
    }
    ::closedir(d);
    for (const std::string& n : others) {
        std::string id;
        // The 10 characters are the prefix itself: "job_usage.X" is kept when X is a known step.
        // Any other name is kept only if it equals a step id.
        if (n.compare(0, 10, "job_usage.") == 0) id = n.substr(10);
        else id = n;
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
    // Runs before the terminated directory is checked, because a step with an unreadable status
    // file is moved there and has to be found by that check.
    for (const std::string& id : steps) reconstruct_step(id);
    // Every ended step is reported again.
    check_terminated_dir(0);
}

namespace {

// SendJob (88) asked of a running starter: its job and its pid.
Job* fetchJob(int starterPid, int& pid) {
    class SendJobOut : public OutboundTransAction {
    public:
        SendJobOut() : OutboundTransAction(CMD_SendJobStep, ZV_STREAM_SOCKET) {
            senderType = ZV_ROUTE_STARTD;
            receiverType = ZV_ROUTE_STARTER;
        }
        void do_command() override {
            // Stays 0 on each early return; only a received job sets it to 1.
            result = 0;
            if (!stream->endofrecord(TRUE)) {
                dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n",
                         "SendJobOutboundTransaction:", errno);
                return;
            }
            stream->decode();
            // The reply travels the other way, so the route names the starter as sender.
            stream->setRouteFlag(zv_route_word(ZV_ROUTE_STARTER, ZV_ROUTE_STARTD, CMD_SendJobStep));
            Element* e = nullptr;
            // An element of another type is refused as well, and then has to be released here
            // because nobody else holds it.
            if (!stream->skiprecord() || !Element::route_decode(*stream, e) || !dynamic_cast<Job*>(e)) {
                dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", "SendJobOutboundTransaction:",
                         errno);
                if (e) e->deallocate();
                return;
            }
            job = static_cast<Job*>(e);
            // This reference lets the job outlive the transaction; reconstruct_step gives it back.
            job->get_ref("SendJobOutboundTransaction");
            // A missing pid does not fail the exchange: -1 makes the caller fall back on the pid
            // from the status file.
            if (!stream->route(pid)) pid = -1;
            result = 1;
        }
        Job* job = nullptr;
        int pid = -1;
    } t;
    int ok = Startd::theStartd->runOnStarterSocket(starterPid, t, 10000);
    pid = t.pid;
    return ok ? t.job : nullptr;
}

}  // namespace

void Startd::reconstruct_step(const std::string& id) {
    static const char* const kFn = "void StarterTable::reconstruct_step(char*)";
    string exec = executeDirectory();
    // The step as its status file knows it.
    Job* job = Job::createNew();
    // Held for the whole method, as the step hangs on this job; each of the three exits releases
    // it.
    job->get_ref(kFn);
    auto* step = new StartdStep(0);
    step->id(string(id.c_str()));
    job->addStep(step);
    step->status_file = new StatusFile(std::string(exec.c_str()), id);
    if (step->restoreFromFile() != 0) {
        dprintfx(D_ALWAYS, "Step %s: its status file cannot be read; its files go to the terminated directory.\n",
                 id.c_str());
        // Saved before the rename, so the failure text moves along with the file.
        step->status_file->save(StartdStep::REC_FAILURE_TEXT,
                                std::string("Startd could not read Job Status File or reach the Starter"));
        delete step->status_file;
        step->status_file = nullptr;
        std::string to = std::string(terminatedDirectory().c_str()) + "/job_status." + id;
        ::rename((std::string(exec.c_str()) + "/job_status." + id).c_str(), to.c_str());
        job->rel_ref(kFn);
        return;
    }
    std::string host;
    if (step->status_file->restore(StartdStep::REC_SCHEDD_HOST, host) == 0) job->schedd_host_ = host.c_str();
    int pid = step->starter_pid;
    // Signal 0 only tests that the process exists, and its id may have been reused, so the ping
    // must confirm a starter. Without pid > 0, kill(0, 0) would address the daemon's own process
    // group and succeed.
    bool alive = pid > 0 && ::kill(pid, 0) == 0 && pingStarter(pid);
    int fetchedPid = -1;
    Job* fetched = alive ? fetchJob(pid, fetchedPid) : nullptr;
    // Null when the starter is gone, when it did not deliver, or when the job's first step is of
    // another class; all three lead to recovery.
    StartdStep* got = fetched ? dynamic_cast<StartdStep*>(fetched->getFirstStep()) : nullptr;
    dprintfx(D_ALWAYS, "Step %s found in the execute directory, starter %d %s.\n", id.c_str(), pid,
             got ? "running" : alive ? "not answering" : "gone");
    if (got) {
        // The running starter gave the step back: it enters the table as it is.
        got->parent_name = step->parent_name;
        // The step's place in the tree and the collected state are taken from the status file, not
        // from the starter's copy.
        got->tree_level = step->tree_level;
        got->children_count = step->children_count;
        got->children = step->children;
        got->collected_state = step->collected_state;
        got->origin_schedd = job->schedd_host_;
        delete step->status_file;
        step->status_file = nullptr;
        got->initialize();
        // The starter's own answer wins; with 4100 in the file and -1 fetched, 4100 stays.
        got->starter_pid = fetchedPid > 0 ? fetchedPid : pid;
        got->flags_word = StartdStep::F_STARTER_STARTED | StartdStep::F_HANDED;
        got->change_state(StartdStep::STARTD_JOB_RUNNING);
        if (starter_table.addEntry(got) == 1) {
            starter_table.incrShutdownActiveCount();
            {
                // The inner block releases status_lock before children_status_lock is taken, so
                // the two are not held together here.
                std::lock_guard<std::mutex> sl(got->status_lock);
                got->processStatus();
            }
            std::lock_guard<std::mutex> cg(got->children_status_lock);
            got->reCollectHierStatus();
        }
        fetched->rel_ref(kFn);
        job->rel_ref(kFn);
        return;
    }
    if (fetched) fetched->rel_ref(kFn);
    // The starter is gone (or does not answer): a recovery starter takes the step
    // over and ends it; the step reports as far as the node knows it.
    StartdMachine* me = machine();
    step->origin_schedd = job->schedd_host_;
    // Without a machine the step has no status and the next block is skipped, yet it still gets
    // its recovery starter.
    step->status = me ? step->addMachine(me) : nullptr;
    if (step->status) {
        step->status->state(Status::RUNNING);
        step->dispatch_usage = new DispatchUsage();
        step->dispatch_usage->get_ref(kFn);
        step->status->dispatchUsage(step->dispatch_usage);
    }
    step->flags_word = 0;
    if (starter_table.addEntry(step) == 1) {
        // The lock covers both the start and the flags, so another holder of it does not see one
        // without the other.
        SemaphoreGuard g(step->stepLock());
        step->recover_starter();
        step->flags_word = StartdStep::F_STARTER_STARTED | StartdStep::F_RECOVERY;
    }
    job->rel_ref(kFn);
}
