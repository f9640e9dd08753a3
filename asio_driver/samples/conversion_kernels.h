// The inner loops of the sample conversion, on plain data: a generic build
// and, on x86 processors that have them, AVX2 and AVX-512 builds, chosen
// once. All give the same bits. This header declares only plain structures (no inline
// code), so that each unit compiles the loops for its own instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumbrel {

// The host side of one conversion: hostChannels slots of `frames` samples
// from `host`, for a device frame of deviceChannels samples in `container`
// bytes each. Device channels beyond hostChannels have no slot: render
// writes silence to them, capture skips them.
struct HostSide {
    int32_t* host;
    uint32_t frames;          // DeviceBufferSize: samples per slot
    uint32_t hostChannels;
    uint32_t deviceChannels;
    uint32_t container;       // 2, 3 or 4
    uint32_t frameBytes;      // deviceChannels x container
};

// The device side: a packet (or WaveRT half) that ends at its capacity, or a
// ring whose frames wrap to its start (wrapTo). A frame is never split.
struct DeviceCursor {
    uint8_t* at;
    uint8_t* end;
    uint8_t* wrapTo;   // ring start; null for a packet
    uint32_t wraps;
    uint64_t frames;   // frames passed
};

// The coefficient table rearranged by phase, for loops that form each
// device frame of a render from its 33 host frames at once: the distance
// from host frame k to device frame m (147m - 160k units) is r + 160j with
// r < 160 and j < 33, and taps[r][32 - j] holds the table's coefficient for
// that distance (taps[r][33..39] are 0; rows of 40 keep each on a 32-byte
// boundary). groupStart[p] is the count word of
// group p.
//
// The same coefficients once more for loops that form sixteen consecutive
// frames at once, one frame to a lane, where a run of frames reads a row
// straight from any start:
// - renderLanes[j][m] is taps[147m % 160][j], for device frame m of the
//   160-frame cycle (m < 192: sixteen frames, and one more, from any m < 160);
// - captureLanes[j][p] is the coefficient that host frame p (group p % 147)
//   gives to the sample 36 - j before its window's end: its group's
//   coefficients end at j = 35, and the lanes before its first are 0. It is
//   all 0 unless captureLanesBuilt (every group has at most 36).
constexpr uint32_t RenderLaneWidth = 192;
constexpr uint32_t CaptureLaneWidth = 176;
constexpr uint32_t CaptureLaneTaps = 36;
struct alignas(64) ResamplerPhases {
    int32_t taps[160][40];
    uint32_t groupStart[147];
    alignas(64) int32_t renderLanes[33][RenderLaneWidth];
    alignas(64) int32_t captureLanes[CaptureLaneTaps][CaptureLaneWidth];
    bool captureLanesBuilt;
};

// One pin's resampler state while a buffer is converted.
struct ResamplerRun {
    uint32_t* history;        // 64 slots per channel
    const int32_t* table;     // CoefficientTable
    const ResamplerPhases* phases;   // the same table by phase; null when not built
    uint32_t hostPhase;
    uint32_t devicePhase;
    uint32_t coefficient;     // the next group's count word
    uint32_t cursor;          // history slot, 0..63
};

struct ConversionKernels {
    // `count` frames of the host side from firstFrame, to or from device
    // frames at `device`.
    void (*RenderDirect)(const HostSide& side, uint32_t firstFrame, uint32_t count, uint8_t* device);
    void (*CaptureDirect)(const HostSide& side, uint32_t firstFrame, uint32_t count, const uint8_t* device);
    // The same loops for one container size each, at [container - 2]: the
    // per-buffer path picks its loop without a switch on the container.
    void (*RenderDirectOf[3])(const HostSide& side, uint32_t firstFrame, uint32_t count, uint8_t* device);
    void (*CaptureDirectOf[3])(const HostSide& side, uint32_t firstFrame, uint32_t count, const uint8_t* device);
    // One buffer (side.frames host frames) through the resampler.
    void (*RenderResampled)(const HostSide& side, ResamplerRun& run, DeviceCursor& cursor);
    void (*CaptureResampled)(const HostSide& side, ResamplerRun& run, DeviceCursor& cursor);
};

// CoefficientTable by phase, built with it by BuildResamplerTables; null
// until then.
const ResamplerPhases* ResamplerPhaseTable();

extern const ConversionKernels GenericConversionKernels;
// Null where the build has no AVX2 loops.
const ConversionKernels* Avx2ConversionKernels();
// Null where the build has no AVX-512 loops or the processor lacks AVX-512
// (F, BW, VL, VBMI); otherwise the AVX2 set with some direct layouts and
// the resampler of up to 8 channels taken over by AVX-512 loops.
const ConversionKernels* Avx512ConversionKernels();

// The loops in use: AVX-512, else AVX2 when the processor and the system
// support them, else generic. A choice made through SelectConversionKernels holds instead (the
// tests compare both).
const ConversionKernels& ActiveConversionKernels();
void SelectConversionKernels(const ConversionKernels* kernels);   // null: back to the automatic choice

} // namespace lumbrel
