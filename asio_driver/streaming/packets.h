// Packet queuing for pins that are not WaveRT: where each pin's packets lie
// in PacketMemory, the length of each packet, and the read and write
// requests that carry them.
//
// Standard pins use eight slots in turn, each one device buffer long;
// FlagHalfBuffers pins use slots 2 and 1, whose long packets meet at the
// middle of an area of two 8192-frame halves.
#pragma once

#include "devices/device_tree.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

constexpr uint32_t PacketFrames = 2230;      // a 2048-frame buffer resampled from 44100 to 48000 Hz
constexpr uint32_t HalfFrames = 8192;
constexpr size_t PageBytes = 4096;

// Bytes of one standard packet: nBlockAlign × 2230 rounded up to a page.
size_t StandardPacketBytes(uint32_t blockAlign);
// Bytes of one half of a FlagHalfBuffers area: nBlockAlign × 8192.
size_t HalfAreaBytes(uint32_t blockAlign);

// The pin's PacketData as offsets from `*running`, which grows by its area.
void AssignPacketOffsets(PinNode* pin, size_t* running);

struct PlaceBuffersContext {
    uint8_t* PacketBase;
    uint8_t* HistoryBase;
};
// Turns offsets into addresses and commits the pin's pages. A pin whose
// pages cannot be committed is closed and marked FlagOpenFailed.
void PlacePinBuffersVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);

uint32_t NextPacketLength(PinNode* pin);
void QueueCapturePacket(PinNode* pin);
void QueueRenderPacket(PinNode* pin);

} // namespace lumbrel
