// The periodic configuration evaluation of the machine record, the policy
// expressions (START, SUSPEND, CONTINUE, VACATE, KILL) and the custom metric.
#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <vector>

#include "Startd.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "process/Process.h"
#include "sync/Event.h"

namespace {
// Refreshes the machine record and decides policies from it. parsePolicies() prepares the
// expressions, evaluatePolicy() runs one of them against the machine's current values, and
// jobMatch() and evaluateStart() act on START. evaluateConfig() updates the record itself, taking
// the custom metric from the exit code of a configured program. This helper cuts that program's
// command line at blanks and tabs; it knows no quoting, so an argument cannot contain a blank.
std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> w;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* s = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (p > s) w.emplace_back(s, static_cast<size_t>(p - s));
    }
    return w;
}
}  // namespace

void machineExprValues(StartdMachine* m, ExprValues& v) {
    // Takes no lock itself; evaluatePolicy() holds the record's read lock around the call. The
    // strings are the names an expression can use, so renaming one breaks expressions that mention
    // it. Without a run policy the two starter figures are 0.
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
    v.set("Cpus", static_cast<double>(m->online_cpus.size()));
    v.set("StartersInUse", static_cast<double>(p ? p->starters_in_use : 0));
    v.set("MaxStarters", static_cast<double>(p ? p->max_starters : 0));
    v.set("PagesIn", static_cast<double>(m->pages_paged_in()));
    v.set("PagesOut", static_cast<double>(m->pages_paged_out()));
    v.set("ConfigTime", static_cast<double>(m->startd_configtime()));
}

void Startd::parsePolicies() {
    ZvRunpolicy* p = machine_->runpolicy();
    // The row order is the index into policies_, so it has to agree with the constants given to
    // evaluatePolicy(), such as POLICY_START. A missing run policy or an empty text takes the
    // default: T for START and CONTINUE, F for the others.
    struct {
        const char* name;
        const string* text;
        const char* deflt;
    } rows[] = {{"START", p ? &p->start_expr : nullptr, "T"},       {"SUSPEND", p ? &p->suspend_expr : nullptr, "F"},
                {"CONTINUE", p ? &p->continue_expr : nullptr, "T"}, {"VACATE", p ? &p->vacate_expr : nullptr, "F"},
                {"KILL", p ? &p->kill_expr : nullptr, "F"}};
    std::lock_guard<std::mutex> g(policies_lock_);
    for (int i = 0; i < kPolicies; ++i) {
        string text = rows[i].text && rows[i].text->length() ? *rows[i].text : string(rows[i].deflt);
        string why;
        std::shared_ptr<BoolExpr> e(BoolExpr::parse(text, &why).release());
        if (!e) dprintfx(D_ALWAYS, "%s expression \"%s\" cannot be parsed: %s\n", rows[i].name, text.c_str(), why.c_str());
        // An expression that cannot be parsed is stored as null and replaces the earlier one. The
        // swap does not destroy an expression another thread is evaluating, because
        // evaluatePolicy() holds its own reference.
        policies_[i] = e;
    }
}

int Startd::evaluatePolicy(int which, const ExprContext* step, int* result) {
    std::shared_ptr<BoolExpr> e;
    {
        std::lock_guard<std::mutex> g(policies_lock_);
        if (which < 0 || which >= kPolicies) return EXPR_PARSE_ERROR;
        e = policies_[which];
    }
    ExprValues mv;
    // The values are gathered under the read lock and the expression is evaluated after its
    // release, so evaluation does not hold up writers of the record.
    machine_->readLock("int Startd::evaluatePolicy(int, const ExprContext*, int*)");
    machineExprValues(machine_, mv);
    machine_->unlock("int Startd::evaluatePolicy(int, const ExprContext*, int*)");
    return evaluate_bool(e.get(), result, step, &mv);
}

int Startd::jobMatch(const char* stepId, const ExprContext* step) {
    int r = 0;
    int rc = evaluatePolicy(POLICY_START, step, &r);
    // A START expression that gives no answer refuses the step, just as a false one does.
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

void Startd::evaluateStart() {
    int r = 0;
    int rc = evaluatePolicy(POLICY_START, nullptr, &r);
    // With no usable result start_result keeps its old value and each such call forces an update;
    // a successful evaluation forces one only when the result changes.
    if (rc < 0) {
        dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update\n");
        forcedUpdate();
        return;
    }
    int before = machine_->start_result;
    if (r == before) return;
    dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n", before ? "TRUE" : "FALSE",
             r ? "TRUE" : "FALSE");
    machine_->start_result = r;
    forcedUpdate();
}

int Startd::forkCustomMetric(const char* command, int limitMs) {
    std::vector<std::string> words = splitWords(command);
    if (words.empty()) return 1;
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until spawnv() has
    // returned. The closing null ends the list.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", "int StartdMachine::forkCustomMetric(char*)",
             command);
    SynchronizationEvent done;
    Process p;
    int pid = p.spawnv(&done, 0, nullptr, argv[0], argv.data());
    if (pid < 0) {
        dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n",
                 "int StartdMachine::forkCustomMetric(char*)", argv[0]);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", "int StartdMachine::forkCustomMetric(char*)", argv[0], pid);
    // A program that does not end within the limit would hold every report: it is
    // killed and the metric is the default.
    if (done.wait_for(limitMs) < 0 && !p.exited() && !p.signaled()) {
        dprintfx(D_ALWAYS, "Custom metric program %s did not end within %d ms; killed.\n", argv[0], limitMs);
        // The wait after the kill collects the ended child before p and done go out of scope.
        p.kill(SIGKILL);
        p.wait();
        return 1;
    }
    p.wait();
    // The metric is the exit code itself, so on Linux it lies between 0 and 255. A program ended
    // by a signal has no exit code and gives the default 1, as an empty command or a failed start
    // does.
    if (p.exited()) {
        dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", "int StartdMachine::forkCustomMetric(char*)",
                 p.exitCode());
        return p.exitCode();
    }
    return 1;
}

void Startd::evaluateConfig() {
    static const char* const kFn = "void StartdMachine::evaluateConfig()";
    string command = setting("CUSTOM_METRIC_COMMAND");
    int metric = 1;
    // The program runs and the topology is read before the write lock is taken, since the program
    // alone may use up the whole limit: a POLLING_FREQUENCY of 5, the default, allows 5000 ms.
    if (command.length()) metric = forkCustomMetric(command.c_str(), intSetting("POLLING_FREQUENCY", 5) * 1000);
    TopologyReading topology = readTopology();
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    machine_->writeLock(kFn);
    machine_->set_startd_configtime(static_cast<int>(tv.tv_sec));
    machine_->set_startd_microsec_time(static_cast<int>(tv.tv_usec));
    evaluateTopology(topology);
    machine_->set_cpus(static_cast<int>(machine_->available_cpus.size()));
    machine_->set_machine_speed(machine_factor);
    string state;
    machine_->getStateInfo(state);
    starter_table.getGlobalStateInfo(state);
    machine_->set_startd_state(state);
    dprintfx(D_FULLDEBUG, "%s: set state to %s\n", kFn, state.c_str());
    if (ZvRunpolicy* p = machine_->runpolicy()) machine_->set_startd_running(p->starters_in_use);
    // Stored only when a command is configured; otherwise the record keeps the metric it had.
    if (command.length()) machine_->set_custom_metric(metric);
    // No switch adapters on these machines: evaluateSwitch has nothing to walk.
    dprintfx(D_FULLDEBUG, "%s: Checking for RDMA resource. %d known jobs\n", kFn, 0);
    machine_->unlock(kFn);
}
