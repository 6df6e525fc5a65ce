/* A checkpointable task: prints a numbered line every 10 ms ("line N"), a safe
 * point after each. Optional argument: the count at which it ends. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zvckpt.h"

static struct {
    long count;
} state;

int main(int argc, char** argv) {
    long last = argc > 1 ? atol(argv[1]) : -1;
    if (zv_ckpt_init(&state, sizeof state) < 0) return 1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    while (last < 0 || state.count < last) {
        printf("line %ld\n", ++state.count);
        fflush(stdout);
        zv_ckpt_point();
        nanosleep(&pause, NULL);
    }
    return 0;
}
