// QueryParms on the wire: every field survives a round trip, and a decoder refuses
// counts a peer could use to make it allocate without bound.
#include <gtest/gtest.h>

#include "CmdParms.h"
#include "stream/ZvStream.h"

namespace {

TEST(QueryParms, RoundTripKeepsEveryField) {
    QueryParms out;
    out.user_name = "alice";
    out.user_id = 1234;
    out.flags = QueryParms::QUERY_STEPID;
    out.count = 3;
    // Lists of different lengths (2, 1, 1 and 1) are mixed with empty ones, so a list read from
    // the wrong place shows up as a wrong size or value.
    out.stepIds() = {string("h.1.0"), string("h.1.2")};
    out.jobIds() = {string("h.7")};
    out.owners() = {string("bob")};
    out.lists[9] = {string("last")};
    out.limits[2] = 17;
    out.extra = 5;
    out.numbers = {4, -1};
    MemoryRecordStream s;
    s.encode();
    ASSERT_TRUE(out.route(s));
    // Closes the record; the reader needs this, since it calls skiprecord to enter a record before
    // routing.
    ASSERT_TRUE(s.endofrecord(TRUE));
    MemoryRecordStream r(s.bytes().data(), s.bytes().size());
    r.decode();
    ASSERT_TRUE(r.skiprecord());
    QueryParms in;
    ASSERT_TRUE(in.route(r));
    EXPECT_EQ(in.user_name, out.user_name);
    EXPECT_EQ(in.user_id, 1234);
    EXPECT_EQ(in.flags, static_cast<unsigned>(QueryParms::QUERY_STEPID));
    EXPECT_EQ(in.count, 3);
    ASSERT_EQ(in.stepIds().size(), 2u);
    EXPECT_EQ(in.stepIds()[1], string("h.1.2"));
    EXPECT_EQ(in.jobIds(), out.jobIds());
    EXPECT_EQ(in.owners(), out.owners());
    EXPECT_EQ(in.lists[9], out.lists[9]);
    EXPECT_EQ(in.limits[2], 17);
    // This limit was never set in out, so -1 is what an unset limit must still read as after the
    // trip.
    EXPECT_EQ(in.limits[0], -1);
    EXPECT_EQ(in.extra, 5);
    EXPECT_EQ(in.numbers, out.numbers);
}

TEST(QueryParms, RefusesHugeAndNegativeCounts) {
    // The nearest values outside the accepted range, one on each side.
    for (int bad : {-1, QueryParms::kMaxEntries + 1}) {
        MemoryRecordStream s;
        s.encode();
        // Writes the head of a QueryParms by hand, in the order its route reads it: name, uid,
        // flags, count, then bad where the length of a list belongs. No entries follow, so the
        // refusal has to come from the length.
        string name("u");
        int uid = 1, count = 0;
        unsigned flags = 1;
        ASSERT_TRUE(s.route(name) && s.route(uid) && s.route(flags) && s.route(count) && s.route(bad));
        ASSERT_TRUE(s.endofrecord(TRUE));
        MemoryRecordStream r(s.bytes().data(), s.bytes().size());
        r.decode();
        ASSERT_TRUE(r.skiprecord());
        QueryParms in;
        EXPECT_FALSE(in.route(r)) << bad;
    }
}

}  // namespace
