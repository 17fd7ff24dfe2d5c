/*
 * The smallest host: capture the system output and pull 10 ms at a time.
 *
 *   pull_loop [SECONDS]     (default 3)
 *
 * Prints the level of each second of audio. Build against an installed drel:
 *   cc pull_loop.c $(pkg-config --cflags --libs drel) -o pull_loop
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#endif

#include <drel.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
static void sleep_10ms(void) {
    Sleep(10);
}
#else
#include <time.h>
static void sleep_10ms(void) {
    const struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, NULL);
}
#endif

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;

    drel_context *ctx = NULL;
    int32_t rate = 0;
    int32_t rc = drel_create(NULL, &rate, NULL, &ctx);
    if (rc != DREL_OK) {
        /* create's message is the process-wide one: ask with NULL */
        fprintf(stderr, "pull_loop: create failed (%d): %s\n", (int)rc, drel_last_error(NULL));
        return 1;
    }
    rc = drel_start(ctx);
    if (rc != DREL_OK) {
        /* start's message belongs to the handle */
        fprintf(stderr, "pull_loop: start failed (%d): %s\n", (int)rc, drel_last_error(ctx));
        drel_destroy(ctx);
        return 1;
    }
    printf("capturing %.1f s of system audio at %d Hz\n", seconds, (int)rate);

    /* Room for more than arrives between two reads, so nothing is discarded. */
    enum { kMax = 8192 };
    static float frame[kMax];
    long total = 0, second_mark = rate;
    double energy = 0.0;
    for (int tick = 0; tick < (int)(seconds * 100); ++tick) {
        sleep_10ms();
        const int32_t n = drel_read_f32(ctx, frame, kMax); /* newest ≤ kMax, oldest first */
        for (int32_t i = 0; i < n; ++i) {
            energy += (double)frame[i] * frame[i];
            if (++total == second_mark) {
                const double rms = sqrt(energy / rate);
                printf("%3ld s  RMS %6.1f dBFS\n", total / rate,
                       rms > 0 ? 20 * log10(rms) : -INFINITY);
                energy = 0.0;
                second_mark += rate;
            }
        }
    }
    drel_stop(ctx);
    drel_destroy(ctx);
    printf("%ld samples\n", total);
    return 0;
}
