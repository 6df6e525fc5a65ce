// zv_testclient: sends test transactions to zv_testdaemon through a send queue and
// prints one line per transaction, in order: "<name> <value> -> <answer>" (answer -1
// when none came back). Usage:
//   zv_testclient (-h <host> -p <port> | -s <unix path>) [-u] [-i] [-U <uid>] <cmd:value>...
// cmd: echo, cm, slow and the sender rule commands (TestCommands.h). -u sends
// datagrams (no answers); -i uses the synchronous queue of single-threaded programs
// instead of the threaded MachineQueue; -U sends as that uid (and gid).
// Exit status: 0 when every transaction was delivered, 1 otherwise, 2 on bad usage.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestCommands.h"
#include "cmds/StandinCmds.h"
#include "frame/SingleThread.h"
#include "net/MachineQueue.h"

namespace {
int usage() {
    std::fprintf(stderr,
                 "Usage: zv_testclient (-h host -p port | -s path) [-u] [-i] [-U uid] cmd:value...\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    const char* host = nullptr;
    const char* path = nullptr;
    int port = 0;
    SocketType type = ZV_STREAM_SOCKET;
    bool sync = false;
    int asUid = -1;
    std::vector<TestOutbound*> sent;
    std::vector<const char*> names;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "-u"))
            type = ZV_DGRAM_SOCKET;
        else if (!std::strcmp(argv[i], "-i"))
            sync = true;
        else if (i + 1 < argc && !std::strcmp(argv[i], "-h"))
            host = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "-p"))
            port = std::atoi(argv[++i]);
        else if (i + 1 < argc && !std::strcmp(argv[i], "-s"))
            path = argv[++i];
        else if (i + 1 < argc && !std::strcmp(argv[i], "-U"))
            asUid = std::atoi(argv[++i]);
        else
            return usage();
    }
    // Sends as another user (the test runs as root): the credential carries that uid.
    if (asUid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(asUid)) != 0 ||
                       ::setuid(static_cast<uid_t>(asUid)) != 0)) {
        std::perror("zv_testclient: cannot change user");
        return 2;
    }
    if ((!path && (!host || port <= 0)) || i >= argc) return usage();
    for (; i < argc; ++i) {
        const char* colon = std::strchr(argv[i], ':');
        if (!colon) return usage();
        std::string cmd(argv[i], static_cast<size_t>(colon - argv[i]));
        int number = testCommandNumber(cmd.c_str());
        if (!number) return usage();
        bool answered = number == CMD_TestEcho || number == CMD_TestSlow;
        TestOutbound* t = new TestOutbound(number, std::atoi(colon + 1), type, answered);
        t->get_ref("zv_testclient");
        sent.push_back(t);
        names.push_back(argv[i]);
    }
    int failed = 0;
    if (sync) {
        SynchronousQueue q = path ? SynchronousQueue(path, type) : SynchronousQueue(host, port, type);
        for (TestOutbound* t : sent) failed += q.send(t) ? 0 : 1;
    } else {
        MachineQueue* q = path ? new MachineQueue(path, type) : new MachineQueue(host, port, type);
        for (TestOutbound* t : sent) q->enQueue(t);
        q->drain();
        q->rel_ref("zv_testclient");
        for (TestOutbound* t : sent) failed += t->result ? 0 : 1;
    }
    for (size_t k = 0; k < sent.size(); ++k) {
        std::printf("%s -> %d\n", names[k], sent[k]->answer);
        sent[k]->rel_ref("zv_testclient");
    }
    return failed ? 1 : 0;
}
