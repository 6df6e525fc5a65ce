// zv_mctlclient: sends one Control (71) request to a master and prints the answer.
//   zv_mctlclient -p <port> [-h host] -c <code> [-u <user name>] [-k class]...
//   zv_mctlclient -p <port> [-h host] -R <version> -M <machine>   (ProtocolReset 36)
//   zv_mctlclient -p <port> [-h host] -S 1                        (ConfigStats 13:
//                 prints "answer <status> bytes <length of the statistics>")
// The user name written into the request is given by -u (the master must not trust
// it). Prints "answer <n>"; exit status 0 when an answer came back (or the reset was
// sent), 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CmdParms.h"
#include "net/MachineQueue.h"
#include "net/ProtocolReset.h"
#include "stream/ZvStream.h"

namespace {
class ControlOut : public OutboundTransAction {
public:
    explicit ControlOut(CtlParms* p) : OutboundTransAction(71, ZV_STREAM_SOCKET), parms(p) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_MASTER;
    }
    void do_command() override {
        if (!parms->route(*stream) || !stream->endofrecord(TRUE)) {
            result = 0;
            return;
        }
        stream->decode();
        int a = 0;
        if (!stream->skiprecord() || !stream->route(a)) {
            result = 0;
            return;
        }
        answer = a;
        result = 1;
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    CtlParms* parms;
    int answer = -99;
};
// ConfigStats (13): the status, then with status 0 the statistics as one byte buffer.
class ConfigStatsOut : public OutboundTransAction {
public:
    ConfigStatsOut() : OutboundTransAction(13, ZV_STREAM_SOCKET) {
        senderType = ZV_ROUTE_COMMAND;
        receiverType = ZV_ROUTE_MASTER;
    }
    void do_command() override {
        result = 0;
        if (!stream->endofrecord(TRUE)) return;
        stream->decode();
        int a = 0;
        if (!stream->skiprecord() || !stream->route(a)) return;
        answer = a;
        if (a == 0) {
            std::vector<char> b;
            if (!stream->routeBytes(b)) return;
            bytes = static_cast<int>(b.size());
        }
        result = 1;
    }
    int reInit(int attempts) override { return attempts < 2 ? 1 : 0; }
    int answer = -99;
    int bytes = -1;
};
}  // namespace

int main(int argc, char** argv) {
    const char* host = "localhost";
    int port = 0;
    int resetVersion = 0;
    const char* resetMachine = nullptr;
    bool stats = false;
    CtlParms* p = new CtlParms;
    p->get_ref("zv_mctlclient");
    p->user_id = static_cast<int>(::getuid());
    p->user_name = "root";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "-p"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-h"))
            host = argv[i + 1];
        else if (!std::strcmp(argv[i], "-c"))
            p->control_code = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-u"))
            p->user_name = argv[i + 1];
        else if (!std::strcmp(argv[i], "-k"))
            p->class_names.push_back(string(argv[i + 1]));
        else if (!std::strcmp(argv[i], "-R"))
            resetVersion = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "-M"))
            resetMachine = argv[i + 1];
        else if (!std::strcmp(argv[i], "-S"))
            stats = true;
    }
    if (port > 0 && stats) {
        ConfigStatsOut* t = new ConfigStatsOut;
        t->get_ref("zv_mctlclient");
        MachineQueue* q = new MachineQueue(host, port, ZV_STREAM_SOCKET);
        q->enQueue(t);
        q->drain();
        q->rel_ref("zv_mctlclient");
        std::printf("answer %d bytes %d\n", t->answer, t->bytes);
        int ok = t->result;
        t->rel_ref("zv_mctlclient");
        p->rel_ref("zv_mctlclient");
        return ok ? 0 : 1;
    }
    if (port > 0 && resetMachine) {
        OutProtocolResetCommand* r = new OutProtocolResetCommand(string(resetMachine), resetVersion);
        r->senderType = ZV_ROUTE_COMMAND;
        r->receiverType = ZV_ROUTE_MASTER;
        r->get_ref("zv_mctlclient");
        MachineQueue* q = new MachineQueue(host, port, ZV_STREAM_SOCKET);
        q->enQueue(r);
        q->drain();
        q->rel_ref("zv_mctlclient");
        int ok = r->result;
        r->rel_ref("zv_mctlclient");
        p->rel_ref("zv_mctlclient");
        std::printf("reset %s\n", ok ? "sent" : "failed");
        return ok ? 0 : 1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "usage: zv_mctlclient -p port [-h host] -c code [-u user] [-k class]...\n");
        return 2;
    }
    ControlOut* t = new ControlOut(p);
    t->get_ref("zv_mctlclient");
    MachineQueue* q = new MachineQueue(host, port, ZV_STREAM_SOCKET);
    q->enQueue(t);
    q->drain();
    q->rel_ref("zv_mctlclient");
    int answer = t->answer;
    int ok = t->result;
    t->rel_ref("zv_mctlclient");
    p->rel_ref("zv_mctlclient");
    std::printf("answer %d\n", answer);
    return ok && answer != -99 ? 0 : 1;
}
