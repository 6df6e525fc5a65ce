// Scalar elements come from per-thread free lists: blocks freed on one thread are
// reused by it, elements made on one thread may be freed on another, and threads that
// end give their blocks back.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "route/Element.h"

namespace {

TEST(ScalarPool, ElementsKeepTheirValuesAcrossThreads) {
    // Producers make elements of every scalar kind; the consumer checks and frees them.
    constexpr int kEach = 3000;
    std::mutex m;
    std::vector<Element*> handed;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Element* e;
                switch (i % 4) {
                    case 0:
                        e = Element::allocate_int(t * kEach + i);
                        break;
                    case 1:
                        e = Element::allocate_int64((static_cast<long long>(t * kEach + i) << 33));
                        break;
                    case 2:
                        e = Element::allocate_float(t * kEach + i + 0.5);
                        break;
                    default:
                        e = Element::allocate_string(string("text of thirty characters #") + string(i % 10));
                }
                // Some are freed at once on this thread, so its list is used too.
                if (i % 7 == 0) {
                    e->deallocate();
                    continue;
                }
                std::lock_guard<std::mutex> g(m);
                handed.push_back(e);
            }
        });
    for (auto& p : producers) p.join();
    int checked = 0;
    std::thread consumer([&] {
        for (Element* e : handed) {
            switch (e->type()) {
                case ZV_INT:
                    EXPECT_GE(e->to_int(), 0);
                    break;
                case ZV_INT64:
                    EXPECT_EQ(e->to_int64() & ((1LL << 33) - 1), 0);
                    break;
                case ZV_FLOAT:
                    EXPECT_EQ(e->to_float() - static_cast<double>(e->to_int64()), 0.5);
                    break;
                case ZV_STRING:
                    EXPECT_EQ(e->to_string().substr(0, 27), "text of thirty characters #");
                    break;
                default:
                    ADD_FAILURE() << e->type();
            }
            ++checked;
            e->deallocate();
        }
    });
    consumer.join();
    EXPECT_EQ(checked, static_cast<int>(handed.size()));
}

// (The address sanitizer build uses plain new and delete, so that it sees every use
// after free: there only the values are checked.)
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

TEST(ScalarPool, FreedBlocksAreReusedByTheirThread) {
    Element* a = Element::allocate_int(1);
    void* where = a;
    a->deallocate();
    Element* b = Element::allocate_int(2);
    if (kPooled) {
        EXPECT_EQ(static_cast<void*>(b), where);
    }
    EXPECT_EQ(b->to_int(), 2);
    b->deallocate();
    // Strings are larger, from their own list; an int reuses the int's block.
    Element* s = Element::allocate_string("x");
    Element* c = Element::allocate_int(3);
    if (kPooled) {
        EXPECT_EQ(static_cast<void*>(c), where);
    }
    EXPECT_EQ(s->to_string(), "x");
    s->deallocate();
    c->deallocate();
}

}  // namespace
