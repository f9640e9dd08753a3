// MIDI devices of the simulated machine, as WinMM lists them
// (midiOutGetNumDevs / midiOutGetDevCapsW and the input counterparts).
#pragma once

#include "platform/winapi.h"

#include <string>

namespace sim {

struct MidiDeviceDef {
    std::u16string productName;     // szPname (cut to 31 characters)
    GUID manufacturerGuid{};
    GUID productGuid{};
    GUID nameGuid{};
    bool extendedCaps = true;       // false: the driver fills only the plain capabilities
};

// Appends a device; its WinMM device id is the number of devices before it.
void addMidiOutputDevice(const MidiDeviceDef& device);
void addMidiInputDevice(const MidiDeviceDef& device);

} // namespace sim
