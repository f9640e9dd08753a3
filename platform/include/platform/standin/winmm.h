// WinMM for the stand-in: multimedia time, mixer, MIDI capabilities.
#pragma once
#include "platform/standin/types.h"
#include "platform/standin/winmm_time.h"
#include "platform/standin/winmm_mixer.h"
#include "platform/standin/winmm_midi.h"
