/* A plain C99 host: create, start, read, stop, destroy through the public header. */
#include <drel.h>

#include <stdio.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
static void sleep_10ms(void) {
    Sleep(10);
}
#else
#include <time.h>
static void sleep_10ms(void) {
    /* A signal may end the sleep early; main counts samples, not elapsed time, so that costs it
       only part of one pause. */
    const struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, NULL);
}
#endif

int main(void) {
    drel_context *ctx = NULL;
    int32_t rate = 0, channels = 0;
    int32_t rc = drel_create(NULL, &rate, &channels, &ctx);
    if (rc != DREL_OK) {
        /* A failed create gives no handle, so its text is asked for with NULL; that of a failed
           start is asked of ctx. */
        fprintf(stderr, "create: %d %s\n", (int)rc, drel_last_error(NULL));
        return 1;
    }
    if (channels != 1 || rate <= 0) {
        fprintf(stderr, "unexpected format: %d Hz, %d channels\n", (int)rate, (int)channels);
        return 1;
    }
    rc = drel_start(ctx);
    if (rc != DREL_OK) {
        fprintf(stderr, "start: %d %s\n", (int)rc, drel_last_error(ctx));
        drel_destroy(ctx);
        return 1;
    }
    float buf[4800];
    long total = 0;
    /* At 48000 Hz, 4800 samples are 100 ms; 500 pauses of 10 ms allow about 5 s for them to
       arrive. */
    for (int i = 0; i < 500 && total < 4800; ++i) {
        sleep_10ms();
        int32_t n = drel_read_f32(ctx, buf, 4800);
        if (n < 0) {
            fprintf(stderr, "read: %d\n", (int)n);
            return 1;
        }
        /* n is 0 while nothing has arrived. Each read overwrites buf, as only the count matters. */
        total += n;
    }
    drel_stop(ctx);
    drel_destroy(ctx);
    if (drel_read_f32(NULL, buf, 1) != DREL_ERR_INVALID_ARGUMENT) {
        return 1;
    }
    printf("read %ld samples at %d Hz\n", total, (int)rate);
    return total >= 4800 ? 0 : 1;
}
