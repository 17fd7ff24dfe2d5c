// The Node-API binding of drel_align: one JavaScript object per aligner.
// The library does the work; this file checks Float32Arrays and turns result
// codes into exceptions.
#include "aligner.h"

#include <drel_align.h>

#include <string>

namespace drel_node {
namespace {

// Gives JavaScript an object that owns one drel_aligner through al_. The constructor creates the
// handle and caches the rate and frame length; pushReference then feeds it reference samples, and
// processInto hands over one microphone frame and has the caller's output array filled. Those two
// and status reach the handle through live(), which throws once close() has cleared it, while
// sampleRate, frameLength and closed still answer. Wrong array types and sizes throw before the
// library sees a pointer.
class Aligner : public Napi::ObjectWrap<Aligner> {
  public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Aligner",
                           {
                               InstanceMethod<&Aligner::PushReference>("pushReference"),
                               InstanceMethod<&Aligner::ProcessInto>("processInto"),
                               InstanceMethod<&Aligner::Close>("close"),
                               InstanceAccessor<&Aligner::SampleRate>("sampleRate"),
                               InstanceAccessor<&Aligner::FrameLength>("frameLength"),
                               InstanceAccessor<&Aligner::Closed>("closed"),
                               InstanceAccessor<&Aligner::Status>("status"),
                           });
    }

    // new Aligner(sampleRate, maxDelayMs = 0)
    explicit Aligner(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Aligner>(info) {
        Napi::Env env = info.Env();
        // An explicit undefined counts as leaving the delay out; null does not and is refused.
        if (info.Length() < 1 || !info[0].IsNumber() ||
            (info.Length() > 1 && !info[1].IsNumber() && !info[1].IsUndefined())) {
            throw Napi::TypeError::New(env, "new Aligner(sampleRate, maxDelayMs = 0)");
        }
        // Int32Value drops a fraction, so 44100.9 becomes 44100, and turns NaN into 0, which the
        // range check in drel_align_create refuses.
        const int32_t rate = info[0].As<Napi::Number>().Int32Value();
        const int32_t max_delay =
            info.Length() > 1 && info[1].IsNumber() ? info[1].As<Napi::Number>().Int32Value() : 0;
        drel_aligner *al = nullptr;
        const int32_t code = drel_align_create(rate, max_delay, &al);
        if (code != DREL_ALIGN_OK) {
            Napi::Error e =
                Napi::RangeError::New(env, "drel_align_create refused " + std::to_string(rate) +
                                               " Hz, " + std::to_string(max_delay) + " ms");
            // Bad arguments and a failed construction both arrive as a RangeError; the code
            // property tells them apart.
            e.Set("code", Napi::Number::New(env, code));
            throw e;
        }
        // Set only after success: ~Aligner does not run when this constructor throws, and at that
        // point there is no handle to free.
        al_ = al;
        rate_ = rate;
        frame_ = drel_align_frame_length(al);
    }

    // After close() the pointer is null and destroying it does nothing, so the handle is freed
    // once.
    ~Aligner() override { drel_align_destroy(al_); }

  private:
    drel_aligner *live(Napi::Env env) const {
        if (al_ == nullptr) {
            throw Napi::Error::New(env, "the aligner is closed");
        }
        return al_;
    }

    static Napi::Float32Array floats(const Napi::CallbackInfo &info, size_t i, const char *what) {
        if (info.Length() <= i || !info[i].IsTypedArray() ||
            info[i].As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
            throw Napi::TypeError::New(info.Env(), std::string(what) + " must be a Float32Array");
        }
        return info[i].As<Napi::Float32Array>();
    }

    Napi::Value PushReference(const Napi::CallbackInfo &info) {
        auto ref = floats(info, 0, "the reference");
        // The C call counts in int32_t; a longer array would be narrowed to a wrong, possibly
        // negative count.
        if (ref.ElementLength() > 0x7FFFFFFF) {
            throw Napi::RangeError::New(info.Env(), "push at most 2^31 - 1 samples at once");
        }
        drel_align_push_reference(live(info.Env()), ref.Data(),
                                  static_cast<int32_t>(ref.ElementLength()));
        return info.Env().Undefined();
    }

    // processInto(mic, out): one frame of each, frameLength samples.
    Napi::Value ProcessInto(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        auto mic = floats(info, 0, "the microphone frame");
        auto out = floats(info, 1, "the output");
        const auto n = static_cast<size_t>(frame_);
        // The library gets bare pointers and handles a whole frame, so both lengths must match
        // exactly: 480 samples at 48000 Hz.
        if (mic.ElementLength() != n || out.ElementLength() != n) {
            throw Napi::RangeError::New(env, "a frame is " + std::to_string(frame_) + " samples");
        }
        // Offsets compare only within one buffer. The ranges are half-open, so neighbours pass:
        // with 480 samples, a microphone frame at byte 0 and an output at byte 1920 do not
        // overlap.
        if (mic.ArrayBuffer() == out.ArrayBuffer() &&
            mic.ByteOffset() < out.ByteOffset() + n * sizeof(float) &&
            out.ByteOffset() < mic.ByteOffset() + n * sizeof(float)) {
            throw Napi::RangeError::New(env, "the microphone frame and the output overlap");
        }
        drel_align_process(live(env), mic.Data(), out.Data());
        return out;
    }

    Napi::Value Close(const Napi::CallbackInfo &info) {
        drel_align_destroy(al_);
        // Clearing the pointer makes live() throw from here on and a second close() harmless.
        al_ = nullptr;
        return info.Env().Undefined();
    }

    Napi::Value SampleRate(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), rate_);
    }
    Napi::Value FrameLength(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), frame_);
    }
    Napi::Value Closed(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), al_ == nullptr);
    }
    // { delayMs, driftPpm, confidence, locked }
    Napi::Value Status(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        // Zeroed first, so each field has a defined value whatever the call writes.
        drel_align_status st{};
        drel_align_get_status(live(env), &st);
        Napi::Object o = Napi::Object::New(env);
        o.Set("delayMs", Napi::Number::New(env, st.delay_ms));
        o.Set("driftPpm", Napi::Number::New(env, st.drift_ppm));
        o.Set("confidence", Napi::Number::New(env, st.confidence));
        o.Set("locked", Napi::Boolean::New(env, st.locked != 0));
        return o;
    }

    drel_aligner *al_ = nullptr;
    int32_t rate_ = 0;
    int32_t frame_ = 0;
};

} // namespace

// The class sits in an unnamed namespace, so other files can reach it only through this function.
Napi::Function define_aligner(Napi::Env env) {
    return Aligner::Define(env);
}

} // namespace drel_node
