// The simulated machine's devices and device interfaces as the stand-in's
// SetupAPI functions see them (internal to the platform library).
#pragma once
#include "sim/devices.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim::detail {

struct InfoSet;   // a device information set (the SetupAPI side)

struct DeviceTable {
    std::recursive_mutex lock;
    std::vector<Device> devices;
    std::vector<DeviceInterface> interfaces;
    std::set<InfoSet*> sets;                   // open device information sets
    DWORD nextDevInst = 1;
    int nextInterfaceId = 1;
    bool openerRegistered = false;
};

// The one table: the machine's devices and interfaces, and the open sets,
// under one lock.
DeviceTable& deviceTable();

inline std::string lowerAscii(std::string s)
{
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Copies the first item that `match` accepts into *out (where given).
template <typename Item, typename Match>
bool copyFirst(const std::vector<Item>& items, Match match, Item* out)
{
    for (auto& item : items)
        if (match(item)) {
            if (out) *out = item;
            return true;
        }
    return false;
}

} // namespace sim::detail
