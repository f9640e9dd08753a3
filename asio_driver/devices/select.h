// Active selection: after every enumeration, which devices, filters and
// pins stream (FlagActive), filling in only where the stored flags leave a
// level without a usable choice.
#pragma once

#include "devices/device_tree.h"

#include <cstdint>

namespace lumbrel {

// True when the candidate pin's format is better than the current best's:
// more channels, then more bits, then a higher MaxRate, then a MinRate no
// higher. A candidate whose MaxRate is below 44100 is never better.
bool IsBetterFormat(const PinNode* candidate, const PinNode* best);

// The filter's best render and capture pin in list order (null: none).
void FindBestFilterPins(const FilterNode* filter, PinNode** bestRender, PinNode** bestCapture);

// Selection with the configuration block's $INS.
void SelectActivePins();
// The same with a given $INS value.
void SelectActivePinsWith(uint32_t allDevicesActive);

// The walks' visits (the callback shape of WalkDeviceTree).
void LoadPinStateVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
void SelectFilterPinsVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
void SelectDeviceVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);

} // namespace lumbrel
