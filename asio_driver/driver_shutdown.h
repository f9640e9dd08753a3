// Shut-down steps of the driver object and the UI thread that the module's
// process detach runs before the driver-wide set-up goes away. Each does
// nothing while the driver is closed (no host ever attached).
#pragma once

namespace lumbrel {
void StopDriverStream();   // the ASIO `stop` of the driver object
void CloseDriver();        // closes pins, frees buffers, clears the running mark
void DestroyTrayWindow();  // removes the tray icon and its window
} // namespace lumbrel
