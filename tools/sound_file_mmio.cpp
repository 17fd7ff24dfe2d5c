// WAV files through Windows' multimedia file I/O: mmio lays out the RIFF
// chunks and fills in their sizes as each is closed (mmioAscend).
#include "sound_file.h"

// clang-format off
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace drel::tools {
namespace {

// The length -1 makes both calls count the terminating null: "a.wav" gives n = 6, so the null is
// also the string's last element. If the first call fails, n is 0 and the result is a single null,
// an empty name.
std::wstring wide(const std::string &utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    return out;
}

// mmioOpenW takes a writable name, hence the local copy. The zeroed info selects ordinary file
// access and brings back the error code when the handle is null.
HMMIO open_file(const std::string &path, DWORD flags, std::string &error) {
    std::wstring name = wide(path);
    MMIOINFO info{};
    HMMIO h = mmioOpenW(name.data(), &info, flags);
    if (h == nullptr) {
        error = "cannot open (mmio error " + std::to_string(info.wErrorRet) + ")";
    }
    return h;
}

} // namespace

// The chunk records stay here for as long as the file is open: closing a chunk needs the offsets
// that mmioCreateChunk stored in them. samples is 32 bits wide because it is written as it stands
// into the fact chunk.
struct WavWriter::File {
    HMMIO h;
    MMCKINFO riff;
    MMCKINFO fact;
    MMCKINFO data;
    std::uint32_t samples;
};

bool WavWriter::open(const std::string &path, int rate, std::string &error) {
    HMMIO h = open_file(path, MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF, error);
    if (h == nullptr) {
        return false;
    }
    // Kept out of file_ until the whole header is written, so a failed open leaves the destructor
    // nothing to finish.
    auto *f = new File{h, {}, {}, {}, 0};
    f->riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO fmt{};
    fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 1;
    format.nSamplesPerSec = static_cast<DWORD>(rate);
    format.wBitsPerSample = 32;
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = format.nSamplesPerSec * 4;
    format.cbSize = 0;
    // Holds the four bytes of the fact chunk until the destructor knows the count.
    const DWORD no_samples = 0;
    f->fact.ckid = mmioFOURCC('f', 'a', 'c', 't');
    f->data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    // A float WAV file carries a fact chunk with the sample count, set on close.
    const bool ok = mmioCreateChunk(h, &f->riff, MMIO_CREATERIFF) == MMSYSERR_NOERROR &&
                    mmioCreateChunk(h, &fmt, 0) == MMSYSERR_NOERROR &&
                    mmioWrite(h, reinterpret_cast<const char *>(&format), sizeof format) ==
                        static_cast<LONG>(sizeof format) &&
                    mmioAscend(h, &fmt, 0) == MMSYSERR_NOERROR &&
                    mmioCreateChunk(h, &f->fact, 0) == MMSYSERR_NOERROR &&
                    mmioWrite(h, reinterpret_cast<const char *>(&no_samples), 4) == 4 &&
                    mmioAscend(h, &f->fact, 0) == MMSYSERR_NOERROR &&
                    mmioCreateChunk(h, &f->data, 0) == MMSYSERR_NOERROR;
    // The chain stops at its first failing call. After success fmt and fact are closed, while RIFF
    // and data stay open so that write can append samples straight into data.
    if (!ok) {
        mmioClose(h, 0);
        delete f;
        error = "cannot write the WAV header";
        return false;
    }
    file_ = f;
    return true;
}

// Needs a successful open first. The count grows only when the full byte count went out, so a
// failed call adds nothing to it.
bool WavWriter::write(const float *samples, std::size_t n) {
    const auto bytes = static_cast<LONG>(n * sizeof(float));
    if (mmioWrite(file_->h, reinterpret_cast<const char *>(samples), bytes) != bytes) {
        return false;
    }
    file_->samples += static_cast<std::uint32_t>(n);
    return true;
}

// The order matters. Closing data fixes its size from the current position, so that comes before
// any seek. The position after it is remembered, the count is patched into fact, and the position
// is restored, because closing RIFF measures its size from there too. Without the seek back, RIFF
// would appear to end inside the header.
WavWriter::~WavWriter() {
    if (file_ == nullptr) {
        return;
    }
    HMMIO h = file_->h;
    mmioAscend(h, &file_->data, 0);
    const LONG end = mmioSeek(h, 0, SEEK_CUR);
    // dwDataOffset points past the chunk's id and size, right at the four reserved bytes.
    mmioSeek(h, static_cast<LONG>(file_->fact.dwDataOffset), SEEK_SET);
    mmioWrite(h, reinterpret_cast<const char *>(&file_->samples), 4);
    mmioSeek(h, end, SEEK_SET);
    mmioAscend(h, &file_->riff, 0);
    mmioClose(h, 0);
    delete file_;
}

// The search for data starts where fmt ends, so fmt must be closed first and must come before data
// in the file. out is left alone until the format has been accepted.
bool read_wav_mono(const std::string &path, std::vector<float> &out, std::string &error) {
    HMMIO h = open_file(path, MMIO_READ | MMIO_ALLOCBUF, error);
    if (h == nullptr) {
        return false;
    }
    MMCKINFO riff{}, fmt{}, data{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    // Starts with the plain format fields, so a 16-byte fmt chunk fills just the front and leaves
    // the rest zero; a longer one is cut to the size of this struct.
    WAVEFORMATEXTENSIBLE format{};
    std::vector<char> bytes;
    bool ok = mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF) == MMSYSERR_NOERROR &&
              mmioDescend(h, &fmt, &riff, MMIO_FINDCHUNK) == MMSYSERR_NOERROR &&
              fmt.cksize >= sizeof(PCMWAVEFORMAT) &&
              mmioRead(h, reinterpret_cast<char *>(&format),
                       static_cast<LONG>(std::min<DWORD>(fmt.cksize, sizeof format))) > 0 &&
              mmioAscend(h, &fmt, 0) == MMSYSERR_NOERROR &&
              mmioDescend(h, &data, &riff, MMIO_FINDCHUNK) == MMSYSERR_NOERROR;
    if (ok) {
        // The whole data chunk is loaded at once, and fewer bytes than its header promises counts
        // as failure.
        bytes.resize(data.cksize);
        ok = mmioRead(h, bytes.data(), static_cast<LONG>(bytes.size())) ==
             static_cast<LONG>(bytes.size());
    }
    mmioClose(h, 0);
    if (!ok) {
        error = "not a readable WAV file";
        return false;
    }
    WORD tag = format.Format.wFormatTag;
    // An extensible header keeps the real sample type in SubFormat. Anything but float is taken as
    // PCM here, and the bit depth check below narrows it further.
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        tag = IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
                  ? WAVE_FORMAT_IEEE_FLOAT
                  : WAVE_FORMAT_PCM;
    }
    const std::size_t channels = format.Format.nChannels;
    const WORD bits = format.Format.wBitsPerSample;
    const bool is_float = tag == WAVE_FORMAT_IEEE_FLOAT && bits == 32;
    const bool is_int16 = tag == WAVE_FORMAT_PCM && bits == 16;
    if (channels == 0 || (!is_float && !is_int16)) {
        error = "only 32-bit float and 16-bit integer WAV files are read";
        return false;
    }
    const std::size_t size = bits / 8;
    // The division drops an incomplete last frame: 10 bytes of 16-bit stereo make 2 frames of 4
    // bytes, and 2 bytes are ignored.
    out.assign(bytes.size() / (size * channels), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            const char *p = bytes.data() + (i * channels + c) * size;
            if (is_float) {
                float v;
                // Copied rather than cast, since a char buffer holds no float objects to point at.
                std::memcpy(&v, p, 4);
                sum += v;
            } else {
                std::int16_t v;
                std::memcpy(&v, p, 2);
                // Full scale is 32768, so -32768 becomes -1, 16384 becomes 0.5 and 32767 stays
                // just under 1.
                sum += static_cast<float>(v) / 32768.0f;
            }
        }
        out[i] = sum / static_cast<float>(channels);
    }
    return true;
}

} // namespace drel::tools
