// A WaveRT pin whose every reply comes from the fuzzer: the cyclic buffer
// with and without notification (its size, the memory-barrier answer), the
// notification event's registration, the position register and its value,
// the hardware latency, the audio position property; each reply may be
// refused, cut short, or left pending until cancelled. The pin's format,
// the stream's rate and buffer size and the other pins' kinds come from the
// input too. The driver sets the buffer up, reads positions and frees it.
// The buffer the "kernel" maps is exactly the size it reports, so an access
// past the granted ring is an AddressSanitizer report.
//
// Input: setup {flags u8, rate u32, blockAlign u8, deviceBufferSize u16,
// standard pins u8}, then per property id 1..7 and the position property
// {mode u8, returned u8, value fields}, then position values.
#include "fuzz_support.h"

#include "samples/channel_lists.h"
#include "devices/ks_support.h"
#include "streaming/pins.h"
#include "streaming/rt_buffers.h"
#include "streaming/stream_engine.h"

#include "sim/clock.h"
#include "sim/objects.h"

#include <sys/mman.h>

#include <memory>

using namespace lumbrel;

namespace {

constexpr DWORD StatusPending = 0x103;

struct Reply {
    uint8_t mode = 0;       // 0 answered, 1 refused, 2 pending until cancelled, 3 success without bytes
    uint8_t returned = 0;   // bytes of the reply written (0xFF: all)
    uint32_t a = 0, b = 0, c = 0;
};

// Memory the pin's "kernel" maps: below 4 GB, as a 32-bit process sees it.
struct Mapping {
    uint8_t* base = nullptr;
    size_t size = 0;
    Mapping() = default;
    explicit Mapping(size_t bytes) : size(bytes)
    {
        if (bytes == 0)
            return;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Mapping()
    {
        if (base != nullptr)
            munmap(base, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
};

struct FuzzPin : sim::FileObject {
    Reply replies[9];   // RtAudio ids 0..7, then the audio position (8)
    std::unique_ptr<Mapping> ring;
    Mapping registerCell{4096};
    std::vector<OVERLAPPED*> pending;

    const char* kind() const override { return "ks-pin"; }

    BOOL cancelIo() override
    {
        for (OVERLAPPED* ov : pending)
            sim::completeOverlapped(ov, sim::kStatusCancelled, 0);
        pending.clear();
        return TRUE;
    }

    BOOL deviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         OVERLAPPED* ov) override
    {
        DWORD ignored = 0;
        if (returned == nullptr)
            returned = &ignored;
        *returned = 0;
        if (code != IOCTL_KS_PROPERTY || in == nullptr || inSize < sizeof(KSPROPERTY)) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        KSPROPERTY prop;
        std::memcpy(&prop, in, sizeof prop);
        int slot = -1;
        if (prop.Set == GuidKsPropsetRtAudio && prop.Id < 8)
            slot = static_cast<int>(prop.Id);
        else if (prop.Set == GuidKsPropsetAudio && prop.Id == KsAudioPosition)
            slot = 8;
        if (slot < 0) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        const Reply& r = replies[slot];
        switch (r.mode % 4) {
        case 1:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        case 2:
            if (ov == nullptr) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            ov->Internal = StatusPending;
            pending.push_back(ov);
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        case 3:
            sim::completeOverlapped(ov, 0, 0);
            return TRUE;
        default:
            break;
        }
        uint8_t reply[64] = {};
        size_t size = 0;
        auto put = [&](size_t at, const void* value, size_t bytes) {
            std::memcpy(reply + at, value, bytes);
            if (at + bytes > size)
                size = at + bytes;
        };
        // Both buffer requests hold the size asked for at the same place.
        uint32_t requested = 0;
        const size_t requestedAt = offsetof(RtBufferRequest, RequestedBufferSize);
        if (inSize >= requestedAt + 4)
            std::memcpy(&requested, static_cast<uint8_t*>(in) + requestedAt, 4);
        switch (slot) {
        case RtAudioBuffer:
        case RtAudioBufferWithNotification: {
            // a: bytes granted beyond (or, as a negative, short of) the
            // request, within 1 MiB; b: the memory-barrier answer.
            int64_t granted = int64_t(requested) + int32_t(r.a % 65536) - 32768;
            if (granted < 0)
                granted = 0;
            if (granted > (1 << 20))
                granted = 1 << 20;
            ring = std::make_unique<Mapping>(static_cast<size_t>(granted));
            FlavourPointer address = static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(ring->base));
            ULONG actual = static_cast<ULONG>(granted);
            put(offsetof(RtBufferReply, BufferAddress), &address, sizeof address);
            put(offsetof(RtBufferReply, ActualBufferSize), &actual, 4);
            put(offsetof(RtBufferReply, CallMemoryBarrier), &r.b, 4);
            break;
        }
        case RtAudioPositionRegister: {
            // The register lies somewhere in its page; a: its offset, b and c
            // its value.
            size_t offset = (r.a % (4096 / 8)) * 8;
            uint64_t value = (uint64_t(r.c) << 32) | r.b;
            std::memcpy(registerCell.base + offset, &value, sizeof value);
            FlavourPointer address =
                static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(registerCell.base + offset));
            put(offsetof(RtRegisterReply, Register), &address, sizeof address);
            ULONG width = 32;
            put(offsetof(RtRegisterReply, Width), &width, 4);
            break;
        }
        case RtAudioHwLatency:
            put(0, &r.a, 4);
            put(4, &r.b, 4);
            put(8, &r.c, 4);
            break;
        case 8: {
            uint64_t position[2] = {r.a, (uint64_t(r.c) << 32) | r.b};
            put(0, position, sizeof position);
            break;
        }
        default:
            size = outSize < 4 ? outSize : 4;   // (un)registration: nothing to say
            break;
        }
        if (r.returned != 0xFF && r.returned < size)
            size = r.returned;   // a reply cut short
        if (size > outSize)
            size = outSize;
        if (size != 0 && out != nullptr)
            std::memcpy(out, reply, size);
        *returned = static_cast<DWORD>(size);
        sim::completeOverlapped(ov, 0, size);
        return TRUE;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ByteReader in(data, size);
    fuzz::resetDriver();
    sim::setClockScale(1000);   // waits of the machine pass quickly
    sim::setWindowsVersion(6, in.u8() & 1 ? 0 : 1, 7601);

    const uint8_t flags = in.u8();
    StreamRate = in.u8() & 1 ? 48000 : 44100;
    const uint32_t rate = in.u8() & 1 ? StreamRate : in.u32() % 400000;
    const WORD blockAlign = static_cast<WORD>(in.u8() % 33);
    DeviceBufferSize = in.u16() % 8193;
    StandardRenderCount = (flags & 0x10) ? 1 : 0;
    StandardCaptureCount = (flags & 0x20) ? 1 : 0;

    auto pin = std::make_unique<PinNode>();
    std::memset(static_cast<void*>(pin.get()), 0, sizeof(PinNode));
    pin->Level = LevelPin;
    pin->Dataflow = (flags & 1) ? DataflowRender : DataflowCapture;
    pin->StreamFlags = FlagRtAudio | ((flags & 2) ? FlagRtNotify : 0);
    pin->ConnectRequest.Format.Format.nSamplesPerSec = rate;
    pin->ConnectRequest.Format.Format.nBlockAlign = blockAlign;
    pin->ConnectRequest.Format.Format.nChannels = static_cast<WORD>(blockAlign / 2 == 0 ? 1 : blockAlign / 2);

    auto device = std::make_shared<FuzzPin>();
    for (Reply& r : device->replies) {
        r.mode = in.u8();
        r.returned = in.u8();
        r.a = in.u32();
        r.b = in.u32();
        r.c = in.u32();
    }
    const size_t handles = sim::openHandleCount();
    pin->PropertyOverlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pin->PinHandle = sim::addHandle(device);

    if (SetupRtBuffer(pin.get())) {
        const uint8_t* start = static_cast<const uint8_t*>(pin->PacketData[2]);
        const uint8_t* end = static_cast<const uint8_t*>(pin->PacketData[3]);
        if (device->ring == nullptr || start != device->ring->base || end < start
            || size_t(end - start) > device->ring->size)
            std::abort();   // a ring outside the buffer the kernel granted
        if (pin->NotifyEvent != nullptr) {
            const uint8_t* half = static_cast<const uint8_t*>(pin->PacketData[1]);
            if (half < start || half > end)
                std::abort();
        }
        // The ring is the stream's: touch its first and last byte the way
        // the stream thread does.
        if (end > start) {
            const_cast<uint8_t*>(start)[0] = 0;
            const_cast<uint8_t*>(end)[-1] = 0;
        }
        for (int i = 0; i < 3; ++i)
            (void)ReadPinPosition(pin.get());
        FreeRtBuffer(pin.get());
        if (pin->NotifyEvent != nullptr || pin->PositionRegister != nullptr)
            std::abort();
    }
    if (pin->PinHandle != nullptr && pin->PinHandle != INVALID_HANDLE_VALUE)
        CloseHandle(pin->PinHandle);
    if (pin->PropertyOverlapped.hEvent != nullptr)
        CloseHandle(pin->PropertyOverlapped.hEvent);
    if (sim::openHandleCount() != handles)
        std::abort();   // an event or handle the set-up did not give back
    StandardRenderCount = StandardCaptureCount = 0;
    return 0;
}
