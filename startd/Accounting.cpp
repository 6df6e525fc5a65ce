// Step usage and accounting of the node daemon: machine-factor scaling, the usage
// passes over one step or every step of the table (one process snapshot each),
// named events, the accounting totals sent to the schedulers (command 60, or into
// the tree for a step of several nodes) and the timer actions.
#include "Accounting.h"

#include <climits>
#include <cmath>
#include <ctime>

#include "NodeFrame.h"
#include "NodeLimits.h"
#include "NodeMachine.h"
#include "StarterTable.h"
#include "StepExecution.h"
#include "StepUsage.h"
#include "UsageAccounting.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "model/Status.h"
#include "stream/ZvStream.h"

// ---- machine factor

int UsageAccounting::limitsUnFactor(int value) {
    // INT_MAX and negative values come back unscaled, so a machine factor below 1 cannot pull
    // INT_MAX down to an ordinary number.
    if (value == INT_MAX || value < 0) return value;
    float f = static_cast<float>(value) * machine_factor;
    if (f > 2147483647.0f) return INT_MAX;
    // The cast drops the fraction: 3 with a factor of 1.5 gives 4.5 and returns 4.
    return static_cast<int>(f);
}

void UsageAccounting::cpuscaleTimeval(int64_t& sec, int64_t& usec) {
    sec = limitsUnFactor(static_cast<int>(sec));
    usec = limitsUnFactor(static_cast<int>(usec));
    // Division and remainder: a factor above 2 can carry more than one second.
    if (usec >= 1000000) {
        // With a factor of 2.5, 2 s and 900000 us become 5 s and 2250000 us; this adds 2 s, and
        // the remainder leaves 7 s and 250000 us. The seconds must be added before the remainder
        // overwrites usec.
        sec += usec / 1000000;
        usec %= 1000000;
    }
}

// Scales user and system time in place and leaves the other fields alone. The usage passes hand it
// to collect_job_usage as a callback.
void UsageAccounting::cpuscaleRusage(rusage64* r) {
    if (!r) return;
    cpuscaleTimeval(r->utime_sec, r->utime_usec);
    cpuscaleTimeval(r->stime_sec, r->stime_usec);
}

// ---- usage passes

namespace {
const char* const kNoSnapshot =
    "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n";

// Returns with the table still locked, so each call needs a matching unlockTable on every path.
// The name in fn serves only the log.
void lockTable(ProcessTable& t, const char* fn) {
    dprintfx(D_LOCK, "%s: Attempting to lock process table for write, value = %d\n", fn,
             t.lock.internal()->value());
    t.lock.p();
    dprintfx(D_LOCK, "%s: Got process table write lock, value = %d\n", fn, t.lock.internal()->value());
}

void unlockTable(ProcessTable& t, const char* fn) {
    dprintfx(D_LOCK, "%s: Releasing lock on process table, value = %d\n", fn, t.lock.internal()->value());
    t.lock.v();
}

// The process table locked with a fresh snapshot of the processes; when none can be
// taken it is released again and false answered.
bool takeSnapshot(ProcessTable& t, const char* fn) {
    // The lock comes before the walk because walk_tree refills a table shared by all passes. After
    // true the caller holds the lock and owes a releaseSnapshot; after false it owes nothing.
    lockTable(t, fn);
    if (t.walk_tree()) return true;
    dprintfx(D_ALWAYS, "%s", kNoSnapshot);
    t.freeNodes();
    unlockTable(t, fn);
    return false;
}

// Frees the nodes while the lock is still held, so entries obtained from find or entryAt must not
// be used after this call.
void releaseSnapshot(ProcessTable& t, const char* fn) {
    t.freeNodes();
    unlockTable(t, fn);
}

long long nowSeconds() { return static_cast<long long>(std::time(nullptr)); }
}  // namespace

// Measures one starter by pid without needing a step. It answers -1 both when the walk fails and
// when the pid is not in the snapshot. The lock is kept through either failure, so the single
// release at the end serves every path.
int UsageAccounting::starterTreeUsage(int starterPid, rusage64& starterUsage, rusage64& jobUsage) {
    static const char* const kFn = "int StarterTable::calc_job_usage(int, char*)";
    lockTable(process_table, kFn);
    int ok = process_table.walk_tree();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s", kNoSnapshot);
    } else if (ProcessTableEntry* e = process_table.find(starterPid)) {
        process_table.collect_job_usage(e, starterUsage, jobUsage,
                                        [this](rusage64* u) { cpuscaleRusage(u); });
    } else {
        ok = 0;
    }
    releaseSnapshot(process_table, kFn);
    return ok ? 0 : -1;
}

// The caller must hold the process table with a live snapshot as well as the step's lock, because
// this reads the starter entry and writes the step's accounting without locking either.
void UsageAccounting::recordStepUsage(AccountedStep* step, int code, const char* event,
                                      ProcessTableEntry* starter) {
    // An ending step keeps the usage recorded so far; neither the event nor new figures are added.
    if (step->acctFlags() & AccountedStep::ENDING) return;
    string id = step->acctStepId();
    dprintfx(D_PROCTREE, "STARTD: collecting job usage for %s\n", id.c_str());
    rusage64 su, ju;
    process_table.collect_job_usage(starter, su, ju, [this](rusage64* u) { cpuscaleRusage(u); });
    dprintfx(D_PROCTREE | 0x20000000ULL,
             "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n "
             "job stime = "
             "%d.%06d, utime = %d.%06d\n",
             id.c_str(), step->acctStarterPid(), static_cast<int>(su.stime_sec),
             static_cast<int>(su.stime_usec), static_cast<int>(su.utime_sec), static_cast<int>(su.utime_usec),
             static_cast<int>(ju.stime_sec), static_cast<int>(ju.stime_usec), static_cast<int>(ju.utime_sec),
             static_cast<int>(ju.utime_usec));
    // A null event, as job_limit_check passes, is stored as an empty name because a string cannot
    // be built from a null pointer.
    step->accounting().current.update_usage(code, string(event ? event : ""), &su, &ju, nowSeconds());
}

// Takes the process table first and the step second, the same order as the pass over many steps;
// reversing it in one place could deadlock the two. A starter missing from the snapshot still
// gives 0, and only a failed snapshot gives -1.
int UsageAccounting::calc_job_usage(AccountedStep* step, int code, const char* event) {
    static const char* const kFn = "int StarterTable::calc_job_usage(StartdStep*, int, char*)";
    if (!takeSnapshot(process_table, kFn)) return -1;
    step->acctLock(true, kFn);
    int pid = step->acctStarterPid();
    if (ProcessTableEntry* e = pid > 0 ? process_table.find(pid) : nullptr)
        recordStepUsage(step, code, event, e);
    step->acctUnlock(kFn);
    releaseSnapshot(process_table, kFn);
    return 0;
}

int UsageAccounting::calc_job_usage(const std::vector<AccountedStep*>& steps, int code, const char* event) {
    static const char* const kFn = "int StarterTable::calc_job_usage(int, char*)";
    if (!takeSnapshot(process_table, kFn)) return -1;
    // One sweep over the snapshot: each entry is taken by at most one step, each step
    // at most once (its usage-found mark).
    const int n = process_table.entryCount();
    for (int i = 0; i < n; ++i) {
        ProcessTableEntry* e = process_table.entryAt(i);
        if (!e || e->pid <= 0) continue;
        for (AccountedStep* s : steps) {
            s->acctLock(true, kFn);
            int pid = s->acctStarterPid();
            // The mark and pid are read under the step's lock. If two steps both name pid 500, the
            // entry for 500 goes to the first unmarked one, and the break below keeps the second
            // from counting it too.
            bool take = !(s->acctFlags() & AccountedStep::USAGE_FOUND) && pid >= 1 && pid == e->pid;
            if (take) {
                recordStepUsage(s, code, event, e);
                // Set even when recordStepUsage returned early for an ending step, so that step
                // also counts as handled in this sweep.
                s->acctFlags() |= AccountedStep::USAGE_FOUND;
            }
            s->acctUnlock(kFn);
            if (take) break;
        }
    }
    releaseSnapshot(process_table, kFn);
    for (AccountedStep* s : steps) {
        s->acctLock(true, kFn);
        // A mark left on would make the next pass skip the step, so marks are cleared once the
        // sweep is over.
        if (s->acctStarterPid() > 0) s->acctFlags() &= ~AccountedStep::USAGE_FOUND;
        s->acctUnlock(kFn);
    }
    return 0;
}

namespace {
void releaseAll(std::vector<AccountedStep*>& steps, const char* fn) {
    for (AccountedStep* s : steps) s->acctRelease(fn);
    steps.clear();
}
}  // namespace

// The step references are gathered before the process table is locked and given back after it is
// unlocked, on failure as well as success.
int UsageAccounting::usagePassOverTable(int code, const char* event) {
    static const char* const kFn = "int StarterTable::calc_job_usage(int, char*)";
    std::vector<AccountedStep*> steps = table_.referencedSteps();
    int rc = calc_job_usage(steps, code, event);
    releaseAll(steps, kFn);
    return rc;
}

void UsageAccounting::job_usage(int code, const char* event) {
    dprintfx(D_JOB, "STARTD: accounting event %s (code %d) for every step.\n", event ? event : "", code);
    // Without bit 2 of the accounting flags nothing is recorded here, whereas recordAcctingEvent
    // still notes the event without usage figures.
    if (!(frame_.accountingFlags() & 2) || table_.stepCount() < 1) return;
    if (usagePassOverTable(code, event) < 0)
        dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

void UsageAccounting::recordAcctingEvent(AccountedStep* step, const char* event) {
    static const char* const kFn = "void StarterTable::recordAcctingEvent(StartdStep*, char*)";
    if (!(frame_.accountingFlags() & 2)) {
        step->acctLock(true, kFn);
        // The null usages record just the event and its time, with no process snapshot taken.
        step->accounting().current.update_usage(1, string(event ? event : ""), nullptr, nullptr,
                                                nowSeconds());
        step->acctUnlock(kFn);
        return;
    }
    // The step must not be locked here, since calc_job_usage takes its lock after the process
    // table's.
    calc_job_usage(step, 1, event);
}

// Does not look at the accounting flags, so usage is refreshed for limits even with accounting
// off. The limit check runs even after a failed pass.
void UsageAccounting::job_limit_check() {
    if (table_.stepCount() < 1) return;
    if (usagePassOverTable(0, nullptr) < 0)
        dprintfx(D_ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
    limits_.checkStepLimits();
}

// ---- accounting totals

void UsageAccounting::send_acct_totals() {
    static const char* const kFn = "void StarterTable::send_acct_totals()";
    if (!(frame_.accountingFlags() & 2)) return;
    std::vector<AccountedStep*> steps = table_.referencedSteps();
    for (AccountedStep* s : steps) {
        s->acctLock(false, kFn);
        // The step stays locked while its totals are prepared and queued; the overload called here
        // takes no lock itself.
        if (s->acctStarterPid() > 0) send_acct_totals(s);
        s->acctUnlock(kFn);
    }
    releaseAll(steps, kFn);
}

// The usage file is written before the route is chosen, so both routes have it. A step then goes
// either into the tree or straight to its scheduler, not both.
void UsageAccounting::send_acct_totals(AccountedStep* step) {
    if (acctStateIsTerminal(step->acctState())) return;
    step->acctWriteUsageFile();
    if (step->acctByTree()) {
        step->acctToTree();
        return;
    }
    sendAcctUpdate(step);
}

// An answer of 1 means the update was queued, not that the scheduler received it; 0 means no
// scheduler machine was found for the step's host.
int UsageAccounting::sendAcctUpdate(AccountedStep* step) {
    string id = step->acctStepId();
    string host = step->acctScheddHost();
    Machine* schedd = host.length() ? Machine::find_machine(host.c_str()) : nullptr;
    if (!schedd) {
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", id.c_str(),
                 host.c_str());
        return 0;
    }
    Status* own = step->acctOwnStatus();
    Status* sent = nullptr;
    if (own) {
        // The command gets a separate Status filled from the step's own, because it is sent later,
        // when the step's lock is no longer held by this call.
        sent = new Status();
        sent->state_ = own->state();
        sent->prior_state_ = own->priorState();
        sent->start_time_ = own->startTime();
        sent->exit_status_ = own->exitStatus();
        DispatchUsage* u = step->accounting().current.toDispatchUsage();
        if (DispatchUsage* base = own->dispatchUsage()) {
            u->dispatch_number = base->dispatch_number;
            // A start time of zero in the step's own usage leaves the one toDispatchUsage
            // supplied.
            if (base->start_time) u->start_time = base->start_time;
        }
        sent->dispatchUsage(u);
    } else {
        string me = machine_.nodeName();
        dprintfx(D_ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id.c_str(),
                 me.c_str());
    }
    // With no status object, sent is still null and the command is queued all the same; do_command
    // then returns at once with result 1.
    auto* t = new AcctUpdateCommand(id, sent);
    if (schedd->getLastKnownVersion() > 2)
        frame_.queueStepReport(schedd, id, t);
    else
        schedd->queueTransaction(frame_.scheddStreamPort(), t);
    return 1;
}

// ---- AcctUpdateCommand

AcctUpdateCommand::AcctUpdateCommand(const string& stepId, Status* status)
    : OutboundTransAction(CMD_AcctUpdate, ZV_STREAM_SOCKET), step_id_(stepId), status_(status) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = ZV_ROUTE_SCHEDD;
    // This reference keeps the status alive while the command waits or is retried; the destructor
    // gives it back.
    if (status_) status_->get_ref("AcctUpdateCommand");
}

AcctUpdateCommand::~AcctUpdateCommand() {
    if (status_) status_->rel_ref("AcctUpdateCommand");
}

void AcctUpdateCommand::do_command() {
    static const char* const kFn = "virtual void AcctUpdateCommand::do_command()";
    result = 1;
    if (!status_) return;
    string id = step_id_;
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s.\n", kFn, step_id_.c_str());
        result = 0;
        return;
    }
    stream->route_flag = routeFlag();
    if (!Element::route_encode(*stream, status_)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step %s.\n", kFn, step_id_.c_str());
        result = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s.\n", kFn, step_id_.c_str());
        result = 0;
        return;
    }
    // The stream must be switched to reading first, because the same route call that sent the step
    // id now has to fill ack.
    stream->decode();
    int ack = 0;
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", kFn, step_id_.c_str());
        result = 0;
        return;
    }
    // Stored only after a complete read, so a failed exchange does not overwrite the earlier
    // value.
    ack_ = ack;
    // A refusal is only logged and result stays 1, so it is not treated as a failed send. An
    // answer of 0 takes the other branch and is logged as received.
    if (ack == -1)
        dprintfx(D_ALWAYS, "%s: Negative acknowledgement received for step %s.\n", kFn, step_id_.c_str());
    else
        dprintfx(D_JOB, "%s: ACCT_UPDATE: %s acknowledgement received.\n", kFn, step_id_.c_str());
}

int AcctUpdateCommand::reInit(int) {
    // Shutdown is tested before the status, so it wins even for a terminal one. When there is no
    // StepExecution, the status alone decides.
    StepExecution* ex = StepExecution::forRecords();
    if (ex && ex->frame().shuttingDown()) return 0;
    return status_ && acctStateIsTerminal(status_->state()) ? 1 : 0;
}
