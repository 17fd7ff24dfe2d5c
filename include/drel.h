/*
 * drel — whole-system audio output capture, delivered as mono float32.
 *
 * The library captures the mix of everything the machine plays and hands it
 * to the host as mono 32-bit float samples at the output device's rate. It is
 * meant as the far-end reference for acoustic echo cancellation: the host
 * pulls the newest samples at its own pace, and anything older than what it
 * asks for is discarded in the same call.
 *
 * Backends: macOS 14.2+ (a Core Audio process tap inside a private aggregate
 * device), Linux (the default output's monitor on a PulseAudio-protocol
 * server such as PulseAudio or PipeWire) and Windows (WASAPI loopback capture
 * of the default render endpoint).
 *
 * The pull loop, in full:
 *
 *     drel_context *ctx = NULL;
 *     int32_t rate = 0;
 *     if (drel_create(NULL, &rate, NULL, &ctx) != DREL_OK) {
 *         fprintf(stderr, "drel: %s\n", drel_last_error(NULL));
 *         return 1;
 *     }
 *     if (drel_start(ctx) != DREL_OK) {
 *         fprintf(stderr, "drel: %s\n", drel_last_error(ctx));
 *         drel_destroy(ctx);
 *         return 1;
 *     }
 *     float frame[4800];                    // room for 100 ms at 48 kHz
 *     for (;;) {                            // every 10 ms, say
 *         int32_t n = drel_read_f32(ctx, frame, 4800);
 *         // n newest samples, oldest first; 0 when nothing new arrived
 *     }
 *     drel_stop(ctx);
 *     drel_destroy(ctx);
 *
 * Threads: every function runs on the caller's thread, and the caller
 * serialises the calls it makes on one handle. Creates on different threads
 * must be serialised too: the process-wide create error text has no lock.
 * Samples are produced on the platform's real-time audio thread and handed
 * over through a lock-free single-producer single-consumer ring of 32768
 * samples (about 0.68 s at 48 kHz) held inside the handle.
 *
 * Time line: while a capture is started, its samples advance at the rate
 * drel_create reported on the monotonic clock, whether or not the system
 * sends anything (Linux and Windows; on macOS, where the audio thread runs
 * without pause, see the exceptions below). Where it sends nothing (nothing
 * playing on Windows, a suspended sink on Linux, the output device
 * changing, the audio server restarting), silence of that length takes its
 * place, delivered somewhat behind real time (50 ms when the system says
 * nothing is coming, up to 500 ms in a pause it did not announce), and what
 * was owed comes at once when sound returns. Audio the system delivers
 * lands at its place, once; audio that arrives later than the silence
 * already handed out in its place is dropped, never the time. The one loss
 * the library cannot fill is a reader that falls a whole ring behind:
 * drel_read_f32 then returns all 32768 samples it holds, those that
 * followed its previous read, and the reader knows that what came after
 * them until this read is gone. drel_stop and drel_start begin a new time
 * line.
 *
 * Errors: functions return 0 or a positive count on success and a negative
 * DREL_ERR_* code on failure. Failures of the platform also leave a message,
 * read with drel_last_error(): the process-wide text for drel_create, the
 * handle's own text for drel_start. Running out of memory is DREL_ERR_FAILED
 * without a message; no C++ exception ever leaves the library. The library
 * never logs, never reads the environment or files, and never calls back
 * into the host.
 * A running capture that cannot record for now (its device held by another
 * application in exclusive mode, gone with no other to record, unable to
 * give the capture's rate) keeps its time with silence or, on macOS,
 * delivers nothing; drel_last_error(ctx) then says why, in the same
 * "<call> failed (OSStatus=...)" form. On every platform that message is
 * the latest cause, not a live status: it stays after the cause ends, until
 * the next message replaces it, and a cause that comes back is written
 * again.
 *
 * Exit: a process may exit with captures running, or destroy them from an
 * atexit handler or a global object's destructor, in any order.
 *
 * Linux: every call waits on the audio server at most once, for at most 3 s,
 * and never behind another capture's call. A capture follows the default
 * output and outlives a restart of the server: it reconnects by itself and
 * goes on at the rate drel_create reported. It lets an idle sink suspend
 * (PulseAudio's suspend-on-idle, a Bluetooth link going to sleep): the time
 * line goes on with silence, and what wakes the sink is heard whole. The
 * fork() child of a process that has made a capture cannot capture (PulseAudio's client library
 * refuses a forked client): there, calls on captures made before the fork
 * return at once without touching the parent's connections (drel_start
 * fails, drel_destroy frees the child's copy of the handle), even when the
 * fork caught another thread inside the library, and drel_create fails at
 * once with DREL_ERR_FAILED and the server status PA_ERR_FORKED ("Client
 * forked").
 *
 * Windows: the library initialises COM only on threads of its own, never on
 * the caller's. A capture follows the default output device (a new choice,
 * an unplugged device) at the rate drel_create reported, and keeps
 * delivering silence at that rate while Windows sends nothing: nothing
 * playing, no output device at all, or the device held by an exclusive-mode
 * application (drel_last_error(ctx) names the failing call in these last
 * two). drel_start succeeds in those cases too; drel_create needs an output
 * device, whose rate it reports.
 * Windows, DLL hosts: drel_stop and drel_destroy wait for the capture thread
 * to end, which Windows does not let happen while the loader lock is held.
 * So stop and destroy captures before FreeLibrary unloads the module that
 * calls them, never from its DllMain or from a global destructor that
 * FreeLibrary runs: there they would wait forever. At process exit Windows
 * ends the threads first, so the Exit rule above holds in DLLs too.
 *
 * macOS: a capture follows the default output device (a new choice, an
 * unplugged clock device, a new device rate): the library listens on a
 * dispatch queue of its own and rebuilds the capture behind the same handle
 * and ring, at the rate drel_create reported. Where that rate cannot hold
 * (a headset's call profile at 16 kHz, say), it delivers nothing until the
 * device returns to it, and drel_last_error(ctx) says why; there, and while
 * a rebuild runs, the time line does not advance. Without the
 * System Audio Recording permission every call succeeds and the capture is
 * exact zeros; no public call tells the two apart.
 */
#ifndef DREL_H
#define DREL_H

#include <stdint.h>

/* Windows: building drel.dll defines DREL_BUILDING; a host linking the
 * static library defines DREL_STATIC; a host using the DLL defines neither. */
#if defined(_WIN32) && defined(DREL_STATIC)
#define DREL_API
#elif defined(_WIN32) && defined(DREL_BUILDING)
#define DREL_API __declspec(dllexport)
#elif defined(_WIN32)
#define DREL_API __declspec(dllimport)
#elif defined(__GNUC__) || defined(__clang__)
#define DREL_API __attribute__((visibility("default")))
#else
#define DREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define DREL_OK 0                       /* success; for drel_read_f32: no sample available */
#define DREL_ERR_UNSUPPORTED_OS (-1)    /* the system cannot capture its output (macOS < 14.2) */
#define DREL_ERR_ILLEGAL_OPERATION (-2) /* the platform refused the tap or the device start */
#define DREL_ERR_FAILED (-4)            /* any other failure; see drel_last_error() */
#define DREL_ERR_INVALID_ARGUMENT (-6)  /* a required pointer is null or a count is not positive */

/* The ring's size in samples: the most one drel_read_f32 returns, and what a
 * reader that must not lose samples asks for. */
#define DREL_RING_SAMPLES 32768

/* One capture. Opaque: made by drel_create, freed by drel_destroy. */
typedef struct drel_context drel_context;

/*
 * drel_create — build a capture of the system output, stopped.
 *
 *   reserved         not read; pass NULL.
 *   out_sample_rate  may be NULL; on success receives the stream rate in Hz.
 *   out_channels     may be NULL; on success receives 1 (always mono).
 *   out_handle       required; receives the new handle on success and NULL on
 *                    every failure.
 *
 * Returns DREL_OK, or
 *   DREL_ERR_INVALID_ARGUMENT  out_handle is NULL (no text is written);
 *   DREL_ERR_UNSUPPORTED_OS    the system cannot tap its output;
 *   DREL_ERR_ILLEGAL_OPERATION the platform refused the process tap;
 *   DREL_ERR_FAILED            anything else (the handle allocation included).
 * A failure with a platform cause leaves its message in drel_last_error(NULL);
 * a success empties that text. A failure leaves nothing behind: every platform
 * object made on the way is released, and the outputs for rate and channels
 * are not written.
 *
 * Ownership: the caller owns the handle and releases it with drel_destroy.
 * Threads: any thread, but creates are serialised by the caller.
 * The handle's platform objects are private to the calling process.
 */
DREL_API int32_t drel_create(void *reserved, int32_t *out_sample_rate, int32_t *out_channels,
                             drel_context **out_handle);

/*
 * drel_start — start delivering audio into the handle's ring.
 *
 * Returns DREL_OK (also when already running, without asking the platform
 * again), DREL_ERR_INVALID_ARGUMENT for a NULL handle, or
 * DREL_ERR_ILLEGAL_OPERATION / DREL_ERR_FAILED when the platform refused to
 * start (or DREL_ERR_FAILED without a message when memory ran out); the
 * message then stays in drel_last_error(ctx) until the handle is destroyed (a
 * later successful start does not clear it). On macOS, DREL_ERR_FAILED also
 * when the output device changed to one this capture cannot follow; the
 * handle's text already says what.
 * Samples buffered before an earlier stop stay readable.
 * Threads: the caller's; not concurrently with other calls on this handle.
 */
DREL_API int32_t drel_start(drel_context *ctx);

/*
 * drel_read_f32 — take the newest samples.
 *
 *   ctx  the handle.
 *   dst  room for at least max floats.
 *   max  the largest number of samples wanted, > 0.
 *
 * Copies the newest min(available, max) samples to dst, oldest first, and
 * discards everything older in the same step: no backlog survives a read. To
 * keep every sample, read more often, or with a max larger than what arrives
 * between two reads. Returns the number of samples written (at most 32768),
 * 0 when none arrived since the last read (dst untouched), or
 * DREL_ERR_INVALID_ARGUMENT when ctx or dst is NULL or max <= 0 (nothing
 * touched). Works whether the capture is started or not.
 *
 * Threads: one reader at a time per handle; safe against the audio thread.
 * Real-time safe: never allocates, locks, waits or makes a system call.
 */
DREL_API int32_t drel_read_f32(drel_context *ctx, float *dst, int32_t max);

/*
 * drel_stop — stop delivering audio. Does nothing for a NULL handle or one
 * that is not running. Buffered samples stay readable. Reports nothing.
 * Once it returns, the audio thread no longer touches the handle.
 * Threads: the caller's; not concurrently with other calls on this handle.
 */
DREL_API void drel_stop(drel_context *ctx);

/*
 * drel_destroy — stop if running, release every platform object and free the
 * handle. NULL does nothing. The handle and its error text are invalid
 * afterwards. Must not run while another thread is inside drel_read_f32 on
 * the same handle.
 */
DREL_API void drel_destroy(drel_context *ctx);

/*
 * drel_last_error — the last message, never NULL.
 *
 * With a handle: that handle's own text (a failed drel_start, or why a
 * running capture cannot record: see Errors at the top), empty until one
 * fails; it never falls back to the process-wide text. A cause that has
 * ended leaves its message until the next one replaces it. With NULL: the
 * process-wide text of the last failed drel_create, emptied by a successful
 * one. The pointer stays valid for the handle's life (or the process's, for
 * NULL); the text changes when the next message is written there. Messages
 * that report a platform failure read "<call> failed (OSStatus=<signed
 * decimal>)", followed on Linux by ": " and the audio server's own name for
 * the error ("Connection refused", "Client forked"; libpulse's translation
 * where the host set a locale it has). Allocates nothing;
 * with a handle it may wait for a rebuild under way (macOS) to hand over its
 * message.
 */
DREL_API const char *drel_last_error(const drel_context *ctx);

#ifdef __cplusplus
}
#endif

#endif /* DREL_H */
