// The serial job manager: one task, the master task, on this machine.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "JobMgr.h"
#include "StarterProcess.h"
#include "base/dprintf.h"
#include "process/Mailer.h"

namespace {
const char* prefix() { return Starter::step_id.c_str(); }
}  // namespace

void SerialMgr::sendStartupMail() {
    Mailer* m = startupMailHeader();
    TaskInstance* ti = firstMasterInstance();
    TaskVars* tv = ti ? ti->taskVars() : nullptr;
    // Zero-filled, so a failing uname leaves the two machine lines empty rather than undefined.
    utsname u{};
    ::uname(&u);
    auto line = [&](int number, const char* label, const char* value) {
        m->append_line("%18s %s\n", dprintfToBuf(20, number, label).c_str(), value);
    };
    line(5, "Executable:", tv ? tv->executable.c_str() : "");
    line(6, "Job Step Type:", "NonParallel");
    line(7, "Machine Name:", localMachine().c_str());
    line(8, "Architecture:", u.machine);
    line(9, "Operating System:", u.sysname);
    m->send();
    delete m;
}

void SerialMgr::initMasterTask() {
    int pid = static_cast<int>(::getpid());
    // The pid is recorded directly in the task instance, before the base class does its part.
    updateTaskPids(&pid, 1);
    JobMgr::initMasterTask();
}

void SerialMgr::updateTaskPids(const int* pids, int count) {
    // A serial step has one instance: a count below 1 carries nothing for it.
    if (count < 1 || !pids) return;
    // Only the first element is used, since one instance exists to receive it.
    if (TaskInstance* ti = firstMasterInstance()) ti->setPid(pids[0]);
}

void SerialMgr::taskCompletes() {
    // While ckptRunning is nonzero, the end of the task does not start the clean-up from here.
    if (status_->ckptRunning == 0) cleanupJob();
}

void SerialMgr::terminateTasks(int sig) {
    StarterProcess* master = nullptr;
    // The first process with the master role gets the signal; without one, the order is dropped
    // silently.
    for (StarterProcess* p : processes_)
        if (p->role() == ROLE_MASTER) {
            master = p;
            break;
        }
    if (!master) return;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", prefix(), sig,
             static_cast<int>(master->getpid()));
    // The whole group is signalled, so children of the task that stayed in its group get it too.
    master->signalProcessGroup(sig);
}

void SerialMgr::setCkptVars() {
    StepVars* sv = step_->stepVars();
    // Missing step variables count like checkpoint value 2: the state is "no" and no checkpoint
    // file is set. Any other value, 0 included, sets the file and then "yes".
    if (!sv || sv->checkpoint == 2) {
        env_.setCkptState(string("no"));
        return;
    }
    env_.setCkptFile(step_);
    env_.setCkptState(string("yes"));
}
