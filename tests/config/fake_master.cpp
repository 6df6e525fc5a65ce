// Stand-in for the master daemon: appends the name of each signal it gets to the
// file argv[1] and ends on SIGTERM. Its executable is named Zorv_master.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {
volatile sig_atomic_t g_last = 0;
void onSignal(int s) { g_last = s; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    signal(SIGHUP, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return 1;
    if (write(fd, "READY\n", 6) != 6) return 1;
    for (;;) {
        pause();
        int s = g_last;
        g_last = 0;
        const char* name = s == SIGHUP ? "HUP\n" : s == SIGINT ? "INT\n" : s == SIGTERM ? "TERM\n" : nullptr;
        if (name && write(fd, name, std::strlen(name)) < 0) return 1;
        if (s == SIGTERM) return 0;
    }
}
