// Kernel-streaming pin I/O: opening the selected pins, their states,
// priming, running and closing them, and the two locked blocks that hold
// the packet buffers and the resampler histories.
//
// OpenAllPins and CloseAllPins run inside init under GlobalLock; ReopenPin,
// RunAllPins and ClosePin on the stream thread. Every property request of a
// pin goes through its PropertyOverlapped, whose hEvent is its PropertyEvent.
#pragma once

#include "devices/device_tree.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

struct PinMemoryBlock {
    void* Base;    // null = none
    size_t Size;   // bytes
};
extern PinMemoryBlock PacketMemory;    // reserved; pages committed per pin
extern PinMemoryBlock HistoryMemory;   // committed; a multiple of 4096 bytes

// One pass of OpenAllPins over the tree.
struct OpenPinContext {
    size_t PacketSize;       // PacketMemory laid out so far
    size_t HistorySize;      // HistoryMemory laid out so far
    uint32_t Dataflow;       // the pass: DataflowCapture, then DataflowRender
    uint32_t CreatedCount;   // pins created by both passes so far
};

// The streaming bits a pin takes from its node, its filter and its device.
constexpr uint32_t InheritedStreamFlags = 0x2F0000;
uint32_t ComputeStreamFlags(const DeviceNode* device, const FilterNode* filter, const PinNode* pin);
// The device's KernelBuffers when it is 3 or 4, else 2.
uint32_t KernelBufferDepthOf(const DeviceNode* device);

// Pin kinds by StreamFlags.
bool IsHalfBufferPin(const PinNode* pin);       // FlagHalfBuffers, not WaveRT
bool IsStandardPacketPin(const PinNode* pin);   // neither WaveRT nor FlagHalfBuffers
bool PinIsOpen(const PinNode* pin);
inline HANDLE PropertyEvent(const PinNode* pin) { return pin->PropertyOverlapped.hEvent; }
inline HANDLE PacketEvent(const PinNode* pin, int slot) { return pin->PacketOverlapped[slot].hEvent; }

// StreamPosition of ring-mode pins: an address in the 32-bit build, the
// byte offset from PacketData[2] in the 64-bit build.
void StorePinStreamPosition(PinNode* pin, const uint8_t* address);
uint8_t* PinStreamPositionAddress(const PinNode* pin);

void OpenAllPins();
void OpenPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);

// Sends the state request unless the state is already recorded; true when
// the pin is in `state` afterwards.
bool SetPinState(PinNode* pin, uint32_t state);
void SetPinAuxProperty(PinNode* pin, uint32_t value);
// A property request on the pin handle through PropertyOverlapped, waited
// for. True only when DeviceIoControl reported success; a request the
// device left pending is waited for (cancelled when it takes too long) and
// counts as failed. `received`, when
// given, gets the bytes of the value the device reported (0 on failure).
bool SendPinProperty(PinNode* pin, void* request, DWORD requestSize, void* value, DWORD valueSize,
                     DWORD* received = nullptr);
// How long a property request the device left pending is waited for before
// it is cancelled.
constexpr DWORD PendingPropertyWaitMs = 1000;

void ReopenPin(PinNode* pin);
void RunAllPins();
void RunCapturePinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
void WaitRtCaptureStartVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
void RunRenderPinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
// Waiting for the WaveRT capture FIFO ends after this many ms.
constexpr uint32_t RtCaptureStartWaitMs = 10;

void ClosePin(PinNode* pin);
// Closes a pin that cannot stream (its pages could not be committed) with
// all its events, and marks it FlagOpenFailed.
void CloseFailedPin(PinNode* pin);
void CloseAllPins();
// Context: FilterNode* of the last filter seen (null at the start).
void ClosePinVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);

// Interlocked changes of a node's flags.
void SetNodeFlags(NodeHeader* node, uint32_t bits);
void ClearNodeFlags(NodeHeader* node, uint32_t bits);

} // namespace lumbrel
