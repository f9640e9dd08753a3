// Pins of the simulated kernel-streaming devices that stream, as a Windows
// audio driver's pins do, on the machine clock (sim/clock.h):
// - connection states STOP, ACQUIRE, PAUSE, RUN (a request walks the states
//   in between), the auxiliary pin property, a log of every request;
// - packet pins: IOCTL_KS_READ_STREAM and IOCTL_KS_WRITE_STREAM go pending
//   and complete in issue order at the pin's rate; the device reads each
//   render frame (DataUsed bytes, kept for checking) and writes each capture
//   frame (FrameExtent bytes, a known pattern) as it passes that frame, so
//   a program that writes a packet behind the device or reads one ahead of
//   it gets other samples; STOP and closing the pin complete what is queued;
// - WaveRT pins (created with the looped-streaming interface): the cyclic
//   buffer with or without notification, the position register, the
//   notification event at each half, the hardware latency and the audio
//   position property. The device reads a render ring and writes a
//   capture ring at its position as time passes. The position is the DMA's
//   place in the ring, counted in the device's frames from RUN (at any
//   moment, not on a millisecond grid); the FIFO lies between the ring and
//   the converter: a render frame the position has passed sounds FifoSize
//   bytes later, and the frame written at the position was recorded
//   FifoSize bytes earlier. The notification comes as the position enters
//   a half (render: the device has read the half before; capture: it has
//   written it), or a set latency later. KSAUDIO_POSITION's WriteOffset is the position, its
//   PlayOffset the converter's place, FifoSize behind (render) or ahead
//   (capture);
// - per device: drift, jitter, a stall; and a loopback cable that plays a
//   render pin back into a capture pin after a fixed delay.
#pragma once

#include "platform/winapi.h"

#include <cstdint>
#include <vector>

namespace sim {

// What a pin answers to the WaveRT property set.
struct KsRtDef {
    bool buffer = true;                   // KSPROPERTY_RTAUDIO_BUFFER
    bool bufferWithNotification = true;   // KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION
    int32_t grantDelta = 0;               // bytes granted beyond (negative: short of) the request
    ULONG grantFixed = 0;                 // nonzero: granted whatever was asked
    bool callMemoryBarrier = false;
    bool positionRegister = true;         // KSPROPERTY_RTAUDIO_POSITIONREGISTER
    bool notificationEvents = true;       // (UN)REGISTER_NOTIFICATION_EVENT
    bool hwLatency = true;                // KSPROPERTY_RTAUDIO_HWLATENCY
    ULONG fifoSize = 0;
    // The notification event is signalled this long after the position
    // enters a half, as a real interrupt and its deferred call come late
    // (0: at the very moment).
    uint32_t notificationLatencyUs = 0;
    ULONG chipsetDelay = 0;
    ULONG codecDelay = 0;
    bool positionProperty = true;         // KSPROPERTY_AUDIO_POSITION
    // A broken driver's replies: nonzero, the reply reports and carries only
    // this many bytes.
    ULONG bufferReplyBytes = 0;           // both buffer properties
    ULONG positionRegisterReplyBytes = 0;
};

struct KsStreamingDef {
    bool auxiliaryProperty = true;        // the auxiliary pin property SET is answered
    // Capture packets: a READ_STREAM's buffer is filled with
    // kKsCapturePoison when the device takes it. Off, the device touches a
    // buffer only as it records each frame, in order (what a program that
    // reads frames of a packet still queued relies on).
    bool poisonCaptureBuffers = true;
    uint32_t propertyPendingUs = 0;       // nonzero: property requests go pending and end this much later
    KsRtDef rt;
};

// The clock of a device's pins.
struct KsDeviceClockDef {
    double driftPpm = 0;      // rate error of the device's clock
    uint32_t jitterUs = 0;    // each completion signalled up to this much later (still in order)
    uint32_t seed = 1;        // of the jitter
};

// A pin of a plugged device, as the device describes it.
struct KsPinKey {
    DWORD devInst = 0;
    size_t filterIndex = 0;
    ULONG pinId = 0;
    bool operator<(const KsPinKey& o) const
    {
        return devInst != o.devInst ? devInst < o.devInst
               : filterIndex != o.filterIndex ? filterIndex < o.filterIndex
                                              : pinId < o.pinId;
    }
    bool operator==(const KsPinKey& o) const
    {
        return devInst == o.devInst && filterIndex == o.filterIndex && pinId == o.pinId;
    }
};

// Every pin instance made since reset has a number: 1, 2, ... (0: none).
typedef uint32_t KsPinInstance;
std::vector<KsPinInstance> ksPinInstances();
std::vector<KsPinInstance> ksPinInstancesOf(const KsPinKey& pin);
KsPinInstance ksLatestPin(const KsPinKey& pin);
KsPinInstance ksPinInstanceOf(HANDLE pinHandle);

struct KsPinStatus {
    KsPinKey key;
    bool open = false;
    KSSTATE state = KSSTATE_STOP;
    DWORD access = 0;
    ULONG interfaceId = 0;          // 1: WaveRT (looped streaming)
    WORD channels = 0;
    WORD blockAlign = 0;
    DWORD rate = 0;
    uint64_t streamRequests = 0;    // READ/WRITE_STREAM accepted
    uint64_t completed = 0;         // ... completed with success
    uint64_t cancelled = 0;         // ... completed as cancelled (STOP, close, CancelIo)
    size_t pending = 0;             // ... not completed yet
    uint64_t underruns = 0;         // render: the queue ran dry in RUN
    uint64_t overruns = 0;          // capture: no request to fill in RUN
    uint64_t deviceFrames = 0;      // frames the device has passed in RUN since the last STOP
    ULONG rtBufferBytes = 0;        // WaveRT buffer granted, 0: none
    bool rtNotification = false;    // the buffer was asked with notification
    bool rtEventRegistered = false;
    uint64_t rtNotifications = 0;   // notification events signalled
};
KsPinStatus ksPinStatus(KsPinInstance pin);

// One request sent to a pin. A pin keeps its last 16384 requests; of the
// closed pins only the last eight closed keep their requests and rendered bytes.
struct KsPinRequest {
    uint64_t sequence = 0;          // order among the requests of all pins
    uint64_t timeUs = 0;            // machine clock
    DWORD code = 0;                 // IOCTL_KS_PROPERTY, IOCTL_KS_READ_STREAM ...
    GUID set = {};                  // property requests
    ULONG id = 0;
    ULONG flags = 0;
    DWORD inSize = 0;
    DWORD outSize = 0;
    ULONG value = 0;                // SET requests: the first 4 bytes of the value
    ULONG frameExtent = 0;          // stream requests
    ULONG dataUsed = 0;
    DWORD result = 0;               // the call's Win32 result; ERROR_IO_PENDING when it went pending
};
std::vector<KsPinRequest> ksPinRequests(KsPinInstance pin);
// Every state the pin entered, from STOP at its creation; a request that
// spans states enters each one between.
std::vector<KSSTATE> ksPinStates(KsPinInstance pin);

// Render: the bytes the device played from the pin's packets, in order (the
// DataUsed bytes of every completed WRITE_STREAM; the last 16 MiB are kept),
// and how many there were in all.
std::vector<uint8_t> ksRenderedBytes(KsPinInstance pin);
uint64_t ksRenderedByteCount(KsPinInstance pin);
// Capture packets: the whole buffer (FrameExtent bytes) of a READ_STREAM
// the device takes is filled with this byte at once (unless the pin's
// poisonCaptureBuffers is off), so that a program that reads a packet it
// has given back to the device sees it in the samples; the device then
// writes each frame over it as it records that frame.
constexpr uint8_t kKsCapturePoison = 0x5A;
// Capture (packets and WaveRT rings): the device records frame n (counted
// in device frames from the last STOP, gaps included) as, in each channel's
// container, the low bytes of (n << 8 | channel) little-endian.
void ksCapturePattern(uint64_t frame, WORD channels, WORD blockAlign, uint8_t* out);

// Faults of a pin's stream requests (every instance of the pin; the next
// requests first, one fault per request):
// - FailNext: the request fails at once (value: the Win32 error, default
//   ERROR_GEN_FAILURE) and its event stays as it is;
// - Late: its completion comes `value` ms late (the following ones wait);
// - Drop: it never completes on its own (STOP, close and CancelIo end it);
// - Swap: it completes after the request that follows it.
enum class KsStreamFault { FailNext, Late, Drop, Swap };
void injectKsStreamFault(const KsPinKey& pin, KsStreamFault fault, uint32_t value = 0);
// The next transition of the pin into `state` fails with `error`.
void failKsPinState(const KsPinKey& pin, KSSTATE state, DWORD error = ERROR_GEN_FAILURE);

// What a pin answers, for the instances made from now on and those open.
void setKsPinStreaming(const KsPinKey& pin, const KsStreamingDef& def);

void setKsDeviceClock(DWORD devInst, const KsDeviceClockDef& clock);
void stallKsDevice(DWORD devInst, bool stalled);

// The render pin's played frames reach the capture pin `delayUs` later, in
// place of the pattern (frames of another size are cut or zero-filled;
// silence where nothing was played). Packet and WaveRT pins alike: a
// captured frame is what sounded `delayUs` before the device recorded it.
void connectKsLoopback(const KsPinKey& render, const KsPinKey& capture, uint32_t delayUs);
void disconnectKsLoopback(const KsPinKey& capture);

} // namespace sim
