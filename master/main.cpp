// Zorv_master: the master daemon. Without -f first, the program forks: the parent
// waits while the child's start-up messages reach the terminal, and the child kills
// it (SIGKILL) once its start-up gate has passed. A child that ends before that
// hands its exit status to the parent.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Master.h"
#include "base/daemonnames.h"
#include "base/dprintf.h"

int main(int argc, char** argv) {
    Master::quietmode = 0;
    if (argc > 1 && std::strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background == 1 && ::getppid() != 0) {
        pid_t pid = ::fork();
        if (pid < 0) {
            int e = errno;
            dprintfx(D_ALWAYS | D_NLS, 28, 107, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     masterName, e);
            return 1;
        }
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) return 1;
            }
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 1;
        }
        ::setsid();
    }
    Master* m = new Master();
    m->main(argc, argv);
    delete m;
    return 0;
}
