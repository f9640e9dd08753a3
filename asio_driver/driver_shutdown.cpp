// Until the driver object and the UI thread exist, the driver is always in
// its closed state at unload and these steps have nothing to do.
#include "driver_shutdown.h"

namespace lumbrel {
void StopDriverStream() {}
void CloseDriver() {}
void DestroyTrayWindow() {}
} // namespace lumbrel
