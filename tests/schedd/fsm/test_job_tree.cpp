// The job tree: references handed out by lookups, tree order, duplicates, a job
// that cannot go in whole, deletion, and fetchJob racing a delete.
// ZV_TEST_LABEL_CONCURRENCY
#include "fsm_fixture.h"

using namespace fsmtest;

namespace {
class JobTree : public CoreFixture {};
}  // namespace

// Both forms of findStep, by id and by step pointer, count one reference for the caller, while
// getStep returns the same entry with the count unchanged. The counts are compared with a base
// read after the insert, so the references already held by then do not matter.
TEST_F(JobTree, LookupsTakeReferencesGetStepDoesNot) {
    ZmJob* job = makeJob("t", 1, 0, {});
    ScheddStep* e = insert(job);
    ASSERT_NE(e, nullptr);
    int base = e->display_ref();
    ScheddStep* a = core.findStep(string("t.0"), "test");
    ScheddStep* b = core.findStep(job->getFirstStep(), "test");
    EXPECT_EQ(a, e);
    EXPECT_EQ(b, e);
    EXPECT_EQ(e->display_ref(), base + 2);
    EXPECT_EQ(core.getStep(static_cast<ZmStep*>(job->getFirstStep()), "test"), e);
    EXPECT_EQ(e->display_ref(), base + 2);
    a->rel_stepRef("test");
    b->rel_stepRef("test");
    EXPECT_EQ(e->display_ref(), base);
}

// The entries are made one at a time here, without insertJob. The step has no machine, so no
// machine queue adds to its count and the single reference is the tree's. The step entry holds its
// job entry in turn, which raises that count by one.
TEST_F(JobTree, NewStepEntryHoldsTheTreeReferenceAndOneOnItsJob) {
    ZmJob* job = makeJob("n", 1, 0, {});
    ScheddJob* je = core.getJob(job);
    int jobRefs = je->display_ref();
    ScheddStep* e = core.getStep(static_cast<ZmStep*>(job->getFirstStep()), "test");
    EXPECT_EQ(e->display_ref(), 1);
    EXPECT_EQ(e->job, je);
    EXPECT_EQ(je->display_ref(), jobRefs + 1);
}

// Order is by character code: "B" comes before "a", a prefix before its longer forms, and "a10"
// before "a9" because '1' is less than '9'. Step ids keep the same order since '.' is less than
// '1'.
TEST_F(JobTree, WalksVisitIdentifiersInByteOrder) {
    for (const char* id : {"b", "B", "a10", "a9", "a"}) insert(makeJob(id, 1, 0, {}));
    std::vector<std::string> jobs, steps;
    core.forEachJob([&](ScheddJob* j) { jobs.push_back(j->job->id().c_str()); });
    core.forEachStep([&](ScheddStep* s) { steps.push_back(s->stepId.c_str()); });
    EXPECT_EQ(jobs, (std::vector<std::string>{"B", "a", "a10", "a9", "b"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"B.0", "a.0", "a10.0", "a9.0", "b.0"}));
}

TEST_F(JobTree, DuplicatesAreRefused) {
    ZmJob* job = makeJob("d", 1, 0, {});
    insert(job);
    // A second object with the same id shows that the id decides, not the pointer. insertJob
    // answers 1 for a refusal, also for a null job, and 0 for success.
    ZmJob* again = makeJob("d", 1, 0, {});
    log_->clear();
    EXPECT_EQ(core.insertJob(again, 0), 1);
    EXPECT_NE(log_->text().find("insertJob: ATTENTION Job d is a duplicate.\n"), std::string::npos);
    EXPECT_EQ(core.jobCount(), 1);
    EXPECT_EQ(core.insertJob(nullptr, 0), 1);
}

// Counts of one job and one step afterwards mean that y.0, the step whose id was free, has been
// taken out again as well.
TEST_F(JobTree, JobWithATakenStepIdDoesNotStayHalfInTheTree) {
    insert(makeJob("x", 1, 0, {}));
    int idle = core.stepCounter(SC_IDLE);
    // Job "y" has a first step of its own and a second whose id is taken by "x".
    ZmJob* y = makeJob("y", 1, 0, {});
    auto* s = static_cast<ZmStep*>(ZmStep::createZmStep());
    s->id_ = "x.0";
    y->addStep(s);
    log_->clear();
    EXPECT_EQ(core.insertJob(y, 0), 1);
    EXPECT_NE(log_->text().find("insertJob: Cannot insert Step x.0 into ScheddStep tree.\n"),
              std::string::npos);
    EXPECT_EQ(core.jobCount(), 1);
    EXPECT_EQ(core.stepCount(), 1);
    EXPECT_EQ(core.stepCounter(SC_IDLE), idle);
    // The id must still lead to the entry of job "x", so undoing the failed insert may not go by
    // step id alone.
    ScheddStep* kept = core.findStep(string("x.0"), "test");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->step->job()->id(), "x");
    kept->rel_stepRef("test");
}

TEST_F(JobTree, DeleteRemovesJobAndStepsAndSendsTheEvent) {
    ZmJob* job = makeJob("del", 2, 0, {});
    insert(job);
    rec.reset();
    core.deleteJob(job);
    EXPECT_EQ(core.jobCount(), 0);
    EXPECT_EQ(core.stepCount(), 0);
    EXPECT_EQ(rec.calls(), "jobDeleteEvent:del@submit.example");
    rec.reset();
    core.deleteJob(job);  // absent: nothing happens
    EXPECT_EQ(rec.calls(), "");
}

TEST_F(JobTree, FetchJobOfUnknownIdShowsTheTree) {
    insert(makeJob("shown", 1, 0, {}));
    // Bit 0x8000 is added to the flags already set; the expected text lists the tree's jobs after
    // the failed lookup.
    printer_->set_flags(printer_->flags() | 0x8000);
    log_->clear();
    EXPECT_EQ(core.fetchJob(string("nope")), nullptr);
    EXPECT_NE(log_->text().find("fetchJob: Display ScheddJobTree: \nJob id: shown \n"), std::string::npos);
}

TEST_F(JobTree, CreateClusterAsksTheJobQueue) { EXPECT_EQ(core.createCluster(), 7); }

// A job fetched while another thread deletes it stays valid until released.
TEST_F(JobTree, FetchJobSurvivesAConcurrentDelete) {
    printer_->set_flags(D_ALWAYS);
    // A new id for each round keeps one round from finding the job of another.
    for (int round = 0; round < 200; ++round) {
        std::string id = "race" + std::to_string(round);
        ZmJob* job = makeJob(id, 1, 0, {});
        insert(job);
        // Only the tree holds the job from here on.
        jobs_.pop_back();
        // Without this reference the job lives only through the tree and what fetchJob hands out.
        // A fetch that returned a pointer without counting a reference would leave mine dangling.
        job->rel_ref("test");
        std::atomic<bool> go{false};
        std::thread deleter([&] {
            while (!go) std::this_thread::yield();
            ZmJob* j = core.fetchJob(string(id.c_str()));
            if (j) {
                core.deleteJob(j);
                // Released after deleteJob, which still needs the job.
                j->rel_ref("ZmJob* ZmDaemon::fetchJob(const string&)");
            }
        });
        go = true;
        ZmJob* mine = core.fetchJob(string(id.c_str()));
        // Null is a valid outcome when the deletion came first. Otherwise the yield gives the
        // deleter time to finish before the fields are read.
        if (mine) {
            std::this_thread::yield();
            EXPECT_EQ(mine->id(), id.c_str());
            EXPECT_NE(mine->getFirstStep(), nullptr);
            mine->rel_ref("ZmJob* ZmDaemon::fetchJob(const string&)");
        }
        // The thread uses go and id by reference, so it must end before they leave scope.
        deleter.join();
        EXPECT_EQ(core.jobCount(), 0);
    }
}

// A core built without neighbours falls back on the defaults: they log what is not
// built yet and report no work done. Wiring one neighbour replaces only that one.
TEST_F(JobTree, NeighboursNotGivenAreTheLoggingDefaults) {
    ScheddCore bare;
    ZmJob* job = makeJob("bare", 1, 0, {});
    EXPECT_EQ(bare.insertJob(job, 0), 0);
    ScheddStep* e = bare.findStep(string("bare.0"), "test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bare.nodeTree().sendCommands(e, 53), 0) << "nothing was sent";
    bare.managers().tellCM(e, 8);
    EXPECT_EQ(bare.stores().nextJobNumber(), -1);
    std::string l = log_->text();
    EXPECT_NE(l.find("sendCommands: step bare.0 (53): not handled by this scheduler yet."), std::string::npos)
        << l;
    EXPECT_NE(l.find("tellCM: step bare.0 (8): not handled by this scheduler yet."), std::string::npos) << l;

    bare.setNodeTree(&rec);
    EXPECT_EQ(bare.nodeTree().sendCommands(e, 56), 1);
    EXPECT_TRUE(rec.has("sendCommands:56"));
    // The recorder stands behind several interfaces, so its address is first converted to the one
    // being compared.
    EXPECT_NE(&bare.managers(), static_cast<ManagerLiaison*>(&rec)) << "the others stay the defaults";
    // A null neighbour brings the logging default back. The codes 56 and 57 differ so that the
    // recorder's list tells the two calls apart.
    bare.setNodeTree(nullptr);
    EXPECT_EQ(bare.nodeTree().sendCommands(e, 57), 0);
    EXPECT_FALSE(rec.has("sendCommands:57"));
    e->rel_stepRef("test");
    bare.deleteJob(job);
}
