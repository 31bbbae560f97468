// Compile-check declarations (not Apple's header): the AudioToolbox umbrella.
#pragma once
#include <AudioToolbox/AudioQueue.h>
