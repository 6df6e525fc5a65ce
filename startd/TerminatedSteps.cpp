// Ended steps rebuilt from their status files in the terminated directory, so that
// their scheduler hears their end again (a verify, a vacate or a complete order
// for a step that has already ended here).
#include <cstring>

#include "NodeStep.h"
#include "StartdMachine.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "model/Status.h"
#include "model/Usage.h"
#include "process/StatusFile.h"
#include "sync/Ref.h"

int StepExecution::reconstruct_terminated_step(const string& path, int fromTree, const string& newHost) {
    static const char* const kFn = "int Startd::reconstruct_terminated_step(char*, int, char*)";
    std::string p = path.c_str();
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : p.substr(0, slash);
    std::string id = StatusFile::stepIdOf(slash == std::string::npos ? p : p.substr(slash + 1));
    if (id.empty() || !stepIdSafe(string(id.c_str()))) return 0;
    zv::Ref<Job> job(Job::createNew(), kFn);
    auto* step = new StartdStep(StartdStep::F_RECON_TERMINATED);
    step->id(string(id.c_str()));
    job->addStep(step);
    step->status_file = new StatusFile(dir, id);
    bool restored = step->restoreFromFile() == 0;
    std::string host;
    if (restored && step->status_file->restore(StartdStep::REC_SCHEDD_HOST, host) == 0)
        job->schedd_host_ = host.c_str();
    if (newHost.length()) {
        job->schedd_host_ = newHost;
        step->flags_word |= StartdStep::F_SCHEDD_CHANGED;
        dprintfx(D_JOB, "%s: Schedd host of job %s is changed to %s.\n", kFn, id.c_str(), newHost.c_str());
    }
    step->origin_schedd = job->schedd_host_;
    StartdMachine* me = machine();
    step->status = me ? step->addMachine(me) : nullptr;
    int32_t code = Status::REMOVED;
    if (restored) step->status_file->restore(StartdStep::REC_FINAL_STATE, code);
    if (step->status) {
        step->dispatch_usage = new DispatchUsage();
        step->dispatch_usage->get_ref(kFn);
        struct rusage r {};
        if (restored && step->status_file->restore(StartdStep::REC_JOB_USAGE, r) == 0)
            step->dispatch_usage->step_utime = r.ru_utime.tv_sec * 1000000LL + r.ru_utime.tv_usec;
        step->status->dispatchUsage(step->dispatch_usage);
        step->status->state(code);
    }
    int rebuilt = restored && step->status && step->isTerminated();
    // The files stay where they are: the step is not entered into the table.
    delete step->status_file;
    step->status_file = nullptr;
    if (rebuilt) {
        step->starter_pid = 0;
        if (fromTree) {
            // It owes its reports to the tree: listed until its collection is sent.
            step->flags_word |= StartdStep::F_TREE_REQUEST;
            zv::hicTable().add(step);
        }
        dprintfx(D_JOB, "%s: Recontruct request is from HIC or recollection is not required .\n", kFn);
        std::lock_guard<std::mutex> sl(step->status_lock);
        step->processStatus();
    } else {
        if (step->status) {
            step->status->state(Status::VACATED);
            step->status->setMessage(string("Startd could not read Job Status File or reach the Starter."),
                                     Status::MSG_ERROR);
            std::lock_guard<std::mutex> sl(step->status_lock);
            step->processStatus();
        }
        delete_status_files(string(id.c_str()));
    }
    return rebuilt;
}
