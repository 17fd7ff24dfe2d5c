/*
 * drel_align — hands an echo canceller a reference already aligned to the
 * microphone.
 *
 * The microphone hears what the machine plays later than the reference
 * capture delivers it (output buffering, the air, input buffering: tens to
 * hundreds of milliseconds) and on another clock (tens to hundreds of ppm
 * apart). A canceller with a short filter cannot bridge either. The aligner
 * takes the reference as drel_read_f32() returns it and the microphone frame
 * by frame, estimates the delay and the clock drift between them, and returns
 * for each microphone frame the reference frame aligned to it: the delay
 * removed and the drift compensated by fractional resampling.
 *
 * A live host, every 10 ms:
 *
 *     drel_aligner *al = NULL;
 *     if (drel_align_create(rate, 0, &al) != DREL_ALIGN_OK) { ... }
 *     const int32_t n = drel_align_frame_length(al);   // 10 ms of samples
 *     for (;;) {
 *         int32_t got = drel_read_f32(ctx, ref, max);   // whatever is new
 *         drel_align_push_reference(al, ref, got);
 *         read_microphone(mic, n);
 *         drel_align_process(al, mic, aligned);         // n samples each
 *         canceller(mic, aligned, out);
 *     }
 *     drel_align_destroy(al);
 *
 * Time: both signals are counted in samples. At the first
 * drel_align_process() call that finds any reference pushed, the newest
 * reference sample is taken as simultaneous with the newest microphone
 * sample (the end of that frame); from then on a reference sample's place is
 * its count, however the pushes are spaced, so the host may push in bursts,
 * and a capture that starts after the microphone costs nothing. Reference
 * gaps must be kept as time (drel's capture does: silence while nothing
 * plays, zeros for lost audio); a stretch of zeros is treated as silence,
 * and so are samples that are not finite (NaN, infinities).
 *
 * Estimation: continuous and causal (no look-ahead). The delay is found from
 * a generalised cross-correlation of the two signals at a low rate, refined
 * between samples, and tracked over time; the drift is first the slope of
 * the delay, then (after some 10 s of far-end sound) measured finely from how
 * the echo path between the aligned reference and the microphone moves, to a
 * tenth of a ppm within half a minute. The estimate holds through reference
 * silence, near-end speech and noise, and moves to a new delay only when the
 * signals agree on it for several estimates in a row (an output device
 * switch re-locks within about a second of far-end sound). Until the first
 * lock the aligned reference is silence.
 *
 * The aligned reference leads the echo by DREL_ALIGN_LEAD_MS, so that the
 * onset of the echo path falls inside the canceller's filter even when the
 * estimate locks on a strong early reflection.
 *
 * Threads: an aligner has no thread of its own and no lock. The caller
 * serialises all calls on one aligner (typically the audio thread makes
 * them all); different aligners are independent.
 *
 * Real time: drel_align_push_reference(), drel_align_process() and
 * drel_align_get_status() never allocate, lock, wait or make a system call.
 * drel_align_create() and drel_align_destroy() do and belong outside the
 * audio thread.
 *
 * Errors: functions return DREL_ALIGN_OK (0) or a positive count on success
 * and a negative DREL_ALIGN_ERR_* code on failure; a failed call changes
 * nothing. No C++ exception leaves the library; it never logs.
 */
#ifndef DREL_ALIGN_H
#define DREL_ALIGN_H

#include <stdint.h>

/* Windows: building the DLL defines DREL_ALIGN_BUILDING; a host linking the
 * static library defines DREL_ALIGN_STATIC; a host using the DLL neither. */
#if defined(_WIN32) && defined(DREL_ALIGN_STATIC)
#define DREL_ALIGN_API
#elif defined(_WIN32) && defined(DREL_ALIGN_BUILDING)
#define DREL_ALIGN_API __declspec(dllexport)
#elif defined(_WIN32)
#define DREL_ALIGN_API __declspec(dllimport)
#elif defined(__GNUC__) || defined(__clang__)
#define DREL_ALIGN_API __attribute__((visibility("default")))
#else
#define DREL_ALIGN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The same numbers as drel's own codes of the same meaning. */
#define DREL_ALIGN_OK 0
/* drel_align_create could not allocate its buffers. */
#define DREL_ALIGN_ERR_FAILED (-4)
/* A null pointer, a rate outside 8000..192000 Hz, a delay bound outside
 * 0..5000 ms, a negative count. */
#define DREL_ALIGN_ERR_INVALID_ARGUMENT (-6)

/* The largest delay searched when drel_align_create is given 0. */
#define DREL_ALIGN_DEFAULT_MAX_DELAY_MS 1000
/* How far the aligned reference runs ahead of the estimated echo. */
#define DREL_ALIGN_LEAD_MS 4

typedef struct drel_aligner drel_aligner;

/* What the aligner currently believes. */
typedef struct drel_align_status {
    /* The echo's delay behind the reference, in milliseconds, now. */
    double delay_ms;
    /* How much faster the reference's clock runs than the microphone's, in
     * parts per million (positive: the reference delivers more samples per
     * second of microphone). 0 until about 5 s of locked estimates. */
    double drift_ppm;
    /* 0 to 1: how clearly the last active estimate stood out from every
     * other delay. Holds its value through silence. */
    double confidence;
    /* 1 once the delay is known (the aligned output carries the reference),
     * 0 before. Stays 1 through silence and while a new delay is checked. */
    int32_t locked;
} drel_align_status;

/*
 * Creates an aligner for signals at `sample_rate` Hz (both the reference and
 * the microphone; 8000..192000) that searches delays from 0 to
 * `max_delay_ms` (0: DREL_ALIGN_DEFAULT_MAX_DELAY_MS; at most 5000).
 * On success stores the new aligner in *out (owned by the caller, released
 * with drel_align_destroy) and returns DREL_ALIGN_OK; on failure leaves *out
 * untouched. Allocates everything the aligner will ever use.
 */
DREL_ALIGN_API int32_t drel_align_create(int32_t sample_rate, int32_t max_delay_ms,
                                         drel_aligner **out);

/* Releases the aligner and everything it holds. NULL is a no-op. */
DREL_ALIGN_API void drel_align_destroy(drel_aligner *aligner);

/* Samples in one microphone frame: the rate / 100, rounded down (10 ms: 480
 * at 48 kHz, 220 at 22050 Hz). Returns DREL_ALIGN_ERR_INVALID_ARGUMENT for a
 * NULL aligner. */
DREL_ALIGN_API int32_t drel_align_frame_length(const drel_aligner *aligner);

/*
 * Appends `count` reference samples (mono float, as drel_read_f32 returns
 * them; the caller keeps ownership). Any count is fine, 0 included. The
 * aligner keeps the newest reference samples, enough for the delay bound
 * plus 2 s; a reference pushed further ahead of the microphone loses its
 * oldest samples. Returns DREL_ALIGN_OK.
 */
DREL_ALIGN_API int32_t drel_align_push_reference(drel_aligner *aligner, const float *samples,
                                                 int32_t count);

/*
 * Takes one microphone frame (drel_align_frame_length samples at `mic`) and
 * writes the reference aligned to it, the same number of samples, to
 * `aligned` (the two may not overlap). Reference samples not pushed yet,
 * and everything before the first lock, come out as silence. Push the
 * reference that has arrived before each frame: an echo the microphone hears
 * before its reference is pushed cannot be aligned.
 * Returns DREL_ALIGN_OK.
 */
DREL_ALIGN_API int32_t drel_align_process(drel_aligner *aligner, const float *mic, float *aligned);

/* Copies the current estimates to *out. Returns DREL_ALIGN_OK. */
DREL_ALIGN_API int32_t drel_align_get_status(const drel_aligner *aligner, drel_align_status *out);

#ifdef __cplusplus
}
#endif

#endif /* DREL_ALIGN_H */
