// What a pin is asked for when it is created: the driver's preferred
// format through a data intersection, then a fixed ladder of wave formats
// and containers at a falling channel count, and when nothing works, a
// ladder of lower sample rates. ChoosePinRate gives the rate of every
// request; it sends a pin that cannot run at 44100 Hz to 48000 Hz.
#pragma once

#include "samples/channel_lists.h"   // ActiveRateRange, ResampleFlag
#include "devices/device_tree.h"
#include "streaming/stream_engine.h"   // StreamRate

#include <cstdint>

namespace lumbrel {

// Ladder state, set afresh for each pin by StartLadderState.
extern uint32_t LadderEntryRate;   // StreamRate when the pin's opening began
extern uint32_t LadderNext8000;    // 32000, 24000, 16000, 8000, then 0; 0 before the ladder
extern uint32_t LadderNext11025;   // 44100, 33075, 22050, 11025, then 0
extern uint32_t LadderStarted;     // the current pin's rate ladder has begun
void StartLadderState();

// Attempt bits of one ladder step.
constexpr uint32_t AttemptChannelMask = 1;
constexpr uint32_t AttemptContainer16 = 2;
constexpr uint32_t AttemptContainer24 = 8;

struct FormatLadderStep {
    bool Extensible;
    uint32_t Attempt;
    bool OnlyAbove16Bits;
};
constexpr int FormatLadderSteps = 9;
extern const FormatLadderStep FormatLadder[FormatLadderSteps];

// The access a pin is created with: FILE_WRITE_DATA for render pins,
// FILE_READ_DATA for capture pins.
DWORD PinAccess(const PinNode* pin);
bool IsWaveRtPin(const PinNode* pin);

// One KsCreatePin with the pin's connect request; sets CreateError. The
// pin handle, or null.
HANDLE CreatePinWithRequest(PinNode* pin, HANDLE filterHandle);
HANDLE CreatePinExtensible(PinNode* pin, HANDLE filterHandle, uint32_t attempt);
HANDLE CreatePinPcm(PinNode* pin, HANDLE filterHandle, uint32_t attempt);
// The data-intersection format, then the ladder from the full channel
// count. The pin handle, or null with CreateError holding the last result.
// The pin's PinFilter must be open (filterHandle is its handle).
HANDLE SelectPinFormat(PinNode* pin, HANDLE filterHandle);

uint32_t ChoosePinRate(const PinNode* pin);
// After SelectPinFormat found nothing (and CreateError is not 0x5AA): the
// next lower rate to try, now in StreamRate; 0 when the ladder has ended
// (StreamRate is back at LadderEntryRate).
uint32_t RateLadder(const PinNode* pin);
// After a pin was created: a rate step lowers the pin's MaxRate and, when
// lower, ActiveRateRange.Maximum (and StreamRate returns to the entry rate).
void RateBookkeeping(PinNode* pin);

} // namespace lumbrel
