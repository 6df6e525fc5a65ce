/*
 * Checks how SimpleVector grows, indexes and hands over its storage, then how Vector is written to
 * and read from a stream. The constructor takes a starting capacity and a growth value; a growth
 * of 0 fixes the capacity, while the other values used here permit growth without being the step.
 * The wire tests pass vectors through encodeVector and decodeVector and compare with bytes built
 * by hand, laid out as count, growth and then the elements.
 */
#include <gtest/gtest.h>

#include "VectorRoute.h"
#include "list_bytes.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

using lt::Bytes;
using lt::W;

namespace {

TEST(SimpleVectorTest, InsertGrowsByDoubling) {
    SimpleVector<int> v(0, 5);
    struct {
        // Growth is 5, yet the capacity doubles: the fourth insert still fits in 4 and the fifth
        // takes it to 8.
        int at, capacity;
    } want[] = {{0, 1}, {1, 2}, {2, 4}, {3, 4}, {4, 8}};
    for (auto& w : want) {
        EXPECT_EQ(v.insert(w.at * 10), w.at);
        EXPECT_EQ(v.getCapacity(), w.capacity);
        EXPECT_EQ(v.size(), w.at + 1);
    }
}

TEST(SimpleVectorTest, IndexPastTheEnd) {
    struct {
        // Starting from capacity 4, index 5 fits after doubling to 8, but index 10 does not, so
        // the capacity becomes exactly 11. The count becomes index + 1 even though the slots
        // between were never written. Index -1 changes neither.
        int index, capacity, count;
    } cases[] = {{10, 11, 11}, {5, 8, 6}, {3, 4, 4}, {-1, 4, 0}};
    for (auto& k : cases) {
        SimpleVector<int> v(4, 5);
        v[k.index] = 1;
        EXPECT_EQ(v.getCapacity(), k.capacity) << k.index;
        EXPECT_EQ(v.size(), k.count) << k.index;
    }
}

TEST(SimpleVectorTest, ResizeInsideAndOutside) {
    SimpleVector<int> v(4, 5);
    v[5] = 1;  // capacity 8, count 6
    EXPECT_EQ(v.resize(3), 3);
    EXPECT_EQ(v.getCapacity(), 8);
    EXPECT_EQ(v.size(), 3);
    // A negative size is refused with -1 and leaves the count alone.
    EXPECT_EQ(v.resize(-2), -1);
    EXPECT_EQ(v.size(), 3);
}

TEST(SimpleVectorTest, FullVectorThatCannotGrow) {
    SimpleVector<string> v(2, 0);
    v.insert(string("a"));
    v.insert(string("b"));
    // When full and fixed, insert answers the unchanged count, 2, and the new value replaces the
    // last element, so "b" is lost.
    EXPECT_EQ(v.insert(string("x")), 2);
    EXPECT_EQ(v.size(), 2);
    EXPECT_EQ(v[1], string("x"));
    // With growth 0 even a resize to exactly the capacity is refused.
    EXPECT_EQ(v.resize(2), -1);
    // Without any array: a scratch slot, never a stray write.
    SimpleVector<string> none(0, 0);
    none[0] = "y";
    none[-1] = "z";
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.insert(string("w")), 0);
    EXPECT_EQ(none.size(), 0);
    const SimpleVector<string>& cn = none;
    (void)cn[3];
}

TEST(SimpleVectorTest, ConstIndexTestsCapacity) {
    SimpleVector<int> v(4, 5);
    v.insert(7);
    v[2] = 9;
    // Lowers the count to 1 while the capacity stays 4, so slot 2 is past the count but inside the
    // array. Const indexing still reaches it; indexes 4 and -1 lie outside the capacity and give
    // slot 0.
    v.resize(1);
    const SimpleVector<int>& c = v;
    EXPECT_EQ(&c[2], v.begin() + 2);
    EXPECT_EQ(&c[4], v.begin());
    EXPECT_EQ(&c[-1], v.begin());
    EXPECT_EQ(v.size(), 1);
}

TEST(SimpleVectorTest, AssignMovesStorage) {
    SimpleVector<string> src(0, 7), dst(3, 5);
    src.insert(string("a"));
    src.insert(string("b"));
    dst.insert(string("old"));
    // The argument is the destination: dst loses "old" and takes over the elements and the growth
    // of src, which is left without an array but keeps its growth.
    src.assign(&dst);
    EXPECT_EQ(dst.size(), 2);
    EXPECT_EQ(dst[0], string("a"));
    EXPECT_EQ(dst.getGrowth(), 7);
    EXPECT_EQ(src.size(), 0);
    EXPECT_EQ(src.getCapacity(), 0);
    EXPECT_EQ(src.begin(), nullptr);
    EXPECT_EQ(src.getGrowth(), 7);
}

TEST(SimpleVectorTest, InsertOfAVectorIntoItself) {
    SimpleVector<string> v(0, 5);
    for (const char* t : {"a", "b", "c"}) v.insert(string(t));
    // Three elements leave one free slot of 4, so adding three more must replace the array that
    // the source elements live in.
    v.insert(v);  // grows once while reading its own elements
    ASSERT_EQ(v.size(), 6);
    std::string all;
    for (const string& s : v) all += s.c_str();
    EXPECT_EQ(all, "abcabc");
}

TEST(SimpleVectorTest, LocateAndFind) {
    SimpleVector<int> v(0, 5);
    for (int x : {1, 3, 3}) v.insert(x);
    // The second argument is the index to start from; starting at 3, past the last element, finds
    // nothing.
    EXPECT_EQ(v.locate(3, 0), 1);
    EXPECT_EQ(v.locate(3, 2), 2);
    EXPECT_EQ(v.locate(3, 3), -1);
    // The comparison gets the sought value first and answers 0 for a match: 4 - 1 equals the 3 at
    // index 1.
    EXPECT_EQ(v.locate(4, 0, [](const int& a, const int& b) { return a - 1 == b ? 0 : 1; }), 1);
    SimpleVector<string> s(0, 5);
    s.insert(string("node1"));
    // find answers yes or no, not a position: "node1" is at index 0 and gives 1.
    EXPECT_EQ(s.find(string("node1")), 1);
    EXPECT_EQ(s.find(string("node2")), 0);
}

Bytes encodeVector(GenericVector& v) {
    return lt::encodeWith([&](ZvStream& s) { return v.route(s); });
}

template <class V>
int decodeVector(V& v, const Bytes& b) {
    XdrMemStream s(b.data(), b.size());
    // The direction must be set first, because the same route call both writes and reads.
    s.decode();
    return v.route(s);
}

TEST(VectorRouteTest, WireFormAndDecoding) {
    Vector<int> v(0, 5);
    v.insert(7);
    v.insert(9);
    EXPECT_EQ(encodeVector(v), W().i(2).i(5).i(7).i(9).b);

    struct Case {
        const char* what;
        Bytes bytes;
        int result;
        // -1 marks a row whose decoding fails; size and capacity are then not checked.
        int count;
    } cases[] = {
        {"empty", W().i(0).i(5).b, 1, 0},
        {"negative count", W().i(-1).i(5).b, 0, -1},
        {"count above bound", W().i(ZV_MAX_WIRE_COUNT + 1).i(5).b, 0, -1},
        {"count past the record", W().i(3).i(5).s("a").b, 0, -1},
        {"two", W().i(2).i(3).s("a").s("b").b, 1, 2},
    };
    for (const Case& k : cases) {
        Vector<string> d(0, 5);
        EXPECT_EQ(decodeVector(d, k.bytes), k.result) << k.what;
        if (k.count >= 0) {
            EXPECT_EQ(d.size(), k.count) << k.what;
            // Decoding makes just the slots it needs: two strings give capacity 2, whatever growth
            // the bytes carry.
            EXPECT_EQ(d.getCapacity(), k.count) << k.what;
        }
    }
    // A huge count in a short record fails before the slots for it are made; a long
    // list that is all there decodes whole.
    Vector<string> huge(0, 5);
    // The count is exactly at the bound, so the range check lets it pass and the missing elements
    // must stop the decoder.
    EXPECT_EQ(decodeVector(huge, W().i(ZV_MAX_WIRE_COUNT).i(5).s("a").b), 0);
    EXPECT_LE(huge.getCapacity(), Vector<string>::kEagerSlots);
    W whole;
    // The growth sent is 0, which would stop insert from growing, yet all 3000 elements must be
    // stored.
    whole.i(3000).i(0);
    for (int i = 0; i < 3000; ++i) whole.s(std::to_string(i).c_str());
    Vector<string> all(0, 5);
    ASSERT_EQ(decodeVector(all, whole.b), 1);
    ASSERT_EQ(all.size(), 3000);
    EXPECT_EQ(all[0], string("0"));
    EXPECT_EQ(all[2999], string("2999"));
    // The elements are vectors themselves, so each inner one has to be routed in full inside the
    // outer one.
    Vector<Vector<string>> nested(0, 5);
    Vector<string> inner(0, 5);
    inner.insert(string("x"));
    nested.insert(inner);
    Vector<Vector<string>> back(0, 5);
    ASSERT_EQ(decodeVector(back, encodeVector(nested)), 1);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0][0], string("x"));
}

}  // namespace
