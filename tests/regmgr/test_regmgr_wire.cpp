// The bytes of the heartbeat map (190) and of the heartbeat status (206) against
// golden files, decoded back as the node daemon and the managers decode them; a
// truncated map leaves the map it was decoded into as it was; the node daemon's
// adapter list (120, its golden file) decodes into a region manager machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RegMgrMachine.h"
#include "RegMgrTransactions.h"
#include "base/dprintf.h"
#include "cmds/ResMgrCmds.h"
#include "log_capture.h"
#include "net/AdapterHeartbeat.h"
#include "net/HeartbeatStatus.h"
#include "net/Region.h"
#include "stream/ZvStream.h"
#include "testsupport.h"

namespace {

// Gives two digits a byte and 32 bytes a line, so that a golden file can be compared line by line.
// The text ends in a newline unless there are no bytes at all, which give an empty string.
std::string hex(const std::vector<char>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        // Plain char may be signed: 0xd4 would then be negative and index in front of the digits.
        // As unsigned it picks d[13] and d[4], giving "d4".
        unsigned char c = static_cast<unsigned char>(b[i]);
        s += d[c >> 4];
        s += d[c & 15];
        if (i % 32 == 31) s += '\n';
    }
    // A full last line already has its newline from the loop; 33 bytes, for example, leave a
    // second line of two digits that still needs one.
    if (!s.empty() && s.back() != '\n') s += '\n';
    return s;
}

// With the environment variable set, the file is written first and then compared with the same
// bytes, so that run says nothing about the encoding. A changed file has to be read through before
// it is kept.
void golden(const std::string& name, const std::vector<char>& bytes) {
    std::string path = std::string(ZV_SOURCE_DIR) + "/tests/regmgr/golden/" + name;
    if (std::getenv("ZV_UPDATE_GOLDEN")) zvtest::writeFile(path, hex(bytes));
    EXPECT_EQ(hex(bytes), zvtest::readFile(path)) << name << " (ZV_UPDATE_GOLDEN=1 rewrites it)";
}

// The route flag has to be set before the map is routed. The bytes are copied out up to the
// stream's position, as the stream ends with this function. EXPECT stands here because ASSERT
// cannot be used in a function that returns a value.
std::vector<char> body190(ZvAdapterHeartbeat& m) {
    XdrMemStream s(4096);
    s.encode();
    s.setRouteFlag(zv_route_word(ZV_ROUTE_REGMGR, ZV_ROUTE_STARTD, CMD_AdapterHeartbeatCmd));
    EXPECT_TRUE(m.routeFastPath(s));
    return std::vector<char>(s.buffer(), s.buffer() + s.position());
}

TEST(RegMgrWire, HeartbeatMapBytes) {
    ZvAdapterHeartbeat m;
    m.setInterval(5);
    m.setPort(9682);
    m.insertHeartbeatPair("10.213.0.2", "10.213.0.1");
    m.insertHeartbeatPair("10.214.0.2", "10.214.0.1");
    std::vector<char> b = body190(m);
    golden("heartbeat_map_190.hex", b);

    // The node daemon's decoding.
    std::vector<char> g = zvtest::fromHex(
        zvtest::readFile(std::string(ZV_SOURCE_DIR) + "/tests/regmgr/golden/heartbeat_map_190.hex"));
    // The decoder is fed from the stored file, not from b, so it is held to the bytes on disk even
    // when encoder and decoder change together.
    ZvAdapterHeartbeat back;
    XdrMemStream in(g.data(), g.size());
    in.decode();
    ASSERT_TRUE(back.routeFastPath(in));
    EXPECT_EQ(back.getInterval(), 5);
    EXPECT_EQ(back.getPort(), 9682);
    std::vector<ZvAdapterHeartbeat::Pair> want = {{"10.213.0.2", "10.213.0.1"}, {"10.214.0.2", "10.214.0.1"}};
    EXPECT_EQ(back.getPairs(), want);

    // Cut anywhere, the map decoded into keeps what it held.
    for (size_t cut : {size_t(4), size_t(12), g.size() - 1}) {
        // The cuts leave the interval alone (4 bytes), the three leading integers without a pair
        // (12), and everything but the last byte. The old interval 7 differs from the 5 in the
        // file, so a decode that stored fields as it went would show.
        ZvAdapterHeartbeat old;
        old.setInterval(7);
        old.insertHeartbeatPair("10.1.0.1", "10.1.0.2");
        XdrMemStream part(g.data(), cut);
        part.decode();
        EXPECT_FALSE(old.routeFastPath(part)) << cut;
        EXPECT_EQ(old.getInterval(), 7) << cut;
        EXPECT_EQ(old.getPairs().size(), 1u) << cut;
    }
    // A hostile count fails before anything is read.
    XdrMemStream bad(4096);
    bad.encode();
    // Interval, port and a count of 1073741824 pairs, with no pair behind it. The reading stream
    // is given bad.position(), 12 bytes, and not the whole 4096-byte buffer, so the count promises
    // far more than there is.
    int v[3] = {5, 9682, 1 << 30};
    for (int& x : v) bad.route(x);
    XdrMemStream badIn(bad.buffer(), bad.position());
    badIn.decode();
    ZvAdapterHeartbeat h;
    EXPECT_FALSE(h.routeFastPath(badIn));
}

TEST(RegMgrWire, HeartbeatStatusBytes) {
    ZvHeartbeatMachine a;
    a.name = "nodea";
    a.heartbeat = HB_UP;
    ZvAdapter e0;
    e0.name = "eth0";
    e0.address = "10.213.0.2";
    e0.netmask = "255.255.255.0";
    e0.heartbeat = HB_UP;
    // The copies keep whatever is not set again: e1 keeps the netmask, b0 below also the name
    // eth0.
    ZvAdapter e1 = e0;
    e1.name = "eth1";
    e1.address = "10.214.0.2";
    e1.heartbeat = HB_DOWN;
    a.adapters = {e0, e1};
    ZvHeartbeatMachine b;
    b.name = "nodeb";
    b.heartbeat = HB_DOWN;
    ZvAdapter b0 = e0;
    b0.address = "10.213.0.3";
    b0.heartbeat = HB_DOWN;
    b.adapters = {b0};
    bool ok = false;
    auto* log = new zvtest::LogCaptureOut();
    auto* printer = new Printer(log, D_ALWAYS | D_JOB);
    Printer::setDefPrinter(printer);
    std::vector<char> bytes = zv::encodeHeartbeatStatus({a, b}, ZV_ROUTE_RESMGR, ok);
    // Taken back before the first ASSERT, which leaves the test when it fails; the default printer
    // would otherwise stay set for the tests that follow.
    Printer::setDefPrinter(nullptr);
    ASSERT_TRUE(ok);
    golden("heartbeat_status_206.hex", bytes);
    // Each machine's name and record, in order.
    std::string text = log->text();
    delete printer;
    size_t at = 0;
    for (const char* line :
         {"SendHeartbeatStatus: Routed machine name nodea into data buffer.\n",
          "SendHeartbeatStatus: Routed machine 0x", "SendHeartbeatStatus: Routed machine name nodeb",
          "SendHeartbeatStatus: Routed machine 0x"}) {
        // Each search starts one past the previous match, which checks the order and keeps the
        // second "machine 0x" line from being satisfied by the first. The address after 0x changes
        // from run to run, so the searched text stops there.
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        ++at;
    }

    std::vector<char> g = zvtest::fromHex(
        zvtest::readFile(std::string(ZV_SOURCE_DIR) + "/tests/regmgr/golden/heartbeat_status_206.hex"));
    std::vector<ZvHeartbeatMachine> back;
    ASSERT_TRUE(zv::decodeHeartbeatStatus(g.data(), g.size(), back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(zv::heartbeatStatusText(back[0]), string("nodea=HB_UP 10.213.0.2=HB_UP 10.214.0.2=HB_DOWN"));
    EXPECT_EQ(zv::heartbeatStatusText(back[1]), string("nodeb=HB_DOWN 10.213.0.3=HB_DOWN"));
    EXPECT_EQ(back[0].adapters[1].name, string("eth1"));

    // A buffer cut inside the second machine keeps the first.
    std::vector<ZvHeartbeatMachine> part;
    // Failure is reported by the return value, yet the machines completed before the cut stay in
    // the list; a caller has to look at both.
    EXPECT_FALSE(zv::decodeHeartbeatStatus(g.data(), g.size() - 8, part));
    EXPECT_EQ(part.size(), 1u);
    // An empty list is a count of 0.
    std::vector<char> none = zv::encodeHeartbeatStatus({}, ZV_ROUTE_CM, ok);
    EXPECT_EQ(hex(none), "00000000\n");
    // part still holds a machine from the cut buffer, so an empty result also shows that decoding
    // replaces the list and does not append to it.
    ASSERT_TRUE(zv::decodeHeartbeatStatus(none.data(), none.size(), part));
    EXPECT_TRUE(part.empty());
}

TEST(RegMgrWire, RegionAnnouncement) {
    ZvRegion r("west");
    r.set_adapterHeartbeatInterval(0);  // below 1: 30
    r.set_adapterHeartbeatRetries(-1);  // below 1: 2
    r.set_activeRegMgr("rm1");
    XdrMemStream s(4096);
    s.encode();
    ASSERT_TRUE(Element::route_encode(s, &r));
    golden("region_189.hex", std::vector<char>(s.buffer(), s.buffer() + s.position()));
    // The checks below read through back, so decoding has to fill the object that e already points
    // to. The reference taken here is given up at the end of the test.
    ZvRegion* back = new ZvRegion();
    back->get_ref("test");
    Element* e = back;
    XdrMemStream in(s.buffer(), s.position());
    in.decode();
    ASSERT_TRUE(Element::route_decode(in, e));
    string active;
    back->get_activeRegMgr(active);
    EXPECT_EQ(back->name(), string("west"));
    EXPECT_EQ(active, string("rm1"));
    EXPECT_EQ(back->get_adapterHeartbeatInterval(), 30);
    EXPECT_EQ(back->get_adapterHeartbeatRetries(), 2);
    back->rel_ref("test");
}

TEST(RegMgrWire, NodeAdapterListDecodesIntoARegionManagerMachine) {
    std::vector<char> g =
        zvtest::fromHex(zvtest::readFile(std::string(ZV_SOURCE_DIR) + "/tests/startd/golden/adapters.hex"));
    ASSERT_FALSE(g.empty());
    RegMgrMachine m("wire-node");
    ASSERT_TRUE(m.decodeMachine(g.data(), g.size()));
    ASSERT_EQ(m.adapters.size(), 2u);
    EXPECT_EQ(m.adapters[0].name, string("eth0"));
    // The aggregate's switch adapter with its network, after the sixth item.
    ASSERT_EQ(m.adapters[1].members.size(), 1u);
    EXPECT_EQ(m.adapters[1].members[0].name, string("sn0"));
    EXPECT_EQ(m.adapters[1].members[0].network_id, 7u);
    EXPECT_EQ(m.adapters[1].members[0].window_ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(m.adapters[0].address, string("10.0.0.5"));
    EXPECT_EQ(m.adapters[0].netmask, string("255.255.255.0"));
    EXPECT_EQ(m.region, string("west"));
    // The same machine is decoded into a second time, so the two adapters of the complete decode
    // are the ones that have to survive.
    EXPECT_FALSE(m.decodeMachine(g.data(), g.size() / 2));
    // A failed decode leaves the adapters as they were.
    EXPECT_EQ(m.adapters.size(), 2u);
}

}  // namespace
