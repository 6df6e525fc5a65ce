// The class checks and class defaults of a step (ZmModel.h): whether its class may
// run across clusters, whether its wall clock limits fit the class, and the class's
// default task and node resources for a step that names none. Arrival calls them for
// every step of a job from the submit command; the re-parse of jobs from other
// clusters calls the same functions. The caller holds the step (or owns the job).
#include <cstdlib>
#include <vector>

#include "ZmDaemon.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "config/ZvConfig.h"
#include "config/ZvStanza.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

ZvConfig* config(ZvConfig* given) { return given; }

// "unlimited" for a negative limit, else the seconds as [[H:]MM:]SS with the count.
string limitText(long long v) {
    if (v < 0) return string("unlimited");
    char b[64];
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld (%lld seconds)", v / 3600, v / 60 % 60, v % 60, v);
    return string(b);
}

// A class limit: empty (none) gives -1.
long long classLimit(ZvConfig& c, const ZvStanza* cls, const char* key) {
    string v = c.value(cls, key);
    if (v.length() == 0) return -1;
    return std::strtoll(v.c_str(), nullptr, 10);
}

struct Req {
    string name;
    long long amount;
};

// "name(amount)" words of a class setting; a word without an amount counts 1.
std::vector<Req> defaults(ZvConfig& c, const ZvStanza* cls, const char* key) {
    std::vector<Req> out;
    for (const string& w : c.listValue(cls, key)) {
        int open = w.find('(');
        if (open <= 0) {
            out.push_back({w, 1});
            continue;
        }
        out.push_back({w.substr(0, open), std::strtoll(w.c_str() + open + 1, nullptr, 10)});
    }
    return out;
}

string reqName(const string& word) {
    int open = word.find('(');
    return open < 0 ? word : word.substr(0, open);
}

}  // namespace

const ZvStanza* ZmStep::classStanza(ZvConfig* given) {
    ZvConfig* c = config(given);
    StepVars* v = stepVars();
    if (!c || !v) return nullptr;
    const ZvStanza* st = c->find_stanza(v->class_name, ZV_ClassType);
    return st && !(st->name() == "default") ? st : nullptr;
}

int ZmStep::knownClass(string& error, ZvConfig* c) {
    StepVars* v = stepVars();
    if (!v || v->class_name.length() == 0 || v->class_name == "No_Class" || classStanza(c)) return 1;
    error += string::format("Class %s is not a class of this cluster.\n", v->class_name.c_str());
    return 0;
}

int ZmStep::validClass(string& error, ZvConfig* given) {
    ZvConfig* c = config(given);
    StepVars* v = stepVars();
    const ZvStanza* st = classStanza(c);
    if (c && v && st && c->boolValue(st, "ALLOW_SCALE_ACROSS")) return 1;
    error += string::format("Class %s does not allow jobs that require scale-across scheduling.\n",
                            v ? v->class_name.c_str() : "");
    return 0;
}

int ZmStep::validWallClockLimit(string& error, ZvConfig* given) {
    ZvConfig* c = config(given);
    StepVars* v = stepVars();
    if (!c || !v) return 1;
    const ZvStanza* st = c->find_stanza(v->class_name, ZV_ClassType);
    if (!st) st = c->get_stanza("default", ZV_ClassType);
    // A configuration without a class stanza sets no class limits.
    if (!st) return 1;
    string hard, soft;
    long long ch = classLimit(*c, st, "WALL_CLOCK_LIMIT_HARD"),
              cs = classLimit(*c, st, "WALL_CLOCK_LIMIT_SOFT");
    if (v->limits().wall_hard != -1 && ch >= 0 && v->limits().wall_hard > ch)
        hard = string::format(
            "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class "
            "%s. ",
            limitText(v->limits().wall_hard).c_str(), id().c_str(), limitText(ch).c_str(),
            v->class_name.c_str());
    if (v->limits().wall_soft != -1 && cs >= 0 && v->limits().wall_soft > cs)
        soft = string::format(
            "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class "
            "%s. ",
            limitText(v->limits().wall_soft).c_str(), id().c_str(), limitText(cs).c_str(),
            v->class_name.c_str());
    if (hard.length() == 0 && soft.length() == 0) return 1;
    error = hard + soft;
    return 0;
}

void ZmStep::applyClassDefaultResources(ZvConfig* given) {
    ZvConfig* c = config(given);
    const ZvStanza* st = classStanza(c);
    if (!c || !st) return;
    std::vector<Req> taskDefaults = defaults(*c, st, "DEFAULT_RESOURCES");
    std::vector<Req> nodeDefaults = defaults(*c, st, "DEFAULT_NODE_RESOURCES");
    if (taskDefaults.empty() && nodeDefaults.empty()) return;
    bool namesNode = false, namesTask = false;
    for (Node* n : nodes()) {
        for (const string& r : n->resources)
            if (!(reqName(r) == "RDMA")) namesNode = true;
        for (Task* t : n->tasks())
            if (!t->resources.empty()) namesTask = true;
    }
    if (namesNode) nodeDefaults.clear();
    if (namesTask) taskDefaults.clear();
    for (Node* n : nodes()) {
        for (const Req& r : nodeDefaults) n->addResourceReq(r.name, r.amount);
        for (Task* t : n->tasks()) {
            if (t->isMaster() && job_type_ == 1) continue;
            for (const Req& r : taskDefaults) t->addResourceReq(r.name, r.amount);
        }
    }
}
