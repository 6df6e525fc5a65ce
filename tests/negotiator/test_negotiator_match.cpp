// The stand-in's matching cycle in process, over the events that move a step in and
// out of the Idle steps a cycle walks: a vacated step comes back in its arrival
// place, an ended one never does, a job sent again is matched once, a rejected step
// waits out its back-off, a forgotten scheduler's steps are gone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Negotiator.h"
#include "base/HostAddress.h"
#include "model/Model.h"

namespace {

std::vector<std::string> g_starts;
void recordStart(Negotiator&, const string&, Step* s) { g_starts.push_back(s->id().c_str()); }

Job* makeJob(const std::string& id) {
    Job* j = Job::createNew();
    j->id_ = id.c_str();
    Step* s = Step::allocate();
    s->id((id + ".0").c_str());
    auto* n = new Node();
    n->addTask(new Task());
    s->addNode(n);
    j->addStep(s);
    return j;
}

// Runs the words of a script: "job <id>" announces a job (again: sent again),
// "match" runs a cycle, "answer <id> <n>" answers its JobStart, "report <cmd> <id>"
// a step report, "forget" forgets the scheduler. The steps started, in order.
std::string run(Negotiator& n, const std::string& script) {
    g_starts.clear();
    std::istringstream in(script);
    std::string w;
    while (in >> w) {
        if (w == "job") {
            std::string id;
            in >> id;
            Job* j = makeJob(id);
            j->get_ref("test");
            n.addJob(j, string("sched"));
            j->rel_ref("test");
        } else if (w == "match") {
            n.matchCycle();
        } else if (w == "answer") {
            std::string id;
            int a = 0;
            in >> id >> a;
            n.startAnswered(string((id + ".0").c_str()), a);
        } else if (w == "report") {
            int cmd = 0;
            std::string id;
            in >> cmd >> id;
            n.stepReport(cmd, string((id + ".0").c_str()));
        } else if (w == "forget") {
            n.forgetScheduler(string("sched"));
        } else {
            ADD_FAILURE() << "unknown word " << w;
        }
    }
    std::string out;
    for (const std::string& s : g_starts) out += (out.empty() ? "" : " ") + s;
    return out;
}

TEST(NegotiatorMatch, IdleStepsAreMatchedInArrivalOrderAcrossTheirEvents) {
    zv::registerModelTypes();
    zv::setHostAddresses({{"m1", "10.9.0.1"}});
    Negotiator::startStep = recordStart;
    struct Case {
        const char* name;
        int starters;
        const char* script;
        const char* starts;
    } cases[] = {
        {"vacated step comes back before later arrivals", 1, "job a job b match answer a 1 report 12 a match",
         "a.0 a.0"},
        {"ended step is not matched again", 1,
         "job a job b match answer a 1 report 10 a match report 9 b match", "a.0 b.0"},
        {"removed step frees its starter for the next", 1,
         "job a job b job c match answer a 1 report 8 a match", "a.0 b.0"},
        {"a job sent again while Idle is matched once", 2, "job a job a match match", "a.0"},
        {"a job sent again after it ran stays ended", 1, "job a match answer a 1 report 10 a job a match",
         "a.0"},
        {"a start that failed is matched again, a refused one waits for a report", 1,
         "job a job b match answer a 0 match answer a -1 match answer b 1 report 10 b report 9 a match",
         "a.0 a.0 b.0"},
        {"a rejected step waits out its back-off, the next one goes", 1,
         "job a job b match answer a 1 report 11 a match", "a.0 b.0"},
        {"a forgotten scheduler's steps are not matched", 1, "job a job b forget match", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = std::make_unique<Negotiator>();
        n->addMachine(string("m1"), c.starters, {});
        EXPECT_EQ(run(*n, c.script), c.starts);
    }
}

}  // namespace
