/* The starter of the tracking benchmark's tree: forks 99 children that pause (each
 * ended with its parent), then writes one byte on the descriptor named by its
 * argument and pauses. A small program, so that its start costs little beside the
 * group's. */
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pid_t self = getpid();
    for (int i = 0; i < 99; ++i)
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) _exit(0); /* the parent went before the prctl */
            for (;;) pause();
        }
    if (write(atoi(argv[1]), "x", 1) != 1) return 1;
    for (;;) pause();
}
