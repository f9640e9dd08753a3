// WinMM mixers of the simulated machine. Mixer ids are positions in the
// current list, as on Windows: removing a mixer renumbers those after it.
#pragma once

#include "platform/winapi.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct MixerControlDef {
    DWORD type = 0;                        // MIXERCONTROL_CONTROLTYPE_*
    DWORD value = 0;                       // the stored value, when no hooks are given
    std::function<DWORD()> get;            // optional: the value lives elsewhere
    std::function<void(DWORD)> set;
};

struct MixerLineDef {
    DWORD componentType = 0;               // MIXERLINE_COMPONENTTYPE_*
    std::string name;
    std::vector<MixerControlDef> controls;
};

struct MixerDef {
    std::string name;                      // szPname; cut to 31 characters
    std::vector<MixerLineDef> lines;
};

// Adds a mixer at the end of the list; returns a key that stays valid while
// the mixer exists (not its id).
int addMixer(const MixerDef& desc);
void removeMixer(int key);
// The current id of a mixer, or -1.
int mixerIdOf(int key);

// The value of the first control of a type on the first line of a type.
bool mixerControlValue(int key, DWORD componentType, DWORD controlType, DWORD* value);
bool setMixerControlValue(int key, DWORD componentType, DWORD controlType, DWORD value);

// Mixer handles open now (mixerOpen without mixerClose), for leak checks.
size_t openMixerCount();

} // namespace sim
