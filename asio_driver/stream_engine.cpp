// The streaming engine.
#include "stream_engine.h"

#include "driver_object.h"

namespace lumbrel {

// Defines the streaming state that other units share, such as the rate and buffer size packet
// lengths follow, and passes reset requests to the host's message callback.
HANDLE StartEvent = nullptr;
HANDLE StopEvent = nullptr;
HANDLE RestartEvent = nullptr;
HANDLE IdleEvent = nullptr;
HANDLE StreamThread = nullptr;
// A pin whose format has another rate takes its packet lengths from a cadence table instead of
// DeviceBufferSize.
uint32_t StreamRate = 44100;
uint32_t DeviceBufferSize = 1024;
volatile LONG SwitchCounter = 0;
volatile LONG OutputPending = 0;
volatile LONG OutputInProgress = 0;
PinNode* volatile ClockMasterPin = nullptr;
volatile uint32_t LastSwitchTime = 0;
StreamStateRecord StreamState = {};

// PLACEHOLDERS until the stream thread lands: no thread is started.
void StartStreamThread() {}
void StopStreamThread() {}

void SendResetRequest()
{
    // Read once, so the null test and the call use the same pointer.
    auto asioMessage = HostCallbacks.asioMessage;
    // A request made before DriverInitialised or without a callback is dropped, not kept for
    // later.
    if (DriverState >= DriverInitialised && asioMessage != nullptr)
        asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

} // namespace lumbrel
