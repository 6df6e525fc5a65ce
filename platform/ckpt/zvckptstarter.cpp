// zvckptstarter: the checkpoint program the starter runs as the job's user.
//   zvckptstarter <ckptFile> <errFile> <oldFile> continue|terminate <crid>
// Asks the task's library for a checkpoint into ckptFile and writes the result on
// standard output: four int32 in host order (return code, primary error, two
// secondary errors), then a message. SIGINT interrupts the wait (error 4). Exit 0
// whenever the header was written.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CkptProtocol.h"

namespace {
volatile int interrupted = 0;
void onInterrupt(int) { interrupted = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[4], "continue") != 0 && std::strcmp(argv[4], "terminate") != 0)) {
        std::fprintf(stderr, "Usage: zvckptstarter ckpt_file err_file old_file continue|terminate crid\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    zvckpt::Result r = zvckpt::askTask(argv[1], argv[3], argv[4], &interrupted);
    if (r.rc != 0 && !r.message.empty()) {
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string line = r.message + (r.message.back() == '\n' ? "" : "\n");
            ssize_t ignored = ::write(fd, line.data(), line.size());
            (void)ignored;
            ::close(fd);
        }
    }
    std::string out = zvckpt::encodeResult(r);
    size_t at = 0;
    while (at < out.size()) {
        ssize_t w = ::write(1, out.data() + at, out.size() - at);
        if (w <= 0) return 3;
        at += static_cast<size_t>(w);
    }
    return 0;
}
