// The simulated machine's MIDI devices.
#include "sim/midi_model.h"
#include "sim/hooks.h"

namespace sim {
namespace detail {

// Keeps the MIDI output and input devices in one shared table, adds to it under the table's lock,
// and empties both lists on each machine reset.
MidiTable& midiTable()
{
    static MidiTable t;
    return t;
}

} // namespace detail

namespace {

using detail::midiTable;

// Registers during static initialisation, which works because the hook list is created on first
// use.
const bool registered = addResetHook([] {
    std::lock_guard<std::mutex> g(midiTable().lock);
    midiTable().outputs.clear();
    midiTable().inputs.clear();
});

} // namespace

void addMidiOutputDevice(const MidiDeviceDef& device)
{
    std::lock_guard<std::mutex> g(midiTable().lock);
    midiTable().outputs.push_back(device);
}

void addMidiInputDevice(const MidiDeviceDef& device)
{
    std::lock_guard<std::mutex> g(midiTable().lock);
    midiTable().inputs.push_back(device);
}

} // namespace sim
