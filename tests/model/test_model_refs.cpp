// Reference counts of jobs and steps with their traces, the step lock and the
// messages lock with theirs.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/dprintf.h"
#include "model_fixture.h"

namespace {

// Checks reference counts and locks by the trace lines they print, as well as by their return
// values. traced() switches the debug flags, captures standard error while a piece of code runs
// and hands back the text, which the tests search for exact lines. The flags are global to the
// process, so SetUp saves them and both traced() and TearDown put them back. Steps and jobs start
// with a count of 0, and the release that returns it to 0 deletes them.
class ModelTraces : public ::testing::Test {
protected:
    void SetUp() override {
        zv::registerModelTypes();
        mt::useZvMachines();
        saved_ = dprintf_flags();
    }
    void TearDown() override { dprintf_set_flags(saved_); }
    // Runs f with the given flags on and answers what was printed.
    template <class F>
    std::string traced(uint64_t flags, F f) {
        // The given flags replace the current ones instead of being added, so traces of other
        // kinds stay out of the captured text.
        dprintf_set_flags(flags);
        testing::internal::CaptureStderr();
        f();
        std::string out = testing::internal::GetCapturedStderr();
        dprintf_set_flags(saved_);
        return out;
    }
    uint64_t saved_ = 0;
};

// A substring search, so other trace lines before or after the wanted one do not matter.
bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST_F(ModelTraces, StepReferencesAreTracedAndTheLastReleaseDeletes) {
    Step* s = Step::allocate();
    s->id(string("h.3.0"));
    std::string out = traced(D_REFCOUNT, [&] {
        // Both calls answer the count after the change, so it runs 1, 2, 1, 0. A null label is
        // allowed and printed as NULL.
        EXPECT_EQ(s->get_ref("holder"), 1);
        EXPECT_EQ(s->get_ref(nullptr), 2);
        EXPECT_EQ(s->rel_ref(nullptr), 1);
        EXPECT_EQ(s->rel_ref("holder"), 0);  // deletes; ASan would see a later use
    });
    EXPECT_TRUE(has(out, "+REF(STEP): h.3.0: count incremented to 1, label holder.\n")) << out;
    EXPECT_TRUE(has(out, "+REF(STEP): h.3.0: count incremented to 2, label NULL.\n")) << out;
    EXPECT_TRUE(has(out, "-REF(STEP): h.3.0: count decremented to 1, label NULL.\n")) << out;
    EXPECT_TRUE(has(out, "-REF(STEP): h.3.0: count decremented to 0, label holder.\n")) << out;
}

TEST_F(ModelTraces, JobReferencesNameTheJobAndItsAddress) {
    Job* j = mt::makeSmallJob();
    char name[64];
    // The expected text is built while the job still exists, since the release inside the traced
    // code deletes it. The address tells apart jobs with the same name.
    std::snprintf(name, sizeof name, "small(%p)", static_cast<void*>(j));
    std::string out = traced(D_REFCOUNT, [&] {
        j->get_ref("arrival");
        j->rel_ref("arrival");
    });
    EXPECT_TRUE(has(out, std::string("+REF(JOB): ") + name + ": count incremented to 1, label arrival.\n"))
        << out;
    EXPECT_TRUE(has(out, std::string("-REF(JOB): ") + name + ": count decremented to 0, label arrival.\n"))
        << out;
    // Releasing the job released its step (its trace is there too).
    EXPECT_TRUE(has(out, "-REF(STEP): h.1.0: count decremented to 0")) << out;
}

TEST_F(ModelTraces, NoTracesWithoutTheFlag) {
    Step* s = Step::allocate();
    s->id(string("h.4.0"));
    // Another flag is on here, so the missing lines are due to the reference flag being off, not
    // to silence in general.
    std::string out = traced(D_ALWAYS, [&] {
        s->get_ref("x");
        s->rel_ref("x");
    });
    EXPECT_FALSE(has(out, "REF(STEP)")) << out;
}

using ModelTracesDeath = ModelTraces;

TEST_F(ModelTracesDeath, ExtraReleaseAborts) {
    // In this style the child process starts the test program afresh instead of just forking,
    // which keeps the death test reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the abort does not end the test run. The empty pattern
    // accepts whatever is printed; what counts is that the child dies.
    EXPECT_DEATH(
        {
            // Released without being held: the count would fall below 0.
            Step* s = Step::allocate();
            s->rel_ref("extra");
        },
        "");
    EXPECT_DEATH(
        {
            Job* j = Job::createNew();
            j->rel_ref("extra");
        },
        "");
}

TEST_F(ModelTraces, StepLockTracesAndHistoryStreamsTakeNoLock) {
    Step* s = Step::allocate();
    s->id(string("h.5.0"));
    s->get_ref("t");
    // Nothing is written to the stream; the step looks at its route word to decide about locking.
    XdrMemStream spool(64);
    spool.setRouteFlag(0x26000000u);
    // Each lock is released before the next is taken, since a read request while the write lock is
    // held would wait on this same thread.
    std::string out = traced(D_LOCK, [&] {
        s->contextLock(spool);
        s->contextUnLock(spool);
        s->contextReadLock(spool);
        s->contextUnLock(spool);
    });
    // The number after the signature belongs to the expected text and has to match the trace as
    // printed. A value of 1 means the lock is free and 0 that a writer holds it.
    EXPECT_TRUE(has(out,
                    "virtual void Step::contextLock(ZvStream&)-1595: Attempting to lock Step h.5.0 for "
                    "write, value = 1\n"))
        << out;
    EXPECT_TRUE(has(out, "virtual void Step::contextLock(ZvStream&): Got Step write lock, value = 0\n"))
        << out;
    EXPECT_TRUE(has(out,
                    "virtual void Step::contextReadLock(ZvStream&)-1602: Attempting to lock Step h.5.0 for "
                    "read, value = 1\n"))
        << out;
    // The text stops before the number, so the test does not fix what the value is while a reader
    // holds the lock.
    EXPECT_TRUE(has(out, "virtual void Step::contextReadLock(ZvStream&): Got Step read lock, value = "))
        << out;
    EXPECT_TRUE(has(
        out, "virtual void Step::contextUnLock(ZvStream&)-1609: Releasing lock on Step h.5.0 , value = 0\n"))
        << out;

    // On a history stream nothing is locked: a lock held elsewhere does not block.
    XdrMemStream history(64);
    history.setRouteFlag(0x27000000u);
    // The lock is taken by hand first, so any attempt by the history calls to take it would hang
    // the test.
    s->stepLock().p();
    out = traced(D_LOCK, [&] {
        s->contextLock(history);
        s->contextReadLock(history);
        s->contextUnLock(history);
    });
    EXPECT_EQ(out, "");
    s->stepLock().v();
    // The value is back at exactly 1. Had contextUnLock released the lock for the history stream,
    // the extra release would have left it higher.
    EXPECT_EQ(s->stepLock().internal()->value(), 1);
    s->rel_ref("t");
}

TEST_F(ModelTraces, MessagesUnderTheMessagesLock) {
    Step* s = Step::allocate();
    s->get_ref("t");
    std::string out = traced(D_LOCK, [&] {
        // Messages are appended, not replaced: the two texts read back as one, joined without a
        // separator.
        s->messages(string("one "));
        s->messages(string("two"));
        EXPECT_EQ(s->getMessages(), "one two");
        s->clearMessages();
        EXPECT_EQ(s->getMessages(), "");
    });
    EXPECT_TRUE(has(out, "void Step::messages(const string&): Attempting to get messages lock, value = 1\n"))
        << out;
    EXPECT_TRUE(has(out, "void Step::messages(const string&): Got messages lock, value = 0\n")) << out;
    EXPECT_TRUE(has(out, "void Step::messages(const string&): Releasing messages lock, value = 0\n")) << out;
    EXPECT_TRUE(has(out, "string Step::getMessages(): Getting read lock of messages lock, value = 1\n"))
        << out;
    // The value is left out for the read lock here too, while the write traces above fix theirs.
    EXPECT_TRUE(has(out, "string Step::getMessages(): Got messages lock for read, value = ")) << out;
    EXPECT_TRUE(has(out, "void Step::clearMessages(): Attempting to get messages lock, value = 1\n")) << out;
    s->rel_ref("t");
}

TEST_F(ModelTraces, CredentialsAreHeldByReference) {
    Job* j = Job::createNew();
    j->get_ref("t");
    auto* a = new Credential();
    auto* b = new Credential();
    // The test holds b itself, so b survives the job and its count can still be read after the job
    // is gone.
    b->get_ref("test keeps b");
    j->credential(*a);
    // The job's reference is the only one on a, so the next assignment deletes a, and it must not
    // be touched afterwards.
    EXPECT_EQ(a->display_ref(), 1);
    j->credential(*b);  // releases (deletes) a
    EXPECT_EQ(b->display_ref(), 2);
    // This deletes the job, which gives up its credential: the count of b goes from 2 to 1, the
    // test's own reference.
    j->rel_ref("t");
    EXPECT_EQ(b->display_ref(), 1);
    b->rel_ref("test keeps b");
}

}  // namespace
