// The ASIO driver object: its module-wide state, its static COM object and
// method table.
#include "host_interface/driver_object.h"

#include "samples/channel_lists.h"
#include "module/config_block.h"
#include "ui/control_panel.h"
#include "samples/conversion.h"
#include "streaming/packets.h"
#include "streaming/pins.h"
#include "devices/quirks.h"
#include "module/realtime.h"
#include "module/settings.h"
#include "module/shared_words.h"
#include "streaming/stream_engine.h"
#include "ui/ui_thread.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace lumbrel {

// Implements the ASIO methods on top of the pin, stream and settings code. init opens the pins and
// builds the channel lists, createBuffers lays out the sample block, and start runs the stream
// thread; DriverState records how far this has come, and stop and disposeBuffers take it back.
// createBuffers and setSampleRate call other locking methods while they hold the global lock, so
// that lock must be re-entrant. getSamplePosition and outputReady do without it and work on words
// shared with the stream thread through atomic operations.
volatile uint32_t DriverState = DriverClosed;
void* volatile SysHandle = nullptr;
volatile LONG FirstInitFlag = 0;
uint32_t HostRate = 44100;
uint32_t HostBufferSize = 1024;
uint32_t InputChannelBitmap[ChannelBitmapWords];
uint32_t OutputChannelBitmap[ChannelBitmapWords];
// One VirtualAlloc block, made by createBuffers and released by disposeBuffers. It holds
// HostBufferSize samples per channel, the outputs first and the inputs after them.
int32_t* AsioBufferBlock = nullptr;
uint32_t AsioBlockDwords = 0;
uint32_t InputBuffersCreated = 0;
volatile uint32_t AudioDisabled = 0;
ASIOCallbacks HostCallbacks = {};

// The entries are matched to slots by position alone, so they must follow the order of IASIO
// exactly; start is slot 7 and stop slot 8.
const AsioDriverMethods AsioDriverMethodTable = {
    {QueryInterface, AddRef, Release},
    asio::init,
    asio::getDriverName,
    asio::getDriverVersion,
    asio::getErrorMessage,
    asio::start,
    asio::stop,
    asio::getChannels,
    asio::getLatencies,
    asio::getBufferSize,
    asio::canSampleRate,
    asio::getSampleRate,
    asio::setSampleRate,
    asio::getClockSources,
    asio::setClockSource,
    asio::getSamplePosition,
    asio::getChannelInfo,
    asio::createBuffers,
    asio::disposeBuffers,
    asio::controlPanel,
    asio::future,
    asio::outputReady,
};

ComObject AsioDriver = {&AsioDriverMethodTable, 0};

// ---------------------------------------------------------------------------
// Fixed texts and limits

const char CrashRecoveryCaption[] = "ASIO Driver Crash Recovery";
const char CrashRecoveryText[] = "Improper shutdown detected! Audio disabled! Please check the ASIO Driver control panel!";
const char NoErrorMessageText[] = "No error information available!";
const char ClockSourceName[] = "Default";

namespace {

// The host sees two channels in a direction that has none.
uint32_t ReportedChannels(uint32_t count) { return count != 0 ? count : 2; }

// Clamps a rate into ActiveRateRange; a limit of 0 is not applied.
uint32_t ClampToActiveRange(uint32_t rate)
{
    // With a range of 44100 to 48000, 96000 becomes 48000 and 32000 becomes 44100. The minimum is
    // applied last, so it wins if the limits cross.
    if (ActiveRateRange.Maximum != 0 && rate > ActiveRateRange.Maximum)
        rate = ActiveRateRange.Maximum;
    if (ActiveRateRange.Minimum != 0 && rate < ActiveRateRange.Minimum)
        rate = ActiveRateRange.Minimum;
    return rate;
}

void SetDriverState(uint32_t state)
{
    // The state is stored before the tray is told, so a tray that reads it on the notice finds the
    // new value.
    StoreShared(DriverState, state);
    NotifyTrayState();
}

void SaveRunningMark()
{
    SaveNodeSettings(nullptr);
    // The flush forces the mark to disk at once, so it also survives a system crash that comes
    // before Windows would have written it.
    RegFlushKey(HKEY_CURRENT_USER);
}

// The latency in samples of one listed pin (getLatencies).
uint32_t PinLatency(const PinNode* pin)
{
    const DeviceNode* device = pin->PinDevice;
    const bool render = IsRenderPin(pin);
    const uint32_t deviceLatency = device == nullptr ? 0 : (render ? device->LtcyOut : device->LtcyIn);
    if ((pin->StreamFlags & FlagRtAudio) != 0 || IsHalfBufferPin(pin)) {
        uint32_t position = 0;
        // BufferPosition is in milliseconds: 2 at 48000 Hz adds 96 frames. Pins with a notify
        // event do not add it.
        if (pin->NotifyEvent == nullptr && device != nullptr)
            position = static_cast<uint32_t>(static_cast<uint64_t>(device->BufferPosition) * HostRate / 1000);
        return position + HostBufferSize + pin->FifoFrames + deviceLatency;
    }
    const DriverQuirk quirk = LookupDriverQuirks(device);
    const int32_t additionMs = render ? quirk.OutputLatencyAddition : quirk.InputLatencyAddition;
    const uint32_t factor = render ? quirk.OutputBufferFactor : quirk.InputBufferFactor;
    const uint32_t addition = static_cast<uint32_t>(static_cast<int64_t>(additionMs) * HostRate / 1000);
    // The factor is 8.24 fixed point: 0x1000000 leaves 1024 frames as they are, 0x1800000 makes
    // them 1536. The product needs 64 bits, as the first case already reaches 2 to the power of
    // 34.
    const uint32_t scaled = static_cast<uint32_t>((static_cast<uint64_t>(factor) * HostBufferSize) >> 24);
    uint32_t transfer = 0;
    // Half of what the buffer leaves free of 10 ms: at 48000 Hz with 256 frames, 480 - 256 = 224
    // gives 112. A 1024-frame buffer makes the difference negative and adds nothing, so the
    // arithmetic must be signed.
    const int64_t spare = static_cast<int64_t>(10) * HostRate / 1000 - HostBufferSize;
    if (quirk.Mode == 2 && spare >= 0)
        transfer = static_cast<uint32_t>(spare / 2);
    // Render pins add the queued buffers beyond two; a KernelBufferCount of 4 with 512 frames adds
    // 1024.
    const uint32_t kernel = render ? (KernelBufferCount - 2) * HostBufferSize : 0;
    const uint32_t resampler = (HostRate == 44100 && ResampleFlag != 0) ? 33 : 0;
    return addition + scaled + transfer + kernel + resampler + deviceLatency;
}

// The rate as canSampleRate takes it: rounded to the nearest integer, halves
// to even. A rate that is not finite, or rounds to 0 or beyond 32 bits, is
// no rate (HostRate must never become 0: the software clock divides by it).
bool RoundSampleRate(ASIOSampleRate sampleRate, uint32_t* rate)
{
    const double rounded = std::nearbyint(sampleRate);
    // The test is written as a negated range because comparisons with NaN are false, so NaN is
    // refused too. 0.5 rounds to 0 and is refused; 44100.5 rounds to the even 44100 and passes.
    if (!(rounded >= 1.0 && rounded <= 4294967295.0))
        return false;
    *rate = static_cast<uint32_t>(rounded);
    return true;
}

bool SupportedMultiple(uint32_t rate)
{
    // 22050 and 32000 pass here. 64000 fails although it is a multiple of 8000, because from 44100
    // up only multiples of 44100 or 48000 count. 0 would pass, so callers must round with
    // RoundSampleRate first.
    if (rate < 44100)
        return rate % 8000 == 0 || rate % 11025 == 0;
    return rate % 44100 == 0 || rate % 48000 == 0;
}

// The four stream events live as long as the module; an event that could
// not be made is made by the next init.
void CreateMissingStreamEvents()
{
    // The events reset themselves after releasing one wait and start unsignalled. Only null
    // handles are filled, so a handle a thread already waits on is never replaced.
    for (HANDLE* event : {&StartEvent, &IdleEvent, &StopEvent, &RestartEvent})
        if (*event == nullptr)
            *event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

bool StreamEventsExist()
{
    return StartEvent != nullptr && IdleEvent != nullptr && StopEvent != nullptr && RestartEvent != nullptr;
}

// Raises RenderQueueMax to `value` when that is larger.
void RaiseRenderQueueMax(LONG value)
{
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    LONG seen = InterlockedCompareExchange(&StreamState.RenderQueueMax, 0, 0);
    while (value > seen) {
        // If another thread changed the value in between, the loop compares again with what it
        // found, so a larger maximum is never overwritten by a smaller one.
        LONG found = InterlockedCompareExchange(&StreamState.RenderQueueMax, value, seen);
        if (found == seen)
            return;
        seen = found;
    }
}

// Block sizes: one 32-bit sample per frame and channel, rounded up to pages.
constexpr uint64_t BlockPageBytes = 4096;
// This is 0xFFFFF000, the largest whole number of pages in 32 bits. A size within it still fits 32
// bits after createBuffers rounds it up.
constexpr uint64_t MaxBlockBytes = static_cast<uint64_t>(0xFFFFFFFFu) & ~(BlockPageBytes - 1);

} // namespace

// ---------------------------------------------------------------------------
// The IASIO methods

namespace asio {

ASIOBool LUMBREL_THISCALL init(ComObject* self, void* sysHandle)
{
    StoreShared(SysHandle, sysHandle);
    if (LoadShared(DriverState) == DriverClosed)
        NotifyTrayShowIcon();

    // The exchange lets exactly one call in the process load the settings and check the crash
    // mark. Later calls tear down what is open and scan again.
    if (InterlockedExchange(&FirstInitFlag, 1) == 0) {
        LoadNodeSettings(nullptr);
        // 0 stands for no stored rate and has to be replaced before it reaches HostRate.
        if (StoredSampleRate == 0)
            StoredSampleRate = DefaultSampleRate;
        HostRate = StoredSampleRate;
        if ((GlobalFlags & GlobalFlagCrashDetect) != 0) {
            if ((GlobalFlags & GlobalFlagRunningMark) != 0) {
                // The last use of the driver in this host program ended
                // without closing it.
                StoreShared(AudioDisabled, 1u);
                MessageBoxA(nullptr, CrashRecoveryText, CrashRecoveryCaption, MB_OK);
            }
            // The old mark is tested before the new one is set. The new one is saved at once, so
            // that a crash from here on is noticed by the next first init.
            GlobalFlags |= GlobalFlagRunningMark;
            SaveRunningMark();
        }
        ReadCpuFeatureFlags();
        CreateMissingStreamEvents();
    } else {
        // Disposing first stops a running stream thread, so the pins are not closed while it still
        // uses them.
        disposeBuffers(self);
        EnterGlobalLock();
        CloseAllPins();
        LeaveGlobalLock();
        RunPanelRescan();
        // Events the first init could not make are tried again.
        CreateMissingStreamEvents();
    }

    ClearChannelBitmaps();
    InterlockedExchange(&OutputPending, 0);

    EnterGlobalLock();
    // The range starts at its widest for the walk to narrow. If the limits end up crossed, no
    // common rate is left and the pins stay closed.
    ActiveRateRange = {0, 0xFFFFFFFFu};
    WalkDeviceTree(ActiveRateRangeVisit, nullptr);
    if (ActiveRateRange.Maximum >= ActiveRateRange.Minimum) {
        // The rate is brought into range before the pins are opened, because they are opened at
        // StreamRate.
        const uint32_t clamped = ClampToActiveRange(StreamRate);
        if (clamped != StreamRate) {
            StreamRate = clamped;
            StoredSampleRate = clamped;
            HostRate = clamped;
        }
        OpenAllPins();
    }
    PostPanelState();
    BuildChannelLists();
    // Opening a pin can lower ActiveRateRange.Maximum (see RateBookkeeping), so the stored rate is
    // clamped again. If the maximum falls from 96000 to 44100, HostRate follows.
    StoredSampleRate = ClampToActiveRange(StoredSampleRate);
    HostRate = StoredSampleRate;
    SetDriverState(DriverInitialised);
    LeaveGlobalLock();

    if (InputChannelCount == 0 && OutputChannelCount == 0)
        PreferredBufferSize = 256;
    InterlockedExchange(&SwitchCounter, 0);
    return ASIOTrue;
}

void LUMBREL_THISCALL getDriverName(ComObject*, char* name)
{
    // The extra 1 makes room for the terminator, so the host's buffer must hold
    // DriverNameMaxLength + 1 characters.
    if (name != nullptr)
        CopyDriverName(name, DriverNameMaxLength + 1);
}

int32_t LUMBREL_THISCALL getDriverVersion(ComObject*) { return 2; }

void LUMBREL_THISCALL getErrorMessage(ComObject*, char* string)
{
    if (string != nullptr)
        std::memcpy(string, NoErrorMessageText, sizeof NoErrorMessageText);
}

ASIOError LUMBREL_THISCALL start(ComObject*)
{
    if (LoadShared(DriverState) < DriverBuffersCreated)
        return ASE_NotPresent;
    EnterGlobalLock();
    // A disposeBuffers or init on another thread may have come in between.
    // Without its four events the stream thread could be neither started
    // nor stopped.
    if (LoadShared(DriverState) < DriverBuffersCreated || !StreamEventsExist()) {
        LeaveGlobalLock();
        return ASE_NotPresent;
    }
    // A second start without a stop ends the old stream thread first, so two never run at once.
    if (LoadShared(DriverState) == DriverRunning) {
        StopStreamThread();
        SetDriverState(DriverBuffersCreated);
    }
    InterlockedExchange(&SwitchCounter, 0);
    StartHeartbeat();
    StartStreamThread();
    // A stream thread that could not be made: the host is told so.
    if (StreamThread == nullptr) {
        // The heartbeat is taken back and the state stays at DriverBuffersCreated, so the host can
        // call start again.
        StopHeartbeat();
        LeaveGlobalLock();
        return ASE_NotPresent;
    }
    SetDriverState(DriverRunning);
    StartTrayTimer();
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL stop(ComObject*)
{
    EnterGlobalLock();
    // A stop while nothing runs changes nothing and still succeeds, so it can be repeated.
    if (LoadShared(DriverState) == DriverRunning) {
        StopStreamThread();
        SetDriverState(DriverBuffersCreated);
        InterlockedExchange(&SwitchCounter, 0);
        StopHeartbeat();
    }
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL getChannels(ComObject*, int32_t* numInputChannels, int32_t* numOutputChannels)
{
    EnterGlobalLock();
    if (numInputChannels != nullptr)
        *numInputChannels = static_cast<int32_t>(ReportedChannels(InputChannelCount));
    if (numOutputChannels != nullptr)
        *numOutputChannels = static_cast<int32_t>(ReportedChannels(OutputChannelCount));
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL getLatencies(ComObject*, int32_t* inputLatency, int32_t* outputLatency)
{
    EnterGlobalLock();
    // 256 is reported only while no pin is listed. Otherwise the slowest pin of each direction
    // counts, and a direction without pins reports 0.
    uint32_t input = 256;
    uint32_t output = 256;
    if (PinList.Count != 0) {
        input = output = 0;
        for (uint32_t i = 0; i < PinList.Count; ++i) {
            const PinNode* pin = PinList.Pins[i];
            const uint32_t latency = PinLatency(pin);
            uint32_t& largest = IsRenderPin(pin) ? output : input;
            if (latency > largest)
                largest = latency;
        }
    }
    if (inputLatency != nullptr)
        *inputLatency = static_cast<int32_t>(input);
    if (outputLatency != nullptr)
        *outputLatency = static_cast<int32_t>(output);
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL getBufferSize(ComObject*, int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                         int32_t* granularity)
{
    EnterGlobalLock();
    if (minSize != nullptr)
        *minSize = 64;
    // The same upper limit is enforced by createBuffers, so the two have to change together.
    if (maxSize != nullptr)
        *maxSize = 2048;
    if (preferredSize != nullptr)
        *preferredSize = static_cast<int32_t>(PreferredBufferSize);
    if (granularity != nullptr)
        *granularity = 8;
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL canSampleRate(ComObject*, ASIOSampleRate sampleRate)
{
    uint32_t rate = 0;
    if (!RoundSampleRate(sampleRate, &rate) || !SupportedMultiple(rate))
        return ASE_NoClock;
    EnterGlobalLock();
    const bool inRange = ActiveRateRange.Minimum <= rate && rate <= ActiveRateRange.Maximum;
    LeaveGlobalLock();
    return inRange ? ASE_OK : ASE_NoClock;
}

ASIOError LUMBREL_THISCALL getSampleRate(ComObject*, ASIOSampleRate* sampleRate)
{
    EnterGlobalLock();
    if (sampleRate != nullptr)
        *sampleRate = static_cast<ASIOSampleRate>(HostRate);
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL setSampleRate(ComObject* self, ASIOSampleRate sampleRate)
{
    EnterGlobalLock();
    // The lock is already held here, so the range cannot change between this check and the storing
    // of the rate.
    ASIOError result = canSampleRate(self, sampleRate);
    if (result == ASE_OK) {
        uint32_t rate = 0;
        RoundSampleRate(sampleRate, &rate);
        StoredSampleRate = rate;
        WriteSettingValue(nullptr, nullptr, nullptr, "SampleRate", &StoredSampleRate);
        // The stream thread reads it at every (re)start of the pins.
        StoreShared(HostRate, StoredSampleRate);
        // A running stream has to reopen its pins for another rate. RestartEvent is set first, so
        // a thread woken by StartEvent finds the restart request already there.
        if (HostRate != LoadShared(StreamRate) && LoadShared(DriverState) == DriverRunning) {
            SetEvent(RestartEvent);
            SetEvent(StartEvent);
        }
    }
    NotifyTrayState();
    LeaveGlobalLock();
    return result;
}

ASIOError LUMBREL_THISCALL getClockSources(ComObject*, ASIOClockSource* clocks, int32_t* numSources)
{
    if (numSources == nullptr)
        return ASE_InvalidParameter;
    const int32_t capacity = *numSources;
    *numSources = 1;
    // The count is written before this check, so a host that passes no array still learns that
    // there is one source, despite the error result.
    if (clocks == nullptr || capacity < 1)
        return ASE_InvalidParameter;
    clocks[0] = {};
    clocks[0].index = 0;
    clocks[0].associatedChannel = 0;
    clocks[0].associatedGroup = 0;
    clocks[0].isCurrentSource = ASIOTrue;
    std::memcpy(clocks[0].name, ClockSourceName, sizeof ClockSourceName);
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL setClockSource(ComObject*, int32_t reference)
{
    return reference == 0 ? ASE_OK : ASE_NoClock;
}

ASIOError LUMBREL_THISCALL getSamplePosition(ComObject*, ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    uint32_t switches = static_cast<uint32_t>(LoadShared(SwitchCounter));
    // A counter of -1 is reported as position 0, not as about four billion switches.
    if (switches == 0xFFFFFFFFu)
        switches = 0;
    const uint64_t position = static_cast<uint64_t>(switches) * LoadShared(DeviceBufferSize);
    // Milliseconds become nanoseconds in 64 bits: 5000 ms is 5000000000 ns, split into hi 1 and lo
    // 705032704.
    const uint64_t nanoseconds = static_cast<uint64_t>(LoadShared(LastSwitchTime)) * 1000000u;
    if (sPos != nullptr) {
        sPos->hi = static_cast<uint32_t>(position >> 32);
        sPos->lo = static_cast<uint32_t>(position);
    }
    if (tStamp != nullptr) {
        tStamp->hi = static_cast<uint32_t>(nanoseconds >> 32);
        tStamp->lo = static_cast<uint32_t>(nanoseconds);
    }
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL getChannelInfo(ComObject*, ASIOChannelInfo* info)
{
    if (info == nullptr)
        return ASE_InvalidParameter;
    EnterGlobalLock();
    const bool input = info->isInput == ASIOTrue;
    const uint32_t count = ReportedChannels(input ? InputChannelCount : OutputChannelCount);
    // As an unsigned value a negative channel becomes very large, so the single comparison below
    // refuses it as well.
    const uint32_t channel = static_cast<uint32_t>(info->channel);
    if (channel >= count) {
        LeaveGlobalLock();
        return ASE_NotPresent;
    }
    const uint32_t* bitmap = input ? InputChannelBitmap : OutputChannelBitmap;
    info->type = ASIOSTInt32LSB;
    info->channelGroup = 0;
    // Each word holds 32 channels: channel 37 is bit 5 of word 1.
    info->isActive = (bitmap[channel / 32] >> (channel % 32)) & 1u ? ASIOTrue : ASIOFalse;
    FormatChannelName(channel, input ? DataflowCapture : DataflowRender, info->name);
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL createBuffers(ComObject* self, ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                         int32_t bufferSize, ASIOCallbacks* callbacks)
{
    EnterGlobalLock();
    // The old buffers go before the arguments are checked, so a refused call leaves the driver
    // without them and at DriverInitialised.
    disposeBuffers(self);
    // The packet slots hold 2230 frames (a 2048-frame buffer resampled), and
    // a size of 0 would divide by zero in the stream's set-up.
    if (bufferSize <= 0 || bufferSize > 2048) {
        LeaveGlobalLock();
        return ASE_InvalidMode;
    }
    if (callbacks == nullptr || (bufferInfos == nullptr && numChannels > 0)) {
        LeaveGlobalLock();
        return ASE_InvalidParameter;
    }
    // The structure is copied, so the host need not keep its own alive after the call.
    HostCallbacks = *callbacks;
    HostBufferSize = static_cast<uint32_t>(bufferSize);

    const uint32_t inputs = ReportedChannels(InputChannelCount);
    const uint32_t outputs = ReportedChannels(OutputChannelCount);
    const uint64_t bytes = static_cast<uint64_t>(HostBufferSize) * (static_cast<uint64_t>(inputs) + outputs) * 4;
    if (bytes > MaxBlockBytes || bytes > SIZE_MAX) {
        LeaveGlobalLock();
        return ASE_NoMemory;
    }
    // 441 frames with 10 channels need 17640 bytes and get 20480, which is five pages.
    const uint64_t blockBytes = (bytes + BlockPageBytes - 1) & ~(BlockPageBytes - 1);
    void* block = VirtualAlloc(nullptr, static_cast<SIZE_T>(blockBytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (block == nullptr) {
        LeaveGlobalLock();
        return ASE_NoMemory;
    }
    AsioBufferBlock = static_cast<int32_t*>(block);
    AsioBlockDwords = static_cast<uint32_t>(blockBytes / 4);
    InputBuffersCreated = 0;

    for (int32_t i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& entry = bufferInfos[i];
        const bool input = entry.isInput == ASIOTrue;
        const uint32_t channel = static_cast<uint32_t>(entry.channelNum);
        // The second limit holds whatever the channel counts say. On a bad entry the block and the
        // bits set so far remain, but the state is still DriverInitialised, so start refuses; the
        // next disposeBuffers clears them.
        if (channel >= (input ? inputs : outputs) || channel >= MaxDirectionChannels) {
            LeaveGlobalLock();
            return ASE_InvalidMode;
        }
        uint32_t* bitmap = input ? InputChannelBitmap : OutputChannelBitmap;
        bitmap[channel / 32] |= 1u << (channel % 32);
        // With 8 outputs, input channel 1 takes slot 9, which at 512 frames starts at sample 4608.
        const uint64_t slot = input ? outputs + static_cast<uint64_t>(channel) : channel;
        if (input)
            InputBuffersCreated = 1;
        int32_t* buffer = AsioBufferBlock + slot * HostBufferSize;
        // Both halves share one buffer, so the host reaches the same memory whichever index
        // bufferSwitch passes.
        entry.buffers[0] = buffer;
        entry.buffers[1] = buffer;
    }
    SetDriverState(DriverBuffersCreated);
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL disposeBuffers(ComObject*)
{
    EnterGlobalLock();
    if (LoadShared(DriverState) == DriverRunning) {
        // The thread must have ended before the block is released below, or it could go on using
        // freed memory.
        StopStreamThread();
        SetDriverState(DriverBuffersCreated);
        // Only the stream's start and stop own the heartbeat, but a host
        // that disposes a running stream without stop must not leave it
        // beating (it would keep the module from unloading).
        StopHeartbeat();
    }
    if (AsioBufferBlock != nullptr) {
        VirtualFree(AsioBufferBlock, 0, MEM_RELEASE);
        AsioBufferBlock = nullptr;
        AsioBlockDwords = 0;
    }
    ClearChannelBitmaps();
    SetDriverState(DriverInitialised);
    LeaveGlobalLock();
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL controlPanel(ComObject*)
{
    if (InConfigToolMode()) {
        OpenControlPanel(static_cast<HWND>(LoadShared(SysHandle)));
        return ASE_OK;
    }
    for (;;) {
        InterlockedExchange(&OpenPanelCount, 1);
        HWND window = LoadShared(TrayWindow);
        if (window == nullptr)
            break;
        // The posted message looks like a left click on the tray icon. Posting can fail, for
        // example when the queue is full, so it is tried again after 100 ms for as long as the
        // window exists.
        if (PostMessageA(window, TrayCallbackMessage, TrayCallbackMessage, WM_LBUTTONDOWN))
            break;
        Sleep(100);
    }
    return ASE_OK;
}

ASIOError LUMBREL_THISCALL future(ComObject*, int32_t, void*) { return ASE_NotPresent; }

ASIOError LUMBREL_THISCALL outputReady(ComObject*)
{
    // The marker goes up before the switch's output is taken, so the stream
    // thread, which waits for it to fall before its next switch and before
    // it closes pins, never misses a conversion running on a host thread.
    InterlockedIncrement(&OutputInProgress);
    // Clearing the bit and reading its old value is one atomic step, so each pending switch is
    // converted by one caller; a second call finds 0 and leaves.
    if ((InterlockedAnd(&OutputPending, ~1) & 1) == 0) {
        InterlockedDecrement(&OutputInProgress);
        return ASE_NotPresent;
    }
    // Starts again at 1 for each switch and is then raised to the largest outstanding count: pins
    // with 2 and 3 packets leave 3.
    InterlockedExchange(&StreamState.RenderQueueMax, 1);
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        PinNode* pin = PinList.Pins[i];
        if (!IsRenderPin(pin))
            continue;
        // Only standard packet pins also queue a packet. For pins with a notify event, and for the
        // others that are not packet pins, the conversion is the whole step.
        if (pin->NotifyEvent != nullptr) {
            ConvertRender(pin);
        } else if (!IsStandardPacketPin(pin)) {
            ConvertRenderRt(pin);
        } else {
            ConvertRender(pin);
            QueueRenderPacket(pin);
            RaiseRenderQueueMax(LoadShared(pin->RenderOutstanding));
        }
    }
    // Counted before the marker falls, so a thread that waited for the marker sees this switch
    // included.
    InterlockedIncrement(&SwitchCounter);
    InterlockedDecrement(&OutputInProgress);
    return ASE_NotPresent;
}

} // namespace asio

} // namespace lumbrel
