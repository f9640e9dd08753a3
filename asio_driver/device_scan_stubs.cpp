// Discovery before it is wired in: the rescan finds no device.
#include "device_scan.h"

#include "device_tree.h"

namespace lumbrel {
void EnumerateDevices() { PoolReset(PoolStart()); }
void SelectActivePins() {}
} // namespace lumbrel
