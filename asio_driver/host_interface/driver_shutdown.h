// Steps of the driver object and of pin I/O that the module's process
// detach, the driver object's last Release and the control interface's
// rescan run.
#pragma once

namespace lumbrel {
// The ASIO `stop` of the driver object, and the heartbeat ended in any case.
void StopDriverStream();
// Closes pins, clears the running mark (with crash detection), DriverState 0
// and tells the tray; does nothing while the driver is closed.
void CloseDriver();
// At the end of a process that still holds the driver open: the running
// mark is cleared and flushed as CloseDriver would, and nothing else is done.
// The process's other threads are gone and may have left GlobalLock taken,
// so it takes no lock and waits for nothing.
void ClearRunningMarkAtExit();
void ClosePinsBeforeRescan();   // closes every pin (CloseAllPins) before the tree is rebuilt
} // namespace lumbrel
