// Device enumeration and pin probing.
#pragma once

#include "devices/device_tree.h"
#include "devices/ks_requests.h"
#include "devices/ks_support.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

extern HDEVINFO DeviceInfoSet;   // only during one enumeration

// Largest data-intersection answer a pin can hold: its KSDATAFORMAT and
// WAVEFORMATEXTENSIBLE.
constexpr DWORD PinFormatArea = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
// Smallest usable data-intersection answer: KSDATAFORMAT and WAVEFORMATEX.
constexpr DWORD MinimumWaveFormatSize = 64 + 18;
// The most pin types of one filter that are probed: as many pin nodes as the
// pool can hold.
constexpr ULONG MaxProbedPinTypes = static_cast<ULONG>(NodePoolSize / sizeof(PinNode));

// How often a data intersection answered with rate 0 is asked again.
constexpr int PreferredFormatRetries = 8;

// Widest format first: most channels, then most bits; equal ranges widen
// the rate range.
void MergeDataRange(PinNode* pin, const KSDATARANGE_AUDIO* range);
// Raises MinRate to 48000 when the driver finds no format at 44100.
void VerifyMinimumRate(FilterNode* filter, PinNode* pin);
// The driver's preferred format at ChoosePinRate, into the pin's format.
// Returns its byte count; 0 when there is none (refused, under 16 bytes,
// larger than PinFormatArea, a rate that stays 0, or an answer shorter than a
// wave format or whose FormatSize claims more than was received).
DWORD QueryPreferredFormat(PinNode* pin);

// Rebuilds the tree with the configuration block's $HID pattern.
void EnumerateDevices();
// The same with a given pattern (`patternLength` characters at most).
void EnumerateDevicesWith(const char* pattern, size_t patternLength);
// Moves filters with a digital interface node (S/PDIF, HDMI) away from the
// head of each device's list.
void ReorderFilters();

} // namespace lumbrel
