// The command driver over a real connected stream: passes, filter refusal, counts on
// the peer, the answer rule, thread control and the reference traces.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "CommandDriver.h"
#include "TransAction.h"
#include "base/dprintf.h"
#include "net/Machine.h"
#include "stream/FileDesc.h"
#include "stream/ZvStream.h"

namespace {

// What the test body does, set by each case before the run.
struct Script {
    int passes_wanted = 1;  // passes before completing
    int filter = 0;         // commandFilter answer
    int fail = 0;           // result 0
    int drop = 0;           // drop the connection during the body
    int passes = 0;         // passes run
    int held_control = -1;  // zv_holds_control() inside the body
    // Address of the object that ran the first pass, null until then; a later pass on another
    // object turns same_object false.
    const void* first = nullptr;
    bool same_object = true;
};
// The driver is given a class, not an object, so a case talks to the command object through this
// global. SetUp resets it.
Script g_script;

// Plays g_script. With passes_wanted 3, the counter reaches 1 and 2 and asks for another pass each
// time; at 3 the comparison fails and the body runs to its end.
class TestInboundTransaction : public InboundTransAction {
public:
    TestInboundTransaction(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return g_script.filter; }
    void do_command() override {
        if (!g_script.first) g_script.first = this;
        if (g_script.first != this) g_script.same_object = false;
        g_script.held_control = zv_holds_control();
        if (++g_script.passes < g_script.passes_wanted) {
            runAgain();
            return;
        }
        // Earlier passes have returned above, so fail and drop take effect on the last pass alone.
        if (g_script.fail) result = 0;
        // The cast holds because the fixture hands the driver a NetRecordStream; the tests that
        // use a MemoryRecordStream never run the body.
        if (g_script.drop) static_cast<NetRecordStream*>(stream)->dropFileDesc();
    }
};

// A class whose body runs without the global thread control.
class ReleasedInboundTransaction : public TestInboundTransaction {
public:
    using TestInboundTransaction::TestInboundTransaction;
    void set_thread_control() override { zv_lose_control(); }
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sv_[0] goes to the stream's FileDesc; sv_[1] stays open in the fixture as the far end,
        // so the stream is really connected.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fd_ = new FileDesc(sv_[0], FileDesc::UNIX_STREAM);
        stream_ = new NetRecordStream(fd_, true);
        peer_ = new Machine("driver-peer");
        // The fixture's own reference, given back under the same tag in TearDown, keeps a count on
        // the peer while its counters are read after the run.
        peer_->get_ref("test");
        g_script = Script();
        // Restored in TearDown, so the D_REFCOUNT one test switches on does not reach the next.
        saved_flags_ = dprintf_flags();
    }
    void TearDown() override {
        dprintf_set_flags(saved_flags_);
        delete stream_;
        ::close(sv_[1]);
        peer_->rel_ref("test");
    }
    int sv_[2];
    FileDesc* fd_ = nullptr;
    NetRecordStream* stream_ = nullptr;
    Machine* peer_ = nullptr;
    uint64_t saved_flags_ = 0;
};

int countOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST_F(DriverTest, TableOfCases) {
    // The braces fill the first four Script fields; the numbers after them are what the run must
    // show. Three passes still make one arrival, and a dropped connection answers 0 without
    // counting as a failure.
    struct Case {
        const char* name;
        Script script;
        int answer, passes, arrivals, failures, refusals;
    } cases[] = {
        {"completes at once", {1, 0, 0, 0}, 1, 1, 1, 0, 0},
        {"runs again on the same object", {3, 0, 0, 0}, 1, 3, 1, 0, 0},
        {"filter refuses", {1, 1, 0, 0}, 1, 0, 1, 0, 1},
        {"body fails", {1, 0, 1, 0}, 0, 1, 1, 1, 0},
        {"connection dropped", {1, 0, 0, 1}, 0, 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives every row a fresh stream and peer. The first TearDown releases what the
        // framework's SetUp made, and the framework's own TearDown releases the last row's.
        TearDown();
        SetUp();
        g_script = c.script;
        // Only the growth during the run is compared, so what the slots held before does not
        // matter.
        int a2 = peer_->transCounter().count(2), a3 = peer_->transCounter().count(3);
        testing::internal::CaptureStderr();
        int answer = CommandDriver<TestInboundTransaction>::run(*stream_, peer_, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(g_script.passes, c.passes);
        EXPECT_TRUE(g_script.same_object);
        EXPECT_EQ(peer_->transCounter().count(2) - a2, c.arrivals);
        EXPECT_EQ(peer_->transCounter().count(3) - a3, c.failures);
        std::string refusal =
            std::string(dprintf_command()) + ": Filter prevented transaction from executing.\n";
        // A refused command answers 1 and counts as an arrival, not a failure: its body is skipped
        // and one line is logged, and the connection can go on.
        EXPECT_EQ(countOf(err, refusal), c.refusals) << err;
        EXPECT_EQ(zv_holds_control(), 0);
        // With no pass run, held_control still has its initial -1 and says nothing.
        if (c.passes) {
            EXPECT_EQ(g_script.held_control, 1);
        }
    }
}

TEST_F(DriverTest, ReleasedClassRunsWithoutControl) {
    EXPECT_EQ(CommandDriver<ReleasedInboundTransaction>::run(*stream_, peer_, nullptr), 1);
    EXPECT_EQ(g_script.held_control, 0);
}

TEST_F(DriverTest, ReferenceTracesNameTheClass) {
    dprintf_set_flags(saved_flags_ | D_REFCOUNT);
    testing::internal::CaptureStderr();
    CommandDriver<TestInboundTransaction>::run(*stream_, peer_, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // This is the form GCC gives __PRETTY_FUNCTION__, with the class and its unnamed namespace
    // spelled out; renaming or moving TestInboundTransaction changes the expected text.
    const std::string sig =
        "static int CommandDriver<CMD>::run(ZvStream&, Machine*, void*) [with CMD = "
        "{anonymous}::TestInboundTransaction]";
    EXPECT_NE(err.find(sig + ": Transaction["), std::string::npos) << err;
    EXPECT_NE(err.find("] reference count incremented to 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("] reference count decremented to 0\n"), std::string::npos) << err;
}

TEST(TransActionDeathTest, ReleaseBelowZeroAborts) {
    // This style runs the test binary again for the dying child instead of relying on a bare fork,
    // which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MemoryRecordStream s;
            auto* t = new TestInboundTransaction(s, nullptr);
            t->get_ref(nullptr);
            t->rel_ref(nullptr);  // deletes: count 0
            auto* u = new TestInboundTransaction(s, nullptr);
            u->rel_ref(nullptr);  // never referenced: below zero
        },
        "");
}

TEST(TransActionRef, CountsAndDeletesAtZero) {
    MemoryRecordStream s;
    // Static because a member function of a local class cannot use the enclosing function's
    // automatic variables.
    static int destroyed = 0;
    struct Counted : TestInboundTransaction {
        using TestInboundTransaction::TestInboundTransaction;
        ~Counted() override { ++destroyed; }
    };
    auto* t = new Counted(s, nullptr);
    EXPECT_EQ(t->get_ref("a"), 1);
    EXPECT_EQ(t->get_ref("b"), 2);
    EXPECT_EQ(t->rel_ref("b"), 1);
    EXPECT_EQ(destroyed, 0);
    // The count goes 1, 2, 1, 0 and the object deletes itself on reaching 0, so t must not be used
    // after this call.
    EXPECT_EQ(t->rel_ref("a"), 0);
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
