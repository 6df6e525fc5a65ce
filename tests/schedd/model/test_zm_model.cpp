// The scheduler's model: its job and step fields under the route words of the
// spool and the central manager, the job tree entries' references and lock
// traces, the machine queues.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "../../model/model_fixture.h"
#include "ZmModel.h"
#include "base/dprintf.h"
#include "model/ClusterAttribute.h"
#include "model/ModelRoute.h"

namespace {

// The route word set on a stream decides which fields are written. Under SPOOL the job's own two
// fields go out, under CM_ALLJOBS the list of clusters with data and the usage counts, and under
// QUERY also the cluster attributes.
constexpr uint32_t SPOOL = 0x26000000u;
constexpr uint32_t CM_ALLJOBS = 0x23000019u;
constexpr uint32_t QUERY = 0x2100001fu;

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// Looks for v as a big-endian word at each multiple of four bytes, the unit of XDR. For example 00
// 00 56 06 is 22022. The position is not checked, so any data word of that value matches too. The
// casts to uint8_t keep bytes above 0x7f from being sign-extended.
bool hasInt(const mt::Bytes& b, int v) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        uint32_t x = (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) |
                     (uint32_t(uint8_t(b[i + 2])) << 8) | uint32_t(uint8_t(b[i + 3]));
        if (x == static_cast<uint32_t>(v)) return true;
    }
    return false;
}

// Factories, trace flags and the cluster registry are shared by the whole process. The fixture
// sets the factories before each test and afterwards restores the flags and empties the registry,
// so no test sees the clusters of another.
class ZmModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        installZmFactories();
        saved_ = dprintf_flags();
    }
    void TearDown() override {
        dprintf_set_flags(saved_);
        ZvMCluster::clear_registry();
    }
    // Runs f under the given trace flags and returns what it wrote to standard error. The saved
    // flags come back before the return, so the next call starts from the usual ones.
    template <class F>
    std::string traced(uint64_t flags, F f) {
        dprintf_set_flags(flags);
        testing::internal::CaptureStderr();
        f();
        std::string out = testing::internal::GetCapturedStderr();
        dprintf_set_flags(saved_);
        return out;
    }
    // The cast succeeds only because SetUp installed the scheduler's factories. The job comes with
    // no reference counted: a test takes the first one itself or passes the job to a ScheddJob,
    // which does.
    ZmJob* job() {
        auto* j = dynamic_cast<ZmJob*>(mt::makeJob());
        EXPECT_NE(j, nullptr);
        return j;
    }
    // A registered cluster with an attribute on the step; with_data adds a machine and a job map.
    ZmClusterAttribute* addCluster(ZmStep* s, const char* name, bool with_data) {
        ZvMCluster* c = ZvMCluster::locate(string(name));
        if (!c) {
            c = new ZvMCluster(string(name));
            ZvMCluster::add(c);
        } else {
            // locate counts a reference for its caller. The registry keeps the cluster, so this
            // one is given back, and the count of 2 in
            // CentralManagerAndQueryGetTheClustersWithData depends on that.
            c->rel_ref("test");
        }
        s->addStepCluster(c);
        ZmStep::cursor_t cur = nullptr;
        // Besides returning the cluster, this leaves cur at its place in the step's list, which is
        // how the attribute is reached next.
        EXPECT_EQ(s->stepCluster(string(name), cur), c);
        ZmClusterAttribute* a = s->clusterAttribute(cur);
        if (with_data) {
            a->machines.append(mt::machine("zvm-remote-1"))->attribute->state(Status::PENDING);
            a->job_map = {'m', 'a', 'p'};
            a->state = Step::PENDING;
            a->dispatch_time = 1700001111;
        }
        return a;
    }
    uint64_t saved_ = 0;
};

TEST_F(ZmModelTest, FactoriesMakeTheSchedulerClasses) {
    ZmJob* j = job();
    j->get_ref("t");
    EXPECT_NE(dynamic_cast<ZmStep*>(j->getFirstStep()), nullptr);
    EXPECT_NE(dynamic_cast<ScheddMachine*>(j->getFirstStep()->getFirstMachine()), nullptr);
    EXPECT_EQ(j->clusterFileFlags, 0);
    EXPECT_EQ(j->movespool_step_count, 0);
    ZmStep* s = dynamic_cast<ZmStep*>(j->getFirstStep());
    // A new step already has an end state to defer to, so code that reads it must look at
    // completionDeferred to know whether an end is waiting.
    EXPECT_EQ(s->deferredState, Step::COMPLETED);
    EXPECT_EQ(s->vacateAndHold, 0);
    std::string out = traced(D_ALWAYS, [&] { s->setVacateAndHold(); });
    EXPECT_EQ(s->vacateAndHold, 1);
    EXPECT_TRUE(has(out, "Setting step " + std::string(s->id().c_str()) + " to vacate and hold\n")) << out;
    j->rel_ref("t");
}

// The two fields go out only under the spool's word. Under the others the receiver keeps the
// defaults of a new job, 0 and 0.
TEST_F(ZmModelTest, JobFieldsTravelOnlyToTheSpool) {
    struct Case {
        uint32_t word;
        long long flags_back;
        int count_back;
    } cases[] = {{SPOOL, 0x5, 3}, {CM_ALLJOBS, 0, 0}, {0x21000000u, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        ZmJob* j = job();
        j->get_ref("t");
        j->clusterFileFlags = 0x5;
        j->movespool_step_count = 3;
        mt::Bytes bytes = mt::encode(j, c.word);
        ASSERT_FALSE(bytes.empty());
        Element* e = mt::decode(bytes, c.word);
        auto* back = dynamic_cast<ZmJob*>(e);
        ASSERT_NE(back, nullptr);
        back->get_ref("t");
        EXPECT_EQ(back->clusterFileFlags, c.flags_back);
        EXPECT_EQ(back->movespool_step_count, c.count_back);
        // Encoding the copy must give the bytes of the original under each word. The fields lost
        // on the way do not show there, because the same word leaves them out again.
        EXPECT_EQ(mt::encode(back, c.word), c.word == SPOOL ? bytes : mt::encode(j, c.word));
        // Two steps and their machines still arrive, so the zeros above come from the route and
        // not from a job that failed to decode.
        ASSERT_EQ(back->stepCount(), 2);
        EXPECT_EQ(back->getFirstStep()->machines().size(), 2u);
        back->rel_ref("t");
        j->rel_ref("t");
    }
}

TEST_F(ZmModelTest, RoutedJobFieldsAreTraced) {
    ZmJob* j = job();
    j->get_ref("t");
    std::string out = traced(D_ROUTE, [&] { EXPECT_FALSE(mt::encode(j, SPOOL).empty()); });
    const char* where = "virtual int ZmJobStructure::encode(ZvStream&)";
    EXPECT_TRUE(has(out, std::string(": Routed SPEC_JOB_CLUSTER_FILE_FLAGS (22022) in ") + where + "\n"))
        << out;
    EXPECT_TRUE(has(out, std::string(": Routed SPEC_JOB_MOVESPOOL_STEP_COUNT (22024) in ") + where + "\n"))
        << out;
    // fetch returns an element that the caller has to deallocate. Field 22022 is a 64-bit value,
    // while 22024 takes a plain int.
    Element* e = j->fetch(22022);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), ZV_INT64);
    e->deallocate();
    EXPECT_EQ(j->insert(22024, Element::allocate_int(9)), 1);
    EXPECT_EQ(j->movespool_step_count, 9);
    // A number that the job does not know gives a null element and a message with that number, so
    // callers must test the result before using it.
    out = traced(0x20082, [&] { EXPECT_EQ(j->fetch(22999), nullptr); });
    EXPECT_TRUE(
        has(out,
            "2539-568 virtual Element* ZmJobStructure::fetch(ZV_Specification) is returning a NULL element "
            "for specification UNKNOWN_SPECIFICATION(22999)"))
        << out;
    j->rel_ref("t");
}

// Two conditions decide what reaches the spool: the step must be marked scale-across, and a
// cluster must hold data. "east" has a machine and a job map, while "west" is only listed.
TEST_F(ZmModelTest, ScaleAcrossClustersGoToTheSpoolAndEmptyOnesAreDropped) {
    ZmJob* j = job();
    j->get_ref("t");
    auto* s = dynamic_cast<ZmStep*>(j->getFirstStep());
    addCluster(s, "east", true);
    addCluster(s, "west", false);
    // Not scale-across: written exactly as the foundation writes it.
    mt::Bytes plain = mt::encode(s, SPOOL);
    // Without the mark, the clusters are left out completely and the bytes are those written under
    // a word that has no scheduler fields.
    EXPECT_EQ(plain, mt::encode(s, 0x2A000000u));
    EXPECT_FALSE(hasInt(plain, SPEC_STEP_CLUSTER_LIST));

    // The cluster option's marker, the flag bit, makes it scale-across.
    s->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
    mt::Bytes bytes = mt::encode(j, SPOOL);
    Element* e = mt::decode(bytes, SPOOL);
    auto* back = dynamic_cast<ZmJob*>(e);
    ASSERT_NE(back, nullptr);
    back->get_ref("t");
    auto* bs = dynamic_cast<ZmStep*>(back->getFirstStep());
    ASSERT_NE(bs->stepClusterList(), nullptr);
    ZmStep::cursor_t cur = nullptr;
    ZvMCluster* first = bs->firstStepCluster(cur);
    // The walk gives "east" first and then ends, so the empty cluster was dropped when writing and
    // did not come back as an empty attribute.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "east");
    ZmClusterAttribute* a = bs->clusterAttribute(cur);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->job_map, (std::vector<char>{'m', 'a', 'p'}));
    EXPECT_EQ(a->state, Step::PENDING);
    EXPECT_EQ(a->dispatch_time, 1700001111);
    EXPECT_EQ(a->machines.number(), 1);
    EXPECT_EQ(bs->nextStepCluster(cur), nullptr);  // "west" held no machine data

    // Idle clean-up empties every attribute's machine set.
    bs->removeDispatchData();
    EXPECT_EQ(a->machines.number(), 0);
    EXPECT_EQ(a->dispatch_time, 0);
    EXPECT_EQ(bs->machineCount(), 0);
    back->rel_ref("t");
    j->rel_ref("t");
}

// A query answer's scale-across step, as the commands decode it with the
// foundation's classes (its cluster attributes are type 76 contexts).
TEST_F(ZmModelTest, QueryAnswerOfAScaleAcrossStepDecodesOutsideTheScheduler) {
    ZmJob* j = job();
    j->get_ref("t");
    auto* s = dynamic_cast<ZmStep*>(j->getFirstStep());
    addCluster(s, "east", true);
    mt::Bytes q = mt::encode(j, QUERY);
    ASSERT_TRUE(hasInt(q, SPEC_STEP_CLUSTER_ATTRIBUTE_LIST));
    // With the foundation's allocators in place the decoder builds plain Job, Step and
    // ZvClusterAttribute objects, as a program without the scheduler's classes would.
    Job::_allocFcn = [] { return new Job(); };
    Step::_allocFcn = [] { return new Step(); };
    ContextFactory::add_context_allocator(ZV_CLUSTER_ATTRIBUTE, ZvClusterAttribute::createNew);
    Element* e = mt::decode(q, QUERY);
    // Put back right after the decode, before an ASSERT can leave the test with the wrong
    // factories installed.
    installZmFactories();
    auto* back = dynamic_cast<Job*>(e);
    ASSERT_NE(back, nullptr);
    back->get_ref("t");
    // Proves that the exchange of factories took effect; a ZmJob here would mean that the test had
    // shown nothing about other programs.
    EXPECT_EQ(dynamic_cast<ZmJob*>(back), nullptr);
    ASSERT_NE(back->getFirstStep(), nullptr);
    EXPECT_EQ(back->getFirstStep()->id(), s->id());
    back->rel_ref("t");
    j->rel_ref("t");

    // The attribute itself: its machines with their status, state, buffers and time.
    ZvClusterAttribute a;
    a.machines.append(mt::machine("zvm-remote-2"))->attribute->state(Status::RUNNING);
    a.state = Step::RUNNING;
    a.job_map = {'j'};
    a.dispatch_time = 1700002222;
    mt::Bytes ab = mt::encode(&a, QUERY);
    // installZmFactories has replaced the allocator for this type in the meantime, so it has to be
    // set again for the second decode.
    ContextFactory::add_context_allocator(ZV_CLUSTER_ATTRIBUTE, ZvClusterAttribute::createNew);
    Element* ae = mt::decode(ab, QUERY);
    installZmFactories();
    auto* ba = dynamic_cast<ZvClusterAttribute*>(ae);
    ASSERT_NE(ba, nullptr);
    EXPECT_EQ(ba->state, Step::RUNNING);
    EXPECT_EQ(ba->dispatch_time, 1700002222);
    EXPECT_EQ(ba->job_map, std::vector<char>{'j'});
    EXPECT_TRUE(ba->credential_map.empty());
    ASSERT_EQ(ba->machines.number(), 1);
    // The decoded attribute is released as an element, unlike the jobs above, which go by
    // reference count.
    ae->deallocate();
}

TEST_F(ZmModelTest, CentralManagerAndQueryGetTheClustersWithData) {
    ZmJob* j = job();
    j->get_ref("t");
    auto* s = dynamic_cast<ZmStep*>(j->getFirstStep());
    // Without a cluster that holds a job map nothing is added.
    addCluster(s, "west", false);
    mt::Bytes none = mt::encode(s, CM_ALLJOBS);
    EXPECT_EQ(none, mt::encode(s, 0x2A000000u));

    addCluster(s, "east", true);
    mt::Bytes cm = mt::encode(s, CM_ALLJOBS);
    EXPECT_TRUE(hasInt(cm, SPEC_STEP_CLUSTER_QUERY_LIST));
    EXPECT_TRUE(hasInt(cm, SPEC_STEP_MACHINE_USAGE_COUNT));
    EXPECT_TRUE(hasInt(cm, SPEC_STEP_TOTAL_INITIATORS));
    EXPECT_FALSE(hasInt(cm, SPEC_STEP_CLUSTER_ATTRIBUTE_LIST));
    // Two nodes with one usage of count 2 and two initiators each: 2 usages, 8 initiators.
    mt::Bytes tail(cm.end() - 24, cm.end());
    // The expected end of the message: six words of four bytes, 24 in all, with the high byte
    // first as XDR writes them. Each count takes three words, its field number, 29 and the value.
    mt::Bytes want;
    for (uint32_t v :
         {uint32_t(SPEC_STEP_MACHINE_USAGE_COUNT), 29u, 2u, uint32_t(SPEC_STEP_TOTAL_INITIATORS), 29u, 8u})
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<char>((v >> (24 - 8 * i)) & 0xff));
    // The step's end marker (0) follows.
    EXPECT_EQ(mt::Bytes(cm.end() - 28, cm.end() - 4), want);

    // No usages: the counts are left out.
    for (Node* n : s->nodes()) n->clearMachineUsages();
    mt::Bytes nocount = mt::encode(s, CM_ALLJOBS);
    EXPECT_TRUE(hasInt(nocount, SPEC_STEP_CLUSTER_QUERY_LIST));
    EXPECT_FALSE(hasInt(nocount, SPEC_STEP_MACHINE_USAGE_COUNT));

    mt::Bytes q = mt::encode(s, QUERY);
    EXPECT_TRUE(hasInt(q, SPEC_STEP_CLUSTER_QUERY_LIST));
    EXPECT_TRUE(hasInt(q, SPEC_STEP_CLUSTER_ATTRIBUTE_LIST));
    // The lists made for the call hold no references afterwards.
    ZmStep::cursor_t cur = nullptr;
    // stepCluster counts no reference of its own, so the number below is what the encodings left
    // behind. A third reference would mean that a temporary list was not cleaned up.
    ZvMCluster* east = s->stepCluster(string("east"), cur);
    EXPECT_EQ(east->display_ref(), 2);  // registry and the step's list
    j->rel_ref("t");
}

// Gives every field of the table a value of its own (through insert, as decoding does).
template <class T>
void fillTable(Context& o, std::span<const zv::ModelField<T>> table) {
    // The running number makes the values differ from field to field, so two fields that are mixed
    // up show in the bytes.
    int k = 0;
    for (const zv::ModelField<T>& f : table) {
        ++k;
        // The field is fetched first only to learn its type, since the new element has to be of
        // the same kind.
        Element* now = o.fetch(f.specNumber);
        ASSERT_NE(now, nullptr) << f.specNumber;
        Element* v = nullptr;
        switch (now->type()) {
            case ZV_INT:
                v = Element::allocate_int(1000 + k);
                break;
            case ZV_INT64:
                // Lies just above 32 bits, so a value cut to an int loses its upper part and no
                // longer matches.
                v = Element::allocate_int64(0x100000000LL + k);
                break;
            case ZV_FLOAT:
                // A quarter is exact in binary, so the comparison does not suffer from rounding.
                v = Element::allocate_float(k + 0.25);
                break;
            case ZV_STRING:
                v = Element::allocate_string(string(("field " + std::to_string(k)).c_str()));
                break;
            case ZV_ARRAY:
                // Arrays hold either strings or ints, and the fetched element tells which. It is
                // deallocated only after the switch because it is still read here.
                v = static_cast<ArrayElement*>(now)->item_type == ZV_STRING
                        ? zv::stringArray({string("a"), string(std::to_string(k).c_str())})
                        : zv::intArray({k, -k});
                break;
            default:
                FAIL() << "field " << f.specNumber << " of type " << now->type();
        }
        now->deallocate();
        o.insert(f.specNumber, v);
    }
}

// The table's fields as the object's fetch gives them: number, element.
template <class T>
mt::Bytes fetchedFields(Context& o, std::span<const zv::ModelField<T>> table, uint32_t word) {
    // Both helpers write into a fresh buffer of 65536 bytes under the same word, so their results
    // can be compared byte for byte.
    XdrMemStream s(1 << 16);
    s.encode();
    s.setRouteFlag(word);
    for (const zv::ModelField<T>& f : table) {
        int number = f.specNumber;
        Element* e = o.fetch(number);
        // The order matters: the field number goes out before its element, and a null element
        // stops the chain before anything is written for that field.
        EXPECT_TRUE(e && s.route(number) && Element::route_encode(s, e)) << number;
        if (e) e->deallocate();
    }
    return mt::Bytes(s.buffer(), s.buffer() + s.position());
}

template <class T>
mt::Bytes encodedFields(T& o, std::span<const zv::ModelField<T>> table, uint32_t word) {
    XdrMemStream s(1 << 16);
    s.encode();
    s.setRouteFlag(word);
    // Writes from the members directly, without an element for each field as fetchedFields needs.
    // The two ways have to stay in step when a field is added or its type changes.
    EXPECT_EQ(zv::encodeFields(o, table, s, "test", std::is_same_v<T, Step> ? SPEC_STEP_MESSAGES : 0), 1);
    return mt::Bytes(s.buffer(), s.buffer() + s.position());
}

// The scheduler's job and step take their table fields from the members when they
// are encoded: the bytes are those of their fetch, under every route word.
TEST_F(ZmModelTest, TableFieldsEncodeAsFetchGivesThem) {
    ZmJob* j = job();
    j->get_ref("t");
    auto* st = dynamic_cast<ZmStep*>(j->getFirstStep());
    ASSERT_NE(st, nullptr);
    const std::span<const zv::ModelField<Job>> jobs(Job::fields, Job::field_count);
    const std::span<const zv::ModelField<Step>> steps(Step::fields, Step::field_count);
    // Filled before the comparison, since fields left at their defaults would hide a mix-up
    // between two of them.
    fillTable<Job>(*j, jobs);
    fillTable<Step>(*st, steps);
    st->setRare().cmValue = 7;  // a field of the scheduler's own beside them
    for (uint32_t word : {SPOOL, CM_ALLJOBS, QUERY}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(encodedFields<Job>(*j, jobs, word), fetchedFields<Job>(*j, jobs, word));
        EXPECT_EQ(encodedFields<Step>(*st, steps, word), fetchedFields<Step>(*st, steps, word));
    }
    j->rel_ref("t");
}

// The entry starts with no reference of its own but holds one on its job from construction.
// get_ref and rel_ref return the new count, which is why the tree's is 1 and the lookup's is 2.
TEST_F(ZmModelTest, ScheddJobReferencesAndLocks) {
    ZmJob* j = job();
    auto* entry = new ScheddJob(j);
    EXPECT_EQ(entry->stepCount, 2);
    EXPECT_EQ(entry->heartbeatTimer, nullptr);
    EXPECT_EQ(j->display_ref(), 1);
    EXPECT_EQ(entry->get_ref("tree"), 1);
    EXPECT_EQ(entry->get_ref("lookup"), 2);
    EXPECT_EQ(entry->rel_ref("lookup"), 1);

    std::string out = traced(D_LOCK, [&] {
        // In the traces a value of 1 means that the lock is free and 0 that a writer holds it.
        entry->Lock("writer");
        entry->UnLock("writer");
        entry->ShareLock("reader");
        entry->UnLock("reader");
    });
    EXPECT_TRUE(has(out, "writer: Attempting to lock Job subhost.example.12 for write, value = 1\n")) << out;
    EXPECT_TRUE(has(out, "writer: Got Job write lock, value = 0\n")) << out;
    EXPECT_TRUE(has(out, "writer: Releasing lock on Job subhost.example.12 , value = 0\n")) << out;
    EXPECT_TRUE(has(out, "reader: Attempting to lock Job subhost.example.12 for read, value = 1\n")) << out;
    EXPECT_TRUE(has(out, "reader: Got Job read lock, value = ")) << out;

    out = traced(D_LOCK, [&] {
        // The result is the number of steps still to end, not the number that have: 2 - 1 = 1 and
        // then 2 - 2 = 0. Exactly one caller gets the 0, which tells it that its step was the
        // last.
        EXPECT_EQ(entry->incrementCompletedCount(), 1);
        EXPECT_EQ(entry->incrementCompletedCount(), 0);
    });
    EXPECT_TRUE(
        has(out,
            "int ScheddJob::incrementCompletedCount(): Attempting to lock completedStepCount_lock for "
            "writing, value = 1\n"))
        << out;
    EXPECT_TRUE(
        has(out, "int ScheddJob::incrementCompletedCount(): Got completedStepCount_lock, value = 0\n"))
        << out;
    EXPECT_TRUE(has(
        out,
        "int ScheddJob::incrementCompletedCount(): Releasing lock on completedStepCount_lock, value = 0\n"))
        << out;
    // Set to a value other than 0 so that the reset by restoreJobToIdle can be seen. The queue
    // date is renewed at the same time.
    j->completion_date_ = 99;
    entry->restoreJobToIdle();
    EXPECT_EQ(entry->completedStepCount, 0);
    EXPECT_EQ(j->completion_date_, 0);
    EXPECT_GT(j->queue_date_, 1700000000LL);

    // The last release deletes the entry, which releases the job.
    out = traced(D_REFCOUNT, [&] { EXPECT_EQ(entry->rel_ref("tree"), 0); });
    EXPECT_TRUE(has(out, "-REF(JOB): nightly(")) << out;
    EXPECT_TRUE(has(out, "count decremented to 0, label ScheddJob::~ScheddJob().\n")) << out;
}

// An entry without a job has nothing to lock. The three calls log that and return without waiting,
// and the last release has to cope with the null job too.
TEST_F(ZmModelTest, NullJobEntryLocksNothing) {
    auto* entry = new ScheddJob(nullptr);
    entry->get_ref("t");
    std::string out = traced(D_ALWAYS, [&] {
        entry->Lock("f");
        entry->ShareLock("f");
        entry->UnLock("f");
    });
    EXPECT_TRUE(has(out, "f: Attempt to lock null Job exclusive at line 88\n")) << out;
    EXPECT_TRUE(has(out, "f: Attempt to lock null Job shared at line 96\n")) << out;
    EXPECT_TRUE(has(out, "f: Attempt to release lock on null Job at line 92\n")) << out;
    entry->rel_ref("t");
}

// Filled by recordFrontEnd, which captures nothing and so leaves its argument here for the test to
// compare.
ZmJob* g_front_end_job = nullptr;
void recordFrontEnd(ZmJob* j) { g_front_end_job = j; }

TEST_F(ZmModelTest, InteractiveJobHasAHeartbeatAndDropsItsFrontEndQueue) {
    ZmJob* j = job();
    // The type has to be set before the entry is built, because the constructor decides on the
    // heartbeat timer from it.
    j->job_type_ = 1;
    ScheddJob::deleteFrontEndQueue = recordFrontEnd;
    auto* entry = new ScheddJob(j);
    ASSERT_NE(entry->heartbeatTimer, nullptr);
    entry->get_ref("t");
    entry->rel_ref("t");
    // Only the pointer values are compared, since the last release has let the job go.
    EXPECT_EQ(g_front_end_job, j);
    // The hook belongs to the class and not to one entry, so it would stay set for the tests that
    // follow.
    ScheddJob::deleteFrontEndQueue = nullptr;
    g_front_end_job = nullptr;
}

// Holds a job entry with the tree's reference, which keeps the job and the borrowed step pointer
// valid. A step entry built on it keeps a reference on the job entry, so a test gives that step
// entry up before the fixture goes, or the job entry would outlive it.
struct StepFixture {
    ZmJob* j;
    ScheddJob* jobEntry;
    ZmStep* step;
    explicit StepFixture(ZmJob* job) : j(job) {
        jobEntry = new ScheddJob(j);
        jobEntry->get_ref("tree");
        step = dynamic_cast<ZmStep*>(j->getFirstStep());
    }
    ~StepFixture() { jobEntry->rel_ref("tree"); }
};

TEST_F(ZmModelTest, StepEntryQueuesItselfOnItsMachines) {
    StepFixture f(job());
    // Statuses 4 and 5: only 4 queues the step.
    auto* entry = new ScheddStep(f.step, f.jobEntry);
    // One reference is the tree's and the other belongs to the new step entry.
    EXPECT_EQ(f.jobEntry->display_ref(), 2);
    ASSERT_EQ(entry->machines.size(), 2u);
    EXPECT_EQ(entry->machines[0]->name(), "zvm-node-a");
    EXPECT_EQ(entry->machines[0]->queuedStepCount(), 1);
    EXPECT_EQ(entry->machines[1]->queuedStepCount(), 0);
    // This single reference is held by the queue of machine 0. The tree's comes only with the call
    // to get_stepRef below.
    EXPECT_EQ(entry->display_ref(), 1);
    EXPECT_EQ(entry->machineIndex, -1);
    entry->get_stepRef("tree");

    // The machine-level table, on machine 1.
    struct Row {
        int code;
        int status_after;
        int queued;
    } rows[] = {{1, 1, 1},   {2, 2, 1},   {4, 4, 1},   {6, 6, 1},   {7, 7, 1},   {8, 8, 1},
                {10, 10, 1}, {14, 14, 1}, {18, 18, 1}, {19, 19, 1}, {20, 20, 1}, {0, 0, 0},
                {11, 11, 0}, {13, 13, 0}, {3, 0, 0},   {5, 0, 0},   {9, 0, 0},   {12, 0, 0},
                {15, 0, 0},  {16, 0, 0},  {17, 0, 0},  {21, 0, 0}};
    // The rows follow one another on the same machine. Each call first dequeues the step and sets
    // the status to 0, then stores and queues the new code if the table says so: 4 is stored and
    // queued, 11 is stored only, 3 leaves 0. The count therefore does not go above 1.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(entry->requeueStep(1, r.code), r.status_after);
        EXPECT_EQ(entry->statuses[1]->state(), r.status_after);
        EXPECT_EQ(entry->machines[1]->queuedStepCount(), r.queued);
    }
    // The last row left machine 1 without the step, so what remains is the tree's reference and
    // that of machine 0.
    EXPECT_EQ(entry->display_ref(), 2);
    std::string out = traced(D_ALWAYS, [&] {
        // The step has two machines, so 7 and -1 both lie outside the list. enqueueStep reports
        // this with 17, while dequeueStep only logs it; neither touches a queue.
        EXPECT_EQ(entry->enqueueStep(7, 4), 17);
        entry->dequeueStep(-1);
    });
    EXPECT_TRUE(has(
        out, "enqueueStep: Unable to find machine object, index(7) for non-idle step schedd.example.12.0.\n"))
        << out;
    EXPECT_TRUE(
        has(out, "dequeueStep: Unable to find machine object, index(-1) for step schedd.example.12.0.\n"))
        << out;

    // The queue's reference has to go first. Otherwise the release below would not be the last,
    // and the entry would stay alive with its reference on the job.
    entry->dequeueStep(0);
    EXPECT_EQ(entry->machines[0]->queuedStepCount(), 0);
    out = traced(D_LOCK | D_ALWAYS, [&] { entry->rel_stepRef("tree"); });
    EXPECT_TRUE(has(out, "tree: Step schedd.example.12.0 stepRef count decremented to 0.\n")) << out;
    EXPECT_TRUE(
        has(out, "tree: Step schedd.example.12.0 stepRef count decremented to 0. ScheddStep deleted.\n"))
        << out;
    EXPECT_TRUE(has(out, "Job subhost.example.12, jobRef count decremented to 1.\n")) << out;
    EXPECT_EQ(f.jobEntry->display_ref(), 1);
}

TEST_F(ZmModelTest, StepEntryTracesAndLocks) {
    StepFixture f(job());
    auto* entry = new ScheddStep(f.step, f.jobEntry);
    std::string out = traced(D_LOCK, [&] {
        // The count goes to 2 because the constructor has already put the entry into the queue of
        // machine 0.
        entry->get_stepRef("tree");
        entry->Lock("w");
        entry->UnLock("w");
        entry->ShareLock("r");
        entry->UnLock("r");
    });
    EXPECT_TRUE(has(out, "tree: Step schedd.example.12.0 stepRef count incremented to 2.\n")) << out;
    EXPECT_TRUE(has(out, "w-291: Attempting to lock Step schedd.example.12.0 for write, value = 1\n")) << out;
    EXPECT_TRUE(has(out, "w: Got Step write lock, value = 0\n")) << out;
    EXPECT_TRUE(has(out, "w-295: Releasing lock on Step schedd.example.12.0 , value = 0\n")) << out;
    EXPECT_TRUE(has(out, "r-300: Attempting to lock Step schedd.example.12.0 for read, value = 1\n")) << out;
    entry->dequeueStep(0);  // drops the machine's reference
    out = traced(D_LOCK, [&] { EXPECT_EQ(entry->rel_stepRef("tree"), 0); });
    EXPECT_TRUE(has(out, "Job subhost.example.12, jobRef count decremented to 1.\n")) << out;
}

// Counts purges in a variable of the test, since the transaction may be deleted right after its
// purge and could not be asked any more.
class CountingTx : public OutboundTransAction {
public:
    explicit CountingTx(int* purged) : OutboundTransAction(64, ZV_STREAM_SOCKET), purged_count(purged) {}
    void do_command() override {}
    void purge() override { ++*purged_count; }
    int* purged_count;
};

TEST_F(ZmModelTest, ActiveTransactions) {
    StepFixture f(job());
    auto* entry = new ScheddStep(f.step, f.jobEntry);
    entry->get_stepRef("tree");
    int purged = 0;
    auto* a = new CountingTx(&purged);
    auto* b = new CountingTx(&purged);
    auto* stranger = new CountingTx(&purged);
    // The test's own references keep these two alive after the entry lets them go. b has none, so
    // it lives only as long as the entry lists it.
    a->get_ref("test");
    stranger->get_ref("test");
    entry->addTransaction(a);
    entry->addTransaction(b);
    EXPECT_EQ(a->display_ref(), 2);

    // Not listed: nothing changes, no reference dropped.
    entry->dequeued(stranger);
    EXPECT_EQ(stranger->display_ref(), 1);
    EXPECT_EQ(entry->activeTransactionCount(), 2);

    // Leaving the list gives back the entry's reference, from 2 to 1, and does not purge.
    std::string out = traced(D_REFCOUNT | D_LOCK, [&] { entry->dequeued(a); });
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_TRUE(has(out, "Transaction[")) << out;
    EXPECT_TRUE(has(out, "] reference count decremented to 1\n")) << out;
    EXPECT_TRUE(
        has(out, "void ScheddStep::dequeued(OutboundTransAction*): Got activeTransactions lock, value = 0\n"))
        << out;

    entry->purgeTransActions();  // b purged and released (deleted)
    // One and not two, because a had already left the list.
    EXPECT_EQ(purged, 1);
    EXPECT_EQ(entry->activeTransactionCount(), 0);
    a->rel_ref("test");
    stranger->rel_ref("test");
    entry->dequeueStep(0);
    entry->rel_stepRef("tree");
}

// Four threads queue, scan and dequeue the same entry on a machine where it was not queued before.
// The count of 0 at the end shows that no entry is lost or left over.
TEST_F(ZmModelTest, MachineQueueUnderConcurrentUse) {
    StepFixture f(job());
    auto* entry = new ScheddStep(f.step, f.jobEntry);
    entry->get_stepRef("tree");
    ScheddMachine* m = entry->machines[1];
    // Atomic because the scan callbacks run on all four threads.
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                m->enqueueStep(entry);
                m->scanQueuedSteps([&](ScheddStep* s) {
                    if (s == entry) ++seen;
                });
                m->dequeueStep(entry);
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads times 500 rounds give 2000 scans, each made between a thread's own enqueue and
    // dequeue, so each sees the step at least once. More is normal, as a scan also meets what
    // other threads have queued. This needs an entry per enqueue: if equal ones were merged,
    // another thread's dequeue could empty the queue before the scan.
    EXPECT_GE(seen.load(), 2000);
    EXPECT_EQ(m->queuedStepCount(), 0);
    entry->dequeueStep(0);
    // Only the tree's reference remains, so each enqueue's reference was given back by a dequeue.
    EXPECT_EQ(entry->display_ref(), 1);
    entry->rel_stepRef("tree");
}

}  // namespace

namespace {

// The step and its entry each keep the statuses alive. Code that holds the entry can therefore go
// on reading a status while the step is being cleaned up.
TEST_F(ZmModelTest, StatusesStayValidAfterTheStepDropsItsDispatchData) {
    StepFixture f(job());
    auto* entry = new ScheddStep(f.step, f.jobEntry);
    entry->get_stepRef("tree");
    entry->dequeueStep(0);
    Status* st = entry->statuses[1];
    f.step->removeDispatchData();
    EXPECT_EQ(f.step->machineCount(), 0);
    EXPECT_EQ(st->state(), Status::SUSPENDED);  // still ours (ASan would catch a freed one)
    // Brings the entry in line with the step, whose list is now empty. This lets go of the
    // statuses, so st may not be used from here on.
    entry->rebuildMachines();
    EXPECT_TRUE(entry->machines.empty());
    EXPECT_TRUE(entry->statuses.empty());
    entry->rel_stepRef("tree");
}

}  // namespace
