/*
 * Flattens a Job and its Steps, Nodes and Tasks into plain records for the listings, and turns
 * states, identifiers and times into display text. Create_ZVQ_JOB fills the job record first, then
 * passes it to Create_ZVQ_STEP for each step, which takes the short path through briefStep when
 * the job is marked brief. The job record owns its step records, and they point back to it with a
 * bare pointer, so a step must not be used after its job is gone. Status text, counting class and
 * sort rank are read from one table indexed by state number.
 */
#include "JobRecords.h"

#include <strings.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command/Formats.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Machine.h"

namespace {
// Copies by length, so an embedded null character does not cut the text short.
std::string text(const string& s) { return std::string(s.c_str(), s.length()); }

// Copies the limits through two parallel tables of member pointers. Entry i must name the same
// limit in both, and its position must agree with the ZVQ_LIM_ constant the long listing uses to
// read it back.
void copyLimits(const StepVars& v, ZVQ_LIMITS& l) {
    const long long StepLimits::*hard[14] = {
        &StepLimits::cpu_hard,     &StepLimits::data_hard,  &StepLimits::core_hard,
        &StepLimits::file_hard,    &StepLimits::rss_hard,   &StepLimits::stack_hard,
        &StepLimits::job_cpu_hard, &StepLimits::wall_hard,  &StepLimits::ckpt_hard,
        &StepLimits::as_hard,      &StepLimits::nproc_hard, &StepLimits::memlock_hard,
        &StepLimits::locks_hard,   &StepLimits::nofile_hard};
    const long long StepLimits::*soft[14] = {
        &StepLimits::cpu_soft,     &StepLimits::data_soft,  &StepLimits::core_soft,
        &StepLimits::file_soft,    &StepLimits::rss_soft,   &StepLimits::stack_soft,
        &StepLimits::job_cpu_soft, &StepLimits::wall_soft,  &StepLimits::ckpt_soft,
        &StepLimits::as_soft,      &StepLimits::nproc_soft, &StepLimits::memlock_soft,
        &StepLimits::locks_soft,   &StepLimits::nofile_soft};
    // With a hard limit of 100, a soft limit of 500 or -1 becomes 100 and one of 40 stays. A hard
    // limit of -1 leaves the soft one untouched.
    for (int i = 0; i < 14; ++i) {
        l.hard[i] = v.limits().*hard[i];
        l.soft[i] = v.limits().*soft[i];
        // A soft limit is never above its hard limit (-1: none).
        if (l.hard[i] >= 0 && (l.soft[i] < 0 || l.soft[i] > l.hard[i])) l.soft[i] = l.hard[i];
    }
}
// "name(amount)" entries, each once, joined by blanks; memory amounts abbreviated
// when memAbbrev is set.
std::string requestText(const std::vector<string>& reqs, bool memAbbrev) {
    std::vector<std::string> seen;
    ZvResourceReq r;
    for (const string& t : reqs) {
        std::string e(t.c_str(), t.length());
        // Text that does not parse, or that names something other than memory, is kept as written.
        if (memAbbrev && r.parse(e) && ZvResourceReq::isMemory(r.name)) {
            std::string f;
            // The first character of the formatted text is dropped. format must return at least
            // one character, since substr(1) throws on an empty string.
            e = r.format(f).substr(1);
        }
        bool dup = false;
        // The comparison sees the abbreviated text, so two amounts that format alike merge into
        // one entry. The first occurrence sets the order.
        for (const std::string& x : seen) dup = dup || x == e;
        if (!dup) seen.push_back(e);
    }
    return VectorStringToChar4(seen, 0);
}

// The consumables the step's dispatched task instances hold: each instance holds
// its task's requests.
void addUsedConsumables(const Task& t, ZVQ_STEP& r) {
    // Requests count once per dispatched instance, so a task without instances holds nothing and
    // adds nothing.
    long long n = static_cast<long long>(t.taskInstances().size());
    if (n == 0) return;
    ZvResourceReq q;
    const std::vector<string>& reqs = t.resources;
    for (size_t i = 0; i < reqs.size(); ++i) {
        bool repeated = false;
        // A request whose text exactly matches an earlier one is counted once. Different spellings
        // of the same resource are not matched here and both add up.
        for (size_t k = 0; k < i && !repeated; ++k) repeated = reqs[k] == reqs[i];
        if (repeated || !q.parse(std::string(reqs[i].c_str(), reqs[i].length()))) continue;
        // An amount of 4 held by 3 instances adds 12. Capping the amount at 2^40 before
        // multiplying keeps the product within a long long for fewer than 2^23 instances.
        long long a = static_cast<long long>(q.amount > (1ULL << 40) ? (1ULL << 40) : q.amount) * n;
        // Names match without regard to case. The totals accumulate in the step record over its
        // tasks, and other resource names are ignored.
        if (::strcasecmp(q.name.c_str(), "ConsumableCpus") == 0)
            r.step_cpus += a;
        else if (::strcasecmp(q.name.c_str(), "ConsumableVirtualMemory") == 0)
            r.step_virtual_memory += a;
        else if (::strcasecmp(q.name.c_str(), "ConsumableMemory") == 0)
            r.step_real_memory += a;
        else if (::strcasecmp(q.name.c_str(), "ConsumableLargePageMemory") == 0)
            r.step_large_page_memory += a;
    }
}
}  // namespace

// What the standard listing reads of a step: identity, state with holds, class,
// scale-across text and the first machine.
std::unique_ptr<ZVQ_STEP> briefStep(Step* s, ZVQ_JOB* job) {
    auto r = std::make_unique<ZVQ_STEP>();
    r->job = job;
    r->job_number = job ? job->job_number : 0;
    r->step_number = s->number();
    if (Job* j = s->job()) {
        const string& id = j->id();
        // Cuts the identifier at its last dot, so "node7.cluster.12" gives the host
        // "node7.cluster". Without a dot the whole identifier is used.
        const char* dot = std::strrchr(id.c_str(), '.');
        r->host = dot ? std::string(id.c_str(), static_cast<size_t>(dot - id.c_str())) : text(id);
    }
    r->state = s->state();
    if (ZvMachine* m = s->getFirstMachine()) {
        ZVQ_MACH mr;
        mr.name = m->name().c_str();
        r->machines.push_back(std::move(mr));
    }
    int f = 0;
    if (s->hold_flags_ & Step::HOLD_USER) f |= ZVQ_USER_HOLD;
    if (s->hold_flags_ & (Step::HOLD_SYSTEM | Step::HOLD_SYSTEM_2 | Step::HOLD_SYSTEM_3))
        f |= ZVQ_SYSTEM_HOLD;
    // A move hold also counts as a system hold, so code that tests just the system bit still sees
    // the step as held.
    if (s->hold_flags_ & Step::HOLD_MOVE) f |= ZVQ_SYSTEM_HOLD | ZVQ_MOVE_HOLD;
    r->flags = f;
    if (StepVars* v = s->stepVars()) {
        r->class_name = text(v->class_name);
        r->scale_across = text(v->rare().cluster_option);
        // An explicit cluster option is kept; this word is a fallback for a scale-across step that
        // has none.
        if (v->isScaleAcross() && r->scale_across.empty()) r->scale_across = "scale_across";
    }
    return r;
}

// Builds the full step record, or the brief one if the job asks for it; a null step gives null.
// The order matters: machines are filled before nodes, which look up their status there, and the
// flags come last because they are derived from fields set earlier. job may be null, which leaves
// the job number at 0.
std::unique_ptr<ZVQ_STEP> Create_ZVQ_STEP(Step* s, ZVQ_JOB* job) {
    if (!s) return nullptr;
    if (job && job->brief) return briefStep(s, job);
    auto r = std::make_unique<ZVQ_STEP>();
    r->job = job;
    r->job_number = job ? job->job_number : 0;
    r->step_number = s->number();
    Job* j = s->job();
    if (j) {
        const string& id = j->id();
        const char* dot = std::strrchr(id.c_str(), '.');
        r->host = dot ? std::string(id.c_str(), static_cast<size_t>(dot - id.c_str())) : text(id);
        r->interactive = j->isInteractive();
    }
    r->step_name = text(s->name());
    r->step_type = s->job_type_;
    r->dispatch_time = s->dispatch_time_;
    r->eligibility_time = s->eligibility_time_;
    r->completion_date = s->completion_date_;
    r->completion_code = s->completion_code_;
    r->state = s->state();
    r->node_usage = s->node_usage_;
    r->dependency = text(s->stepRare().dependency);
    r->task_geometry = text(s->stepRare().task_geometry);
    r->hold_until = s->hold_until_;
    r->preemption_reason = text(s->stepRare().preemption_reason);
    for (ZvMachine* m : s->machines()) {
        if (!m) continue;
        ZVQ_MACH mr;
        mr.name = m->name().c_str();
        Status* st = s->getStatus(m);
        // A machine for which the step has no Status is reported as "IDLE".
        mr.status = st ? st->stateName() : "IDLE";
        r->machines.push_back(std::move(mr));
    }
    if (StepVars* v = s->stepVars()) {
        r->account = text(v->account);
        // Negative means not given, 0 means no bound, and a positive value is kept as its number,
        // so 4 becomes "4". The long listing compares against "UNSPECIFIED" to choose its node
        // rows.
        r->blocking = v->blocking < 0    ? "UNSPECIFIED"
                      : v->blocking == 0 ? "UNLIMITED"
                                         : std::to_string(v->blocking);
        // Allocated just for steps with StepVars; readers have to handle a null pointer.
        r->limits = std::make_unique<ZVQ_LIMITS>();
        copyLimits(*v, *r->limits);
        r->checkpoint = v->checkpoint;
        r->class_name = text(v->class_name);
        r->comment = text(v->rare().comment);
        r->err = text(v->error);
        r->in = text(v->input);
        r->out = text(v->output);
        r->image_size = v->image_size < 0 ? 0 : v->image_size;
        r->kavrel = (v->flags & StepVars::SV_KAVREL_CKPT) ? 1 : 0;
        r->iwd = text(v->iwd);
        r->shell = text(v->shell);
        r->group = text(v->rare().group);
        r->notification = v->notification;
        r->notify_user = text(v->notify_user);
        r->restart = v->restart;
        r->restart_same_nodes = (v->flags & StepVars::SV_RESTART_SAME_NODES) ? 1 : 0;
        r->restart_from_ckpt = (v->flags & StepVars::SV_RESTART_FROM_CKPT) ? 1 : 0;
        r->ckpt_dir = text(v->rare().ckpt_dir);
        // Removes one trailing slash, but the size test keeps the root directory "/" from becoming
        // empty.
        if (r->ckpt_dir.size() > 1 && r->ckpt_dir.back() == '/') r->ckpt_dir.pop_back();
        r->ckpt_file = text(v->rare().ckpt_file);
        r->mpich = (v->flags & StepVars::SV_MPICH) ? 1 : 0;
        r->dstg_dependency = text(v->rare().dstg_dependency);
        r->scale_across = text(v->rare().cluster_option);
        if (v->isScaleAcross() && r->scale_across.empty()) r->scale_across = "scale_across";
        r->coschedule = (v->flags & StepVars::SV_COSCHEDULE) ? 1 : 0;
        r->smt = v->smt;
    } else {
        r->blocking = "UNSPECIFIED";
    }
    for (Node* n : s->nodes()) {
        if (!n) continue;
        ZVQ_NODE nr;
        nr.name = text(n->name);
        nr.requirements = text(n->requirements);
        nr.preferences = text(n->preferences);
        nr.minimum = n->min;
        nr.maximum = n->max;
        nr.resources = requestText(n->resources, false);
        for (MachineUsage* mu : n->machineUsages()) {
            if (!mu) continue;
            ZVQ_MACH mr;
            mr.name = text(mu->machine_name);
            // Starts from "IDLE" and takes the status of the step machine with the same name. If
            // several share the name, the last one wins.
            mr.status = "IDLE";
            for (const ZVQ_MACH& sm : r->machines)
                if (sm.name == mr.name) mr.status = sm.status;
            nr.machines.push_back(std::move(mr));
        }
        for (Task* t : n->tasks()) {
            if (!t) continue;
            ZVQ_TASK tr;
            tr.type = t->task_type;
            if (TaskVars* tv = t->taskVars()) {
                tr.executable = text(tv->executable);
                tr.arguments = text(tv->arguments);
            }
            tr.resources = requestText(t->resources, true);
            tr.instances = static_cast<int>(t->taskInstances().size());
            for (TaskInstance* ti : t->taskInstances()) {
                if (!ti) continue;
                ZVQ_TASK_INST ir;
                // A negative task_id means none is assigned, so the instance's index is used as
                // its number.
                ir.number = ti->task_id >= 0 ? ti->task_id : ti->index;
                ir.machine = text(ti->machine_name);
                tr.instance_list.push_back(std::move(ir));
            }
            addUsedConsumables(*t, *r);
            nr.tasks.push_back(std::move(tr));
        }
        r->nodes.push_back(std::move(nr));
    }
    // Requests of the long listing: the first node's, and those of the master task or,
    // for a parallel step, of a task other than the master (a serial step without a
    // master task: its first task).
    const std::vector<Node*>& nodes = s->nodes();
    if (!nodes.empty() && nodes.front()) r->node_requests = FormatResourceReqs(nodes.front()->resources);
    const Task* shown = nullptr;
    for (Node* n : nodes) {
        if (!n) continue;
        // The !shown test keeps the first match over all nodes. Parallel steps look for a
        // non-master task, other types for the master.
        for (Task* t : n->tasks())
            if (t && !shown && (r->step_type == 1 ? !t->isMaster() : t->isMaster())) shown = t;
    }
    // The task found here may itself be null, which is why shown is tested again before its
    // resources are read.
    if (!shown && r->step_type != 1 && !nodes.empty() && nodes.front() && !nodes.front()->tasks().empty())
        shown = nodes.front()->tasks().front();
    if (shown) r->task_requests = FormatResourceReqs(shown->resources);
    r->network_usages = FormatNetworkUsage(s->stepRare().network_usages);
    // From here the record's fields are condensed into one flag word. It is built in a local and
    // stored at the end.
    int f = r->interactive ? ZVQ_INTERACTIVE : ZVQ_BATCH;
    if (r->step_type == 0)
        f |= ZVQ_SERIAL;
    else if (r->step_type == 1)
        f |= ZVQ_PARALLEL;
    else if (r->step_type == 2)
        f |= ZVQ_PVM;
    if (s->hold_flags_ & Step::HOLD_USER) f |= ZVQ_USER_HOLD;
    if (s->hold_flags_ & (Step::HOLD_SYSTEM | Step::HOLD_SYSTEM_2 | Step::HOLD_SYSTEM_3))
        f |= ZVQ_SYSTEM_HOLD;
    if (s->hold_flags_ & Step::HOLD_MOVE) f |= ZVQ_SYSTEM_HOLD | ZVQ_MOVE_HOLD;
    if (r->checkpoint == 2)
        f |= ZVQ_CKPT_2;
    else if (r->checkpoint == 3)
        f |= ZVQ_CKPT_YES;
    else if (r->checkpoint == 5)
        f |= ZVQ_CKPT_INTERVAL;
    f |= r->restart ? ZVQ_RESTART : ZVQ_NO_RESTART;
    static const int usage[5] = {ZVQ_NU_0, ZVQ_NU_1, ZVQ_NU_2, ZVQ_NU_NOT_SHARED, ZVQ_NU_SLICE};
    // node_usage indexes the table, hence the range test. A value outside 0 to 4 sets no usage
    // bit, and the long listing then says "shared".
    if (r->node_usage >= 0 && r->node_usage <= 4) f |= usage[r->node_usage];
    if (StepVars* v = s->stepVars()) {
        // If both staging bits are set on the step, the inbound one wins and ZVQ_DSTG_2 is not
        // set.
        if (v->flags & StepVars::SV_DSTG_IN)
            f |= ZVQ_DSTG_1;
        else if (v->flags & StepVars::SV_DSTG_OUT)
            f |= ZVQ_DSTG_2;
    }
    r->flags = f;
    return r;
}

// Builds the job record with its steps in the job's own order; a null job gives null. brief and
// job_number must be set before the loop, since Create_ZVQ_STEP reads both through the pointer it
// is given. Returning the unique_ptr does not move the record, so the steps' back pointers stay
// valid.
std::unique_ptr<ZVQ_JOB> Create_ZVQ_JOB(Job* j, bool brief) {
    if (!j) return nullptr;
    auto r = std::make_unique<ZVQ_JOB>();
    r->brief = brief;
    r->job_number = j->number();
    r->job_name = text(j->name());
    r->schedd_host = text(j->schedd_host_);
    r->submit_host = text(j->submit_host_);
    r->queue_date = j->queue_date_;
    // Without a credential, owner and group stay empty and the listing prints blanks for them.
    if (Credential* c = j->credential()) {
        r->has_credential = true;
        r->owner = text(c->user_name);
        r->unix_group = text(c->group_name);
    }
    r->scheduler_id = text(j->scheduler_id_);
    int index = 0;
    for (Step* s = j->getFirstStep(); s; s = j->getNextStep(s), ++index) {
        std::unique_ptr<ZVQ_STEP> sr = Create_ZVQ_STEP(s, r.get());
        if (!sr && Cmd_Debug)
            outPrintf(0, 0, "Warning: Cannot process step number %d of Job %s\n", index, r->job_name.c_str());
        // A null result is stored as well, so a record's position matches the step's position in
        // the job. Readers must test entries for null, as DisplayStepLong does.
        r->steps.push_back(std::move(sr));
    }
    return r;
}

// ---- states

namespace {
struct StateRow {
    const char* name;
    const char* code;
    int count;  // 0 not counted, 1 waiting, 2 pending, 3 running, 4 held, 5 preempted; -1 by hold flags
    int rank;
};
// The row position is the state number, so rows must not be reordered or removed, and a new one
// means changing the 0 to 22 range tests below. "Idle" appears as both state 0 and state 15, which
// differ in rank.
const StateRow kStates[23] = {
    {"Idle", "I", -1, 12},           {"Pending", "P", 2, 13},          {"Starting", "ST", 2, 14},
    {"Running", "R", 3, 15},         {"Complete Pending", "CP", 0, 6}, {"Reject Pending", "XP", 0, 6},
    {"Remove Pending", "RP", 0, 3},  {"Vacate Pending", "VP", 0, 6},   {"Completed", "C", 0, 1},
    {"Rejected", "X", 0, 6},         {"Removed", "RM", 0, 2},          {"Vacated", "V", 0, 6},
    {"Canceled", "CA", 0, 6},        {"Not Run", "NR", 0, 6},          {"Terminated", "TX", 0, 6},
    {"Idle", "I", -1, 11},           {"Submission Error", "SX", 0, 6}, {"Hold", "H", 4, 10},
    {"Deferred", "D", 4, 6},         {"Not Queued", "NQ", 4, 9},       {"Preempted", "E", 5, 6},
    {"Preempt Pending", "EP", 2, 6}, {"Resume Pending", "MP", 2, 6},
};
}  // namespace

// Returns the wording for a state, long when form is 1 and otherwise a short code. Holds,
// checkpointing and preemption can replace the table's text. active and idle may be null if the
// caller does not need them.
std::string GetStepStatus(int state, int flags, int form, int* active, int* idle, const std::string& reason) {
    int a = 0, i = 0;
    std::string t;
    bool longForm = form == 1;
    // The range test must come before the table is read, as the number is used directly as an
    // index.
    if (state < 0 || state > 22) {
        t = longForm ? "Unknown" : "?";
    } else if (state == 0 || state == 15 || state == 17) {
        // For Idle and Hold states the hold flags decide the text. User and system holds together
        // give "HS", one alone gives "H" or "S", and with none the table row applies, so state 17
        // without flags still reads "Hold".
        bool user = flags & ZVQ_USER_HOLD;
        bool move = flags & ZVQ_MOVE_HOLD;
        // A move hold implies a system hold here too, even if that bit is missing.
        bool sys = (flags & ZVQ_SYSTEM_HOLD) || move;
        if (user && sys)
            t = longForm ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
        else if (user)
            t = longForm ? "User Hold" : "H";
        else if (sys)
            t = longForm ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
        else
            t = longForm ? kStates[state].name : kStates[state].code;
    } else if (state == 3 && (flags & ZVQ_CKPT_RUNNING)) {
        t = longForm ? "Checkpointing" : "CK";
    } else if (state == 20 && longForm) {
        // A non-empty reason marks the preemption as system-initiated and is added to the text:
        // "X" gives "Preempted (system-initiated-X)". The short form skips this branch and takes
        // "E" from the table.
        t = reason.empty() ? "Preempted (user-initiated)" : "Preempted (system-initiated-" + reason + ")";
    } else if (state == 21 && longForm) {
        t = reason.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
    } else {
        t = longForm ? kStates[state].name : kStates[state].code;
    }
    // These results depend on the state number, not on the text chosen above: a held step in state
    // 0 reads "User Hold" but still reports idle as 1.
    if (state >= 1 && state <= 3) a = 1;
    if (state == 0 || state == 15) i = 1;
    if (active) *active = a;
    if (idle) *idle = i;
    return t;
}

// Maps a state to the table's counting class. The two Idle rows carry -1 and are settled by the
// flags: any hold gives 4 (held), none gives 1 (waiting). Unknown states are not counted.
int StepCountClass(int state, int flags) {
    if (state < 0 || state > 22) return 0;
    int c = kStates[state].count;
    if (c == -1) return (flags & (ZVQ_USER_HOLD | ZVQ_SYSTEM_HOLD | ZVQ_MOVE_HOLD)) ? 4 : 1;
    return c;
}

// An unknown state gets -1, below the table's lowest rank of 1.
int StepSortRank(int state) { return state < 0 || state > 22 ? -1 : kStates[state].rank; }

// ---- identifiers and times

std::string CreateIdString(const ZVQ_STEP& s, int width, int hostMax, int restMax) {
    std::string host = trim_domain(s.host.c_str()).c_str();
    // "%d.%d@%s", at most 1,023 characters.
    char n[32];
    std::string rest;
    rest.reserve(48);
    // to_chars writes no terminating null, so the length is taken from the returned end pointer.
    // 32 characters are enough for any 64-bit decimal number with its sign.
    rest.append(n, static_cast<size_t>(std::to_chars(n, n + sizeof n, s.job_number).ptr - n));
    rest += '.';
    rest.append(n, static_cast<size_t>(std::to_chars(n, n + sizeof n, s.step_number).ptr - n));
    rest += '@';
    if (s.job) rest += s.job->schedd_host;
    if (rest.size() > 1023) rest.resize(1023);
    // The identifier is host, a dot and rest, so the two parts may use width - 1 characters.
    // Setting W_option turns shortening off.
    if (!W_option && host.size() + rest.size() > static_cast<size_t>(width - 1)) {
        // When both parts are too long, each is cut to its own maximum with the dash included. The
        // result is hostMax + restMax + 1 characters, and the caller must choose maxima that fit
        // the width.
        if (host.size() > static_cast<size_t>(hostMax) && rest.size() > static_cast<size_t>(restMax)) {
            host = host.substr(0, static_cast<size_t>(hostMax - 1)) + "-";
            rest = rest.substr(0, static_cast<size_t>(restMax - 1)) + "-";
        } else if (rest.size() > static_cast<size_t>(restMax)) {
            // The 2 stands for the dot and the dash. With width 20, a host of 5 and a long rest,
            // 13 characters are kept, and 5 + 1 + 13 + 1 fills the 20. If the host alone overruns
            // the width, keep is raised to 0 and the rest shrinks to "-".
            long keep = static_cast<long>(width) - static_cast<long>(host.size()) - 2;
            rest = rest.substr(0, static_cast<size_t>(keep < 0 ? 0 : keep)) + "-";
        } else {
            // Same arithmetic with the roles swapped: the rest is within its maximum, so it stays
            // whole and the host gives way.
            long keep = static_cast<long>(width) - static_cast<long>(rest.size()) - 2;
            host = host.substr(0, static_cast<size_t>(keep < 0 ? 0 : keep)) + "-";
        }
    }
    std::string id = host + "." + rest;
    if (id.size() > 1023) id.resize(1023);
    return id;
}

// Formats in local time, as month/day/year with the time for form 1 and without the year
// otherwise. Unlike timeText in the long listing, zero is not treated as unset and prints as an
// ordinary time.
std::string CreateTimeString(long long t, int form) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    char b[64];
    if (form == 1)
        std::snprintf(b, sizeof b, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min);
    else
        std::snprintf(b, sizeof b, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return b;
}
