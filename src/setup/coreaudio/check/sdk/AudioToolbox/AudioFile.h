// AudioFile.h: the file type and the creation flag drel-capture uses, with
// the SDK's types.
#pragma once

#include <CoreAudio/CoreAudio.h>

CF_ASSUME_NONNULL_BEGIN

typedef UInt32 AudioFileTypeID;
CF_ENUM(AudioFileTypeID){
    kAudioFileWAVEType = 'WAVE',
};

typedef CF_OPTIONS(UInt32, AudioFileFlags) {
    kAudioFileFlags_EraseFile = 1,
    kAudioFileFlags_DontPageAlignAudioData = 2,
};

CF_ASSUME_NONNULL_END
