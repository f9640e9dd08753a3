// The ASIO channel layout: the opened pins in channel order (capture pins
// first), the channel counts per direction, the rate range all listed pins
// accept, whether the 44.1 -> 48 kHz resampler is needed, and the channel
// names.
#pragma once

#include "devices/device_tree.h"

#include <cstdint>

namespace lumbrel {

constexpr size_t PinListCapacity = 128;
struct PinListRecord {
    PinNode* Pins[PinListCapacity];
    uint32_t Count;
};
extern PinListRecord PinList;

extern uint32_t StandardRenderCount;
extern uint32_t HalfRenderCount;
extern uint32_t RtRenderCount;
extern uint32_t StandardCaptureCount;
extern uint32_t HalfCaptureCount;
extern uint32_t RtCaptureCount;
extern uint32_t InputChannelCount;    // the host sees 2 when it is 0
extern uint32_t OutputChannelCount;   // the host sees 2 when it is 0
extern uint32_t KernelBufferCount;    // largest KernelBufferDepth of the standard render pins, at least 2

struct RateRange {
    uint32_t Minimum;
    uint32_t Maximum;
};
extern RateRange ActiveRateRange;
extern uint32_t ResampleFlag;          // a pin needs the 44.1 -> 48 kHz resampler
extern uint32_t PreferredBufferSize;   // largest BufferSize of the listed pins' devices; 0 = none

// Channels per direction: the channel bitmaps hold 1024 bits, and a pin whose
// channels would take its direction past that is not listed.
constexpr uint32_t MaxDirectionChannels = 1024;
// Longest display name of a pin: render names drop words until they are
// shorter than 24 characters (capture names 27; the x64 build drops capture
// words by 24 too) and keep at most that many characters.
constexpr size_t RenderNameLimit = 24;
constexpr size_t CaptureNameLimit = 27;
#if LUMBREL_FLAVOUR_64
constexpr size_t CaptureWordLimit = RenderNameLimit;
#else
constexpr size_t CaptureWordLimit = CaptureNameLimit;
#endif
constexpr size_t ChannelNameSize = 32;   // ASIOChannelInfo.name; names keep to 31 characters

// Tree-walk callbacks. ActiveRateRangeVisit narrows ActiveRateRange to an
// active pin's rates (a minimum above 44100 counts as 44100 and sets
// ResampleFlag); the context is not used. The Add visits list an opened pin
// of their direction; the context is the direction's running channel count
// (a uint32_t).
void ActiveRateRangeVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
void AddInputPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* channelCount);
void AddOutputPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* channelCount);

// Rebuilds PinList, the counts, ActiveRateRange, ResampleFlag,
// KernelBufferCount and PreferredBufferSize from the opened pins: capture
// pins first (none with GlobalFlagNoInputs), then render pins, each in tree
// order. The caller holds GlobalLock.
void BuildChannelLists();

// A channel's name into destination (at least 32 bytes): the display name of
// the listed pin of that data flow (DataflowRender or DataflowCapture) that covers the
// channel and its number within the pin, or "Not Connected" and the channel's
// own number; numbers count from 1.
void FormatChannelName(uint32_t channel, uint32_t dataflow, char* destination);

} // namespace lumbrel
