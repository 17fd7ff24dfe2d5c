// AudioToolbox's audio files, as far as drel-capture uses them: the umbrella
// header pulls in the extended audio file API and the file type constants.
#pragma once

#include <AudioToolbox/AudioFile.h>
#include <AudioToolbox/ExtendedAudioFile.h>
