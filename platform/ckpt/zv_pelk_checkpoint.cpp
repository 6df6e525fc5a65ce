// zv_pelk-checkpoint: the checkpoint component's program, run as the job's user by
// the master (and by the starter for steps checkpointed through the component).
//   zv_pelk-checkpoint <jobid> <base>/ckpt_{0|1} [-k]
// Asks the task's library for a checkpoint into the file (-k: the task ends after
// it) and exits with the result: 0 done, 1 interrupted by SIGINT, else the error
// (1 no library, 2 refused, 3 write failure); the message goes to standard error.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CkptProtocol.h"

namespace {
volatile int interrupted = 0;
void onInterrupt(int) { interrupted = 1; }
}  // namespace

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 4) || (argc == 4 && std::strcmp(argv[3], "-k") != 0)) {
        std::fprintf(stderr, "Usage: zv_pelk-checkpoint jobid checkpoint_file [-k]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    std::string file = argv[2];
    // The other of the pair goes once the new one is whole.
    std::string old = file;
    if (old.size() >= 2 && old.compare(old.size() - 2, 2, "_0") == 0)
        old.back() = '1';
    else if (old.size() >= 2 && old.compare(old.size() - 2, 2, "_1") == 0)
        old.back() = '0';
    zvckpt::Result r = zvckpt::askTask(file, old, argc == 4 ? "terminate" : "continue", &interrupted);
    if (!r.message.empty())
        std::fprintf(stderr, "zv_pelk-checkpoint: %s: %s%s", argv[1], r.message.c_str(),
                     r.message.back() == '\n' ? "" : "\n");
    if (r.rc == 0) return 0;
    if (r.primary == zvckpt::ERR_INTERRUPTED) return 1;
    return r.primary > 0 ? r.primary : 2;
}
