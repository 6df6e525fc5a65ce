// The ordered index (BTree / BT_Path) against a reference map, and job keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/BTree.h"
#include "model/BTreeManager.h"
#include "model/JobKeys.h"

namespace {

struct Entry {
    std::string id;
};

int entryCompare(const void* e, const void* key) {
    return static_cast<const Entry*>(e)->id.compare(static_cast<const char*>(key));
}

std::string walk(BTree& t) {
    BT_Path p(&t);
    std::string r;
    for (void* e = p.locate_first(); e; e = p.locate_next()) r += static_cast<Entry*>(e)->id + ",";
    return r;
}

TEST(BTree, MatchesAnOrderedMapUnderRandomInsertsAndDeletes) {
    BTree tree(64, 32, entryCompare);
    BT_Path path(&tree, 0, 5);
    std::map<std::string, Entry*> ref;
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::string k = "host." + std::to_string(rng() % 3000);
        Entry* found = static_cast<Entry*>(path.locate_value(k.c_str()));
        auto it = ref.find(k);
        ASSERT_EQ(found != nullptr, it != ref.end()) << k;
        if (rng() % 3 == 0 && found) {
            ASSERT_EQ(path.delete_element(), found);
            delete found;
            ref.erase(it);
        } else if (!found) {
            auto* e = new Entry{k};
            ASSERT_EQ(path.insert_element(e), 1);
            ref[k] = e;
        }
        ASSERT_EQ(tree.count(), static_cast<int>(ref.size()));
    }
    std::string want;
    for (auto& [k, e] : ref) want += k + ",";
    EXPECT_EQ(walk(tree), want);
    BT_Path last(&tree);
    ASSERT_NE(last.locate_last(), nullptr);
    EXPECT_EQ(static_cast<Entry*>(last.locate_last())->id, ref.rbegin()->first);
    for (auto& [k, e] : ref) delete e;
}

// Lookups try the leaf of the last lookup or insertion first: key orders that land
// there (keys appended past the end, put before the front, looked up twice, next
// to the last) and deletions that leave the hint past the last leaf or on another
// leaf still find exactly what the reference holds and keep the order.
TEST(BTree, LookupsNearTheLastOneMatchAnOrderedMap) {
    auto key = [](int i) {
        char b[16];
        std::snprintf(b, sizeof b, "k%06d", i);
        return std::string(b);
    };
    struct Case {
        const char* what;
        std::vector<int> keys;
    };
    std::vector<Case> cases = {{"ascending", {}}, {"descending", {}}, {"each twice", {}}, {"zigzag", {}}};
    for (int i = 0; i < 300; ++i) {
        cases[0].keys.push_back(i);
        cases[1].keys.push_back(300 - i);
        cases[2].keys.insert(cases[2].keys.end(), {i * 7 % 300, i * 7 % 300});
        cases[3].keys.push_back(i % 2 ? 150 + i / 2 : 150 - i / 2);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BTree tree(4, 2, entryCompare);
        BT_Path path(&tree), other(&tree);
        std::map<std::string, Entry*> ref;
        auto check = [&](const std::string& k) {
            Entry* found = static_cast<Entry*>(path.locate_value(k.c_str()));
            auto it = ref.find(k);
            EXPECT_EQ(found, it == ref.end() ? nullptr : it->second) << k;
            return found;
        };
        for (int i : c.keys) {
            std::string k = key(i);
            if (!check(k)) {
                auto* e = new Entry{k};
                ASSERT_EQ(path.insert_element(e), 1) << k;
                ref[k] = e;
            }
            // A lookup on another path, of a neighbour, between.
            other.locate_value(key(i + 1).c_str());
        }
        // Deleting from the end and the front leaves fewer leaves than the hint knew.
        for (int n = 0; n < 200 && !ref.empty(); ++n) {
            auto it = n % 2 ? ref.begin() : std::prev(ref.end());
            ASSERT_EQ(path.locate_value(it->first.c_str()), it->second);
            ASSERT_EQ(path.delete_element(), it->second);
            delete it->second;
            ref.erase(it);
            for (int probe : {0, 150, 299, 301}) check(key(probe));
        }
        std::string want;
        for (auto& [k, e] : ref) want += k + ",";
        EXPECT_EQ(walk(tree), want);
        for (auto& [k, e] : ref) delete e;
    }
}

// Lookups under a shared hold run at once, each on its own path; the hint they
// share moves under them (ZV_TEST_LABEL_CONCURRENCY).
TEST(BTree, ConcurrentLookupsFindEveryEntry) {
    BTree tree(8, 4, entryCompare);
    std::vector<Entry> entries(2000);
    {
        BT_Path p(&tree);
        for (int i = 0; i < 2000; ++i) {
            entries[i].id = "e" + std::to_string(i);
            ASSERT_EQ(p.insert_element(&entries[i], entries[i].id.c_str()), 1);
        }
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            BT_Path p(&tree);
            for (int round = 0; round < 5; ++round)
                for (int i = 0; i < 2000; ++i) {
                    int k = (i * (t + 3) + round) % 2000;
                    if (p.locate_value(entries[k].id.c_str()) != &entries[k]) ++wrong;
                    if (p.locate_value(("f" + std::to_string(k)).c_str())) ++wrong;
                }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(BTree, EdgeCasesOfThePath) {
    BTree tree(4, 2, entryCompare);
    BT_Path p(&tree);
    EXPECT_EQ(p.locate_first(), nullptr);
    EXPECT_EQ(p.locate_next(), nullptr);
    EXPECT_EQ(p.locate_value("a"), nullptr);
    EXPECT_EQ(p.delete_element(), nullptr);
    Entry a{"a"}, b{"b"}, c{"c"}, d{"d"}, e{"e"};
    for (Entry* x : {&c, &a, &e, &b, &d}) ASSERT_EQ(p.insert_element(x, x->id.c_str()), 1);
    // A duplicate key is refused; inserting while on an entry is refused.
    Entry c2{"c"};
    EXPECT_EQ(p.insert_element(&c2, "c"), 0);
    EXPECT_EQ(p.insert_element(&c2), 0);
    EXPECT_EQ(walk(tree), "a,b,c,d,e,");
    // Deleting during a walk: the walk goes on with the next entry.
    std::string seen;
    for (void* x = p.locate_first(); x;) {
        seen += static_cast<Entry*>(x)->id;
        if (static_cast<Entry*>(x)->id == "b" || static_cast<Entry*>(x)->id == "c") p.delete_element();
        x = p.locate_next();
    }
    EXPECT_EQ(seen, "abcde");
    EXPECT_EQ(walk(tree), "a,d,e,");
    // A lookup that fails leaves the path before the next greater entry.
    EXPECT_EQ(p.locate_value("b"), nullptr);
    EXPECT_EQ(static_cast<Entry*>(p.locate_next())->id, "d");
    // A comparator may be passed to the lookup.
    EXPECT_EQ(p.locate_value("d", entryCompare), &d);
}

// A reference-counted record for the manager.
struct Rec {
    std::string id;
    int refs = 0;
    int get_ref(const char*) { return ++refs; }
    int rel_ref(const char*) { return --refs; }
};

int recCompare(const void* e, const void* key) {
    return static_cast<const Rec*>(e)->id.compare(*static_cast<const std::string*>(key));
}

// The chunked walk with the tree changed at every chunk boundary (from keyOf, where
// the walk holds no cursor past the lock): the record it goes on after removed,
// one added behind it and one ahead. Every record present throughout is seen once,
// in order; the one added ahead is seen; nothing twice.
TEST(BTreeManager, ChunkedWalkGoesOnAfterTheTreeChangedBetweenChunks) {
    std::vector<Rec> recs(40);
    std::vector<Rec> added(40);
    BTreeManager<Rec, std::string> m(recCompare);
    for (int i = 0; i < 20; ++i) {
        recs[i].id = "r" + std::to_string(100 + 2 * i);  // r100, r102, ... r138
        ASSERT_EQ(m.enqueue(&recs[i], &recs[i].id), 1);
    }
    struct Case {
        int chunk;
        bool change;
        std::string want;
    } cases[] = {
        {1000, false,
         "r100 r102 r104 r106 r108 r110 r112 r114 r116 r118 r120 r122 r124 r126 r128 r130 r132 r134 r136 "
         "r138 "},
        {5, false,
         "r100 r102 r104 r106 r108 r110 r112 r114 r116 r118 r120 r122 r124 r126 r128 r130 r132 r134 r136 "
         "r138 "},
        {20, false,
         "r100 r102 r104 r106 r108 r110 r112 r114 r116 r118 r120 r122 r124 r126 r128 r130 r132 r134 r136 "
         "r138 "},
        // At every boundary (after r106, r112, r118, r124, r130 and r136) that record
        // is removed and r<k-1> (behind the walk) and r<k+1> (ahead of it) are added.
        {4, true,
         "r100 r102 r104 r106 r107 r108 r110 r112 r113 r114 r116 r118 r119 r120 r122 r124 r125 r126 r128 "
         "r130 "
         "r131 r132 r134 r136 r137 r138 "},
    };
    for (const Case& c : cases) {
        std::string seen;
        size_t next = 0;
        m.forEachInChunks(
            c.chunk,
            [&](Rec* r) {
                std::string k = r->id;
                if (c.change) {
                    m.do_dequeue(&k);
                    for (int d : {-1, 1}) {
                        Rec& a = added[next++];
                        a.id = "r" + std::to_string(std::stoi(k.substr(1)) + d);
                        EXPECT_EQ(m.do_enqueue(&a, &a.id), 1) << a.id;
                    }
                }
                return k;
            },
            [&](Rec* r) { seen += r->id + " "; });
        EXPECT_EQ(seen, c.want) << "chunk " << c.chunk;
    }
    EXPECT_EQ(m.count(), 26);
    m.clear();
    for (const Rec& r : recs) EXPECT_EQ(r.refs, 0) << r.id;
}

TEST(JobKeys, RangeReuseAndDuplicates) {
    JobKeys keys;
    EXPECT_EQ(keys.createJobKey(), -1);  // range unknown
    keys.setJobKeyBase(100000);
    int a = keys.createJobKey();
    int b = keys.createJobKey();
    EXPECT_EQ(a, 100000);
    EXPECT_EQ(b, 100001);
    EXPECT_EQ(keys.releaseJobKey(a), 1);
    EXPECT_EQ(keys.releaseJobKey(a), 0);
    EXPECT_EQ(keys.useJobKey(100005, string("s.1")), 1);
    EXPECT_EQ(keys.useJobKey(100005, string("s.2")), 0);
    ASSERT_EQ(keys.duplicates.number(), 1);
    UiList<JobKeys::DuplicateKey>::cursor_t c = nullptr;
    EXPECT_EQ(keys.duplicates.next(c)->step_id, "s.2");
    // Round robin: the next key follows the last one handed out.
    EXPECT_EQ(keys.createJobKey(), 100002);
    // Exhausting the range answers -1.
    int got = 0;
    while (keys.createJobKey() >= 0) ++got;
    EXPECT_EQ(got, JobKeys::KEY_RANGE - 3);  // 100001, 100002 and 100005 are taken
}

}  // namespace
