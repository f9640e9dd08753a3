// Sample conversion between the host's 32-bit channel buffers and the pins'
// interleaved device buffers, the 44.1 -> 48 kHz resampler and its tables,
// and the cache write-back used on device buffers.
//
// Host side: AsioBufferBlock holds one slot of DeviceBufferSize samples per
// channel, the output slots first (OutputChannelCount of them, or 2 when
// there are none), then the input slots. A listed pin's channel c is slot
// ChannelBase + c in its direction. Device side: interleaved frames of
// nChannels samples in 2-, 3- or 4-byte little-endian containers, chosen by
// the low byte of wBitsPerSample.
//
// Every conversion handles DeviceBufferSize host frames (one ASIO buffer).
// A pin at StreamRate is converted sample by sample. A 48 kHz pin of a
// 44.1 kHz stream goes through the resampler once BuildResamplerTables has
// built its tables; any other pin whose rate differs from StreamRate is
// converted as silence, with the device frame counts of CadenceTable.
#pragma once

#include "devices/device_tree.h"

#include <cstdint>

namespace lumbrel {

// The resampler's time grid: one unit is 1/7 056 000 s; a 44.1 kHz frame is
// 160 units, a 48 kHz frame 147 units, so 147 host frames take as long as
// 160 device frames.
constexpr uint32_t HostFrameUnits = 160;
constexpr uint32_t DeviceFrameUnits = 147;
constexpr size_t CadenceLength = 147;
constexpr size_t CoefficientTableWords = 5427;   // 147 count words + 5280 coefficients
constexpr uint32_t ResamplerWindowUnits = 5280;  // 33 host frames; the filter's half-width is 2640
constexpr uint32_t ResamplerHistorySlots = 64;   // per channel; a group has at most 36 coefficients
constexpr uint32_t CaptureStartCoefficient = 4245;   // the count word of group 115, where capture pins start
constexpr uint32_t ResamplerHostRate = 44100;
constexpr uint32_t ResamplerDeviceRate = 48000;
constexpr int32_t CoefficientOne = 0x1000000;    // 8.24 fixed point

// Zero-initialised module data, filled by BuildResamplerTables.
extern int32_t CoefficientTable[CoefficientTableWords];
extern uint32_t CadenceTable[CadenceLength];       // device frames per host buffer
extern uint32_t HalfCadenceTable[CadenceLength];   // device frames per half of BuffersPerHalf buffers
extern uint32_t BuffersPerHalf;       // host buffers per half of a half-buffer pin
extern int32_t CadenceBufferSize;     // -1 until CoefficientTable exists, then the DeviceBufferSize of the cadence

// One coefficient of the filter in 8.24, for 0 <= x < 5280 (0 outside):
// 2^24 * sinc(pi d / 160) * cos^2(pi d / 5280) with d = |x - 2640|, rounded
// to the nearest integer, ties to even.
int32_t ResamplerCoefficient(uint32_t x);

// At every stream (re)start, after DeviceBufferSize and BuffersPerHalf are
// set. With StreamRate 44100 and ResampleFlag set: the coefficient table
// (once per module load), CadenceTable and HalfCadenceTable for
// DeviceBufferSize, and BuffersPerHalf for resampling pins. Otherwise the
// cadence tables say one device frame per host frame, for pins that run at
// another rate and are converted as silence; BuffersPerHalf stays.
void BuildResamplerTables();

// True when the pin's samples go through the resampler with the tables as
// they stand (a 48 kHz pin of a 44.1 kHz stream, tables built for this
// DeviceBufferSize, and a history block).
bool PinUsesResampler(const PinNode* pin);

// The container size in bytes by the low byte of wBitsPerSample: 4 for 32
// and more, 3 for 24 to 31, 2 below.
uint32_t ContainerBytes(uint16_t bitsPerSample);

// The first input slot: OutputChannelCount, or 2 when it is 0.
uint32_t InputSlotBase();

// Packet pins and WaveRT pins in event mode: host slots to the next packet
// (PacketData[QueuedCount & 7], queued next by the packet layer) or WaveRT
// half (PacketData[QueuedCount & 1]; QueuedCount then grows by 1 and the half
// is written back from the cache).
void ConvertRender(PinNode* pin);
// The packet PacketData[StreamPosition & 7] (WaveRT: the half
// PacketData[StreamPosition & 1]) to the host slots; StreamPosition grows by
// 1 in every case. Nothing is converted while InputBuffersCreated is clear.
void ConvertCapture(PinNode* pin);
// Ring-mode pins (WaveRT without a notification event, half-buffer pins):
// the ring from PacketData[2] to PacketData[3] at the pin's stream position,
// shifted by the device's BufferPosition, CaptureStartOffset and the pin's
// DriftOffset. Nothing happens for a closed pin (nor for capture while
// InputBuffersCreated is clear).
void ConvertRenderRt(PinNode* pin);
void ConvertCaptureRt(PinNode* pin);
// A capture pin with an odd channel count: its last channel copied into the
// padding slot after it.
void DuplicatePadChannel(PinNode* pin);

// Zeroes InputChannelBitmap and OutputChannelBitmap, nothing else.
void ClearChannelBitmaps();

// CPUID leaf 1's EBX and EDX, saved by the first init. EDX bit 19: CLFLUSH
// present; EBX bits 8-15: the CLFLUSH line size in units of 8 bytes.
struct CpuFeatureWords {
    uint32_t Ebx;
    uint32_t Edx;
};
extern CpuFeatureWords CpuFeatureFlags;
constexpr uint32_t CpuEdxClflush = 1u << 19;
void ReadCpuFeatureFlags();   // CPUID leaf 1 into CpuFeatureFlags
inline bool CpuHasClflush() { return (CpuFeatureFlags.Edx & CpuEdxClflush) != 0; }

// Writes back and invalidates the cache lines holding [start, end): one
// MFENCE, then CLFLUSH per line, when the processor has CLFLUSH; nothing
// otherwise, and nothing for an empty range.
void FlushCacheRange(const void* start, const void* end);

} // namespace lumbrel
