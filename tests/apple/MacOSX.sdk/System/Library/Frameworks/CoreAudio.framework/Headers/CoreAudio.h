// Compile-check declarations (not Apple's header): the CoreAudio umbrella.
#pragma once
#include <CoreAudioTypes/CoreAudioTypes.h>
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareTapping.h>
