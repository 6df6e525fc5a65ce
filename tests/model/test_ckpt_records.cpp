// The checkpoint order (CkptOrder 94) and update (CkptUpdate 93) records: their
// bytes are the checked-in golden files (a plain order, one with the KavRel part,
// an update), they decode to the same fields, and every shorter prefix is refused.
#include <gtest/gtest.h>

#include "model/Checkpoint.h"
#include "model_fixture.h"
#include "stream/ZvStream.h"

namespace {

// Sends checkpoint records through a memory stream in both directions with their own route method.
// Each test fills a record, encodes it, compares the bytes with the golden file, decodes them into
// a fresh record and then tries shortened copies. An empty encoding stands for failure, so the
// tests rule it out before going on.
template <class T>
mt::Bytes encoded(T& r) {
    XdrMemStream s(1 << 16);
    s.encode();
    if (!r.route(s)) return mt::Bytes();
    return mt::Bytes(s.buffer(), s.buffer() + s.position());
}

// The answer is whether route accepted the bytes; the fields are worth reading only after true.
template <class T>
bool decodes(const mt::Bytes& b, T& out) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    return out.route(s) != 0;
}

// The limits differ between hard and soft and between the two pairs (600 and 300, 60 and 30), so
// swapped fields would change the golden bytes.
CkptParms order(bool kavrel) {
    CkptParms p;
    p.command_type = CkptParms::KIND_USER;
    p.step_id = "h.7.0";
    p.origin_host = "h";
    p.limit.hard = 600;
    p.limit.soft = 300;
    p.ckpt_type = CkptParms::CKPT_HOLD;
    p.requester_port = 40123;
    p.user_name = "ann";
    if (kavrel) {
        p.kavrel = 1;
        p.kavrel_job_id = "h.7.0";
        p.ckpt_file = "/ck/h.7.0";
        p.limit_mark = 1;
        p.step_limit.hard = 60;
        p.step_limit.soft = 30;
        p.cred_uid = 1001;
        p.cred_user = "ann";
    }
    return p;
}

TEST(CkptRecords, OrdersMatchTheirGoldenBytesAndRefuseEveryPrefix) {
    for (bool kavrel : {false, true}) {
        SCOPED_TRACE(kavrel ? "KavRel" : "plain");
        CkptParms p = order(kavrel);
        mt::Bytes now = encoded(p);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now, mt::golden(kavrel ? "ckpt_order_94_kavrel" : "ckpt_order_94", now));
        CkptParms back;
        ASSERT_TRUE(decodes(now, back));
        EXPECT_EQ(back.step_id, p.step_id);
        EXPECT_EQ(back.ckpt_type, CkptParms::CKPT_HOLD);
        EXPECT_EQ(back.requester_port, 40123);
        EXPECT_EQ(back.limit.hard, 600);
        // In the plain round these last three comparisons check that the fields keep their
        // defaults when the extra part is not sent.
        EXPECT_EQ(back.kavrel, p.kavrel);
        EXPECT_EQ(back.cred_uid, p.cred_uid);
        EXPECT_EQ(back.ckpt_file, p.ckpt_file);
        // XDR data comes in units of 4 bytes, so the cuts fall on the unit boundaries. They start
        // with empty input and stop one unit short of the whole record.
        for (size_t n = 0; n < now.size(); n += 4) {
            // A new record for each cut keeps fields from an earlier attempt out of the result.
            CkptParms cut;
            EXPECT_FALSE(decodes(mt::Bytes(now.begin(), now.begin() + static_cast<long>(n)), cut)) << n;
        }
    }
}

TEST(CkptRecords, UpdateMatchesItsGoldenBytesAndRefusesEveryPrefix) {
    CkptUpdateData u;
    u.step_id = "h.7.0";
    u.event = CkptUpdateData::ENDED;
    u.event_value = 1700000000;
    u.result = 0;
    u.wall_used = 2;
    u.text = "Checkpoint 1 written to /ck/h.7.0/ckpt_0.\n";
    mt::Bytes now = encoded(u);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now, mt::golden("ckpt_update_93", now));
    CkptUpdateData back;
    ASSERT_TRUE(decodes(now, back));
    EXPECT_EQ(back.event, CkptUpdateData::ENDED);
    EXPECT_EQ(back.event_value, 1700000000);
    EXPECT_EQ(back.text, u.text);
    // As with the orders, the cuts go from nothing up to the last unit boundary before the end,
    // including cuts inside the text.
    for (size_t n = 0; n < now.size(); n += 4) {
        CkptUpdateData cut;
        EXPECT_FALSE(decodes(mt::Bytes(now.begin(), now.begin() + static_cast<long>(n)), cut)) << n;
    }
}

}  // namespace
