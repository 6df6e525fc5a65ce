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

template <class T>
mt::Bytes encoded(T& r) {
    XdrMemStream s(1 << 16);
    s.encode();
    if (!r.route(s)) return mt::Bytes();
    return mt::Bytes(s.buffer(), s.buffer() + s.position());
}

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
    c->enCryptData();
    return c;
}

RemoteCommand* query() {
    auto* c = new RemoteCommand(RemoteCommand::QUERY);
    route(*c);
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
        EXPECT_EQ(back->remote.orig_cmd, c->remote.orig_cmd);
        EXPECT_EQ(back->remote.target_schedd_host, c->remote.target_schedd_host);
        EXPECT_EQ(back->steps, c->steps);
        EXPECT_EQ(back->query.flags, c->query.flags);
        EXPECT_EQ(back->query.stepIds(), c->query.stepIds());
        EXPECT_EQ(back->ckpt.step_id, c->ckpt.step_id);
        EXPECT_EQ(back->wait, c->wait);
        EXPECT_TRUE(back->sealOk());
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
    bad[2] = 0x03;
    bad[3] = static_cast<char>(0xe7);
    int kind = 0;
    EXPECT_FALSE(std::unique_ptr<RemoteCommand>(decodeCommand(bad, &kind)));
    EXPECT_EQ(kind, 999);
    // The user list's count (after kind, number, user, uid, value) made huge.
    size_t at = 4 + 4 + 8 + 4 + 4;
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
        ASSERT_TRUE(c->sealOk());
        k.change(*c);
        mt::Bytes b = encoded(*c);
        std::unique_ptr<RemoteCommand> back(decodeCommand(b));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->sealOk(), !k.breaks);
    }
    std::unique_ptr<RemoteCommand> unsealed(hold());
    unsealed->sealed.clear();
    EXPECT_FALSE(unsealed->sealOk());
    // The check value of CRC32C.
    EXPECT_EQ(zv_crc32c("123456789", 9), 0xe3069283u);
}

TEST(RemoteRecords, ReturnDataMatchesItsGoldenBytesAndRefusesEveryPrefix) {
    mt::useZvMachines();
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
        d.rc = -2;
        d.desthostname = "ea1";
        d.socketport = 40123;
        d.cmd = 143;
        d.flags = 1;
        d.timestamp = 4000000000LL;  // beyond 31 bits
        d.messages = "The remote command has been sent to the central manager in cluster west.\n";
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
    mt::Bytes unknown(4, 0);
    unknown[3] = 9;
    EXPECT_FALSE(decodeData(unknown));
}

}  // namespace
