// The Node-API binding: one JavaScript object per capture, over the six
// functions of the C library. The library does the work; this file turns
// result codes into DrelErrors, runs the calls that may wait on the audio
// server (create, start) on a worker thread when asked to, and tells V8 what
// a capture costs so that forgotten ones are collected.
#include <drel.h>

#include <napi.h>

#ifdef DREL_NODE_ALIGNER
#include "aligner.h"
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// What V8 is told one capture costs beyond its small JavaScript object. It
// holds about 250 KB here (the ring of DREL_RING_SAMPLES floats, the server connection's thread and
// buffers), but also one of the few connections an audio server accepts
// (PulseAudio: 64 in all): weighted so that V8 collects forgotten captures
// long before a server refuses new ones.
constexpr int64_t kCaptureBytes = 4 << 20;

// The library wants creates serialised, and the text of a failed one read
// before the next create writes it. Held by worker threads too.
std::mutex g_create_mutex;

struct Made {
    drel_context *ctx = nullptr;
    int32_t rate = 0;
    int32_t channels = 0;
    int32_t code = DREL_OK;
    std::string message;
};

Made create_capture() {
    Made m;
    std::lock_guard lock(g_create_mutex);
    m.code = drel_create(nullptr, &m.rate, &m.channels, &m.ctx);
    if (m.code != DREL_OK) {
        m.message = drel_last_error(nullptr);
    }
    return m;
}

struct AddonData {
    Napi::FunctionReference error_class; // index.js's DrelError
};

// A DrelError (index.js) with the library's result code and message.
Napi::Error drel_error(Napi::Env env, int32_t code, const std::string &message) {
    const std::string text = message.empty() ? "drel call failed" : message;
    auto *data = env.GetInstanceData<AddonData>();
    if (data == nullptr || data->error_class.IsEmpty()) {
        Napi::Error e = Napi::Error::New(env, text);
        e.Set("errno", Napi::Number::New(env, code));
        return e;
    }
    Napi::Object e =
        data->error_class.New({Napi::String::New(env, text), Napi::Number::New(env, code)});
    return Napi::Error(env, e);
}

class Capture;

// A capture made on a worker thread, waiting for its JavaScript object;
// destroyed with the External that carries it when nobody takes it.
void drop_made(Napi::Env, Made *made) {
    drel_destroy(made->ctx);
    delete made;
}

class OpenWorker : public Napi::AsyncWorker {
  public:
    explicit OpenWorker(Napi::Env env)
        : Napi::AsyncWorker(env, "drel.open"), deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise promise() const { return deferred_.Promise(); }
    void Execute() override { made_ = create_capture(); }
    void OnOK() override {
        Napi::Env env = Env();
        if (made_.code != DREL_OK) {
            deferred_.Reject(drel_error(env, made_.code, made_.message).Value());
            return;
        }
        deferred_.Resolve(Napi::External<Made>::New(env, new Made(made_), drop_made));
    }

  private:
    Napi::Promise::Deferred deferred_;
    Made made_;
};

class Capture : public Napi::ObjectWrap<Capture> {
  public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Capture",
                           {
                               InstanceMethod<&Capture::StartSync>("startSync"),
                               InstanceMethod<&Capture::StartAsync>("_startAsync"),
                               InstanceMethod<&Capture::Stop>("stop"),
                               InstanceMethod<&Capture::Close>("close"),
                               InstanceMethod<&Capture::ReadInto>("readInto"),
                               InstanceMethod<&Capture::LastError>("_lastError"),
                               InstanceAccessor<&Capture::SampleRate>("sampleRate"),
                               InstanceAccessor<&Capture::Channels>("channels"),
                               InstanceAccessor<&Capture::Closed>("closed"),
                               InstanceAccessor<&Capture::Started>("started"),
                           });
    }

    // new Capture() creates on this thread; given the External of a capture
    // made on a worker thread (Capture.open()), it takes that one.
    explicit Capture(const Napi::CallbackInfo &info) : Napi::ObjectWrap<Capture>(info) {
        Made made;
        if (info.Length() > 0 && info[0].IsExternal()) {
            Made *given = info[0].As<Napi::External<Made>>().Data();
            if (given->ctx == nullptr) {
                throw Napi::Error::New(info.Env(), "this capture was taken already");
            }
            made = *given;
            given->ctx = nullptr;
        } else {
            made = create_capture();
            if (made.code != DREL_OK) {
                throw drel_error(info.Env(), made.code, made.message);
            }
        }
        ctx_ = made.ctx;
        rate_ = made.rate;
        channels_ = made.channels;
        Napi::MemoryManagement::AdjustExternalMemory(info.Env(), kCaptureBytes);
    }

    // Collected without close(): released here, on the JavaScript thread.
    // A start under way holds a reference, so none is running now.
    ~Capture() override {
        if (ctx_ != nullptr) {
            drel_destroy(ctx_);
            Napi::MemoryManagement::AdjustExternalMemory(Env(), -kCaptureBytes);
        }
    }

  private:
    class StartWorker;

    drel_context *live(Napi::Env env) const {
        if (ctx_ == nullptr || closing_) {
            throw Napi::Error::New(env, "the capture is closed");
        }
        return ctx_;
    }

    void release(Napi::Env env) {
        if (ctx_ != nullptr) {
            drel_destroy(ctx_);
            ctx_ = nullptr;
            Napi::MemoryManagement::AdjustExternalMemory(env, -kCaptureBytes);
        }
        started_ = false;
    }

    Napi::Value StartSync(const Napi::CallbackInfo &info) {
        drel_context *ctx = live(info.Env());
        if (starting_) {
            throw Napi::Error::New(info.Env(), "a start() is under way");
        }
        const int32_t code = drel_start(ctx);
        if (code != DREL_OK) {
            throw drel_error(info.Env(), code, drel_last_error(ctx));
        }
        started_ = true;
        return info.Env().Undefined();
    }

    Napi::Value StartAsync(const Napi::CallbackInfo &info);

    Napi::Value Stop(const Napi::CallbackInfo &info) {
        if (starting_) {
            stop_after_start_ = true;
        } else if (ctx_ != nullptr) {
            drel_stop(ctx_);
        }
        started_ = false;
        return info.Env().Undefined();
    }

    Napi::Value Close(const Napi::CallbackInfo &info) {
        if (starting_) {
            closing_ = true; // the worker's handle: released when it is done
        } else {
            release(info.Env());
        }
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
        drel_context *ctx = live(env);
        if (starting_) {
            return Napi::Number::New(env, 0); // the worker has the handle for a moment
        }
        const auto max = static_cast<int32_t>(std::min<size_t>(out.ElementLength(), 0x7FFFFFFF));
        const int32_t n = drel_read_f32(ctx, out.Data(), max);
        if (n < 0) {
            throw drel_error(env, n, "");
        }
        return Napi::Number::New(env, n);
    }

    // The library's text for this capture ("" while a start has the handle).
    Napi::Value LastError(const Napi::CallbackInfo &info) {
        drel_context *ctx = live(info.Env());
        return Napi::String::New(info.Env(), starting_ ? "" : drel_last_error(ctx));
    }

    Napi::Value SampleRate(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), rate_);
    }
    Napi::Value Channels(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), channels_);
    }
    Napi::Value Closed(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), ctx_ == nullptr || closing_);
    }
    Napi::Value Started(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), started_);
    }

    // Every field is touched on the JavaScript thread only, but ctx_ by the
    // start worker while starting_ holds: then the other calls leave it be.
    drel_context *ctx_ = nullptr;
    int32_t rate_ = 0;
    int32_t channels_ = 0;
    bool started_ = false;
    bool starting_ = false;
    bool stop_after_start_ = false;
    bool closing_ = false;
};

class Capture::StartWorker : public Napi::AsyncWorker {
  public:
    StartWorker(Napi::Env env, Capture *capture, Napi::Object self)
        : Napi::AsyncWorker(env, "drel.start"), deferred_(Napi::Promise::Deferred::New(env)),
          capture_(capture), ctx_(capture->ctx_), self_(Napi::Persistent(self)) {}
    Napi::Promise promise() const { return deferred_.Promise(); }
    void Execute() override {
        code_ = drel_start(ctx_);
        if (code_ != DREL_OK) {
            message_ = drel_last_error(ctx_);
        }
    }
    void OnOK() override {
        Napi::Env env = Env();
        Capture &c = *capture_;
        c.starting_ = false;
        if (c.closing_) {
            c.closing_ = false;
            c.release(env);
            deferred_.Reject(
                Napi::Error::New(env, "the capture was closed while starting").Value());
            return;
        }
        if (code_ != DREL_OK) {
            deferred_.Reject(drel_error(env, code_, message_).Value());
            return;
        }
        c.started_ = !c.stop_after_start_;
        if (c.stop_after_start_) {
            drel_stop(ctx_);
        }
        c.stop_after_start_ = false;
        deferred_.Resolve(env.Undefined());
    }

  private:
    Napi::Promise::Deferred deferred_;
    Capture *capture_;
    drel_context *ctx_;
    Napi::ObjectReference self_; // keeps the capture from collection meanwhile
    int32_t code_ = DREL_OK;
    std::string message_;
};

Napi::Value Capture::StartAsync(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    live(env);
    if (started_ && !starting_) {
        auto done = Napi::Promise::Deferred::New(env);
        done.Resolve(env.Undefined());
        return done.Promise();
    }
    if (starting_) {
        throw Napi::Error::New(env, "a start() is under way");
    }
    auto *worker = new StartWorker(env, this, info.This().As<Napi::Object>());
    starting_ = true;
    stop_after_start_ = false;
    worker->Queue();
    return worker->promise();
}

Napi::Value Open(const Napi::CallbackInfo &info) {
    auto *worker = new OpenWorker(info.Env());
    worker->Queue();
    return worker->promise();
}

Napi::Value SetErrorClass(const Napi::CallbackInfo &info) {
    if (info.Length() < 1 || !info[0].IsFunction()) {
        throw Napi::TypeError::New(info.Env(), "setErrorClass takes a class");
    }
    info.Env().GetInstanceData<AddonData>()->error_class =
        Napi::Persistent(info[0].As<Napi::Function>());
    return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    env.SetInstanceData(new AddonData);
    exports.Set("Capture", Capture::Define(env));
    exports.Set("open", Napi::Function::New(env, Open, "open"));
    exports.Set("setErrorClass", Napi::Function::New(env, SetErrorClass, "setErrorClass"));
    exports.Set("RING_SAMPLES", Napi::Number::New(env, DREL_RING_SAMPLES));
#ifdef DREL_NODE_ALIGNER
    exports.Set("Aligner", drel_node::define_aligner(env));
#endif
    return exports;
}

} // namespace

NODE_API_MODULE(drel, Init)
