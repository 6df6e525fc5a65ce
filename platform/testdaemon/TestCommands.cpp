#include "TestCommands.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "CommandDriver.h"
#include "base/dprintf.h"
#include "frame/NetProcess.h"
#include "net/Machine.h"
#include "stream/ZvStream.h"

namespace {

// Answers v on a stream connection; a datagram has no way back.
void answer(InboundTransAction& t, int v) {
    ZvStream* s = t.stream;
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
        dprintfx(D_ALWAYS, "echo %d from %s uid %d\n", v, peer->name().c_str(), static_cast<int>(stream->peer_uid));
        answer(*this, v);
    }
};

class CmOnlyInbound : public InboundTransAction {
public:
    CmOnlyInbound(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Only the configured central manager may send this command.
    int commandFilter() override {
        ZvNetProcess* p = ZvNetProcess::theZvNetProcess;
        string cm = p ? p->centralManagerName() : string("");
        return Machine::nameCompare(peer, cm.c_str());
    }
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

}  // namespace

void registerTestCommands() {
    ZvNetProcess* p = ZvNetProcess::theZvNetProcess;
    p->registerCommand(ZV_TEST_ECHO, "TestEcho", &CommandDriver<EchoInbound>::run);
    p->registerCommand(ZV_TEST_CM_ONLY, "TestCmOnly", &CommandDriver<CmOnlyInbound>::run);
    p->registerCommand(ZV_TEST_SLOW, "TestSlow", &CommandDriver<SlowInbound>::run);
}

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
    if (socketType() == ZV_DGRAM_SOCKET) {
        result = 1;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        result = 0;
        return;
    }
    if (expectAnswer) {
        stream->decode();
        int a = 0;
        if (!stream->skiprecord() || !stream->route(a)) {
            result = 0;
            return;
        }
        answer = a;
    }
    result = 1;
}
