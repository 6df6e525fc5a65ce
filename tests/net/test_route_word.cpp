// Route word layout, command names and the transaction header bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CommandDriver.h"
#include "TransAction.h"
#include "cmds/StepCmds.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"

// Pins the 32-bit route word and the eight header bytes that carry it. zv_route_word packs sender,
// receiver and command; writeTransactionHeader puts a version and that word on a stream, and
// readTransactionHeader takes both back. encodeDatagram places the same header before the body of
// a command. Expected values are literals, so a layout change fails here even if the writing and
// reading sides change together.
TEST(RouteWord, FieldsAndMasking) {
    struct Case {
        int sender, receiver, command;
        uint32_t word;
    } cases[] = {
        {2, 12, 19, 0x2c000013u},
        {2, 1, 31, 0x2100001fu},
        {2, 3, 181, 0x230000b5u},
        {3, 2, 109, 0x3200006du},
        {2, 7, 0, 0x27000000u},
        {2, 3, 0x1234567, 0x23234567u},  // command above 0xffffff keeps its low 24 bits
        {2, 0x1f, 5, 0x2f000005u},       // receiver masked to 4 bits
    };
    for (const auto& c : cases) {
        uint32_t w = zv_route_word(c.sender, c.receiver, c.command);
        EXPECT_EQ(w, c.word) << c.sender << "," << c.receiver << "," << c.command;
    }
    // The top byte is sender then receiver, one hex digit each: 2 and 12 give 0x2c.
    EXPECT_EQ(zv_route_word(2, 12, 19) >> 24, 0x2cu);
    // Only the low 24 bits come back, so 0x1234567 loses its leading 1.
    EXPECT_EQ(zv_route_command(zv_route_word(2, 3, 0x1234567)), 0x234567);
}

TEST(RouteWord, CommandNames) {
    EXPECT_STREQ(transaction_name(CMD_JobStart), "JobStart");
    EXPECT_STREQ(transaction_name(0), "EndOfTransmission");
    EXPECT_STREQ(transaction_name(102), "HierarchicalFailureCmd");
    EXPECT_STREQ(transaction_name(103), "HierarchicalMessageCmd");
    EXPECT_STREQ(transaction_name(99999), "Unknown");
    // The route word carries the command's number, so a shifted value would change the bytes sent.
    EXPECT_EQ(CMD_UpdateQOM, 260);
}

TEST(Framing, HeaderGoldenBytes) {
    XdrMemStream out(64);
    out.encode();
    ASSERT_EQ(zv::writeTransactionHeader(out, zv_route_word(2, 12, 19)), 1);
    // Both words go out high byte first: version 212 is 0xd4, and command 19 is the final 0x13.
    const unsigned char golden[] = {0x00, 0x00, 0x00, 0xd4, 0x2c, 0x00, 0x00, 0x13};
    ASSERT_EQ(out.position(), sizeof golden);
    EXPECT_EQ(std::memcmp(out.buffer(), golden, sizeof golden), 0);

    XdrMemStream in(reinterpret_cast<const char*>(golden), sizeof golden);
    in.decode();
    int version = 0;
    uint32_t word = 0;
    ASSERT_EQ(zv::readTransactionHeader(in, version, word), 1);
    EXPECT_EQ(version, 212);
    EXPECT_EQ(word, 0x2c000013u);
    // The reader leaves the word and the version on the stream too, not only in the caller's
    // variables.
    EXPECT_EQ(in.route_flag, 0x2c000013u);
    EXPECT_EQ(in.peer_version, 212);
}

TEST(Framing, HeaderRejectsBadVersionAndTruncation) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"version 0", {0, 0, 0, 0, 0x2c, 0, 0, 0x13}},
        {"version 10000", {0, 0, 0x27, 0x10, 0x2c, 0, 0, 0x13}},
        {"negative version", {0xff, 0xff, 0xff, 0xff, 0x2c, 0, 0, 0x13}},
        {"no route word", {0, 0, 0, 0xd4}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XdrMemStream in(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        in.decode();
        int version = -1;
        uint32_t word = 7;
        EXPECT_EQ(zv::readTransactionHeader(in, version, word), 0);
        // A refused header must leave no route word on the stream, even when four good bytes of
        // one followed the bad version.
        EXPECT_EQ(in.route_flag, 0u);
        int off = 0;
        EXPECT_EQ(zv::decodeDatagramHeader(reinterpret_cast<const char*>(c.bytes.data()),
                                           static_cast<int>(c.bytes.size()), version, word, off),
                  0);
    }
}

namespace {
// The smallest command with a body: its number and the two types give the word 0x2c000013, and the
// body is one int.
class IntTx : public OutboundTransAction {
public:
    explicit IntTx(int v) : OutboundTransAction(19, ZV_DGRAM_SOCKET), v_(v) {
        senderType = 2;
        receiverType = 12;
    }
    void do_command() override { result = stream->route(v_); }
    int v_;
};
}  // namespace

TEST(Framing, DatagramIsHeaderThenBody) {
    IntTx t(0x01020304);
    string out;
    ASSERT_EQ(zv::encodeDatagram(out, t), 1);
    const unsigned char golden[] = {0x00, 0x00, 0x00, 0xd4, 0x2c, 0x00, 0x00, 0x13, 0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(out.size(), sizeof golden);
    EXPECT_EQ(std::memcmp(out.c_str(), golden, sizeof golden), 0);
    int version = 0, off = 0;
    uint32_t word = 0;
    ASSERT_EQ(zv::decodeDatagramHeader(out.c_str(), static_cast<int>(out.size()), version, word, off), 1);
    // The body starts after two 4-byte words.
    EXPECT_EQ(off, 8);
    EXPECT_EQ(word, 0x2c000013u);
}
