// JobModify (35) from the central manager: changes of queued or running steps, one
// keyword at a time, each step stored afterwards; wall-clock changes go on to the
// step's primary node daemon when the central manager runs an outside scheduler.
#include "JobModify.h"

#include <strings.h>

#include "CmdParms.h"
#include "EntryQuestions.h"
#include "Spool.h"
#include "StepOrders.h"
#include "ZmDaemon.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Node.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

// A missing value counts as 0. Text is read as a decimal number up to the first character that
// does not fit: "12abc" gives 12 and "abc" gives 0.
long long asInt64(Element* v) {
    if (!v) return 0;
    if (v->type() == ZV_STRING) return std::strtoll(v->to_string().c_str(), nullptr, 10);
    return v->to_int64();
}

string asText(Element* v) { return v ? v->to_string() : string(); }

// 64 bits narrowed to 32 and back (the limits travel as 32-bit values elsewhere).
long long narrow(long long v) {
    // Values out of range stop at the limit instead of wrapping: 2147483600 plus ten minutes is
    // 2147484200 and comes back as 2147483647.
    if (v > 2147483647LL) return 2147483647LL;
    if (v < -2147483647LL - 1) return -2147483647LL - 1;
    return v;
}

// Staging in either direction counts; applyChange refuses a new class and a new preemptable
// setting for such steps.
bool isDataStaging(Step* s) {
    return (zv::stepVarFlags(s) & (StepVars::SV_DSTG_IN | StepVars::SV_DSTG_OUT)) != 0;
}
bool isScaleAcross(Step* s) { return (zv::stepVarFlags(s) & StepVars::SV_SCALE_ACROSS) != 0; }

// Sets (or adds) the consumable request of every task; a parallel step's master task
// is not given one it does not have.
void setConsumable(ZmStep* s, const char* name, long long amount, const string& id) {
    for (Node* n : s->nodes())
        for (Task* t : n->tasks()) {
            bool found = false;
            for (string& r : t->resources) {
                // The name is what stands before the parenthesis, compared without regard to case
                // and at full length, so that a name sharing only the start does not match. With
                // amount 4, "consumablecpus(2)" becomes "ConsumableCpus(4)".
                const char* open = std::strchr(r.c_str(), '(');
                size_t len = open ? static_cast<size_t>(open - r.c_str()) : static_cast<size_t>(r.length());
                if (len == std::strlen(name) && ::strncasecmp(r.c_str(), name, len) == 0) {
                    r = string(name) + "(" + string(std::to_string(amount).c_str()) + ")";
                    found = true;
                }
            }
            if (found) {
                dprintfx(D_ALWAYS, "MODIFY: Updated %s to %lld for step %s.\n", name, amount, id.c_str());
            } else if (!(zv::isParallel(s) && t->isMaster())) {
                t->addResourceReq(string(name), amount);
                dprintfx(D_ALWAYS, "MODIFY: Created %s with value %lld for step %s.\n", name, amount,
                         id.c_str());
            }
        }
}

// "name(amount) name(amount) ..." into pairs; false when a non-empty text does not parse.
bool parseResources(const string& text, std::vector<std::pair<string, long long>>& out) {
    const char* p = text.c_str();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (!*p) break;
        // A name must stand before the parenthesis, and the number must run right up to the
        // closing one: "licA(3), licB(1)" gives two pairs, "licA(3 x)" gives false.
        const char* open = std::strchr(p, '(');
        if (!open || open == p) return false;
        char* end = nullptr;
        long long amount = std::strtoll(open + 1, &end, 10);
        if (!end || *end != ')' || end == open + 1) return false;
        // Pairs found before a bad one stay in out, so a caller must not use the list after false.
        out.emplace_back(string(p, static_cast<int>(open - p)), amount);
        p = end + 1;
    }
    return true;
}

// A shape "AxBxC" (blanks around the parts allowed) into three non-negative
// extents; false for anything else.
bool parseDimension(const string& text, int out[3]) {
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        // The digit is checked first because strtol would also take a sign: "-1x2x3" fails here.
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (v > 2147483647L) return false;
        out[i] = static_cast<int>(v);
        p = end;
        while (*p == ' ' || *p == '\t') ++p;
        // An x must follow the first two extents and nothing but blanks the third: "2 x 4X8" gives
        // 2, 4 and 8, while "2x4" and "2x4x8x1" give false.
        if (i < 2) {
            if (*p != 'x' && *p != 'X') return false;
            ++p;
        }
    }
    return *p == '\0';
}

}  // namespace

void JobModifyInboundTransaction::do_command() {
    static const char* const fn = "virtual void JobModifyInboundTransaction::do_command()";
    ZmDaemon& d = *ZmDaemon::of(opaque);
    ZvStream& s = *stream;
    auto* p = new ZvModifyParms();
    // The parameters are reference counted; this reference keeps them for the whole command, and
    // both ways out must give it up.
    p->get_ref(fn);
    dprintfx(D_JOB, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_TRANSARRIVAL, "@@@ JobModify\n");
    s.decode();
    if (!p->route(s)) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        p->rel_ref(fn);
        result = 0;
        return;
    }
    // Declared outside both loops, so a marker seen on one step's keyword still applies to the
    // steps after it. The flags also keep the log to one line per marker.
    bool hard = false, soft = false, outside = false;
    for (const string& id : p->step_ids) {
        ScheddStep* e = d.findStep(id, "jobModifyCommand->findStep");
        if (!e) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
            continue;
        }
        e->Lock(fn);
        if (ZmStep* st = e->step) {
            for (size_t k = 0; k < p->keywords.size(); ++k) {
                int code = p->keywords[k];
                if (code & ZvModifyParms::EXTEND_HARD) {
                    if (!hard) dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
                    hard = true;
                }
                if (code & ZvModifyParms::EXTEND_SOFT) {
                    if (!soft) dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
                    soft = true;
                }
                if (code & ZvModifyParms::OUTSIDE_SCHEDULER) {
                    if (!outside) dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
                    outside = true;
                }
                // The markers share one word with the code. applyChange switches on the bare code,
                // so a marker left in would keep it from matching its case.
                code &= ~(ZvModifyParms::EXTEND_HARD | ZvModifyParms::EXTEND_SOFT |
                          ZvModifyParms::OUTSIDE_SCHEDULER);
                // Values pair with keywords by position; a keyword past the end of the values gets
                // null, which is read as 0 or as empty text.
                Element* v = k < p->values.size() ? p->values[k] : nullptr;
                applyChange(d, e, code, v, hard, soft, outside);
            }
            // Stored once, after the last keyword, so the job queue gets the step with the whole
            // set of changes. A failed store is logged and the loop goes on with the next step.
            if (!d.spool().preserveStep(st))
                dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
            else
                dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", id.c_str());
        }
        e->UnLock(fn);
        e->rel_stepRef(fn);
    }
    p->rel_ref(fn);
}

// Changes the step in memory only: the caller must hold the entry's write lock and stores the step
// afterwards. A code without a case changes nothing, and cases that need the step variables do
// nothing when there are none.
void JobModifyInboundTransaction::applyChange(ZmDaemon& d, ScheddStep* e, int code, Element* v, bool hard,
                                              bool soft, bool outside) {
    ZmStep* s = e->step;
    const string& id = e->stepId;
    StepVars* vars = s->stepVars();
    switch (code) {
        case ZvModifyParms::CONSUMABLE_CPUS:
            setConsumable(s, "ConsumableCpus", asInt64(v), id);
            break;
        case ZvModifyParms::CONSUMABLE_MEMORY:
            setConsumable(s, "ConsumableMemory", asInt64(v), id);
            break;
        case ZvModifyParms::WALL_CLOCK_MINUTES:
        case ZvModifyParms::WALL_CLOCK_SECONDS: {
            if (!vars) break;
            const bool add = code == ZvModifyParms::WALL_CLOCK_MINUTES;
            // Minutes add and seconds replace: on a limit of 3600, 30 minutes gives 3600 + 1800 =
            // 5400, while 1800 seconds gives 1800.
            long long value = asInt64(v) * (add ? 60 : 1);
            // An addition to "no limit" (-1) leaves it unlimited.
            auto change = [&](long long& limit, const char* which) {
                long long old = limit;
                if (add)
                    limit = old < 0 ? old : narrow(old + value);
                else
                    limit = narrow(value);
                dprintfx(D_FULLDEBUG, "%s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", which, old,
                         limit);
            };
            if (hard) {
                // The original limit follows the same rule as the current one, each from its own
                // old value. It is worked out in a local copy and then written back through
                // setRare.
                long long original = s->originalWallHard();
                change(vars->setLimits().wall_hard, "Current Hard");
                change(original, "Original Hard");
                s->setRare().wallHardOriginal = original;
            }
            if (soft) {
                long long original = s->originalWallSoft();
                change(vars->setLimits().wall_soft, "Current Soft");
                change(original, "Original Soft");
                s->setRare().wallSoftOriginal = original;
            }
            if (outside) {
                // Without a machine there is nowhere to send the order; the limits changed above
                // stay, and the caller still stores them.
                ZvMachine* m = s->getFirstMachine();
                if (!m) {
                    dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", id.c_str());
                    break;
                }
                dprintfx(D_ALWAYS,
                         "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd "
                         "on %s.\n",
                         m->name().c_str());
                queueStepOrder(
                    d.startdPort(), m,
                    new ExtendWallClockLimitsOutboundTransaction(e, value, hard ? 1 : 0, soft ? 1 : 0));
            }
            break;
        }
        case ZvModifyParms::JOB_CLASS: {
            if (!vars) break;
            string to = asText(v);
            if (isDataStaging(s)) {
                dprintfx(D_JOB, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                         vars->class_name.c_str(), to.c_str(), id.c_str());
                break;
            }
            vars->class_name = to;
            dprintfx(D_ALWAYS, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", to.c_str(), id.c_str());
            // The class's priority, from its stanza or the default one.
            if (ZvConfig* c = d.configuration()) {
                const ZvStanza* st = c->get_stanza(to.c_str(), ZV_ClassType);
                if (!st) st = c->get_stanza("default", ZV_ClassType);
                // With neither stanza found the old class priority stays. atoi gives 0 for a text
                // that does not begin with a number.
                if (st) s->class_priority_ = std::atoi(c->value(st, "PRIORITY").c_str());
            }
            break;
        }
        case ZvModifyParms::ACCOUNT_NO:
            if (!vars) break;
            vars->account = asText(v);
            dprintfx(D_ALWAYS, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", vars->account.c_str(),
                     id.c_str());
            break;
        case ZvModifyParms::PREEMPTABLE: {
            int value = static_cast<int>(asInt64(v));
            if (isDataStaging(s)) {
                dprintfx(D_JOB, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", value,
                         id.c_str());
            } else if (isScaleAcross(s)) {
                dprintfx(D_JOB, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", value,
                         id.c_str());
            } else {
                // Stored as 1 or 0 only, so a value of 5 becomes 1.
                s->preemptable = value != 0 ? 1 : 0;
                dprintfx(D_ALWAYS, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", s->preemptable,
                         id.c_str());
            }
            break;
        }
        case ZvModifyParms::STEP_VARS_FLAG:
            if (!vars) break;
            if (asInt64(v) != 0)
                vars->flags |= StepVars::SV_MODIFY_MARK;
            else
                vars->flags &= ~StepVars::SV_MODIFY_MARK;
            break;
        case ZvModifyParms::TASK_RESOURCES:
        case ZvModifyParms::NODE_RESOURCES: {
            std::vector<std::pair<string, long long>> list;
            string text = asText(v);
            // Parsed in full before a task is touched, so a bad text leaves the old requests
            // alone. An empty or missing text parses as an empty list and clears them.
            if (!parseResources(text, list)) {
                dprintfx(D_ALWAYS, "MODIFY: Cannot parse resources \"%s\" for step %s.\n", text.c_str(),
                         id.c_str());
                break;
            }
            // Nodes keep no requests of their own here: both codes replace the tasks'.
            for (Node* n : s->nodes())
                for (Task* t : n->tasks()) {
                    // The master task of a parallel step keeps its own requests; in a serial step
                    // the master is changed like the rest.
                    if (zv::isParallel(s) && t->isMaster()) continue;
                    t->resources.clear();
                    for (const auto& r : list) t->addResourceReq(r.first, r.second);
                }
            break;
        }
        case ZvModifyParms::CLUSTER_OPTION: {
            if (!vars) break;
            vars->setRareText(&StepVarsRare::cluster_option, asText(v));
            // The flag follows the text: "scale_across" in upper or lower case sets it, other text
            // or none clears it. PREEMPTABLE tests this flag, so the order of the two keywords in
            // one command matters.
            if (::strcasecmp(vars->rare().cluster_option.c_str(), "scale_across") == 0)
                vars->flags |= StepVars::SV_SCALE_ACROSS;
            else
                vars->flags &= ~StepVars::SV_SCALE_ACROSS;
            dprintfx(D_ALWAYS, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n",
                     vars->rare().cluster_option.c_str(), id.c_str());
            break;
        }
        case ZvModifyParms::START_DATE: {
            // 32 bits on the wire, widened with the sign.
            int when = static_cast<int>(asInt64(v));
            // The start date is kept on the job, not the step, so a change asked for one step
            // holds for the whole job.
            if (Job* j = zv::jobOf(e)) j->start_date_ = when;
            dprintfx(D_ALWAYS, "MODIFY: Updated STARTDATE to %d for step %s.\n", when, id.c_str());
            break;
        }
        case ZvModifyParms::CM_VALUE: {
            int value = static_cast<int>(asInt64(v));
            // The previous value moves only on a real change, and before cmValue is overwritten:
            // going from 5 to 8 leaves 5 as previous, and a second 8 keeps it at 5. The changed
            // flag is set even for an equal value.
            if (value != s->rare().cmValue) {
                s->setRare().cmValuePrevious = s->rare().cmValue;
                s->setRare().cmValue = value;
            }
            s->hold_flags_ |= ZmStep::CM_VALUE_CHANGED;
            break;
        }
        case ZvModifyParms::QUILLWARD_SIZE:
            // Size, shape and partition exclude one another: each of the three cases sets its own
            // and resets the other two, so the last keyword wins.
            s->setRare().quillwardSize = static_cast<int>(asInt64(v));
            s->setRare().quillwardShape[0] = s->setRare().quillwardShape[1] = s->setRare().quillwardShape[2] =
                0;
            s->setRare().quillwardPartition = string();
            break;
        case ZvModifyParms::QUILLWARD_SHAPE: {
            int shape[3];
            string text = asText(v);
            // Read into a local array first, since parseDimension may fill some extents before it
            // fails; the step's shape is left alone then.
            if (!parseDimension(text, shape)) {
                dprintfx(D_ALWAYS, "MODIFY: Cannot parse shape \"%s\" for step %s.\n", text.c_str(),
                         id.c_str());
                break;
            }
            for (int i = 0; i < 3; ++i) s->setRare().quillwardShape[i] = shape[i];
            s->setRare().quillwardSize = 0;
            s->setRare().quillwardPartition = string();
            break;
        }
        case ZvModifyParms::QUILLWARD_CONNECTION:
            // The connection stands apart from size, shape and partition and resets none of them.
            s->setRare().quillwardConnection = static_cast<int>(asInt64(v));
            break;
        case ZvModifyParms::QUILLWARD_PARTITION:
            s->setRare().quillwardPartition = asText(v);
            s->setRare().quillwardSize = 0;
            s->setRare().quillwardShape[0] = s->setRare().quillwardShape[1] = s->setRare().quillwardShape[2] =
                0;
            break;
        default:
            break;
    }
}
