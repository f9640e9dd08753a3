// The simulated machine's device registry properties as the stand-in's
// SetupAPI functions see them (internal to the platform library).
#pragma once
#include "platform/winapi.h"
#include "sim/ks_devices.h"

#include <cstdint>
#include <vector>

namespace sim::detail {

struct Property {
    DWORD type = REG_SZ;
    std::vector<uint8_t> bytes;
};

// A copy of a device's property, if it has one.
bool findProperty(DWORD devInst, DWORD property, Property* out);

} // namespace sim::detail

namespace sim {

// The KS filter behind a device interface (ks_devices.cpp).
bool ksFilterOfInterface(int interfaceId, KsFilterDef* out);

} // namespace sim
