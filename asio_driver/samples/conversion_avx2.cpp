// The conversion's loops for processors with AVX2: the resampler, four
// 64-bit products to an instruction, each output frame one dot product of
// its window of samples; and the direct conversion's interleaving, packing
// and unpacking eight samples at a time. They give the same bits as the
// generic loops: each tap is the same upper half of the same 64-bit product,
// and the 32-bit sums wrap whatever their order.
//
// Everything compiled for AVX2 here has internal linkage and is reached only
// through Avx2ConversionKernels, which offers it only where the processor and
// the system support AVX2.
#include "samples/conversion_kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#  define LUMBREL_AVX2_LOOPS 1
#  include <immintrin.h>
#else
#  define LUMBREL_AVX2_LOOPS 0
#endif

namespace lumbrel {

#if LUMBREL_AVX2_LOOPS

// Every function from here to the end of the AVX2 loops is compiled for AVX2
// (clang takes the same request in its own words).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

#include "samples/conversion_loops.h"

// For the small lambdas of the block loops: inlined, they keep their
// constants in registers and add no call (and no register clearing) per block.
#define LUMBREL_INLINE __attribute__((always_inline))
// For rare paths whose set-up should not weigh on the common ones.
#define LUMBREL_NOINLINE __attribute__((noinline))

// Upper halves of the signed 64-bit products of the lanes.
inline __m256i MulHigh(__m256i a, __m256i b)
{
    const __m256i even = _mm256_mul_epi32(a, b);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

inline __m128i MulHigh(__m128i a, __m128i b)
{
    const __m128i even = _mm_mul_epi32(a, b);
    const __m128i odd = _mm_mul_epi32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_blend_epi16(_mm_srli_epi64(even, 32), odd, 0xCC);
}

inline __m256i Load8(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store8(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline __m128i Load4(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
// 16 bytes in both lanes, loaded so (no shuffle).
inline __m256i Broadcast4(const void* p) { return _mm256_broadcastsi128_si256(Load4(p)); }
inline void Store4(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

struct Avx2Taps {
    static void ScatterRun(uint32_t* h, int32_t sample, const int32_t* c, uint32_t n)
    {
        uint32_t i = 0;
        const __m256i x8 = _mm256_set1_epi32(sample);
        for (; i + 8 <= n; i += 8)
            Store8(h + i, _mm256_add_epi32(Load8(h + i), MulHigh(x8, Load8(c + i))));
        if (i + 4 <= n) {
            Store4(h + i, _mm_add_epi32(Load4(h + i), MulHigh(_mm256_castsi256_si128(x8), Load4(c + i))));
            i += 4;
        }
        for (; i < n; ++i)
            h[i] += Tap(sample, c[i]);
    }
    static void Scatter(uint32_t* history, uint32_t first, int32_t sample, const int32_t* c, uint32_t n)
    {
        const uint32_t before = LoopHistorySlots - first < n ? LoopHistorySlots - first : n;
        ScatterRun(history + first, sample, c, before);
        ScatterRun(history, sample, c + before, n - before);
    }

    static uint32_t GatherRun(const uint32_t* h, const int32_t* c, uint32_t n, __m256i& sum8)
    {
        uint32_t i = 0;
        for (; i + 8 <= n; i += 8)
            sum8 = _mm256_add_epi32(sum8, MulHigh(Load8(h + i), Load8(c + i)));
        uint32_t sum = 0;
        if (i + 4 <= n) {
            const __m128i s4 = MulHigh(Load4(h + i), Load4(c + i));
            sum8 = _mm256_add_epi32(sum8, _mm256_zextsi128_si256(s4));
            i += 4;
        }
        for (; i < n; ++i)
            sum += Tap(AsSigned(h[i]), c[i]);
        return sum;
    }
    static uint32_t Gather(const uint32_t* history, uint32_t first, const int32_t* c, uint32_t n)
    {
        const uint32_t before = LoopHistorySlots - first < n ? LoopHistorySlots - first : n;
        __m256i sum8 = _mm256_setzero_si256();
        uint32_t sum = GatherRun(history + first, c, before, sum8);
        sum += GatherRun(history, c + before, n - before, sum8);
        __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(sum8), _mm256_extracti128_si256(sum8, 1));
        s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
        s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
        return sum + static_cast<uint32_t>(_mm_cvtsi128_si32(s4));
    }
};

// ---------------------------------------------------------------------------
// Direct conversion: the host's slots interleaved into 32-bit frames (and
// back), then packed into (unpacked from) 3- or 2-byte containers.

inline void Transpose8(__m256i r[8])
{
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Frames [first, first + count) of `channels` slots (all the frame's
// channels) as interleaved 32-bit samples at `out`.
void Interleave32(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
{
    const uint32_t channels = s.hostChannels;
    const size_t stride = s.frames;
    const int32_t* host = s.host + first;
    size_t f = 0;
    if (channels == 1) {
        std::memcpy(out, host, static_cast<size_t>(count) * 4);
        return;
    }
    if (channels % 8 == 0) {
        // Eight channels at a time down the buffer, so that their eight rows
        // (which lie a page apart when the slots do) stay in the cache.
        const size_t frameBytes = static_cast<size_t>(channels) * 4;
        const size_t whole = count & ~size_t(7);
        for (uint32_t c0 = 0; c0 < channels; c0 += 8) {
            for (size_t g = 0; g < whole; g += 8) {
                __m256i r[8];
                for (int i = 0; i < 8; ++i)
                    r[i] = Load8(host + (c0 + i) * stride + g);
                Transpose8(r);
                uint8_t* o = out + g * frameBytes + c0 * 4;
                for (int i = 0; i < 8; ++i)
                    Store8(o + i * frameBytes, r[i]);
            }
        }
        f = whole;
    }
    for (; f < count; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            std::memcpy(out + (static_cast<size_t>(f) * channels + c) * 4, host + c * stride + f, 4);
}

// Interleaved 32-bit frames at `in` into frames [first, first + count) of the
// slots.
void Deinterleave32(const uint8_t* in, const HostSide& s, uint32_t first, uint32_t count)
{
    const uint32_t channels = s.hostChannels;
    const size_t stride = s.frames;
    int32_t* host = s.host + first;
    size_t f = 0;
    if (channels == 1) {
        std::memcpy(host, in, static_cast<size_t>(count) * 4);
        return;
    }
    if (channels % 8 == 0) {
        const size_t frameBytes = static_cast<size_t>(channels) * 4;
        const size_t whole = count & ~size_t(7);
        for (uint32_t c0 = 0; c0 < channels; c0 += 8) {
            for (size_t g = 0; g < whole; g += 8) {
                __m256i r[8];
                const uint8_t* p = in + g * frameBytes + c0 * 4;
                for (int i = 0; i < 8; ++i)
                    r[i] = Load8(p + i * frameBytes);
                Transpose8(r);
                for (int i = 0; i < 8; ++i)
                    Store8(host + (c0 + i) * stride + g, r[i]);
            }
        }
        f = whole;
    }
    for (; f < count; ++f)
        for (uint32_t c = 0; c < channels; ++c)
            std::memcpy(host + c * stride + f, in + (static_cast<size_t>(f) * channels + c) * 4, 4);
}

// n interleaved 32-bit samples into n containers of C bytes, and back. The
// vector steps read and write only within the n samples.
template <uint32_t C>
void Pack(const int32_t* in, size_t n, uint8_t* out)
{
    size_t i = 0;
    if (C == 3) {
        const __m256i take = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,
                                              1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
        // Each step writes 28 bytes of which the last 4 are rewritten by the next.
        for (; i + 10 <= n; i += 8) {
            const __m256i v = _mm256_shuffle_epi8(Load8(in + i), take);
            Store4(out + 3 * i, _mm256_castsi256_si128(v));
            Store4(out + 3 * i + 12, _mm256_extracti128_si256(v, 1));
        }
    } else if (C == 2) {
        for (; i + 16 <= n; i += 16) {
            const __m256i a = _mm256_srai_epi32(Load8(in + i), 16);
            const __m256i b = _mm256_srai_epi32(Load8(in + i + 8), 16);
            Store8(out + 2 * i, _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
        }
    }
    for (; i < n; ++i)
        StoreHost<C>(out + C * i, in[i]);
}

template <uint32_t C>
void Unpack(const uint8_t* in, size_t n, int32_t* out)
{
    size_t i = 0;
    if (C == 3) {
        const __m256i place = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                               -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
        // Each step reads 28 bytes of the 24 it converts and the next 4.
        for (; i + 10 <= n; i += 8) {
            const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(in + 3 * i)), Load4(in + 3 * i + 12), 1);
            Store8(out + i, _mm256_shuffle_epi8(v, place));
        }
    } else if (C == 2) {
        for (; i + 8 <= n; i += 8)
            Store8(out + i, _mm256_slli_epi32(_mm256_cvtepu16_epi32(Load4(in + 2 * i)), 16));
    }
    for (; i < n; ++i)
        out[i] = LoadDevice<C>(in + C * i);
}

// The two-channel loops are inlined into the conversion's entry
// (Avx2Interleave::Render/Capture): a short buffer then pays for one call
// and one clearing of the registers' upper halves.

// Two channels of 3-byte containers, sixteen frames (96 bytes) a step, as
// three whole 32-byte stores. Each 16-byte lane of a store is picked by
// byte shuffles from a four-frame window of each channel (the lane's first
// frame is its window's first or second), the two ORed together; the six
// windows of a step start at frames 0, 2 | 4, 8 | 10, 12.
struct PairLanes {
    int8_t left[3][32];
    int8_t right[3][32];
};

constexpr uint32_t PairWindow[6] = {0, 2, 4, 8, 10, 12};

constexpr PairLanes MakePairLanes()
{
    PairLanes t{};
    for (uint32_t lane = 0; lane < 6; ++lane) {
        for (uint32_t b = 0; b < 16; ++b) {
            const uint32_t at = lane * 16 + b;          // byte of the step's output
            const uint32_t sample = at / 3;             // left, right, left, ...
            const uint32_t frame = sample / 2;
            // The sample's upper three bytes, in its place in the window.
            const int8_t from = static_cast<int8_t>((frame - PairWindow[lane]) * 4 + at % 3 + 1);
            int8_t* l = &t.left[lane / 2][(lane % 2) * 16 + b];
            int8_t* r = &t.right[lane / 2][(lane % 2) * 16 + b];
            *l = sample % 2 == 0 ? from : -1;
            *r = sample % 2 == 0 ? -1 : from;
        }
    }
    return t;
}

constexpr PairLanes PairLaneTable = MakePairLanes();

inline __m256i PickLanes(__m256i l, __m256i lt, __m256i r, __m256i rt)
{
    return _mm256_or_si256(_mm256_shuffle_epi8(l, lt), _mm256_shuffle_epi8(r, rt));
}

inline LUMBREL_INLINE uint32_t RenderPairs24(const int32_t* left, const int32_t* right, uint32_t count, uint8_t* out)
{
    const __m256i l0 = Load8(PairLaneTable.left[0]), r0 = Load8(PairLaneTable.right[0]);
    const __m256i l1 = Load8(PairLaneTable.left[1]), r1 = Load8(PairLaneTable.right[1]);
    const __m256i l2 = Load8(PairLaneTable.left[2]), r2 = Load8(PairLaneTable.right[2]);
    // The loop counts with the left row's pointer alone and reaches the
    // right row at a fixed distance from it: at a few hundred frames the
    // loop's own bookkeeping is a fair share of each step.
    const ptrdiff_t apart = right - left;
    const int32_t* const end = left + (count & ~15u);
    for (const int32_t* l = left; l != end; l += 16, out += 96) {
        const int32_t* r = l + apart;
        // Windows 0 | 2 and 10 | 12 as two 16-byte loads, the second into
        // the upper lane (cheaper here than a load, a broadcast and a
        // blend); 4 | 8 is one load. Only the step's frames are read.
        const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(l)), Load4(l + 2), 1);
        const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(r)), Load4(r + 2), 1);
        const __m256i c = _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(l + 10)), Load4(l + 12), 1);
        const __m256i d = _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(r + 10)), Load4(r + 12), 1);
        Store8(out, PickLanes(a, l0, b, r0));
        Store8(out + 32, PickLanes(Load8(l + 4), l1, Load8(r + 4), r1));
        Store8(out + 64, PickLanes(c, l2, d, r2));
    }
    uint32_t f = count & ~15u;
    // Eight frames more, if left: a step of four 16-byte stores, each
    // writing 12 bytes and 4 that the next covers (the last exactly 12).
    if (f + 8 <= count) {
        const __m256i take = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,
                                              1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
        const __m256i lv = Load8(left + f);
        const __m256i rv = Load8(right + f);
        const __m256i a = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(lv, rv), take);   // frames 0 1 | 4 5
        const __m256i b = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(lv, rv), take);   // frames 2 3 | 6 7
        Store4(out, _mm256_castsi256_si128(a));
        Store4(out + 12, _mm256_castsi256_si128(b));
        Store4(out + 24, _mm256_extracti128_si256(a, 1));
        const __m128i last = _mm256_extracti128_si256(b, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 36), last);
        const int32_t w = _mm_extract_epi32(last, 2);
        std::memcpy(out + 44, &w, 4);
        f += 8;
    }
    return f;
}

// Two channels of 2-byte containers: a frame is one 32-bit word, the left
// sample's upper half shifted down beside the right sample's upper half,
// which is already in place. No shuffle at all.
inline LUMBREL_INLINE uint32_t RenderPairs16(const int32_t* left, const int32_t* right, uint32_t count, uint8_t* out)
{
    uint32_t f = 0;
    // Two steps a turn: the loop's own counting is a fair share of so short a step.
    #pragma GCC unroll 2
    for (; f + 8 <= count; f += 8, out += 32)
        Store8(out, _mm256_blend_epi16(_mm256_srli_epi32(Load8(left + f), 16), Load8(right + f), 0xAA));
    return f;
}

// Two channels of 4-byte containers: frames 0 1 of a step in the low lane
// and 2 3 in the high one (and 4 5 | 6 7), from each channel's eight samples
// with the middle four broadcast over them, so that one in-lane unpack gives
// 32 bytes in frame order. Loads and blends are cheap here; a lane-crossing
// permute would cost as much as the store it feeds.
inline LUMBREL_INLINE uint32_t RenderPairs32(const int32_t* left, const int32_t* right, uint32_t count, uint8_t* out)
{
    // Two steps a turn, counted with the left row's pointer alone (the right
    // row at a fixed distance): the loop's own counting is a fair share of
    // so short a step.
    const ptrdiff_t apart = right - left;
    const int32_t* const end = left + (count & ~7u);
    #pragma GCC unroll 2
    for (const int32_t* p = left; p != end; p += 8, out += 64) {
        const __m256i l = Load8(p);                  // L0..L3 | L4..L7
        const __m256i r = Load8(p + apart);
        const __m256i lm = Broadcast4(p + 2);        // L2..L5 | L2..L5
        const __m256i rm = Broadcast4(p + apart + 2);
        Store8(out, _mm256_unpacklo_epi32(_mm256_blend_epi32(l, lm, 0xF0), _mm256_blend_epi32(r, rm, 0xF0)));
        Store8(out + 32, _mm256_unpackhi_epi32(_mm256_blend_epi32(lm, l, 0xF0), _mm256_blend_epi32(rm, r, 0xF0)));
    }
    return count & ~7u;
}

// Two channels straight into device frames; the frames done (a multiple
// of eight).
template <uint32_t C>
inline LUMBREL_INLINE uint32_t RenderPairs(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
{
    const int32_t* left = s.host + first;
    const int32_t* right = left + s.frames;
    if (C == 4)
        return RenderPairs32(left, right, count, out);
    return C == 2 ? RenderPairs16(left, right, count, out) : RenderPairs24(left, right, count, out);
}

// Two channels out of 3-byte containers, eight frames (48 bytes) a step,
// read as three 32-byte loads at 0, 8 and 16 within them. Blended by
// lanes, they hold frames 0 1 | 4 5 with each pair starting its lane, and
// 2 3 | 6 7 starting 4 bytes in; a byte shuffle turns a pair into its
// samples, lefts first, and 64-bit unpacks gather the eight lefts and the
// eight rights.
inline LUMBREL_INLINE uint32_t CapturePairs24(const uint8_t* in, int32_t* left, int32_t* right, uint32_t count)
{
    const __m256i pairAt0 = _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,
                                             -1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11);
    const __m256i pairAt4 = _mm256_setr_epi8(-1, 4, 5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15,
                                             -1, 4, 5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15);
    // Two steps a turn, counted with the left row's pointer alone (the right
    // row at a fixed distance): the loop's own counting is a fair share of
    // so short a step.
    const ptrdiff_t apart = right - left;
    int32_t* const end = left + (count & ~7u);
    #pragma GCC unroll 2
    for (int32_t* l = left; l != end; l += 8, in += 48) {
        const __m256i mid = Load8(in + 8);
        const __m256i x = _mm256_shuffle_epi8(_mm256_blend_epi32(Load8(in), mid, 0xF0), pairAt0);        // L0 L1 R0 R1 | L4 L5 R4 R5
        const __m256i y = _mm256_shuffle_epi8(_mm256_blend_epi32(mid, Load8(in + 16), 0xF0), pairAt4);   // L2 L3 R2 R3 | L6 L7 R6 R7
        Store8(l, _mm256_unpacklo_epi64(x, y));
        Store8(l + apart, _mm256_unpackhi_epi64(x, y));
    }
    return count & ~7u;
}

// Two channels out of 2-byte containers: a frame is one 32-bit word, its
// upper half the right sample as it stands, its lower half the left one,
// shifted up.
inline LUMBREL_INLINE uint32_t CapturePairs16(const uint8_t* in, int32_t* left, int32_t* right, uint32_t count)
{
    const __m256i upper = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
    const ptrdiff_t apart = right - left;
    int32_t* const end = left + (count & ~7u);
    #pragma GCC unroll 2
    for (int32_t* l = left; l != end; l += 8, in += 32) {
        const __m256i v = Load8(in);
        Store8(l, _mm256_slli_epi32(v, 16));
        Store8(l + apart, _mm256_and_si256(v, upper));
    }
    return count & ~7u;
}

// Two channels out of 4-byte containers: frames 0 1 | 4 5 and 2 3 | 6 7
// of a step put together from loads and broadcasts of their halves (no
// lane-crossing permute), then the even and odd samples of each pair taken
// apart in the lanes.
inline LUMBREL_INLINE uint32_t CapturePairs32(const uint8_t* in, int32_t* left, int32_t* right, uint32_t count)
{
    // Two steps a turn, counted with the left row's pointer alone (the right
    // row at a fixed distance): the loop's own counting is a fair share of
    // so short a step.
    const ptrdiff_t apart = right - left;
    int32_t* const end = left + (count & ~7u);
    #pragma GCC unroll 2
    for (int32_t* l = left; l != end; l += 8, in += 64) {
        const __m256i a = _mm256_blend_epi32(Load8(in), Broadcast4(in + 32), 0xF0);        // frames 0 1 | 4 5
        const __m256i b = _mm256_blend_epi32(Broadcast4(in + 16), Load8(in + 32), 0xF0);   // frames 2 3 | 6 7
        Store8(l, _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88)));
        Store8(l + apart, _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0xDD)));
    }
    return count & ~7u;
}

template <uint32_t C>
inline LUMBREL_INLINE uint32_t CapturePairs(const uint8_t* in, const HostSide& s, uint32_t first, uint32_t count)
{
    int32_t* left = s.host + first;
    int32_t* right = left + s.frames;
    if (C == 4)
        return CapturePairs32(in, left, right, count);
    return C == 2 ? CapturePairs16(in, left, right, count) : CapturePairs24(in, left, right, count);
}

// Eight or more channels, a multiple of eight: blocks of eight frames by
// eight channels, turned round in registers and packed straight into the
// device frames.
//
// A block's eight rows (a channel's eight frames each) are turned round
// within the 128-bit lanes only: lane 0 works on frames 0-3, lane 1 on
// frames 4-7, so a 4 x 4 turn of four rows leaves four channels of frame k
// in lane 0 and of frame k + 4 in lane 1. Lane-crossing shuffles cost more
// here than loads and stores, so the lanes are brought together by how the
// rows are loaded (32-bit), or each lane is stored on its own (3- and
// 2-byte), or two lanes' bytes are paired into a 32-byte store by a single
// cross-lane step where that halves the stores.
//
// More than one group goes through the buffer in runs of 128 frames: a run
// is done for one group, a cache line of each of its rows a step, then for
// the next group over the same run. With slots a page or two apart, the rows
// of all the groups at one frame fall into a single set of the level-1 cache;
// one group's eight rows fill a set's eight ways at most, the lines a group
// reads form as few streams as it has rows (which the hardware fetches ahead
// of the loads), and the device lines of a run, which every group writes a
// part of, stay in the cache from the first group to the last.
//
// What bounds an 8 x 8 block of eight channels (measured at 256 frames,
// about 20 cycles a block for 4-byte frames): the loads and turns alone
// take about two thirds of it, the stores the rest. Neither the rows'
// address bits (loading each row at a different offset within the line
// changed nothing), nor where the stores land (a cache-hot scratch area
// instead of the packets, at any offset from the rows, changed nothing),
// nor inserting the upper lanes by broadcast and blend instead of from
// memory made a difference; fetching the packet lines ahead was slower.
// For 3-byte frames leaving the stores out gains only a tenth: there the
// block's 30 shuffles (turns, packing, lane pairing) set the pace.

// Four rows of a lane's four frames turned round: in r[k], frame k.
LUMBREL_INLINE inline void Turn4(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3)
{
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);   // frames 0 1 of rows 0 1
    const __m256i t1 = _mm256_unpackhi_epi32(r0, r1);   // frames 2 3
    const __m256i t2 = _mm256_unpacklo_epi32(r2, r3);   // the same, rows 2 3
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    r0 = _mm256_unpacklo_epi64(t0, t2);
    r1 = _mm256_unpackhi_epi64(t0, t2);
    r2 = _mm256_unpacklo_epi64(t1, t3);
    r3 = _mm256_unpackhi_epi64(t1, t3);
}

// The low lane at `lo`, the high lane at `hi` (16 bytes each).
LUMBREL_INLINE inline void StoreLanes(uint8_t* lo, uint8_t* hi, __m256i v)
{
    Store4(lo, _mm256_castsi256_si128(v));
    Store4(hi, _mm256_extracti128_si256(v, 1));
}

// a's first four samples in the low lane, b's in the high lane; and their
// last four.
LUMBREL_INLINE inline __m256i FirstFours(const uint8_t* a, const uint8_t* b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(a)), Load4(b), 1);
}

LUMBREL_INLINE inline __m256i LastFours(const uint8_t* a, const uint8_t* b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load4(a + 16)), Load4(b + 16), 1);
}

// Eight frames of eight channels (rows `stride` bytes apart from `rows`) to
// 32-bit containers. Each register gets rows i (low lane) and i + 4 (high
// lane) of four frames, the upper lane inserted straight from memory (a load,
// no shuffle), so that the turn within the lanes gives whole frames.
LUMBREL_INLINE inline void Block32(const uint8_t* rows, size_t stride, uint8_t* o, size_t frameBytes)
{
    const uint8_t* high = rows + 4 * stride;
    __m256i r0 = FirstFours(rows, high), r1 = FirstFours(rows + stride, high + stride);
    __m256i r2 = FirstFours(rows + 2 * stride, high + 2 * stride), r3 = FirstFours(rows + 3 * stride, high + 3 * stride);
    Turn4(r0, r1, r2, r3);
    Store8(o, r0);
    Store8(o + frameBytes, r1);
    Store8(o + 2 * frameBytes, r2);
    Store8(o + 3 * frameBytes, r3);
    o += 4 * frameBytes;
    r0 = LastFours(rows, high), r1 = LastFours(rows + stride, high + stride);
    r2 = LastFours(rows + 2 * stride, high + 2 * stride), r3 = LastFours(rows + 3 * stride, high + 3 * stride);
    Turn4(r0, r1, r2, r3);
    Store8(o, r0);
    Store8(o + frameBytes, r1);
    Store8(o + 2 * frameBytes, r2);
    Store8(o + 3 * frameBytes, r3);
}

// The upper halves of rows a and a + stride as 32-bit pairs, frame by frame.
LUMBREL_INLINE inline __m256i UpperPairs(const uint8_t* a, size_t stride)
{
    return _mm256_blend_epi16(_mm256_srli_epi32(Load8(a), 16), Load8(a + stride), 0xAA);
}

// Eight frames of eight channels to 2-byte containers: the upper halves of
// rows 2i and 2i + 1 blended into one register as 32-bit pairs, four such
// turned round within the lanes: frame k's 16 bytes in lane 0, frame k + 4's
// in lane 1.
LUMBREL_INLINE inline void Block16(const uint8_t* rows, size_t stride, uint8_t* o, size_t frameBytes)
{
    const uint8_t* r = rows + 2 * stride;
    __m256i p0 = UpperPairs(rows, stride), p1 = UpperPairs(r, stride), p2 = UpperPairs(r + 2 * stride, stride),
            p3 = UpperPairs(r + 4 * stride, stride);
    Turn4(p0, p1, p2, p3);
    if (frameBytes == 16) {
        // Frames follow one another: two a 32-byte store.
        Store8(o, _mm256_permute2x128_si256(p0, p1, 0x20));
        Store8(o + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
        Store8(o + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
        Store8(o + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
        return;
    }
    const size_t late = 4 * frameBytes;
    StoreLanes(o, o + late, p0);
    StoreLanes(o + frameBytes, o + frameBytes + late, p1);
    StoreLanes(o + 2 * frameBytes, o + 2 * frameBytes + late, p2);
    StoreLanes(o + 3 * frameBytes, o + 3 * frameBytes + late, p3);
}

// Eight frames of eight channels as 32-bit samples turned within the lanes:
// a[k] holds channels 0-3 and b[k] channels 4-7, of frame k in lane 0 and of
// frame k + 4 in lane 1.
LUMBREL_INLINE inline void Halves(const uint8_t* rows, size_t stride, __m256i a[4], __m256i b[4])
{
    const uint8_t* high = rows + 4 * stride;
    a[0] = Load8(rows), a[1] = Load8(rows + stride), a[2] = Load8(rows + 2 * stride), a[3] = Load8(rows + 3 * stride);
    b[0] = Load8(high), b[1] = Load8(high + stride), b[2] = Load8(high + 2 * stride), b[3] = Load8(high + 3 * stride);
    Turn4(a[0], a[1], a[2], a[3]);
    Turn4(b[0], b[1], b[2], b[3]);
}

// Four runs of four 3-byte samples that follow one another in the device
// frames (48 bytes: p, q, r, s in the same lane of four registers) as three
// exact 16-byte stores a lane: each run is packed by one byte shuffle to where
// its bytes fall within the 16-byte pieces (q and r split across two of them,
// rotated), and the pieces are dword blends.
struct Pack3 {
    __m256i first, rotQ, rotR, last;
    Pack3()
        : first(_mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,
                                 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)),
          rotQ(_mm256_setr_epi8(6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, 1, 2, 3, 5,
                                6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, 1, 2, 3, 5)),
          rotR(_mm256_setr_epi8(11, 13, 14, 15, -1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10,
                                11, 13, 14, 15, -1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10)),
          last(_mm256_setr_epi8(-1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15,
                                -1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15))
    {
    }
    LUMBREL_INLINE void pieces(__m256i p, __m256i q, __m256i r, __m256i s, __m256i k[3]) const
    {
        p = _mm256_shuffle_epi8(p, first);   // p0-11 .
        q = _mm256_shuffle_epi8(q, rotQ);    // q4-11 . q0-3
        r = _mm256_shuffle_epi8(r, rotR);    // r8-11 . r0-7
        s = _mm256_shuffle_epi8(s, last);    // . s0-11
        k[0] = _mm256_blend_epi32(p, q, 0x88);
        k[1] = _mm256_blend_epi32(q, r, 0xCC);
        k[2] = _mm256_blend_epi32(r, s, 0xEE);
    }
    LUMBREL_INLINE void run4(__m256i p, __m256i q, __m256i r, __m256i s, uint8_t* lo, uint8_t* hi) const
    {
        __m256i k[3];
        pieces(p, q, r, s, k);
        StoreLanes(lo, hi, k[0]);
        StoreLanes(lo + 16, hi + 16, k[1]);
        StoreLanes(lo + 32, hi + 32, k[2]);
    }
    // Two runs (24 bytes, p then q) exactly: 16 bytes at lo and at lo + 8.
    LUMBREL_INLINE void run2(__m256i p, __m256i q, uint8_t* lo, uint8_t* hi) const
    {
        p = _mm256_shuffle_epi8(p, last);    // . p0-11
        q = _mm256_shuffle_epi8(q, first);   // q0-11 .
        StoreLanes(lo, hi, _mm256_alignr_epi8(q, p, 4));
        StoreLanes(lo + 8, hi + 8, _mm256_alignr_epi8(q, p, 12));
    }
    // Two runs (24 bytes) as one 32-byte store: p and the start of q in the
    // low lane, the rest of q in the high lane; the last 8 bytes written lie
    // past the runs, to be written over by whatever follows.
    LUMBREL_INLINE void run2Over(__m256i p, __m256i q, uint8_t* lo, uint8_t* hi) const
    {
        q = _mm256_shuffle_epi8(q, rotQ);   // q4-11 . q0-3
        const __m256i head = _mm256_blend_epi32(_mm256_shuffle_epi8(p, first), q, 0x88);
        Store8(lo, _mm256_permute2x128_si256(head, q, 0x20));
        Store8(hi, _mm256_permute2x128_si256(head, q, 0x31));
    }
};

// Frames a group goes through before the next group takes the same frames.
// (At 2048 frames of 32 channels, runs of 128 frames took a tenth less time
// than runs of 64 and half as much as runs of 512; at 256 frames 64 and 128
// measured alike.)
constexpr uint32_t GroupRunFrames = 128;

template <uint32_t C>
void RenderGroups(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
{
    const uint32_t channels = s.hostChannels;
    const size_t stride = static_cast<size_t>(s.frames) * 4;
    const size_t deviceFrameBytes = s.frameBytes;
    const uint8_t* host = reinterpret_cast<const uint8_t*>(s.host + first);
    const Pack3 pack3;
    // 3-byte frames of 16 channels or more go two groups (16 channels, 48
    // bytes of a frame) at a time, unless the slots lie so that sixteen rows
    // would share a cache set (all of them where the slots are a multiple of
    // 2 KiB apart); eight channels two frames at a time.
    const bool wide3 = C == 3 && channels % 16 == 0 && stride % 2048 != 0;
    const uint32_t unitChannels = wide3 ? 16 : 8;
    // Eight frames from frame f of channels c0.. of the unit.
    auto work = [&](uint32_t f, uint32_t c0, auto frameBytes) LUMBREL_INLINE {
        const uint8_t* rows = host + c0 * stride + static_cast<size_t>(f) * 4;
        uint8_t* o = out + static_cast<size_t>(f) * frameBytes + c0 * C;
        if (C == 4) {
            Block32(rows, stride, o, frameBytes);
        } else if (C == 2) {
            Block16(rows, stride, o, frameBytes);
        } else if (wide3) {
            __m256i a[4], b[4], c[4], d[4];
            Halves(rows, stride, a, b);
            Halves(rows + 8 * stride, stride, c, d);
            const size_t late = 4 * frameBytes;
            pack3.run4(a[0], b[0], c[0], d[0], o, o + late);
            pack3.run4(a[1], b[1], c[1], d[1], o + frameBytes, o + frameBytes + late);
            pack3.run4(a[2], b[2], c[2], d[2], o + 2 * frameBytes, o + 2 * frameBytes + late);
            pack3.run4(a[3], b[3], c[3], d[3], o + 3 * frameBytes, o + 3 * frameBytes + late);
        } else if (frameBytes == 24) {
            __m256i a[4], b[4];
            Halves(rows, stride, a, b);
            // Frames 0 1 | 4 5 and 2 3 | 6 7 as 16-byte pieces, paired
            // into 32-byte stores.
            __m256i k[6];
            pack3.pieces(a[0], b[0], a[1], b[1], k);
            pack3.pieces(a[2], b[2], a[3], b[3], k + 3);
            Store8(o, _mm256_permute2x128_si256(k[0], k[1], 0x20));
            Store8(o + 32, _mm256_permute2x128_si256(k[2], k[3], 0x20));
            Store8(o + 64, _mm256_permute2x128_si256(k[4], k[5], 0x20));
            Store8(o + 96, _mm256_permute2x128_si256(k[0], k[1], 0x31));
            Store8(o + 128, _mm256_permute2x128_si256(k[2], k[3], 0x31));
            Store8(o + 160, _mm256_permute2x128_si256(k[4], k[5], 0x31));
        } else {
            __m256i a[4], b[4];
            Halves(rows, stride, a, b);
            const size_t late = 4 * frameBytes;
            // Every group but the frame's last spills 8 bytes into the next
            // group's, which is written later; the last one is stored
            // exactly.
            auto frame = [&](__m256i p, __m256i q, uint8_t* lo) LUMBREL_INLINE {
                if (c0 + 8 < channels)
                    pack3.run2Over(p, q, lo, lo + late);
                else
                    pack3.run2(p, q, lo, lo + late);
            };
            frame(a[0], b[0], o);
            frame(a[1], b[1], o + frameBytes);
            frame(a[2], b[2], o + 2 * frameBytes);
            frame(a[3], b[3], o + 3 * frameBytes);
        }
    };
    // Eight channels are a single group, with no other group to take turns
    // with: its blocks go straight down the buffer, with the frame's size
    // known to the compiler (the groups' bookkeeping and a frame size read at
    // run time took about a third of the time of 3-byte frames at 256
    // frames).
    if (channels == 8) {
        uint32_t f = 0;
        for (; f + 8 <= count; f += 8)
            work(f, 0, std::integral_constant<size_t, 8 * C>());
        ScalarRenderRun<C>(s, first + f, count - f, out + f * deviceFrameBytes);
        return;
    }
    // Runs of GroupRunFrames frames, a group at a time over the run, then
    // eight frames left over, then the scalar tail. The 3-byte groups whose
    // stores spill into the next group's bytes are written over by it.
    auto runs = [&](auto frameBytes, auto unitChannels, auto units) LUMBREL_INLINE {
        const uint32_t whole = count & ~15u;
        for (uint32_t start = 0; start < whole; start += GroupRunFrames) {
            const uint32_t end = whole - start < GroupRunFrames ? whole : start + GroupRunFrames;
            for (uint32_t u = 0; u < units; ++u)
                for (uint32_t f = start; f < end; f += 16) {
                    work(f, u * unitChannels, frameBytes);
                    work(f + 8, u * unitChannels, frameBytes);
                }
        }
        uint32_t f = whole;
        if (f + 8 <= count) {
            for (uint32_t u = 0; u < units; ++u)
                work(f, u * unitChannels, frameBytes);
            f += 8;
        }
        ScalarRenderRun<C>(s, first + f, count - f, out + f * frameBytes);
    };
    // Thirty-two channels with their frame size and number of groups known
    // to the compiler, as for eight.
    if (channels == 32) {
        const std::integral_constant<size_t, 32 * C> frameBytes;
        if (wide3)
            runs(frameBytes, std::integral_constant<uint32_t, 16>(), std::integral_constant<uint32_t, 2>());
        else
            runs(frameBytes, std::integral_constant<uint32_t, 8>(), std::integral_constant<uint32_t, 4>());
        return;
    }
    runs(deviceFrameBytes, unitChannels, channels / unitChannels);
}

// Capture blocks: eight frames of eight channels of the device, `p` the
// first frame's first of them (frames frameBytes apart), into eight rows of
// host slots (row i at rows + i * stride). Every register holds frame j in
// its low half and frame j + 4 in its high half (the second half put in by
// the load), so that turns within the halves give the eight frames of a
// channel.
//
// The high half comes as a 16-byte broadcast, which is a plain load, and a
// blend, which any vector pipe takes; an insert from memory would take a
// shuffle pipe, and the turns keep those busy. (The empty asm keeps the
// compiler from folding the pair back into an insert.)
inline LUMBREL_INLINE __m256i FramesApart4(const uint8_t* q, size_t frameBytes)
{
    __m256i high = _mm256_broadcastsi128_si256(Load4(q + 4 * frameBytes));
    __asm__("" : "+x"(high));
    return _mm256_blend_epi32(_mm256_castsi128_si256(Load4(q)), high, 0xF0);
}

// 2-byte containers: a frame's eight channels are 16 bytes, four 32-bit
// words each holding a pair of channels. w[k] gets pair k of the eight
// frames.
inline LUMBREL_INLINE void PairWords(const uint8_t* p, size_t frameBytes, __m256i w[4])
{
    const __m256i a = FramesApart4(p, frameBytes), b = FramesApart4(p + frameBytes, frameBytes);
    const __m256i c = FramesApart4(p + 2 * frameBytes, frameBytes), d = FramesApart4(p + 3 * frameBytes, frameBytes);
    const __m256i t0 = _mm256_unpacklo_epi32(a, b);   // frames 0 1 of pairs 0 1 | frames 4 5
    const __m256i t1 = _mm256_unpackhi_epi32(a, b);   // pairs 2 3
    const __m256i t2 = _mm256_unpacklo_epi32(c, d);   // frames 2 3
    const __m256i t3 = _mm256_unpackhi_epi32(c, d);
    w[0] = _mm256_unpacklo_epi64(t0, t2);
    w[1] = _mm256_unpackhi_epi64(t0, t2);
    w[2] = _mm256_unpacklo_epi64(t1, t3);
    w[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Two pairs' words into four rows: the pair's even channel is its word
// shifted up 16 bits, the odd one the word with its low 16 bits cleared (no
// widening shuffles at all).
inline LUMBREL_INLINE void StorePairs(__m256i w0, __m256i w1, int32_t* rows, size_t stride)
{
    const __m256i high = _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
    Store8(rows, _mm256_slli_epi32(w0, 16));
    Store8(rows + stride, _mm256_and_si256(w0, high));
    Store8(rows + 2 * stride, _mm256_slli_epi32(w1, 16));
    Store8(rows + 3 * stride, _mm256_and_si256(w1, high));
}

// 3- and 4-byte containers: channels H..H+3 of the block into their four
// rows (`rows` is channel H's): each register four channels of frames j and
// j + 4 as 32-bit samples, then one 4 x 4 turn within the halves.
template <uint32_t C, uint32_t H>
inline LUMBREL_INLINE void CaptureFour(const uint8_t* p, size_t frameBytes, int32_t* rows, size_t stride)
{
    if (C == 4) {
        auto four = [&](uint32_t j) LUMBREL_INLINE { return FramesApart4(p + j * frameBytes + H * 4, frameBytes); };
        const __m256i b0 = four(0), b1 = four(1), b2 = four(2), b3 = four(3);
        const __m256i t0 = _mm256_unpacklo_epi32(b0, b1);   // frames 0 1, channels 0 1 | frames 4 5
        const __m256i t1 = _mm256_unpackhi_epi32(b0, b1);   // channels 2 3
        const __m256i t2 = _mm256_unpacklo_epi32(b2, b3);   // frames 2 3 | 6 7
        const __m256i t3 = _mm256_unpackhi_epi32(b2, b3);
        Store8(rows, _mm256_unpacklo_epi64(t0, t2));
        Store8(rows + stride, _mm256_unpackhi_epi64(t0, t2));
        Store8(rows + 2 * stride, _mm256_unpacklo_epi64(t1, t3));
        Store8(rows + 3 * stride, _mm256_unpackhi_epi64(t1, t3));
        return;
    }
    // 3-byte: 16 bytes within the frame's 24, starting with the first four
    // samples or ending with the last four, widened by a byte shuffle that
    // may as well order the channels: 0 1 2 3 for frames 0 1 (4 5) and
    // 1 0 3 2 for frames 2 3 (6 7). Then the second turn is a blend for
    // channels 0 and 2 and a byte shift across two registers for 1 and 3
    // (one shuffle fewer per pair of rows than two unpacks).
    const __m256i place = H == 0 ? _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                                     -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11)
                                 : _mm256_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15,
                                                    -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    const __m256i swapped = H == 0 ? _mm256_setr_epi8(-1, 3, 4, 5, -1, 0, 1, 2, -1, 9, 10, 11, -1, 6, 7, 8,
                                                       -1, 3, 4, 5, -1, 0, 1, 2, -1, 9, 10, 11, -1, 6, 7, 8)
                                   : _mm256_setr_epi8(-1, 7, 8, 9, -1, 4, 5, 6, -1, 13, 14, 15, -1, 10, 11, 12,
                                                      -1, 7, 8, 9, -1, 4, 5, 6, -1, 13, 14, 15, -1, 10, 11, 12);
    auto four = [&](uint32_t j, __m256i order) LUMBREL_INLINE {
        return _mm256_shuffle_epi8(FramesApart4(p + j * frameBytes + (H == 0 ? 0 : 8), frameBytes), order);
    };
    const __m256i b0 = four(0, place), b1 = four(1, place), b2 = four(2, swapped), b3 = four(3, swapped);
    const __m256i u = _mm256_unpacklo_epi32(b0, b1);   // frames 0 1 of channel 0, of channel 1
    const __m256i v = _mm256_unpackhi_epi32(b0, b1);   // channels 2, 3
    const __m256i w = _mm256_unpacklo_epi32(b2, b3);   // frames 2 3 of channel 1, of channel 0
    const __m256i z = _mm256_unpackhi_epi32(b2, b3);   // channels 3, 2
    Store8(rows, _mm256_blend_epi32(u, w, 0xCC));
    Store8(rows + stride, _mm256_alignr_epi8(w, u, 8));
    Store8(rows + 2 * stride, _mm256_blend_epi32(v, z, 0xCC));
    Store8(rows + 3 * stride, _mm256_alignr_epi8(z, v, 8));
}

template <uint32_t C>
inline LUMBREL_INLINE void CaptureBlock(const uint8_t* p, size_t frameBytes, int32_t* rows, size_t stride)
{
    if (C == 2) {
        __m256i w[4];
        PairWords(p, frameBytes, w);
        StorePairs(w[0], w[1], rows, stride);
        StorePairs(w[2], w[3], rows + 4 * stride, stride);
    } else {
        CaptureFour<C, 0>(p, frameBytes, rows, stride);
        CaptureFour<C, 4>(p, frameBytes, rows + 4 * stride, stride);
    }
}

// One group of eight channels over `steps` times sixteen frames. With slots
// 4 KiB apart or more, the lines of all the rows at one frame fall into the
// same set of the first-level cache, so as few rows as the loops allow take
// the set at once. The 3- and 4-byte loops go down the run with the lower
// four rows, then again with the upper four (the run's device frames are
// still in the cache); on 32 channels at 256 frames this took a tenth less
// time than all eight rows a step. The 2-byte loop, whose step gives all
// eight rows at once, writes the upper four one step behind the lower four:
// the lines being filled at once lie in two sets.
template <uint32_t C>
inline LUMBREL_INLINE void CaptureGroupRun(const uint8_t* p, size_t frameBytes, int32_t* rows, size_t stride,
                                           uint32_t steps)
{
    int32_t* upper = rows + 4 * stride;
    if (C == 2) {
        // The upper pairs' words wait in registers for the next step.
        __m256i a[4], b[4];
        PairWords(p, frameBytes, a);
        PairWords(p + 8 * frameBytes, frameBytes, b);
        StorePairs(a[0], a[1], rows, stride);
        StorePairs(b[0], b[1], rows + 8, stride);
        for (uint32_t i = 1; i < steps; ++i) {
            p += 16 * frameBytes;
            rows += 16;
            __m256i na[4], nb[4];
            PairWords(p, frameBytes, na);
            PairWords(p + 8 * frameBytes, frameBytes, nb);
            StorePairs(na[0], na[1], rows, stride);
            StorePairs(nb[0], nb[1], rows + 8, stride);
            StorePairs(a[2], a[3], upper, stride);
            StorePairs(b[2], b[3], upper + 8, stride);
            upper += 16;
            for (int k = 2; k < 4; ++k) {
                a[k] = na[k];
                b[k] = nb[k];
            }
        }
        StorePairs(a[2], a[3], upper, stride);
        StorePairs(b[2], b[3], upper + 8, stride);
    } else {
        const uint32_t frames = 16 * steps;
        for (uint32_t f = 0; f < frames; f += 8)
            CaptureFour<C, 0>(p + f * frameBytes, frameBytes, rows + f, stride);
        for (uint32_t f = 0; f < frames; f += 8)
            CaptureFour<C, 4>(p + f * frameBytes, frameBytes, upper + f, stride);
    }
}

// Eight or more channels, a multiple of eight. Taking every group's rows at
// each frame block would put the rows of all groups into the same few sets
// of the first-level cache at once (thrashing it when the slots lie 4 KiB
// apart or more); so a run of frames is done for one group at a time, then
// for the next group over the same run (its device frames now in the cache).
template <uint32_t C, uint32_t Channels>
inline LUMBREL_INLINE void CaptureGroupsOf(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
{
    constexpr uint32_t Run = 128;
    const uint32_t channels = Channels != 0 ? Channels : s.hostChannels;
    const size_t frameBytes = Channels != 0 ? Channels * C : s.frameBytes;
    const size_t stride = s.frames;
    int32_t* host = s.host + first;
    const uint32_t whole = count & ~15u;
    for (uint32_t r = 0; r < whole; r += Run) {
        const uint32_t n = whole - r < Run ? whole - r : Run;
        for (uint32_t c0 = 0; c0 < channels; c0 += 8)
            CaptureGroupRun<C>(in + r * frameBytes + c0 * C, frameBytes, host + c0 * stride + r, stride, n / 16);
    }
    uint32_t f = whole;
    if (f + 8 <= count) {
        for (uint32_t c0 = 0; c0 < channels; c0 += 8)
            CaptureBlock<C>(in + f * frameBytes + c0 * C, frameBytes, host + c0 * stride + f, stride);
        f += 8;
    }
    ScalarCaptureRun<C>(s, first + f, count - f, in + f * frameBytes);
}

template <uint32_t C>
void CaptureGroups(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
{
    if (s.hostChannels == 8)
        CaptureGroupsOf<C, 8>(s, first, count, in);
    else
        CaptureGroupsOf<C, 0>(s, first, count, in);
}

constexpr size_t BlockSamples = 2048;   // 8 KiB on the stack

struct Avx2Interleave {
    // Two channels come first and on their own: at a few hundred frames the
    // pair loops take about as long as a call's set-up, so this entry keeps
    // to a few registers and no stack frame of its own (the other layouts,
    // whose loops want many registers and a large frame, are apart).
    //
    // Every way out of the vector loops clears the registers' upper halves
    // (the generic code the conversion returns to would pay for each switch
    // between 256-bit and legacy instructions). The compilers clear them at
    // calls and returns by themselves; for the other layouts the clearing
    // written out below measured faster still (capture of 8 channels at 256
    // frames takes about two thirds of the time it takes without), while on
    // the two-channel path it only doubled the compiler's own, which measured
    // slower.
    template <uint32_t C>
    static void Render(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
    {
        if (s.hostChannels == 2 && s.deviceChannels == 2) {
            const uint32_t done = RenderPairs<C>(s, first, count, out);
            if (done < count)
                ScalarRenderRun<C>(s, first + done, count - done, out + static_cast<size_t>(done) * s.frameBytes);
            return;
        }
        RenderAny<C>(s, first, count, out);
    }
    template <uint32_t C>
    static void Capture(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
    {
        if (s.hostChannels == 2 && s.deviceChannels == 2) {
            const uint32_t done = CapturePairs<C>(in, s, first, count);
            if (done < count)
                ScalarCaptureRun<C>(s, first + done, count - done, in + static_cast<size_t>(done) * s.frameBytes);
            return;
        }
        CaptureAny<C>(s, first, count, in);
    }

private:
    // The other layouts (two channels never reach these).
    template <uint32_t C>
    static LUMBREL_NOINLINE void RenderAny(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
    {
        RenderOther<C>(s, first, count, out);
        _mm256_zeroupper();
    }
    template <uint32_t C>
    static LUMBREL_NOINLINE void CaptureAny(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
    {
        CaptureOther<C>(s, first, count, in);
        _mm256_zeroupper();
    }
    template <uint32_t C>
    static void RenderOther(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
    {
        const uint32_t channels = s.hostChannels;
        if (channels != s.deviceChannels || channels == 0 || channels > BlockSamples) {
            ScalarRenderRun<C>(s, first, count, out);
            return;
        }
        if (channels % 8 == 0) {
            RenderGroups<C>(s, first, count, out);
            return;
        }
        if (C == 4) {
            Interleave32(s, first, count, out);
            return;
        }
        if (channels == 1) {
            Pack<C>(s.host + first, count, out);
            return;
        }
        RenderBlocks<C>(s, first, count, out);
    }
    // Other channel counts: interleaved a block at a time on the stack, then
    // packed (apart, so that the other paths keep a small stack frame).
    template <uint32_t C>
    static LUMBREL_NOINLINE void RenderBlocks(const HostSide& s, uint32_t first, uint32_t count, uint8_t* out)
    {
        const uint32_t channels = s.hostChannels;
        alignas(32) int32_t block[BlockSamples];
        const uint32_t perBlock = static_cast<uint32_t>(BlockSamples / channels);
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = count - done < perBlock ? count - done : perBlock;
            Interleave32(s, first + done, n, reinterpret_cast<uint8_t*>(block));
            Pack<C>(block, static_cast<size_t>(n) * channels, out + static_cast<size_t>(done) * s.frameBytes);
            done += n;
        }
    }
    template <uint32_t C>
    static void CaptureOther(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
    {
        const uint32_t channels = s.hostChannels;
        if (channels != s.deviceChannels || channels == 0 || channels > BlockSamples) {
            ScalarCaptureRun<C>(s, first, count, in);
            return;
        }
        if (channels % 8 == 0) {
            CaptureGroups<C>(s, first, count, in);
            return;
        }
        if (C == 4) {
            Deinterleave32(in, s, first, count);
            return;
        }
        if (channels == 1) {
            Unpack<C>(in, count, s.host + first);
            return;
        }
        CaptureBlocks<C>(s, first, count, in);
    }
    template <uint32_t C>
    static LUMBREL_NOINLINE void CaptureBlocks(const HostSide& s, uint32_t first, uint32_t count, const uint8_t* in)
    {
        const uint32_t channels = s.hostChannels;
        alignas(32) int32_t block[BlockSamples];
        const uint32_t perBlock = static_cast<uint32_t>(BlockSamples / channels);
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = count - done < perBlock ? count - done : perBlock;
            Unpack<C>(in + static_cast<size_t>(done) * s.frameBytes, static_cast<size_t>(n) * channels, block);
            Deinterleave32(reinterpret_cast<const uint8_t*>(block), s, first + done, n);
            done += n;
        }
    }
};

// ---------------------------------------------------------------------------
// The resampler, four taps to a multiply: each 32 x 32 -> 64-bit product
// lands in a 64-bit lane whose upper half is the tap, so adding the products
// as 32-bit lanes sums the taps (wrapping, as the generic loops do) in the
// odd lanes, untouched by the carries of the lower halves. A device frame of
// a render or a host frame of a capture is then one dot product of its
// window of samples with a row of coefficients, worked out channel by
// channel on plain, straight buffers; only the state the pin keeps between
// buffers (the 64-slot histories) is laid out as the generic loops have it.

// Eight taps: the even ones' products in the even lanes' pairs, then the
// odd ones', shifted down.
inline __m256i Taps8(__m256i x, __m256i c)
{
    return _mm256_add_epi32(_mm256_mul_epi32(x, c), _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(c, 32)));
}

// Taps 0..31 of x and c: their sums in the odd lanes. Reads x[0..31] and
// c[0..31].
inline __m256i Taps32(const int32_t* x, const int32_t* c)
{
    return _mm256_add_epi32(_mm256_add_epi32(Taps8(Load8(x), Load8(c)), Taps8(Load8(x + 8), Load8(c + 8))),
                            _mm256_add_epi32(Taps8(Load8(x + 16), Load8(c + 16)), Taps8(Load8(x + 24), Load8(c + 24))));
}

// Taps 0..35, those of 32..35 where `tail` is all ones. Reads x[0..35] and
// c[0..35].
inline __m256i Taps36(const int32_t* x, const int32_t* c, __m128i tail)
{
    // The last four taps widened to one product a lane.
    const __m256i xt = _mm256_cvtepi32_epi64(Load4(x + 32));
    const __m256i ct = _mm256_cvtepi32_epi64(_mm_and_si128(Load4(c + 32), tail));
    return _mm256_add_epi32(Taps32(x, c), _mm256_mul_epi32(xt, ct));
}

// Taps 0..32 (tap 34 must have coefficient 0). Reads x[0..35], c[0..35].
inline __m256i Taps33(const int32_t* x, const int32_t* c)
{
    const __m128i t = _mm_mul_epi32(Load4(x + 32), Load4(c + 32));
    return _mm256_add_epi32(Taps32(x, c), _mm256_inserti128_si256(_mm256_setzero_si256(), t, 0));
}

// Taps33 of two channels' windows with the same coefficients, which are
// read and shifted once for both.
inline void Taps33Pair(const int32_t* x0, const int32_t* x1, const int32_t* c, __m256i& sum0, __m256i& sum1)
{
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    for (int b = 0; b < 32; b += 8) {
        const __m256i cv = Load8(c + b);
        const __m256i co = _mm256_srli_epi64(cv, 32);
        const __m256i v0 = Load8(x0 + b);
        const __m256i v1 = Load8(x1 + b);
        a0 = _mm256_add_epi32(a0, _mm256_add_epi32(_mm256_mul_epi32(v0, cv), _mm256_mul_epi32(_mm256_srli_epi64(v0, 32), co)));
        a1 = _mm256_add_epi32(a1, _mm256_add_epi32(_mm256_mul_epi32(v1, cv), _mm256_mul_epi32(_mm256_srli_epi64(v1, 32), co)));
    }
    const __m128i ct = Load4(c + 32);
    sum0 = _mm256_add_epi32(a0, _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_mul_epi32(Load4(x0 + 32), ct), 0));
    sum1 = _mm256_add_epi32(a1, _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_mul_epi32(Load4(x1 + 32), ct), 0));
}

// Taps36 of two channels' windows with the same coefficients.
inline void Taps36Pair(const int32_t* x0, const int32_t* x1, const int32_t* c, __m128i tail, __m256i& sum0, __m256i& sum1)
{
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    for (int b = 0; b < 32; b += 8) {
        const __m256i cv = Load8(c + b);
        const __m256i co = _mm256_srli_epi64(cv, 32);
        const __m256i v0 = Load8(x0 + b);
        const __m256i v1 = Load8(x1 + b);
        a0 = _mm256_add_epi32(a0, _mm256_add_epi32(_mm256_mul_epi32(v0, cv), _mm256_mul_epi32(_mm256_srli_epi64(v0, 32), co)));
        a1 = _mm256_add_epi32(a1, _mm256_add_epi32(_mm256_mul_epi32(v1, cv), _mm256_mul_epi32(_mm256_srli_epi64(v1, 32), co)));
    }
    const __m256i ct = _mm256_cvtepi32_epi64(_mm_and_si128(Load4(c + 32), tail));
    sum0 = _mm256_add_epi32(a0, _mm256_mul_epi32(_mm256_cvtepi32_epi64(Load4(x0 + 32)), ct));
    sum1 = _mm256_add_epi32(a1, _mm256_mul_epi32(_mm256_cvtepi32_epi64(Load4(x1 + 32)), ct));
}

// The taps' lanes folded to four, still summing in the odd lanes.
inline __m128i Fold(__m256i a) { return _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)); }

// The four sums whose taps a, b, c, d hold in their odd lanes.
inline __m128i Sum4(__m128i a, __m128i b, __m128i c, __m128i d)
{
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_unpackhi_epi64(ab, cd);
}

inline uint32_t Sum1(__m256i a)
{
    __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
    return static_cast<uint32_t>(_mm_extract_epi32(s4, 1));
}

inline __m128i Saturate24x4(__m128i y)
{
    return _mm_min_epi32(_mm_max_epi32(y, _mm_set1_epi32(-8388608)), _mm_set1_epi32(8388607));
}

// Lanes 0..k-1 of row k all ones.
alignas(16) const int32_t TailMasks[5][4] = {{0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}, {-1, -1, -1, -1}};

inline __m128i TailMask(uint32_t lanes) { return _mm_load_si128(reinterpret_cast<const __m128i*>(TailMasks[lanes])); }

constexpr uint32_t FastChannels = 8;     // more channels take the plain loops
constexpr uint32_t FastChunk = 256;      // host frames (capture) or device frames (render) per pass

// Capture. The channel's history, oldest first, then the device samples of
// up to FastChunk host frames (at most two per host frame): host frame f
// sums the n samples before its end with its group's n coefficients.
template <uint32_t C>
bool CaptureResampledFast(const HostSide& s, ResamplerRun& r, DeviceCursor& cursor)
{
    const uint32_t channels = s.hostChannels;
    uint32_t hostPhase = r.hostPhase;
    uint32_t devicePhase = r.devicePhase;
    // Each host frame then reads one or two device frames, and the phases
    // cannot overflow within the buffer.
    if (channels > FastChannels || devicePhase < hostPhase || devicePhase - hostPhase >= LoopDeviceUnits
        || static_cast<uint64_t>(devicePhase) + static_cast<uint64_t>(LoopHostUnits) * (s.frames + 2) > 0xFFFFFFFFull)
        return false;
    constexpr uint32_t Span = LoopHistorySlots + 2 * FastChunk + 16;
    alignas(32) int32_t lin[FastChannels][Span];
    struct Step {
        uint32_t end;   // the window's end in lin
        uint32_t n;
        uint32_t g;
    } steps[FastChunk];
    // A group the vector steps cannot take (none in a table built here).
    auto Plain = [](const Step& st) { return st.n < 33 || st.n > 36 || st.g + 37 > LoopTableWords; };
    const int32_t* const table = r.table;
    const size_t stride = s.frames;
    uint32_t coefficient = r.coefficient;
    uint32_t slot = r.cursor & LoopHistoryMask;
    HistoryInOrder(r, slot, channels, lin[0], Span);
    uint32_t taken = 0;
    for (uint32_t f0 = 0; f0 < s.frames; f0 += FastChunk) {
        const uint32_t count = s.frames - f0 < FastChunk ? s.frames - f0 : FastChunk;
        uint32_t reads = 0;
        for (uint32_t i = 0; i < count; ++i) {
            hostPhase += LoopHostUnits;
            while (devicePhase < hostPhase) {
                ++reads;
                devicePhase += LoopDeviceUnits;
            }
            if (devicePhase == hostPhase) {
                devicePhase = 0;
                hostPhase = 0;
            }
            const uint32_t g = coefficient < LoopTableWords ? coefficient : 0;
            const uint32_t n = static_cast<uint32_t>(table[g]);
            steps[i] = Step{LoopHistorySlots + reads, n, g};
            coefficient = g + 1 + n;
        }
        // The device frames, or silence once a packet has none left.
        const uint32_t done = ReadDeviceRows<C>(s, cursor, reads, lin[0] + LoopHistorySlots, Span);
        // (and a few samples past the end, read by the vector steps with a
        // coefficient of 0)
        for (uint32_t c = 0; c < channels; ++c)
            std::memset(lin[c] + LoopHistorySlots + done, 0, (reads - done + 16) * sizeof(int32_t));
        for (uint32_t c = 0; c < channels; ++c) {
            const int32_t* x = lin[c];
            int32_t* out = s.host + c * stride + f0;
            uint32_t i = 0;
            if (c + 1 < channels) {
                // Two channels at once, as far as the groups allow; the
                // first of them goes on alone from there.
                const int32_t* x2 = lin[c + 1];
                int32_t* out2 = out + stride;
                uint32_t j = 0;
                for (; j + 2 <= count; j += 2) {
                    const Step* st = steps + j;
                    if (Plain(st[0]) || Plain(st[1]))
                        break;
                    __m256i a0, a1, b0, b1;
                    Taps36Pair(x + st[0].end - st[0].n, x2 + st[0].end - st[0].n, table + st[0].g + 1,
                               TailMask(st[0].n - 32), a0, b0);
                    Taps36Pair(x + st[1].end - st[1].n, x2 + st[1].end - st[1].n, table + st[1].g + 1,
                               TailMask(st[1].n - 32), a1, b1);
                    const __m128i y = _mm_slli_epi32(Saturate24x4(Sum4(Fold(a0), Fold(a1), Fold(b0), Fold(b1))), 8);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), y);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out2 + j), _mm_unpackhi_epi64(y, y));
                }
                for (uint32_t k = j; k < count; ++k) {
                    const Step& st = steps[k];
                    uint32_t sum;
                    if (!Plain(st)) {
                        sum = Sum1(Taps36(x2 + st.end - st.n, table + st.g + 1, TailMask(st.n - 32)));
                    } else {
                        sum = 0;
                        for (uint32_t t = 0; t < st.n; ++t)
                            sum += Tap(x2[st.end - LoopHistorySlots + ((t - st.n) & LoopHistoryMask)], table[st.g + 1 + t]);
                    }
                    out2[k] = AsSigned(static_cast<uint32_t>(Saturate24(sum)) << 8);
                }
                i = j;
            }
            for (; i + 4 <= count; i += 4) {
                const Step* st = steps + i;
                if (Plain(st[0]) || Plain(st[1]) || Plain(st[2]) || Plain(st[3]))
                    break;
                const __m128i s0 = Fold(Taps36(x + st[0].end - st[0].n, table + st[0].g + 1, TailMask(st[0].n - 32)));
                const __m128i s1 = Fold(Taps36(x + st[1].end - st[1].n, table + st[1].g + 1, TailMask(st[1].n - 32)));
                const __m128i s2 = Fold(Taps36(x + st[2].end - st[2].n, table + st[2].g + 1, TailMask(st[2].n - 32)));
                const __m128i s3 = Fold(Taps36(x + st[3].end - st[3].n, table + st[3].g + 1, TailMask(st[3].n - 32)));
                const __m128i sum = Sum4(s0, s1, s2, s3);
                Store4(out + i, _mm_slli_epi32(Saturate24x4(sum), 8));
            }
            for (; i < count; ++i) {
                const Step& st = steps[i];
                uint32_t sum;
                if (!Plain(st)) {
                    sum = Sum1(Taps36(x + st.end - st.n, table + st.g + 1, TailMask(st.n - 32)));
                } else {
                    // The generic loops' ring, read through the straight buffer.
                    sum = 0;
                    for (uint32_t k = 0; k < st.n; ++k)
                        sum += Tap(x[st.end - LoopHistorySlots + ((k - st.n) & LoopHistoryMask)], table[st.g + 1 + k]);
                }
                out[i] = AsSigned(static_cast<uint32_t>(Saturate24(sum)) << 8);
            }
            if (c + 1 < channels)
                ++c;   // done with the pair
        }
        // The newest 64 samples start the next pass.
        for (uint32_t c = 0; c < channels; ++c)
            std::memmove(lin[c], lin[c] + reads, LoopHistorySlots * sizeof(int32_t));
        taken += reads;
    }
    slot = (slot + taken) & LoopHistoryMask;
    HistoryFromOrder(r, slot, channels, lin[0], Span);
    r.hostPhase = hostPhase;
    r.devicePhase = devicePhase;
    r.coefficient = coefficient;
    r.cursor = slot;
    return true;
}

// Render. Device frame m (counted in the pin's 147-frame cycle) is the sum,
// over the 33 host frames k with 0 <= 147m - 160k < 5280, of the taps with
// the coefficient of that distance, plus what the history holds for it from
// earlier buffers. The frames this buffer emits go to the device; the next
// 64 frames' partial sums go back to the history.
template <uint32_t C>
bool RenderResampledFast(const HostSide& s, ResamplerRun& r, DeviceCursor& cursor)
{
    const uint32_t channels = s.hostChannels;
    const ResamplerPhases* const phases = r.phases;
    RenderGrid grid;
    if (channels > FastChannels || !RenderOnGrid(r, s.frames, grid))
        return false;
    const uint32_t a = grid.a;
    const uint32_t b = grid.b;
    const uint32_t emitted = grid.emitted;
    const uint32_t slot0 = r.cursor & LoopHistoryMask;
    alignas(32) int32_t held[FastChannels][LoopHistorySlots];
    HistoryInOrder(r, slot0, channels, held[0], LoopHistorySlots);

    const size_t stride = s.frames;
    const uint32_t total = emitted + LoopHistorySlots;   // emitted frames, then the history's
    const size_t silentBytes = static_cast<size_t>(s.deviceChannels - channels) * C;
    constexpr uint32_t XSpan = FastChunk * LoopDeviceUnits / LoopHostUnits + 48;
    alignas(32) int32_t sums[FastChannels][FastChunk];
    alignas(32) int32_t x[XSpan];
    alignas(32) int32_t x2[XSpan];
    int32_t firstHost[FastChunk];   // each frame's window start, from the chunk's
    uint32_t phase[FastChunk];
    for (uint32_t q0 = 0; q0 < total; q0 += FastChunk) {
        const uint32_t count = total - q0 < FastChunk ? total - q0 : FastChunk;
        // Host frame k of device frame m: the last with 160k <= 147m.
        const uint64_t m0 = static_cast<uint64_t>(b) + q0;
        const uint64_t k0 = m0 * LoopDeviceUnits / LoopHostUnits;
        const int64_t windowStart = static_cast<int64_t>(k0) - a - 32;   // in the buffer's frames
        uint32_t r0 = static_cast<uint32_t>(m0 * LoopDeviceUnits - k0 * LoopHostUnits);
        int32_t k = 0;
        for (uint32_t i = 0; i < count; ++i) {
            phase[i] = r0;
            firstHost[i] = k;
            r0 += LoopDeviceUnits;
            if (r0 >= LoopHostUnits) {
                r0 -= LoopHostUnits;
                ++k;
            }
        }
        // The buffer's frames in a channel's window, silence around them.
        const HostWindow window(windowStart, static_cast<uint32_t>(firstHost[count - 1]) + 37, s.frames);
        for (uint32_t c = 0; c < channels; ++c) {
            window.fill(s.host + c * stride, x);
            int32_t* const out = sums[c];
            uint32_t i = 0;
            if (c + 1 < channels) {
                // Two channels at once.
                window.fill(s.host + (c + 1) * stride, x2);
                int32_t* const out2 = sums[c + 1];
                for (; i + 2 <= count; i += 2) {
                    __m256i a0, a1, b0, b1;
                    Taps33Pair(x + firstHost[i], x2 + firstHost[i], phases->taps[phase[i]], a0, b0);
                    Taps33Pair(x + firstHost[i + 1], x2 + firstHost[i + 1], phases->taps[phase[i + 1]], a1, b1);
                    const __m128i sum = Sum4(Fold(a0), Fold(a1), Fold(b0), Fold(b1));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), sum);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out2 + i), _mm_unpackhi_epi64(sum, sum));
                }
                for (; i < count; ++i) {
                    __m256i a0, b0;
                    Taps33Pair(x + firstHost[i], x2 + firstHost[i], phases->taps[phase[i]], a0, b0);
                    out[i] = AsSigned(Sum1(a0));
                    out2[i] = AsSigned(Sum1(b0));
                }
                for (uint32_t q = q0; q < LoopHistorySlots && q < q0 + count; ++q)
                    out2[q - q0] = AsSigned(static_cast<uint32_t>(out2[q - q0]) + static_cast<uint32_t>(held[c + 1][q]));
            }
            for (; i + 4 <= count; i += 4) {
                const __m128i s0 = Fold(Taps33(x + firstHost[i], phases->taps[phase[i]]));
                const __m128i s1 = Fold(Taps33(x + firstHost[i + 1], phases->taps[phase[i + 1]]));
                const __m128i s2 = Fold(Taps33(x + firstHost[i + 2], phases->taps[phase[i + 2]]));
                const __m128i s3 = Fold(Taps33(x + firstHost[i + 3], phases->taps[phase[i + 3]]));
                const __m128i sum = Sum4(s0, s1, s2, s3);
                Store4(out + i, sum);
            }
            for (; i < count; ++i)
                out[i] = AsSigned(Sum1(Taps33(x + firstHost[i], phases->taps[phase[i]])));
            for (uint32_t q = q0; q < LoopHistorySlots && q < q0 + count; ++q)
                out[q - q0] = AsSigned(static_cast<uint32_t>(out[q - q0]) + static_cast<uint32_t>(held[c][q]));
            if (c + 1 < channels)
                ++c;   // done with the pair
        }
        // Emitted frames to the device (as far as a packet holds them),
        // saturated in place...
        const uint32_t toDevice = q0 >= emitted ? 0 : (emitted - q0 < count ? emitted - q0 : count);
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t j = 0;
            for (; j + 4 <= toDevice; j += 4)
                Store4(sums[c] + j, Saturate24x4(Load4(sums[c] + j)));
            for (; j < toDevice; ++j)
                sums[c][j] = Saturate24(static_cast<uint32_t>(sums[c][j]));
        }
        uint32_t i = 0;
        while (i < toDevice) {
            const uint32_t want = toDevice - i;
            uint8_t* out = nullptr;
            const uint32_t n = TakeFrames(cursor, want, s.frameBytes, &out);
            if (n == 0)
                break;
            for (uint32_t j = 0; j < n; ++j, out += s.frameBytes) {
                for (uint32_t c = 0; c < channels; ++c)
                    StoreResampled<C>(out + c * C, sums[c][i + j]);
                if (silentBytes != 0)
                    std::memset(out + channels * C, 0, silentBytes);
            }
            i += n;
        }
        // ...and the partial sums of the frames after them to the history.
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t q = q0 + j;
            if (q < emitted)
                continue;
            for (uint32_t c = 0; c < channels; ++c)
                r.history[c * LoopHistorySlots + ((slot0 + q) & LoopHistoryMask)] = static_cast<uint32_t>(sums[c][j]);
        }
    }
    r.hostPhase = grid.hostPhase;
    r.devicePhase = grid.devicePhase;
    r.coefficient = grid.coefficient;
    r.cursor = (slot0 + emitted) & LoopHistoryMask;
    return true;
}

void RenderResampledAvx2(const HostSide& s, ResamplerRun& r, DeviceCursor& d)
{
    ForContainer(s.container, [&](auto c) {
        if (!RenderResampledFast<decltype(c)::value>(s, r, d))
            RenderResampledLoop<Avx2Taps, decltype(c)::value>(s, r, d);
    });
}

void CaptureResampledAvx2(const HostSide& s, ResamplerRun& r, DeviceCursor& d)
{
    ForContainer(s.container, [&](auto c) {
        if (!CaptureResampledFast<decltype(c)::value>(s, r, d))
            CaptureResampledLoop<Avx2Taps, decltype(c)::value>(s, r, d);
    });
}

using Avx2Loops = LoopSet<Avx2Taps, Avx2Interleave>;

const ConversionKernels Avx2Kernels = {
    Avx2Loops::RenderDirect,
    Avx2Loops::CaptureDirect,
    {RenderDirectLoop<Avx2Interleave, 2>, RenderDirectLoop<Avx2Interleave, 3>, RenderDirectLoop<Avx2Interleave, 4>},
    {CaptureDirectLoop<Avx2Interleave, 2>, CaptureDirectLoop<Avx2Interleave, 3>, CaptureDirectLoop<Avx2Interleave, 4>},
    RenderResampledAvx2,
    CaptureResampledAvx2};

} // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const ConversionKernels* Avx2ConversionKernels()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &Avx2Kernels : nullptr;
}

#else

const ConversionKernels* Avx2ConversionKernels() { return nullptr; }

#endif

} // namespace lumbrel
