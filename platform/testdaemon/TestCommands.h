// Commands of the test daemon zv_testdaemon and the client side of each, used by the
// frame's tests and the demo. Numbers lie above every real command.
//   9001 echo: int in, the same int back (streams); a datagram only logs it.
//   9002 cm-only: int in, nothing back; refused unless the peer is the central manager.
//   9003 slow: milliseconds in; the body holds the configuration read hold that long,
//        then answers the same number.
#pragma once

#include "TransAction.h"

enum TestCommand { ZV_TEST_ECHO = 9001, ZV_TEST_CM_ONLY = 9002, ZV_TEST_SLOW = 9003 };

// Registers the three commands on the running frame.
void registerTestCommands();

// Client side. answer holds what came back (-1 when nothing did).
class TestOutbound : public OutboundTransAction {
public:
    TestOutbound(int command, int value, SocketType type, bool expectAnswer);
    void do_command() override;
    // Gives up after three failed sends.
    int reInit(int attempts) override { return attempts < 3 ? 1 : 0; }

    int value;
    int answer = -1;
    bool expectAnswer;
};
