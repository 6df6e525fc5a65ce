// The job store of the real resource manager fed as a scheduler feeds it: events
// through the foundation's delivery (one send queue per registration, RmApiEvent 203),
// JobEligible 235 and MoveSpoolJobs 156, read back with QueryJobs 31.
#include <map>

#include "cmds/AdminCmds.h"
#include "cmds/JobCmds.h"
#include "frame/SingleThread.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Model.h"
#include "model/RmEvent.h"
#include "model/SchedulerRegistration.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Auth.h"
#include "net/Machine.h"
#include "resmgr_cluster.h"
#include "route/SpecNumbers.h"

using namespace zvtest;

namespace {
// A job of one or more steps, as a scheduler has it.
Job* makeJob(const std::string& id, const std::string& owner, const std::string& manager,
             std::vector<std::pair<std::string, std::string>> classGroup) {
    // The one manager text fills both the scheduler host and the job manager name, so a job made
    // with "elsewhere" stands apart in the host filter and in the printed manager alike.
    Job* j = new Job();
    j->id_ = id.c_str();
    j->schedd_host_ = manager.c_str();
    j->job_manager_name_ = manager.c_str();
    Credential* c = new Credential();
    c->user_name = owner.c_str();
    j->credential(*c);
    for (size_t i = 0; i < classGroup.size(); ++i) {
        Step* s = Step::allocate();
        // Step ids are the job's id plus the position in classGroup: for job "h.1" with {short,
        // g1} and {long, g2}, step h.1.0 gets short and g1, and step h.1.1 gets long and g2.
        s->id((id + "." + std::to_string(i)).c_str());
        StepVars* v = new StepVars();
        v->class_name = classGroup[i].first.c_str();
        v->setRareText(&StepVarsRare::group, classGroup[i].second.c_str());
        s->stepVars(v);
        j->addStep(s);
    }
    return j;
}

// JobEligible 235 (step id, unsigned 32-bit time) and MoveSpoolJobs 156 (three texts, an int answer).
class TextsOut : public BodyOut {
public:
    TextsOut(int command, std::vector<std::string> texts, bool withTime, unsigned when, bool answered)
        : BodyOut(command, answered), texts_(std::move(texts)), with_time_(withTime), when_(when) {}
    // The texts go out in the order given, and the time, if wanted, comes last. The first route
    // that fails ends the body with false; without a time the body is complete after the texts.
    bool body() override {
        for (auto& t : texts_) {
            string s(t.c_str());
            if (!stream->route(s)) return false;
        }
        return !with_time_ || stream->route(when_);
    }

private:
    std::vector<std::string> texts_;
    bool with_time_;
    unsigned when_;
};

// The test process plays the scheduler here: regs holds a single registration, the resource
// manager itself, so an event queued there goes to the daemon under test, and its effect is then
// read back through the query client.
class ResMgrStore : public ResMgrCluster {
protected:
    void SetUp() override {
        ResMgrCluster::SetUp();
        // A fatal failure or a skip in the base SetUp() returns only from that function, so it has
        // to be asked for here before anything is started.
        if (HasFatalFailure() || IsSkipped()) return;
        zv::auth::setMungeSocket(munge.socketPath().c_str());
        zv::registerModelTypes();
        startResMgr();
        // The resource manager's own registration, as a scheduler gets it in 210.
        SchedulerRegistration* self = new SchedulerRegistration();
        self->hostname = thisHost().c_str();
        self->port = rmPort;
        regs.senderType = ZV_ROUTE_SCHEDD;
        regs.addSchedulerRegistration(self);
    }
    void TearDown() override {
        ResMgrCluster::TearDown();
        // The socket setting belongs to the process and its path to this fixture's munge, so it is
        // taken back once the cluster is down.
        zv::auth::setMungeSocket(nullptr);
    }
    // Takes over the caller's reference: after queueEvent() it is dropped here, so a caller must
    // not touch the event once it has been sent.
    void send(RmEvent* e) {
        regs.queueEvent(e);
        e->rel_ref(nullptr);
    }
    void addJob(Job* j) {
        // allocate() picks the class by event type, so the cast holds only as long as the type
        // constant and the class named here belong together.
        RmJobsEvent* e = static_cast<RmJobsEvent*>(RmEvent::allocate(RM_EVENT_ADD_JOB));
        e->addJob(j);
        send(e);
    }
    std::string jobs(std::vector<std::string> args) {
        std::vector<std::string> a{"query", "jobs"};
        a.insert(a.end(), args.begin(), args.end());
        return outsched(a);
    }
    // Waits until the query answers text containing what.
    bool queryHas(std::vector<std::string> args, const std::string& what) {
        // Delivery is asynchronous, so each try runs a new query; a text still absent after 15
        // seconds gives false.
        return waitFor([&] { return jobs(args).find(what) != std::string::npos; }, std::chrono::seconds(15));
    }
    SchedulerRegistrationManager regs;
};
}  // namespace

TEST_F(ResMgrStore, EventsFollowAJobAndQueriesSelectByFlags) {
    std::string me = thisHost();
    // The two jobs are laid out so that each filter has something to take and something to leave:
    // g2 is on steps .1.1 and .2.0, short on .1.0 and .2.0, while long is on .1.1 alone.
    addJob(makeJob(me + ".1", "alice", me, {{"short", "g1"}, {"long", "g2"}}));
    addJob(makeJob(me + ".2", "bob", "elsewhere", {{"short", "g2"}}));
    ASSERT_TRUE(queryHas({"-f", "1"}, "job " + me + ".2"));
    // Texts in "in" must occur in the answer and texts in "out" must not. Class and group together
    // (0x20 + 0x10 = 0x30) must match on the same step: job .1 has short on one step and g2 on the
    // other, so it is left out. Flag 8 without a user list selects nothing, whereas flags 0
    // without ids selects everything.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> in, out;
    } cases[] = {
        {"all", {"-f", "1"}, {"step " + me + ".1.0", "step " + me + ".1.1", "step " + me + ".2.0"}, {}},
        {"owner", {"-f", "8", "-u", "bob"}, {"step " + me + ".2.0"}, {"job " + me + ".1 "}},
        {"class",
         {"-f", "0x20", "-c", "long"},
         {"step " + me + ".1.1"},
         {"step " + me + ".1.0", "job " + me + ".2"}},
        {"group",
         {"-f", "0x10", "-g", "g2"},
         {"step " + me + ".1.1", "step " + me + ".2.0"},
         {"step " + me + ".1.0"}},
        {"host", {"-f", "0x40", "-m", "elsewhere"}, {"job " + me + ".2"}, {"job " + me + ".1 "}},
        {"class and group",
         {"-f", "0x30", "-c", "short", "-g", "g2"},
         {"step " + me + ".2.0"},
         {"job " + me + ".1 "}},
        {"a flag with no list", {"-f", "8"}, {"end 1"}, {"job "}},
        {"no flag", {"-f", "0"}, {"step " + me + ".1.0", "step " + me + ".2.0"}, {}},
        {"job and step ids",
         {"-f", "0", "-j", me + ".2", "-s", me + ".1.1"},
         {"step " + me + ".1.1", "step " + me + ".2.0"},
         {"step " + me + ".1.0"}},
        {"unknown ids", {"-f", "0", "-j", "nope.9", "-s", "nope.9.0"}, {"end 1"}, {"job "}},
    };
    for (const Case& c : cases) {
        std::string out = jobs(c.args);
        for (auto& s : c.in)
            EXPECT_NE(out.find(s), std::string::npos) << c.what << " lacks " << s << "\n" << out;
        for (auto& s : c.out)
            EXPECT_EQ(out.find(s), std::string::npos) << c.what << " has " << s << "\n" << out;
    }

    // A state change (the id cut at '@'), then the job cannot go while a step runs.
    RmStateChangeEvent* st = static_cast<RmStateChangeEvent*>(RmEvent::allocate(RM_EVENT_JOB_STATE_CHANGE));
    st->step_id = (me + ".1.0@" + me).c_str();
    st->state = Step::RUNNING;
    send(st);
    // The running state has to be visible before the delete is sent, since the refusal expected
    // below depends on it.
    ASSERT_TRUE(queryHas({"-f", "1"}, "step " + me + ".1.0 Running"));
    RmNameEvent* del = static_cast<RmNameEvent*>(RmEvent::allocate(RM_EVENT_DELETE_JOB));
    del->name = (me + ".1").c_str();
    send(del);
    ASSERT_TRUE(rmLogHas("not deleted because step " + me + ".1.0 in Running state"));
    // JobEligible: a time past 2038 stays positive.
    EXPECT_EQ(sendDirect(new TextsOut(CMD_JobEligible, {me + ".2.0"}, true, 0x90000000u, false)), -1);
    ASSERT_TRUE(queryHas({"-f", "0", "-s", me + ".2.0"}, "eligible=" + std::to_string(0x90000000LL)));
    // A specification list: the jobs carry only the listed fields (a child object
    // only when its number is listed).
    auto n = [](int spec) { return std::to_string(spec); };
    // A field that is not listed prints as its default: the step got an eligible time just above,
    // yet shows eligible=0 when only ids and states are asked for, and the manager name after the
    // job id is empty.
    struct Listed {
        const char* what;
        std::vector<std::string> fields;
        std::vector<std::string> in, out;
    } listings[] = {
        {"ids and states",
         {n(SPEC_JOB_ID), n(SPEC_JOB_STEPS), n(SPEC_STEP_ID), n(SPEC_STEP_STATE)},
         {"job " + me + ".2 \n", "step " + me + ".2.0 Idle eligible=0\n"},
         {"eligible=" + std::to_string(0x90000000LL), "elsewhere"}},
        {"no steps", {n(SPEC_JOB_ID), n(SPEC_JOB_MANAGER_NAME)}, {"job " + me + ".2 elsewhere\n"}, {"step "}},
    };
    for (const Listed& l : listings) {
        std::vector<std::string> args{"-f", "0", "-j", me + ".2"};
        // Each field number is passed with a -F of its own.
        for (const std::string& f : l.fields) args.insert(args.end(), {"-F", f});
        std::string out = jobs(args);
        for (auto& x : l.in)
            EXPECT_NE(out.find(x), std::string::npos) << l.what << " lacks " << x << "\n" << out;
        for (auto& x : l.out)
            EXPECT_EQ(out.find(x), std::string::npos) << l.what << " has " << x << "\n" << out;
    }
    // The job moves to another job manager, then is deleted.
    RmJobIdChangedEvent* moved =
        static_cast<RmJobIdChangedEvent*>(RmEvent::allocate(RM_EVENT_JOB_ID_CHANGED));
    // Only the manager changes; the job keeps its id, so the same id finds it before and after the
    // move.
    moved->job_id = (me + ".2").c_str();
    moved->new_job_manager = "newowner";
    send(moved);
    ASSERT_TRUE(queryHas({"-f", "0", "-j", me + ".2"}, "job " + me + ".2 newowner"));
    RmNameEvent* del2 = static_cast<RmNameEvent*>(RmEvent::allocate(RM_EVENT_DELETE_JOB));
    del2->name = (me + ".2").c_str();
    send(del2);
    // A delete shows only as the job's absence, so this polls until the id is gone from the full
    // listing.
    ASSERT_TRUE(waitFor([&] { return jobs({"-f", "1"}).find("job " + me + ".2") == std::string::npos; }));
}

TEST_F(ResMgrStore, MoveSpoolJobsAnswersByItsTable) {
    std::string me = thisHost();
    addJob(makeJob(me + ".7", "alice", me, {{"short", "g"}}));
    ASSERT_TRUE(queryHas({"-f", "1"}, "job " + me + ".7"));
    // All rows run against one store with one job, .7, so the job must still be known after the
    // first row's answer of 1. The rows with an unknown job or taker also name an unknown source,
    // and those get 2 and 3 rather than 1.
    struct Case {
        const char* what;
        std::string job, from, to;
        int answer;
    } cases[] = {
        {"known job, unknown source", me + ".7", "gone-host", me, 1},
        {"unknown job", me + ".8", "gone-host", me, 2},
        {"unknown taker", me + ".7", "gone-host", "no-such-taker", 3},
        {"source known and not fenced", me + ".7", me, me, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sendDirect(new TextsOut(CMD_MoveSpoolJobsCmd, {c.job, c.from, c.to}, false, 0, true)),
                  c.answer)
            << c.what;
}
