// Sound files on macOS through the system's own AudioToolbox (Extended Audio
// File Services): drel-capture needs nothing beyond Xcode's frameworks.
#include "sound_file.h"

#include <AudioToolbox/AudioToolbox.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace drel::tools {

namespace {

// OSStatus is shown as a signed decimal, so codes that are really four packed characters appear as
// plain numbers too.
std::string failed(const char *call, OSStatus status) {
    return std::string(call) + " failed (OSStatus=" + std::to_string(status) + ")";
}

// The file-system path as a URL; the caller releases it.
CFURLRef path_url(const std::string &path) {
    return CFURLCreateFromFileSystemRepresentation(nullptr,
                                                   reinterpret_cast<const UInt8 *>(path.data()),
                                                   static_cast<CFIndex>(path.size()), false);
}

// Describes packed, interleaved native-endian float. Linear PCM has one frame per packet, so the
// packet and frame sizes must agree: one channel gives 4 bytes for both, two channels give 8. It
// serves as the file's own format when writing and as the client format when reading.
AudioStreamBasicDescription float_format(double rate, UInt32 channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f.mBitsPerChannel = 32;
    f.mChannelsPerFrame = channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4 * channels;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

} // namespace

// Exists only between a successful open and the destructor; a null file_ means there is nothing to
// close.
struct WavWriter::File {
    ExtAudioFileRef file;
};

// file_ is set only once the file exists, so after a failure the destructor has nothing to do.
bool WavWriter::open(const std::string &path, int rate, std::string &error) {
    CFURLRef url = path_url(path);
    if (url == nullptr) {
        error = "not a usable path: " + path;
        return false;
    }
    const AudioStreamBasicDescription format = float_format(rate, 1);
    ExtAudioFileRef f = nullptr;
    // Without DontPageAlignAudioData the data would start after 4 KB of filler.
    const OSStatus status = ExtAudioFileCreateWithURL(
        url, kAudioFileWAVEType, &format, nullptr,
        kAudioFileFlags_EraseFile | kAudioFileFlags_DontPageAlignAudioData, &f);
    // Released before the status is looked at, so the success and failure paths both give it up
    // exactly once.
    CFRelease(url);
    if (status != 0 || f == nullptr) {
        error = failed("ExtAudioFileCreateWithURL", status);
        return false;
    }
    file_ = new File{f};
    return true;
}

// Needs a successful open first. Frame counts and byte sizes are 32-bit in this API, so the
// samples go out in pieces of at most 65536: 150000 samples become 65536, 65536 and 18928. With n
// at 0 nothing is written and the result is true. On false, earlier pieces have already been
// handed over.
bool WavWriter::write(const float *samples, std::size_t n) {
    while (n > 0) {
        const auto chunk = static_cast<UInt32>(n < 65536 ? n : 65536);
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = 1;
        list.mBuffers[0].mDataByteSize = chunk * 4;
        // The buffer list has no const form; the samples are only read here.
        list.mBuffers[0].mData = const_cast<float *>(samples);
        if (ExtAudioFileWrite(file_->file, chunk, &list) != 0) {
            return false;
        }
        samples += chunk;
        n -= chunk;
    }
    return true;
}

WavWriter::~WavWriter() {
    if (file_ != nullptr) {
        ExtAudioFileDispose(file_->file); // writes the header's final sizes
        delete file_;
    }
}

// Every return after a successful open has to dispose of f. out keeps its old contents until the
// formats are settled, but a read error midway leaves it with the frames decoded so far.
bool read_wav_mono(const std::string &path, std::vector<float> &out, std::string &error) {
    CFURLRef url = path_url(path);
    if (url == nullptr) {
        error = "not a usable path: " + path;
        return false;
    }
    ExtAudioFileRef f = nullptr;
    OSStatus status = ExtAudioFileOpenURL(url, &f);
    CFRelease(url);
    if (status != 0 || f == nullptr) {
        error = failed("ExtAudioFileOpenURL", status);
        return false;
    }
    AudioStreamBasicDescription file_format{};
    UInt32 size = sizeof file_format;
    status = ExtAudioFileGetProperty(f, kExtAudioFileProperty_FileDataFormat, &size, &file_format);
    const UInt32 channels = file_format.mChannelsPerFrame;
    // The channel count sizes the block and divides each sum, so zero has to be turned away here.
    if (status != 0 || channels == 0) {
        ExtAudioFileDispose(f);
        error = status != 0 ? failed("ExtAudioFileGetProperty", status) : path + ": no channels";
        return false;
    }
    // Read as interleaved float at the file's rate, whatever it holds.
    const AudioStreamBasicDescription client = float_format(file_format.mSampleRate, channels);
    status =
        ExtAudioFileSetProperty(f, kExtAudioFileProperty_ClientDataFormat, sizeof client, &client);
    if (status != 0) {
        ExtAudioFileDispose(f);
        error = failed("ExtAudioFileSetProperty", status);
        return false;
    }
    out.clear();
    // Room for 4096 whole frames: with two channels 8192 floats, or 32768 bytes.
    std::vector<float> block(4096 * static_cast<std::size_t>(channels));
    for (;;) {
        // Capacity on the way in, frames delivered on the way out. It is set afresh on each pass,
        // as is the list, or a short read would shrink the request after it.
        UInt32 frames = 4096;
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = channels;
        list.mBuffers[0].mDataByteSize = static_cast<UInt32>(block.size() * sizeof(float));
        list.mBuffers[0].mData = block.data();
        status = ExtAudioFileRead(f, &frames, &list);
        if (status != 0) {
            ExtAudioFileDispose(f);
            error = failed("ExtAudioFileRead", status);
            return false;
        }
        // No frames without an error is how the end of the file shows.
        if (frames == 0) {
            break;
        }
        for (UInt32 i = 0; i < frames; ++i) {
            float sum = 0;
            for (UInt32 c = 0; c < channels; ++c) {
                // Channels lie side by side within a frame: in stereo, frame 2 is at indices 4 and
                // 5.
                sum += block[i * channels + c];
            }
            out.push_back(sum / static_cast<float>(channels));
        }
    }
    ExtAudioFileDispose(f);
    return true;
}

} // namespace drel::tools
