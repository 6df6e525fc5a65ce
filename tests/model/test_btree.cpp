// The ordered index (BTree / BT_Path) against a reference map, and job keys.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "model/BTree.h"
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
