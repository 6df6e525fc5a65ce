// The node's starter table as far as the node's control state needs it: the state
// word (Flush 0x100, Drain 0x200, Suspend 0x400, drained on a switch table error
// 0x2000) with drain, resume, flush and suspend, the state name the machine
// reports, and the prestarter event posts. The table holds no steps yet: the walks
// over its steps find none until the step execution arrives.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/zvstring.h"
#include "sync/Semaphore.h"

class AccountedStep;

class StarterTable {
public:
    enum StateBits { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWITCH_DRAIN = 0x2000 };
    enum DrainType { DRAIN_COMMAND = 0, DRAIN_SWITCH_TABLE = 1 };
    // Prestarter event posts.
    enum Post { POST_NONE = 0, POST_RECONFIG = 1, POST_REFILL = 2, POST_KILL = 3 };

    // forcedUpdate: the forced context update of the daemon (poll counter 0 and a
    // wake-up of the context timer unless shutting down). resumed: the daemon's
    // flags cleared by a resume (I/O-error mail, switch table error).
    StarterTable(std::function<void()> forcedUpdate, std::function<void()> resumed);

    void drain(int type);
    void resume();
    void flush();
    void suspend();
    void verifySteps();
    int startdStateOk();
    // "Suspend", else "Flush", else "Drain"; state unchanged otherwise.
    void getGlobalStateInfo(string& state);
    int state();
    int activeStarters() { return 0; }
    // The steps of the table, each with a reference taken for the caller, who
    // releases it (AccountedStep::acctRelease); and their count.
    std::vector<AccountedStep*> referencedSteps();
    int stepCount();

    // The prestarter event: a post is made only when none is pending.
    void postPrestarter(int what);
    int pendingPost();
    // Tests and the prestarter thread take the pending post.
    int takePost();

    Semaphore table_lock{1, 0, 0};

private:
    std::function<void()> forced_update_;
    std::function<void()> resumed_;
    std::atomic<int> state_{0};
    std::mutex prestart_lock_;
    int post_ = POST_NONE;
};
