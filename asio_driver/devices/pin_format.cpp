// Pin format and rate selection.
#include "devices/pin_format.h"

#include "devices/enumerate.h"
#include "devices/ks_support.h"

#include <cstring>

namespace lumbrel {

// Finds a format and sample rate at which a pin can be created. SelectPinFormat tries the driver's
// preferred format, then the steps of FormatLadder at falling channel counts; each attempt edits
// the pin's own connect request in place and sends it through CreatePinWithRequest. ChoosePinRate
// supplies the rate for the ladder's attempts, RateLadder lowers StreamRate step by step, and
// RateBookkeeping turns a lowered rate into limits. The rate functions share StreamRate and the
// ladder variables, so StartLadderState has to record the entry rate before they are used.
uint32_t LadderEntryRate = 0;
// Next candidate in steps of 8000. Zero also tells ChoosePinRate that no ladder is under way.
uint32_t LadderNext8000 = 0;
uint32_t LadderNext11025 = 0;
// Tells a ladder that never started from one that ran out, since both can show the entry rate and
// a zero LadderNext8000.
uint32_t LadderStarted = 0;

// Extensible formats come before plain PCM, and within each the container shrinks from 32 to 24 to
// 16 bits. The 16-bit steps are skipped for pins of at most 16 bits, because ContainerBits already
// gives those 16 in the earlier steps.
const FormatLadderStep FormatLadder[FormatLadderSteps] = {
    {true, AttemptChannelMask, false},
    {true, 0, false},
    {true, AttemptChannelMask | AttemptContainer24, false},
    {true, AttemptContainer24, false},
    {true, AttemptChannelMask | AttemptContainer16, true},
    {true, AttemptContainer16, true},
    {false, 0, false},
    {false, AttemptContainer24, false},
    {false, AttemptContainer16, true},
};

void StartLadderState()
{
    LadderEntryRate = StreamRate;
    LadderNext8000 = 0;
    LadderNext11025 = 0;
    LadderStarted = 0;
}

DWORD PinAccess(const PinNode* pin)
{
    return IsRenderPin(pin) ? 2 /* FILE_WRITE_DATA */ : 1 /* FILE_READ_DATA */;
}

bool IsWaveRtPin(const PinNode* pin) { return (pin->StreamFlags & FlagRtAudio) != 0; }

HANDLE CreatePinWithRequest(PinNode* pin, HANDLE filterHandle)
{
    KSPIN_CONNECT& connect = pin->ConnectRequest.Connect;
    connect.Interface.Id = IsWaveRtPin(pin) ? KsInterfaceStandardLoopedStreaming : KsInterfaceStandardStreaming;
    connect.PinToHandle = nullptr;
    HANDLE handle = nullptr;
    DWORD result = KsCreatePin(filterHandle, &connect, PinAccess(pin), &handle);
    // Each attempt overwrites this, so after a series of failures only the last error remains.
    pin->CreateError = static_cast<uint16_t>(result & 0xFFFF);
    if (result != 0)
        return nullptr;
    return handle;
}

namespace {

// The pin's own limits win over the attempt: a 16-bit pin gets 16 even when 24 is asked for. A
// 24-bit pin without FlagForce16Bit gets 32, 24 or 16, as the attempt says.
uint32_t ContainerBits(const PinNode* pin, uint32_t attempt)
{
    if ((pin->StreamFlags & FlagForce16Bit) != 0 || (attempt & AttemptContainer16) != 0 || pin->Bits <= 16)
        return 16;
    return (attempt & AttemptContainer24) != 0 ? 24 : 32;
}

// Sends the format as it stands with SampleSize 0, then nBlockAlign.
HANDLE CreateBothSampleSizes(PinNode* pin, HANDLE filterHandle)
{
    KSDATAFORMAT& format = pin->ConnectRequest.DataFormat;
    format.SampleSize = 0;
    HANDLE handle = CreatePinWithRequest(pin, filterHandle);
    if (handle != nullptr)
        return handle;
    format.SampleSize = pin->ConnectRequest.Format.Format.nBlockAlign;
    return CreatePinWithRequest(pin, filterHandle);
}

// Needs nChannels set beforehand. Two channels in a 24-bit container give a block of 24 * 2 / 8 =
// 6 bytes, and at 48000 Hz 288000 bytes per second.
void FillWave(PinNode* pin, uint32_t container)
{
    WAVEFORMATEX& wave = pin->ConnectRequest.Format.Format;
    uint32_t rate = ChoosePinRate(pin);
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = static_cast<WORD>(container);
    wave.nBlockAlign = static_cast<WORD>(container * wave.nChannels / 8);
    wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
}

} // namespace

HANDLE CreatePinExtensible(PinNode* pin, HANDLE filterHandle, uint32_t attempt)
{
    KSDATAFORMAT& format = pin->ConnectRequest.DataFormat;
    WAVEFORMATEXTENSIBLE& ext = pin->ConnectRequest.Format;
    format.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    format.Flags = 0;
    format.SampleSize = 0;
    format.Reserved = 0;
    ext.Format.wFormatTag = KsWaveFormatExtensible;
    ext.Format.cbSize = 22;
    WORD channels = ext.Format.nChannels;
    // Sets one bit per channel, so 6 channels give 0x3F. Shifting a 32-bit value by 32 or more is
    // undefined, hence the separate case.
    uint32_t fullMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    ext.dwChannelMask = (attempt & AttemptChannelMask) != 0 ? fullMask : 0;
    uint32_t container = ContainerBits(pin, attempt);
    // A 24-bit pin reports 24 valid bits in a 32-bit container, but only 16 in a 16-bit one.
    uint32_t valid = pin->Bits > container ? container : pin->Bits;
    ext.Samples.wValidBitsPerSample = static_cast<WORD>(valid);
    CopyGuid(&ext.SubFormat, &GuidKsSubtypePcm);
    FillWave(pin, container);

    HANDLE handle = CreateBothSampleSizes(pin, filterHandle);
    if (handle != nullptr)
        return handle;
    // A full mask above 3 means more than two channels. The retry keeps the channel count and
    // names only the first two speaker positions; for mono and stereo there is nothing further to
    // try.
    if ((attempt & AttemptChannelMask) != 0 && ext.dwChannelMask > 3) {
        ext.dwChannelMask = 3;
        handle = CreateBothSampleSizes(pin, filterHandle);
    }
    return handle;
}

HANDLE CreatePinPcm(PinNode* pin, HANDLE filterHandle, uint32_t attempt)
{
    KSDATAFORMAT& format = pin->ConnectRequest.DataFormat;
    WAVEFORMATEX& wave = pin->ConnectRequest.Format.Format;
    // This size ends the format before the extensible fields, so a mask or subformat left there by
    // an earlier attempt is not part of it.
    format.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    format.Flags = 0;
    format.SampleSize = 0;
    format.Reserved = 0;
    wave.wFormatTag = KsWaveFormatPcm;
    wave.cbSize = 0;
    FillWave(pin, ContainerBits(pin, attempt));
    return CreateBothSampleSizes(pin, filterHandle);
}

HANDLE SelectPinFormat(PinNode* pin, HANDLE filterHandle)
{
    WAVEFORMATEXTENSIBLE& ext = pin->ConnectRequest.Format;
    ext.Format.nChannels = static_cast<WORD>(pin->Channels);
    ext.dwChannelMask = 0;
    if (QueryPreferredFormat(pin) != 0) {
        HANDLE handle = CreatePinWithRequest(pin, filterHandle);
        // Zero marks the preferred format as the one last tried; the ladder sets 1.
        pin->LadderFormat = 0;
        if (handle != nullptr)
            return handle;
        // Lack of resources ends the search at once instead of running through the ladder.
        if (pin->CreateError == KsErrorNoSystemResources)
            return nullptr;
    }
    pin->LadderFormat = 1;
    // The query writes into this same format, so the ladder starts from the channel count found
    // there and falls back to the pin's own count only when that is zero.
    if (ext.Format.nChannels == 0)
        ext.Format.nChannels = static_cast<WORD>(pin->Channels);
    for (;;) {
        for (const FormatLadderStep& step : FormatLadder) {
            if (step.OnlyAbove16Bits && pin->Bits <= 16)
                continue;
            HANDLE handle = step.Extensible ? CreatePinExtensible(pin, filterHandle, step.Attempt)
                                            : CreatePinPcm(pin, filterHandle, step.Attempt);
            if (handle != nullptr)
                return handle;
        }
        // From 8 channels the whole ladder is repeated at 6, 4, 2 and 1; clearing the low bit of 1
        // then gives 0, which ends the search.
        WORD m = ext.Format.nChannels & ~WORD(1);
        if (m == 0)
            return nullptr;
        ext.Format.nChannels = m == 2 ? 1 : static_cast<WORD>(m - 2);
    }
}

// Replaces 44100 with 48000 only at the entry rate with no ladder under way, and leaves StreamRate
// itself unchanged. With a pin range of 48000 to 96000 and an active maximum of at least 48000, a
// stream at 44100 gets 48000.
uint32_t ChoosePinRate(const PinNode* pin)
{
    uint32_t rate = StreamRate;
    if (StreamRate == LadderEntryRate && LadderNext8000 == 0 && StreamRate == 44100
        && ActiveRateRange.Maximum >= 48000 && pin->MaxRate >= 48000
        && (pin->MinRate > 44100 || (pin->StreamFlags & FlagForceResample) != 0 || ResampleFlag != 0))
        rate = 48000;
    // A pin limited to 32000 gets 32000 even when the stream runs at 44100.
    if (rate > pin->MaxRate)
        rate = pin->MaxRate;
    return rate;
}

// Merges two falling series by taking the larger next value: 44100, 33075, 32000, 24000, 22050,
// 16000, 11025, 8000. Each call resumes where the last one stopped, and 0 means that no rate is
// left.
uint32_t RateLadder(const PinNode* pin)
{
    // The ladder starts once per pin; a ladder that has run out does not
    // start again even when it ran out at the entry rate.
    if (StreamRate == LadderEntryRate && LadderNext8000 == 0 && LadderStarted == 0) {
        LadderNext8000 = 32000;
        LadderNext11025 = 44100;
        LadderStarted = 1;
    }
    for (;;) {
        uint32_t candidate;
        if (LadderNext11025 >= LadderNext8000) {
            candidate = LadderNext11025;
            LadderNext11025 = candidate >= 11025 ? candidate - 11025 : 0;
        } else {
            candidate = LadderNext8000;
            LadderNext8000 = candidate >= 8000 ? candidate - 8000 : 0;
        }
        if (candidate == 0)
            break;
        // Too high a candidate is skipped, since lower ones may still fit; one below a minimum
        // ends the search, since the rest are lower still.
        if (candidate > pin->MaxRate)
            continue;
        if (candidate < ActiveRateRange.Minimum || candidate < pin->MinRate)
            break;
        StreamRate = candidate;
        return candidate;
    }
    // Puts the entry rate back, so a failed search leaves no lowered StreamRate behind.
    StreamRate = LadderEntryRate;
    return 0;
}

void RateBookkeeping(PinNode* pin)
{
    if (StreamRate == LadderEntryRate)
        return;
    // With an entry rate and active maximum of 48000 and a ladder stopped at 32000, both maxima
    // become 32000 and StreamRate returns to 48000; ChoosePinRate then still gives this pin 32000
    // through MaxRate. If the active maximum is not above StreamRate, StreamRate stays lowered.
    pin->MaxRate = StreamRate;
    if (StreamRate < ActiveRateRange.Maximum) {
        ActiveRateRange.Maximum = StreamRate;
        StreamRate = LadderEntryRate;
    }
}

} // namespace lumbrel
