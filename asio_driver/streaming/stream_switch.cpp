// The stream thread's buffer switches and the steps that lead to them: the
// clock master, timed switches, the WaveRT master, half-buffer completions
// with their drift measurement, and the standard capture and render steps.
#include "streaming/stream_thread.h"

#include "samples/channel_lists.h"
#include "samples/conversion.h"
#include "host_interface/driver_object.h"
#include "streaming/packets.h"
#include "devices/pin_format.h"
#include "devices/ks_support.h"
#include "streaming/pins.h"
#include "streaming/rt_buffers.h"
#include "module/shared_words.h"
#include "ui/ui_thread.h"

#include <initializer_list>

namespace lumbrel {

static_assert(sizeof(int32_t) == sizeof(LONG), "RenderOutstanding is changed as a LONG");

namespace {

constexpr uint32_t OverrunLimit = 64;
constexpr uint32_t UnconvertedLimit = 8;       // capture packets waiting for render space
constexpr uint32_t FirstCaptureWindowMs = 200;
constexpr DWORD FailedRunPauseMs = 200;
constexpr int32_t DriftWindowMs = 50;
constexpr uint32_t DriftFirstCompletion = 2;
constexpr uint32_t DriftEndCompletion = 16;

volatile LONG* OutstandingOf(PinNode* pin) { return reinterpret_cast<volatile LONG*>(&pin->RenderOutstanding); }

PinNode* FirstListedPin(bool (*kind)(const PinNode*))
{
    for (uint32_t i = 0; i < PinList.Count; ++i)
        if (kind(PinList.Pins[i]))
            return PinList.Pins[i];
    return nullptr;
}

bool IsRtCapture(const PinNode* pin) { return IsWaveRtPin(pin) && IsCapturePin(pin); }
bool IsRtRender(const PinNode* pin) { return IsWaveRtPin(pin) && IsRenderPin(pin); }
bool IsHalfRender(const PinNode* pin) { return IsHalfBufferPin(pin) && IsRenderPin(pin); }
bool IsHalfCapture(const PinNode* pin) { return IsHalfBufferPin(pin) && IsCapturePin(pin); }

// A 128-bit unsigned number in four 32-bit limbs, low first.
struct Wide {
    uint32_t limb[4];
};

Wide WideOf(uint64_t v) { return Wide{{uint32_t(v), uint32_t(v >> 32), 0, 0}}; }

Wide WideTimes(Wide a, uint32_t m)
{
    Wide r{};
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t p = uint64_t(a.limb[i]) * m + carry;
        r.limb[i] = uint32_t(p);
        carry = p >> 32;
    }
    return r;
}

bool WideAtLeast(const Wide& a, const Wide& b)
{
    for (int i = 3; i >= 0; --i)
        if (a.limb[i] != b.limb[i])
            return a.limb[i] > b.limb[i];
    return true;
}

// Switches processed in this step, counted into the virtual half when no
// pin clocks the stream.
void CountVirtualHalf()
{
    StreamStateRecord& s = StreamState;
    if (ClockMasterPin != nullptr)
        return;
    if (++s.SwitchesInHalf == BuffersPerHalf) {
        s.SwitchesInHalf = 0;
        s.VirtualHalfTime = LoadShared(LastSwitchTime);
        s.HalfCounter += 1;
        s.VirtualHalfCount = s.HalfCounter;
    }
}

// Whether every open standard render pin has a slot to fill: a pin with
// eight packets in flight would have its next slot written while the device
// still reads it (a closed pin has none in flight, whatever its count last
// said). Looked at with no host thread inside outputReady.
bool RenderSpaceLeft()
{
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        PinNode* pin = PinList.Pins[i];
        if (IsStandardPacketPin(pin) && IsRenderPin(pin) && PinIsOpen(pin)
            && LoadShared(*OutstandingOf(pin)) >= PacketSlots)
            return false;
    }
    return true;
}

// After a standard pin's completion: a switch once every standard capture
// pin has data and every standard render pin room for the output; the first
// one starts the standard render pins.
StreamStep CaptureCheck()
{
    StreamStateRecord& s = StreamState;
    if (!CaptureDataReady())
        return StreamStep::Next;
    if (!RenderSpaceLeft())
        return StreamStep::Next;   // the switch waits for render space
    if (!s.StandardRenderStarted) {
        s.StandardRenderStarted = 1;
        const uint32_t sinceStart = LoadShared(LastSwitchTime) - s.StartTime;
        if (sinceStart < FirstCaptureWindowMs)
            s.CaptureStartOffset = static_cast<int32_t>(sinceStart);
        if (StandardRenderCount > 0)
            for (uint32_t i = 0; i < PinList.Count; ++i) {
                PinNode* pin = PinList.Pins[i];
                if (IsStandardPacketPin(pin) && IsRenderPin(pin) && !SetPinState(pin, KsStateRun)) {
                    Sleep(FailedRunPauseMs);
                    return StreamStep::Restart;
                }
            }
    }
    ProcessSwitch();
    CountVirtualHalf();
    return StreamStep::Next;
}

} // namespace

PinNode* ChooseClockMaster()
{
    if (StandardRenderCount != 0 || StandardCaptureCount != 0)
        return nullptr;
    for (bool (*kind)(const PinNode*) : {IsRtCapture, IsRtRender, IsHalfRender, IsHalfCapture})
        if (PinNode* pin = FirstListedPin(kind))
            return pin;
    return nullptr;
}

uint32_t WithheldSwitches()
{
    if (HalfRenderCount == 0 && HalfCaptureCount == 0 && RtRenderCount == 0 && RtCaptureCount == 0)
        return 2;
    return 2 * BuffersPerHalf + 1;
}

void CallBufferSwitch()
{
    if (StreamState.SwitchesSinceStart < WithheldSwitches()) {
        // The device plays the zeroed block; outputReady gives the count back.
        InterlockedDecrement(&SwitchCounter);
        return;
    }
    auto bufferSwitch = HostCallbacks.bufferSwitch;
    if (bufferSwitch != nullptr)
        bufferSwitch(LoadShared(SwitchCounter) & 1, ASIOTrue);
}

void ProcessSwitch()
{
    WaitForOutputDone();   // the last switch's output, converted on a host thread
    ConvertAllInputs();
    InterlockedOr(&OutputPending, 1);
    CallBufferSwitch();
    asio::outputReady(&AsioDriver);
    StreamState.SwitchesSinceStart += 1;
}

void ConvertAllInputs()
{
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        PinNode* pin = PinList.Pins[i];
        if (!IsCapturePin(pin))
            continue;
        if (pin->NotifyEvent != nullptr || IsStandardPacketPin(pin))
            ConvertCapture(pin);
        else
            ConvertCaptureRt(pin);
        DuplicatePadChannel(pin);
    }
}

bool CaptureDataReady()
{
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        const PinNode* pin = PinList.Pins[i];
        if (IsStandardPacketPin(pin) && IsCapturePin(pin)
            && static_cast<int32_t>(pin->StreamPosition - pin->CompletedCount) >= 0)
            return false;
    }
    return true;
}

bool PositionPassed(uint64_t position, uint32_t streamRate, uint32_t blockAlign, uint32_t bufferSize,
                    uint32_t switches, uint32_t pinRate)
{
    const Wide passed = WideTimes(WideOf(position), streamRate);
    const Wide due = WideTimes(WideTimes(WideTimes(WideOf(blockAlign), bufferSize), switches), pinRate);
    return WideAtLeast(passed, due);
}

bool RtPositionReached()
{
    StreamStateRecord& s = StreamState;
    PinNode* master = ClockMasterPin;
    if (master == nullptr)
        return false;
    const uint64_t ring = static_cast<uint64_t>(static_cast<uint8_t*>(master->PacketData[3])
                                                - static_cast<uint8_t*>(master->PacketData[2]));
    if (ring == 0 || ring > 0xFFFFFFFFu)
        return true;   // no ring to measure (a master that did not reopen): late passes restart the stream
    const uint32_t p = static_cast<uint32_t>(ReadPinPosition(master) % ring);
    if (p < s.RtLastPosition)
        s.RtWrapCount += 1;
    s.RtLastPosition = p;
    const uint64_t position = uint64_t(s.RtWrapCount) * ring + p;
    const WAVEFORMATEX& format = master->ConnectRequest.Format.Format;
    return PositionPassed(position, StreamRate, format.nBlockAlign, DeviceBufferSize, s.SwitchesSinceStart,
                          format.nSamplesPerSec);
}

uint32_t SwitchOffsetMs(uint32_t k, uint32_t bufferSize, uint32_t rate)
{
    if (rate == 0)
        return 0;
    const uint64_t units = uint64_t(k) * 1000 * bufferSize;
    uint64_t q = units / rate;
    if (2 * (units % rate) >= rate)
        q += 1;
    return static_cast<uint32_t>(q);
}

void ScheduleNextSwitch()
{
    StreamStateRecord& s = StreamState;
    PinNode* master = ClockMasterPin;
    s.SwitchesInHalf += 1;
    if (master != nullptr && IsWaveRtPin(master)) {
        s.NextSwitchTime = timeGetTime() + (RtPositionReached() ? 0 : 1);
        s.NextSwitchValid = 1;
        return;
    }
    s.NextSwitchValid = 0;
    if (master != nullptr && s.SwitchesInHalf < BuffersPerHalf) {
        s.NextSwitchTime = master->LastCompletionTime + SwitchOffsetMs(s.SwitchesInHalf, DeviceBufferSize, StreamRate);
        s.NextSwitchValid = 1;
    }
}

void TimedSwitch(PinNode* master)
{
    StreamStateRecord& s = StreamState;
    if (master != nullptr && IsWaveRtPin(master) && !RtPositionReached()) {
        s.NextSwitchTime = timeGetTime() + 1;
        s.NextSwitchValid = 1;
        return;
    }
    ProcessSwitch();
    ScheduleNextSwitch();
}

void RtMasterStep(PinNode* master)
{
    // A host thread converting the last output still moves QueuedCount.
    WaitForOutputDone();
    const uint32_t halfBytes = static_cast<uint32_t>(static_cast<uint8_t*>(master->PacketData[1])
                                                     - static_cast<uint8_t*>(master->PacketData[0]));
    // The half the device is in: its position with the FIFO's bytes added.
    // The notification comes as the device enters a half, so a wake up to a
    // half less the FIFO late still finds the same half.
    const uint64_t at = ReadPinPosition(master) + master->FifoBytes;
    const uint32_t half = halfBytes == 0 ? 0 : static_cast<uint32_t>((at / halfBytes) & 1);
    // The device has entered the half after the one to convert: render fills
    // half QueuedCount & 1, capture reads half StreamPosition & 1, the half
    // it has just left (never the one it is writing now).
    const uint32_t next = IsRenderPin(master) ? master->QueuedCount : master->StreamPosition;
    const uint32_t expected = (next & 1) ^ 1;
    if (half == expected) {
        ProcessSwitch();
        return;
    }
    // A half was missed: catch it up at once.
    MarkStreamRestart();
    ProcessSwitch();
    ProcessSwitch();
}

void HalfBufferStep(PinNode* pin)
{
    // A host thread may still convert an earlier switch's output into the
    // ring whose bounds the queueing below moves.
    WaitForOutputDone();
    StreamStateRecord& s = StreamState;
    const uint32_t now = LoadShared(LastSwitchTime);
    pin->CompletedCount += 1;
    PinNode* master = ClockMasterPin;
    if (pin == master) {
        pin->LastCompletionTime = now;
        // The switches of this half that the timed path has not made yet.
        uint32_t k;
        do {
            k = s.SwitchesInHalf;
            s.SwitchesInHalf = k + 1;
            ProcessSwitch();
        } while (k < BuffersPerHalf);
        s.SwitchesInHalf = 0;
        ScheduleNextSwitch();
        WaitForOutputDone();   // the last switch's output, taken by a host thread
    } else {
        const uint32_t referenceTime = master != nullptr ? master->LastCompletionTime : s.VirtualHalfTime;
        const uint32_t referenceCount = master != nullptr ? master->CompletedCount : s.VirtualHalfCount;
        const uint32_t prevTime = pin->MasterTimeSeen;
        const uint32_t prevCount = pin->MasterCountSeen;
        pin->MasterTimeSeen = referenceTime;
        pin->MasterCountSeen = referenceCount;
        const uint32_t n = pin->CompletedCount;
        if (n >= DriftFirstCompletion && n < DriftEndCompletion) {
            const uint32_t times[2] = {prevTime, referenceTime};
            const uint32_t counts[2] = {prevCount, referenceCount};
            for (int i = 0; i < 2; ++i) {
                uint32_t t;
                if (n == counts[i])
                    t = now;
                else if (n == counts[i] + 1)
                    t = pin->LastCompletionTime;
                else
                    continue;
                const int32_t offset = static_cast<int32_t>(t - times[i]);
                if (offset >= -DriftWindowMs && offset <= DriftWindowMs
                    && ((pin->StreamFlags & FlagDriftMeasured) == 0 || offset < pin->DriftOffset)) {
                    pin->DriftOffset = offset;
                    pin->StreamFlags |= FlagDriftMeasured;
                }
                break;
            }
        }
        pin->LastCompletionTime = now;
    }
    if (IsRenderPin(pin))
        QueueRenderPacket(pin);
    else
        QueueCapturePacket(pin);
}

bool RequeueCapturePackets(PinNode* pin)
{
    // Packet n lies in slot n & 7 until it is converted; the slot goes back
    // to the device only then.
    const uint32_t converted =
        static_cast<int32_t>(pin->StreamPosition - pin->CompletedCount) < 0 ? pin->StreamPosition : pin->CompletedCount;
    for (int n = 0; n < PacketSlots && static_cast<int32_t>(converted + PacketSlots - pin->QueuedCount) > 0; ++n)
        QueueCapturePacket(pin);
    return static_cast<int32_t>(pin->CompletedCount + PacketSlots - pin->QueuedCount) <= 0;
}

StreamStep CaptureStep(PinNode* pin)
{
    // A host thread may still be queueing the last switch's output: the
    // render queue's size below is the one it leaves.
    WaitForOutputDone();
    StreamStateRecord& s = StreamState;
    bool listed = false;
    for (uint32_t i = 0; i < s.CaptureRequeueCount && !listed; ++i)
        listed = s.CaptureRequeueList[i] == pin;
    if (!listed && s.CaptureRequeueCount < MaxWaitHandles)
        s.CaptureRequeueList[s.CaptureRequeueCount++] = pin;
    pin->CompletedCount += 1;
    if (StandardRenderCount == 0)
        return CaptureCheck();
    const LONG queueMax = LoadShared(s.RenderQueueMax);
    if (static_cast<LONG>(KernelBufferCount) + 1 < queueMax) {
        if (++pin->OverrunCount >= OverrunLimit)
            return StreamStep::Restart;
    } else {
        pin->OverrunCount = 0;
    }
    if (queueMax < static_cast<LONG>(UnconvertedLimit))
        return CaptureCheck();
    if (pin->CompletedCount - pin->StreamPosition < UnconvertedLimit)
        return StreamStep::Next;   // the switch waits for render space
    return StreamStep::Restart;
}

StreamStep RenderStep(PinNode* pin)
{
    WaitForOutputDone();   // its queueing counts up what this step counts down
    const LONG left = InterlockedDecrement(OutstandingOf(pin));
    if (left == 0 && (pin->StreamFlags & FlagUnderrunTolerant) == 0)
        return StreamStep::Restart;
    LONG largest = 0;
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        PinNode* other = PinList.Pins[i];
        if (IsStandardPacketPin(other) && IsRenderPin(other)) {
            const LONG outstanding = LoadShared(*OutstandingOf(other));
            if (outstanding > largest)
                largest = outstanding;
        }
    }
    InterlockedExchange(&StreamState.RenderQueueMax, largest);
    pin->CompletedCount += 1;
    return CaptureCheck();
}

void ReopenAllPins()
{
    constexpr int Attempts = 5;
    constexpr DWORD PauseStepMs = 128;
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        PinNode* pin = PinList.Pins[i];
        ReopenPin(pin);
        for (int left = Attempts - 1; left > 0 && (LoadShared(pin->Flags) & FlagOpenFailed) != 0; --left) {
            Sleep(static_cast<DWORD>(6 - left) * PauseStepMs);
            ReopenPin(pin);
        }
    }
}

void CloseStreamPins()
{
    for (uint32_t i = 0; i < PinList.Count; ++i)
        ClosePin(PinList.Pins[i]);
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        FilterNode* filter = PinList.Pins[i]->PinFilter;
        if (filter != nullptr && filter->FilterHandle != INVALID_HANDLE_VALUE && filter->FilterHandle != nullptr) {
            CloseHandle(filter->FilterHandle);
            filter->FilterHandle = INVALID_HANDLE_VALUE;
        }
    }
}

} // namespace lumbrel
