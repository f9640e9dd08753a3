// The streaming engine's module-wide state: the stream thread, its four
// events, the stream's own rate and buffer size, the switch counter the host
// sees through getSamplePosition, and the thread's per-run values.
//
// Host threads reach the stream thread only through the four events and the
// interlocked OutputPending bit.
#pragma once

#include "devices/device_tree.h"

#include <cstdint>

namespace lumbrel {

// Auto-reset, unnamed, not signalled at creation; made once by the first init.
extern HANDLE StartEvent;     // the pins may be set running
extern HANDLE StopEvent;      // end the thread (wait slot 0)
extern HANDLE RestartEvent;   // reopen the pins at the new rate (wait slot 1)
extern HANDLE IdleEvent;      // never signalled: the wait slot of a pin with nothing to wait on

extern HANDLE StreamThread;
// The stream's rate and buffer size, copied from HostRate/HostBufferSize at
// every (re)start of the pins. Other units change StreamRate only while no
// stream runs (pin opening walks its rate ladder through it).
extern uint32_t StreamRate;
extern uint32_t DeviceBufferSize;
extern volatile LONG SwitchCounter;    // switches reported to the host; parity = bufferSwitch index
extern volatile LONG OutputPending;    // bit 0: the output of the current switch is still to be converted
// Nonzero while an outputReady call on a host thread converts and queues the
// output; changed only with interlocked operations. The stream thread waits
// for it to clear before its next switch, before closing pins and before it
// exits.
extern volatile LONG OutputInProgress;
extern PinNode* volatile ClockMasterPin;
extern volatile uint32_t LastSwitchTime;   // timeGetTime at each return from the loop's wait

constexpr size_t MaxWaitHandles = 64;   // WaitForMultipleObjects' limit
constexpr size_t MaxStreamPins = MaxWaitHandles - 2;   // two slots are StopEvent and RestartEvent

// The stream thread's own values, reset or recomputed at every (re)start of
// the pins except StartPending. BuffersPerHalf lives with the resampler
// tables (conversion.h), which may override it.
struct StreamStateRecord {
    uint32_t SwitchesSinceStart;
    uint32_t SwitchesInHalf;
    uint32_t NextSwitchTime;
    uint32_t NextSwitchValid;
    uint32_t LateCount;
    uint32_t StartTime;
    int32_t CaptureStartOffset;   // ms from StartTime to the first capture data when under 200, else 0
    volatile LONG RenderQueueMax;
    uint32_t VirtualHalfTime;
    uint32_t HalfCounter;
    uint32_t VirtualHalfCount;
    uint32_t RtWrapCount;
    uint32_t RtLastPosition;
    uint32_t StartPending;
    uint32_t StandardRenderStarted;
    // Standard capture pins with completed packets whose slots are not all
    // back with the device (each pin once, in the order they completed).
    uint32_t CaptureRequeueCount;
    PinNode* CaptureRequeueList[MaxWaitHandles];
    uint32_t WaitHandleCount;
    HANDLE WaitHandles[MaxWaitHandles];
};
extern StreamStateRecord StreamState;

// Host-side control of the stream thread (start, stop, disposeBuffers and
// setSampleRate call these under GlobalLock).
void StartStreamThread();   // create the thread (262144-byte stack), then SetEvent(StartEvent)
void StopStreamThread();    // SetEvent(StopEvent), wait 10 s, last resort TerminateThread; StopTrayTimer always

// The stream thread's own steps.
DWORD WINAPI StreamThreadMain(LPVOID);
void ReopenAllPins();
void CloseStreamPins();
void ConvertAllInputs();
bool CaptureDataReady();
bool RtPositionReached();
void ScheduleNextSwitch();
void CallBufferSwitch();

// The driver's only way to ask the host for a reset: asioMessage
// (kAsioResetRequest) when DriverState is at least 1 and the host gave that
// callback. The host's answer is not examined.
void SendResetRequest();

} // namespace lumbrel
