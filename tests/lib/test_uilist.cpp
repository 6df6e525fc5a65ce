/*
 * Fixes the behaviour of UiList and Hashtable that callers rely on. The list tests link pointers
 * to items owned by the test and walk them with cursors: a null cursor stands before the first
 * item, and a removal steps the cursor back so that the following next() yields the item after the
 * removed one. The hashtable tests check the bucket count chosen for a request, and that entries
 * stay reachable while the table grows from a small start.
 */
#include <gtest/gtest.h>

#include <string>

#include "Hashtable.h"
#include "UiList.h"

namespace {

struct Item {
    explicit Item(char n) : name(n) {}
    char name;
};

// Walks the list with a fresh cursor: the names in order.
std::string names(const UiList<Item>& l) {
    // Walking with a local cursor leaves the list's own cursor where the test put it.
    std::string r;
    UiList<Item>::cursor_t c = nullptr;
    while (Item* i = l.next(c)) r += i->name;
    return r;
}

class UiListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (Item* i : {&a, &b, &c}) l.insert_last(i);
    }
    // Declared before l, so the list is destroyed first, while its items still exist. SetUp leaves
    // d out for tests that need a newcomer or an absent item.
    Item a{'a'}, b{'b'}, c{'c'}, d{'d'};
    UiList<Item> l;
};

TEST(UiListEmpty, NextAndRemovalsAnswerNull) {
    UiList<Item> e;
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(e.next(cur), nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(e.delete_first(), nullptr);
    EXPECT_EQ(e.delete_last(), nullptr);
    e.delete_next(cur);  // null cursor: nothing
    EXPECT_EQ(e.number(), 0);
}

// Removing at the cursor during a walk: which item the walk yields next, where
// the cursor stands, what the list holds.
TEST_F(UiListTest, DeleteNextDuringWalk) {
    // With two steps the cursor is on b; removing b moves it back to a, so next() gives c. With
    // one step it is on the head, which has nothing before it, so it becomes null and next()
    // starts again at b.
    struct Case {
        int steps;          // next() calls before delete_next
        const char* after;  // list contents after removal
        char cursorOn;      // item under the cursor after removal (0 = null cursor)
        char following;     // what the next next() yields (0 = null)
    } cases[] = {
        {2, "ac", 'a', 'c'},  // middle
        {1, "bc", 0, 'b'},    // head
        {3, "ab", 'b', 0},    // tail
    };
    for (const Case& k : cases) {
        // The items are in l as well at this point, which works because the links are kept apart
        // from the items.
        UiList<Item> w;
        for (Item* i : {&a, &b, &c}) w.insert_last(i);
        UiList<Item>::cursor_t cur = nullptr;
        for (int i = 0; i < k.steps; ++i) w.next(cur);
        w.delete_next(cur);
        EXPECT_EQ(names(w), k.after) << k.steps;
        EXPECT_EQ(w.number(), 2);
        if (k.cursorOn) {
            ASSERT_NE(cur, nullptr);
            EXPECT_EQ(static_cast<Item*>(cur->item)->name, k.cursorOn);
        } else {
            EXPECT_EQ(cur, nullptr);
        }
        Item* n = w.next(cur);
        EXPECT_EQ(n ? n->name : 0, k.following) << k.steps;
    }
}

TEST_F(UiListTest, RemoveEveryItemDuringOneWalk) {
    UiList<Item>::cursor_t cur = nullptr;
    std::string seen;
    while (Item* i = l.next(cur)) {
        seen += i->name;
        // The removed item is the head each time, so the cursor returns to null and next() starts
        // at the new head; the loop ends when the list is empty.
        l.delete_next(cur);
    }
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(l.number(), 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
}

TEST_F(UiListTest, CursorAtTailSeesLaterAppend) {
    UiList<Item>::cursor_t cur = nullptr;
    // Running off the end answers null but leaves the cursor on the last link, not at null, which
    // is why the walk can pick up d once it is appended.
    while (l.next(cur)) {
    }
    EXPECT_EQ(l.next(cur), nullptr);
    EXPECT_EQ(cur, l.tail);
    UiList<Item>::cursor_t other = nullptr;
    l.insert_last(&d, other);
    EXPECT_EQ(other, l.tail);
    EXPECT_EQ(l.next(cur), &d);
}

TEST_F(UiListTest, InsertFirstAndOwnCursor) {
    l.insert_first(&d);
    EXPECT_EQ(names(l), "dabc");
    // Inserting also moves the list's own cursor to the new link, and next() without an argument
    // goes on from there.
    EXPECT_EQ(l.cursor, l.head);
    EXPECT_EQ(l.next(), &a);  // own cursor continues after the new head
    EXPECT_EQ(l.delete_last(), &c);
    EXPECT_EQ(l.delete_first(), &d);
    EXPECT_EQ(names(l), "ab");
    EXPECT_EQ(l.head->prev_link, nullptr);
    EXPECT_EQ(l.tail->next_link, nullptr);
}

TEST_F(UiListTest, DeleteElemByIdentity) {
    l.insert_last(&a);  // a b c a
    UiList<Item>::cursor_t cur = nullptr;
    // With a in the list twice, only the first occurrence goes.
    EXPECT_EQ(l.delete_elem(&a, cur), &a);
    EXPECT_EQ(names(l), "bca");
    EXPECT_EQ(cur, nullptr);  // removed at the head
    // A failed search leaves the cursor on the tail. The next call still finds c, which lies
    // before it, so a search starts at the head whatever the cursor says.
    EXPECT_EQ(l.delete_elem(&d, cur), nullptr);
    EXPECT_EQ(cur, l.tail);
    EXPECT_EQ(names(l), "bca");
    EXPECT_EQ(l.delete_elem(&c, cur), &c);
    EXPECT_EQ(names(l), "ba");
}

TEST_F(UiListTest, DestroyFreesLinksNotItems) {
    UiList<Item>::cursor_t cur = l.head;
    l.destroy(cur);
    EXPECT_EQ(l.number(), 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(a.name, 'a');  // still alive (ASan would object otherwise)
    // A destroyed list is empty but usable again.
    l.insert_last(&b);
    EXPECT_EQ(names(l), "b");
}

TEST(HashtableTest, BucketCountsFromPrimes) {
    // A request is rounded up to the next size in the table, so 17 stays 17 and 18 becomes 47. The
    // last row shows the upper end, where the answer is smaller than the request.
    struct {
        uint64_t request, buckets;
    } cases[] = {{0, 17}, {17, 17}, {18, 47}, {19, 47}, {4000000000ULL, 3246913403ULL}};
    for (auto& k : cases) EXPECT_EQ(zv::hashBucketCount(k.request), k.buckets) << k.request;
    Hashtable<string, int*> t(19);
    EXPECT_EQ(t.bucket_count(), 47u);
    // Matches three quarters of 47 buckets, 35.25, rounded down.
    EXPECT_EQ(t.threshold(), 35u);
    EXPECT_EQ(t.size(), 0u);
}

TEST(HashtableTest, InsertFindRemoveAcrossGrowth) {
    Hashtable<string, int> t(17);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(t.insert(string("user") + string(i), i), 1);
    EXPECT_EQ(t.size(), 500u);
    EXPECT_GE(t.bucket_count(), 500u);
    int old = 0;
    // Inserting a present key answers 0, replaces the value and hands the former one out through
    // old; the size stays 500.
    EXPECT_EQ(t.insert(string("user7"), 70, &old), 0);
    EXPECT_EQ(old, 7);
    for (int i = 0; i < 500; ++i) {
        int* v = t.find(string("user") + string(i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i == 7 ? 70 : i);
    }
    EXPECT_EQ(t.remove(string("user3"), &old), 1);
    EXPECT_EQ(old, 3);
    EXPECT_EQ(t.remove(string("user3")), 0);
    EXPECT_EQ(t.find(string("user3")), nullptr);
    EXPECT_EQ(t.size(), 499u);
    // Counts by walking, so a lost or doubled entry would show even if size() were right.
    int n = 0;
    t.forEach([&](const string&, int&) { ++n; });
    EXPECT_EQ(n, 499);
}

}  // namespace
