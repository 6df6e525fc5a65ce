// The one reference count: atomic under many threads, deletion exactly once at
// zero, and the trace hook asked before the change and printed around the deletion
// as the class asks.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/RefCounted.h"

namespace {

std::vector<std::string> g_events;

class Counted : public zv::RefCounted<Counted> {
public:
    explicit Counted(std::atomic<int>* deleted, bool traced = false, bool first = false)
        : deleted_(deleted), traced_(traced), first_(first) {}
    ~Counted() {
        deleted_->fetch_add(1);
        if (traced_) g_events.push_back("deleted");
    }
    int get(const char* l) { return refAcquire(l); }
    int rel(const char* l) { return refRelease(l); }

    zv::RefTrace refTrace() const {
        if (!traced_) return zv::RefTrace();
        zv::RefTrace t;
        t.print = [](const zv::RefTrace& t, bool up, int n, const char* label) {
            g_events.push_back(std::string(up ? "+" : "-") + t.name.c_str() + " " + std::to_string(n) + " " +
                               zv::RefTrace::labelText(label));
        };
        t.name = "obj";
        t.printFirst = first_;
        return t;
    }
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
    o->get("holder");
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([o] {
            for (int k = 0; k < 20000; ++k) {
                o->get("t");
                o->rel("t");
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(o->refCount(), 1);
    EXPECT_EQ(deleted.load(), 0);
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::atomic<int> deleted{0};
    EXPECT_DEATH(
        {
            auto* o = new Counted(&deleted);
            o->rel("extra");
        },
        "");
}
