// zv_node_client: sends one transaction to a node daemon the way its peers do (the
// local master, the central manager, the keyboard watcher) and exits 0 when it was
// delivered. Usage:
//   zv_node_client (-h host -p port | -s unix path) [-g] [-r] [-u uid] command [i:N | s:text]...
// -g sends a datagram; -r reads one integer reply and prints "answer=<n>"; -u switches
// to uid before sending (a sender that is not root).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TransAction.h"
#include "net/MachineQueue.h"
#include "stream/ZvStream.h"

namespace {

class Send : public OutboundTransAction {
public:
    Send(int command, SocketType type, std::vector<std::string> args, bool reply)
        : OutboundTransAction(command, type), args_(std::move(args)), reply_(reply) {
        senderType = ZV_ROUTE_MASTER;
        receiverType = ZV_ROUTE_STARTD;
    }
    void do_command() override {
        stream->encode();
        for (const std::string& a : args_) {
            if (a.rfind("i:", 0) == 0) {
                int v = std::atoi(a.c_str() + 2);
                if (!stream->route(v)) result = 0;
            } else {
                string s(a.c_str() + 2);
                if (!stream->route(s)) result = 0;
            }
        }
        if (result && !stream->endofrecord(TRUE)) result = 0;
        if (!result || !reply_) return;
        stream->decode();
        int answer = 0;
        if (!stream->skiprecord() || !stream->route(answer)) {
            result = 0;
            return;
        }
        std::printf("answer=%d\n", answer);
        std::fflush(stdout);
    }
    int reInit(int attempts) override { return attempts < 3 ? 1 : 0; }

private:
    std::vector<std::string> args_;
    bool reply_;
};

int usage() {
    std::fprintf(
        stderr,
        "Usage: zv_node_client (-h host -p port | -s path) [-g] [-r] [-u uid] command [i:N|s:text]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = nullptr;
    const char* path = nullptr;
    int port = 0, uid = -1;
    SocketType type = ZV_STREAM_SOCKET;
    bool reply = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "-g"))
            type = ZV_DGRAM_SOCKET;
        else if (!std::strcmp(argv[i], "-r"))
            reply = true;
        else if (i + 1 < argc && !std::strcmp(argv[i], "-h"))
            host = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "-p"))
            port = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "-s"))
            path = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "-u"))
            uid = std::atoi(argv[++i]);
        else
            return usage();
    }
    if ((!path && (!host || port <= 0)) || i >= argc) return usage();
    int command = std::atoi(argv[i++]);
    std::vector<std::string> args;
    for (; i < argc; ++i) {
        if (std::strncmp(argv[i], "i:", 2) != 0 && std::strncmp(argv[i], "s:", 2) != 0) return usage();
        args.push_back(argv[i]);
    }
    if (uid >= 0 &&
        ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
        std::perror("setresuid");
        return 2;
    }
    Send* t = new Send(command, type, args, reply);
    t->get_ref("zv_node_client");
    MachineQueue* q = path ? new MachineQueue(path, type) : new MachineQueue(host, port, type);
    q->enQueue(t);
    q->drain();
    q->rel_ref("zv_node_client");
    int ok = t->result;
    t->rel_ref("zv_node_client");
    return ok ? 0 : 1;
}
