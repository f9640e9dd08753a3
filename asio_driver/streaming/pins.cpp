// Kernel-streaming pin I/O.
#include "streaming/pins.h"

#include "samples/channel_lists.h"
#include "samples/conversion.h"
#include "host_interface/driver_object.h"
#include "devices/enumerate.h"
#include "devices/ks_requests.h"
#include "devices/ks_support.h"
#include "streaming/packets.h"
#include "devices/pin_format.h"
#include "devices/quirks.h"
#include "module/realtime.h"
#include "streaming/rt_buffers.h"
#include "streaming/stream_engine.h"

#include <cstring>
#include <initializer_list>

namespace lumbrel {

PinMemoryBlock PacketMemory = {nullptr, 0};
PinMemoryBlock HistoryMemory = {nullptr, 0};

namespace {

constexpr uint32_t OpenStatusFlags = FlagOpened | FlagOpenFailed;
constexpr uint32_t InstanceWaitMs = 100;
constexpr uint32_t ReopenPauseMs = 100;
constexpr size_t HistoryBytesPerChannel = 64 * sizeof(uint32_t);
constexpr uint32_t CaptureCoefficientStart = 4245;   // the count word of coefficient group 115

bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

HANDLE NewAutoResetEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

// Until the request on `ov` is no longer pending. Its event tells when to
// look again; a signal left over from an earlier request only costs a look.
void AwaitRequest(OVERLAPPED* ov)
{
    for (;;) {
        DWORD bytes = 0;
        if (GetOverlappedResult(nullptr, ov, &bytes, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE)
            return;
        if (ov->hEvent != nullptr)
            WaitForSingleObject(ov->hEvent, INFINITE);
        else
            Sleep(1);
    }
}

// Every packet request still in flight on the pin has ended. Called after
// the pin handle is closed (which ends them) and before the packets, their
// headers, OVERLAPPEDs or events are reused or released.
void SettlePacketRequests(PinNode* pin)
{
    for (OVERLAPPED& ov : pin->PacketOverlapped)
        if (ov.hEvent != nullptr)
            AwaitRequest(&ov);
}

// The close sequence: a pin in PAUSE passes through RUN, then STOP; the
// WaveRT buffer goes; the handle is closed (taken out of the node in one
// exchange).
void CloseSequence(PinNode* pin)
{
    if (!PinIsOpen(pin))
        return;
    if (pin->KsState == KsStatePause)
        SetPinState(pin, KsStateRun);
    SetPinState(pin, KsStateStop);
    FreeRtBuffer(pin);
    HANDLE handle = __atomic_exchange_n(&pin->PinHandle, INVALID_HANDLE_VALUE, __ATOMIC_ACQ_REL);
    if (ValidHandle(handle))
        CloseHandle(handle);
    SettlePacketRequests(pin);
}

// Closes the pin and every event it owns, each once.
void ReleasePin(PinNode* pin)
{
    CloseSequence(pin);
    HANDLE event = __atomic_exchange_n(&pin->PropertyOverlapped.hEvent, static_cast<HANDLE>(nullptr), __ATOMIC_ACQ_REL);
    if (event != nullptr)
        CloseHandle(event);
    for (OVERLAPPED& ov : pin->PacketOverlapped) {
        if (ov.hEvent != nullptr)
            CloseHandle(ov.hEvent);
        ov.hEvent = nullptr;
    }
}

uint32_t PinRate(const PinNode* pin) { return pin->ConnectRequest.Format.Format.nSamplesPerSec; }
uint32_t PinBlockAlign(const PinNode* pin) { return pin->ConnectRequest.Format.Format.nBlockAlign; }
uint32_t PinChannels(const PinNode* pin) { return pin->ConnectRequest.Format.Format.nChannels; }
bool PinResamples(const PinNode* pin) { return PinRate(pin) != StreamRate; }

// The packet events of a pin: slots 0-7, or 1 and 2 of a FlagHalfBuffers pin.
bool PinUsesSlot(const PinNode* pin, int slot) { return !IsHalfBufferPin(pin) || slot == 1 || slot == 2; }

bool Windows61OrLater()
{
    uint32_t version = GetOsVersion();
    uint32_t major = version & 0xFF;
    uint32_t minor = (version >> 8) & 0xFF;
    return major > 6 || (major == 6 && minor >= 1);
}

// One device buffer of the pin in frames: DeviceBufferSize, or the cadence
// entry named when the pin resamples.
uint32_t DeviceBufferFrames(const PinNode* pin, size_t cadenceEntry)
{
    return PinResamples(pin) ? CadenceTable[cadenceEntry] : DeviceBufferSize;
}

const DeviceNode* DeviceOfPin(PinNode* pin)
{
    if (pin->PinDevice != nullptr)
        return pin->PinDevice;
    NodePath path;
    FindNodePath(pin, &path);
    return path.Device;
}

// The format a reopen asks for: the driver's proposal when it fits what the
// pin's history and packets were sized for, else the last format at the
// rate ChoosePinRate gives.
void ChooseReopenFormat(PinNode* pin)
{
    WAVEFORMATEX& wave = pin->ConnectRequest.Format.Format;
    if (pin->LadderFormat == 0) {
        KSDATAFORMAT savedFormat = pin->ConnectRequest.DataFormat;
        WAVEFORMATEXTENSIBLE savedWave = pin->ConnectRequest.Format;
        if (QueryPreferredFormat(pin) != 0 && pin->ConnectRequest.DataFormat.FormatSize <= PinFormatArea
            && wave.nChannels != 0 && wave.nChannels <= pin->SizedChannels && wave.nBlockAlign != 0
            && wave.nBlockAlign <= pin->SizedBlockAlign)
            return;
        pin->ConnectRequest.DataFormat = savedFormat;
        pin->ConnectRequest.Format = savedWave;
    }
    wave.nSamplesPerSec = ChoosePinRate(pin);
    wave.nAvgBytesPerSec = wave.nBlockAlign * wave.nSamplesPerSec;
}

void PrimeRenderPin(PinNode* pin)
{
    pin->CoefficientCursor = 0;
    const uint32_t blockAlign = PinBlockAlign(pin);
    if (IsHalfBufferPin(pin)) {
        QueueRenderPacket(pin);
        QueueRenderPacket(pin);
        StorePinStreamPosition(pin, static_cast<uint8_t*>(pin->PacketData[2])
                                        + size_t(DeviceBufferFrames(pin, CadenceLength - 1)) * blockAlign);
        return;
    }
    if (IsWaveRtPin(pin)) {
        if (pin->NotifyEvent == nullptr)
            StorePinStreamPosition(pin, static_cast<uint8_t*>(pin->PacketData[2])
                                            + size_t(DeviceBufferFrames(pin, CadenceLength - 1)) * blockAlign);
        return;
    }
    pin->CadenceIndex = 148 - KernelBufferCount;
    pin->CompletedCount = 0;
    pin->RenderOutstanding = 0;
    if (LookupDriverQuirks(DeviceOfPin(pin)).Mode != 1)
        pin->StreamFlags |= FlagUnderrunTolerant;
    if (StandardCaptureCount == 0) {
        // The stream thread sees one completed packet at once. No request
        // goes on slot 7, so its OVERLAPPED still holds the status of the
        // last one it carried (cancelled when the pin closed): it must read
        // as a packet that completed, not as one that failed.
        OVERLAPPED& primed = pin->PacketOverlapped[7];
        primed.Internal = 0;   // STATUS_SUCCESS
        primed.InternalHigh = 0;
        SetEvent(PacketEvent(pin, 7));
        pin->CompletedCount = 0xFFFFFFFFu;
        pin->RenderOutstanding = 1;
    }
    for (uint32_t i = 1; i < KernelBufferCount; ++i)
        QueueRenderPacket(pin);
}

void PrimeCapturePin(PinNode* pin)
{
    pin->CoefficientCursor = CaptureCoefficientStart;
    const uint32_t blockAlign = PinBlockAlign(pin);
    if (IsHalfBufferPin(pin)) {
        QueueCapturePacket(pin);
        QueueCapturePacket(pin);
        StorePinStreamPosition(pin, static_cast<uint8_t*>(pin->PacketData[3])
                                        - size_t(DeviceBufferFrames(pin, 0)) * blockAlign);
        return;
    }
    if (IsWaveRtPin(pin)) {
        if (pin->NotifyEvent == nullptr)
            StorePinStreamPosition(pin, static_cast<uint8_t*>(pin->PacketData[3])
                                            - size_t(DeviceBufferFrames(pin, 0)) * blockAlign);
        return;
    }
    pin->CadenceIndex = 0;
    // The first packet is short: 4 ms of the pin's rate (5 ms before
    // Windows 6.1), rounded up; it takes the place of cadence entry 0.
    const uint32_t ms = Windows61OrLater() ? 4 : 5;
    const uint32_t shortFrames = (PinRate(pin) * ms + 999) / 1000;
    const uint32_t savedBufferSize = DeviceBufferSize;
    const uint32_t savedCadence = CadenceTable[0];
    DeviceBufferSize = shortFrames;
    CadenceTable[0] = shortFrames;
    QueueCapturePacket(pin);
    DeviceBufferSize = savedBufferSize;
    CadenceTable[0] = savedCadence;
    for (int i = 1; i < PacketSlots; ++i)
        QueueCapturePacket(pin);
    pin->OverrunCount = 0;
}

void ClearPacketArea(PinNode* pin)
{
    uint8_t* start = static_cast<uint8_t*>(pin->PacketData[0]);
    const size_t step = static_cast<size_t>(static_cast<uint8_t*>(pin->PacketData[1]) - start);
    std::memset(start, 0, IsHalfBufferPin(pin) ? 2 * step : PacketSlots * step);
}

void FailReopen(PinNode* pin)
{
    if (pin->CreateError == KsErrorNoSystemResources) {
        ClearNodeFlags(pin, FlagOpened | FlagOpenFailed | FlagInstanceFree);
    } else {
        ClearNodeFlags(pin, FlagOpened);
        SetNodeFlags(pin, FlagOpenFailed);
    }
}

void RunPinIf(PinNode* pin, bool render, bool (*wanted)(const PinNode*))
{
    if ((render ? IsRenderPin(pin) : IsCapturePin(pin)) && PinIsOpen(pin) && wanted(pin))
        SetPinState(pin, KsStateRun);
}

} // namespace

// ---------------------------------------------------------------------------

void SetNodeFlags(NodeHeader* node, uint32_t bits) { __atomic_fetch_or(&node->Flags, bits, __ATOMIC_SEQ_CST); }

void ClearNodeFlags(NodeHeader* node, uint32_t bits)
{
    __atomic_fetch_and(&node->Flags, ~bits, __ATOMIC_SEQ_CST);
}

uint32_t ComputeStreamFlags(const DeviceNode* device, const FilterNode* filter, const PinNode* pin)
{
    return pin->Flags | ((filter->Flags | (device->Flags & ~FlagRtAudio)) & InheritedStreamFlags);
}

uint32_t KernelBufferDepthOf(const DeviceNode* device)
{
    return device->KernelBuffers == 3 || device->KernelBuffers == 4 ? device->KernelBuffers : 2;
}

bool IsHalfBufferPin(const PinNode* pin)
{
    return (pin->StreamFlags & (FlagHalfBuffers | FlagRtAudio)) == FlagHalfBuffers;
}

bool IsStandardPacketPin(const PinNode* pin) { return (pin->StreamFlags & (FlagHalfBuffers | FlagRtAudio)) == 0; }

bool PinIsOpen(const PinNode* pin) { return ValidHandle(pin->PinHandle); }

void StorePinStreamPosition(PinNode* pin, const uint8_t* address)
{
#if LUMBREL_FLAVOUR_64
    pin->StreamPosition = static_cast<uint32_t>(address - static_cast<const uint8_t*>(pin->PacketData[2]));
#else
    pin->StreamPosition = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
#endif
}

uint8_t* PinStreamPositionAddress(const PinNode* pin)
{
#if LUMBREL_FLAVOUR_64
    return static_cast<uint8_t*>(pin->PacketData[2]) + pin->StreamPosition;
#else
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pin->StreamPosition));
#endif
}

// ---------------------------------------------------------------------------
// Opening

void OpenAllPins()
{
    OpenPinContext context = {0, 0, DataflowCapture, 0};
    WalkDeviceTree(OpenPinVisit, &context);
    context.Dataflow = DataflowRender;
    WalkDeviceTree(OpenPinVisit, &context);

    const size_t historySize = (context.HistorySize + PageBytes - 1) & ~(PageBytes - 1);
    HistoryMemory.Size = historySize;
    PacketMemory.Size = context.PacketSize;
    PacketMemory.Base = nullptr;
    HistoryMemory.Base = nullptr;
    if (PacketMemory.Size > 0)
        PacketMemory.Base = VirtualAlloc(nullptr, PacketMemory.Size, MEM_RESERVE, PAGE_READWRITE);
    if (HistoryMemory.Size > 0)
        HistoryMemory.Base = VirtualAlloc(nullptr, HistoryMemory.Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if ((PacketMemory.Size > 0 && PacketMemory.Base == nullptr)
        || (HistoryMemory.Size > 0 && HistoryMemory.Base == nullptr)) {
        // Without its memory no pin can stream: close them all, so that the
        // driver runs on its software clock.
        CloseAllPins();
        return;
    }
    if (PacketMemory.Base == nullptr && HistoryMemory.Base == nullptr)
        return;
    PlaceBuffersContext place = {static_cast<uint8_t*>(PacketMemory.Base), static_cast<uint8_t*>(HistoryMemory.Base)};
    WalkDeviceTree(PlacePinBuffersVisit, &place);
    if (PacketMemory.Base != nullptr)
        VirtualLock(PacketMemory.Base, PacketMemory.Size);
    if (HistoryMemory.Base != nullptr)
        VirtualLock(HistoryMemory.Base, HistoryMemory.Size);
}

void OpenPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context)
{
    OpenPinContext* c = static_cast<OpenPinContext*>(context);
    const bool inPass = c->Dataflow == DataflowRender ? IsRenderPin(pin) : IsCapturePin(pin);
    if (!inPass || (device->Flags & FlagActive) == 0 || (filter->Flags & FlagActive) == 0
        || (pin->Flags & FlagActive) == 0 || AudioDisabled != 0)
        return;
    // Two wait slots of the stream thread are its own; 64 is the limit.
    if (c->CreatedCount >= MaxStreamPins)
        return;
    StartLadderState();
    pin->CreateError = 0;
    for (;;) {
        HANDLE handle = nullptr;
        if (!ValidHandle(filter->FilterHandle)) {
            ClearNodeFlags(filter, OpenStatusFlags);
            OpenFilterHandle(filter);
        }
        if (ValidHandle(filter->FilterHandle)) {
            ClearNodeFlags(pin, OpenStatusFlags);
            ReadPinInstanceCounts(filter, pin);
            if (pin->CurrentInstances >= pin->PossibleInstances) {
                Sleep(InstanceWaitMs);
                ReadPinInstanceCounts(filter, pin);
                if (pin->CurrentInstances >= pin->PossibleInstances)
                    return;   // all instances busy: no flag, no channels
            }
            pin->StreamFlags = ComputeStreamFlags(device, filter, pin);
            pin->KernelBufferDepth = KernelBufferDepthOf(device);
            pin->BufferPositionRef = &device->BufferPosition;
            pin->PinFilter = filter;
            handle = SelectPinFormat(pin, filter->FilterHandle);
        }
        if (handle != nullptr) {
            pin->PinHandle = handle;
            pin->KsState = KsStateStop;
            RateBookkeeping(pin);
            if (pin->PropertyOverlapped.hEvent == nullptr)
                pin->PropertyOverlapped.hEvent = NewAutoResetEvent();
            if (SetupRtBuffer(pin)) {
                const WAVEFORMATEX& wave = pin->ConnectRequest.Format.Format;
                pin->SizedChannels = wave.nChannels;
                pin->SizedBlockAlign = wave.nBlockAlign;
                if (!IsWaveRtPin(pin)) {
                    SetPinAuxProperty(pin, 4);
                    bool eventsMade = true;
                    for (int slot = 0; slot < PacketSlots; ++slot)
                        if (PinUsesSlot(pin, slot) && pin->PacketOverlapped[slot].hEvent == nullptr) {
                            pin->PacketOverlapped[slot].hEvent = NewAutoResetEvent();
                            eventsMade = eventsMade && pin->PacketOverlapped[slot].hEvent != nullptr;
                        }
                    if (!eventsMade) {
                        // Without its packet events the pin could never tell
                        // the stream thread a packet completed: it is not
                        // opened, and the stream runs with the other pins.
                        CloseFailedPin(pin);
                        return;
                    }
                    AssignPacketOffsets(pin, &c->PacketSize);
                }
                pin->PinHistory = reinterpret_cast<uint32_t*>(c->HistorySize);
                c->HistorySize += wave.nChannels * HistoryBytesPerChannel;
                SetNodeFlags(device, FlagOpened);
                SetNodeFlags(filter, FlagOpened);
                SetNodeFlags(pin, FlagOpened);
                ++c->CreatedCount;
                return;
            }
        }
        // Failure dispatch.
        if (pin->CreateError == KsErrorNoSystemResources) {
            ClearNodeFlags(pin, FlagInstanceFree);
            return;
        }
        if (RateLadder(pin) != 0)
            continue;
        SetNodeFlags(device, FlagOpenFailed);
        SetNodeFlags(filter, FlagOpenFailed);
        SetNodeFlags(pin, FlagOpenFailed);
        return;
    }
}

// ---------------------------------------------------------------------------
// Property requests

bool SendPinProperty(PinNode* pin, void* request, DWORD requestSize, void* value, DWORD valueSize,
                     DWORD* received)
{
    OVERLAPPED* ov = &pin->PropertyOverlapped;
    ov->Internal = 0;
    ov->InternalHigh = 0;
    ov->Offset = 0;
    ov->OffsetHigh = 0;
    DWORD returned = 0;
    if (received != nullptr)
        *received = 0;
    if (DeviceIoControl(pin->PinHandle, KsIoctlProperty, request, requestSize, value, valueSize, &returned, ov)) {
        WaitForSingleObject(ov->hEvent, INFINITE);
        if (received != nullptr)
            *received = returned;
        return true;
    }
    // A request left pending still owns the OVERLAPPED and both buffers. A
    // device that does not end it in time has it cancelled (with this
    // thread's other requests on the pin): it must end before they go.
    // The event may still be set by an earlier request that ended without
    // a wait, so the OVERLAPPED decides when this one has ended.
    if (GetLastError() == ERROR_IO_PENDING) {
        const DWORD start = timeGetTime();
        for (DWORD waited = 0; !HasOverlappedIoCompleted(ov) && waited < PendingPropertyWaitMs;
             waited = timeGetTime() - start)
            WaitForSingleObject(ov->hEvent, PendingPropertyWaitMs - waited);
        if (!HasOverlappedIoCompleted(ov))
            CancelIo(pin->PinHandle);
        AwaitRequest(ov);
    }
    return false;
}

bool SetPinState(PinNode* pin, uint32_t state)
{
    if (state == pin->KsState)
        return true;
    KSPROPERTY property;
    std::memset(&property, 0, sizeof property);
    CopyGuid(&property.Set, &GuidKsPropsetConnection);
    property.Id = KsConnectionState;
    property.Flags = KsPropertyTypeSet;
    uint32_t value = state;
    if (!SendPinProperty(pin, &property, sizeof property, &value, sizeof value))
        return false;
    pin->KsState = state;
    return true;
}

void SetPinAuxProperty(PinNode* pin, uint32_t value)
{
    KSPROPERTY property;
    std::memset(&property, 0, sizeof property);
    CopyGuid(&property.Set, &GuidPinAuxiliarySet);
    property.Id = KsPinAuxiliaryProperty;
    property.Flags = KsPropertyTypeSet;
    uint32_t v = value;
    SendPinProperty(pin, &property, sizeof property, &v, sizeof v);
}

// ---------------------------------------------------------------------------
// Reopening and running

void ReopenPin(PinNode* pin)
{
    if (PinIsOpen(pin)) {
        CloseSequence(pin);
        Sleep(ReopenPauseMs);
    }
    FilterNode* filter = pin->PinFilter;
    if (filter == nullptr) {
        pin->CreateError = 0;
        FailReopen(pin);
        return;
    }
    if (!ValidHandle(filter->FilterHandle)) {
        ClearNodeFlags(filter, OpenStatusFlags);
        OpenFilterHandle(filter);
    }
    if (!IsWaveRtPin(pin))
        for (int slot = 0; slot < PacketSlots; ++slot)
            if (pin->PacketOverlapped[slot].hEvent != nullptr)
                ResetEvent(pin->PacketOverlapped[slot].hEvent);

    ChooseReopenFormat(pin);
    HANDLE handle = CreatePinWithRequest(pin, filter->FilterHandle);
    if (handle == nullptr) {
        FailReopen(pin);
        return;
    }
    pin->PinHandle = handle;
    pin->KsState = KsStateStop;   // a new pin starts in STOP
    if (pin->PropertyOverlapped.hEvent == nullptr)   // closed by a failed WaveRT set-up
        pin->PropertyOverlapped.hEvent = NewAutoResetEvent();
    if (!SetupRtBuffer(pin)) {
        FailReopen(pin);
        return;
    }
    if (!IsWaveRtPin(pin))
        SetPinAuxProperty(pin, 4);
    SetPinState(pin, KsStatePause);

    if (pin->PinHistory != nullptr)
        std::memset(pin->PinHistory, 0, PinChannels(pin) * HistoryBytesPerChannel);
    pin->QueuedCount = 0;
    pin->CadenceIndex = 0;
    pin->StreamPosition = 0;
    pin->CompletedCount = 0;
    pin->MasterTimeSeen = 0;
    pin->MasterCountSeen = 0;
    pin->DriftOffset = 0;
    pin->StreamFlags &= ~FlagDriftMeasured;

    if (!IsWaveRtPin(pin))
        ClearPacketArea(pin);
    if (IsRenderPin(pin))
        PrimeRenderPin(pin);
    else
        PrimeCapturePin(pin);

    pin->ResampleDevicePhase = 0;
    pin->ResampleHostPhase = 0;
    pin->HistoryCursor = 0;
    SetNodeFlags(pin, FlagOpened);
    ClearNodeFlags(pin, FlagOpenFailed);
}

void RunAllPins()
{
    WalkDeviceTree(RunCapturePinVisit, nullptr);
    WalkDeviceTree(WaitRtCaptureStartVisit, nullptr);
    WalkDeviceTree(RunRenderPinVisit, nullptr);
}

void RunCapturePinVisit(DeviceNode*, FilterNode*, PinNode* pin, void*)
{
    RunPinIf(pin, false, [](const PinNode*) { return true; });
}

void WaitRtCaptureStartVisit(DeviceNode*, FilterNode*, PinNode* pin, void*)
{
    if (!IsCapturePin(pin) || !PinIsOpen(pin) || !IsWaveRtPin(pin)
        || pin->FifoFrames > DeviceBufferSize)
        return;
    const uint32_t start = timeGetTime();
    for (;;) {
        if (ReadPinPosition(pin) >= pin->FifoBytes)
            return;
        if (timeGetTime() - start >= RtCaptureStartWaitMs)
            return;
        Sleep(0);
    }
}

void RunRenderPinVisit(DeviceNode*, FilterNode*, PinNode* pin, void*)
{
    if (StandardCaptureCount == 0)
        RunPinIf(pin, true, [](const PinNode*) { return true; });
    else   // standard render pins start once the first capture data has arrived
        RunPinIf(pin, true, [](const PinNode* p) { return !IsStandardPacketPin(p); });
}

// ---------------------------------------------------------------------------
// Closing

void ClosePin(PinNode* pin) { CloseSequence(pin); }

void CloseAllPins()
{
    FilterNode* last = nullptr;
    WalkDeviceTree(ClosePinVisit, &last);
    if (last != nullptr)
        CloseFilterHandle(last);
    for (PinMemoryBlock* block : {&HistoryMemory, &PacketMemory}) {
        if (block->Base == nullptr)
            continue;
        VirtualUnlock(block->Base, block->Size);
        VirtualFree(block->Base, 0, MEM_RELEASE);
        block->Base = nullptr;
    }
}

void ClosePinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context)
{
    FilterNode* previous = __atomic_exchange_n(static_cast<FilterNode**>(context), filter, __ATOMIC_ACQ_REL);
    if (previous != nullptr && previous != filter)
        CloseFilterHandle(previous);
    ReleasePin(pin);
    ClearNodeFlags(pin, OpenStatusFlags);
    ClearNodeFlags(filter, OpenStatusFlags);
    ClearNodeFlags(device, OpenStatusFlags);
}

void CloseFailedPin(PinNode* pin)
{
    ReleasePin(pin);
    ClearNodeFlags(pin, FlagOpened);
    SetNodeFlags(pin, FlagOpenFailed);
}

} // namespace lumbrel
