// The records of remote commands: the command with its routing record (135, 142,
// 38 to 40, 35, 94 in the remote form) and the return data (136). Their bytes are
// the checked-in golden files, they decode to the same fields, every shorter prefix
// is refused, and the seal catches a change of any field the issuing side fixed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "model/RemoteCmd.h"
#include "model/ReturnData.h"
#include "model_fixture.h"
#include "route/Element.h"
#include "stream/ZvStream.h"

namespace {

// Works for commands and return data alike, as both have route(). A failed encode gives an empty
// result, which the golden tests reject before comparing. Otherwise just the bytes up to the
// stream position are copied, not the whole 64 KiB buffer.
template <class T>
mt::Bytes encoded(T& r) {
    XdrMemStream s(1 << 16);
    s.encode();
    if (!r.route(s)) return mt::Bytes();
    return mt::Bytes(s.buffer(), s.buffer() + s.position());
}

// The caller owns the returned command, and a null pointer means the record was refused. If kind
// is given, it receives the kind word that was read, even for a refused record.
RemoteCommand* decodeCommand(const mt::Bytes& b, int* kind = nullptr) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    return RemoteCommand::decode(s, kind);
}

ReturnDataPtr decodeData(const mt::Bytes& b) {
    XdrMemStream s(b.data(), b.size());
    s.decode();
    return ReturnData::decode(s);
}

// Fills what the three commands below have in common. It has to run before enCryptData(), since
// most of these fields are covered by the seal.
void route(RemoteCommand& c) {
    c.command = 142;
    c.user_name = "ann";
    c.user_id = 1001;
    c.remote.orig_cluster = "east";
    c.remote.remote_cluster = "west";
    c.remote.orig_hostname = "ea1";
    c.remote.local_outbound_schedd = "ea2";
    c.remote.socket_port = 40123;
    c.remote.extra_text_2 = "x2";
}

RemoteCommand* hold() {
    auto* c = new RemoteCommand(RemoteCommand::HOLD);
    route(*c);
    c->value = 0;
    c->users = {"ann"};
    c->hosts = {"we1"};
    c->steps = {"we1.7.0"};
    c->jobs = {"we1.8"};
    // Sealing comes last: a covered field changed after this call, such as the step list, makes
    // sealOk() false.
    c->enCryptData();
    return c;
}

RemoteCommand* query() {
    auto* c = new RemoteCommand(RemoteCommand::QUERY);
    route(*c);
    // Set for the query and not by the other two builders, so the golden test sees these two
    // fields both filled and at their defaults.
    c->remote.orig_cmd = 31;
    c->remote.target_schedd_host = "we1";
    c->query.flags = RemoteCommand::QUERY_LISTING;
    c->query.stepIds() = {"we1.7.0"};
    c->query.owners() = {"ann"};
    c->enCryptData();
    return c;
}

RemoteCommand* checkpoint() {
    auto* c = new RemoteCommand(RemoteCommand::CHECKPOINT);
    route(*c);
    c->ckpt.step_id = "we1.7.0";
    c->ckpt.ckpt_type = CkptParms::CKPT_HOLD;
    c->wait = 1;
    c->enCryptData();
    return c;
}

TEST(RemoteRecords, CommandsMatchTheirGoldenBytesAndRefuseEveryPrefix) {
    struct Case {
        const char* golden;
        // The table holds functions and not finished commands, so each command is built when its
        // turn comes and freed at the end of the round.
        std::function<RemoteCommand*()> make;
    } cases[] = {{"remote_cmd_hold", hold}, {"remote_cmd_query", query}, {"remote_cmd_ckpt", checkpoint}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.golden);
        std::unique_ptr<RemoteCommand> c(k.make());
        mt::Bytes now = encoded(*c);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now, mt::golden(k.golden, now));
        std::unique_ptr<RemoteCommand> back(decodeCommand(now));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind(), c->kind());
        EXPECT_EQ(back->command, 142);
        EXPECT_EQ(back->user_name, string("ann"));
        EXPECT_EQ(back->remote.orig_cluster, string("east"));
        EXPECT_EQ(back->remote.local_outbound_schedd, string("ea2"));
        EXPECT_EQ(back->remote.extra_text_2, string("x2"));
        EXPECT_EQ(back->remote.socket_port, 40123);
        // Compared with the original and not with a constant, because the value depends on the
        // command: 31 for the query, the default for the others.
        EXPECT_EQ(back->remote.orig_cmd, c->remote.orig_cmd);
        EXPECT_EQ(back->remote.target_schedd_host, c->remote.target_schedd_host);
        // These checks run for each kind. Fields that the kind does not use are at their defaults
        // in both objects, so they also show that decoding leaves nothing behind in them.
        EXPECT_EQ(back->steps, c->steps);
        EXPECT_EQ(back->query.flags, c->query.flags);
        EXPECT_EQ(back->query.stepIds(), c->query.stepIds());
        EXPECT_EQ(back->ckpt.step_id, c->ckpt.step_id);
        EXPECT_EQ(back->wait, c->wait);
        // The seal travels with the command and must still match the fields after decoding.
        EXPECT_TRUE(back->sealOk());
        // XDR data comes in units of four bytes, so this cuts at each word boundary, where no
        // half-read word gives the cut away. The loop starts with an empty record and stops before
        // the full one.
        for (size_t n = 0; n < now.size(); n += 4)
            EXPECT_FALSE(
                std::unique_ptr<RemoteCommand>(decodeCommand(mt::Bytes(now.begin(), now.begin() + long(n)))))
                << n;
    }
}

TEST(RemoteRecords, UnknownKindsAndUnboundedCountsAreRefused) {
    std::unique_ptr<RemoteCommand> c(hold());
    mt::Bytes b = encoded(*c);
    // The kind word first: 999 is no kind.
    mt::Bytes bad = b;
    // The kind is the first word, highest byte first, so its low half is in bytes 2 and 3: 0x03e7
    // is 999.
    bad[2] = 0x03;
    bad[3] = static_cast<char>(0xe7);
    int kind = 0;
    EXPECT_FALSE(std::unique_ptr<RemoteCommand>(decodeCommand(bad, &kind)));
    // The kind is reported although the decode failed, so a caller can tell which kind it could
    // not handle.
    EXPECT_EQ(kind, 999);
    // The user list's count (after kind, number, user, uid, value) made huge.
    size_t at = 4 + 4 + 8 + 4 + 4;
    // One value from each side of the permitted range: negative, and one more than the largest
    // number of entries.
    for (int count : {-1, RemoteCommand::kMaxEntries + 1}) {
        mt::Bytes big = b;
        uint32_t w = htonl(static_cast<uint32_t>(count));
        std::memcpy(&big[at], &w, 4);
        EXPECT_FALSE(std::unique_ptr<RemoteCommand>(decodeCommand(big))) << count;
    }
}

TEST(RemoteRecords, TheSealCatchesAChangeOfEveryFixedField) {
    struct Case {
        const char* field;
        std::function<void(RemoteCommand&)> change;
        // True if the change must make the seal fail, false for a field that is left out of the
        // seal.
        bool breaks;
    } cases[] = {
        {"user name", [](RemoteCommand& c) { c.user_name = "root"; }, true},
        {"user id", [](RemoteCommand& c) { c.user_id = 0; }, true},
        {"command", [](RemoteCommand& c) { c.command = 40; }, true},
        {"step list", [](RemoteCommand& c) { c.steps.push_back("we1.9.0"); }, true},
        {"remote cluster", [](RemoteCommand& c) { c.remote.remote_cluster = "north"; }, true},
        {"waiting port", [](RemoteCommand& c) { c.remote.socket_port = 22; }, true},
        {"waiting host", [](RemoteCommand& c) { c.remote.orig_hostname = "evil"; }, true},
        {"target scheduler", [](RemoteCommand& c) { c.remote.target_schedd_host = "we2"; }, true},
        // Set on the way by the schedulers that carry it.
        {"forwarding scheduler", [](RemoteCommand& c) { c.remote.local_outbound_schedd = "ea3"; }, false},
        {"serving scheduler", [](RemoteCommand& c) { c.remote.remote_inbound_schedd = "we2"; }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.field);
        std::unique_ptr<RemoteCommand> c(hold());
        // Makes sure that the command starts with a valid seal, so a failure found later comes
        // from the change.
        ASSERT_TRUE(c->sealOk());
        // Changes the field without sealing again, then sends the command through its record, so
        // the check is made where it matters, on the receiving side.
        k.change(*c);
        mt::Bytes b = encoded(*c);
        std::unique_ptr<RemoteCommand> back(decodeCommand(b));
        // A broken seal does not stop the decode. Whoever receives a command has to call sealOk()
        // before acting on it.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->sealOk(), !k.breaks);
    }
    std::unique_ptr<RemoteCommand> unsealed(hold());
    // A command with no seal at all counts as not sealed, and its fields are not taken as they
    // are.
    unsealed->sealed.clear();
    EXPECT_FALSE(unsealed->sealOk());
    // The check value of CRC32C.
    EXPECT_EQ(zv_crc32c("123456789", 9), 0xe3069283u);
}

TEST(RemoteRecords, ReturnDataMatchesItsGoldenBytesAndRefusesEveryPrefix) {
    mt::useZvMachines();
    // fill sets what belongs to one kind and check reads it back. The fields common to the kinds
    // are set and compared in the loop.
    struct Case {
        const char* golden;
        int kind;
        std::function<void(ReturnData&)> fill;
        std::function<void(const ReturnData&)> check;
    } cases[] = {
        {"return_data_modify", ReturnData::MODIFY,
         [](ReturnData& d) {
             d.int_list = {3, -1};
             d.text_list = {"we1.7.0"};
             d.text_list2 = {"no such class"};
         },
         [](const ReturnData& d) {
             EXPECT_EQ(d.int_list, (std::vector<int>{3, -1}));
             EXPECT_EQ(d.text_list2, std::vector<string>{"no such class"});
         }},
        {"return_data_ckpt", ReturnData::CKPT,
         [](ReturnData& d) {
             d.step_id = "we1.7.0";
             d.event = 3;
             d.text = "The remote Schedd ea2 is returning a CkptUpdate to the local outbound Schedd.\n";
         },
         [](const ReturnData& d) {
             EXPECT_EQ(d.step_id, string("we1.7.0"));
             EXPECT_EQ(d.event, 3);
         }},
        {"return_data_move", ReturnData::MOVE,
         [](ReturnData& d) {
             d.job_id = "ea1.4";
             d.schedd_host = "ea1";
         },
         [](const ReturnData& d) { EXPECT_EQ(d.schedd_host, string("ea1")); }},
        {"return_data_mcluster", ReturnData::MCLUSTER,
         [](ReturnData& d) {
             d.mclusters = {{"west", 4}, {"east", 5}};
             d.version = "v 1";
         },
         [](const ReturnData& d) {
             ASSERT_EQ(d.mclusters.size(), 2u);
             EXPECT_EQ(d.mclusters[1].name, string("east"));
             EXPECT_EQ(d.mclusters[1].flags, 5);
         }},
        {"return_data_jobs", ReturnData::JOBS,
         [](ReturnData& d) {
             Job* j = mt::makeSmallJob();
             // The reference taken here goes with the job into the list: the test has no matching
             // release of its own.
             j->get_ref("test");
             d.jobs.push_back(j);
         },
         [](const ReturnData& d) {
             ASSERT_EQ(d.jobs.size(), 1u);
             EXPECT_EQ(d.jobs[0]->id(), string("h.1"));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.golden);
        ReturnData d(k.kind);
        // A negative return code, to show that the sign survives.
        d.rc = -2;
        d.desthostname = "ea1";
        d.socketport = 40123;
        d.cmd = 143;
        d.flags = 1;
        // As a signed 32-bit number this would read as -294967296.
        d.timestamp = 4000000000LL;  // beyond 31 bits
        d.messages = "The remote command has been sent to the central manager in cluster west.\n";
        // Runs after the common fields are set and touches none of them, so the checks below can
        // use the same constants for each kind.
        k.fill(d);
        mt::Bytes now = encoded(d);
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now, mt::golden(k.golden, now));
        ReturnDataPtr back = decodeData(now);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind(), k.kind);
        EXPECT_EQ(back->rc, -2);
        EXPECT_EQ(back->desthostname, string("ea1"));
        EXPECT_EQ(back->socketport, 40123);
        EXPECT_EQ(back->cmd, 143);
        EXPECT_EQ(back->flags, 1);
        EXPECT_EQ(back->timestamp, 4000000000LL);
        EXPECT_EQ(back->messages, d.messages);
        k.check(*back);
        for (size_t n = 0; n < now.size(); n += 4)
            EXPECT_FALSE(decodeData(mt::Bytes(now.begin(), now.begin() + long(n)))) << n;
    }
    // One word that holds kind 9, which is refused as unknown.
    mt::Bytes unknown(4, 0);
    unknown[3] = 9;
    EXPECT_FALSE(decodeData(unknown));
}

// A scheduler that relays a jobs answer (136 on to the command's port) passes the
// jobs on as the bytes that came: what the command gets is byte for byte what
// decoding and encoding them again gives. The answer spans many fragments and
// record buffers; the record after it is still read whole. A record cut short, a
// count beyond the bound or beyond the bytes is refused.
TEST(RemoteRecords, RelayedJobsAreTheBytesThatDecodingAndEncodingGive) {
    // The answer is read under one route word and written under the other. The jobs passed on as
    // raw bytes must therefore be valid under both.
    constexpr uint32_t kFromSchedd = 0x22000088u, kToCommand = 0x28000088u;
    mt::useZvMachines();
    ReturnData sent(ReturnData::JOBS);
    sent.rc = 0;
    sent.desthostname = "ea1";
    sent.socketport = 40123;
    sent.cmd = 31;
    sent.flags = 1;
    sent.messages = "two clusters\n";
    // Full and small jobs alternate, beginning with a full one, so the last, number 39, is a small
    // job with the id h.1. That is what the check on the relayed answer looks for.
    for (int i = 0; i < 40; ++i) {
        Job* j = i % 2 ? mt::makeSmallJob() : mt::makeJob();
        j->get_ref("test");
        sent.jobs.push_back(j);
    }
    MemoryRecordStream wire;
    wire.encode();
    wire.setRouteFlag(kFromSchedd);
    // A marker sent in a record of its own. Reading it afterwards shows that the reader stopped
    // exactly at the end of the answer.
    int after = 77;
    ASSERT_TRUE(sent.route(wire) && wire.endofrecord(TRUE) && wire.route(after) && wire.endofrecord(TRUE));
    const std::vector<char> bytes = wire.bytes();
    // Guards the test itself: if the jobs became much smaller, the answer might no longer span
    // several buffers.
    ASSERT_GT(bytes.size(), 3u * 4000u);

    // Runs one way of taking in the answer and returns what goes out to the command. An empty
    // vector means that reading or writing failed, and next receives the marker of the following
    // record, or -1 if that record could not be read.
    auto onToCommand = [&](const std::function<ReturnDataPtr(ZvStream&)>& take, int* next) {
        MemoryRecordStream in(bytes.data(), bytes.size());
        in.setRouteFlag(kFromSchedd);
        in.skiprecord();
        ReturnDataPtr d = take(in);
        if (!d) return std::vector<char>();
        *next = 0;
        // The next record is read before the answer is written out. A relayed answer must
        // therefore keep its job bytes itself and cannot fetch them from the stream later.
        if (!in.skiprecord() || !in.route(*next)) *next = -1;
        MemoryRecordStream out;
        out.encode();
        out.setRouteFlag(kToCommand);
        if (!d->route(out) || !out.endofrecord(TRUE)) return std::vector<char>();
        return out.bytes();
    };
    int nextDecoded = -1, nextRelayed = -1;
    std::vector<char> decoded = onToCommand(ReturnData::decode, &nextDecoded);
    std::vector<char> relayed = onToCommand(ReturnData::decodeToRelay, &nextRelayed);
    ASSERT_FALSE(decoded.empty());
    EXPECT_TRUE(relayed == decoded);
    EXPECT_EQ(nextDecoded, 77);
    EXPECT_EQ(nextRelayed, 77);
    {
        // Equal results could both be wrong in the same way, so the relayed bytes are also decoded
        // and compared with what was sent.
        MemoryRecordStream in(relayed.data(), relayed.size());
        in.skiprecord();
        ReturnDataPtr got = ReturnData::decode(in);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->jobs.size(), 40u);
        EXPECT_EQ(got->jobs[39]->id(), string("h.1"));
        EXPECT_EQ(got->messages, string("two clusters\n"));
    }

    // Cut inside the jobs: the transport ends before the record does.
    {
        MemoryRecordStream in(bytes.data(), bytes.size() / 2);
        in.skiprecord();
        EXPECT_FALSE(ReturnData::decodeToRelay(in));
    }
    // The count beyond the bound, and beyond the bytes that follow it.
    for (uint32_t count : {uint32_t(ReturnData::kMaxJobs) + 1, 3u}) {
        SCOPED_TRACE(count);
        // The common fields of plain data, its kind then made JOBS (the word after
        // the record mark), the count and one word.
        ReturnData bad(ReturnData::PLAIN);
        MemoryRecordStream w;
        w.encode();
        int n = static_cast<int>(count), one = 1;
        // The count and the extra word go into the same record as the plain data, because the
        // record is closed just once, after them.
        ASSERT_TRUE(bad.route(w) && w.route(n) && w.route(one) && w.endofrecord(TRUE));
        std::vector<char> b = w.bytes();
        // Bytes 0 to 3 are the record mark and 4 to 7 the kind, highest byte first, so the low
        // byte of the kind is at 7.
        b[7] = ReturnData::JOBS;
        MemoryRecordStream in(b.data(), b.size());
        in.skiprecord();
        // Relaying does not decode the jobs, but it must still check their count against the bound
        // and the bytes at hand.
        EXPECT_FALSE(ReturnData::decodeToRelay(in));
    }
}

}  // namespace
