// Route word layout, command names and the transaction header bytes.
#include <gtest/gtest.h>

#include "CommandDriver.h"
#include "TransAction.h"
#include "net/Framing.h"
#include "net/Machine.h"
#include "net/MachineQueue.h"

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
    EXPECT_EQ(zv_route_word(2, 12, 19) >> 24, 0x2cu);
    EXPECT_EQ(zv_route_command(zv_route_word(2, 3, 0x1234567)), 0x234567);
}

TEST(RouteWord, CommandNames) {
    EXPECT_STREQ(transaction_name(CMD_JobStart), "JobStart");
    EXPECT_STREQ(transaction_name(0), "EndOfTransmission");
    EXPECT_STREQ(transaction_name(102), "HierarchicalFailureCmd");
    EXPECT_STREQ(transaction_name(103), "HierarchicalMessageCmd");
    EXPECT_STREQ(transaction_name(99999), "Unknown");
    EXPECT_EQ(CMD_UpdateQOM, 260);
}
