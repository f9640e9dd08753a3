// Device discovery as the rescan calls it: enumeration builds the device
// tree (resetting the pool first), selection marks the nodes that stream.
#pragma once

namespace lumbrel {
void EnumerateDevices();
void SelectActivePins();
} // namespace lumbrel
