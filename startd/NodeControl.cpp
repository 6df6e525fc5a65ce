// The node's policy expressions and its control by the master: drains and the
// drained run classes.
#include "NodeControl.h"

#include <sys/time.h>

#include "NodeFrame.h"
#include "NodeMachine.h"
#include "NodePoll.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "base/BoolExpr.h"
#include "base/dprintf.h"
#include "frame/FrameThread.h"

// ---- policy

void machineExprValues(StartdMachine* m, ExprValues& v) {
    // Null when there is no run policy. StartersInUse and MaxStarters are then set to 0, so both
    // names are defined in either case.
    ZvRunpolicy* p = m->runpolicy();
    v.set("Machine", m->name());
    v.set("Arch", m->architecture());
    v.set("OpSys", m->opsys());
    v.set("State", m->startd_state());
    v.set("Region", m->region);
    v.set("MachineMode", m->machine_mode);
    v.set("Memory", static_cast<double>(m->real_memory));
    v.set("TotalMemory", static_cast<double>(m->total_real_memory));
    v.set("FreeRealMemory", static_cast<double>(m->free_real_memory()));
    v.set("VirtualMemory", static_cast<double>(m->swap_space));
    v.set("Disk", static_cast<double>(m->disk()));
    v.set("TmpDisk", static_cast<double>(m->tmp()));
    v.set("KeyboardIdle", static_cast<double>(m->keyboard_idle()));
    v.set("LoadAvg", m->load_average());
    v.set("CustomMetric", static_cast<double>(m->custom_metric()));
    v.set("Speed", m->machine_speed);
    v.set("Cpus", static_cast<double>(m->onlineCpus().size()));
    v.set("StartersInUse", static_cast<double>(p ? p->starters_in_use : 0));
    v.set("MaxStarters", static_cast<double>(p ? p->max_starters : 0));
    v.set("PagesIn", static_cast<double>(m->pages_paged_in()));
    v.set("PagesOut", static_cast<double>(m->pages_paged_out()));
    v.set("ConfigTime", static_cast<double>(m->startd_configtime()));
}

// Fills the five policy slots from the run policy, or from built-in defaults where there is none.
// The index of a row is its slot, so the rows must stay in the order of the Policy enum; a swapped
// pair would make jobMatch evaluate another policy as START.
void NodeControl::parsePolicies() {
    ZvRunpolicy* p = machine_.machine()->runpolicy();
    struct {
        const char* name;
        const string* text;
        const char* deflt;
    } rows[] = {{"START", p ? &p->start_expr : nullptr, "T"},
                {"SUSPEND", p ? &p->suspend_expr : nullptr, "F"},
                {"CONTINUE", p ? &p->continue_expr : nullptr, "T"},
                {"VACATE", p ? &p->vacate_expr : nullptr, "F"},
                {"KILL", p ? &p->kill_expr : nullptr, "F"}};
    // Held over the whole loop, so evaluatePolicy picks its expression from the old set or the new
    // one and never meets a half-replaced set.
    std::lock_guard<std::mutex> g(policies_lock_);
    for (int i = 0; i < kPolicies; ++i) {
        // An empty expression counts as not configured: START and CONTINUE become "T", while
        // SUSPEND, VACATE and KILL become "F".
        string text = rows[i].text && rows[i].text->length() ? *rows[i].text : string(rows[i].deflt);
        string why;
        std::shared_ptr<BoolExpr> e(BoolExpr::parse(text, &why).release());
        if (!e)
            dprintfx(D_ALWAYS, "%s expression \"%s\" cannot be parsed: %s\n", rows[i].name, text.c_str(),
                     why.c_str());
        // Stored even when the parse failed. The slot is then null, so the expression of the
        // earlier configuration does not stay in force.
        policies_[i] = e;
    }
}

// Copies the shared pointer under policies_lock_ and evaluates after releasing it. The copy keeps
// the expression alive if parsePolicies replaces the slot meanwhile, and a long evaluation does
// not hold up a new configuration.
int NodeControl::evaluatePolicy(int which, const ExprContext* step, int* result) {
    std::shared_ptr<BoolExpr> e;
    {
        std::lock_guard<std::mutex> g(policies_lock_);
        if (which < 0 || which >= kPolicies) return EXPR_PARSE_ERROR;
        e = policies_[which];
    }
    ExprValues mv;
    // The machine's values are copied into mv under its read lock, so they belong together, and
    // the evaluation runs on that copy with no lock held.
    StartdMachine* m = machine_.machine();
    m->readLock("int Startd::evaluatePolicy(int, const ExprContext*, int*)");
    machineExprValues(m, mv);
    m->unlock("int Startd::evaluatePolicy(int, const ExprContext*, int*)");
    return evaluate_bool(e.get(), result, step, &mv);
}

// An expression that can't be evaluated refuses the step just as FALSE does; the two cases differ
// in the log line alone.
int NodeControl::jobMatch(const char* stepId, const ExprContext* step) {
    int r = 0;
    int rc = evaluatePolicy(POLICY_START, step, &r);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", stepId);
        return 0;
    }
    if (!r) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", stepId);
        return 0;
    }
    return 1;
}

void NodeControl::evaluateStart() {
    int r = 0;
    int rc = evaluatePolicy(POLICY_START, nullptr, &r);
    // start_result keeps its old value here, so an expression that stays unevaluable forces an
    // update on each call, not just on the first.
    if (rc < 0) {
        dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update\n");
        poll_.forcedUpdate();
        return;
    }
    StartdMachine* m = machine_.machine();
    int before = m->start_result;
    if (r == before) return;
    dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n", before ? "TRUE" : "FALSE",
             r ? "TRUE" : "FALSE");
    // Stored before the update is forced, so the report that follows can carry the new result, and
    // the next call with the same result returns early.
    m->start_result = r;
    poll_.forcedUpdate();
}

// ---- drains

void NodeControl::drainStartd() { table_.drain(StarterTable::DRAIN_COMMAND); }

// The thread's function captures this object, which must therefore outlive the drain.
void NodeControl::startDrainThread() {
    int rc = zv::startFrameThread("Startd::drainStartd", [this] { drainStartd(); });
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
        frame_.exit(1);
    }
}

// Shared by drain_class and resume_class, which differ in whether DRAINED is set or cleared.
// Repeating a command leaves the flags as they are but still stamps a new configuration time and
// forces a report.
void NodeControl::markClasses(const std::vector<string>& classes, bool drain) {
    static const char* const kFn = "void StartdMachine::drain_class(Vector<string>&)";
    dprintfx(D_ALWAYS, drain ? "Got DRAIN_CLASS command.\n" : "Got RESUMECLASS command.\n");
    // An empty list means no class, not every class, and returns before the change bit and the
    // times are touched.
    if (classes.empty()) return;
    StartdMachine* machine = machine_.machine();
    machine->writeLock(kFn);
    if (ZvRunpolicy* p = machine->runpolicy()) {
        // The word counts in first place only. {"allclasses", "small"} marks every class, while
        // {"small", "allclasses"} is matched name by name.
        bool all = classes.front() == "allclasses";
        for (ZvRunclass* c : p->runclasses()) {
            bool named = all;
            for (size_t i = 0; !all && i < classes.size(); ++i) named = named || classes[i] == c->name;
            if (!named) continue;
            if (drain)
                c->flags |= ZvRunclass::DRAINED;
            else
                c->flags &= ~ZvRunclass::DRAINED;
        }
        dprintfx(D_JOB, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", kFn,
                 p->max_starters, p->starters_in_use);
    }
    // Reached for a non-empty list even if no class matched or there is no run policy, so such a
    // command still counts as a change.
    machine->setChangebit(25034);
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Seconds and microseconds come from one clock reading; two readings could straddle a second
    // and give a pair that never existed.
    machine->set_startd_configtime(static_cast<int>(tv.tv_sec));
    machine->set_startd_microsec_time(static_cast<int>(tv.tv_usec));
    machine->unlock(kFn);
    // Called once the write lock is released, so this thread does not hold the machine while the
    // poll is told to report.
    poll_.forcedUpdate();
}
