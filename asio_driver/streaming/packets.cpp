// Packet queuing.
#include "streaming/packets.h"

#include "samples/conversion.h"
#include "devices/ks_support.h"
#include "devices/pin_format.h"
#include "streaming/pins.h"
#include "streaming/stream_engine.h"

namespace lumbrel {

namespace {

uint32_t BlockAlignOf(const PinNode* pin) { return pin->ConnectRequest.Format.Format.nBlockAlign; }

constexpr ULONG_PTR PacketRefusedStatus = 0xC0000001;   // STATUS_UNSUCCESSFUL

void* Offset(size_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// The next cadence entry of a resampling pin; an index of 147 or more (as
// priming leaves it) restarts at 0.
uint32_t NextCadenceEntry(PinNode* pin, const uint32_t* table)
{
    uint32_t i = pin->CadenceIndex >= CadenceLength ? 0 : pin->CadenceIndex;
    pin->CadenceIndex = i + 1;
    return table[i];
}

int NextSlot(const PinNode* pin)
{
    if (IsHalfBufferPin(pin))
        return (pin->QueuedCount & 1) == 0 ? 2 : 1;
    return static_cast<int>(pin->QueuedCount & (PacketSlots - 1));
}

void QueuePacket(PinNode* pin, bool render)
{
    const uint32_t bytes = NextPacketLength(pin) * BlockAlignOf(pin);
    const int slot = NextSlot(pin);
    ++pin->QueuedCount;
    if (!PinIsOpen(pin))
        return;   // the count and the cadence have advanced all the same

    PacketStreamHeader& header = pin->PacketHeader[slot];
    header.Size = sizeof(PacketStreamHeader);
    header.TypeSpecificFlags = 0;
    header.PresentationNumerator = 1;
    header.PresentationDenominator = 1;
    header.FrameExtent = bytes;
    header.DataUsed = render ? bytes : 0;
    header.Data = static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(pin->PacketData[slot]));
    header.OptionsFlags = 0;
    DWORD returned = 0;
    OVERLAPPED& ov = pin->PacketOverlapped[slot];
    if (!DeviceIoControl(pin->PinHandle, render ? KsIoctlWriteStream : KsIoctlReadStream, nullptr, 0, &header,
                         sizeof header, &returned, &ov)
        && GetLastError() != ERROR_IO_PENDING) {
        // Refused at once: nothing will complete it, and its OVERLAPPED still
        // reads as pending. It ends here as a completion would end it, so the
        // stream thread sees its event and a close does not wait for it.
        ov.Internal = PacketRefusedStatus;
        SetEvent(ov.hEvent);
    }
    if (render)   // the stream thread counts completions down meanwhile
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&pin->RenderOutstanding));
}

} // namespace

size_t StandardPacketBytes(uint32_t blockAlign)
{
    return (size_t(blockAlign) * PacketFrames + PageBytes - 1) & ~(PageBytes - 1);
}

size_t HalfAreaBytes(uint32_t blockAlign) { return size_t(blockAlign) * HalfFrames; }

void AssignPacketOffsets(PinNode* pin, size_t* running)
{
    const size_t start = *running;
    if (IsHalfBufferPin(pin)) {
        const size_t half = HalfAreaBytes(BlockAlignOf(pin));
        for (void*& data : pin->PacketData)
            data = nullptr;
        pin->PacketData[0] = Offset(start);
        pin->PacketData[1] = Offset(start + half);
        *running = start + 2 * half;
        return;
    }
    const size_t packet = StandardPacketBytes(BlockAlignOf(pin));
    for (int i = 0; i < PacketSlots; ++i)
        pin->PacketData[i] = Offset(start + i * packet);
    *running = start + PacketSlots * packet;
}

void PlacePinBuffersVisit(DeviceNode*, FilterNode*, PinNode* pin, void* context)
{
    const PlaceBuffersContext* place = static_cast<const PlaceBuffersContext*>(context);
    if (!PinIsOpen(pin))
        return;
    pin->PinHistory = reinterpret_cast<uint32_t*>(place->HistoryBase + reinterpret_cast<uintptr_t>(pin->PinHistory));
    if (IsWaveRtPin(pin))
        return;
    for (void*& data : pin->PacketData)
        data = place->PacketBase + reinterpret_cast<uintptr_t>(data);

    const bool half = IsHalfBufferPin(pin);
    uint8_t* first = static_cast<uint8_t*>(pin->PacketData[0]);
    const size_t step = static_cast<size_t>(static_cast<uint8_t*>(pin->PacketData[1]) - first);
    const size_t pages = half ? step / 2048 : step / 512;
    // Without CLFLUSH the conversions cannot write a half back to memory
    // the device reads, so half-buffer areas are then uncached.
    const DWORD protection = half && !CpuHasClflush() ? PAGE_READWRITE | PAGE_NOCACHE : PAGE_READWRITE;
    for (size_t page = 0; page < pages; ++page)
        if (VirtualAlloc(first + page * PageBytes, PageBytes, MEM_COMMIT, protection) == nullptr) {
            CloseFailedPin(pin);
            return;
        }
}

uint32_t NextPacketLength(PinNode* pin)
{
    const bool resamples = pin->ConnectRequest.Format.Format.nSamplesPerSec != StreamRate;
    if (IsHalfBufferPin(pin)) {
        uint32_t frames = resamples ? NextCadenceEntry(pin, HalfCadenceTable) : DeviceBufferSize * BuffersPerHalf;
        const size_t bytes = size_t(frames) * BlockAlignOf(pin);
        uint8_t* boundary = static_cast<uint8_t*>(pin->PacketData[1]);
        if ((pin->QueuedCount & 1) == 0) {
            uint8_t* const start = boundary - bytes;
#if LUMBREL_FLAVOUR_64
            // This build keeps the stream position as an offset from the
            // ring's start. A half of another length (the resampler's
            // cadence) moves the start; the position stays where it is in
            // memory, as the 32-bit build's address does, or the next
            // conversion would read or write frames that far off.
            const uint8_t* const old = static_cast<const uint8_t*>(pin->PacketData[2]);
            if (old != nullptr)
                pin->StreamPosition += static_cast<uint32_t>(old - start);
#endif
            pin->PacketData[2] = start;
        } else
            pin->PacketData[3] = boundary + bytes;
        return frames;
    }
    return resamples ? NextCadenceEntry(pin, CadenceTable) : DeviceBufferSize;
}

void QueueCapturePacket(PinNode* pin) { QueuePacket(pin, false); }

void QueueRenderPacket(PinNode* pin) { QueuePacket(pin, true); }

} // namespace lumbrel
