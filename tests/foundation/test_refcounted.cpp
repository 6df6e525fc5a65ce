// The one reference count: atomic under many threads, deletion exactly once at
// zero, and the trace hook asked before the change and printed around the deletion
// as the class asks.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/Ref.h"
#include "sync/RefCounted.h"

namespace {

// Shared by the tests and not locked. Just the traced objects write to it, and those are used from
// a single thread. Tests that read it clear it first.
std::vector<std::string> g_events;

class Counted : public zv::RefCounted<Counted> {
public:
    explicit Counted(std::atomic<int>* deleted, bool traced = false, bool first = false)
        : deleted_(deleted), traced_(traced), first_(first) {}
    // The counter belongs to the test and must outlive the object. It shows how often the
    // destructor ran after the object itself is gone.
    ~Counted() {
        deleted_->fetch_add(1);
        if (traced_) g_events.push_back("deleted");
    }
    int get(const char* l) { return refAcquire(l); }
    int rel(const char* l) { return refRelease(l); }
    int get_ref(const char* l) { return refAcquire(l); }
    int rel_ref(const char* l) { return refRelease(l); }

    zv::RefTrace refTrace() const {
        // Without a print function nothing is traced, so the test with many threads does not touch
        // g_events.
        if (!traced_) return zv::RefTrace();
        zv::RefTrace t;
        // Builds lines such as "+obj 1 NULL": the direction, the name, the count after the change
        // and the label, where a null label is shown as NULL.
        t.print = [](const zv::RefTrace& t, bool up, int n, const char* label) {
            g_events.push_back(std::string(up ? "+" : "-") + t.name.c_str() + " " + std::to_string(n) + " " +
                               zv::RefTrace::labelText(label));
        };
        t.name = "obj";
        t.printFirst = first_;
        return t;
    }
    // Runs when the count has reached zero but before the destructor, so the object is still whole
    // here.
    void refLastRelease() {
        if (traced_) g_events.push_back("last");
    }

private:
    std::atomic<int>* deleted_;
    bool traced_, first_;
};

}  // namespace

TEST(RefCounted, ManyThreadsKeepTheCountAndTheLastReleaseDeletesOnce) {
    std::atomic<int> deleted{0};
    auto* o = new Counted(&deleted);
    // A new object has a count of 0. Without this reference the first thread to release its own
    // would bring the count back to 0 and delete the object under the others.
    o->get("holder");
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([o] {
            // 8 threads make 20000 pairs each, 160000 in all. A single lost update would leave
            // refCount() at something other than 1.
            for (int k = 0; k < 20000; ++k) {
                o->get("t");
                o->rel("t");
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(o->refCount(), 1);
    EXPECT_EQ(deleted.load(), 0);
    // The answer is the new count. At 0 the object is already deleted, so o must not be used after
    // this line.
    EXPECT_EQ(o->rel("holder"), 0);
    EXPECT_EQ(deleted.load(), 1);
}

TEST(RefCounted, TraceComesAfterTheDeletionUnlessTheClassPrintsFirst) {
    struct Case {
        bool first;
        std::vector<std::string> want;
    } cases[] = {
        {false, {"+obj 1 NULL", "last", "deleted", "-obj 0 tag"}},
        {true, {"+obj 1 NULL", "-obj 0 tag", "last", "deleted"}},
    };
    for (const Case& c : cases) {
        g_events.clear();
        std::atomic<int> deleted{0};
        auto* o = new Counted(&deleted, true, c.first);
        EXPECT_EQ(o->get(nullptr), 1);
        EXPECT_EQ(o->rel("tag"), 0);
        EXPECT_EQ(g_events, c.want) << "printFirst " << c.first;
        EXPECT_EQ(deleted.load(), 1);
    }
}

TEST(RefCountedDeath, ReleaseBelowZeroAborts) {
    // This style runs the test binary again for the death test instead of going on in a bare fork.
    // The object starts at 0, so its first release would take the count to -1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::atomic<int> deleted{0};
    EXPECT_DEATH(
        {
            auto* o = new Counted(&deleted);
            o->rel("extra");
        },
        "");
}

// A Ref prints what the hand-written get_ref / rel_ref pair prints: one reference
// taken when made or none when adopted, one release when it goes, in scope order;
// a move hands the reference on without a line.
TEST(Ref, ScopedHoldersTraceLikeTheHandWrittenPairsInTheirOrder) {
    g_events.clear();
    std::atomic<int> deleted{0};
    auto* o = new Counted(&deleted, true);
    o->get_ref("owner");
    {
        zv::Ref<Counted> a(o, "a");
        // The comma expression takes the reference first and then hands o to adopt(), which takes
        // none of its own.
        zv::Ref<Counted> b = zv::Ref<Counted>::adopt((o->get_ref("found"), o), "b");
        zv::Ref<Counted> moved(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(moved.get(), o);
        zv::Ref<Counted> none(nullptr, "none");
        EXPECT_FALSE(none);
        // The three are the owner's reference, a's, which is now held by moved, and b's.
        EXPECT_EQ(o->refCount(), 3);
    }
    // moved goes first, as it was made after b, and it still prints a's label. The emptied a and
    // the null Ref print nothing.
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"+obj 1 owner", "+obj 2 a", "+obj 3 found", "-obj 2 a", "-obj 1 b"}));
    g_events.clear();
    {
        zv::Ref<Counted> a(o, "a");
        zv::Ref<Counted> b(o, "b");
        a = std::move(b);  // a's own reference goes first, then b's is a's
        EXPECT_EQ(o->refCount(), 2);
        a.reset();
        a.reset();  // once only
        // The temporary takes a reference, making 2, and release() gives up the pointer without
        // dropping it. The taker must do that itself, which brings the count back to 1.
        Counted* handed = zv::Ref<Counted>(o, "handed").release();
        EXPECT_EQ(handed->rel_ref("taker"), 1);
    }
    EXPECT_EQ(g_events, (std::vector<std::string>{"+obj 2 a", "+obj 3 b", "-obj 2 a", "-obj 1 b",
                                                  "+obj 2 handed", "-obj 1 taker"}));
    { zv::Ref<Counted> last = zv::Ref<Counted>::adopt(o, "last"); }
    // The adopted Ref took over the owner's reference, so its end brought the count from 1 to 0.
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(g_events.back(), "-obj 0 last");
}
