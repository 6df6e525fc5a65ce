// The node-tree payloads as the node daemon reads them: golden bytes of a start
// order, job commands and a master port, and what decoding gives back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/Model.h"
#include "model/TreePayloads.h"
#include "stream/ZvStream.h"

namespace {

using Bytes = std::vector<char>;

// Serializes an element through route_encode and returns the bytes written. An empty result means
// the encoding failed, so callers can test for it with empty().
Bytes encode(Element* e) {
    XdrMemStream s(1 << 20);
    s.encode();
    // decodeAs sets the same flag before it reads; the two values have to change together.
    s.setRouteFlag(0x24000067u);
    if (!Element::route_encode(s, e)) return Bytes();
    // Copies up to position() and not the whole 1 MiB buffer, so the golden comparison sees
    // payload bytes alone.
    return Bytes(s.buffer(), s.buffer() + s.position());
}

// Decodes the bytes and returns the element as a T, or null when decoding fails or the element is
// of another type. On null nothing is left to release; otherwise the caller must dispose of the
// result.
template <class T>
T* decodeAs(const Bytes& b) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    s.setRouteFlag(0x24000067u);
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
        // A failed decode can still have set e, so it is released here before the null return.
        if (e) e->deallocate();
        return nullptr;
    }
    T* t = dynamic_cast<T*>(e);
    if (!t) e->deallocate();
    return t;
}

// Returns the stored bytes for a name. With ZV_REGEN_GOLDEN set, the file is first overwritten
// with the current bytes, so the caller's comparison then checks nothing but the file round trip.
// A file that can't be opened reads as empty.
Bytes golden(const std::string& name, const Bytes& now) {
    std::string path = std::string(ZV_SOURCE_DIR) + "/tests/net/golden/" + name + ".bin";
    if (std::getenv("ZV_REGEN_GOLDEN")) {
        std::ofstream out(path, std::ios::binary);
        out.write(now.data(), static_cast<std::streamsize>(now.size()));
    }
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds job sub.7 with steps sub.7.0 and sub.7.1. No reference is taken here; the tests take
// their own and release it at the end.
Job* twoStepJob() {
    Job* j = Job::createNew();
    j->number_ = 7;
    j->id_ = "sub.7";
    j->name_ = "pair";
    j->queue_date_ = 1700000000LL;
    for (int i = 0; i < 2; ++i) {
        Step* s = Step::allocate();
        s->id(string(i == 0 ? "sub.7.0" : "sub.7.1"));
        s->number_ = i;
        s->dispatch_time_ = 1700000100LL;
        j->addStep(s);
    }
    return j;
}

class TreePayloads : public ::testing::Test {
protected:
    // decodeAs hands route_decode a null pointer, leaving it to create the concrete type, so the
    // model types are registered before a test body runs.
    void SetUp() override { zv::registerModelTypes(); }
};

TEST_F(TreePayloads, StartOrderCarriesOnlyItsStepAndTheScaleAcrossBlocks) {
    Job* j = twoStepJob();
    j->get_ref("test");
    JobStartOrder* o = JobStartOrder::allocate(1);
    o->get_ref("test");
    o->setJob(j);
    o->stepId = "sub.7.1";
    o->clusterName = "east";
    // Slot 0 stays unset, so the decoded order must keep the present flags apart by index.
    o->scaleAcrossData[1] = Bytes{'a', 'b', 'c'};
    o->scaleAcrossDataPresent[1] = 1;

    Bytes now = encode(o);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now, golden("start_order", now));

    JobStartOrder* back = decodeAs<JobStartOrder>(now);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->value, 1);
    EXPECT_EQ(back->stepId, "sub.7.1");
    EXPECT_EQ(back->clusterName, "east");
    ASSERT_NE(back->job(), nullptr);
    // The job went in with two steps; only the one named by stepId comes back.
    EXPECT_EQ(back->job()->stepCount(), 1);
    EXPECT_EQ(back->job()->getFirstStep()->id(), "sub.7.1");
    EXPECT_EQ(back->scaleAcrossDataPresent[0], 0);
    ASSERT_EQ(back->scaleAcrossDataPresent[1], 1);
    EXPECT_EQ(back->scaleAcrossData[1], (Bytes{'a', 'b', 'c'}));
    back->rel_ref("test");
    o->rel_ref("test");
    j->rel_ref("test");
}

TEST_F(TreePayloads, JobCommandFieldsFollowTheirCode) {
    struct Case {
        const char* golden;
        int code;
        std::vector<string> failed;
        int preemptable, qomClass;
        long long qomValue;
        int hasSignal, signal;
    };
    // Fields a row leaves at zero must also decode as zero. The value 1LL << 40 needs more than 32
    // bits, so a narrowed field would show.
    const Case cases[] = {
        {"job_cmd_56", 56, {}, 0, 0, 0, 1, 3},
        {"job_cmd_95", 95, {"n2", "n3"}, 1, 0, 0, 0, 0},
        {"job_cmd_260", 260, {}, 0, 4, 1LL << 40, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        HierJobCmd* cmd = HierJobCmd::allocate();
        cmd->get_ref("test");
        cmd->code = c.code;
        cmd->stepId = "sub.7.0";
        // Above 4294967295, the largest unsigned 32-bit value, so the time must travel in a wider
        // field.
        cmd->dispatchTime = 5000000000LL;
        cmd->failedNodes = c.failed;
        cmd->preemptable = c.preemptable;
        cmd->qomClass = c.qomClass;
        cmd->qomValue = c.qomValue;
        cmd->hasSignal = c.hasSignal;
        cmd->signal = c.signal;
        Bytes now = encode(cmd);
        EXPECT_EQ(now, golden(c.golden, now));
        HierJobCmd* back = decodeAs<HierJobCmd>(now);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->code, c.code);
        EXPECT_EQ(back->stepId, "sub.7.0");
        EXPECT_EQ(back->dispatchTime, 5000000000LL);
        EXPECT_EQ(back->failedNodes, c.failed);
        EXPECT_EQ(back->preemptable, c.preemptable);
        EXPECT_EQ(back->qomClass, c.qomClass);
        EXPECT_EQ(back->qomValue, c.qomValue);
        EXPECT_EQ(back->hasSignal, c.hasSignal);
        EXPECT_EQ(back->signal, c.signal);
        // No reference was taken on the decoded copy, so it is deallocated directly, while cmd
        // gives back its own.
        back->deallocate();
        cmd->rel_ref("test");
    }
}

TEST_F(TreePayloads, MasterPort) {
    HierMasterPort* p = HierMasterPort::allocate();
    p->get_ref("test");
    p->stepId = "sub.7.0";
    // Larger than 32767: read back as a signed 16-bit number it would be -25413.
    p->masterPort = 40123;
    p->masterHost = "node-a";
    Bytes now = encode(p);
    EXPECT_EQ(now, golden("master_port", now));
    HierMasterPort* back = decodeAs<HierMasterPort>(now);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->masterPort, 40123);
    EXPECT_EQ(back->masterHost, "node-a");
    back->deallocate();
    p->rel_ref("test");
}

TEST_F(TreePayloads, TruncatedPayloadsFailCleanly) {
    Job* j = twoStepJob();
    j->get_ref("test");
    JobStartOrder* o = JobStartOrder::allocate(1);
    o->get_ref("test");
    o->setJob(j);
    o->stepId = "sub.7.0";
    Bytes all = encode(o);
    // Tries prefixes of 0, 3, 6 and so on, at least two bytes short of the whole: a 10-byte
    // payload is cut at 0, 3 and 6. Adding to cut avoids the wraparound that size() - 1 would have
    // on an empty payload.
    for (size_t cut = 0; cut + 1 < all.size(); cut += 3) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(cut));
        EXPECT_EQ(decodeAs<JobStartOrder>(part), nullptr) << cut;
    }
    o->rel_ref("test");
    j->rel_ref("test");
}

}  // namespace
