/*
 * A stand-in for libdrel, for the Python and Node.js packages' tests: the six
 * functions of drel.h over a ring whose deliveries follow a script, so that a
 * test can play out what the library hands a reader on any platform (silence
 * filled late, owed silence in a burst, a gap filled afterwards, nothing at
 * all) without an audio server, and see exactly what the package made of it.
 *
 * DREL_SCRIPT, read by drel_create: "ms:samples" pairs apart by white space,
 * in time order, each saying that `samples` more samples are in the ring from
 * `ms` milliseconds after drel_start on (monotonic clock). Sample k of the
 * stream (from 0) has the value k + 1: a reader tells which samples it got,
 * what it missed, and where zeros of its own stand. DREL_SCRIPT_ERROR, when
 * set, is the handle's text for drel_last_error.
 *
 * Built by the tests themselves: cc -shared -fPIC -I include scripted_drel.c
 */
#define _POSIX_C_SOURCE 200809L

#include <drel.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RATE 48000

struct event {
    double ms;
    int64_t samples;
};

struct drel_context {
    struct event *events;
    size_t count;
    size_t next;     /* the first event not yet reached */
    int64_t arrived; /* samples in the stream up to events[next] */
    int64_t taken;   /* samples the reader has taken or lost */
    int started;
    struct timespec start;
    char *error;
};

static double ms_since(const struct timespec *t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0->tv_sec) * 1e3 + (double)(now.tv_nsec - t0->tv_nsec) / 1e6;
}

static int parse(const char *script, drel_context *ctx) {
    size_t room = 64;
    ctx->events = malloc(room * sizeof *ctx->events);
    if (ctx->events == NULL) {
        return -1;
    }
    for (const char *at = script; at != NULL && *at != '\0';) {
        char *end;
        const double ms = strtod(at, &end);
        if (end == at) {
            break; /* trailing white space */
        }
        if (*end != ':') {
            return -1;
        }
        at = end + 1;
        const long long samples = strtoll(at, &end, 10);
        if (end == at || samples < 0) {
            return -1;
        }
        at = end;
        if (ctx->count == room) {
            room *= 2;
            struct event *more = realloc(ctx->events, room * sizeof *ctx->events);
            if (more == NULL) {
                return -1;
            }
            ctx->events = more;
        }
        ctx->events[ctx->count].ms = ms;
        ctx->events[ctx->count].samples = samples;
        ++ctx->count;
    }
    return 0;
}

static const char *g_error = "";

int32_t drel_create(void *reserved, int32_t *out_sample_rate, int32_t *out_channels,
                    drel_context **out_handle) {
    (void)reserved;
    if (out_handle == NULL) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    *out_handle = NULL;
    drel_context *ctx = calloc(1, sizeof *ctx);
    if (ctx == NULL || parse(getenv("DREL_SCRIPT"), ctx) != 0) {
        drel_destroy(ctx);
        g_error = "scripted drel: DREL_SCRIPT is not a list of ms:samples";
        return DREL_ERR_FAILED;
    }
    const char *error = getenv("DREL_SCRIPT_ERROR");
    ctx->error = strdup(error != NULL ? error : "");
    if (out_sample_rate != NULL) {
        *out_sample_rate = RATE;
    }
    if (out_channels != NULL) {
        *out_channels = 1;
    }
    g_error = "";
    *out_handle = ctx;
    return DREL_OK;
}

int32_t drel_start(drel_context *ctx) {
    if (ctx == NULL) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    if (!ctx->started) {
        clock_gettime(CLOCK_MONOTONIC, &ctx->start);
        ctx->started = 1;
    }
    return DREL_OK;
}

int32_t drel_read_f32(drel_context *ctx, float *dst, int32_t max) {
    if (ctx == NULL || dst == NULL || max <= 0) {
        return DREL_ERR_INVALID_ARGUMENT;
    }
    if (!ctx->started) {
        return 0;
    }
    const double now = ms_since(&ctx->start);
    while (ctx->next < ctx->count && ctx->events[ctx->next].ms <= now) {
        ctx->arrived += ctx->events[ctx->next++].samples;
    }
    /* As the library: the newest samples, everything older discarded. */
    int64_t n = ctx->arrived - ctx->taken;
    if (n > DREL_RING_SAMPLES) {
        n = DREL_RING_SAMPLES;
    }
    if (n > max) {
        n = max;
    }
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = (float)(ctx->arrived - n + i + 1);
    }
    ctx->taken = ctx->arrived;
    return (int32_t)n;
}

void drel_stop(drel_context *ctx) {
    (void)ctx;
}

void drel_destroy(drel_context *ctx) {
    if (ctx != NULL) {
        free(ctx->events);
        free(ctx->error);
        free(ctx);
    }
}

const char *drel_last_error(const drel_context *ctx) {
    return ctx != NULL ? ctx->error : g_error;
}
