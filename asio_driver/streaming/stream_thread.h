// The stream thread's steps, shared by the thread body (stream_engine.cpp)
// and the switch and pin steps (stream_switch.cpp). Everything here runs on
// the stream thread only.
#pragma once

#include "streaming/stream_engine.h"

#include <cstdint>

namespace lumbrel {

// What a step asks the stream loop to do next.
enum class StreamStep {
    Next,      // the next pass
    Restart,   // a fault: restart the stream (restart mark, 10 ms pause)
};

// The clock master, once per thread start: none while standard packet pins
// are listed, else the first listed WaveRT capture, WaveRT render,
// half-buffer render or half-buffer capture pin, in that order of kinds.
PinNode* ChooseClockMaster();

// Waits until no outputReady on a host thread is converting the output.
void WaitForOutputDone();

// One buffer switch: inputs converted, the host called (or the switch
// withheld), the output converted and queued by outputReady.
void ProcessSwitch();
// Switches withheld from the host after every (re)start.
uint32_t WithheldSwitches();

// Loop steps, one per wake reason.
void TimedSwitch(PinNode* master);
void RtMasterStep(PinNode* master);
void HalfBufferStep(PinNode* pin);
StreamStep CaptureStep(PinNode* pin);
// Gives a standard capture pin's slots back to the device up to eight
// packets beyond the last one converted (a completed packet stays in its
// slot until it is converted). True when every completed packet's slot is
// back with the device.
bool RequeueCapturePackets(PinNode* pin);
StreamStep RenderStep(PinNode* pin);

// Whether `position` bytes at `streamRate` have passed `switches` host
// buffers of `bufferSize` frames of `blockAlign` bytes at `pinRate`:
// position × streamRate >= blockAlign × bufferSize × switches × pinRate,
// compared exactly (the right side needs up to 112 bits).
bool PositionPassed(uint64_t position, uint32_t streamRate, uint32_t blockAlign, uint32_t bufferSize,
                    uint32_t switches, uint32_t pinRate);

// The time (ms after the master's last completion) of switch `k` of a half:
// k × 1000 × bufferSize / rate, rounded half up.
uint32_t SwitchOffsetMs(uint32_t k, uint32_t bufferSize, uint32_t rate);

} // namespace lumbrel
