// WinMM MIDI capability functions over the simulated machine's MIDI devices.
#include "platform/winapi.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/midi.h"
#include "sim/midi_model.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace sim {
namespace {

using detail::MidiTable;

// This is the one table behind all four functions below. Its lock guards the output and input
// lists, so they are read only while it is held.
MidiTable& table() { return detail::midiTable(); }

// Keeps at most MAXPNAMELEN - 1 characters: with the usual limit of 32, a 40-character name is cut
// to its first 31 plus the NUL.
void copyName(WCHAR* target, const std::u16string& name)
{
    const size_t n = std::min<size_t>(name.size(), MAXPNAMELEN - 1);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), target);
    target[n] = 0;
}

// Fills a plain or extended capabilities structure: Caps is the plain one,
// Caps2 the extended one with the same leading fields.
template <typename Caps, typename Caps2>
MMRESULT getCaps(const char* function, std::vector<MidiDeviceDef>& devices, UINT_PTR id,
                 Caps* caps, UINT size)
{
    // Recorded before any check, so refused calls show up in the log too.
    recordCall(function, "id=" + std::to_string(id) + " size=" + std::to_string(size));
    uint32_t fault = 0;
    // An injected failure wins over the argument checks and becomes the result as it is.
    if (takeFailure(function, &fault))
        return fault;
    if (caps == nullptr || size < sizeof(Caps))
        return MMSYSERR_INVALPARAM;

    std::lock_guard<std::mutex> g(table().lock);
    // The id is unsigned, so a "minus one" id such as MIDI_MAPPER is simply too large and ends
    // here; with no devices, every id does.
    if (id >= devices.size())
        return MMSYSERR_BADDEVICEID;
    const MidiDeviceDef& device = devices[id];

    // Starts zeroed, so every field not set below reaches the caller as 0, including the GUIDs of
    // a device without extendedCaps.
    Caps2 full{};
    copyName(full.szPname, device.productName);
    if (device.extendedCaps) {
        full.ManufacturerGuid = device.manufacturerGuid;
        full.ProductGuid = device.productGuid;
        full.NameGuid = device.nameGuid;
    }
    // As WinMM: the caller's structure receives as much as its size holds.
    std::memcpy(static_cast<void*>(caps), &full, std::min<size_t>(size, sizeof(Caps2)));
    return MMSYSERR_NOERROR;
}

} // namespace
} // namespace sim

UINT WINAPI midiOutGetNumDevs(void)
{
    sim::recordCall("midiOutGetNumDevs");
    std::lock_guard<std::mutex> g(sim::table().lock);
    return static_cast<UINT>(sim::table().outputs.size());
}

UINT WINAPI midiInGetNumDevs(void)
{
    sim::recordCall("midiInGetNumDevs");
    std::lock_guard<std::mutex> g(sim::table().lock);
    return static_cast<UINT>(sim::table().inputs.size());
}

MMRESULT WINAPI midiOutGetDevCapsW(UINT_PTR uDeviceID, LPMIDIOUTCAPSW pmoc, UINT cbmoc)
{
    // Only a reference to the list is passed here; getCaps takes the lock before it looks inside.
    return sim::getCaps<MIDIOUTCAPSW, MIDIOUTCAPS2W>("midiOutGetDevCapsW", sim::table().outputs,
                                                     uDeviceID, pmoc, cbmoc);
}

MMRESULT WINAPI midiInGetDevCapsW(UINT_PTR uDeviceID, LPMIDIINCAPSW pmic, UINT cbmic)
{
    return sim::getCaps<MIDIINCAPSW, MIDIINCAPS2W>("midiInGetDevCapsW", sim::table().inputs,
                                                   uDeviceID, pmic, cbmic);
}
