// The master's checkpoints: the orders (CkptOrder 94) that node daemons delegate to
// the master, whose checkpoint programs run as the job's user on threads of their
// own (MasterCheckpoint.cpp). The part owns the list of programs it runs for users,
// from which an abort order and the master's shutdown reach them. Thread-safe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/zvstring.h"

class Master;
class MasterUserProcess;

class MasterCheckpoints {
public:
    explicit MasterCheckpoints(Master& master);
    ~MasterCheckpoints();
    MasterCheckpoints(const MasterCheckpoints&) = delete;
    MasterCheckpoints& operator=(const MasterCheckpoints&) = delete;

    Master& master() { return master_; }
    // SIGTERM to every program the master runs for a user.
    void terminateUserProcesses();
    // The programs of running orders: kept from their start until they have ended.
    void track(const std::shared_ptr<MasterUserProcess>& p);
    // Forgets p; answers the soft-limit mark an abort set on it.
    int untrack(const std::shared_ptr<MasterUserProcess>& p);
    // SIGINT to the running checkpoint program of step (marked as passing the soft
    // limit when softLimit); false when none runs.
    bool abort(const string& step, bool softLimit);

private:
    Master& master_;
    std::shared_mutex lock_;  // "user_process_list_lock"
    std::vector<std::shared_ptr<MasterUserProcess>> processes_;
};
