// The ASIO methods called with whatever a host passes, in any order: buffer
// entries of any channel, direction and count (the entry array is exactly
// that long, so AddressSanitizer sees an entry read past it), any buffer
// size, rates of any bit pattern, clock-source arrays of any capacity,
// channel queries of any number, and inits with and without the interface.
// The stream is not started: its thread is not the host's input.
//
// Input: a sequence of calls {method u8, then the method's arguments}.
#include "fuzz_support.h"

#include "samples/channel_lists.h"
#include "host_interface/driver_shutdown.h"
#include "streaming/pins.h"
#include "streaming/stream_engine.h"

#include <cmath>
#include <memory>

using namespace lumbrel;

namespace {

void hostSwitch(int32_t, ASIOBool) {}
void hostRateChanged(ASIOSampleRate) {}
int32_t hostMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOTime* hostSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) { return params; }

// The driver object's own module-wide values as a newly loaded module has them.
void resetDriverObject()
{
    for (HANDLE* event : {&StartEvent, &StopEvent, &RestartEvent, &IdleEvent})
        *event = nullptr;
    FirstInitFlag = 0;
    HostRate = 44100;
    HostBufferSize = 1024;
    for (size_t i = 0; i < ChannelBitmapWords; ++i)
        InputChannelBitmap[i] = OutputChannelBitmap[i] = 0;
    AsioBufferBlock = nullptr;
    AsioBlockDwords = 0;
    InputBuffersCreated = 0;
    AudioDisabled = 0;
    HostCallbacks = {};
    StreamRate = 44100;
    DeviceBufferSize = 1024;
    SwitchCounter = 0;
    OutputPending = 0;
    PinList.Count = 0;
    InputChannelCount = OutputChannelCount = 0;
    ActiveRateRange = {0, 0xFFFFFFFFu};
    PreferredBufferSize = 0;
    PacketMemory = {};
    HistoryMemory = {};
}

ASIOSampleRate rateFrom(fuzz::ByteReader& in)
{
    const uint8_t kind = in.u8();
    if (kind < 0x80)
        return static_cast<double>(in.u32() % 400000) + (kind & 3) * 0.25;   // near the usual rates
    uint64_t bits = in.u32() | (static_cast<uint64_t>(in.u32()) << 32);
    double rate;
    std::memcpy(&rate, &bits, sizeof rate);
    return rate;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ByteReader in(data, size);
    fuzz::resetDriver();
    resetDriverObject();
    if (in.u8() & 1)
        sim::addKsCatalogueDevice(LUMBREL_FLAVOUR_64 ? "pardolin" : "tessaril");
    DriverGlobalInit();
    const AsioDriverMethods& m = AsioDriverMethodTable;
    ComObject* self = &AsioDriver;
    ASIOCallbacks callbacks = {hostSwitch, hostRateChanged, hostMessage, hostSwitchTimeInfo};

    for (int calls = 0; calls < 32 && !in.empty(); ++calls) {
        switch (in.u8() % 12) {
        case 0:
            m.init(self, nullptr);
            break;
        case 1: {
            // Entries: exactly as many as the count says when it is small.
            const uint8_t countByte = in.u8();
            const int32_t count = countByte < 0xF0 ? countByte % 10 : static_cast<int32_t>(in.u32());
            const size_t room = count > 0 && count <= 16 ? static_cast<size_t>(count) : 0;
            std::unique_ptr<ASIOBufferInfo[]> infos(new ASIOBufferInfo[room == 0 ? 1 : room]);
            for (size_t i = 0; i < room; ++i) {
                const uint8_t channel = in.u8();
                infos[i].isInput = static_cast<ASIOBool>(in.u8() % 3);
                infos[i].channelNum = channel < 0xF0 ? channel % 6 : static_cast<int32_t>(in.u32());
                infos[i].buffers[0] = infos[i].buffers[1] = nullptr;
            }
            const uint8_t sizeByte = in.u8();
            const int32_t bufferSize = sizeByte < 0xF0 ? 8 * sizeByte : static_cast<int32_t>(in.u32());
            const uint8_t flags = in.u8();
            // A host that claims more entries than it has would be at fault
            // itself: such counts come with no entries at all.
            ASIOBufferInfo* given = (flags & 1) || room != static_cast<size_t>(count > 0 ? count : 0)
                                        ? nullptr
                                        : infos.get();
            const ASIOError result = m.createBuffers(self, given, count, bufferSize, (flags & 2) ? nullptr : &callbacks);
            if (result == ASE_OK) {
                if (DriverState != DriverBuffersCreated || AsioBufferBlock == nullptr)
                    std::abort();
                for (size_t i = 0; given != nullptr && i < room; ++i) {
                    const int32_t* buffer = static_cast<const int32_t*>(given[i].buffers[0]);
                    if (buffer != given[i].buffers[1] || buffer < AsioBufferBlock
                        || buffer + HostBufferSize > AsioBufferBlock + AsioBlockDwords)
                        std::abort();
                    const_cast<int32_t*>(buffer)[HostBufferSize - 1] = 1;   // the whole buffer is there
                }
            } else if (DriverState != DriverInitialised) {
                std::abort();
            }
            break;
        }
        case 2:
            m.disposeBuffers(self);
            break;
        case 3: {
            ASIOChannelInfo info = {};
            const uint8_t channel = in.u8();
            info.channel = channel < 0xF0 ? channel % 6 : static_cast<int32_t>(in.u32());
            info.isInput = static_cast<ASIOBool>(in.u8() % 3);
            if (m.getChannelInfo(self, (channel & 1) && channel >= 0xF0 ? nullptr : &info) == ASE_OK
                && std::memchr(info.name, 0, sizeof info.name) == nullptr)
                std::abort();
            break;
        }
        case 4:
            m.canSampleRate(self, rateFrom(in));
            break;
        case 5: {
            m.setSampleRate(self, rateFrom(in));
            ASIOSampleRate rate = 0;
            m.getSampleRate(self, &rate);
            if (!(rate >= 1.0))   // the software clock divides by it
                std::abort();
            break;
        }
        case 6: {
            // A clock-source array of exactly the capacity the host states.
            const int32_t capacity = static_cast<int8_t>(in.u8()) % 4;
            std::unique_ptr<ASIOClockSource[]> clocks(new ASIOClockSource[capacity > 0 ? capacity : 1]);
            int32_t count = capacity;
            m.getClockSources(self, capacity > 0 ? clocks.get() : nullptr, &count);
            break;
        }
        case 7: {
            int32_t a = 0, b = 0, c = 0, d = 0;
            m.getChannels(self, &a, &b);
            m.getLatencies(self, &a, &b);
            m.getBufferSize(self, &a, &b, &c, &d);
            break;
        }
        case 8: {
            ASIOSamples position;
            ASIOTimeStamp stamp;
            SwitchCounter = static_cast<LONG>(in.u32());
            m.getSamplePosition(self, &position, &stamp);
            break;
        }
        case 9:
            // Outside a running stream nothing is pending: only the stream
            // thread sets OutputPending, around its bufferSwitch call.
            if (m.outputReady(self) != ASE_NotPresent)
                std::abort();
            break;
        case 10: {
            char name[32];
            m.getDriverName(self, name);
            m.getErrorMessage(self, name);
            m.future(self, static_cast<int32_t>(in.u32()), nullptr);
            m.setClockSource(self, static_cast<int32_t>(in.u32()));
            break;
        }
        case 11:
            CloseDriver();
            break;
        }
    }
    m.disposeBuffers(self);
    CloseDriver();
    for (HANDLE event : {StartEvent, StopEvent, RestartEvent, IdleEvent})
        if (event != nullptr)
            CloseHandle(event);
    DeleteGlobalLock();
    return 0;
}
