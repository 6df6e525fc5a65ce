// Limits of the node's steps: the task CPU check, the wall clock with its StepLimit
// exchange through the central manager and its extension by the scheduler, and the
// enforcement that hands an exceeded limit to the step's starter.
#include "NodeLimits.h"

#include <climits>
#include <ctime>
#include <map>
#include <mutex>

#include "CommandDriver.h"
#include "Control.h"
#include "NodeCommands.h"
#include "NodeFrame.h"
#include "NodePoll.h"
#include "NodeStep.h"
#include "StarterTable.h"
#include "StepControl.h"
#include "StepExecution.h"
#include "base/dprintf.h"
#include "cmds/StepCmds.h"
#include "frame/NetProcess.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "stream/ZvStream.h"

// ---- scaling and the CPU check

long long zv_limitsFactor(long long limit, int taskCount) {
    // A negative limit and LLONG_MAX stand for no limit and must not be scaled into a real one.
    // Otherwise the per-task limit is multiplied: 600 with 4 tasks gives 2400.
    if (taskCount <= 1 || limit == LLONG_MAX || limit < 0) return limit;
    // Dividing first detects an overflow without causing one. A product that would not fit becomes
    // LLONG_MAX, which zv_limitSet treats as not set.
    if (limit > LLONG_MAX / taskCount) return LLONG_MAX;
    return limit * taskCount;
}

// Set means 1 to LLONG_MAX - 1, so a CPU limit of 0 counts as none. The wall clock check differs:
// there 0 is a limit.
int zv_limitSet(long long limit) { return limit >= 1 && limit <= LLONG_MAX - 1 ? 1 : 0; }

// Whole seconds of user plus system time, with one carried from the two microsecond parts. 3.6 s
// and 2.5 s give 3 + 2 + 1 = 6, since 600000 + 500000 exceeds 999999; 3.6 s and 2.3 s give 5, the
// rest being dropped.
long long zv_stepCpuUsed(StartdStep* s) {
    const rusage64& j = s->accounting().current.job;
    return j.utime_sec + j.stime_sec + (j.utime_usec + j.stime_usec > 999999 ? 1 : 0);
}

int zv_stepJobLimits(StartdStep* s) {
    return zv_limitSet(s->cpu_hard_limit) || zv_limitSet(s->cpu_soft_limit);
}

namespace {
// The pair sent to the starter comes from the step's variables, whereas zv_stepLimitCheck compares
// against the step's own cpu_hard_limit and cpu_soft_limit. Without step variables, soft and hard
// keep the defaults of StepLimit.
StepLimit taskCpuLimit(StartdStep* s) {
    StepLimit l;
    l.resource = 17;
    if (StepVars* v = s->stepVars()) {
        l.soft = v->limits().job_cpu_soft;
        l.hard = v->limits().job_cpu_hard;
    }
    return l;
}

StepLimit wallClockLimit(StartdStep* s) {
    StepLimit l;
    l.resource = 18;
    if (StepVars* v = s->stepVars()) {
        l.soft = v->limits().wall_soft;
        l.hard = v->limits().wall_hard;
    }
    return l;
}
}  // namespace

// Caller holds the step lock, which zv_redlineCpu may release and take again. Hard and soft are
// tested independently against one reading: with soft 80, hard 100 and 100 seconds used, both are
// reported in the same call, hard first.
int zv_stepLimitCheck(StartdStep* s) {
    long long used = zv_stepCpuUsed(s);
    if (!(s->flags_word & StartdStep::F_CPU_HARD) && zv_limitSet(s->cpu_hard_limit) &&
        s->cpu_hard_limit <= used) {
        // Marked before the call, because zv_redlineCpu can let go of the step lock; another check
        // in that gap would otherwise report the limit a second time.
        s->flags_word |= StartdStep::F_CPU_HARD;
        zv_redlineCpu(s, 0, "task cpu hard", s->cpu_hard_limit, taskCpuLimit(s));
    }
    if (!(s->flags_word & StartdStep::F_CPU_SOFT) && zv_limitSet(s->cpu_soft_limit) &&
        s->cpu_soft_limit <= used) {
        s->flags_word |= StartdStep::F_CPU_SOFT;
        zv_redlineCpu(s, 1, "task cpu soft", s->cpu_soft_limit, taskCpuLimit(s));
    }
    return 0;
}

void NodeLimits::checkStepLimits() {
    static const char* const kFn = "void StarterTable::job_limit_check()";
    std::vector<StartdStep*> steps = table_.snapshot();
    // A first pass looks for any step with a CPU limit, so a node without such limits skips the
    // second pass entirely.
    bool any = false;
    for (StartdStep* s : steps) {
        SemaphoreGuard g(s->stepLock());
        any = any || zv_stepJobLimits(s);
    }
    if (any) {
        for (StartdStep* s : steps) {
            if (s->starter_pid < 1) continue;
            // Held across the check, as zv_redlineCpu must be entered with the step lock taken.
            s->stepLock().p();
            zv_stepLimitCheck(s);
            s->stepLock().v();
        }
    }
    // Gives back the references that came with the snapshot; a step must not be used after this.
    for (StartdStep* s : steps) s->unref(kFn);
}

// ---- enforcement

void zv_redlineCpu(StartdStep* s, int type, const char* name, long long value, const StepLimit& limit) {
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", s->starter_pid, name,
             value);
    // With a starter running, the limit is handed to it and the step goes on until the starter
    // acts. Without one, the code below settles the step's status itself.
    if (s->starter_pid > 0) {
        s->accounting().save_usage();
        // Types 0 and 2 are the hard CPU and hard wall clock limits. The soft ones, 1 and 3, do
        // not mark the step as ending.
        if (type == 0 || type == 2) s->flags_word |= AccountedStep::ENDING;
        // A soft checkpoint time limit of a KavRel parallel step: the master aborts
        // the checkpoint.
        if (zv_kavrelAbortOnLimit(s, type)) return;
        s->queueToStarter(new JobLimitOutboundTransaction(s, type, limit));
        return;
    }
    dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", s->id().c_str());
    // A step that has already terminated keeps its final state.
    if (!s->isTerminated() && s->status) s->status->state(Status::REMOVED);
    // The status lock comes before the step lock.
    s->stepLock().v();
    {
        // The step lock had to be released to take the two in this order; taking status_lock while
        // holding it could deadlock with a thread that follows the order.
        std::lock_guard<std::mutex> sl(s->status_lock);
        s->processStatus();
    }
    if (StepExecution* ex = StepExecution::forRecords()) ex->poll().wakeAfterLimit();
    // Taken back because the callers release it themselves. The step may have changed in between,
    // so they must not rely on what they read before the call.
    s->stepLock().p();
}

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* s, int type, const StepLimit& limit)
    : StartdOutboundTransaction(CMD_JobLimit, s), type_(type), limit_(limit) {}

// The record is type, resource, soft, hard, and the starter has to read it in that order. No
// answer is awaited; a failed write sets result to 0.
void JobLimitOutboundTransaction::do_command() {
    static const char* const kFn = "virtual void JobLimitOutboundTransaction::do_command()";
    stream->encode();
    // A copy, because route takes a variable it can also fill: the same call reads when the stream
    // is decoding.
    int type = type_;
    if (!stream->route(type)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", kFn, errno);
        result = 0;
        return;
    }
    int resource = limit_.resource;
    long long soft = limit_.soft, hard = limit_.hard;
    if (!stream->route(resource) || !stream->route(soft) || !stream->route(hard) ||
        !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", kFn, errno);
        result = 0;
    }
}

// Gives 1 for the first kRetryLimit failures and 0 from then on, or at once during shutdown. The
// count is raised before the comparison.
int JobLimitOutboundTransaction::reInit(int) {
    StepExecution* ex = StepExecution::forRecords();
    if (ex && ex->frame().shuttingDown()) return 0;
    ++retry_count;
    dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retry_count);
    return retry_count <= kRetryLimit ? 1 : 0;
}

// ---- the wall clock

namespace {
long long nowSeconds() { return static_cast<long long>(std::time(nullptr)); }

// True on the node that holds the step's master task. The other nodes of a parallel step neither
// check nor adjust a wall clock, so a limit is reported by one node.
bool primary(StartdStep* s) { return s->masterTask() != nullptr; }

}  // namespace

// Caller holds clocks_lock_ and must keep it while using the reference, since forgetWallClock and
// wallClockCheck erase entries.
NodeLimits::WallClock& NodeLimits::clockOf(StartdStep* s, long long now) {
    auto it = clocks_.find(std::string(s->id().c_str()));
    if (it != clocks_.end() && it->second.start_key == s->start_event_time) return it->second;
    // A step seen for the first time, or dispatched again: a new clock.
    WallClock& c = clocks_[std::string(s->id().c_str())];
    c = WallClock();
    c.start_key = s->start_event_time;
    // Before the start event the time is 0, so the clock has key 0 and counts from now. Once
    // start_event_time is set the keys differ, and the next call rebuilds the clock from the real
    // start.
    c.started = s->start_event_time > 0 ? s->start_event_time : now;
    return c;
}

namespace {
template <class Clock>
long long usedOf(const Clock& c, long long now) {
    // A started of 0 means paused. With used 100 and started 1000, the answer at 1030 is 130;
    // paused, it stays 100.
    return c.used + (c.started ? now - c.started : 0);
}

const char* limitName(int type) {
    return type == 3 ? "WALL_CLOCK_LIMIT_SOFT" : type == 2 ? "WALL_CLOCK_LIMIT_HARD" : "Unknown";
}
}  // namespace

long long NodeLimits::wallClockUsed(StartdStep* s, long long now) {
    std::lock_guard<std::mutex> g(clocks_lock_);
    return usedOf(clockOf(s, now), now);
}

// Pauses the clock by moving the running span into used; a second call finds started at 0 and
// changes nothing. Started at 1000 and paused at 1060, used is 60. If monitorWallClock resumes it
// at 1100, the time used at 1130 is 60 + 30 = 90, and the 40 paused seconds don't count.
long long NodeLimits::ignoreWallClock(StartdStep* s) {
    if (!primary(s)) return 0;
    long long now = nowSeconds();
    std::lock_guard<std::mutex> g(clocks_lock_);
    WallClock& c = clockOf(s, now);
    if (c.started) {
        c.used += now - c.started;
        c.started = 0;
    }
    return c.used;
}

long long NodeLimits::monitorWallClock(StartdStep* s) {
    if (!primary(s)) return 0;
    long long now = nowSeconds();
    std::lock_guard<std::mutex> g(clocks_lock_);
    WallClock& c = clockOf(s, now);
    if (!c.started) c.started = now;
    // The time banked by earlier pauses, without the span now running; wallClockUsed includes that
    // span.
    return c.used;
}

// Also drops the sent marks and the banked time, so a later lookup of the same step starts a fresh
// clock.
void NodeLimits::forgetWallClock(const string& stepId) {
    std::lock_guard<std::mutex> g(clocks_lock_);
    clocks_.erase(std::string(stepId.c_str()));
}

// Finds the expired limits and tells the central manager, but does not enforce them here.
// Enforcement starts when the manager sends a StepLimit command back, which StepLimitCommand
// handles.
void NodeLimits::wallClockCheck() {
    static const char* const kFn = "void StartdStep::waitForWallClock()";
    std::vector<StartdStep*> steps = table_.snapshot();
    long long now = nowSeconds();
    for (StartdStep* s : steps) {
        // Collected under the locks and queued after both are released, so neither is held while
        // the negotiator's queue is used.
        std::vector<int> expired;
        string id;
        {
            SemaphoreGuard sg(s->stepLock());
            if (s->starter_pid > 0 && primary(s) && !s->isTerminated()) {
                StepLimit l = wallClockLimit(s);
                id = s->id();
                // Taken inside the step lock. Code that needs both must keep this order, as the
                // wall clock extension does.
                std::lock_guard<std::mutex> g(clocks_lock_);
                WallClock& c = clockOf(s, now);
                long long used = usedOf(c, now);
                // A negative limit means none, while 0 expires at the first check. The limit is
                // read afresh on each pass, so an extension takes effect without a timer to rearm.
                // The mark keeps later passes from reporting it again for the same clock.
                if (l.soft >= 0 && !c.soft_sent && used >= l.soft) {
                    c.soft_sent = true;
                    expired.push_back(3);
                }
                // Not an else: if both limits have passed since the last check, both are queued,
                // soft before hard.
                if (l.hard >= 0 && !c.hard_sent && used >= l.hard) {
                    c.hard_sent = true;
                    expired.push_back(2);
                }
            }
        }
        for (int type : expired) {
            frame_.process().queueNegotiator(new StepLimitOutboundTransaction(type, id));
            dprintfx(0x8, "%s: %s exceeded for step %s\n", kFn, limitName(type), id.c_str());
        }
    }
    // Clocks of steps that left the table go.
    {
        std::lock_guard<std::mutex> g(clocks_lock_);
        for (auto it = clocks_.begin(); it != clocks_.end();) {
            bool listed = false;
            for (StartdStep* s : steps) listed = listed || it->first == s->id().c_str();
            // erase invalidates its iterator and returns the next one, which is why the loop
            // header has no increment.
            it = listed ? std::next(it) : clocks_.erase(it);
        }
    }
    // Comes last because the clean-up above still reads the ids of these steps.
    for (StartdStep* s : steps) s->unref(kFn);
}

// Caller holds the step lock, under which wallClockCheck reads these limits. inc may be negative,
// which shortens the limit; hard and soft choose which of the two it applies to.
void NodeLimits::adjustWallClock(StartdStep* s, long long inc, int hard, int soft) {
    dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
             inc, hard, soft);
    StepVars* v = s->stepVars();
    if (!primary(s) || !v) return;
    // Keeps the new limit within the range of an int: 3600 + 1800 gives 5400, while 2147483000 +
    // 1000 is cut to 2147483647.
    auto narrow = [](long long x) -> long long { return x > INT_MAX ? INT_MAX : x < INT_MIN ? INT_MIN : x; };
    long long now = nowSeconds();
    std::lock_guard<std::mutex> g(clocks_lock_);
    WallClock& c = clockOf(s, now);
    long long used = usedOf(c, now);
    if (hard) {
        long long old = v->limits().wall_hard;
        v->setLimits().wall_hard = narrow(old + inc);
        dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", old,
                 v->limits().wall_hard);
        if (old >= 0) {
            // This choice affects the log alone. The limit has been changed either way, but a sent
            // mark is not cleared, so a limit already reported is not reported again after an
            // extension.
            if (!c.hard_sent && old - used > 0)
                dprintfx(D_FULLDEBUG, "_hard_wall_clock_timer prolonged by %lld sec.\n", inc);
            else
                dprintfx(D_FULLDEBUG, "_hard_wall_clock_timer is already expired.\n");
        }
    }
    if (soft) {
        long long old = v->limits().wall_soft;
        v->setLimits().wall_soft = narrow(old + inc);
        dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", old,
                 v->limits().wall_soft);
        if (old >= 0) {
            if (!c.soft_sent && old - used >= 1)
                dprintfx(D_FULLDEBUG, "_soft_wall_clock_timer prolonged by %lld sec.\n", inc);
            else
                dprintfx(D_FULLDEBUG, "_soft_wall_clock_timer is already expired.\n");
        }
    }
}

// ---- StepLimit (90) to the central manager

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int type, const string& stepId)
    : OutboundTransAction(CMD_StepLimitCmd, ZV_STREAM_SOCKET), type_(type), step_id_(stepId) {
    senderType = ZV_ROUTE_STARTD;
    receiverType = ZV_ROUTE_CM;
}

void StepLimitOutboundTransaction::do_command() {
    StepExecution* ex = StepExecution::forRecords();
    string cm = ex ? ex->frame().process().centralManagerName() : string("");
    dprintfx(0x8, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", command,
             type_ == 2 ? "Hard Wall Clock" : "Soft Wall Clock", step_id_.c_str(), cm.c_str());
    stream->encode();
    string id = step_id_;
    int type = type_;
    if (!stream->route(id) || !stream->route(type) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", cm.c_str());
        result = 0;
        return;
    }
    stream->decode();
    int ack = 0;
    // skiprecord moves on to the reply before the ack is read. Its value is not examined: an
    // answer of 0, for a step the receiver doesn't know, completes the exchange as well as 1 does.
    if (!stream->skiprecord() || !stream->route(ack)) {
        dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", cm.c_str());
        result = 0;
    }
}

// Unlike JobLimit this has no retry count and gives up only at shutdown. wallClockCheck has
// already marked the limit as sent, so nothing would queue a dropped notice again.
int StepLimitOutboundTransaction::reInit(int) {
    StepExecution* ex = StepExecution::forRecords();
    return ex && ex->frame().shuttingDown() ? 0 : 1;
}

// ---- inbound: StepLimitCmd (90) from the central manager, 35 from the scheduler

namespace {

// The return leg of the wall clock exchange: looks up the step, applies the limit through
// zv_redlineCpu and acknowledges with 1, or with 0 if the step is not in the table.
class StepLimitCommand : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        static const char* const kFn = "virtual void StepLimitCommand::do_command()";
        stream->decode();
        string id;
        int type = 0;
        if (!stream->route(id)) {
            dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
            result = 0;
            return;
        }
        if (!stream->route(type)) {
            dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
            result = 0;
            return;
        }
        // Type 2 is hard; any other value is named and measured as soft, though zv_redlineCpu
        // receives the type as it came.
        const char* name = type == 2 ? "Hard Wall Clock" : "Soft Wall Clock";
        dprintfx(D_JOB, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
                 name, id.c_str());
        int answer = 0;
        StartdStep* s = served<NodeLimits>().starterTable().getEntry(id);
        if (!s) {
            dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", id.c_str());
        } else {
            s->stepLock().p();
            StepLimit l = wallClockLimit(s);
            zv_redlineCpu(s, type, name, type == 2 ? l.hard : l.soft, l);
            // Set while the step lock is still held, and for the hard limit only; a soft limit
            // leaves the step's state alone here.
            if (type == 2) s->change_state(StartdStep::STARTD_JOB_TERMINATING);
            s->stepLock().v();
            answer = 1;
        }
        // The answer goes out after the step lock is released, so a slow peer does not block other
        // work on the step.
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        // getEntry's reference is returned here, whether or not the ack could be sent.
        if (s) s->unref(kFn);
    }
};

// Reads the step id, the increment and the two flags, in that order, and sends no reply. An
// unknown step or a refused sender is therefore not reported back through this exchange.
class ExtendWallClockLimitsInboundTransaction : public InboundStartd {
public:
    using InboundStartd::InboundStartd;
    void do_command() override {
        static const char* const kFn = "virtual void ExtendWallClockLimitsInboundTransaction::do_command()";
        stream->decode();
        string id;
        long long inc = 0;
        int hard = 0, soft = 0;
        // Each read stores its outcome in result, so a failed one leaves 0 there and ends the
        // command before any limit is touched.
        if (!(result = stream->route(id))) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n");
            return;
        }
        if (!(result = stream->route(inc))) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n");
            return;
        }
        if (!(result = stream->route(hard))) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n");
            return;
        }
        if (!(result = stream->route(soft))) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n");
            return;
        }
        NodeLimits& limits = served<NodeLimits>();
        StartdStep* s = limits.starterTable().getEntry(id);
        if (!s) {
            dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n",
                     id.c_str());
            return;
        }
        // Only the step's own scheduler changes its limits.
        if (zv::control::scheddMaySend(frame(), limits.starterTable(), peer, id, "EXTEND_WALLCLOCK_LIMIT")) {
            dprintfx(D_JOB, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", id.c_str());
            SemaphoreGuard g(s->stepLock());
            limits.adjustWallClock(s, inc, hard, soft);
        }
        // Outside the test above, so the reference is also given back when the sender is refused.
        s->unref(kFn);
    }
};

}  // namespace

// The command classes are local to this file, so these definitions are how the command table
// reaches them. They must follow the classes, because the driver needs the complete types.
ZV_NODE_COMMAND_BODY(stepLimit, StepLimitCommand)
ZV_NODE_COMMAND_BODY(extendWallClockLimits, ExtendWallClockLimitsInboundTransaction)
