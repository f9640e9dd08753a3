#include "driver_shutdown.h"

#include "driver_object.h"

namespace lumbrel {

void StopDriverStream() { asio::stop(&AsioDriver); }

// PLACEHOLDER until the driver object's bodies land: closes every pin, takes
// the crash mark away (GlobalFlagCrashDetect), sets DriverState 0 and tells
// the tray.
void CloseDriver() {}

// PLACEHOLDER until pin I/O lands: CloseAllPins.
void ClosePinsBeforeRescan() {}

} // namespace lumbrel
