// The ASIO driver object's module-wide state: one driver per loaded module,
// whatever object pointer the host calls through.
#pragma once

#include "host_interface/asio.h"
#include "module/com_exports.h"
#include "devices/device_tree.h"

#include <cstdint>

namespace lumbrel {

// DriverState: 0 closed, 1 initialised, 2 buffers created, 3 running.
constexpr uint32_t DriverClosed = 0;
constexpr uint32_t DriverInitialised = 1;
constexpr uint32_t DriverBuffersCreated = 2;
constexpr uint32_t DriverRunning = 3;
extern volatile uint32_t DriverState;

// The handle given to the last init (the host's window), or ConfigToolMarker
// in configuration-tool mode (settings.h).
extern void* volatile SysHandle;
extern volatile LONG FirstInitFlag;
extern uint32_t HostRate;         // the rate the host sees, Hz
extern uint32_t HostBufferSize;   // the buffer size given to createBuffers, frames

constexpr size_t ChannelBitmapWords = 32;   // 1024 channel bits
extern uint32_t InputChannelBitmap[ChannelBitmapWords];
extern uint32_t OutputChannelBitmap[ChannelBitmapWords];

extern int32_t* AsioBufferBlock;   // one block with every channel's buffer, outputs first
extern uint32_t AsioBlockDwords;   // its size in 32-bit words
extern uint32_t InputBuffersCreated;
extern volatile uint32_t AudioDisabled;   // crash recovery: no pin is opened while set
extern ASIOCallbacks HostCallbacks;       // the host's callbacks, copied by createBuffers

// The crash-recovery message box and the fixed answers of the methods.
extern const char CrashRecoveryCaption[];
extern const char CrashRecoveryText[];
extern const char NoErrorMessageText[];
extern const char ClockSourceName[];

// The driver object's method table: IUnknown's three methods, then the 21
// IASIO methods in slot order, each taking the object pointer first and
// called the way IASIO's member functions are (asio.h).
struct AsioDriverMethods {
    UnknownMethods Unknown;
    ASIOBool(LUMBREL_THISCALL* init)(ComObject* self, void* sysHandle);
    void(LUMBREL_THISCALL* getDriverName)(ComObject* self, char* name);
    int32_t(LUMBREL_THISCALL* getDriverVersion)(ComObject* self);
    void(LUMBREL_THISCALL* getErrorMessage)(ComObject* self, char* string);
    ASIOError(LUMBREL_THISCALL* start)(ComObject* self);
    ASIOError(LUMBREL_THISCALL* stop)(ComObject* self);
    ASIOError(LUMBREL_THISCALL* getChannels)(ComObject* self, int32_t* numInputChannels,
                                             int32_t* numOutputChannels);
    ASIOError(LUMBREL_THISCALL* getLatencies)(ComObject* self, int32_t* inputLatency, int32_t* outputLatency);
    ASIOError(LUMBREL_THISCALL* getBufferSize)(ComObject* self, int32_t* minSize, int32_t* maxSize,
                                               int32_t* preferredSize, int32_t* granularity);
    ASIOError(LUMBREL_THISCALL* canSampleRate)(ComObject* self, ASIOSampleRate sampleRate);
    ASIOError(LUMBREL_THISCALL* getSampleRate)(ComObject* self, ASIOSampleRate* sampleRate);
    ASIOError(LUMBREL_THISCALL* setSampleRate)(ComObject* self, ASIOSampleRate sampleRate);
    ASIOError(LUMBREL_THISCALL* getClockSources)(ComObject* self, ASIOClockSource* clocks, int32_t* numSources);
    ASIOError(LUMBREL_THISCALL* setClockSource)(ComObject* self, int32_t reference);
    ASIOError(LUMBREL_THISCALL* getSamplePosition)(ComObject* self, ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    ASIOError(LUMBREL_THISCALL* getChannelInfo)(ComObject* self, ASIOChannelInfo* info);
    ASIOError(LUMBREL_THISCALL* createBuffers)(ComObject* self, ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                               int32_t bufferSize, ASIOCallbacks* callbacks);
    ASIOError(LUMBREL_THISCALL* disposeBuffers)(ComObject* self);
    ASIOError(LUMBREL_THISCALL* controlPanel)(ComObject* self);
    ASIOError(LUMBREL_THISCALL* future)(ComObject* self, int32_t selector, void* opt);
    ASIOError(LUMBREL_THISCALL* outputReady)(ComObject* self);
};
static_assert(sizeof(AsioDriverMethods) == 24 * sizeof(void*), "24 slots");
extern const AsioDriverMethods AsioDriverMethodTable;

// The IASIO method bodies. They ignore the object pointer and act on the
// module-wide state above.
namespace asio {
ASIOBool LUMBREL_THISCALL init(ComObject* self, void* sysHandle);
void LUMBREL_THISCALL getDriverName(ComObject* self, char* name);
int32_t LUMBREL_THISCALL getDriverVersion(ComObject* self);
void LUMBREL_THISCALL getErrorMessage(ComObject* self, char* string);
ASIOError LUMBREL_THISCALL start(ComObject* self);
ASIOError LUMBREL_THISCALL stop(ComObject* self);
ASIOError LUMBREL_THISCALL getChannels(ComObject* self, int32_t* numInputChannels, int32_t* numOutputChannels);
ASIOError LUMBREL_THISCALL getLatencies(ComObject* self, int32_t* inputLatency, int32_t* outputLatency);
ASIOError LUMBREL_THISCALL getBufferSize(ComObject* self, int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                         int32_t* granularity);
ASIOError LUMBREL_THISCALL canSampleRate(ComObject* self, ASIOSampleRate sampleRate);
ASIOError LUMBREL_THISCALL getSampleRate(ComObject* self, ASIOSampleRate* sampleRate);
ASIOError LUMBREL_THISCALL setSampleRate(ComObject* self, ASIOSampleRate sampleRate);
ASIOError LUMBREL_THISCALL getClockSources(ComObject* self, ASIOClockSource* clocks, int32_t* numSources);
ASIOError LUMBREL_THISCALL setClockSource(ComObject* self, int32_t reference);
ASIOError LUMBREL_THISCALL getSamplePosition(ComObject* self, ASIOSamples* sPos, ASIOTimeStamp* tStamp);
ASIOError LUMBREL_THISCALL getChannelInfo(ComObject* self, ASIOChannelInfo* info);
ASIOError LUMBREL_THISCALL createBuffers(ComObject* self, ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                         int32_t bufferSize, ASIOCallbacks* callbacks);
ASIOError LUMBREL_THISCALL disposeBuffers(ComObject* self);
ASIOError LUMBREL_THISCALL controlPanel(ComObject* self);
ASIOError LUMBREL_THISCALL future(ComObject* self, int32_t selector, void* opt);
ASIOError LUMBREL_THISCALL outputReady(ComObject* self);
} // namespace asio

} // namespace lumbrel
