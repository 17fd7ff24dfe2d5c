// The Node-API binding: one JavaScript object per capture, over the six
// functions of the C library. The library does the work; this file turns
// result codes into exceptions and buffers into Float32Arrays.
#include <drel.h>

#include <napi.h>

#include <algorithm>
#include <string>

namespace {

// An Error carrying the library's result code and message.
Napi::Error drel_error(Napi::Env env, int32_t code, const char *message) {
    std::string text = message != nullptr && *message != '\0' ? message : "drel call failed";
    Napi::Error e = Napi::Error::New(env, text);
    e.Set("code", Napi::Number::New(env, code));
    e.Set("name", Napi::String::New(env, "DrelError"));
    return e;
}

class Capture : public Napi::ObjectWrap<Capture> {
  public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Capture",
                           {
                               InstanceMethod<&Capture::Start>("start"),
                               InstanceMethod<&Capture::Stop>("stop"),
                               InstanceMethod<&Capture::Close>("close"),
                               InstanceMethod<&Capture::ReadInto>("readInto"),
                               InstanceAccessor<&Capture::SampleRate>("sampleRate"),
                               InstanceAccessor<&Capture::Channels>("channels"),
                               InstanceAccessor<&Capture::Closed>("closed"),
                               InstanceAccessor<&Capture::Started>("started"),
                           });
    }

    explicit Capture(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Capture>(info) {
        int32_t rate = 0, channels = 0;
        drel_context *ctx = nullptr;
        const int32_t code = drel_create(nullptr, &rate, &channels, &ctx);
        if (code != DREL_OK) {
            throw drel_error(info.Env(), code, drel_last_error(nullptr));
        }
        ctx_ = ctx;
        rate_ = rate;
        channels_ = channels;
    }

    // Collected without close(): released here, on the JavaScript thread.
    ~Capture() override { drel_destroy(ctx_); }

  private:
    drel_context *live(Napi::Env env) const {
        if (ctx_ == nullptr) {
            throw Napi::Error::New(env, "the capture is closed");
        }
        return ctx_;
    }

    Napi::Value Start(const Napi::CallbackInfo &info) {
        drel_context *ctx = live(info.Env());
        const int32_t code = drel_start(ctx);
        if (code != DREL_OK) {
            throw drel_error(info.Env(), code, drel_last_error(ctx));
        }
        started_ = true;
        return info.Env().Undefined();
    }

    Napi::Value Stop(const Napi::CallbackInfo &info) {
        drel_stop(ctx_); // null (closed) is fine
        started_ = false;
        return info.Env().Undefined();
    }

    Napi::Value Close(const Napi::CallbackInfo &info) {
        drel_destroy(ctx_);
        ctx_ = nullptr;
        started_ = false;
        return info.Env().Undefined();
    }

    // readInto(Float32Array) -> number of samples written from its start.
    Napi::Value ReadInto(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        if (info.Length() < 1 || !info[0].IsTypedArray() ||
            info[0].As<Napi::TypedArray>().TypedArrayType() != napi_float32_array) {
            throw Napi::TypeError::New(env, "readInto takes a Float32Array");
        }
        auto out = info[0].As<Napi::Float32Array>();
        if (out.ElementLength() == 0) {
            throw Napi::RangeError::New(env, "the Float32Array must have room for a sample");
        }
        const auto max = static_cast<int32_t>(std::min<size_t>(out.ElementLength(), 0x7FFFFFFF));
        const int32_t n = drel_read_f32(live(env), out.Data(), max);
        if (n < 0) {
            throw drel_error(env, n, "");
        }
        return Napi::Number::New(env, n);
    }

    Napi::Value SampleRate(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), rate_);
    }
    Napi::Value Channels(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), channels_);
    }
    Napi::Value Closed(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), ctx_ == nullptr);
    }
    Napi::Value Started(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), started_);
    }

    drel_context *ctx_ = nullptr;
    int32_t rate_ = 0;
    int32_t channels_ = 0;
    bool started_ = false;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports.Set("Capture", Capture::Define(env));
    return exports;
}

} // namespace

NODE_API_MODULE(drel, Init)
