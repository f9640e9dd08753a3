// The streaming engine: the stream thread's start and stop, its body with
// the software clock, the (re)start of the pins and the stream loop.
#include "streaming/stream_engine.h"

#include "samples/channel_lists.h"
#include "samples/conversion.h"
#include "host_interface/driver_object.h"
#include "devices/ks_requests.h"
#include "devices/pin_format.h"
#include "streaming/packets.h"
#include "streaming/pins.h"
#include "module/realtime.h"
#include "module/settings.h"
#include "module/shared_words.h"
#include "streaming/stream_thread.h"
#include "ui/ui_thread.h"

#include <cstring>

namespace lumbrel {

HANDLE StartEvent = nullptr;
HANDLE StopEvent = nullptr;
HANDLE RestartEvent = nullptr;
HANDLE IdleEvent = nullptr;
HANDLE StreamThread = nullptr;
uint32_t StreamRate = 44100;
uint32_t DeviceBufferSize = 1024;
volatile LONG SwitchCounter = 0;
volatile LONG OutputPending = 0;
volatile LONG OutputInProgress = 0;
PinNode* volatile ClockMasterPin = nullptr;
volatile uint32_t LastSwitchTime = 0;
StreamStateRecord StreamState = {};

namespace {

constexpr SIZE_T StreamStackBytes = 262144;
constexpr DWORD StopWaitMs = 10000;
constexpr DWORD TerminatedExitCode = 0xBAADF00D;
constexpr DWORD NoWakeMs = 1000;        // a wait this long without a wake restarts the stream
constexpr uint32_t LatePassLimit = 64;  // passes in a row with a time-out of 0
constexpr int32_t HeartbeatStaleMs = 500;
constexpr DWORD HeartbeatRestartPauseMs = 100;
constexpr DWORD RestartPauseMs = 10;
constexpr DWORD ExitPauseMs = 10;
constexpr size_t StackPages = StreamStackBytes / 4096;
constexpr DWORD OutputLookMs = 1;       // a host thread's output is looked for this often

void ClearOutputPending() { InterlockedAnd(&OutputPending, ~1L); }

// The pause after a wait that failed: 10 ms, cut short by a stop (true).
// Without a StopEvent to wait on it is a plain pause, never a spin.
bool PauseUnlessStopped()
{
    const DWORD r = WaitForSingleObject(StopEvent, RestartPauseMs);
    if (r == WAIT_OBJECT_0)
        return true;
    if (r != WAIT_TIMEOUT)
        Sleep(RestartPauseMs);
    return false;
}

// The software clock's period: one host buffer in whole ms, at least 1.
DWORD SoftwareClockPeriod()
{
    const uint32_t rate = LoadShared(HostRate);
    uint64_t period = rate == 0 ? 0 : uint64_t(HostBufferSize) * 1000 / rate;
    if (period < 1)
        period = 1;
    if (period > 0xFFFFFFFEu)
        period = 0xFFFFFFFEu;
    return static_cast<DWORD>(period);
}

void CallHostBufferSwitch()
{
    auto bufferSwitch = HostCallbacks.bufferSwitch;
    if (bufferSwitch != nullptr)
        bufferSwitch(LoadShared(SwitchCounter) & 1, ASIOTrue);
}

// No pins listed: one switch per host buffer from a timer of the thread's own.
void RunSoftwareClock()
{
    for (;;) {
        StoreShared(StreamRate, LoadShared(HostRate));
        StoreShared(DeviceBufferSize, HostBufferSize);
        const DWORD period = SoftwareClockPeriod();
        for (;;) {
            HANDLE events[2] = {StopEvent, RestartEvent};
            const DWORD r = WaitForMultipleObjects(2, events, FALSE, period);
            if (r == WAIT_OBJECT_0)
                return;
            if (r != WAIT_TIMEOUT) {
                // No spinning on a wait that cannot wait, and a stop still
                // ends the thread.
                if (r == WAIT_FAILED && PauseUnlessStopped())
                    return;
                break;
            }
            StoreShared(LastSwitchTime, timeGetTime());
            WaitForOutputDone();
            ClearOutputPending();
            CallHostBufferSwitch();
            InterlockedIncrement(&SwitchCounter);
        }
    }
}

// Reads one word in each page of the thread's stack below this frame, so
// that streaming never meets a stack page that is not there yet.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize_address, noinline))
#endif
void TouchStackPages()
{
    volatile uint8_t probe = 0;
    const volatile uint8_t* at = &probe;
    for (size_t page = 0; page < StackPages; ++page) {
        const uint8_t word = at[-static_cast<ptrdiff_t>(page * 4096)];
        (void)word;
    }
}

// Closes and reopens the listed pins with the host's rate and buffer size
// and sets them running. False when the thread is to end (StopEvent while
// it waited for StartEvent).
bool RestartStream()
{
    StreamStateRecord& s = StreamState;
    WaitForOutputDone();
    ClearOutputPending();
    CloseStreamPins();
    if (!s.StartPending) {
        MarkStreamRestart();
        Sleep(RestartPauseMs);
    }
    if (AsioBufferBlock != nullptr)
        std::memset(AsioBufferBlock, 0, size_t(AsioBlockDwords) * sizeof(int32_t));

    InterlockedExchange(&s.RenderQueueMax, static_cast<LONG>(KernelBufferCount) - 1);
    StoreShared(StreamRate, LoadShared(HostRate));
    StoreShared(DeviceBufferSize, HostBufferSize);
    s.SwitchesSinceStart = 0;
    s.NextSwitchValid = 0;
    s.VirtualHalfTime = 0;
    s.VirtualHalfCount = 0;
    s.HalfCounter = 0;
    s.CaptureRequeueCount = 0;
    s.LateCount = 0;
    s.RtWrapCount = 0;
    s.RtLastPosition = 0;
    s.CaptureStartOffset = 0;
    s.StandardRenderStarted = 0;
    BuffersPerHalf = DeviceBufferSize == 0 ? 0 : 8192 / DeviceBufferSize;
    BuildResamplerTables();
    s.SwitchesInHalf = 0;

    TouchStackPages();
    ReopenAllPins();

    if (s.StartPending) {
        s.StartPending = 0;
        // StartEvent comes with every start and with every rate change that
        // asked for the restart; a stop that comes first ends the thread.
        HANDLE events[2] = {StopEvent, StartEvent};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0)
            return false;
    }
    RunAllPins();
    s.StartTime = timeGetTime();
    PinNode* master = ClockMasterPin;
    if (master != nullptr)
        master->LastCompletionTime = s.StartTime;
    return true;
}

// The wait slot of listed pin `pin`. A packet event that could not be made
// is waited for as a closed pin's: it never fires (and the wait does not
// fail, which would keep the thread from ever seeing StopEvent).
HANDLE WaitSlotOf(PinNode* pin, PinNode* master)
{
    if (IsWaveRtPin(pin))
        return pin->NotifyEvent != nullptr && pin == master ? pin->NotifyEvent : IdleEvent;
    HANDLE event = IsHalfBufferPin(pin) ? PacketEvent(pin, static_cast<int>((((pin->CompletedCount & 7) - 1) & 1) + 1))
                                        : PacketEvent(pin, static_cast<int>(pin->CompletedCount & 7));
    return event != nullptr ? event : IdleEvent;
}

// The wait's time-out for this pass.
DWORD PassTimeout(PinNode* master)
{
    const StreamStateRecord& s = StreamState;
    if (master == nullptr || master->NotifyEvent != nullptr)
        return INFINITE;
    if (s.SwitchesInHalf == 0)
        return 0;
    if (!s.NextSwitchValid)
        return INFINITE;
    const uint32_t now = timeGetTime();
    return s.NextSwitchTime >= now ? s.NextSwitchTime - now : 0;
}

enum class PassOutcome { Next, Restart, RestartAfterStart, Exit };

// A packet that ended with an error status (the device is gone, the request
// was refused) is no completion to count: counting it would switch as fast
// as the requests fail.
bool PacketFailed(const PinNode* pin, int slot)
{
    return (static_cast<uint32_t>(pin->PacketOverlapped[slot].Internal) & 0xC0000000u) == 0xC0000000u;
}

StreamStep DispatchPinWake(PinNode* pin, PinNode* master)
{
    if (pin == master && IsWaveRtPin(pin)) {
        RtMasterStep(pin);
        return StreamStep::Next;
    }
    if (IsWaveRtPin(pin))
        return StreamStep::Next;   // an idle slot: never signalled
    if (IsHalfBufferPin(pin)) {
        if (PacketFailed(pin, static_cast<int>((((pin->CompletedCount & 7) - 1) & 1) + 1)))
            return StreamStep::Restart;
        HalfBufferStep(pin);
        return StreamStep::Next;
    }
    if (PacketFailed(pin, static_cast<int>(pin->CompletedCount & 7)))
        return StreamStep::Restart;
    return IsCapturePin(pin) ? CaptureStep(pin) : RenderStep(pin);
}

PassOutcome StreamPass()
{
    StreamStateRecord& s = StreamState;
    PinNode* master = ClockMasterPin;

    // Capture pins with completed packets: their converted slots go back to
    // the device; a pin whose packets wait for their switch stays listed.
    const uint32_t requeue = s.CaptureRequeueCount;
    s.CaptureRequeueCount = 0;
    for (uint32_t i = 0; i < requeue; ++i)
        if (!RequeueCapturePackets(s.CaptureRequeueList[i]))
            s.CaptureRequeueList[s.CaptureRequeueCount++] = s.CaptureRequeueList[i];

    // Slots 0 and 1 are StopEvent and RestartEvent; a pin beyond the list's
    // room gets no slot and the wait below fails for it.
    const uint32_t pins = PinList.Count;
    s.WaitHandles[0] = StopEvent;
    s.WaitHandles[1] = RestartEvent;
    for (uint32_t i = 0; i < pins && i < MaxStreamPins; ++i)
        s.WaitHandles[2 + i] = WaitSlotOf(PinList.Pins[i], master);
    s.WaitHandleCount = pins + 2;

    DWORD timeout = PassTimeout(master);
    ClearOutputPending();
    if (timeout == 0) {
        if (++s.LateCount >= LatePassLimit)
            return PassOutcome::Restart;
    } else {
        s.LateCount = 0;
        if (timeout == INFINITE)
            timeout = NoWakeMs;
    }
    const DWORD r = WaitForMultipleObjects(s.WaitHandleCount, s.WaitHandles, FALSE, timeout);
    if (timeout == NoWakeMs && r == WAIT_TIMEOUT)
        return PassOutcome::Restart;
    const uint32_t now = timeGetTime();
    StoreShared(LastSwitchTime, now);

    if (r == WAIT_OBJECT_0)
        return PassOutcome::Exit;
    if (r == WAIT_OBJECT_0 + 1)
        return PassOutcome::RestartAfterStart;
    if ((GlobalFlags & GlobalFlagHeartbeat) != 0 && HeartbeatRunning()
        && static_cast<int32_t>(now - LoadShared(HeartbeatTime)) > HeartbeatStaleMs) {
        Sleep(HeartbeatRestartPauseMs);
        return PassOutcome::Restart;
    }
    if (r == WAIT_TIMEOUT) {
        TimedSwitch(master);
        return PassOutcome::Next;
    }
    const DWORD index = r - WAIT_OBJECT_0;
    if (r == WAIT_FAILED || index < 2 || index >= s.WaitHandleCount) {
        // A wait that cannot wait (too many pins, a handle gone). The timed
        // path can only help a master that is polled; anything else would
        // spin, so the stream restarts.
        if (WaitForSingleObject(StopEvent, 0) == WAIT_OBJECT_0)
            return PassOutcome::Exit;   // a failing wait must not hide the stop
        if (master != nullptr && master->NotifyEvent == nullptr) {
            TimedSwitch(master);
            return PassOutcome::Next;
        }
        // The wait that failed would have seen StopEvent: look for it here.
        if (PauseUnlessStopped())
            return PassOutcome::Exit;
        return PassOutcome::Restart;
    }
    PinNode* pin = PinList.Pins[index - 2];
    return DispatchPinWake(pin, master) == StreamStep::Next ? PassOutcome::Next : PassOutcome::Restart;
}

void RunPins()
{
    StreamState.StartPending = 1;
    ClockMasterPin = ChooseClockMaster();
    for (;;) {
        if (!RestartStream())
            return;
        for (;;) {
            const PassOutcome outcome = StreamPass();
            if (outcome == PassOutcome::Next)
                continue;
            if (outcome == PassOutcome::Exit)
                return;
            if (outcome == PassOutcome::RestartAfterStart)
                StreamState.StartPending = 1;
            break;
        }
    }
}

} // namespace

void WaitForOutputDone()
{
    // The host thread inside outputReady may run at any priority, below this
    // time-critical thread's too: the wait blocks (Sleep(0) would yield only
    // to threads of this priority or above), 1 ms at a time on an event that
    // nothing signals, and looks again after each. Without that event it
    // sleeps the millisecond instead.
    while (LoadShared(OutputInProgress) != 0) {
        HANDLE idle = IdleEvent;
        const DWORD r = idle != nullptr ? WaitForSingleObject(idle, OutputLookMs) : WAIT_FAILED;
        if (r != WAIT_TIMEOUT && r != WAIT_OBJECT_0)
            Sleep(OutputLookMs);
    }
}

DWORD WINAPI StreamThreadMain(LPVOID)
{
    timeBeginPeriod(1);
    EnterProAudioPriority();
    if (PinList.Count == 0) {
        RunSoftwareClock();
    } else {
        RunPins();
        WaitForOutputDone();
        CloseStreamPins();
        ClockMasterPin = nullptr;
        Sleep(ExitPauseMs);
    }
    LeaveProAudioPriority();
    timeEndPeriod(1);
    WaitForOutputDone();
    ClearOutputPending();
    return 0;
}

void StartStreamThread()
{
    // A stop that no thread took (one ended by the last resort) must not end
    // the new thread.
    ResetEvent(StopEvent);
    StreamThread = CreateThread(nullptr, StreamStackBytes, StreamThreadMain, nullptr, 0, nullptr);
    SetEvent(StartEvent);
}

void StopStreamThread()
{
    SetEvent(StopEvent);
    HANDLE thread = StreamThread;
    if (thread != nullptr) {
        if (WaitForSingleObject(thread, StopWaitMs) == WAIT_TIMEOUT)
            TerminateThread(thread, TerminatedExitCode);
        CloseHandle(thread);
        StreamThread = nullptr;
    }
    StopTrayTimer();
}

void SendResetRequest()
{
    auto asioMessage = HostCallbacks.asioMessage;
    if (DriverState >= DriverInitialised && asioMessage != nullptr)
        asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

} // namespace lumbrel
