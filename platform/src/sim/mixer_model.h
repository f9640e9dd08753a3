// The simulated machine's mixers as the stand-in's WinMM mixer functions see
// them (internal to the platform library).
#pragma once
#include "platform/winapi.h"
#include "sim/mixer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::detail {

struct Control {
    DWORD id;
    MixerControlDef desc;
};

struct Line {
    DWORD id;
    DWORD componentType;
    std::string name;
    std::vector<Control> controls;
};

struct Mixer {
    int key;
    std::string name;
    std::vector<Line> lines;
};

struct MixerTable {
    std::recursive_mutex lock;
    std::vector<std::shared_ptr<Mixer>> mixers;
    std::map<uintptr_t, std::weak_ptr<Mixer>> handles;   // open handle -> mixer
    int nextKey = 1;
    uintptr_t nextHandle = 0x10000;
};

// The one table, shared by the machine's side and the WinMM functions.
MixerTable& mixerTable();

inline DWORD valueOf(const Control& c) { return c.desc.get ? c.desc.get() : c.desc.value; }

} // namespace sim::detail
