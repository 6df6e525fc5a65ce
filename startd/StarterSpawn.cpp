// Starting starters and handing their ends to the starter table's reaper.
#include "StarterSpawn.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "NodeFrame.h"
#include "NodeStep.h"
#include "NodeTracking.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"

extern char** environ;

std::vector<std::string> StarterProcess::argumentVector(int form, const std::string& stepId,
                                                        const std::string& commDir,
                                                        const std::string& coreDir) {
    std::vector<std::string> v{"Zorv_starter"};
    if (form == RECOVERY) v.push_back("-r");
    v.push_back("-p");
    v.push_back("213");
    if (form != PRESTARTED) {
        v.push_back("-s");
        v.push_back(stepId);
    }
    v.push_back("-c");
    v.push_back(commDir);
    if (!coreDir.empty()) {
        v.push_back("-C");
        v.push_back(coreDir);
    }
    return v;
}

int StarterProcess::spawnForm(int f, const string& stepId) {
    StepExecution& d = stepExecution();
    form = f;
    std::vector<std::string> args = argumentVector(f, stepId.c_str(), d.frame().commDirectory().c_str(),
                                                   d.frame().setting("STARTER_COREDIR").c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The daemon's environment, with MP_CHECKPOINT=yes when flagged.
    static const char kMp[] = "MP_CHECKPOINT=yes";
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "MP_CHECKPOINT=", 14) != 0) envp.push_back(*e);
    if (mp_checkpoint) envp.push_back(const_cast<char*>(kMp));
    envp.push_back(nullptr);
    std::string path = d.starterPath().c_str();
    // A starter for a tracked step is born in the step's group: nothing of its
    // tree has to be moved there later. A prestarted one is born in a group that
    // becomes its step's group when it is registered.
    string group;
    const bool prestarted = f == PRESTARTED;
    int groupFd = (f == FOR_STEP && !mp_checkpoint) || prestarted
                      ? d.tracking().process_tracking_open_spawn_group(group)
                      : -1;
    spawnIntoCgroup(groupFd);
    pid_mark = StarterTable::pidWatchMark();
    int pid = spawnve(nullptr, -1, nullptr, path.c_str(), argv.data(), envp.data());
    // Nothing of this object is used from here: a starter that ended at once is gone.
    if (groupFd >= 0 && prestarted)
        d.tracking().process_tracking_park_spawn_group(groupFd, group, pid, Process::lastSpawnBornInCgroup());
    else if (groupFd >= 0)
        d.tracking().process_tracking_adopt_spawn_group(groupFd, group, pid,
                                                        Process::lastSpawnBornInCgroup());
    return pid > 0 ? pid : -1;
}

// A starter given a step: counted for the shutdown and, unless the step
// checkpoints, registered with process tracking (a failure drains the node).
int StarterProcess::registerStarter(int pid, StartdStep* s, const string& stepId) {
    stepExecution().starter_table.incrShutdownActiveCount();
    if (!s || s->checkpointable()) return pid;
    int rc = stepExecution().tracking().process_tracking_register_job(pid);
    if (rc != 0) {
        dprintfx(
            D_ALWAYS,
            "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t\t\t\t\t\tStartd no longer "
            "able to track orphan processes as configured. \t\t\t\t\t\t\tAttempting to place Startd into "
            "drained state!\n",
            stepId.c_str(), rc, stepExecution().tracking().cfgErrno());
        stepExecution().starter_table.drain(StarterTable::DRAIN_COMMAND);
    }
    return pid;
}

int StarterProcess::exec_starter(const string& stepId) {
    step_id = stepId;
    // Once the spawn succeeded the object may already be gone (a starter that
    // ended at once): nothing of it is used after.
    StartdStep* forStep = step;
    int pid = spawnForm(FOR_STEP, stepId);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", stepId.c_str(),
                 lastError());
        return -1;
    }
    return registerStarter(pid, forStep, stepId);
}

int StarterProcess::exec_starter() {
    mp_checkpoint = 1;
    int pid = spawnForm(PRESTARTED, string());
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", lastError());
        return -1;
    }
    return pid;
}

int StarterProcess::exec_recover_starter(const string& stepId) {
    step_id = stepId;
    mp_checkpoint = 0;
    int pid = spawnForm(RECOVERY, stepId);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n",
                 stepId.c_str(), lastError());
        return -1;
    }
    stepExecution().starter_table.incrShutdownActiveCount();
    return pid;
}

int StarterProcess::spawnAhead(const string& stepId) {
    step_id = stepId;
    int pid = spawnForm(FOR_STEP, stepId);
    if (pid < 0)
        dprintfx(D_ALWAYS, "Can't spawn new Starter Process ahead of Step %s, errno %d.\n", stepId.c_str(),
                 lastError());
    return pid;
}

int StarterProcess::assignJobStep(int pid, StartdStep* s) { return registerStarter(pid, s, s->id()); }

void StarterProcess::deleteStarterUnixPath(int pid) {
    string p = stepExecution().frame().commDirectory() + "/." + string(pid) + "_startd_sun";
    ::unlink(p.c_str());
}

void StarterProcess::terminated() {
    int pid = getpid();
    int st = status();
    // Every process the starter left has a higher pid, unless the counter came round.
    int floor = StarterTable::pidCounterStayedAbove(pid_mark, pid) ? pid : 0;
    // The end is processed on a thread of its own: the process manager's reaper
    // must not block on steps, queues or locks.
    int rc = zv::startFrameThread("StarterProcess::reaper",
                                  [pid, st, floor] { stepExecution().starter_table.reaper(pid, st, floor); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
        stepExecution().frame().exit(1);
    }
    delete this;
}
