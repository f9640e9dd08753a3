// The direct conversion's loops for processors with AVX-512 (F, BW, VL and
// VBMI): two and eight channels of 3- and 4-byte containers, where a
// 64-byte register holds twice what an AVX2 one does and a two-source
// permute (of dwords, or of bytes) puts any lane of 128 bytes anywhere, so
// that an interleaving takes half the steps it takes with AVX2's in-lane
// shuffles. The resampler forms sixteen frames to a register, one frame to
// a lane. They give the same bits as the generic loops. Every other layout,
// the frames left over and pin states off the resampler's grid are the
// AVX2 loops'.
//
// Everything compiled for AVX-512 here has internal linkage and is reached
// only through Avx512ConversionKernels, which offers it only where the
// processor and the system support AVX-512 and AVX2.
#include "samples/conversion_kernels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#  define LUMBREL_AVX512_LOOPS 1
#  include <immintrin.h>
#else
#  define LUMBREL_AVX512_LOOPS 0
#endif

namespace lumbrel {

#if LUMBREL_AVX512_LOOPS

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")
// gcc 12's own extract and cast intrinsics start from an undefined register,
// which it then reports as maybe used uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

#include "samples/conversion_loops.h"

// Where the AVX-512 loops stop: the AVX2 loops for the same layout.
const ConversionKernels* Rest = nullptr;

// ---------------------------------------------------------------------------
// Permute tables. A two-source permute's index picks lane i of the first
// source as i and of the second as i + lanes (16 dwords, or 64 bytes).

using Dwords = std::array<int32_t, 16>;
using Bytes = std::array<uint8_t, 64>;

inline __m512i Load16(const void* p) { return _mm512_loadu_si512(p); }
inline void Store16(void* p, __m512i v) { _mm512_storeu_si512(p, v); }
inline __m512i Table(const Dwords& t) { return Load16(t.data()); }
inline __m512i Table(const Bytes& t) { return Load16(t.data()); }

// A table whose entry i holds entry(i).
template <class T, size_t N, class Entry>
constexpr std::array<T, N> TableOf(Entry entry)
{
    std::array<T, N> t{};
    for (uint32_t i = 0; i < N; ++i)
        t[i] = static_cast<T>(entry(i));
    return t;
}
template <class Lane>
constexpr Dwords DwordTable(Lane lane) { return TableOf<int32_t, 16>(lane); }
template <class Lane>
constexpr Bytes ByteTable(Lane lane) { return TableOf<uint8_t, 64>(lane); }

// Two channels of 4-byte containers, 16 frames a step: the left and right
// samples of frames 8h.. (h = 0, 1) alternately.
constexpr Dwords PairsOut(uint32_t h)
{
    return DwordTable([h](uint32_t i) { return 8 * h + i / 2 + (i % 2) * 16; });
}
// ...and back: the samples of one channel (0 left, 1 right) of 16 frames.
constexpr Dwords PairsIn(uint32_t channel)
{
    return DwordTable([channel](uint32_t i) { return 2 * i + channel; });
}

// Two channels of 3-byte containers, 32 frames (192 bytes) a step: output
// register k takes the upper three bytes of each sample from 16-frame
// windows of the left and right rows that start at frame PairWindow[k]
// (every window within the step's frames).
constexpr uint32_t PairWindow[3] = {0, 10, 16};
constexpr Bytes Pairs3Out(uint32_t k)
{
    return ByteTable([k](uint32_t b) {
        const uint32_t at = 64 * k + b;
        const uint32_t sample = at / 3;
        return (sample / 2 - PairWindow[k]) * 4 + at % 3 + 1 + (sample % 2) * 64;
    });
}
// ...and back, 16 frames (96 bytes, read as bytes 0..63 and 32..95): the
// samples of one channel, each in the upper three bytes of its lane (the
// lowest byte is cleared by the mask below).
constexpr Bytes Pairs3In(uint32_t channel)
{
    return ByteTable([channel](uint32_t b) {
        const uint32_t q = 6 * (b / 4) + 3 * channel + (b % 4 == 0 ? 0 : b % 4 - 1);
        return q < 64 ? q : q + 32;
    });
}
constexpr uint64_t UpperBytes = 0xEEEEEEEEEEEEEEEEull;

// Eight channels, eight frames a block. Render: register p holds rows 2p
// and 2p + 1 (channel 2p's eight frames, then 2p + 1's); the quads hold
// four channels (0..3 from registers 0 1, 4..7 from 2 3) of four frames
// from `first`, frame after frame.
constexpr Dwords QuadsOut(uint32_t first)
{
    return DwordTable([first](uint32_t i) {
        const uint32_t f = i / 4, c = i % 4;
        return (c < 2 ? 0 : 16) + (c % 2) * 8 + first + f;
    });
}
// Two frames (from quad frame `first`) of all eight channels, 4-byte:
// channels 0..3 from the first quad, 4..7 from the second.
constexpr Dwords FramesOut(uint32_t first)
{
    return DwordTable([first](uint32_t i) {
        const uint32_t g = i / 8, c = i % 8;
        return (c < 4 ? 0 : 16) + 4 * (first + g) + c % 4;
    });
}
// 3-byte: output register k (bytes 64k..) from the quads of frames
// Frames3Quad[k].. of channels 0..3 (first source) and 4..7 (second).
constexpr uint32_t Frames3Quad[3] = {0, 2, 4};
constexpr Bytes Frames3Out(uint32_t k)
{
    return ByteTable([k](uint32_t b) {
        const uint32_t at = 64 * k + b;
        const uint32_t frame = at / 24, channel = (at % 24) / 3;
        const uint32_t lane = 4 * (frame - Frames3Quad[k]) + channel % 4;
        return (channel < 4 ? 0 : 64) + 4 * lane + at % 3 + 1;
    });
}

// Capture: the quads of channels 4h.. over four frames, from two registers
// of two frames each (4-byte)...
constexpr Dwords QuadsIn(uint32_t h)
{
    return DwordTable([h](uint32_t i) {
        const uint32_t f = i / 4, c = i % 4;
        return (f < 2 ? 8 * f : 16 + 8 * (f - 2)) + 4 * h + c;
    });
}
// ...or from 3-byte frames: the quad of channels 4h.. over frames 4q..,
// from the block's bytes 64q.. (two registers), each sample in the upper
// three bytes of its lane.
constexpr Bytes Quads3In(uint32_t h, uint32_t q)
{
    return ByteTable([h, q](uint32_t b) {
        const uint32_t f = b / 16, c = (b / 4) % 4, j = b % 4;
        return 32 * q + 24 * f + 12 * h + 3 * c + (j == 0 ? 0 : j - 1);
    });
}
// Two rows (channels 2p' and 2p' + 1 of a quad, p' = 0, 1) of eight
// frames, from the quad's frames 0..3 and 4..7.
constexpr Dwords RowsIn(uint32_t pair)
{
    return DwordTable([pair](uint32_t i) {
        const uint32_t e = i / 8, f = i % 8;
        return (f < 4 ? 4 * f : 16 + 4 * (f - 4)) + 2 * pair + e;
    });
}

constexpr Dwords PairsOut0 = PairsOut(0), PairsOut1 = PairsOut(1);
constexpr Dwords PairsInL = PairsIn(0), PairsInR = PairsIn(1);
constexpr Bytes Pairs3Out0 = Pairs3Out(0), Pairs3Out1 = Pairs3Out(1), Pairs3Out2 = Pairs3Out(2);
constexpr Bytes Pairs3InL = Pairs3In(0), Pairs3InR = Pairs3In(1);
constexpr Dwords QuadsOut0 = QuadsOut(0), QuadsOut2 = QuadsOut(2), QuadsOut4 = QuadsOut(4);
constexpr Dwords FramesOut0 = FramesOut(0), FramesOut2 = FramesOut(2);
constexpr Bytes Frames3Out0 = Frames3Out(0), Frames3Out1 = Frames3Out(1), Frames3Out2 = Frames3Out(2);
constexpr Dwords QuadsIn0 = QuadsIn(0), QuadsIn1 = QuadsIn(1);
constexpr Bytes Quads3In00 = Quads3In(0, 0), Quads3In10 = Quads3In(1, 0);
constexpr Bytes Quads3In01 = Quads3In(0, 1), Quads3In11 = Quads3In(1, 1);
constexpr Dwords RowsIn0 = RowsIn(0), RowsIn1 = RowsIn(1);

// ---------------------------------------------------------------------------
// Two channels; the frames done.

template <uint32_t C>
uint32_t RenderPairs(const int32_t* left, const int32_t* right, uint32_t count, uint8_t* out)
{
    if (C == 4) {
        const __m512i i0 = Table(PairsOut0), i1 = Table(PairsOut1);
        const uint32_t whole = count & ~15u;
        for (uint32_t f = 0; f < whole; f += 16, out += 128) {
            const __m512i l = Load16(left + f), r = Load16(right + f);
            Store16(out, _mm512_permutex2var_epi32(l, i0, r));
            Store16(out + 64, _mm512_permutex2var_epi32(l, i1, r));
        }
        return whole;
    }
    const __m512i i0 = Table(Pairs3Out0), i1 = Table(Pairs3Out1), i2 = Table(Pairs3Out2);
    const uint32_t whole = count & ~31u;
    for (uint32_t f = 0; f < whole; f += 32, out += 192) {
        const int32_t* l = left + f;
        const int32_t* r = right + f;
        Store16(out, _mm512_permutex2var_epi8(Load16(l), i0, Load16(r)));
        Store16(out + 64, _mm512_permutex2var_epi8(Load16(l + PairWindow[1]), i1, Load16(r + PairWindow[1])));
        Store16(out + 128, _mm512_permutex2var_epi8(Load16(l + PairWindow[2]), i2, Load16(r + PairWindow[2])));
    }
    return whole;
}

template <uint32_t C>
uint32_t CapturePairs(const uint8_t* in, int32_t* left, int32_t* right, uint32_t count)
{
    const uint32_t whole = count & ~15u;
    if (C == 4) {
        const __m512i il = Table(PairsInL), ir = Table(PairsInR);
        for (uint32_t f = 0; f < whole; f += 16, in += 128) {
            const __m512i a = Load16(in), b = Load16(in + 64);
            Store16(left + f, _mm512_permutex2var_epi32(a, il, b));
            Store16(right + f, _mm512_permutex2var_epi32(a, ir, b));
        }
        return whole;
    }
    const __m512i il = Table(Pairs3InL), ir = Table(Pairs3InR);
    for (uint32_t f = 0; f < whole; f += 16, in += 96) {
        const __m512i a = Load16(in), b = Load16(in + 32);
        Store16(left + f, _mm512_maskz_permutex2var_epi8(UpperBytes, a, il, b));
        Store16(right + f, _mm512_maskz_permutex2var_epi8(UpperBytes, a, ir, b));
    }
    return whole;
}

// ---------------------------------------------------------------------------
// Eight channels; the frames done.

// Eight samples of row r, then eight of the next row.
inline __m512i Rows(const int32_t* r, size_t stride)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r))),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + stride)), 1);
}

template <uint32_t C>
uint32_t RenderEights(const int32_t* host, size_t stride, uint32_t count, uint8_t* out)
{
    const __m512i q0 = Table(QuadsOut0), q4 = Table(QuadsOut4);
    const __m512i q2 = Table(QuadsOut2);
    const __m512i f0 = Table(FramesOut0), f2 = Table(FramesOut2);
    const __m512i k0 = Table(Frames3Out0), k1 = Table(Frames3Out1), k2 = Table(Frames3Out2);
    const uint32_t whole = count & ~7u;
    for (uint32_t f = 0; f < whole; f += 8, out += 8 * C * 8) {
        const int32_t* r = host + f;
        const __m512i p[4] = {Rows(r, stride), Rows(r + 2 * stride, stride), Rows(r + 4 * stride, stride),
                              Rows(r + 6 * stride, stride)};
        const __m512i lo0 = _mm512_permutex2var_epi32(p[0], q0, p[1]);   // channels 0..3, frames 0..3
        const __m512i hi0 = _mm512_permutex2var_epi32(p[2], q0, p[3]);   // channels 4..7
        const __m512i lo4 = _mm512_permutex2var_epi32(p[0], q4, p[1]);   // frames 4..7
        const __m512i hi4 = _mm512_permutex2var_epi32(p[2], q4, p[3]);
        if (C == 4) {
            Store16(out, _mm512_permutex2var_epi32(lo0, f0, hi0));
            Store16(out + 64, _mm512_permutex2var_epi32(lo0, f2, hi0));
            Store16(out + 128, _mm512_permutex2var_epi32(lo4, f0, hi4));
            Store16(out + 192, _mm512_permutex2var_epi32(lo4, f2, hi4));
        } else {
            const __m512i lo2 = _mm512_permutex2var_epi32(p[0], q2, p[1]);   // frames 2..5
            const __m512i hi2 = _mm512_permutex2var_epi32(p[2], q2, p[3]);
            Store16(out, _mm512_permutex2var_epi8(lo0, k0, hi0));
            Store16(out + 64, _mm512_permutex2var_epi8(lo2, k1, hi2));
            Store16(out + 128, _mm512_permutex2var_epi8(lo4, k2, hi4));
        }
    }
    return whole;
}

inline void StoreRows(int32_t* a, int32_t* b, __m512i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm512_castsi512_si256(v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), _mm512_extracti64x4_epi64(v, 1));
}

template <uint32_t C>
uint32_t CaptureEights(const uint8_t* in, int32_t* host, size_t stride, uint32_t count)
{
    const __m512i h0 = Table(QuadsIn0), h1 = Table(QuadsIn1);
    const __m512i b00 = Table(Quads3In00), b10 = Table(Quads3In10);
    const __m512i b01 = Table(Quads3In01), b11 = Table(Quads3In11);
    const __m512i r0 = Table(RowsIn0), r1 = Table(RowsIn1);
    const uint32_t whole = count & ~7u;
    for (uint32_t f = 0; f < whole; f += 8, in += 8 * C * 8) {
        __m512i lo0, hi0, lo4, hi4;   // channels 0..3 | 4..7 of frames 0..3 | 4..7
        if (C == 4) {
            const __m512i t0 = Load16(in), t1 = Load16(in + 64), t2 = Load16(in + 128), t3 = Load16(in + 192);
            lo0 = _mm512_permutex2var_epi32(t0, h0, t1);
            hi0 = _mm512_permutex2var_epi32(t0, h1, t1);
            lo4 = _mm512_permutex2var_epi32(t2, h0, t3);
            hi4 = _mm512_permutex2var_epi32(t2, h1, t3);
        } else {
            const __m512i a0 = Load16(in), a1 = Load16(in + 64), a2 = Load16(in + 128);
            lo0 = _mm512_maskz_permutex2var_epi8(UpperBytes, a0, b00, a1);
            hi0 = _mm512_maskz_permutex2var_epi8(UpperBytes, a0, b10, a1);
            lo4 = _mm512_maskz_permutex2var_epi8(UpperBytes, a1, b01, a2);
            hi4 = _mm512_maskz_permutex2var_epi8(UpperBytes, a1, b11, a2);
        }
        int32_t* r = host + f;
        StoreRows(r, r + stride, _mm512_permutex2var_epi32(lo0, r0, lo4));
        StoreRows(r + 2 * stride, r + 3 * stride, _mm512_permutex2var_epi32(lo0, r1, lo4));
        StoreRows(r + 4 * stride, r + 5 * stride, _mm512_permutex2var_epi32(hi0, r0, hi4));
        StoreRows(r + 6 * stride, r + 7 * stride, _mm512_permutex2var_epi32(hi0, r1, hi4));
    }
    return whole;
}

// ---------------------------------------------------------------------------
// Entries

template <uint32_t C>
void Render(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
{
    uint32_t done = 0;
    if (s.hostChannels == s.deviceChannels) {
        int32_t* host = s.host + first;
        if (s.hostChannels == 2)
            done = RenderPairs<C>(host, host + s.frames, count, out);
        else if (s.hostChannels == 8)
            done = RenderEights<C>(host, s.frames, count, out);
    }
    if (done < count)
        Rest->RenderDirectOf[C - 2](s, first + done, count - done, out + static_cast<size_t>(done) * s.frameBytes);
}

template <uint32_t C>
void Capture(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
{
    uint32_t done = 0;
    if (s.hostChannels == s.deviceChannels) {
        int32_t* host = s.host + first;
        if (s.hostChannels == 2)
            done = CapturePairs<C>(in, host, host + s.frames, count);
        else if (s.hostChannels == 8)
            done = CaptureEights<C>(in, host, s.frames, count);
    }
    if (done < count)
        Rest->CaptureDirectOf[C - 2](s, first + done, count - done, in + static_cast<size_t>(done) * s.frameBytes);
}

void RenderAny(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
{
    switch (s.container) {
    case 4: Render<4>(s, first, count, out); break;
    case 3: Render<3>(s, first, count, out); break;
    default: Rest->RenderDirectOf[0](s, first, count, out); break;
    }
}

void CaptureAny(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
{
    switch (s.container) {
    case 4: Capture<4>(s, first, count, in); break;
    case 3: Capture<3>(s, first, count, in); break;
    default: Rest->CaptureDirectOf[0](s, first, count, in); break;
    }
}

// ---------------------------------------------------------------------------
// The resampler, sixteen frames to a register: lane j of a sum is frame j of
// a run of sixteen consecutive output frames (device frames of a render,
// host frames of a capture). Each tap is one load of samples, permuted so
// that every lane gets the sample of its own window, times a row of the
// phase table's lanes. A 32 x 32 -> 64-bit multiply takes the even lanes;
// the odd lanes' samples are shifted down for a second one, with their
// coefficients read one lane on. The taps sum as 32-bit lanes in the upper
// halves (wrapping, as the generic loops do), so no frame's taps are ever
// added across a register, and 33 or 36 taps leave nothing over.

constexpr uint32_t FastChannels = 8;   // more channels take the AVX2 loops
constexpr uint32_t FastChunk = 256;    // device frames (render) or host frames (capture) per pass
constexpr uint32_t CycleSpan = 160 + FastChunk + 32;

using CycleTable = std::array<int32_t, CycleSpan>;
// Device frame q of a render's cycle: the last host frame of its window,
// floor(147q / 160).
constexpr CycleTable WindowEnd = TableOf<int32_t, CycleSpan>([](uint32_t q) { return q * LoopDeviceUnits / LoopHostUnits; });
// Host frames q of a capture's cycle: the device frames they have read,
// ceil(160q / 147).
constexpr CycleTable DeviceRead =
    TableOf<int32_t, CycleSpan>([](uint32_t q) { return (q * LoopHostUnits + LoopDeviceUnits - 1) / LoopDeviceUnits; });

// The sums of one or two channels' runs: lane j of a channel's run sums
// x[off[j] + t] times c[t * Width + j] over t < Taps. Offsets reach 15, or
// 31 when Wide.
template <uint32_t Taps, uint32_t Width, bool Wide, bool Two>
inline void Sums16(const int32_t* x0, const int32_t* x1, __m512i off, const int32_t* c, __m512i& sum0, __m512i& sum1)
{
    auto samples = [off](const int32_t* x) {
        return Wide ? _mm512_permutex2var_epi32(Load16(x), off, Load16(x + 16)) : _mm512_permutexvar_epi32(off, Load16(x));
    };
    __m512i even0 = _mm512_setzero_si512(), odd0 = even0, even1 = even0, odd1 = even0;
    for (uint32_t t = 0; t < Taps; ++t, c += Width) {
        const __m512i ce = Load16(c);
        const __m512i co = Load16(c + 1);
        const __m512i v0 = samples(x0 + t);
        even0 = _mm512_add_epi32(even0, _mm512_mul_epi32(v0, ce));
        odd0 = _mm512_add_epi32(odd0, _mm512_mul_epi32(_mm512_srli_epi64(v0, 32), co));
        if (Two) {
            const __m512i v1 = samples(x1 + t);
            even1 = _mm512_add_epi32(even1, _mm512_mul_epi32(v1, ce));
            odd1 = _mm512_add_epi32(odd1, _mm512_mul_epi32(_mm512_srli_epi64(v1, 32), co));
        }
    }
    sum0 = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even0, 32), odd0);
    sum1 = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even1, 32), odd1);
}

inline __m512i Saturate24x16(__m512i y)
{
    return _mm512_min_epi32(_mm512_max_epi32(y, _mm512_set1_epi32(-8388608)), _mm512_set1_epi32(8388607));
}

// Render. Device frame m (of the pin's 160-frame cycle) sums host frames
// floor(147m / 160) - 32 .. floor(147m / 160), each with the coefficient of
// its distance, plus what the history holds for it from earlier buffers.
// The frames this buffer emits go to the device; the next 64 frames'
// partial sums go back to the history.
template <uint32_t C>
bool RenderResampledFast(const HostSide& s, ResamplerRun& r, DeviceCursor& cursor)
{
    const uint32_t channels = s.hostChannels;
    const ResamplerPhases* const phases = r.phases;
    RenderGrid grid;
    if (channels > FastChannels || !RenderOnGrid(r, s.frames, grid))
        return false;
    const uint32_t emitted = grid.emitted;
    const uint32_t slot0 = r.cursor & LoopHistoryMask;
    alignas(64) int32_t held[FastChannels][LoopHistorySlots];
    HistoryInOrder(r, slot0, channels, held[0], LoopHistorySlots);

    const size_t stride = s.frames;
    const uint32_t total = emitted + LoopHistorySlots;   // emitted frames, then the history's
    const size_t silentBytes = static_cast<size_t>(s.deviceChannels - channels) * C;
    constexpr uint32_t XSpan = FastChunk * LoopDeviceUnits / LoopHostUnits + 64;
    alignas(64) int32_t sums[FastChannels][FastChunk];
    alignas(64) int32_t x[2][XSpan];
    for (uint32_t q0 = 0; q0 < total; q0 += FastChunk) {
        const uint32_t count = total - q0 < FastChunk ? total - q0 : FastChunk;
        const uint64_t m0 = static_cast<uint64_t>(grid.b) + q0;
        const uint32_t p0 = static_cast<uint32_t>(m0 % LoopHostUnits);
        const int64_t windowStart = static_cast<int64_t>(m0 * LoopDeviceUnits / LoopHostUnits) - grid.a - 32;
        const uint32_t lastRun = (count - 1) / 16 * 16;
        // The buffer's frames in a channel's window, silence around them.
        const HostWindow window(windowStart, static_cast<uint32_t>(WindowEnd[p0 + lastRun] - WindowEnd[p0]) + 48,
                                s.frames);
        for (uint32_t c = 0; c < channels; c += 2) {
            const bool pair = c + 1 < channels;
            window.fill(s.host + c * stride, x[0]);
            if (pair)
                window.fill(s.host + (c + 1) * stride, x[1]);
            for (uint32_t i0 = 0; i0 < count; i0 += 16) {
                const int32_t first = WindowEnd[p0 + i0];
                const __m512i off = _mm512_sub_epi32(Load16(&WindowEnd[p0 + i0]), _mm512_set1_epi32(first));
                const uint32_t at = static_cast<uint32_t>(first - WindowEnd[p0]);
                const int32_t* coefficients = phases->renderLanes[0] + (p0 + i0) % LoopHostUnits;
                __m512i sum0, sum1;
                if (pair) {
                    Sums16<33, RenderLaneWidth, false, true>(x[0] + at, x[1] + at, off, coefficients, sum0, sum1);
                    Store16(sums[c + 1] + i0, sum1);
                } else {
                    Sums16<33, RenderLaneWidth, false, false>(x[0] + at, nullptr, off, coefficients, sum0, sum1);
                }
                Store16(sums[c] + i0, sum0);
            }
        }
        if (q0 == 0) {   // (a pass holds at least the history's 64 frames)
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t i = 0; i < LoopHistorySlots; i += 16)
                    Store16(sums[c] + i, _mm512_add_epi32(Load16(sums[c] + i), Load16(held[c] + i)));
        }
        // Emitted frames to the device, saturated, as far as a packet holds
        // them...
        const uint32_t toDevice = q0 >= emitted ? 0 : (emitted - q0 < count ? emitted - q0 : count);
        uint32_t i = 0;
        while (i < toDevice) {
            uint8_t* out = nullptr;
            const uint32_t n = TakeFrames(cursor, toDevice - i, s.frameBytes, &out);
            if (n == 0)
                break;
            uint32_t j = 0;
            if (C == 4 && channels == 2 && silentBytes == 0) {
                for (; j + 16 <= n; j += 16, out += 128) {
                    const __m512i left = Saturate24x16(Load16(sums[0] + i + j));
                    const __m512i right = Saturate24x16(Load16(sums[1] + i + j));
                    Store16(out, _mm512_slli_epi32(_mm512_permutex2var_epi32(left, Table(PairsOut0), right), 8));
                    Store16(out + 64, _mm512_slli_epi32(_mm512_permutex2var_epi32(left, Table(PairsOut1), right), 8));
                }
            }
            for (; j < n; ++j, out += s.frameBytes) {
                for (uint32_t c = 0; c < channels; ++c)
                    StoreResampled<C>(out + c * C, Saturate24(static_cast<uint32_t>(sums[c][i + j])));
                if (silentBytes != 0)
                    std::memset(out + channels * C, 0, silentBytes);
            }
            i += n;
        }
        // ...and the partial sums of the frames after them to the history.
        for (uint32_t j = q0 < emitted ? emitted - q0 : 0; j < count; ++j)
            for (uint32_t c = 0; c < channels; ++c)
                r.history[c * LoopHistorySlots + ((slot0 + q0 + j) & LoopHistoryMask)] = static_cast<uint32_t>(sums[c][j]);
    }
    r.hostPhase = grid.hostPhase;
    r.devicePhase = grid.devicePhase;
    r.coefficient = grid.coefficient;
    r.cursor = (slot0 + emitted) & LoopHistoryMask;
    return true;
}

// Capture. Host frame f sums the samples before its window's end (the
// device frames read up to its time), the last 36 of them, against its
// group's coefficients, right-aligned in the capture lanes.
template <uint32_t C>
bool CaptureResampledFast(const HostSide& s, ResamplerRun& r, DeviceCursor& cursor)
{
    const uint32_t channels = s.hostChannels;
    const ResamplerPhases* const phases = r.phases;
    // The state a capture leaves: whole host frames on the cycle's grid,
    // every device frame before their time read, a group's count word (or
    // the end of the table, which starts again at group 0).
    if (phases == nullptr || !phases->captureLanesBuilt || channels > FastChannels || s.frames == 0
        || r.hostPhase % LoopHostUnits != 0 || r.hostPhase >= LoopHostUnits * LoopDeviceUnits)
        return false;
    uint32_t u = r.hostPhase / LoopHostUnits;   // host frames into the cycle
    if (r.devicePhase != static_cast<uint32_t>(DeviceRead[u]) * LoopDeviceUnits)
        return false;
    uint32_t g = 0;   // the group of the next host frame
    if (r.coefficient < LoopTableWords) {
        while (g < LoopDeviceUnits && phases->groupStart[g] != r.coefficient)
            ++g;
        if (g == LoopDeviceUnits)
            return false;
    }
    const uint32_t last = static_cast<uint32_t>((g + static_cast<uint64_t>(s.frames) - 1) % LoopDeviceUnits);
    const uint32_t coefficient = phases->groupStart[last] + 1 + static_cast<uint32_t>(r.table[phases->groupStart[last]]);

    // The channel's history, oldest first, then the device samples of a
    // pass, then room for what the last run of lanes reads past them.
    constexpr uint32_t Span = LoopHistorySlots + FastChunk * LoopHostUnits / LoopDeviceUnits + 2 + 64;
    alignas(64) int32_t lin[FastChannels][Span];
    const size_t stride = s.frames;
    uint32_t slot = r.cursor & LoopHistoryMask;
    HistoryInOrder(r, slot, channels, lin[0], Span);
    uint32_t taken = 0;
    for (uint32_t f0 = 0; f0 < s.frames; f0 += FastChunk) {
        const uint32_t count = s.frames - f0 < FastChunk ? s.frames - f0 : FastChunk;
        const uint32_t reads = static_cast<uint32_t>(DeviceRead[u + count] - DeviceRead[u]);
        // The device frames, or silence once a packet has none left.
        const uint32_t done = ReadDeviceRows<C>(s, cursor, reads, lin[0] + LoopHistorySlots, Span);
        for (uint32_t c = 0; c < channels; ++c)
            std::memset(lin[c] + LoopHistorySlots + done, 0, (Span - LoopHistorySlots - done) * sizeof(int32_t));
        for (uint32_t c = 0; c < channels; c += 2) {
            const bool pair = c + 1 < channels;
            int32_t* const out = s.host + c * stride + f0;
            for (uint32_t i0 = 0; i0 < count; i0 += 16) {
                const int32_t end = DeviceRead[u + i0 + 1];
                const __m512i off = _mm512_sub_epi32(Load16(&DeviceRead[u + i0 + 1]), _mm512_set1_epi32(end));
                const uint32_t at = LoopHistorySlots + static_cast<uint32_t>(end - DeviceRead[u]) - CaptureLaneTaps;
                const int32_t* coefficients = phases->captureLanes[0] + (g + i0) % LoopDeviceUnits;
                const __mmask16 lanes = count - i0 >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (count - i0)) - 1);
                __m512i sum0, sum1;
                if (pair) {
                    Sums16<CaptureLaneTaps, CaptureLaneWidth, true, true>(lin[c] + at, lin[c + 1] + at, off, coefficients,
                                                                          sum0, sum1);
                    _mm512_mask_storeu_epi32(out + stride + i0, lanes, _mm512_slli_epi32(Saturate24x16(sum1), 8));
                } else {
                    Sums16<CaptureLaneTaps, CaptureLaneWidth, true, false>(lin[c] + at, nullptr, off, coefficients, sum0,
                                                                           sum1);
                }
                _mm512_mask_storeu_epi32(out + i0, lanes, _mm512_slli_epi32(Saturate24x16(sum0), 8));
            }
        }
        // The newest 64 samples start the next pass.
        for (uint32_t c = 0; c < channels; ++c)
            std::memmove(lin[c], lin[c] + reads, LoopHistorySlots * sizeof(int32_t));
        taken += reads;
        u = (u + count) % LoopDeviceUnits;
        g = (g + count) % LoopDeviceUnits;
    }
    slot = (slot + taken) & LoopHistoryMask;
    HistoryFromOrder(r, slot, channels, lin[0], Span);
    r.hostPhase = u * LoopHostUnits;
    r.devicePhase = static_cast<uint32_t>(DeviceRead[u]) * LoopDeviceUnits;
    r.coefficient = coefficient;
    r.cursor = slot;
    return true;
}

// The resampler's entries: the paths above where they take the buffer,
// else the AVX2 ones.
void RenderResampledAny(const HostSide& s, ResamplerRun& r, DeviceCursor& d)
{
    ForContainer(s.container, [&](auto c) {
        if (!RenderResampledFast<decltype(c)::value>(s, r, d))
            Rest->RenderResampled(s, r, d);
    });
}

void CaptureResampledAny(const HostSide& s, ResamplerRun& r, DeviceCursor& d)
{
    ForContainer(s.container, [&](auto c) {
        if (!CaptureResampledFast<decltype(c)::value>(s, r, d))
            Rest->CaptureResampled(s, r, d);
    });
}

} // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace {

// Compiled for the processor the build targets: asked before any of the
// loops above may run.
bool Supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
           && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
}

} // namespace

const ConversionKernels* Avx512ConversionKernels()
{
    static const ConversionKernels* const kernels = []() -> const ConversionKernels* {
        const ConversionKernels* avx2 = Avx2ConversionKernels();
        if (avx2 == nullptr || !Supported())
            return nullptr;
        Rest = avx2;
        static ConversionKernels k = *avx2;
        k.RenderDirect = RenderAny;
        k.CaptureDirect = CaptureAny;
        k.RenderDirectOf[1] = Render<3>;
        k.RenderDirectOf[2] = Render<4>;
        k.CaptureDirectOf[1] = Capture<3>;
        k.CaptureDirectOf[2] = Capture<4>;
        k.RenderResampled = RenderResampledAny;
        k.CaptureResampled = CaptureResampledAny;
        return &k;
    }();
    return kernels;
}

#else

const ConversionKernels* Avx512ConversionKernels() { return nullptr; }

#endif

} // namespace lumbrel
