// Pin I/O tests: simulated devices that stream, the module-wide values the
// pins read (set by hand where other units own them), and what the
// simulated pins were asked.
#pragma once

#include "driver_fixture.h"

#include "samples/channel_lists.h"
#include "samples/conversion.h"
#include "devices/enumerate.h"
#include "devices/ks_support.h"
#include "streaming/packets.h"
#include "devices/pin_format.h"
#include "streaming/pins.h"
#include "streaming/rt_buffers.h"
#include "streaming/stream_engine.h"

#include "sim/clock.h"
#include "sim/cpu.h"
#include "sim/ks_devices.h"
#include "sim/ks_streaming.h"
#include "sim/objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel_test {

// The values of other units the pins read, as a stream start would leave
// them without resampling.
inline void resetStreamValues()
{
    using namespace lumbrel;
    StreamRate = 48000;
    DeviceBufferSize = 256;
    BuffersPerHalf = 8192 / 256;
    KernelBufferCount = 2;
    StandardRenderCount = HalfRenderCount = RtRenderCount = 0;
    StandardCaptureCount = HalfCaptureCount = RtCaptureCount = 0;
    ActiveRateRange = {0, 0xFFFFFFFFu};
    ResampleFlag = 0;
    AudioDisabled = 0;
    for (uint32_t& c : CadenceTable)
        c = 0;
    for (uint32_t& c : HalfCadenceTable)
        c = 0;
    StartLadderState();
}

// The resampler's cadence for a buffer size: the device frames (48 kHz) of
// each of 147 consecutive host buffers (44.1 kHz); each host frame yields
// one device frame, or two where the 160:147 grid needs it. The half
// cadence covers BuffersPerHalf buffers per entry.
inline void fillCadence(uint32_t bufferSize)
{
    using namespace lumbrel;
    auto fill = [](uint32_t* table, uint32_t hostFrames) {
        uint64_t u = 0, v = 0;
        for (size_t i = 0; i < CadenceLength; ++i) {
            uint32_t count = 0;
            for (uint32_t f = 0; f < hostFrames; ++f) {
                v += 160;
                do {
                    ++count;
                    u += 147;
                } while (u < v);
            }
            table[i] = count;
        }
    };
    fill(CadenceTable, bufferSize);
    BuffersPerHalf = 8192 * 147 / (bufferSize * 160);
    fill(HalfCadenceTable, BuffersPerHalf * bufferSize);
}

// A USB interface like TESSARIL with one range: `channels` of `bits` from
// `minRate` to `maxRate`.
inline sim::KsDeviceDef usbInterface(ULONG channels = 2, ULONG bits = 16, ULONG minRate = 44100,
                                      ULONG maxRate = 48000)
{
    sim::KsDeviceDef d = sim::ksCatalogueDevice("tessaril");
    sim::KsAudioRange r;
    r.maxChannels = channels;
    r.minBits = 16;
    r.maxBits = bits;
    r.minRate = minRate;
    r.maxRate = maxRate;
    d.filters[0].pins[0].ranges = {r};
    d.filters[0].pins[3].ranges = {r};
    return d;
}
constexpr ULONG UsbRenderPin = 0;
constexpr ULONG UsbCapturePin = 3;

// A WaveRT device: one realtime filter with a render and a capture pin.
inline sim::KsDeviceDef waveRtDevice(ULONG bits = 16)
{
    sim::KsDeviceDef d = sim::ksCatalogueDevice("hda-codec");
    d.filters.erase(d.filters.begin());   // the HDMI filter
    sim::KsFilterDef both = d.filters[0];
    both.capture = true;
    both.topologyNodes = {KSNODETYPE_DAC, KSNODETYPE_ADC};
    sim::KsPinDef render = d.filters[0].pins[0];
    sim::KsPinDef capture = d.filters[1].pins[1];
    for (sim::KsPinDef* p : {&render, &capture}) {
        p->ranges[0].maxBits = bits;
        p->ranges[0].maxRate = 96000;
    }
    both.pins = {render, capture};
    d.filters = {both};
    return d;
}

class PinTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        restartMachine();
    }

    // A fresh simulated machine (Windows 7, a clock the test steps) and
    // stream values, within one test.
    static void restartMachine()
    {
        sim::reset();
#if !LUMBREL_FLAVOUR_64
        sim::setProcess32Bit(true);
#endif
        sim::setWindowsVersion(6, 1, 7601);
        sim::setClockManual();
        resetStreamValues();
        lumbrel::ReadCpuFeatureFlags();   // a processor with CLFLUSH, as init saves it
    }
    void TearDown() override
    {
        lumbrel::CloseAllPins();
        resetStreamValues();
        DriverTest::TearDown();
    }

    // Plugs the device, enumerates every device and marks all its pins active.
    DWORD plug(const sim::KsDeviceDef& def)
    {
        DWORD dev = sim::addKsDevice(def);
        lumbrel::EnumerateDevicesWith("", 0);
        for (lumbrel::DeviceNode* d = lumbrel::FirstDeviceNode(); d != nullptr; d = lumbrel::NextDevice(d)) {
            d->Flags |= lumbrel::FlagActive;
            for (lumbrel::FilterNode* f = lumbrel::FirstFilter(d); f != nullptr; f = lumbrel::NextFilter(f)) {
                f->Flags |= lumbrel::FlagActive;
                for (lumbrel::PinNode* p = lumbrel::FirstPin(f); p != nullptr; p = lumbrel::NextPin(p))
                    p->Flags |= lumbrel::FlagActive;
            }
        }
        return dev;
    }

    // The first pin of the tree with the data flow (1 render, 2 capture).
    static lumbrel::PinNode* pinOf(uint32_t dataflow)
    {
        for (lumbrel::DeviceNode* d = lumbrel::FirstDeviceNode(); d != nullptr; d = lumbrel::NextDevice(d))
            for (lumbrel::FilterNode* f = lumbrel::FirstFilter(d); f != nullptr; f = lumbrel::NextFilter(f))
                for (lumbrel::PinNode* p = lumbrel::FirstPin(f); p != nullptr; p = lumbrel::NextPin(p))
                    if (p->Dataflow == dataflow)
                        return p;
        return nullptr;
    }
    static lumbrel::PinNode* renderPin() { return pinOf(KSPIN_DATAFLOW_IN); }
    static lumbrel::PinNode* capturePin() { return pinOf(KSPIN_DATAFLOW_OUT); }

    static sim::KsPinInstance instanceOf(const lumbrel::PinNode* pin) { return sim::ksPinInstanceOf(pin->PinHandle); }

    // The requests of one code a pin instance was sent: for state requests
    // the states, for stream requests the FrameExtent of each.
    static std::vector<ULONG> requestsOf(sim::KsPinInstance id, DWORD code, ULONG propertyId = 0)
    {
        std::vector<ULONG> out;
        for (const sim::KsPinRequest& r : sim::ksPinRequests(id)) {
            if (r.code != code)
                continue;
            if (code == IOCTL_KS_PROPERTY) {
                if (r.set == KSPROPSETID_Connection && r.id == propertyId)
                    out.push_back(r.value);
            } else {
                out.push_back(r.frameExtent);
            }
        }
        return out;
    }
    static std::vector<ULONG> stateRequests(const lumbrel::PinNode* pin)
    {
        return requestsOf(instanceOf(pin), IOCTL_KS_PROPERTY, KSPROPERTY_CONNECTION_STATE);
    }
    static std::vector<ULONG> streamRequests(const lumbrel::PinNode* pin)
    {
        return requestsOf(instanceOf(pin), pin->Dataflow == KSPIN_DATAFLOW_IN ? IOCTL_KS_WRITE_STREAM
                                                                             : IOCTL_KS_READ_STREAM);
    }

    static bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

} // namespace lumbrel_test
