// Steps of the driver object and of pin I/O that the module's process
// detach, the driver object's last Release and the control interface's
// rescan run. CloseDriver and ClosePinsBeforeRescan are PLACEHOLDERS until
// the driver object's bodies and pin I/O land; each does nothing while the
// driver is closed, which is all these steps can meet until then.
#pragma once

namespace lumbrel {
void StopDriverStream();        // the ASIO `stop` of the driver object
void CloseDriver();             // closes pins, clears the running mark, DriverState 0
void ClosePinsBeforeRescan();   // closes every pin (CloseAllPins) before the tree is rebuilt
} // namespace lumbrel
