/* A checkpointable task with a large region: <megabytes> of a pattern that a
 * restart checks ("region verified" or "region damaged"). */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zvckpt.h"

int main(int argc, char** argv) {
    size_t size = (size_t)(argc > 1 ? atol(argv[1]) : 1) << 20;
    unsigned char* region = malloc(size);
    if (!region) return 1;
    for (size_t i = 0; i < size; ++i) region[i] = (unsigned char)(i * 7 + 3);
    int r = zv_ckpt_init(region, size);
    if (r < 0) return 1;
    if (r == 1) {
        size_t i = 0;
        while (i < size && region[i] == (unsigned char)(i * 7 + 3)) ++i;
        printf(i == size ? "region verified\n" : "region damaged\n");
        fflush(stdout);
    }
    printf("ready\n");
    fflush(stdout);
    struct timespec pause = {0, 5 * 1000 * 1000};
    for (;;) {
        zv_ckpt_point();
        nanosleep(&pause, NULL);
    }
}
