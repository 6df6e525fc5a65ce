// Jobs through XDR: round trips with objects made by the factories, the golden
// record, truncated and damaged records.
#include <gtest/gtest.h>

#include <limits>

#include "model_fixture.h"

namespace {

// gtest builds a new fixture for each test and runs SetUp before its body, so the tests need no
// order among themselves and share no jobs through the fixture.
class ModelRoute : public ::testing::Test {
protected:
    // The machines have to be in place before the first decode, because the tests compare the
    // machines of a decoded step with mt::machine() by pointer.
    void SetUp() override {
        zv::registerModelTypes();
        mt::useZvMachines();
    }
};

// Checks one job twice over: first by encoding the copy again, which covers whatever the record
// carries, then field by field, which also shows that the links between the objects were rebuilt.
// The second part is needed because equal bytes say nothing about pointers such as a step's job.
TEST_F(ModelRoute, JobWithTwoStepsRoundTripsUnderEachRouteWord) {
    for (uint32_t word : {0x26000000u, 0x23000019u}) {
        SCOPED_TRACE(word);
        Job* j = mt::makeJob();
        // The job is reference counted. The tag given here has its counterpart in the
        // rel_ref("test") at the end, and the same holds for the decoded copy.
        j->get_ref("test");
        mt::Bytes bytes = mt::encode(j, word);
        ASSERT_FALSE(bytes.empty());

        Element* e = mt::decode(bytes, word);
        ASSERT_NE(e, nullptr);
        // The decoder returns the base type, so the cast is itself a check that the record's
        // sub-type led to a Job.
        Job* back = dynamic_cast<Job*>(e);
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        // Every field survives: the copy encodes to the same bytes.
        EXPECT_EQ(mt::encode(back, word), bytes);

        ASSERT_EQ(back->stepCount(), 2);
        EXPECT_EQ(back->id(), "subhost.example.12");
        ASSERT_NE(back->credential(), nullptr);
        EXPECT_EQ(back->credential()->uid, 1001);
        EXPECT_EQ(back->credential()->groups, (std::vector<int>{100, 27}));
        Step* s0 = back->getFirstStep();
        Step* s1 = back->getNextStep(s0);
        ASSERT_TRUE(s0 && s1);
        // The step must point to the decoded job, not to j, which is still alive and would make a
        // wrong link easy to overlook.
        EXPECT_EQ(s0->job(), back);
        // The step id is not the job id with a number added: the job is subhost.example.12 and the
        // step schedd.example.12.0, so each has to travel as its own text.
        EXPECT_EQ(s0->id(), "schedd.example.12.0");
        EXPECT_EQ(s0->state(), Step::RUNNING);
        EXPECT_EQ(s0->priorState(), Step::PENDING);
        // More than 32 bits are needed here. Cut to 32 bits, 5000000000 would come back as
        // 705032704.
        EXPECT_EQ(s0->dispatch_time_, 5000000000LL);
        EXPECT_EQ(s0->getMessages(), "queued; ");
        EXPECT_EQ(s0->stepVars()->environment, (std::vector<string>{"PATH=/bin", "HOME=/home/ann"}));
        EXPECT_EQ(s0->stepVars()->limits().cpu_hard, 3600);
        ASSERT_EQ(s0->nodes().size(), 2u);
        // The second node is used for the link back to the step, so a decoder that links just the
        // first entry of the list fails here.
        EXPECT_EQ(s0->nodes()[1]->step(), s0);
        ASSERT_NE(s0->masterTask(), nullptr);
        EXPECT_EQ(s0->masterTask()->taskVars()->executable, "/bin/sh");
        EXPECT_EQ(s0->taskInstanceCount(), 4);
        EXPECT_EQ(s0->initiatorCount(), 4);
        const Task* worker = s0->nodes()[0]->tasks()[1];
        EXPECT_EQ(worker->taskInstances()[1]->pid, 1001);
        // The same link one level down: an instance points to the decoded task that holds it.
        EXPECT_EQ(worker->taskInstances()[1]->task(), worker);
        MachineUsage* mu = s0->nodes()[0]->findMachineUsage(string("zvm-node-a"));
        ASSERT_NE(mu, nullptr);
        ASSERT_EQ(mu->dispatch_usages.size(), 1u);
        EXPECT_EQ(mu->dispatch_usages[0]->step_utime, 12345678901LL);

        // Machines are the registered ones, each with its own Status.
        std::vector<ZvMachine*> ms = s0->machines();
        ASSERT_EQ(ms.size(), 2u);
        // Pointer comparison on purpose: a decoded step refers to the registered machine object
        // and not to a copy with the same name.
        EXPECT_EQ(ms[0], mt::machine("zvm-node-a"));
        // The second step's first machine is the first step's second one, so both steps must end
        // up with the same object.
        EXPECT_EQ(s1->machines()[0], ms[1]);
        Status* st = s0->getStatus(ms[1]);
        ASSERT_NE(st, nullptr);
        // One above RUNNING, so a status that fell back to plain RUNNING on the way would be
        // noticed.
        EXPECT_EQ(st->state(), Status::RUNNING + 1);
        EXPECT_EQ(st->messages(), (std::vector<string>{"on zvm-node-b"}));
        ASSERT_NE(st->dispatchUsage(), nullptr);
        EXPECT_EQ(st->dispatchUsage()->maxrss, 2048);
        // A Status belongs to a step and a machine together: the same machine seen from the other
        // step has a different one.
        EXPECT_NE(s1->getStatus(ms[1]), st);

        back->rel_ref("test");
        j->rel_ref("test");
    }
}

// Passes a live job to the decoder instead of a null pointer. The decoder has to fill that job,
// keep the step objects that still occur in the record and drop those that do not, since callers
// may hold pointers to them.
TEST_F(ModelRoute, DecodingIntoAnExistingJobUpdatesItInPlace) {
    Job* j = mt::makeJob();
    j->get_ref("test");
    Job* other = mt::makeJob();
    other->get_ref("test");
    // Remembered before the decode, to compare the object's address and not just its contents
    // afterwards.
    Step* keep = other->getFirstStep();
    // Makes j differ from other in two ways before it is encoded: a changed state, which must
    // overwrite the old one, and a missing second step, which must shrink the list from two to
    // one.
    j->getFirstStep()->setState(Step::COMPLETED);
    j->steps().removeStep(j->getNextStep(j->getFirstStep()));
    mt::Bytes bytes = mt::encode(j, 0x26000000u);

    XdrMemStream s(bytes.data(), bytes.size());
    s.decode();
    // route_decode takes the pointer by reference. A non-null value on entry names the object to
    // update, and a return value of 1 means success.
    Element* t = other;
    ASSERT_EQ(Element::route_decode(s, t), 1);
    EXPECT_EQ(other->stepCount(), 1);
    // The same Step object is still first, so the state read through keep on the next line is the
    // decoded one.
    EXPECT_EQ(other->getFirstStep(), keep);
    EXPECT_EQ(keep->state(), Step::COMPLETED);
    EXPECT_EQ(mt::encode(other, 0x26000000u), bytes);
    other->rel_ref("test");
    j->rel_ref("test");
}

// A round trip alone misses a change made to encoder and decoder alike. Comparing with stored
// bytes catches it, because records written earlier must stay readable.
TEST_F(ModelRoute, SmallJobMatchesTheGoldenRecord) {
    Job* j = mt::makeSmallJob();
    j->get_ref("test");
    mt::Bytes now = mt::encode(j, 0x26000000u);
    ASSERT_FALSE(now.empty());
    mt::Bytes want = mt::golden("small_job_26000000", now);
    EXPECT_EQ(now, want);
    // The golden record decodes to the same job.
    Element* e = mt::decode(want, 0x26000000u);
    ASSERT_NE(e, nullptr);
    Job* back = dynamic_cast<Job*>(e);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->getFirstStep()->stepVars()->class_name, "small");
    EXPECT_EQ(back->queue_date_, 1700000000LL);
    back->rel_ref("test");
    j->rel_ref("test");
}

// A job from another cluster carries its routing record, and a step its later
// process limits; a job without them keeps the golden record's bytes (above).
TEST_F(ModelRoute, RoutingRecordAndLaterLimitsTravelOnlyWhenSet) {
    Job* j = mt::makeSmallJob();
    j->get_ref("test");
    // Taken before anything optional is set. It serves as the lower bound for the size below and
    // as the exact result expected once the additions are removed.
    mt::Bytes plain = mt::encode(j, 0x26000000u);
    auto* ci = new ClusterInfo();
    ci->submitting_cluster = "home";
    ci->submitting_user = "ann";
    ci->move_flag = 1;
    ci->requested_clusters = {"away", "far"};
    ci->schedd_history = {"schedd.home"};
    // The job takes the record over: the test never deletes ci, and clears it from the decoded
    // copy by passing a null pointer.
    j->clusterInfo(ci);
    StepVars* sv = j->getFirstStep()->stepVars();
    // setLimits() gives the writable limits and limits() the readable ones. The three values cover
    // a hard limit without its soft one, a soft one without its hard one, and zero, which must not
    // be confused with the unset value -1.
    sv->setLimits().nproc_hard = 200;
    sv->setLimits().nofile_soft = 64;
    sv->setLimits().locks_hard = 0;
    mt::Bytes bytes = mt::encode(j, 0x26000000u);
    ASSERT_GT(bytes.size(), plain.size());

    Element* e = mt::decode(bytes, 0x26000000u);
    Job* back = dynamic_cast<Job*>(e);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(mt::encode(back, 0x26000000u), bytes);
    ASSERT_NE(back->clusterInfo(), nullptr);
    EXPECT_EQ(back->clusterInfo()->submitting_cluster, "home");
    EXPECT_EQ(back->clusterInfo()->submitting_user, "ann");
    EXPECT_EQ(back->clusterInfo()->move_flag, 1);
    EXPECT_EQ(back->clusterInfo()->requested_clusters, (std::vector<string>{"away", "far"}));
    EXPECT_TRUE(back->clusterInfo()->mailsHome());
    StepVars* bv = back->getFirstStep()->stepVars();
    EXPECT_EQ(bv->limits().nproc_hard, 200);
    // The hard limit of the same pair is set, so this shows that each half travels on its own and
    // that the unset half stays at -1.
    EXPECT_EQ(bv->limits().nproc_soft, -1);
    EXPECT_EQ(bv->limits().nofile_soft, 64);
    EXPECT_EQ(bv->limits().locks_hard, 0) << "zero is a limit, and travels";
    EXPECT_EQ(bv->limits().memlock_hard, -1);

    // Taking them away again gives the plain bytes back.
    back->clusterInfo(nullptr);
    // The limits were written once and now hold -1 again. The record must follow the present
    // values, not the fact that something was set before.
    bv->setLimits().nproc_hard = bv->setLimits().nofile_soft = bv->setLimits().locks_hard = -1;
    EXPECT_EQ(mt::encode(back, 0x26000000u), plain);
    back->rel_ref("test");
    j->rel_ref("test");
}

// The virtual addresses of a relocatable parallel step (the step's, a machine
// usage's, an instance's) travel only when set, under every route word the
// scheduler stores and sends steps with: a step without them keeps its bytes.
TEST_F(ModelRoute, VirtualAddressesTravelOnlyWhenSet) {
    for (uint32_t word : {0x26000000u, 0x23000019u}) {
        SCOPED_TRACE(word);
        Job* j = mt::makeJob();
        j->get_ref("test");
        mt::Bytes plain = mt::encode(j, word);
        Step* st = j->getFirstStep();
        ASSERT_FALSE(st->nodes().empty());
        Node* n = st->nodes()[0];
        // The new usage belongs to the node, and the pointer is kept just to fill in its address
        // further down.
        MachineUsage* u = n->addMachine("vm1", 2);
        // The eight texts of this block all differ from one another, so two fields swapped between
        // encoder and decoder show up in the checks below.
        Step::Virtual& v = st->setVirtualInfo();
        v.network = "drx";
        v.master_address = "10.1.0.3";
        v.netmask = "255.255.255.0";
        v.kavrel_job_id = "kv.1";
        v.launcher_host = "vm1";
        v.schedd_alias = "10.1.0.4";
        v.schedd_interface = "eth0";
        v.held = "1";
        u->virtual_address = "10.1.0.1";
        ASSERT_FALSE(n->tasks().empty());
        auto* ti = new TaskInstance();
        ti->machine_name = "vm1";
        ti->virtual_address = "10.1.0.1";
        // The task takes the instance over and puts it at the end of its list, which is why the
        // check on the decoded job reads taskInstances().back().
        n->tasks()[0]->addTaskInstance(ti);
        mt::Bytes bytes = mt::encode(j, word);
        // The added machine usage and instance make the record longer as well, so the comparison
        // of each address below is what shows that the addresses arrived.
        ASSERT_GT(bytes.size(), plain.size());
        Element* e = mt::decode(bytes, word);
        Job* back = dynamic_cast<Job*>(e);
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        EXPECT_EQ(mt::encode(back, word), bytes);
        Step* bs = back->getFirstStep();
        EXPECT_EQ(bs->virtualInfo().network, "drx");
        EXPECT_EQ(bs->virtualInfo().master_address, "10.1.0.3");
        EXPECT_EQ(bs->virtualInfo().netmask, "255.255.255.0");
        EXPECT_EQ(bs->virtualInfo().kavrel_job_id, "kv.1");
        EXPECT_EQ(bs->virtualInfo().launcher_host, "vm1");
        EXPECT_EQ(bs->virtualInfo().schedd_alias, "10.1.0.4");
        EXPECT_EQ(bs->virtualInfo().schedd_interface, "eth0");
        EXPECT_EQ(bs->virtualInfo().held, "1");
        // Looked up by name, because the node may have usages from the factory before this one.
        MachineUsage* bu = bs->nodes()[0]->findMachineUsage("vm1");
        ASSERT_NE(bu, nullptr);
        EXPECT_EQ(bu->virtual_address, "10.1.0.1");
        EXPECT_EQ(bs->nodes()[0]->tasks()[0]->taskInstances().back()->virtual_address, "10.1.0.1");
        back->rel_ref("test");
        j->rel_ref("test");
    }
}

// A step without limits is decoded without a limits block (its record still carries
// the first limits as "none"); one with a limit gets the block and the same bytes back.
TEST_F(ModelRoute, LimitsBlockOnlyForAStepThatHasLimits) {
    for (bool withLimit : {false, true}) {
        Job* j = mt::makeSmallJob();
        j->get_ref("test");
        StepVars* sv = j->getFirstStep()->stepVars();
        // Called just for the case with a limit, since asking for the writable limits is what may
        // create the block whose absence the other case checks.
        if (withLimit) sv->setLimits().cpu_hard = 3600;
        mt::Bytes bytes = mt::encode(j, 0x26000000u);
        Job* back = dynamic_cast<Job*>(mt::decode(bytes, 0x26000000u));
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        EXPECT_EQ(mt::encode(back, 0x26000000u), bytes) << withLimit;
        const StepVars* bv = back->getFirstStep()->stepVars();
        EXPECT_EQ(bv->hasLimits(), withLimit ? 1 : 0);
        // Reading a limit works without a block too and then gives -1, so callers of limits() need
        // not ask hasLimits() first.
        EXPECT_EQ(bv->limits().cpu_hard, withLimit ? 3600 : -1);
        back->rel_ref("test");
        j->rel_ref("test");
    }
}

// The fields most steps leave unset live in parts made on first set: a record
// without them decodes without those parts, each one set by number travels and comes
// back, and setting it to its default again gives the plain bytes back.
TEST_F(ModelRoute, RarelySetFieldsTravelAndAreMadeOnlyWhenSet) {
    struct Case {
        int specNumber;
        bool inVars;       // a StepVars field, else a Step field
        const char* text;  // null: an int field set to 1
    } cases[] = {
        {SPEC_STEP_DEPENDENCY, false, "step0 == 0"},
        {SPEC_STEP_RESERVATION_ID, false, "res.7"},
        {SPEC_STEP_RESMGR_ID, false, "rm.4"},
        {SPEC_STEP_NETWORK_USAGES, false, "MPI,7,US,1"},
        {SPEC_STEP_TASK_GEOMETRY, false, "{(0,1)(2)}"},
        {SPEC_STEP_TRACKER, false, "/bin/track an argument longer than the inline buffer"},
        {SPEC_STEP_PREEMPTION_REASON, false, "preempted by h.2.0"},
        {SPEC_SV_COMMENT, true, "nightly run"},
        {SPEC_SV_GROUP, true, "physics"},
        {SPEC_SV_UMASK, true, "rwxRWXRWX"},
        {SPEC_SV_REQUIREMENTS, true, "(Arch == \"x86_64\")"},
        {SPEC_SV_PREFERENCES, true, "(Memory > 1024)"},
        {SPEC_SV_CKPT_DIR, true, "/ckpt"},
        {SPEC_SV_CKPT_FILE, true, "h.1.0.ckpt"},
        {SPEC_SV_DSTG_DEPENDENCY, true, "h.1.1 == 0"},
        {SPEC_SV_CLUSTER_OPTION, true, "scale_across"},
        {SPEC_SV_COUNT_MODE, true, nullptr},
        {SPEC_SV_SCALE_ACROSS, true, nullptr},
    };
    Job* j = mt::makeSmallJob();
    j->get_ref("test");
    const mt::Bytes plain = mt::encode(j, 0x26000000u);
    {
        // The base case: after decoding a record with none of these fields, neither the step nor
        // its StepVars may have made the extra part.
        Job* back = dynamic_cast<Job*>(mt::decode(plain, 0x26000000u));
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        EXPECT_EQ(back->getFirstStep()->hasStepRare(), 0);
        EXPECT_EQ(back->getFirstStep()->stepVars()->hasRare(), 0);
        back->rel_ref("test");
    }
    // Picks the object that holds the field, since a number is understood by the Step or by its
    // StepVars. The cast gives both branches of the conditional one common type.
    auto owner = [](Job* job, bool inVars) -> Context* {
        Step* s = job->getFirstStep();
        return inVars ? static_cast<Context*>(s->stepVars()) : s;
    };
    // Makes a new Element on each call, because insert() takes the value over: the test never
    // deallocates one after inserting it.
    auto value = [](const Case& c) {
        return c.text ? Element::allocate_string(c.text) : Element::allocate_int(1);
    };
    // fetch() hands its Element to the caller, who must deallocate it. The text is therefore
    // copied into r first, and a null result becomes a readable "(none)" instead of a crash.
    auto fetched = [](Context* o, int spec) {
        Element* e = o->fetch(spec);
        std::string r = !e                       ? "(none)"
                        : e->type() == ZV_STRING ? e->to_string().c_str()
                                                 : std::to_string(e->to_int());
        if (e) e->deallocate();
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.specNumber);
        const std::string want = c.text ? c.text : "1";
        Job* job = mt::makeSmallJob();
        job->get_ref("test");
        // Uses a new job for each case, so a field set by an earlier case cannot hide one that
        // fails to travel.
        ASSERT_EQ(owner(job, c.inVars)->insert(c.specNumber, value(c)), 1);
        EXPECT_EQ(fetched(owner(job, c.inVars), c.specNumber), want);
        mt::Bytes bytes = mt::encode(job, 0x26000000u);
        EXPECT_NE(bytes, plain);
        Job* back = dynamic_cast<Job*>(mt::decode(bytes, 0x26000000u));
        ASSERT_NE(back, nullptr);
        back->get_ref("test");
        EXPECT_EQ(fetched(owner(back, c.inVars), c.specNumber), want);
        EXPECT_EQ(mt::encode(back, 0x26000000u), bytes);
        // The default is the empty text or 0. Setting it must leave no trace in the record, even
        // if the part that holds the field has been made by now.
        Element* none = c.text ? Element::allocate_string("") : Element::allocate_int(0);
        ASSERT_EQ(owner(back, c.inVars)->insert(c.specNumber, none), 1);
        EXPECT_EQ(mt::encode(back, 0x26000000u), plain);
        back->rel_ref("test");
        job->rel_ref("test");
    }
    j->rel_ref("test");
}

TEST_F(ModelRoute, TruncatedRecordFailsCleanly) {
    Job* j = mt::makeJob();
    j->get_ref("test");
    mt::Bytes bytes = mt::encode(j, 0x26000000u);
    j->rel_ref("test");
    // Every cut fails, leaves no object behind (ASan reports leaks) and never crashes.
    for (size_t cut = 0; cut < bytes.size(); cut += (cut < 256 ? 1 : 7)) {
        // A copy of exactly that length, so a read beyond the cut leaves the buffer and does not
        // find the rest of the good record.
        mt::Bytes part(bytes.begin(), bytes.begin() + cut);
        EXPECT_EQ(mt::decode(part, 0x26000000u), nullptr) << "cut " << cut;
    }
}

TEST_F(ModelRoute, DamagedRecordsAreRefused) {
    Job* j = mt::makeSmallJob();
    j->get_ref("test");
    mt::Bytes bytes = mt::encode(j, 0x26000000u);
    j->rel_ref("test");
    // The record starts with four-byte words: the element type at offset 0, the sub-type at 4, the
    // first field's number at 8 and that field's element type at 12. Each case overwrites one of
    // them.
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"sub-type not registered", 4, 999},
        {"sub-type of another object", 4, ZV_STATUS},
        {"element type unknown", 12, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mt::Bytes b = bytes;
        // Writes the value with its highest byte first, as XDR does: 999 is 0x3e7 and becomes 00
        // 00 03 e7.
        for (int i = 0; i < 4; ++i) b[c.offset + i] = static_cast<char>((c.value >> (24 - 8 * i)) & 0xff);
        Element* e = mt::decode(b, 0x26000000u);
        // A valid sub-type of another object may still yield that object, so the rule is that no
        // Job comes out, not that the result is null. Whatever was returned must be deallocated.
        EXPECT_EQ(dynamic_cast<Job*>(e), nullptr);
        if (e) e->deallocate();
    }
}

TEST_F(ModelRoute, HugeListCountIsRefusedWithoutAllocating) {
    // A step list claiming 2^30 steps.
    mt::Bytes b;
    // Appends one XDR word, highest byte first, so the record can be built without an encoder,
    // which would not write a false count.
    auto put = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (24 - 8 * i)) & 0xff));
    };
    // The nesting of a real job record: a job, its steps field, within that a step list, and its
    // own steps field, followed by the count.
    put(ZV_CONTEXT);
    put(ZV_JOB);
    put(SPEC_JOB_STEPS);
    put(ZV_CONTEXT);
    put(ZV_STEP_LIST);
    put(SPEC_STEPLIST_STEPS);
    // Positive as a signed 32-bit number, so a test for negative counts does not stop it. The
    // whole record is seven words, 28 bytes, and nothing follows the count.
    put(1u << 30);
    EXPECT_EQ(mt::decode(b, 0x26000000u), nullptr);
}

TEST_F(ModelRoute, FetchAndInsertByNumber) {
    Job* j = mt::makeSmallJob();
    j->get_ref("test");
    Step* s = j->getFirstStep();
    struct Case {
        int specNumber;
        long long value;
    } ints[] = {
        {SPEC_STEP_STATE, Step::HOLD}, {SPEC_STEP_DISPATCH_TIME, 6000000000LL}, {SPEC_STEP_JOB_KEY, 9}};
    for (const Case& c : ints) {
        // All three go in as 64-bit values, although the state is narrower. The dispatch time of
        // 6000000000 does not fit in 32 bits and must come back unchanged.
        EXPECT_EQ(s->insert(c.specNumber, Element::allocate_int64(c.value)), 1);
        Element* e = s->fetch(c.specNumber);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->to_int64(), c.value);
        e->deallocate();
    }
    // A peer's float in an integer field converts without overflow.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so insert()
    // has to handle these itself. NaN becomes 0, and values too large or too small stop at the
    // limit of the target field: int for the state, long long for the dispatch time.
    EXPECT_EQ(s->insert(SPEC_STEP_DISPATCH_TIME, Element::allocate_float(nan)), 1);
    EXPECT_EQ(s->dispatch_time_, 0);
    EXPECT_EQ(s->insert(SPEC_STEP_STATE, Element::allocate_float(1e300)), 1);
    EXPECT_EQ(s->state(), std::numeric_limits<int>::max());
    EXPECT_EQ(s->insert(SPEC_STEP_DISPATCH_TIME, Element::allocate_float(-1e300)), 1);
    EXPECT_EQ(s->dispatch_time_, std::numeric_limits<long long>::min());
    EXPECT_EQ(j->insert(SPEC_JOB_NAME, Element::allocate_string("renamed")), 1);
    EXPECT_EQ(j->name(), "renamed");
    // An unknown number gives a null pointer, so callers have to check the result of fetch()
    // before using it.
    EXPECT_EQ(j->fetch(999999), nullptr);
    j->rel_ref("test");
}

}  // namespace

namespace {

// These functions give access to a job by step position, counted from 0. The test reads through
// them first and then replaces a step.
TEST_F(ModelRoute, SpoolHooksSeeStepsInJobOrderAndReplaceThem) {
    Job* j = mt::makeJob();
    j->get_ref("test");
    EXPECT_EQ(zv::spoolJobKey(j), 77);
    EXPECT_EQ(zv::spoolStepCount(j), 2);
    Step* s1 = j->getNextStep(j->getFirstStep());
    EXPECT_EQ(zv::spoolStepAt(j, 1), s1);
    // The job has positions 0 and 1, so 2 is the first one past the end and gives null.
    EXPECT_EQ(zv::spoolStepAt(j, 2), nullptr);
    EXPECT_EQ(zv::spoolStepJob(s1), j);
    EXPECT_EQ(zv::spoolStepIndex(s1), 1);

    // A newer record of step 1 takes its place; the old one is released.
    const mt::Bytes whole = mt::encode(j, 0x26000000u);
    // A step can be encoded and decoded on its own, without its job. This must happen before the
    // replacement, after which s1 may no longer be used.
    mt::Bytes rec = mt::encode(s1, 0x26000000u);
    Element* e = mt::decode(rec, 0x26000000u);
    ASSERT_NE(dynamic_cast<Step*>(e), nullptr);
    // On success the job takes the new step over, so the test releases neither e nor the old step.
    // The checks after it show that e has the old position and points to this job.
    EXPECT_EQ(zv::spoolReplaceStep(j, 1, static_cast<Context*>(e)), 0);
    EXPECT_EQ(j->getNextStep(j->getFirstStep()), e);
    EXPECT_EQ(zv::spoolStepIndex(static_cast<Context*>(e)), 1);
    EXPECT_EQ(static_cast<Step*>(e)->job(), j);
    // A position that does not exist returns -1 and changes nothing, which the comparison with the
    // bytes taken earlier confirms for both calls.
    EXPECT_EQ(zv::spoolReplaceStep(j, 5, static_cast<Context*>(e)), -1);
    EXPECT_EQ(mt::encode(j, 0x26000000u), whole);

    Reservation r;
    r.id = "res.9";
    EXPECT_EQ(zv::spoolReservationId(&r), "res.9");
    // An object that is not a job has the key 0, and the call does not fail.
    EXPECT_EQ(zv::spoolJobKey(&r), 0);
    j->rel_ref("test");
}

}  // namespace

namespace {

// The central manager's form of a step (route word 0x32...): what it assigned and
// nothing else, decoded into the scheduler's existing step without touching the rest.
TEST_F(ModelRoute, CentralManagerFormCarriesOnlyTheAssignment) {
    Job* j = mt::makeJob();
    j->get_ref("test");
    Step* s = j->getFirstStep();
    // The state time gets a fixed value on each machine's status before encoding, because bytes
    // compared with a stored record must be the same on every run.
    for (ZvMachine* m : s->machines()) s->getStatus(m)->state_time_ = 1700000300LL;
    mt::Bytes now = mt::encode(s, 0x32000003u);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now, mt::golden("cm_step_32000003", now));

    // Into a step that knows its own fields: they stay, the assignment arrives.
    Step* mine = Step::allocate();
    mine->get_ref("test");
    // The receiving step has the same id as the sender's, plus two values of its own, a priority
    // and a class name, which the decode must leave alone.
    mine->id(s->id());
    mine->user_priority_ = 11;
    mine->stepVars()->class_name = "mine";
    XdrMemStream in(now.data(), now.size());
    in.decode();
    // The reading stream needs the same route word as the writing one, set before the decode
    // starts, since the word decides which fields the record holds.
    in.setRouteFlag(0x32000003u);
    Element* t = mine;
    ASSERT_EQ(Element::route_decode(in, t), 1);
    EXPECT_EQ(mine->user_priority_, 11);
    EXPECT_EQ(mine->stepVars()->class_name, "mine");
    // From here on the values must equal those of the sender: the dispatch time and the numbers of
    // machines, nodes and task instances.
    EXPECT_EQ(mine->dispatch_time_, s->dispatch_time_);
    EXPECT_EQ(mine->machineCount(), s->machineCount());
    EXPECT_EQ(mine->nodes().size(), s->nodes().size());
    EXPECT_EQ(mine->taskInstanceCount(), s->taskInstanceCount());
    mine->rel_ref("test");
    j->rel_ref("test");
}

}  // namespace
