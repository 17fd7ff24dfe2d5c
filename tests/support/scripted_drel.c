/*
 * A stand-in for libdrel, for the Python and Node.js packages' tests: the six
 * functions of drel.h over a ring whose deliveries follow a script, so that a
 * test can play out what the library hands a reader on any platform (silence
 * filled late, owed silence in a burst, a gap filled afterwards, nothing at
 * all) without an audio server, and see exactly what the package made of it.
 *
 * DREL_SCRIPT, read by drel_create: "ms:samples" pairs apart by white space,
 * in time order, each saying that `samples` more samples reach the ring from
 * `ms` milliseconds after drel_start on (monotonic clock). Sample k of the
 * stream (from 0) has the value k + 1: a reader tells which samples it got,
 * what it missed, and where zeros of its own stand. DREL_SCRIPT_ERROR, when
 * set, is the handle's text for drel_last_error. DREL_SCRIPT_LOG, when set,
 * names a file to which every read that returns samples appends a line
 * "first count": the value of its first sample and how many it returned, so
 * that a test knows where each read began and ended.
 *
 * The ring is the library's: DREL_RING_SAMPLES deep, it keeps the oldest
 * samples when full and drops the newest that do not fit, and a read takes
 * the newest min(held, max) of what it holds, discarding the rest.
 *
 * Built by the tests themselves: cc -shared -fPIC -I include scripted_drel.c
 */
#define _POSIX_C_SOURCE 200809L

#include <drel.h>

#include <stdio.h>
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
    int64_t arrived; /* samples in the stream up to events[next], dropped ones included */
    float *ring;     /* DREL_RING_SAMPLES slots */
    int64_t head;    /* the slot of the oldest sample held */
    int64_t held;    /* samples in the ring */
    int started;
    struct timespec start;
    char *error;
    FILE *log;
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
    if (ctx != NULL) {
        ctx->ring = malloc(DREL_RING_SAMPLES * sizeof *ctx->ring);
    }
    if (ctx == NULL || ctx->ring == NULL || parse(getenv("DREL_SCRIPT"), ctx) != 0) {
        drel_destroy(ctx);
        g_error = "scripted drel: DREL_SCRIPT is not a list of ms:samples";
        return DREL_ERR_FAILED;
    }
    const char *error = getenv("DREL_SCRIPT_ERROR");
    ctx->error = strdup(error != NULL ? error : "");
    const char *log = getenv("DREL_SCRIPT_LOG");
    if (log != NULL && *log != '\0') {
        ctx->log = fopen(log, "w");
        if (ctx->log == NULL) {
            drel_destroy(ctx);
            g_error = "scripted drel: cannot open DREL_SCRIPT_LOG";
            return DREL_ERR_FAILED;
        }
    }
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

/* As the library's ring: what fits is stored, the newest samples that do not
 * are dropped. Sample k of the stream has the value k + 1. */
static void push(drel_context *ctx, int64_t samples) {
    const int64_t room = DREL_RING_SAMPLES - ctx->held;
    const int64_t fit = samples < room ? samples : room;
    for (int64_t i = 0; i < fit; ++i) {
        ctx->ring[(ctx->head + ctx->held + i) % DREL_RING_SAMPLES] = (float)(ctx->arrived + i + 1);
    }
    ctx->held += fit;
    ctx->arrived += samples;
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
        push(ctx, ctx->events[ctx->next++].samples);
    }
    const int64_t n = ctx->held < max ? ctx->held : max;
    const int64_t first = ctx->head + ctx->held - n; /* the newest n; older ones discarded */
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = ctx->ring[(first + i) % DREL_RING_SAMPLES];
    }
    if (n > 0 && ctx->log != NULL) {
        fprintf(ctx->log, "%.0f %lld\n", (double)dst[0], (long long)n);
        fflush(ctx->log);
    }
    ctx->head = (ctx->head + ctx->held) % DREL_RING_SAMPLES;
    ctx->held = 0;
    return (int32_t)n;
}

void drel_stop(drel_context *ctx) {
    (void)ctx;
}

void drel_destroy(drel_context *ctx) {
    if (ctx != NULL) {
        if (ctx->log != NULL) {
            fclose(ctx->log);
        }
        free(ctx->events);
        free(ctx->ring);
        free(ctx->error);
        free(ctx);
    }
}

const char *drel_last_error(const drel_context *ctx) {
    return ctx != NULL ? ctx->error : g_error;
}
