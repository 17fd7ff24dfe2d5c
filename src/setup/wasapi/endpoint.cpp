#include "setup/wasapi/endpoint.h"

#include "setup/wasapi/packet_timing.h"
#include "setup/wasapi/statuses.h"

// clang-format off
#include <windows.h>
#include <audioclient.h>
#include <avrt.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
// clang-format on

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace drel::wasapi {
namespace {

// Holds one reference to a COM object and releases it.
template <class T> class Com {
  public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    T *operator->() const { return p_; }
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T **put() {
        reset();
        return &p_;
    }
    void **put_void() { return reinterpret_cast<void **>(put()); }
    void reset() {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }

  private:
    T *p_ = nullptr;
};

// Memory COM handed out with CoTaskMemAlloc.
template <class T> struct TaskMem {
    T *p = nullptr;
    ~TaskMem() { CoTaskMemFree(p); }
};

// This thread's own multithreaded apartment, for as long as the scope lives.
struct ComApartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComApartment() {
        if (SUCCEEDED(hr)) {
            CoUninitialize();
        }
    }
};

std::string utf8(const wchar_t *text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

HRESULT default_render_endpoint(IMMDeviceEnumerator *enumerator, Com<IMMDevice> *device) {
    return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device->put());
}

HRESULT make_enumerator(Com<IMMDeviceEnumerator> *out) {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                            __uuidof(IMMDeviceEnumerator), out->put_void());
}

// What a mix format's samples are; false when it is none the library reads.
bool encoding_of(const WAVEFORMATEX &f, SampleEncoding *out) {
    WORD tag = f.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
        const auto &x = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(f);
        if (IsEqualGUID(x.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
            tag = WAVE_FORMAT_IEEE_FLOAT;
        } else if (IsEqualGUID(x.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            tag = WAVE_FORMAT_PCM;
        } else {
            return false;
        }
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && f.wBitsPerSample == 32) {
        *out = SampleEncoding::Float32;
    } else if (tag == WAVE_FORMAT_PCM && f.wBitsPerSample == 16) {
        *out = SampleEncoding::Int16;
    } else if (tag == WAVE_FORMAT_PCM && f.wBitsPerSample == 24) {
        *out = SampleEncoding::Int24;
    } else if (tag == WAVE_FORMAT_PCM && f.wBitsPerSample == 32) {
        *out = SampleEncoding::Int32; // 24 valid bits in 32 read the same way
    } else {
        return false;
    }
    return f.nChannels > 0 && f.nBlockAlign == f.nChannels * bytes_per_sample(*out);
}

// Asks a client not yet initialised for loopback after volume and mute: what
// the speakers play, which is what a microphone hears. False where the
// system does not offer the option.
bool tap_after_volume(IAudioClient *client) {
    Com<IAudioClient2> client2;
    if (FAILED(client->QueryInterface(__uuidof(IAudioClient2), client2.put_void()))) {
        return false;
    }
    AudioClientProperties properties{};
    properties.cbSize = sizeof properties;
    properties.bIsOffload = FALSE;
    properties.eCategory = AudioCategory_Other;
    // AUDCLNT_STREAMOPTIONS_POST_VOLUME_LOOPBACK: newer than some SDKs'
    // headers, whose enumeration cannot even hold the value; set as bits.
    const UINT32 post_volume_loopback = 0x8;
    static_assert(sizeof properties.Options == sizeof post_volume_loopback);
    std::memcpy(&properties.Options, &post_volume_loopback, sizeof post_volume_loopback);
    return SUCCEEDED(client2->SetClientProperties(&properties));
}

// Tells the capture thread when the user picks another default output, by
// an event of its own. Microsoft documents that registering and
// unregistering take no reference, and not whether unregistering waits for
// a notification already under way on the system's thread. So the owner
// unregisters before it lets go, the event lives as long as the object, and
// each notification holds a reference while it runs: whichever lets go last
// closes the event and frees the object. Only the instant between the
// system's call and the notification's first step rests on unregistering.
class DefaultChangeListener final : public IMMNotificationClient {
  public:
    // Null when the event cannot be made.
    static DefaultChangeListener *make() {
        const HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (changed == nullptr) {
            return nullptr;
        }
        auto *listener = new (std::nothrow) DefaultChangeListener(changed);
        if (listener == nullptr) {
            CloseHandle(changed);
        }
        return listener;
    }

    // Signalled on each change of the default render endpoint; valid while
    // the caller holds a reference.
    HANDLE changed() const { return changed_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override {
        if (IsEqualIID(iid, __uuidof(IUnknown)) ||
            IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
            AddRef();
            *out = static_cast<IMMNotificationClient *>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        AddRef(); // the owner's release waits for this notification to end
        if (flow == eRender && role == eConsole) {
            SetEvent(changed_);
        }
        Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
        return S_OK;
    }

  private:
    explicit DefaultChangeListener(HANDLE changed) : changed_(changed) {}
    ~DefaultChangeListener() { CloseHandle(changed_); }
    std::atomic<ULONG> refs_{1};
    const HANDLE changed_;
};

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, newer than some SDKs' headers.
constexpr DWORD kHighResolutionTimer = 0x2;

// The default render endpoint's loopback stream, polled, for the capture loop.
class LoopbackEndpoint final : public Endpoint {
  public:
    explicit LoopbackEndpoint(HANDLE stop) : stop_(stop) {
        QueryPerformanceFrequency(&frequency_);
        // The loop's looks, on time: a plain wait's timeout, and a plain
        // timer, end on the system's timer tick (15.6 ms unless some
        // application asked for finer), a high-resolution timer (Windows 10
        // 1803 on) when asked.
        look_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
        if (look_ == nullptr) {
            look_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);
        }
    }
    ~LoopbackEndpoint() override {
        // No new notification once unregistered; one under way holds its
        // own reference, so this release may leave the listener and its
        // event to it.
        if (registered_) {
            enumerator_->UnregisterEndpointNotificationCallback(listener_);
        }
        if (listener_ != nullptr) {
            listener_->Release();
        }
        close();
        enumerator_.reset();
        if (look_ != nullptr) {
            CloseHandle(look_);
        }
    }
    LoopbackEndpoint(const LoopbackEndpoint &) = delete;
    LoopbackEndpoint &operator=(const LoopbackEndpoint &) = delete;

    HRESULT prepare() {
        listener_ = DefaultChangeListener::make();
        if (listener_ == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = make_enumerator(&enumerator_);
        if (FAILED(hr)) {
            return hr;
        }
        // Unregistered, the capture still works: it moves when the endpoint
        // fails, and the event is simply never signalled.
        registered_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(listener_));
        return S_OK;
    }

    OSStatus open(std::uint32_t rate, StreamFormat *format, const char **failed_call) override {
        const HRESULT hr = open_stream(rate, format, failed_call);
        if (FAILED(hr)) {
            close();
        }
        return status_of(hr);
    }

    void close() override {
        trail_ = {};
        last_empty_ = 0;
        if (client_) {
            client_->Stop();
        }
        capture_.reset();
        client_.reset();
    }

    Wake wait(std::uint32_t timeout_ms) override {
        const HANDLE events[] = {stop_, listener_->changed(), look_};
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000; // relative, 100 ns units
        const bool timed =
            look_ != nullptr && SetWaitableTimer(look_, &due, 0, nullptr, nullptr, FALSE) != 0;
        switch (
            WaitForMultipleObjects(timed ? 3 : 2, events, FALSE, timed ? INFINITE : timeout_ms)) {
        case WAIT_OBJECT_0: return Wake::Stop;
        case WAIT_OBJECT_0 + 1: return Wake::DefaultChanged;
        case WAIT_OBJECT_0 + 2:
        case WAIT_TIMEOUT: return Wake::Timeout;
        default:
            // The handles are ours and valid; should waiting fail anyway,
            // stopping beats spinning.
            return Wake::Stop;
        }
    }

    OSStatus next(Packet *packet) override {
        UINT32 size = 0;
        HRESULT hr = capture_->GetNextPacketSize(&size);
        if (FAILED(hr)) {
            return status_of(hr);
        }
        if (size == 0) {
            last_empty_ = now();
            return 0;
        }
        // What is waiting, this packet's frames included (Windows counts this
        // packet only, Wine everything): it was captured at least that long
        // ago.
        UINT32 queued = 0;
        if (FAILED(client_->GetCurrentPadding(&queued))) {
            queued = 0;
        }
        BYTE *data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0;
        UINT64 qpc = 0; // in 100 ns units
        hr = capture_->GetBuffer(&data, &frames, &flags, &position, &qpc);
        if (FAILED(hr)) {
            return status_of(hr);
        }
        if (hr == AUDCLNT_S_BUFFER_EMPTY) {
            last_empty_ = now();
            return 0;
        }
        if (frames == 0) {
            capture_->ReleaseBuffer(0); // a buffer that was handed out goes back
            return 0;
        }
        PacketFacts facts;
        facts.frames = frames;
        facts.discontinuity = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
        facts.timestamp_error = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0;
        facts.position = position;
        facts.stamp = static_cast<double>(qpc) * 1e-7;
        facts.now = now();
        facts.queued = queued;
        facts.last_empty = last_empty_;
        const PacketTiming timing = time_packet(facts, trail_, rate_, CaptureLoop::kFillMargin);
        trail_ = timing.trail;
        packet->data = data;
        packet->frames = frames;
        packet->silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        packet->continuous = timing.continuous;
        packet->time = timing.time;
        return 0;
    }

    void release(std::uint32_t frames) override { capture_->ReleaseBuffer(frames); }

    bool records_default() override {
        Com<IMMDevice> device;
        TaskMem<wchar_t> id;
        return client_ && SUCCEEDED(default_render_endpoint(enumerator_.get(), &device)) &&
               SUCCEEDED(device->GetId(&id.p)) && open_id_ == id.p;
    }

    double now() override {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        return static_cast<double>(t.QuadPart) / static_cast<double>(frequency_.QuadPart);
    }

  private:
    // Shared-mode loopback, asking the engine for float32 at the capture's
    // rate (it converts); an engine that refuses gets its own mix format.
    // `*call` names each call before it is made: on failure, the one that
    // failed.
    HRESULT open_stream(std::uint32_t rate, StreamFormat *format, const char **call) {
        Com<IMMDevice> device;
        *call = "IMMDeviceEnumerator::GetDefaultAudioEndpoint";
        HRESULT hr = default_render_endpoint(enumerator_.get(), &device);
        if (FAILED(hr)) {
            return hr;
        }
        TaskMem<wchar_t> id;
        *call = "IMMDevice::GetId";
        hr = device->GetId(&id.p);
        if (FAILED(hr)) {
            return hr;
        }
        open_id_ = id.p;
        *call = "IMMDevice::Activate";
        hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.put_void());
        if (FAILED(hr)) {
            return hr;
        }
        TaskMem<WAVEFORMATEX> mix;
        *call = "IAudioClient::GetMixFormat";
        hr = client_->GetMixFormat(&mix.p);
        if (FAILED(hr)) {
            return hr;
        }
        // A second, in 100 ns units: the capture thread may fall that far
        // behind without losing a packet. Polled, not event-driven: a shared
        // event-driven stream must pass 0 here and gets the engine's few
        // periods (30 ms under Wine); the loop looks every 10 ms anyway, and
        // a packet still comes every device period, so the size adds no
        // latency.
        constexpr REFERENCE_TIME kBuffer = 10000000;
        const DWORD loopback = AUDCLNT_STREAMFLAGS_LOOPBACK;

        WAVEFORMATEXTENSIBLE want{};
        want.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        want.Format.nChannels = mix.p->nChannels;
        want.Format.nSamplesPerSec = rate;
        want.Format.wBitsPerSample = 32;
        want.Format.nBlockAlign = static_cast<WORD>(mix.p->nChannels * sizeof(float));
        want.Format.nAvgBytesPerSec = rate * want.Format.nBlockAlign;
        want.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        want.Samples.wValidBitsPerSample = 32;
        want.dwChannelMask =
            mix.p->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix.p->cbSize >= 22
                ? reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(mix.p)->dwChannelMask
                : 0;
        want.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        // After volume and mute where the system and the endpoint allow it,
        // else before them; each in the capture's format, then in the mix
        // format. A client whose Initialize failed is not used again.
        const WAVEFORMATEX *used = nullptr;
        bool fresh = true; // the client activated above is still unused
        bool offered = true;
        hr = E_FAIL;
        for (const bool post_volume : {true, false}) {
            for (const bool converted : {true, false}) {
                if (SUCCEEDED(hr) || hr == E_ACCESSDENIED || (post_volume && !offered)) {
                    continue;
                }
                if (!fresh) {
                    *call = "IMMDevice::Activate";
                    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          client_.put_void());
                    if (FAILED(hr)) {
                        return hr;
                    }
                }
                fresh = false;
                if (post_volume && !tap_after_volume(client_.get())) {
                    offered = false;
                    fresh = true; // nothing was set on it
                    hr = E_FAIL;
                    continue;
                }
                used = converted ? &want.Format : mix.p;
                const DWORD flags = converted ? loopback | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                                    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY
                                              : loopback;
                *call = "IAudioClient::Initialize";
                hr =
                    client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBuffer, 0, used, nullptr);
            }
        }
        if (FAILED(hr)) {
            return hr;
        }
        if (!encoding_of(*used, &format->encoding)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT; // a mix format of samples the library cannot read
        }
        format->rate = used->nSamplesPerSec;
        format->channels = used->nChannels;
        rate_ = format->rate;
        *call = "IAudioClient::GetService";
        hr = client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void());
        if (SUCCEEDED(hr)) {
            *call = "IAudioClient::Start";
            hr = client_->Start();
        }
        return hr;
    }

    HANDLE stop_;
    HANDLE look_ = nullptr; // a timer; null: looks end on the wait's timeout
    LARGE_INTEGER frequency_{};
    Com<IMMDeviceEnumerator> enumerator_;
    DefaultChangeListener *listener_ = nullptr; // one reference, the endpoint's
    bool registered_ = false;
    Com<IAudioClient> client_;
    Com<IAudioCaptureClient> capture_;
    std::wstring open_id_; // the endpoint the stream records
    std::uint32_t rate_ = 48000;
    PacketTrail trail_;     // the open stream's last packet
    double last_empty_ = 0; // when a look last found nothing to read; 0: never
};

} // namespace

OSStatus describe_default_endpoint(EndpointInfo *out) {
    // On a thread of our own: the caller's COM state stays as it was.
    HRESULT result = E_FAIL;
    EndpointInfo info;
    std::thread worker([&] {
        ComApartment com;
        if (FAILED(com.hr)) {
            result = com.hr;
            return;
        }
        Com<IMMDeviceEnumerator> enumerator;
        Com<IMMDevice> device;
        Com<IAudioClient> client;
        TaskMem<wchar_t> id;
        TaskMem<WAVEFORMATEX> mix;
        HRESULT hr = make_enumerator(&enumerator);
        if (SUCCEEDED(hr)) {
            hr = default_render_endpoint(enumerator.get(), &device);
        }
        if (SUCCEEDED(hr)) {
            hr = device->GetId(&id.p);
        }
        if (SUCCEEDED(hr)) {
            hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
        }
        if (SUCCEEDED(hr)) {
            hr = client->GetMixFormat(&mix.p);
        }
        if (SUCCEEDED(hr)) {
            try {
                info.id = utf8(id.p);
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
            info.rate = mix.p->nSamplesPerSec;
            info.channels = mix.p->nChannels;
        }
        result = hr;
    });
    worker.join();
    if (FAILED(result)) {
        return status_of(result);
    }
    *out = std::move(info);
    return 0;
}

struct CaptureThread::State {
    HANDLE stop = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable opened;
    bool reported = false;
    OSStatus status = 0;

    void report(OSStatus s) {
        std::lock_guard lock(mutex);
        status = s;
        reported = true;
        opened.notify_one();
    }

    void run(Delivery delivery) {
        ComApartment com;
        DWORD task = 0;
        // Scheduled as the system's own audio threads are; without the
        // service the thread runs at normal priority.
        const HANDLE mmcss = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
        try {
            LoopbackEndpoint endpoint(stop);
            HRESULT hr = FAILED(com.hr) ? com.hr : endpoint.prepare();
            if (FAILED(hr)) {
                report(status_of(hr));
            } else {
                CaptureLoop loop(endpoint, delivery);
                const OSStatus s = loop.open_first();
                report(s);
                if (s == 0) {
                    loop.run();
                }
            }
        } catch (...) {
            // Out of memory setting up or resizing: an unreported start
            // fails; a running one has stopped delivering.
            std::lock_guard lock(mutex);
            if (!reported) {
                status = status_of(E_OUTOFMEMORY);
                reported = true;
                opened.notify_one();
            }
        }
        if (mmcss != nullptr) {
            AvRevertMmThreadCharacteristics(mmcss);
        }
    }
};

CaptureThread::CaptureThread(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<CaptureThread> CaptureThread::start(const Delivery &delivery, OSStatus *status) {
    // Everything that may fail to allocate comes before the thread exists.
    std::unique_ptr<CaptureThread> capture(new CaptureThread(std::make_unique<State>()));
    State *s = capture->state_.get();
    s->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s->stop == nullptr) {
        *status = status_of(HRESULT_FROM_WIN32(GetLastError()));
        return nullptr;
    }
    s->thread = std::thread([s, delivery] { s->run(delivery); });
    {
        std::unique_lock lock(s->mutex);
        s->opened.wait(lock, [s] { return s->reported; });
        *status = s->status;
    }
    if (*status != 0) {
        return nullptr; // the thread has ended; the destructor joins it
    }
    return capture;
}

CaptureThread::~CaptureThread() {
    if (state_->thread.joinable()) {
        SetEvent(state_->stop);
        state_->thread.join();
    }
    if (state_->stop != nullptr) {
        CloseHandle(state_->stop);
    }
}

} // namespace drel::wasapi
