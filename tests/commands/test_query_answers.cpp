// The command API's answer decoder: whole answers decode to their objects and the
// ending integer; an answer cut at any byte, a count past the bounds or bytes that
// are not an answer give 0 and keep nothing (the sanitizer build sees any leak).
// ZV_UPDATE_GOLDEN=1 writes the answers as seeds of the fuzz target
// (tests/commands/answers: the kind byte, then the answer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "command/QueriedObjects.h"
#include "command/QueryApi.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/MachineRouter.h"
#include "model/Model.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "net/Machine.h"
#include "route/Element.h"
#include "route/SpecNumbers.h"
#include "stream/ZvStream.h"

namespace {

// Encodes query answers in memory and runs them through the command API's decoder, so no daemon or
// socket takes part. jobAnswer and machineAnswer build the records and close them with endWith;
// decode reads the bytes back through zvr_decode_answer, and release frees the objects it gave.
// One test checks decoded fields, the other feeds cut and malformed bytes. The kind given to
// decode and release must be the one the bytes were built for, because the objects travel as void
// pointers.
class Answers : public ::testing::Test {
protected:
    void SetUp() override {
        zv::registerModelTypes();
        // The hook is static and outlives a test, so each test sets it again and does not depend
        // on which ran first.
        Machine::_allocFcn = [](const char* n) -> Machine* { return new ZvMachine(n); };
    }
    static void endWith(MemoryRecordStream& s, int admin) {
        IntElement e(admin);
        ASSERT_TRUE(Element::route_encode(s, &e));
        ASSERT_TRUE(s.endofrecord(TRUE));
    }
    // No count precedes the jobs: the integer element that endWith puts after the last one marks
    // the end. jobAnswer(3) gives node1.1 to node1.3, each with one step such as node1.3.0.
    std::vector<char> jobAnswer(int jobs) {
        MemoryRecordStream s;
        s.encode();
        for (int i = 0; i < jobs; ++i) {
            Job* j = new Job();
            j->get_ref(nullptr);
            j->number_ = i + 1;
            j->id_ = string::format("node1.%d", i + 1);
            Credential* c = new Credential();
            c->user_name = "alice";
            j->credential(*c);
            Step* st = Step::allocate();
            st->id(string::format("node1.%d.0", i + 1));
            st->stepVars()->class_name = "batch";
            j->addStep(st);
            Element* e = j;
            EXPECT_TRUE(s.route(e));
            j->rel_ref(nullptr);
        }
        endWith(s, 1);
        return s.bytes();
    }
    // Unlike jobs, machines follow a count, and each is a name, then numbers and a value, then a
    // zero. The pieces are written by hand, so a change of the encoded form must be made here too.
    std::vector<char> machineAnswer(int count) {
        MemoryRecordStream s;
        s.encode();
        EXPECT_TRUE(s.route(count));
        for (int i = 0; i < count; ++i) {
            string name = string::format("m%d", i);
            EXPECT_TRUE(s.route(name));
            int type = ZV_CONTEXT, sub = ZV_MACHINE, spec = SPEC_MACHINE_ARCHITECTURE, end = 0;
            s.route(type);
            s.route(sub);
            s.route(spec);
            Element* arch = Element::allocate_string("x86_64");
            Element::route_encode(s, arch);
            arch->deallocate();
            s.route(end);
        }
        endWith(s, 0);
        return s.bytes();
    }
    static int decode(int kind, const std::vector<char>& bytes, std::vector<void*>& objects, int* admin) {
        MemoryRecordStream s(bytes.data(), bytes.size());
        s.decode();
        s.skiprecord();
        return zvr_decode_answer(kind, s, objects, admin, nullptr);
    }
    static void release(int kind, std::vector<void*>& objects) {
        // The kind selects how a void pointer is freed. Clearing the vector afterwards lets the
        // next decode start empty instead of next to freed pointers.
        for (void* o : objects) zvr_free_object(kind, o);
        objects.clear();
    }
    static void seed(const char* name, int kind, const std::vector<char>& bytes) {
        if (!std::getenv("ZV_UPDATE_GOLDEN")) return;
        std::ofstream f(std::string(ZV_SOURCE_DIR) + "/tests/commands/answers/" + name, std::ios::binary);
        f.put(static_cast<char>(kind));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(Answers, WholeAnswersDecodeToTheirObjects) {
    std::vector<char> jobs = jobAnswer(3);
    std::vector<void*> got;
    int admin = -1;
    ASSERT_EQ(decode(ZVR_QUERY_JOBS, jobs, got, &admin), 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(admin, 1);
    // dynamic_cast cannot start from void, so the pointer first goes back to Element. Index 2 is
    // the third job, node1.3.
    Job* j = dynamic_cast<Job*>(static_cast<Element*>(got[2]));
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->id(), string("node1.3"));
    ASSERT_NE(j->getFirstStep(), nullptr);
    EXPECT_EQ(j->getFirstStep()->stepVars()->class_name, string("batch"));
    release(ZVR_QUERY_JOBS, got);
    seed("jobs", ZVR_QUERY_JOBS, jobs);

    std::vector<char> machines = machineAnswer(2);
    ASSERT_EQ(decode(ZVR_QUERY_MACHINES, machines, got, &admin), 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(admin, 0);
    ZvrMachine* m = static_cast<ZvrMachine*>(got[1]);
    EXPECT_EQ(m->name, string("m1"));
    EXPECT_EQ(m->text(SPEC_MACHINE_ARCHITECTURE), string("x86_64"));
    release(ZVR_QUERY_MACHINES, got);
    seed("machines", ZVR_QUERY_MACHINES, machines);

    // An empty answer is the ending integer alone.
    MemoryRecordStream empty;
    empty.encode();
    endWith(empty, 0);
    ASSERT_EQ(decode(ZVR_QUERY_JOBS, empty.bytes(), got, &admin), 1);
    EXPECT_TRUE(got.empty());
}

TEST_F(Answers, AnswersCutAnywhereOrOutOfBoundsKeepNothing) {
    for (int kind : {ZVR_QUERY_JOBS, ZVR_QUERY_MACHINES}) {
        std::vector<char> whole = kind == ZVR_QUERY_JOBS ? jobAnswer(2) : machineAnswer(2);
        // Every cut short of the whole: the record mark is fixed up so that the stream
        // ends where the bytes do (an answer whose connection closed early).
        for (size_t cut = 4; cut < whole.size(); ++cut) {
            std::vector<char> part(whole.begin(), whole.begin() + static_cast<long>(cut));
            // The top bit marks the last fragment and the other 31 hold its length, high byte
            // first: a cut at 10 keeps 6 bytes after the mark, giving 80 00 00 06.
            uint32_t len = static_cast<uint32_t>(cut - 4) | 0x80000000u;
            part[0] = static_cast<char>(len >> 24);
            part[1] = static_cast<char>(len >> 16);
            part[2] = static_cast<char>(len >> 8);
            part[3] = static_cast<char>(len);
            std::vector<void*> got;
            EXPECT_EQ(decode(kind, part, got, nullptr), 0) << "kind " << kind << " cut at " << cut;
            // A cut inside the second object comes after the first was read whole, and that one
            // must not reach the caller either.
            EXPECT_TRUE(got.empty());
        }
    }
    // A machine count past the bound.
    MemoryRecordStream big;
    big.encode();
    int n = 1 << 30;
    big.route(n);
    big.endofrecord(TRUE);
    std::vector<void*> got;
    EXPECT_EQ(decode(ZVR_QUERY_MACHINES, big.bytes(), got, nullptr), 0);
    // Bytes that are no answer.
    std::vector<char> junk(64, '\x7f');
    // A valid mark of 80 00 00 3c announces 60 bytes, and 4 + 60 is the vector's 64, so the
    // contents fail and not the framing.
    junk[0] = static_cast<char>(0x80);
    junk[1] = junk[2] = 0;
    junk[3] = 60;
    EXPECT_EQ(decode(ZVR_QUERY_JOBS, junk, got, nullptr), 0);
    EXPECT_TRUE(got.empty());
}

}  // namespace
