// The ASIO driver object: its module-wide state, its static COM object and
// method table.
#include "driver_object.h"

namespace lumbrel {

volatile uint32_t DriverState = DriverClosed;
void* volatile SysHandle = nullptr;
volatile LONG FirstInitFlag = 0;
uint32_t HostRate = 44100;
uint32_t HostBufferSize = 1024;
// Static storage starts both bitmaps at zero, so no channel is marked before a method sets a bit.
uint32_t InputChannelBitmap[ChannelBitmapWords];
uint32_t OutputChannelBitmap[ChannelBitmapWords];
int32_t* AsioBufferBlock = nullptr;
uint32_t AsioBlockDwords = 0;
uint32_t InputBuffersCreated = 0;
volatile uint32_t AudioDisabled = 0;
ASIOCallbacks HostCallbacks = {};

// Hosts call by slot number, so the order here is a binary contract: IUnknown fills slots 0 to 2,
// init is slot 3 and outputReady slot 23. Swapping start and stop, which have the same signature,
// would still compile and would send hosts to the wrong method.
const AsioDriverMethods AsioDriverMethodTable = {
    {QueryInterface, AddRef, Release},
    asio::init,
    asio::getDriverName,
    asio::getDriverVersion,
    asio::getErrorMessage,
    asio::start,
    asio::stop,
    asio::getChannels,
    asio::getLatencies,
    asio::getBufferSize,
    asio::canSampleRate,
    asio::getSampleRate,
    asio::setSampleRate,
    asio::getClockSources,
    asio::setClockSource,
    asio::getSamplePosition,
    asio::getChannelInfo,
    asio::createBuffers,
    asio::disposeBuffers,
    asio::controlPanel,
    asio::future,
    asio::outputReady,
};

// The table's address comes first because COM callers find the methods through the object's first
// pointer.
ComObject AsioDriver = {&AsioDriverMethodTable, 0};

// ---------------------------------------------------------------------------
// PLACEHOLDER method bodies, until the driver object's own bodies land. Each
// answers as a driver that has nothing to offer and changes no state.

namespace asio {

ASIOBool LUMBREL_THISCALL init(ComObject*, void*) { return ASIOFalse; }   // PLACEHOLDER

void LUMBREL_THISCALL getDriverName(ComObject*, char* name)   // PLACEHOLDER
{
    // Writing just the terminator gives the host a valid empty string instead of whatever its
    // buffer held.
    if (name != nullptr)
        name[0] = '\0';
}

int32_t LUMBREL_THISCALL getDriverVersion(ComObject*) { return 0; }   // PLACEHOLDER

void LUMBREL_THISCALL getErrorMessage(ComObject*, char* string)   // PLACEHOLDER
{
    if (string != nullptr)
        string[0] = '\0';
}

ASIOError LUMBREL_THISCALL start(ComObject*) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL stop(ComObject*) { return ASE_NotPresent; }    // PLACEHOLDER
// The output pointers are left untouched, so a caller has to check the result before it reads its
// own variables.
ASIOError LUMBREL_THISCALL getChannels(ComObject*, int32_t*, int32_t*) { return ASE_NotPresent; }    // PLACEHOLDER
ASIOError LUMBREL_THISCALL getLatencies(ComObject*, int32_t*, int32_t*) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL getBufferSize(ComObject*, int32_t*, int32_t*, int32_t*, int32_t*)   // PLACEHOLDER
{
    return ASE_NotPresent;
}
ASIOError LUMBREL_THISCALL canSampleRate(ComObject*, ASIOSampleRate) { return ASE_NotPresent; }    // PLACEHOLDER
ASIOError LUMBREL_THISCALL getSampleRate(ComObject*, ASIOSampleRate*) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL setSampleRate(ComObject*, ASIOSampleRate) { return ASE_NotPresent; }    // PLACEHOLDER
ASIOError LUMBREL_THISCALL getClockSources(ComObject*, ASIOClockSource*, int32_t*)   // PLACEHOLDER
{
    return ASE_NotPresent;
}
ASIOError LUMBREL_THISCALL setClockSource(ComObject*, int32_t) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL getSamplePosition(ComObject*, ASIOSamples*, ASIOTimeStamp*)   // PLACEHOLDER
{
    return ASE_NotPresent;
}
ASIOError LUMBREL_THISCALL getChannelInfo(ComObject*, ASIOChannelInfo*) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL createBuffers(ComObject*, ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*)   // PLACEHOLDER
{
    return ASE_NotPresent;
}
ASIOError LUMBREL_THISCALL disposeBuffers(ComObject*) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL controlPanel(ComObject*) { return ASE_NotPresent; }     // PLACEHOLDER
ASIOError LUMBREL_THISCALL future(ComObject*, int32_t, void*) { return ASE_NotPresent; }   // PLACEHOLDER
ASIOError LUMBREL_THISCALL outputReady(ComObject*) { return ASE_NotPresent; }   // PLACEHOLDER

} // namespace asio

} // namespace lumbrel
