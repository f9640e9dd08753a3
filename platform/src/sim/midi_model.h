// The simulated machine's MIDI devices as the stand-in's WinMM MIDI functions
// see them (internal to the platform library).
#pragma once
#include "sim/midi.h"

#include <mutex>
#include <vector>

namespace sim::detail {

struct MidiTable {
    std::mutex lock;
    std::vector<MidiDeviceDef> outputs;
    std::vector<MidiDeviceDef> inputs;
};

MidiTable& midiTable();

} // namespace sim::detail
