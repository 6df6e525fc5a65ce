/*
 * Implements both ends of the test commands: the handlers the daemon runs, and the transaction a
 * client sends. A client word becomes a command number through kWords, TestOutbound sends that
 * number's int, and the table in registerTestCommands picks the handler and the sender rule for
 * it. Handlers read the int first, log it, and set result to 0 when the stream fails. Only echo
 * and slow write an answer, so the sender must expect one from just those two.
 */
#include "TestCommands.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CommandDriver.h"
#include "TestDaemon.h"
#include "base/dprintf.h"
#include "cmds/StandinCmds.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Answers v on a stream connection; a datagram has no way back.
void answer(InboundTransAction& t, int v) {
    ZvStream* s = t.stream;
    // A negative descriptor marks the datagram case: there is nothing to write, and result stays
    // as it was.
    if (s->get_fd() < 0) return;
    s->encode();
    if (!s->route(v) || !s->endofrecord(TRUE)) t.result = 0;
}

class EchoInbound : public InboundTransAction {
public:
    EchoInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream->route(v)) {
            result = 0;
            return;
        }
        // Logged before the answer, so a datagram echo, which gets none, still leaves a trace.
        dprintfx(D_ALWAYS, "echo %d from %s uid %d\n", v, peer->name().c_str(),
                 static_cast<int>(stream->peer_uid));
        answer(*this, v);
    }
};

// Only the central manager may send it: the row's rule says so.
class CmOnlyInbound : public InboundTransAction {
public:
    CmOnlyInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream->route(v)) {
            result = 0;
            return;
        }
        dprintfx(D_ALWAYS, "cm-only %d ran\n", v);
    }
};

class SlowInbound : public InboundTransAction {
public:
    SlowInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int ms = 0;
        // Accepts 0 to 60000 inclusive, so one command sleeps for a minute at the longest. A value
        // such as 60001 ends the transaction with result 0, without sleep or answer.
        if (!stream->route(ms) || ms < 0 || ms > 60000) {
            result = 0;
            return;
        }
        dprintfx(D_ALWAYS, "slow begin %d\n", ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        dprintfx(D_ALWAYS, "slow end %d\n", ms);
        answer(*this, ms);
    }
};

// One command per sender rule: int in, nothing back; logs "<command name> <value> ran".
class RuleInbound : public InboundTransAction {
public:
    RuleInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        // The int can be taken from the stream only once. If stepSenderFilter has already read it,
        // the stored value is used; under the other rules the filter has not run and it is read
        // here.
        if (!have_value_ && !stream->route(value_)) {
            result = 0;
            return;
        }
        // One class serves seven commands, so the logged name comes from the routed command
        // number.
        dprintfx(D_ALWAYS, "%s %d ran\n", transaction_name(zv_route_command(routeFlag())), value_);
    }
    // The step of the value is the daemon's pretend step; its machines come from -S.
    int stepSenderFilter() override {
        if (!stream->route(value_)) return 1;
        have_value_ = true;
        // The downcast is unchecked, so this filter may run only in a process whose frame object
        // is a TestDaemon.
        TestDaemon* d = static_cast<TestDaemon*>(static_cast<ZvNetProcess*>(opaque));
        for (const string& m : d->stepMachines())
            if (d->machineIs(peer, m.c_str())) return 0;
        return 1;
    }

private:
    int value_ = 0;
    bool have_value_ = false;
};

struct Word {
    const char* word;
    int number;
};
const Word kWords[] = {{"echo", CMD_TestEcho},
                       {"cm", CMD_TestCmOnly},
                       {"slow", CMD_TestSlow},
                       {"anyone", CMD_TestAnyone},
                       {"cluster", CMD_TestClusterDaemon},
                       {"manager", CMD_TestCentralManager},
                       {"admin", CMD_TestAdministrator},
                       {"master", CMD_TestLocalMaster},
                       {"step", CMD_TestStepMachine},
                       {"self", CMD_TestSelf}};

}  // namespace

// Matches whole words, case included. Since 0 means no match, no entry in kWords may use 0 as its
// number.
int testCommandNumber(const char* word) {
    for (const Word& w : kWords)
        if (std::strcmp(w.word, word) == 0) return w.number;
    return 0;
}

// Needs the frame object to exist already, as the rows are registered through theZvNetProcess.
void registerTestCommands() {
    using R = SenderRule;
    static const CommandRow rows[] = {
        {CMD_TestEcho, &CommandDriver<EchoInbound>::run, R::Anyone},
        {CMD_TestCmOnly, &CommandDriver<CmOnlyInbound>::run, R::CentralManager},
        {CMD_TestSlow, &CommandDriver<SlowInbound>::run, R::Anyone},
        {CMD_TestAnyone, &CommandDriver<RuleInbound>::run, R::Anyone},
        {CMD_TestClusterDaemon, &CommandDriver<RuleInbound>::run, R::ClusterDaemon},
        {CMD_TestCentralManager, &CommandDriver<RuleInbound>::run, R::CentralManager},
        {CMD_TestAdministrator, &CommandDriver<RuleInbound>::run, R::Administrator},
        {CMD_TestLocalMaster, &CommandDriver<RuleInbound>::run, R::LocalMaster},
        {CMD_TestStepMachine, &CommandDriver<RuleInbound>::run, R::StepMachine},
        {CMD_TestSelf, &CommandDriver<RuleInbound>::run, R::Self},
    };
    ZvNetProcess::theZvNetProcess->registerCommands(rows);
}

// An expected answer is dropped for datagrams, whatever the caller passes, so do_command never
// waits for a reply that cannot come.
TestOutbound::TestOutbound(int command, int v, SocketType type, bool expect)
    : OutboundTransAction(command, type), value(v), expectAnswer(expect && type == ZV_STREAM_SOCKET) {
    senderType = ZV_ROUTE_COMMAND;
    receiverType = ZV_ROUTE_MASTER;
}

void TestOutbound::do_command() {
    int v = value;
    if (!stream->route(v)) {
        result = 0;
        return;
    }
    // A datagram counts as delivered once the int is routed; this says nothing about its arrival.
    if (socketType() == ZV_DGRAM_SOCKET) {
        result = 1;
        return;
    }
    // The record must be ended before the answer is read, because the handler replies only after
    // receiving the request.
    if (!stream->endofrecord(TRUE)) {
        result = 0;
        return;
    }
    if (expectAnswer) {
        if (!readAnswer(answer)) {
            result = 0;
            return;
        }
    }
    result = 1;
}
