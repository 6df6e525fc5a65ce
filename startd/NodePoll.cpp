// The node daemon's interval timers and its context poll.
#include "NodePoll.h"

#include "NodeAdapters.h"
#include "NodeControl.h"
#include "NodeFrame.h"
#include "NodeLimits.h"
#include "NodeMachine.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "TerminatedScan.h"
#include "TreeFanIn.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "sync/Semaphore.h"

// Just ties each timer to its operation; the intervals are set later by init_wakeup_timers. The
// operations capture this, so the object must stay where it is, which the deleted copying in
// NodePart helps to ensure.
NodePoll::NodePoll(NodeFrame& frame, NodeMachine& machine, NodeControl& control, StarterTable& table,
                   UsageAccounting& usage, NodeLimits& limits, NodeAdapters& adapters,
                   TerminatedScan& terminated)
    : NodePart(frame),
      machine_(machine),
      control_(control),
      table_(table),
      usage_(usage),
      limits_(limits),
      adapters_(adapters),
      terminated_(terminated),
      context_timer_([this] { contextPoll(); }),
      acct_timer_([this] {
          if (!frame_.shuttingDown()) usage_.send_acct_totals();
      }),
      status_timer_([this] {
          if (frame_.shuttingDown()) return;
          limits_.wallClockCheck();
          zv::checkStatusUpdates();
      }),
      limit_timer_([this] {
          if (!frame_.shuttingDown()) usage_.job_limit_check();
      }),
      acct_limit_timer_([this] {
          // Takes the place of the limit timer and the accounting timer when both have the same
          // interval. The limits are checked before the totals are sent.
          if (frame_.shuttingDown()) return;
          usage_.job_limit_check();
          usage_.send_acct_totals();
      }),
      terminated_timer_([this] { terminated_.terminatedScan(); }) {}

// The timers are stopped before any member is destroyed, because a poll still running would use
// the hooks, the counter and the other timers' owner.
NodePoll::~NodePoll() { halt(); }

void NodePoll::halt() {
    context_timer_.halt();
    acct_timer_.halt();
    status_timer_.halt();
    limit_timer_.halt();
    acct_limit_timer_.halt();
    terminated_timer_.halt();
}

void NodePoll::init_wakeup_timers() {
    if (frame_.shuttingDown()) return;
    int poll = frame_.intSetting("POLLING_FREQUENCY", 5);
    if (poll == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "POLLING_FEQUENCY", 0);
        poll = 5;
    }
    int pollMs = poll * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", poll);
    int ppu = frame_.intSetting("POLLS_PER_UPDATE", 24);
    if (ppu != 0)
        polls_per_update_ = ppu;
    else
        dprintfx(D_ALWAYS, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", polls_per_update_.load());
    int acct = frame_.intSetting("JOB_ACCT_Q_POLICY", 300);
    if (acct == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_ACCT_Q_POLICY", 0);
        acct = 300;
    }
    int acctMs = acct * 1000;
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_ACCT_Q_POLICY", acct);
    int limit = frame_.intSetting("JOB_LIMIT_POLICY", 0);
    int limitMs;
    if (limit == 0) {
        dprintfx(D_ALWAYS, "Invalid \"%s\": %d. Using default.\n", "JOB_LIMIT_POLICY", 0);
        // Without a limit interval of its own the check runs once per reporting period: 5 seconds
        // and 24 polls give 5000 * 24 = 120000 ms.
        limitMs = pollMs * polls_per_update_.load();
    } else {
        limitMs = limit * 1000;
    }
    dprintfx(D_ALWAYS, "Set %s to %d\n", "JOB_LIMIT_POLICY", limitMs / 1000);
    // Accounting gets the interval 0, which is how this class switches a timer off, unless bit 2
    // of the flags is set.
    int accounting = (frame_.accountingFlags() & 2) ? acctMs : 0;
    // Limits are checked at least as often as the accounting interval, even with accounting off.
    // The defaults give 300000 and 120000, so lim is 120000.
    int lim = acctMs < limitMs ? acctMs : limitMs;
    // Traced as the daemon's own set-up of its timers.
    static const char* const kFn = "void Startd::init_wakeup_timers()";
    Semaphore& shutdown_lock = frame_.shutdownLock();
    ::zv::lock_write(shutdown_lock, "shutdown_lock", kFn);
    // Asked again under the write lock, since a shutdown may have begun while the settings were
    // read; timers set now would run on into it.
    if (!frame_.shuttingDown()) {
        context_timer_.update_interval(pollMs);
        // Equal intervals are served by the combined timer and the two single ones are switched
        // off. With accounting on, 300 seconds for accounting and 600 for limits, both values are
        // 300000 and this branch is taken. With accounting off accounting is 0, and the limit
        // timer runs alone.
        if (accounting == lim) {
            acct_limit_timer_.update_interval(lim);
            acct_timer_.update_interval(0);
            limit_timer_.update_interval(0);
        } else {
            acct_limit_timer_.update_interval(0);
            acct_timer_.update_interval(accounting);
            limit_timer_.update_interval(lim);
        }
        terminated_timer_.update_interval(TerminatedScan::terminatedScanMs());
        status_timer_.update_interval(1000);
    }
    ::zv::unlock(shutdown_lock, "shutdown_lock", kFn);
}

void NodePoll::forcedUpdate() {
    // Counter 0 is what makes contextPoll report, so the next poll does so whether it is woken now
    // or comes by its interval.
    poll_counter_ = 0;
    // Before the threads start the first poll reports anyway.
    if (!frame_.shuttingDown() && running_.load()) context_timer_.wakeup();
}

// Leaves the counter alone, so the early poll evaluates the node but reports just when its turn
// has come. That is the difference from forcedUpdate.
void NodePoll::wakePoll() {
    if (frame_.shuttingDown() || !running_.load() || frame_.setting("SUPPRESS_EARLY_POLL") == "true") return;
    context_timer_.wakeup();
}

void NodePoll::wakeAfterLimit() {
    if (!frame_.shuttingDown() && !frame_.boolSetting("SUPPRESS_EARLY_POLL")) context_timer_.wakeup();
}

void NodePoll::evaluate_situation() {
    ZvConfig* c = frame_.configuration();
    // evaluateLoad stands first in the condition and so runs at each poll, even when early polls
    // are suppressed. START is evaluated here just when it returns true.
    if (machine_.machine()->evaluateLoad(frame_.executeDirectory()) &&
        !c->boolValue(c->cluster(), "SUPPRESS_EARLY_POLL"))
        control_.evaluateStart();
    table_.evaluate_situation();
    adapters_.restoreWindows();
    dprintfx(D_FULLDEBUG, "Exiting evaluate_situation\n");
}

void NodePoll::contextPoll() {
    // Runs before the shutdown test, so orphans are still looked for while the daemon is shutting
    // down.
    if (orphan_check_) orphan_check_();
    if (frame_.shuttingDown()) return;
    // A policy expression that cannot be evaluated throws out of the step table, and the exception
    // arrives at this wrapper. The rest of the poll, counter included, is then left out.
    NodeFrame::exitOnError([this] {
        evaluate_situation();
        machine_.checkManagers();
        if (poll_counter_.load() == 0) {
            if (adapter_check_) adapter_check_();
            machine_.updateCollector(usage_.machine_factor,
                                     [this] { return adapters_.takeBadAdaptersChanged(); });
        }
        int next = poll_counter_.load() + 1;
        // Comparing with >= also covers a value lowered by a reconfiguration: with the counter at
        // 20 and a new setting of 10, next is 21 and goes to 0 at once.
        if (next >= polls_per_update_.load()) next = 0;
        poll_counter_ = next;
    });
}

void NodePoll::xEvent() {
    StartdMachine* m = machine_.machine();
    // The event is recorded before the poll is woken, so the early poll already sees it. It is
    // recorded even when the wakeup is suppressed.
    m->xEvent(static_cast<int64_t>(m->readers.now().tv_sec));
    ZvConfig* c = frame_.configuration();
    if (c && c->boolValue(c->cluster(), "SUPPRESS_EARLY_POLL")) return;
    if (!frame_.shuttingDown() && running_.load()) context_timer_.wakeup();
}

void NodePoll::cancelAllTimers() {
    StartdTimer* all[] = {&context_timer_,    &acct_timer_,       &limit_timer_,
                          &acct_limit_timer_, &terminated_timer_, &status_timer_};
    // All intervals are set to 0 before the first wait. Waiting for one timer at a time would let
    // the later ones start again meanwhile.
    for (StartdTimer* t : all) t->update_interval(0);
    for (StartdTimer* t : all) t->wait_till_inactive();
}
