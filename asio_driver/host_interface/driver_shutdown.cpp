#include "host_interface/driver_shutdown.h"

#include "host_interface/driver_object.h"
#include "streaming/pins.h"
#include "module/realtime.h"
#include "module/settings.h"
#include "module/shared_words.h"
#include "streaming/stream_engine.h"
#include "ui/ui_thread.h"

namespace lumbrel {

void StopDriverStream()
{
    asio::stop(&AsioDriver);
    // A stream whose buffers were disposed without stop has left the
    // heartbeat running.
    StopHeartbeat();
}

void CloseDriver()
{
    if (LoadShared(DriverState) == DriverClosed)
        return;
    EnterGlobalLock();
    // Every caller stops the stream first; should one not, the stream thread
    // must not go on using pins that are about to close.
    if (LoadShared(DriverState) == DriverRunning)
        StopStreamThread();
    StopHeartbeat();
    CloseAllPins();
    if ((GlobalFlags & GlobalFlagCrashDetect) != 0) {
        GlobalFlags &= ~GlobalFlagRunningMark;
        SaveNodeSettings(nullptr);
        RegFlushKey(HKEY_CURRENT_USER);
    }
    StoreShared(DriverState, DriverClosed);
    NotifyTrayState();
    LeaveGlobalLock();
}

void ClearRunningMarkAtExit()
{
    if (LoadShared(DriverState) == DriverClosed || (GlobalFlags & GlobalFlagCrashDetect) == 0)
        return;
    GlobalFlags &= ~GlobalFlagRunningMark;
    SaveNodeSettings(nullptr);
    RegFlushKey(HKEY_CURRENT_USER);
}

void ClosePinsBeforeRescan() { CloseAllPins(); }

} // namespace lumbrel
