/* A task that links the library but never reaches a safe point. */
#include <stdio.h>
#include <unistd.h>

#include "zvckpt.h"

static long state;

int main(void) {
    if (zv_ckpt_init(&state, sizeof state) < 0) return 1;
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
