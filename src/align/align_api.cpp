// The C interface: argument checks, and no exception past this file.
#include "aligner.h"

#include <drel_align.h>

#include <new>

// Wraps the C++ aligner in an opaque handle that the caller creates, uses and must destroy. Each
// call checks its pointers and counts, then forwards to impl. Only creation has a catch, since the
// constructor is where the aligner allocates.
struct drel_aligner {
    drel::align::Aligner impl;
};

extern "C" {

DREL_ALIGN_API int32_t drel_align_create(int32_t sample_rate, int32_t max_delay_ms,
                                         drel_aligner **out) {
    if (out == nullptr || sample_rate < 8000 || sample_rate > 192000 || max_delay_ms < 0 ||
        max_delay_ms > 5000) {
        return DREL_ALIGN_ERR_INVALID_ARGUMENT;
    }
    // The aligner is built directly inside the new handle, without a copy or move. If construction
    // throws, new releases the memory and *out keeps its old value.
    try {
        *out = new drel_aligner{drel::align::Aligner(
            sample_rate, max_delay_ms == 0 ? DREL_ALIGN_DEFAULT_MAX_DELAY_MS : max_delay_ms)};
        return DREL_ALIGN_OK;
    } catch (...) {
        return DREL_ALIGN_ERR_FAILED;
    }
}

DREL_ALIGN_API void drel_align_destroy(drel_aligner *aligner) {
    delete aligner;
}

DREL_ALIGN_API int32_t drel_align_frame_length(const drel_aligner *aligner) {
    return aligner == nullptr ? DREL_ALIGN_ERR_INVALID_ARGUMENT
                              : static_cast<int32_t>(aligner->impl.frame());
}

DREL_ALIGN_API int32_t drel_align_push_reference(drel_aligner *aligner, const float *samples,
                                                 int32_t count) {
    // A null pointer is fine for an empty push. Negative counts must stop here, because the cast
    // to size_t would turn -1 into a huge length.
    if (aligner == nullptr || count < 0 || (samples == nullptr && count > 0)) {
        return DREL_ALIGN_ERR_INVALID_ARGUMENT;
    }
    aligner->impl.push_reference(samples, static_cast<std::size_t>(count));
    return DREL_ALIGN_OK;
}

// Both buffers must hold drel_align_frame_length samples, as no length is passed to check. The
// output is silence until the tracker locks.
DREL_ALIGN_API int32_t drel_align_process(drel_aligner *aligner, const float *mic, float *aligned) {
    if (aligner == nullptr || mic == nullptr || aligned == nullptr) {
        return DREL_ALIGN_ERR_INVALID_ARGUMENT;
    }
    aligner->impl.process(mic, aligned);
    return DREL_ALIGN_OK;
}

DREL_ALIGN_API int32_t drel_align_get_status(const drel_aligner *aligner, drel_align_status *out) {
    if (aligner == nullptr || out == nullptr) {
        return DREL_ALIGN_ERR_INVALID_ARGUMENT;
    }
    // Delay and drift stay 0 until locked is set; confidence is filled in either way.
    const drel::align::Status s = aligner->impl.status();
    out->delay_ms = s.delay_ms;
    out->drift_ppm = s.drift_ppm;
    out->confidence = s.confidence;
    out->locked = s.locked ? 1 : 0;
    return DREL_ALIGN_OK;
}

} // extern "C"
