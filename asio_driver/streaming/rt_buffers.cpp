// WaveRT buffers and positions.
#include "streaming/rt_buffers.h"

#include "samples/channel_lists.h"
#include "module/config_block.h"
#include "samples/conversion.h"
#include "devices/ks_support.h"
#include "devices/pin_format.h"
#include "streaming/pins.h"
#include "module/realtime.h"
#include "streaming/stream_engine.h"

#include <cstring>

namespace lumbrel {

static_assert(sizeof(RtBufferRequest) == (LUMBREL_FLAVOUR_64 ? 40 : 32), "request layout");
static_assert(sizeof(RtBufferNotificationRequest) == 40, "request layout");
static_assert(sizeof(RtBufferReply) == (LUMBREL_FLAVOUR_64 ? 16 : 12), "reply layout");
static_assert(sizeof(RtRegisterRequest) == 32, "request layout");
static_assert(sizeof(RtRegisterReply) == (LUMBREL_FLAVOUR_64 ? 40 : 32), "reply layout");
static_assert(sizeof(RtLatencyReply) == 12, "reply layout");
static_assert(sizeof(RtNotificationEventRequest) == 32, "request layout");

const DWORD RtRequestSize[RtAudioPropertyCount] = {
    0,
    sizeof(RtBufferRequest),
    sizeof(KSPROPERTY),
    sizeof(RtRegisterRequest),
    sizeof(RtRegisterRequest),
    sizeof(RtBufferNotificationRequest),
    sizeof(RtNotificationEventRequest),
    sizeof(RtNotificationEventRequest),
};

const DWORD RtReplySize[RtAudioPropertyCount] = {
    0,
    sizeof(RtBufferReply),
    sizeof(RtLatencyReply),
    sizeof(RtRegisterReply),
    sizeof(RtRegisterReply),
    sizeof(RtBufferReply),
    4,
    4,
};

namespace {

bool RtProperty(PinNode* pin, ULONG id, ULONG flags, RtScratch* scratch, DWORD* received = nullptr)
{
    KSPROPERTY property;
    std::memset(&property, 0, sizeof property);
    CopyGuid(&property.Set, &GuidKsPropsetRtAudio);
    property.Id = id;
    property.Flags = flags;
    std::memcpy(scratch->Bytes, &property, sizeof property);
    return SendPinProperty(pin, scratch->Bytes, RtRequestSize[id], RtReply(scratch, id), RtReplySize[id], received);
}

// A buffer or register GET whose reply carries at least the fields up to
// `fieldsEnd`. Request and reply share the scratch area, so a reply that
// stops short would leave the bytes of an earlier reply in the fields that
// follow: such a reply counts as refused, and the reply area is cleared
// first so that nothing earlier is ever read as this one's.
bool GetRtReply(PinNode* pin, ULONG id, RtScratch* scratch, size_t fieldsEnd)
{
    std::memset(RtReply(scratch, id), 0, RtReplySize[id]);
    DWORD received = 0;
    return GetRtAudioProperty(pin, id, scratch, &received) && received >= fieldsEnd;
}

constexpr size_t BufferReplyFields = offsetof(RtBufferReply, ActualBufferSize) + sizeof(ULONG);
constexpr size_t RegisterReplyFields = offsetof(RtRegisterReply, Register) + sizeof(FlavourPointer);

// Fields of a request or reply in the scratch area, read and written one at
// a time (the area is plain bytes).
template <typename T> void Put(RtScratch* scratch, size_t offset, T value)
{
    std::memcpy(scratch->Bytes + offset, &value, sizeof value);
}

template <typename T> T Get(const RtScratch* scratch, size_t offset)
{
    T value;
    std::memcpy(&value, scratch->Bytes + offset, sizeof value);
    return value;
}

FlavourPointer WireOf(const void* pointer)
{
    return static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(pointer));
}

uint8_t* AddressOf(FlavourPointer wire) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(wire)); }

bool EventModeAllowed(const PinNode* pin)
{
    if ((pin->StreamFlags & FlagRtNotify) == 0)
        return false;
#if !LUMBREL_FLAVOUR_64
    const uint32_t version = GetOsVersion();
    if ((version & 0xFF) < 6 || (((version >> 8) & 0xFF) < 1 && Wow64Flag != 0))
        return false;
#endif
    return pin->ConnectRequest.Format.Format.nSamplesPerSec == StreamRate && StandardRenderCount == 0
           && StandardCaptureCount == 0;
}

// One device buffer of the pin in frames, as its priming places it (a pin
// that resamples takes a cadence entry; never less than DeviceBufferSize).
uint32_t DeviceBufferFramesOf(const PinNode* pin)
{
    if (pin->ConnectRequest.Format.Format.nSamplesPerSec == StreamRate)
        return DeviceBufferSize;
    uint32_t entry = IsRenderPin(pin) ? CadenceTable[CadenceLength - 1] : CadenceTable[0];
    return entry > DeviceBufferSize ? entry : DeviceBufferSize;
}

bool FailSetup(PinNode* pin)
{
    ClearNodeFlags(pin, FlagOpened);
    SetNodeFlags(pin, FlagOpenFailed);
    if (PinIsOpen(pin)) {
        CloseHandle(pin->PinHandle);
        pin->PinHandle = INVALID_HANDLE_VALUE;
    }
    HANDLE event = __atomic_exchange_n(&pin->PropertyOverlapped.hEvent, static_cast<HANDLE>(nullptr), __ATOMIC_ACQ_REL);
    if (event != nullptr)
        CloseHandle(event);
    if (pin->NotifyEvent != nullptr) {
        CloseHandle(pin->NotifyEvent);
        pin->NotifyEvent = nullptr;
    }
    return false;
}

// Event mode: two halves of one device buffer each, the notification event
// registered. 1 done, 0 not taken (polled mode follows), -1 failed.
//
// Each notification converts one device buffer, so each half must hold
// exactly one: a device that rounds the grant up would leave frames of every
// half unconverted (capture) or unwritten (render). Such a grant is not
// taken and the pin streams polled, following the device's position through
// a ring of its own.
int SetupEventMode(PinNode* pin, RtScratch* scratch)
{
    const uint32_t requested = 2 * DeviceBufferSize * pin->ConnectRequest.Format.Format.nBlockAlign;
    Put<FlavourPointer>(scratch, offsetof(RtBufferNotificationRequest, BaseAddress), 0);
    Put<ULONG>(scratch, offsetof(RtBufferNotificationRequest, RequestedBufferSize), requested);
    Put<ULONG>(scratch, offsetof(RtBufferNotificationRequest, NotificationCount), 2);
    if (!GetRtReply(pin, RtAudioBufferWithNotification, scratch, BufferReplyFields))
        return 0;
    const size_t reply = RtRequestSize[RtAudioBufferWithNotification];
    uint8_t* buffer = AddressOf(Get<FlavourPointer>(scratch, reply + offsetof(RtBufferReply, BufferAddress)));
    const uint32_t actual = Get<ULONG>(scratch, reply + offsetof(RtBufferReply, ActualBufferSize));
    if (actual < requested || pin->ConnectRequest.Format.Format.nBlockAlign == 0)
        return -1;
    if (actual != requested)
        return 0;
    pin->PacketData[0] = buffer;
    pin->PacketData[1] = buffer + actual / 2;
    pin->PacketData[2] = buffer;
    pin->PacketData[3] = buffer + actual;
    pin->NotifyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Put<FlavourPointer>(scratch, offsetof(RtNotificationEventRequest, NotificationEvent), WireOf(pin->NotifyEvent));
    return SetRtAudioProperty(pin, RtAudioRegisterNotificationEvent, scratch) ? 1 : -1;
}

bool SetupPolledMode(PinNode* pin, RtScratch* scratch)
{
    if (pin->NotifyEvent != nullptr)
        CloseHandle(pin->NotifyEvent);
    pin->NotifyEvent = nullptr;
    const WAVEFORMATEX& wave = pin->ConnectRequest.Format.Format;
    const uint32_t requested = 2 * PolledRingFrames(DeviceBufferSize, wave.nSamplesPerSec) * wave.nBlockAlign;
    Put<FlavourPointer>(scratch, offsetof(RtBufferRequest, BaseAddress), 0);
    Put<ULONG>(scratch, offsetof(RtBufferRequest, RequestedBufferSize), requested);
    if (!GetRtReply(pin, RtAudioBuffer, scratch, BufferReplyFields))
        return false;
    const size_t reply = RtRequestSize[RtAudioBuffer];
    uint8_t* buffer = AddressOf(Get<FlavourPointer>(scratch, reply + offsetof(RtBufferReply, BufferAddress)));
    const uint32_t actual = Get<ULONG>(scratch, reply + offsetof(RtBufferReply, ActualBufferSize));
    // The device wraps at the size it granted and the conversions never
    // split a frame at the ring's end: a grant that is not whole frames
    // cannot be followed (cut to whole frames, the ring would slip against
    // the device's by the rest on every pass). It must hold one device
    // buffer at least.
    if (wave.nBlockAlign == 0 || actual % wave.nBlockAlign != 0)
        return false;
    if (actual == 0 || actual < uint64_t(DeviceBufferFramesOf(pin)) * wave.nBlockAlign)
        return false;
    pin->PacketData[2] = buffer;
    pin->PacketData[3] = buffer + actual;
    if (Get<ULONG>(scratch, reply + offsetof(RtBufferReply, CallMemoryBarrier)) != 0)
        pin->StreamFlags |= FlagRtBarrier;
    return true;
}

} // namespace

uint32_t PolledRingFrames(uint32_t deviceBufferSize, uint32_t rate)
{
    uint32_t frames = deviceBufferSize + (deviceBufferSize + 7) / 8 + rate / 100;
#if !LUMBREL_FLAVOUR_64
    frames += rate / 100;
#endif
    return frames;
}

bool GetRtAudioProperty(PinNode* pin, ULONG id, RtScratch* scratch, DWORD* received)
{
    return RtProperty(pin, id, KsPropertyTypeGet, scratch, received);
}

bool SetRtAudioProperty(PinNode* pin, ULONG id, RtScratch* scratch)
{
    return RtProperty(pin, id, KsPropertyTypeSet, scratch);
}

bool SetupRtBuffer(PinNode* pin)
{
    if (!IsWaveRtPin(pin))
        return true;
    RtScratch scratch;
    std::memset(&scratch, 0, sizeof scratch);
    pin->PositionRegister = nullptr;

    int eventMode = EventModeAllowed(pin) ? SetupEventMode(pin, &scratch) : 0;
    if (eventMode < 0)
        return FailSetup(pin);
    if (eventMode == 0 && !SetupPolledMode(pin, &scratch))
        return FailSetup(pin);

    Put<FlavourPointer>(&scratch, offsetof(RtRegisterRequest, BaseAddress), 0);
    if (GetRtReply(pin, RtAudioPositionRegister, &scratch, RegisterReplyFields))
        pin->PositionRegister = reinterpret_cast<volatile uint32_t*>(AddressOf(Get<FlavourPointer>(
            &scratch, RtRequestSize[RtAudioPositionRegister] + offsetof(RtRegisterReply, Register))));

    const size_t latency = RtRequestSize[RtAudioHwLatency];
    std::memset(scratch.Bytes + latency, 0, sizeof(RtLatencyReply));
    GetRtAudioProperty(pin, RtAudioHwLatency, &scratch);   // unanswered: zeros
    const uint32_t blockAlign = pin->ConnectRequest.Format.Format.nBlockAlign;
    pin->FifoBytes = Get<ULONG>(&scratch, latency + offsetof(RtLatencyReply, FifoSize));
    pin->FifoFrames = blockAlign != 0 ? pin->FifoBytes / blockAlign : 0;
    pin->ChipsetDelay = Get<ULONG>(&scratch, latency + offsetof(RtLatencyReply, ChipsetDelay));
    pin->CodecDelay = Get<ULONG>(&scratch, latency + offsetof(RtLatencyReply, CodecDelay));
    return true;
}

void FreeRtBuffer(PinNode* pin)
{
    if (!IsWaveRtPin(pin))
        return;
    RtScratch scratch;
    std::memset(&scratch, 0, sizeof scratch);
    if (pin->NotifyEvent != nullptr) {
        Put<FlavourPointer>(&scratch, offsetof(RtNotificationEventRequest, NotificationEvent),
                            WireOf(pin->NotifyEvent));
        SetRtAudioProperty(pin, RtAudioUnregisterNotificationEvent, &scratch);
        CloseHandle(pin->NotifyEvent);
        pin->NotifyEvent = nullptr;
    }
    pin->StreamFlags &= ~FlagRtBarrier;
    pin->PositionRegister = nullptr;
    pin->FifoFrames = 0;
    pin->FifoBytes = 0;
    pin->ChipsetDelay = 0;
    pin->CodecDelay = 0;
}

uint64_t ReadPinPosition(PinNode* pin)
{
    if (pin->PositionRegister != nullptr) {
        // The register's line may be cached: drop it first (only processors
        // with CLFLUSH can).
        const uintptr_t address = reinterpret_cast<uintptr_t>(pin->PositionRegister);
        FlushCacheRange(reinterpret_cast<const void*>(address & ~uintptr_t(31)),
                        reinterpret_cast<const void*>(address | 31));
#if LUMBREL_FLAVOUR_64
        return __atomic_load_n(reinterpret_cast<volatile uint64_t*>(address), __ATOMIC_ACQUIRE);
#else
        return __atomic_load_n(reinterpret_cast<volatile uint32_t*>(address), __ATOMIC_ACQUIRE);
#endif
    }
    KSPROPERTY property;
    std::memset(&property, 0, sizeof property);
    CopyGuid(&property.Set, &GuidKsPropsetAudio);
    property.Id = KsAudioPosition;
    property.Flags = KsPropertyTypeGet;
    uint64_t position[2] = {~uint64_t(0), ~uint64_t(0)};   // PlayOffset, WriteOffset
    SendPinProperty(pin, &property, sizeof property, position, sizeof position);
    return static_cast<uint32_t>(position[1]);
}

} // namespace lumbrel
