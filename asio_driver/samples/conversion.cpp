// Sample conversion and the 44.1/48 kHz resampler.
//
// The resampler works on a common time grid of 1/7 056 000 s: host frame k
// of a pin starts at 160k, device frame j at 147j, counted from the pin's
// last (re)open. Render scatters each host frame into a 64-slot history of
// output sums per channel and emits device frames as their time passes;
// capture gathers device frames into a 64-slot history of input samples and
// forms each host frame from the newest ones. Each tap is the upper half of
// a 32 x 32 -> 64-bit product; the sums wrap in 32 bits and are saturated to
// 24 bits once complete.
#include "samples/conversion.h"

#include "samples/conversion_kernels.h"

#include "samples/channel_lists.h"
#include "host_interface/driver_object.h"
#include "streaming/pins.h"
#include "streaming/stream_engine.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace lumbrel {

int32_t CoefficientTable[CoefficientTableWords];
uint32_t CadenceTable[CadenceLength];
uint32_t HalfCadenceTable[CadenceLength];
uint32_t BuffersPerHalf = 0;
int32_t CadenceBufferSize = -1;
CpuFeatureWords CpuFeatureFlags = {0, 0};

namespace {

// CoefficientTable by phase, rebuilt with it.
ResamplerPhases Phases;
bool PhasesBuilt = false;

// The loops, compiled here for any processor (conversion_avx2.cpp compiles
// them again for AVX2).
#include "samples/conversion_loops.h"

struct GenericTaps {
    static void Scatter(uint32_t* history, uint32_t first, int32_t sample, const int32_t* c, uint32_t n)
    {
        const uint32_t before = LoopHistorySlots - first < n ? LoopHistorySlots - first : n;
        uint32_t* h = history + first;
        for (uint32_t i = 0; i < before; ++i)
            h[i] += Tap(sample, c[i]);
        h = history - before;
        for (uint32_t i = before; i < n; ++i)
            h[i] += Tap(sample, c[i]);
    }
    static uint32_t Gather(const uint32_t* history, uint32_t first, const int32_t* c, uint32_t n)
    {
        const uint32_t before = LoopHistorySlots - first < n ? LoopHistorySlots - first : n;
        uint32_t sum = 0;
        const uint32_t* h = history + first;
        for (uint32_t i = 0; i < before; ++i)
            sum += Tap(AsSigned(h[i]), c[i]);
        h = history - before;
        for (uint32_t i = before; i < n; ++i)
            sum += Tap(AsSigned(h[i]), c[i]);
        return sum;
    }
};

struct GenericInterleave {
    template <uint32_t C>
    static void Render(const HostSide& s, uint32_t firstFrame, uint32_t count, uint8_t* out)
    {
        ScalarRenderRun<C>(s, firstFrame, count, out);
    }
    template <uint32_t C>
    static void Capture(const HostSide& s, uint32_t firstFrame, uint32_t count, const uint8_t* in)
    {
        ScalarCaptureRun<C>(s, firstFrame, count, in);
    }
};

constexpr uint32_t HalfWindow = ResamplerWindowUnits / 2;   // 2640


// For the few steps every buffer of every pin goes through: inlined into the
// conversion entry points, they cost no calls (a noticeable share of a short
// buffer's conversion).
#define LUMBREL_PER_BUFFER inline __attribute__((always_inline))

// Bytes per sample for a sample width (ContainerBytes).
LUMBREL_PER_BUFFER uint32_t ContainerOf(uint16_t bitsPerSample)
{
    const uint32_t bits = bitsPerSample & 0xFF;
    if (bits >= 32)
        return 4;
    if (bits >= 24)
        return 3;
    return 2;
}

// The loops in use: the choice once made costs one load per buffer.
std::atomic<const ConversionKernels*> KernelsInUse{nullptr};

LUMBREL_PER_BUFFER const ConversionKernels& Kernels()
{
    const ConversionKernels* k = KernelsInUse.load(std::memory_order_acquire);
    return k != nullptr ? *k : ActiveConversionKernels();
}

bool IsWaveRt(const PinNode* pin) { return (pin->StreamFlags & FlagRtAudio) != 0; }
const WAVEFORMATEX& Wave(const PinNode* pin) { return pin->ConnectRequest.Format.Format; }

// ---------------------------------------------------------------------------
// Where a pin's samples are

// The host side of one conversion. Its channels are the device channels that
// have a slot: at most the pin's own span (its Channels rounded up to even)
// and never beyond AsioBufferBlock.
struct PinLayout {
    HostSide side;
    bool padSlot;   // the slot after an odd channel count is the pin's padding channel
};

LUMBREL_PER_BUFFER bool GetLayout(const PinNode* pin, bool capture, PinLayout* layout)
{
    if (AsioBufferBlock == nullptr)
        return false;
    const WAVEFORMATEX& wave = Wave(pin);
    const uint32_t frames = DeviceBufferSize;
    const uint64_t first = static_cast<uint64_t>(capture ? InputSlotBase() : 0) + pin->ChannelBase;
    const uint64_t span = (static_cast<uint64_t>(pin->Channels) + 1) & ~uint64_t(1);
    uint64_t channels = wave.nChannels;
    if (channels > span)
        channels = span;
    // Slots from the pin's first to the block's end; counted (a division) only
    // when the pin's channels and padding slot would not fit, which a
    // consistent layout never asks.
    uint64_t room = channels + 1;
    const uint64_t needed = first + room;
    if (needed > AsioBlockDwords || needed * frames > AsioBlockDwords) {
        const uint64_t slots = frames == 0 ? 0 : AsioBlockDwords / frames;
        room = slots > first ? slots - first : 0;
    }
    if (channels > room)
        channels = room;
    HostSide& s = layout->side;
    s.host = AsioBufferBlock + (room > 0 ? first * frames : 0);
    s.frames = frames;
    s.hostChannels = static_cast<uint32_t>(channels);
    s.deviceChannels = wave.nChannels;
    s.container = ContainerOf(wave.wBitsPerSample);
    s.frameBytes = s.deviceChannels * s.container;
    layout->padSlot = (wave.nChannels & 1) != 0 && wave.nChannels < span && wave.nChannels < room;
    return true;
}

// Bytes a packet (or WaveRT half) holds: the distance between the first two.
LUMBREL_PER_BUFFER size_t PacketCapacity(const void* packet, const PinNode* pin)
{
    const uint8_t* a = static_cast<const uint8_t*>(pin->PacketData[0]);
    const uint8_t* b = static_cast<const uint8_t*>(pin->PacketData[1]);
    return (packet != nullptr && a != nullptr && b > a) ? static_cast<size_t>(b - a) : 0;
}

LUMBREL_PER_BUFFER DeviceCursor PacketCursor(void* packet, const PinNode* pin)
{
    uint8_t* start = static_cast<uint8_t*>(packet);
    return DeviceCursor{start, start + PacketCapacity(packet, pin), nullptr, 0, 0};
}

// The frames of a buffer that a packet of `capacity` bytes takes from its
// start: all of them, or as many whole frames as fit (what a cursor over
// the packet gives, in one piece).
LUMBREL_PER_BUFFER uint32_t PacketFrames(const HostSide& s, size_t capacity)
{
    if (capacity < s.frameBytes)
        return 0;
    if (static_cast<uint64_t>(s.frames) * s.frameBytes > capacity)
        return static_cast<uint32_t>(capacity / s.frameBytes);
    return s.frames;
}

// ---------------------------------------------------------------------------
// Direct conversion (pin at StreamRate), run by run of contiguous frames

LUMBREL_PER_BUFFER void RenderDirect(const HostSide& s, DeviceCursor& cursor)
{
    const auto render = Kernels().RenderDirectOf[s.container - 2];
    uint32_t done = 0;
    while (done < s.frames) {
        uint8_t* out = nullptr;
        const uint32_t n = TakeFrames(cursor, s.frames - done, s.frameBytes, &out);
        if (n == 0)
            return;
        render(s, done, n, out);
        done += n;
    }
}

// Frames a packet could not hold arrive as silence.
LUMBREL_PER_BUFFER void SilenceFrom(const HostSide& s, uint32_t done)
{
    for (uint32_t c = 0; c < s.hostChannels && done < s.frames; ++c)
        std::memset(s.host + static_cast<size_t>(c) * s.frames + done, 0, (s.frames - done) * sizeof(int32_t));
}

LUMBREL_PER_BUFFER void CaptureDirect(const HostSide& s, DeviceCursor& cursor)
{
    const auto capture = Kernels().CaptureDirectOf[s.container - 2];
    uint32_t done = 0;
    while (done < s.frames) {
        uint8_t* in = nullptr;
        const uint32_t n = TakeFrames(cursor, s.frames - done, s.frameBytes, &in);
        if (n == 0)
            break;
        capture(s, done, n, in);
        done += n;
    }
    SilenceFrom(s, done);
}

// Direct conversion of one packet: no cursor to keep, as a packet takes the
// frames in one piece from its start. Short buffers are most of the cost of
// this path, so it is kept to the few steps a packet needs.
LUMBREL_PER_BUFFER void RenderPacket(const HostSide& s, uint8_t* packet, size_t capacity)
{
    const uint32_t n = PacketFrames(s, capacity);
    if (n != 0)
        Kernels().RenderDirectOf[s.container - 2](s, 0, n, packet);
}

LUMBREL_PER_BUFFER void CapturePacket(const HostSide& s, const uint8_t* packet, size_t capacity)
{
    const uint32_t n = PacketFrames(s, capacity);
    if (n != 0)
        Kernels().CaptureDirectOf[s.container - 2](s, 0, n, packet);
    SilenceFrom(s, n);
}

// ---------------------------------------------------------------------------
// The resampler, with the pin's state

ResamplerRun RunOf(PinNode* pin)
{
    return ResamplerRun{pin->PinHistory, CoefficientTable, ResamplerPhaseTable(), pin->ResampleHostPhase,
                        pin->ResampleDevicePhase, pin->CoefficientCursor, pin->HistoryCursor & LoopHistoryMask};
}

void StoreRun(PinNode* pin, const ResamplerRun& r)
{
    pin->ResampleHostPhase = r.hostPhase;
    pin->ResampleDevicePhase = r.devicePhase;
    pin->CoefficientCursor = r.coefficient;
    pin->HistoryCursor = r.cursor;
}

// ---------------------------------------------------------------------------
// Silence for a pin at a rate the tables do not convert. Its packets follow
// CadenceTable (the packet layer sizes them from it), so it takes the
// entries in turn; while a pin is silent its ResampleHostPhase counts its
// buffers through the cadence instead of host-frame time.

uint32_t SilentFrames(PinNode* pin)
{
    uint32_t k = pin->ResampleHostPhase;
    if (k >= CadenceLength)
        k = 0;
    pin->ResampleHostPhase = k + 1;
    const uint32_t n = CadenceTable[k];
    return n != 0 ? n : DeviceBufferSize;
}

void RenderSilence(const HostSide& s, DeviceCursor& cursor, uint32_t frames)
{
    while (frames > 0) {
        uint8_t* out = nullptr;
        const uint32_t n = TakeFrames(cursor, frames, s.frameBytes, &out);
        if (n == 0)
            return;
        std::memset(out, 0, static_cast<size_t>(n) * s.frameBytes);
        frames -= n;
    }
}

void ZeroHost(const HostSide& s)
{
    for (uint32_t c = 0; c < s.hostChannels; ++c)
        std::memset(s.host + static_cast<size_t>(c) * s.frames, 0, s.frames * sizeof(int32_t));
}

void SkipFrames(const HostSide& s, DeviceCursor& cursor, uint32_t frames)
{
    while (frames > 0) {
        uint8_t* where = nullptr;
        const uint32_t n = TakeFrames(cursor, frames, s.frameBytes, &where);
        if (n == 0)
            return;
        frames -= n;
    }
}

// ---------------------------------------------------------------------------
// Dispatch

enum class RateMode { Direct, Resampled, Silent };

LUMBREL_PER_BUFFER RateMode ModeOf(const PinNode* pin)
{
    if (Wave(pin).nSamplesPerSec == StreamRate)
        return RateMode::Direct;
    return PinUsesResampler(pin) ? RateMode::Resampled : RateMode::Silent;
}

// A pin at another rate than the stream's: through the resampler, or
// silence. Apart from the direct path, whose short buffers would otherwise
// pay for this path's registers and stack at every call.
__attribute__((noinline)) void RenderConverted(PinNode* pin, const HostSide& s, DeviceCursor& cursor)
{
    if (ModeOf(pin) == RateMode::Resampled) {
        ResamplerRun run = RunOf(pin);
        Kernels().RenderResampled(s, run, cursor);
        StoreRun(pin, run);
    } else {
        RenderSilence(s, cursor, SilentFrames(pin));
    }
}

__attribute__((noinline)) void CaptureConverted(PinNode* pin, const HostSide& s, DeviceCursor& cursor)
{
    if (ModeOf(pin) == RateMode::Resampled) {
        ResamplerRun run = RunOf(pin);
        Kernels().CaptureResampled(s, run, cursor);
        StoreRun(pin, run);
    } else {
        ZeroHost(s);
        SkipFrames(s, cursor, SilentFrames(pin));
    }
}

LUMBREL_PER_BUFFER void Render(PinNode* pin, const HostSide& s, DeviceCursor& cursor)
{
    if (ModeOf(pin) == RateMode::Direct)
        RenderDirect(s, cursor);
    else
        RenderConverted(pin, s, cursor);
}

LUMBREL_PER_BUFFER void Capture(PinNode* pin, const HostSide& s, DeviceCursor& cursor)
{
    if (ModeOf(pin) == RateMode::Direct)
        CaptureDirect(s, cursor);
    else
        CaptureConverted(pin, s, cursor);
}

// ---------------------------------------------------------------------------
// Rings

struct Ring {
    uint8_t* start;
    uint64_t size;   // bytes, whole frames
};

bool GetRing(const PinNode* pin, uint32_t frameBytes, Ring* ring)
{
    uint8_t* start = static_cast<uint8_t*>(pin->PacketData[2]);
    uint8_t* end = static_cast<uint8_t*>(pin->PacketData[3]);
    if (start == nullptr || frameBytes == 0 || end <= start)
        return false;
    uint64_t size = static_cast<uint64_t>(end - start);
    size -= size % frameBytes;
    if (size == 0)
        return false;
    ring->start = start;
    ring->size = size;
    return true;
}

uint64_t FloorMod(int64_t value, uint64_t modulus)
{
    int64_t r = value % static_cast<int64_t>(modulus);
    return static_cast<uint64_t>(r < 0 ? r + static_cast<int64_t>(modulus) : r);
}

// The write-ahead of the ring position in bytes: (P + S - D) ms of frames
// for render, (P + D - S) for capture, with P the device's BufferPosition, S
// CaptureStartOffset and D the pin's DriftOffset. Truncated toward zero as
// whole frames, then taken modulo the ring (keeping its sign), so that any
// setting gives a bounded shift.
int64_t RingOffsetBytes(const PinNode* pin, bool capture, uint64_t ringSize)
{
    const int64_t p = pin->BufferPositionRef != nullptr ? AsSigned(*pin->BufferPositionRef) : 0;
    const int64_t s = StreamState.CaptureStartOffset;
    const int64_t d = pin->DriftOffset;
    const int64_t ms = capture ? p + d - s : p + s - d;
    const int64_t rate = Wave(pin).nSamplesPerSec;
    const int64_t frames = (ms / 1000) * rate + (ms % 1000) * rate / 1000;
    const uint64_t magnitude = static_cast<uint64_t>(frames < 0 ? -frames : frames);
    const uint64_t bytes = (magnitude % ringSize) * Wave(pin).nBlockAlign % ringSize;
    return frames < 0 ? -static_cast<int64_t>(bytes) : static_cast<int64_t>(bytes);
}

// StreamPosition relative to the ring start: the x64 build keeps that offset,
// the x86 build an address (32 bits, as that build's addresses are).
int64_t PositionInRing(const PinNode* pin, const uint8_t* start)
{
#if LUMBREL_FLAVOUR_64
    (void)start;
    return AsSigned(pin->StreamPosition);
#else
    return AsSigned(pin->StreamPosition - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start)));
#endif
}

void StorePositionInRing(PinNode* pin, const uint8_t* start, int64_t relative)
{
#if LUMBREL_FLAVOUR_64
    (void)start;
    pin->StreamPosition = static_cast<uint32_t>(relative);
#else
    pin->StreamPosition = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(start) + static_cast<uintptr_t>(relative));
#endif
}

// A cursor at the ring's position shifted by `shift` bytes, brought into the
// ring and onto a whole frame.
DeviceCursor RingCursor(const PinNode* pin, const Ring& ring, uint32_t frameBytes, int64_t shift)
{
    uint64_t offset = FloorMod(PositionInRing(pin, ring.start) + shift, ring.size);
    offset -= offset % frameBytes;
    return DeviceCursor{ring.start + offset, ring.start + ring.size, ring.start, 0, 0};
}

} // namespace

// ---------------------------------------------------------------------------
// Tables

int32_t ResamplerCoefficient(uint32_t x)
{
    if (x >= ResamplerWindowUnits)
        return 0;
    const uint32_t d = x > HalfWindow ? x - HalfWindow : HalfWindow - x;
    if (d == 0)
        return CoefficientOne;
    // sin(pi d / 160) on a reduced argument: d = 80q + r.
    const uint32_t q = d / 80;
    const uint32_t r = d % 80;
    const uint32_t reduced = (q & 1) == 0 ? r : 80 - r;
    const long double pi = 3.141592653589793238462643383279502884L;
    long double sine = std::sin(static_cast<long double>(reduced) * (pi / 160));
    if ((q & 2) != 0)
        sine = -sine;
    const long double divisor = static_cast<long double>(d) * (pi / 160 / 16777216.0L);
    const long double window = std::cos(static_cast<long double>(d) / 2640 * (pi / 2));
    const long double value = sine / divisor * window * window;
    // Nearest integer, ties to even, whatever rounding mode the thread runs in.
    const long double below = std::floor(value);
    const long double fraction = value - below;
    long double result = below;
    if (fraction > 0.5L || (fraction == 0.5L && std::fmod(below, 2.0L) != 0))
        result = below + 1;
    return static_cast<int32_t>(result);
}

namespace {

// Device frames per entry when each entry covers `hostFrames` host frames:
// the frames j with 147j < 160h up to the entry's end, minus those before.
void FillCadence(uint32_t* table, uint64_t hostFrames, uint32_t hostUnits, uint32_t deviceUnits)
{
    uint64_t before = 0;
    for (size_t i = 0; i < CadenceLength; ++i) {
        const uint64_t time = hostFrames * (i + 1) * hostUnits;
        const uint64_t after = (time + deviceUnits - 1) / deviceUnits;
        table[i] = static_cast<uint32_t>(after - before);
        before = after;
    }
}

void FillCoefficientTable()
{
    // Group p holds h at the distances from host frame p (time b = 160p) to
    // the device frames that follow it: a is the first device-frame time at
    // or after b.
    uint32_t a = 0;
    uint32_t b = 0;
    size_t w = 0;
    for (uint32_t p = 0; p < CadenceLength; ++p) {
        const size_t countWord = w++;
        int32_t n = 0;
        for (uint32_t x = a; x < ResamplerWindowUnits + b && w < CoefficientTableWords; x += DeviceFrameUnits) {
            CoefficientTable[w++] = ResamplerCoefficient(x - b);
            ++n;
        }
        CoefficientTable[countWord] = n;
        b += HostFrameUnits;
        do
            a += DeviceFrameUnits;
        while (a < b);
    }
}

// Phases from CoefficientTable as FillCoefficientTable lays it out: group p
// starts at host time b = 160p, its first tap at the first device time a at
// or after b.
void FillPhases()
{
    std::memset(&Phases, 0, sizeof Phases);
    PhasesBuilt = false;
    uint32_t a = 0;
    uint32_t b = 0;
    size_t w = 0;
    for (uint32_t p = 0; p < CadenceLength; ++p) {
        if (w >= CoefficientTableWords)
            return;
        Phases.groupStart[p] = static_cast<uint32_t>(w);
        const int32_t n = CoefficientTable[w];
        if (n < 0 || w + 1 + static_cast<size_t>(n) > CoefficientTableWords)
            return;
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t d = a + DeviceFrameUnits * static_cast<uint32_t>(i) - b;
            if (d >= ResamplerWindowUnits)
                return;
            Phases.taps[d % HostFrameUnits][32 - d / HostFrameUnits] = CoefficientTable[w + 1 + i];
        }
        w += 1 + static_cast<size_t>(n);
        b += HostFrameUnits;
        do
            a += DeviceFrameUnits;
        while (a < b);
    }
    if (w != CoefficientTableWords)
        return;
    for (uint32_t m = 0; m < RenderLaneWidth; ++m)
        for (uint32_t j = 0; j < 33; ++j)
            Phases.renderLanes[j][m] = Phases.taps[m * DeviceFrameUnits % HostFrameUnits][j];
    Phases.captureLanesBuilt = true;
    for (uint32_t p = 0; p < CadenceLength; ++p)
        if (static_cast<uint32_t>(CoefficientTable[Phases.groupStart[p]]) > CaptureLaneTaps)
            Phases.captureLanesBuilt = false;
    if (Phases.captureLanesBuilt) {
        for (uint32_t p = 0; p < CaptureLaneWidth; ++p) {
            const uint32_t g = Phases.groupStart[p % CadenceLength];
            const uint32_t n = static_cast<uint32_t>(CoefficientTable[g]);
            for (uint32_t i = 0; i < n; ++i)
                Phases.captureLanes[CaptureLaneTaps - n + i][p] = CoefficientTable[g + 1 + i];
        }
    }
    PhasesBuilt = true;
}

} // namespace

void BuildResamplerTables()
{
    const uint32_t frames = DeviceBufferSize;
    if (frames == 0)
        return;
    if (StreamRate != ResamplerHostRate || ResampleFlag == 0) {
        // No resampling in this stream: a pin that still runs at another rate
        // is converted as silence, one device frame per host frame.
        FillCadence(CadenceTable, frames, 1, 1);
        FillCadence(HalfCadenceTable, static_cast<uint64_t>(BuffersPerHalf) * frames, 1, 1);
        return;
    }
    if (CadenceBufferSize == -1) {
        FillCoefficientTable();
        FillPhases();
    }
    CadenceBufferSize = static_cast<int32_t>(frames);
    FillCadence(CadenceTable, frames, HostFrameUnits, DeviceFrameUnits);
    BuffersPerHalf = static_cast<uint32_t>(8192ull * DeviceFrameUnits / (static_cast<uint64_t>(frames) * HostFrameUnits));
    FillCadence(HalfCadenceTable, static_cast<uint64_t>(BuffersPerHalf) * frames, HostFrameUnits, DeviceFrameUnits);
}

bool PinUsesResampler(const PinNode* pin)
{
    return StreamRate == ResamplerHostRate && Wave(pin).nSamplesPerSec == ResamplerDeviceRate && ResampleFlag != 0
           && CadenceBufferSize != -1 && static_cast<uint32_t>(CadenceBufferSize) == DeviceBufferSize
           && pin->PinHistory != nullptr;
}

uint32_t ContainerBytes(uint16_t bitsPerSample) { return ContainerOf(bitsPerSample); }

uint32_t InputSlotBase() { return OutputChannelCount != 0 ? OutputChannelCount : 2; }

// ---------------------------------------------------------------------------
// Conversions

void ConvertRender(PinNode* pin)
{
    PinLayout L;
    if (!GetLayout(pin, false, &L))
        return;
    const bool waveRt = IsWaveRt(pin);
    void* buffer = pin->PacketData[waveRt ? (pin->QueuedCount & 1) : (pin->QueuedCount & 7)];
    if (ModeOf(pin) == RateMode::Direct) {
        RenderPacket(L.side, static_cast<uint8_t*>(buffer), PacketCapacity(buffer, pin));
    } else {
        DeviceCursor cursor = PacketCursor(buffer, pin);
        RenderConverted(pin, L.side, cursor);
    }
    if (waveRt) {
        if (buffer != nullptr && pin->PacketData[1] > pin->PacketData[0]) {
            const size_t half = static_cast<size_t>(static_cast<uint8_t*>(pin->PacketData[1])
                                                    - static_cast<uint8_t*>(pin->PacketData[0]));
            FlushCacheRange(buffer, static_cast<uint8_t*>(buffer) + half);
        }
        pin->QueuedCount += 1;
    }
}

void ConvertCapture(PinNode* pin)
{
    PinLayout L;
    if (InputBuffersCreated != 0 && GetLayout(pin, true, &L)) {
        const size_t slot = IsWaveRt(pin) ? (pin->StreamPosition & 1) : (pin->StreamPosition & 7);
        void* buffer = pin->PacketData[slot];
        if (ModeOf(pin) == RateMode::Direct) {
            CapturePacket(L.side, static_cast<const uint8_t*>(buffer), PacketCapacity(buffer, pin));
        } else {
            DeviceCursor cursor = PacketCursor(buffer, pin);
            CaptureConverted(pin, L.side, cursor);
        }
    }
    pin->StreamPosition += 1;
}

void ConvertRenderRt(PinNode* pin)
{
    if (!PinIsOpen(pin))
        return;
    PinLayout L;
    Ring ring;
    if (!GetLayout(pin, false, &L) || !GetRing(pin, L.side.frameBytes, &ring))
        return;
    const int64_t offset = RingOffsetBytes(pin, false, ring.size);
    DeviceCursor cursor = RingCursor(pin, ring, L.side.frameBytes, offset);
    uint8_t* const first = cursor.at;
    Render(pin, L.side, cursor);
    StorePositionInRing(pin, ring.start, (cursor.at - ring.start) - offset);

    // Write back what was written: one piece, or two when it wrapped.
    const uint64_t written = cursor.frames * L.side.frameBytes;
    uint8_t* const ringEnd = ring.start + ring.size;
    if (written == 0)
        return;
    if (written >= ring.size) {
        FlushCacheRange(ring.start, ringEnd);
    } else if (cursor.wraps > 0) {
        FlushCacheRange(first, ringEnd);
        FlushCacheRange(ring.start, cursor.at);
    } else {
        FlushCacheRange(first, cursor.at);
    }
}

void ConvertCaptureRt(PinNode* pin)
{
    if (InputBuffersCreated == 0 || !PinIsOpen(pin))
        return;
    PinLayout L;
    Ring ring;
    if (!GetLayout(pin, true, &L) || !GetRing(pin, L.side.frameBytes, &ring))
        return;
    const int64_t offset = RingOffsetBytes(pin, true, ring.size);
    DeviceCursor cursor = RingCursor(pin, ring, L.side.frameBytes, -offset);
    Capture(pin, L.side, cursor);
    StorePositionInRing(pin, ring.start, (cursor.at - ring.start) + offset);
}

void DuplicatePadChannel(PinNode* pin)
{
    PinLayout L;
    if (!GetLayout(pin, true, &L) || !L.padSlot)
        return;
    const HostSide& s = L.side;
    const size_t last = static_cast<size_t>(s.deviceChannels - 1) * s.frames;
    std::memcpy(s.host + last + s.frames, s.host + last, s.frames * sizeof(int32_t));
}

const ResamplerPhases* ResamplerPhaseTable() { return PhasesBuilt ? &Phases : nullptr; }

const ConversionKernels GenericConversionKernels = LoopSet<GenericTaps, GenericInterleave>::Table();

const ConversionKernels& ActiveConversionKernels()
{
    if (const ConversionKernels* chosen = KernelsInUse.load(std::memory_order_acquire))
        return *chosen;
    static const ConversionKernels* const automatic = [] {
        if (const ConversionKernels* k = Avx512ConversionKernels())
            return k;
        const ConversionKernels* k = Avx2ConversionKernels();
        return k != nullptr ? k : &GenericConversionKernels;
    }();
    // Kept for the next buffers, unless a choice was made meanwhile.
    const ConversionKernels* none = nullptr;
    KernelsInUse.compare_exchange_strong(none, automatic, std::memory_order_acq_rel);
    return *automatic;
}

void SelectConversionKernels(const ConversionKernels* kernels)
{
    // Null: the automatic choice is made again at the next buffer.
    KernelsInUse.store(kernels, std::memory_order_release);
}

void ClearChannelBitmaps()
{
    std::memset(InputChannelBitmap, 0, sizeof InputChannelBitmap);
    std::memset(OutputChannelBitmap, 0, sizeof OutputChannelBitmap);
}

// ---------------------------------------------------------------------------
// Processor

void ReadCpuFeatureFlags()
{
    int regs[4] = {0, 0, 0, 0};   // EAX, EBX, ECX, EDX
    __cpuid(regs, 1);
    CpuFeatureFlags.Ebx = static_cast<uint32_t>(regs[1]);
    CpuFeatureFlags.Edx = static_cast<uint32_t>(regs[3]);
}

// MFENCE and CLFLUSH are SSE2 instructions: the x86 build compiles this one
// routine for SSE2 and runs it only on a processor that reports CLFLUSH.
#if defined(__GNUC__) && defined(__i386__) && defined(_WIN32)
__attribute__((target("sse2")))
#endif
void FlushCacheRange(const void* start, const void* end)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(start);
    const uintptr_t stop = reinterpret_cast<uintptr_t>(end);
    if (!CpuHasClflush() || p >= stop)
        return;
    _mm_mfence();
    const uintptr_t line = ((CpuFeatureFlags.Ebx >> 8) & 0xFF) * 8u;
    if (line == 0)
        return;
    p -= p % line;
    for (; p < stop; p += line)
        _mm_clflush(reinterpret_cast<const void*>(p));
}

} // namespace lumbrel
