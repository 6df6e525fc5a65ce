// Commands of the test daemon zv_testdaemon and the client side of each, used by the
// frame's tests and the demo. Numbers lie above every real command (commands.def).
//   9001 echo: int in, the same int back (streams); a datagram only logs it.
//   9002 cm-only: int in, nothing back; refused unless the sender is the central manager.
//   9003 slow: milliseconds in; the body holds the configuration read hold that long,
//        then answers the same number.
//   9010..9016: int in, nothing back, under one sender rule each (anyone, cluster daemon,
//        central manager, administrator, local master, machine of the step, the daemon itself). The
//        step-machine command's filter reads the int and admits the machines of the
//        daemon's one pretend step (-S).
#pragma once

#include "TransAction.h"

// The command of a client word ("echo", "cm", "slow", "anyone", "cluster", "manager",
// "admin", "master", "step", "self"); 0 when none.
int testCommandNumber(const char* word);

// Registers the commands on the running frame.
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
