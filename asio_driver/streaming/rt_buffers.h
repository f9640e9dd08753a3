// WaveRT pins: the cyclic buffer the kernel maps into the process (event
// mode with two notifications per pass, or polled mode), the position
// register, the hardware latency, and reading the current position.
#pragma once

#include "devices/device_tree.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

// KSPROPSETID_RtAudio property ids.
constexpr ULONG RtAudioBuffer = 1;
constexpr ULONG RtAudioHwLatency = 2;
constexpr ULONG RtAudioPositionRegister = 3;
constexpr ULONG RtAudioClockRegister = 4;
constexpr ULONG RtAudioBufferWithNotification = 5;
constexpr ULONG RtAudioRegisterNotificationEvent = 6;
constexpr ULONG RtAudioUnregisterNotificationEvent = 7;
constexpr ULONG RtAudioPropertyCount = 8;

// The requests and replies in the build's layout. Fields are written one by
// one: bytes of a request beyond its own fields keep what the scratch area
// held.
struct alignas(8) RtBufferRequest {
    KSPROPERTY Property;
    FlavourPointer BaseAddress;
    ULONG RequestedBufferSize;
};
struct alignas(8) RtBufferNotificationRequest {
    KSPROPERTY Property;
    FlavourPointer BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;
};
struct RtBufferReply {
    FlavourPointer BufferAddress;
    ULONG ActualBufferSize;
    ULONG CallMemoryBarrier;
};
struct alignas(8) RtRegisterRequest {
    KSPROPERTY Property;
    FlavourPointer BaseAddress;
};
struct alignas(8) RtRegisterReply {
    FlavourPointer Register;
    ULONG Width;
    alignas(8) uint64_t Numerator;
    alignas(8) uint64_t Denominator;
    ULONG Accuracy;
};
struct RtLatencyReply {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
};
struct alignas(8) RtNotificationEventRequest {
    KSPROPERTY Property;
    FlavourPointer NotificationEvent;
};

// Request and reply bytes per property id.
extern const DWORD RtRequestSize[RtAudioPropertyCount];
extern const DWORD RtReplySize[RtAudioPropertyCount];

// Request and reply share one zero-filled scratch area: the request at
// offset 0, the reply right behind it.
constexpr size_t RtScratchSize = 512;
struct alignas(8) RtScratch {
    uint8_t Bytes[RtScratchSize];
};
inline void* RtReply(RtScratch* scratch, ULONG id) { return scratch->Bytes + RtRequestSize[id]; }

// A GET; `received` (when given) gets the bytes of the reply the device
// reported.
bool GetRtAudioProperty(PinNode* pin, ULONG id, RtScratch* scratch, DWORD* received = nullptr);
bool SetRtAudioProperty(PinNode* pin, ULONG id, RtScratch* scratch);

// Nothing for a pin that is not WaveRT. On failure the pin is closed and
// marked FlagOpenFailed; its PropertyEvent is closed too.
bool SetupRtBuffer(PinNode* pin);
void FreeRtBuffer(PinNode* pin);
// Frames the polled ring asks for.
uint32_t PolledRingFrames(uint32_t deviceBufferSize, uint32_t rate);

// The byte position in the cyclic buffer: the position register (32 bits in
// the 32-bit build, 64 bits in the 64-bit build), else the low 32 bits of
// the audio position request's WriteOffset, all ones when unanswered.
uint64_t ReadPinPosition(PinNode* pin);

} // namespace lumbrel
