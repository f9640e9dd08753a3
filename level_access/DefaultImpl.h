// The WinMM mixer back-end: the interface's mixer is found by name on every
// request; its line-in source carries the input level, its speakers
// destination the output level, each with a VOLUME (0..65535) and a MUTE
// (1 muted) control. Nothing is kept between calls.
#pragma once

#include "level_access/Traverser.h"
#include "platform/winapi.h"

namespace volume {

struct DefaultImpl : Traverser::Impl {
    explicit DefaultImpl(const juce::String& deviceName);

    bool isAvailable(bool isInput) override;
    bool setLevel(float level, bool mute, bool isInput) override;
    float getLevel(bool* mute, bool isInput) override;

    // The first mixer, in id order, whose name contains `name` (bytes,
    // case-sensitive) and whose line of the direction has a readable VOLUME
    // and MUTE control; *id is 0xFFFFFFFF when there is none.
    bool findMixer(const char* name, UINT* id, bool isInput);
    // Writes VOLUME (level x 65535) then MUTE; false at the first failure.
    bool setMixerLine(UINT id, float level, bool mute, bool isInput);
    // Reads VOLUME then MUTE; false at the first failure, with what was read so far.
    bool getMixerLine(UINT id, float* level, bool* mute, bool isInput);

    juce::String deviceName;
};

// The VOLUME control's value for a level: level x 65535 in double precision,
// truncated toward zero to 64 bits, of which the low 32 bits count.
DWORD mixerVolumeOf(float level);
// The level of a VOLUME control's value.
float levelOfMixerVolume(DWORD value);

} // namespace volume
