// StarterProcess: one starter process of the node daemon, in one of three forms:
// for a step ("-s <id>"), prestarted (no step; it announces itself with 129 and
// waits for JobStep 128) or in recovery mode ("-r ... -s <id>"). Started as root
// with the daemon's environment (plus MP_CHECKPOINT=yes when flagged). When the
// process ends, its end is processed on a thread of its own (the reaper) by
// StarterTable::reaper; the object is freed by the process manager's callback.
#pragma once

#include <string>
#include <vector>

#include "base/zvstring.h"
#include "process/Process.h"

class StartdStep;

class StarterProcess : public Process {
public:
    enum Form { FOR_STEP = 0, PRESTARTED = 1, RECOVERY = 2 };

    // Starters are spawned without a copy of the daemon's memory (posix_spawn).
    StarterProcess(StartdStep* step, int mpCheckpoint) : step(step), mp_checkpoint(mpCheckpoint) {
        spawnWithoutCopy(true);
    }

    // The argument vector of a form (element 0 is always "Zorv_starter").
    static std::vector<std::string> argumentVector(int form, const std::string& stepId,
                                                   const std::string& commDir, const std::string& coreDir);

    // Each answers the starter's pid, or -1 when it could not be started.
    int exec_starter(const string& stepId);
    int exec_starter();
    int exec_recover_starter(const string& stepId);
    // A starter for the step spawned before the step is entered; the start adopts
    // it with assignJobStep.
    int spawnAhead(const string& stepId);
    // Gives a prestarted starter or one spawned ahead (by pid: the object belongs to
    // the process manager until the end) to a step; answers the pid.
    static int assignJobStep(int pid, StartdStep* s);
    // Removes a starter's command socket path.
    static void deleteStarterUnixPath(int pid);

    void terminated() override;

    string step_id;
    StartdStep* step = nullptr;
    // The pid counter's mark at the spawn (StarterTable::pidWatchMark).
    unsigned long long pid_mark = 0;
    int mp_checkpoint = 0;
    int form = FOR_STEP;

private:
    int spawnForm(int form, const string& stepId);
    static int registerStarter(int pid, StartdStep* s, const string& stepId);
};
