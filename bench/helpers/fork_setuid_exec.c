/* The raw reference of the end-to-end throughput: what this machine can fork, switch
 * user and exec. Runs N /bin/true in P parallel workers, each forking a child that
 * calls setgid and setuid to the given ids and execs /bin/true, waited for in turn:
 *   bench_fork_setuid_exec N P uid gid
 * Prints the rate a second. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s count parallel uid gid\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[1]), par = atoi(argv[2]);
    uid_t uid = (uid_t)atoi(argv[3]);
    gid_t gid = (gid_t)atoi(argv[4]);
    if (n < 1 || par < 1) return 2;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int w = 0; w < par; ++w)
        if (fork() == 0) {
            for (int i = w; i < n; i += par) {
                pid_t p = fork();
                if (p == 0) {
                    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
                    execl("/bin/true", "true", (char*)0);
                    _exit(1);
                }
                if (p > 0) waitpid(p, 0, 0);
            }
            _exit(0);
        }
    while (wait(0) > 0) {
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%d fork+setgid+setuid+exec of /bin/true, %d in parallel: %.0f/s\n", n, par, (double)n / s);
    return 0;
}
