// Channel lists and channel names.
#include "samples/channel_lists.h"

#include "streaming/pins.h"
#include "module/settings.h"

#include <cstring>

namespace lumbrel {

// Lays the ASIO channels out over the opened pins and gives them names. BuildChannelLists resets
// the shared globals, then walks the device tree for capture pins (unless inputs are switched off)
// and again for render pins. Each visit passes its pin to AddPin, which appends it to PinList,
// gives it the next span of channels in its direction and folds its rates and buffer needs into
// the globals. FormatChannelName searches the finished list, so its answers match the last build.
PinListRecord PinList = {};
uint32_t StandardRenderCount = 0;
uint32_t HalfRenderCount = 0;
uint32_t RtRenderCount = 0;
uint32_t StandardCaptureCount = 0;
uint32_t HalfCaptureCount = 0;
uint32_t RtCaptureCount = 0;
uint32_t InputChannelCount = 0;
uint32_t OutputChannelCount = 0;
uint32_t KernelBufferCount = 2;
RateRange ActiveRateRange = {0, 0xFFFFFFFFu};
uint32_t ResampleFlag = 0;
uint32_t PreferredBufferSize = 0;

namespace {

constexpr uint32_t ResampleAboveRate = 44100;
const char NotConnectedName[] = "Not Connected";

// Works in 64 bits so that a count of 0xFFFFFFFF rounds up instead of wrapping to 0; 3 gives 4,
// and 4 stays 4.
uint64_t RoundUpEven(uint64_t n) { return (n + 1) & ~uint64_t(1); }

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A minimum rate above 44100 needs the resampler and counts as 44100.
void ApplyPinRates(const PinNode* pin)
{
    uint32_t minimum = pin->MinRate;
    if (minimum > ResampleAboveRate) {
        ResampleFlag = 1;
        minimum = ResampleAboveRate;
    }
    // The range only ever narrows, so a new layout has to start from the full range. Pins with no
    // rate in common leave Minimum above Maximum.
    if (minimum > ActiveRateRange.Minimum)
        ActiveRateRange.Minimum = minimum;
    if (pin->MaxRate < ActiveRateRange.Maximum)
        ActiveRateRange.Maximum = pin->MaxRate;
}

// The text a pin's channels are named by: the filter's friendly name, or for
// a plain USB audio device the device's location, which tells two alike
// devices apart.
const char* NameSource(const DeviceNode* device, const FilterNode* filter)
{
    const char* friendly = TextOrEmpty(filter->FriendlyName);
    const char* location = TextOrEmpty(device->LocationInfo);
    const char* service = TextOrEmpty(device->ServiceName);
    // Both tests compare prefixes and are case-sensitive, so a service named "usbaudio2" matches
    // too. An empty location falls back to the friendly name.
    if (std::strncmp(friendly, "USB", 3) == 0 && location[0] != '\0' && std::strncmp(service, "usbaudio", 8) == 0)
        return location;
    return friendly;
}

// Drops leading words while the name is too long, then keeps at most
// copyLimit characters.
void ShortenName(const char* name, size_t wordLimit, size_t copyLimit, char* destination)
{
    size_t length = std::strlen(name);
    // With a wordLimit of 24 the loop ends at 22 characters or fewer, or at a last word that has
    // no blank after it; only copyLimit cuts such a word.
    while (length + 1 >= wordLimit) {
        const char* p = name;
        // The unsigned cast keeps bytes from 0x80 up from turning negative and passing for blanks.
        while (*p != '\0' && static_cast<unsigned char>(*p) > 32)
            ++p;
        if (*p == '\0')
            break;
        name = p + 1;
        length = std::strlen(name);
    }
    if (length > copyLimit)
        length = copyLimit;
    std::memcpy(destination, name, length);
    destination[length] = '\0';
}

// A pin of the direction `dataflow` names (render or capture).
bool PinOfDirection(const PinNode* pin, uint32_t dataflow)
{
    return dataflow == DataflowRender ? IsRenderPin(pin) : IsCapturePin(pin);
}

void AddPin(DeviceNode* device, FilterNode* filter, PinNode* pin, uint32_t* channelCount, uint32_t dataflow)
{
    if (!PinIsOpen(pin) || !PinOfDirection(pin, dataflow))
        return;
    const uint64_t span = RoundUpEven(pin->Channels);
    // Tested before anything is changed, so a rejected pin leaves the counts, rates and flags
    // untouched. A 3-channel pin takes 4, so it still fits at 1020 but not at 1022.
    if (PinList.Count >= PinListCapacity || *channelCount + span > MaxDirectionChannels)
        return;   // no room in the list or in the channel bitmaps: not listed
    const bool capture = dataflow == DataflowCapture;

    pin->PinDevice = device;
    if (device->BufferSize > PreferredBufferSize)
        PreferredBufferSize = device->BufferSize;
    const bool waveRt = (pin->StreamFlags & FlagRtAudio) != 0;
    // FlagRtAudio wins when both flags are set, so a pin is counted in exactly one of the three
    // kinds.
    const bool half = !waveRt && (pin->StreamFlags & FlagHalfBuffers) != 0;
    if (!capture && !waveRt && !half && pin->KernelBufferDepth > KernelBufferCount)
        KernelBufferCount = pin->KernelBufferDepth;

    PinList.Pins[PinList.Count++] = pin;
    if (capture)
        ++(waveRt ? RtCaptureCount : half ? HalfCaptureCount : StandardCaptureCount);
    else
        ++(waveRt ? RtRenderCount : half ? HalfRenderCount : StandardRenderCount);

    // The base is the count before this pin is added, so bases in one direction never decrease
    // along PinList; FormatChannelName depends on that.
    pin->ChannelBase = *channelCount;
    *channelCount += static_cast<uint32_t>(span);

    ShortenName(NameSource(device, filter), capture ? CaptureWordLimit : RenderNameLimit,
                capture ? CaptureNameLimit : RenderNameLimit, pin->PinDisplayName);

    if ((pin->StreamFlags & FlagForceResample) != 0)
        ResampleFlag = 1;
    ApplyPinRates(pin);
}

} // namespace

void ActiveRateRangeVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void*)
{
    if ((pin->Flags & FlagActive) == 0 || (filter->Flags & FlagActive) == 0 || (device->Flags & FlagActive) == 0)
        return;
    ApplyPinRates(pin);
}

void AddInputPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* channelCount)
{
    AddPin(device, filter, pin, static_cast<uint32_t*>(channelCount), DataflowCapture);
}

void AddOutputPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* channelCount)
{
    AddPin(device, filter, pin, static_cast<uint32_t*>(channelCount), DataflowRender);
}

void BuildChannelLists()
{
    ActiveRateRange = {0, 0xFFFFFFFFu};
    StandardRenderCount = HalfRenderCount = RtRenderCount = 0;
    StandardCaptureCount = HalfCaptureCount = RtCaptureCount = 0;
    PinList.Count = 0;
    PreferredBufferSize = 0;
    ResampleFlag = 0;
    KernelBufferCount = 2;

    uint32_t inputs = 0;
    if ((GlobalFlags & GlobalFlagNoInputs) == 0)
        WalkDeviceTree(AddInputPinVisit, &inputs);
    InputChannelCount = inputs;

    uint32_t outputs = 0;
    WalkDeviceTree(AddOutputPinVisit, &outputs);
    OutputChannelCount = outputs;
}

void FormatChannelName(uint32_t channel, uint32_t dataflow, char* destination)
{
    const char* base = NotConnectedName;
    uint64_t number = channel;
    for (uint32_t i = PinList.Count; i > 0; --i) {
        const PinNode* pin = PinList.Pins[i - 1];
        if (!PinOfDirection(pin, dataflow) || pin->ChannelBase > channel)
            continue;
        // Searching backwards, the first pin starting at or below the channel is the only
        // candidate. With bases 0 and 2 and 3 opened channels on the second pin, channel 4 becomes
        // number 3, and padding channel 5 still gets the pin's name with number 4.
        const uint64_t opened = RoundUpEven(pin->ConnectRequest.Format.Format.nChannels);
        if (channel < pin->ChannelBase + opened) {
            base = pin->PinDisplayName;
            number = channel - pin->ChannelBase;
        }
        break;
    }

    char digits[24];
    size_t count = 0;
    // Digits come out lowest first and are copied in reverse below. The 64-bit sum keeps channel
    // 0xFFFFFFFF from wrapping to 0, which would give no digits.
    for (uint64_t n = number + 1; n != 0; n /= 10)
        digits[count++] = static_cast<char>('0' + n % 10);

    // Base, blank, number and terminator within the host's 32 bytes: a long
    // number shortens the base.
    size_t length = std::strlen(base);
    // At most 10 digits are possible, so at least 20 characters remain for the base; channel 11
    // prints as 12 and leaves 28.
    const size_t room = ChannelNameSize - 2 - count;
    if (length > room)
        length = room;
    std::memcpy(destination, base, length);
    char* p = destination + length;
    *p++ = ' ';
    while (count > 0)
        *p++ = digits[--count];
    *p = '\0';
}

} // namespace lumbrel
