// Reading a WaveRT pin's position: from the mapped position register (one
// cache-line flush and one load, no system call) against the audio position
// request the driver falls back to, on the simulated machine.
#include "samples/conversion.h"
#include "devices/enumerate.h"
#include "devices/pin_format.h"
#include "streaming/pins.h"
#include "streaming/rt_buffers.h"
#include "streaming/stream_engine.h"

#include "sim/clock.h"
#include "sim/ks_devices.h"
#include "sim/ks_streaming.h"
#include "sim/machine.h"

#include <benchmark/benchmark.h>

namespace {

using namespace lumbrel;

// The HD-audio codec's WaveRT capture pin, open and running.
PinNode* runningCapturePin(bool withRegister)
{
    sim::reset();
    sim::setClockManual();
    DWORD dev = sim::addKsCatalogueDevice("hda-codec");
    sim::KsStreamingDef def;
    def.rt.positionRegister = withRegister;
    sim::setKsPinStreaming(sim::KsPinKey{dev, 2, 1}, def);
    StreamRate = 48000;
    DeviceBufferSize = 256;
    StartLadderState();
    ReadCpuFeatureFlags();
    EnumerateDevicesWith("", 0);
    PinNode* capture = nullptr;
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        d->Flags |= FlagActive;
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            f->Flags |= FlagActive;
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p)) {
                p->Flags |= FlagActive;
                if (p->Dataflow == KSPIN_DATAFLOW_OUT)
                    capture = p;
            }
        }
    }
    OpenAllPins();
    if (capture == nullptr || !PinIsOpen(capture))
        return nullptr;
    ReopenPin(capture);
    SetPinState(capture, KsStateRun);
    sim::advanceClock(5);
    return capture;
}

void readPinPosition(benchmark::State& state)
{
    PinNode* pin = runningCapturePin(state.range(0) != 0);
    if (pin == nullptr) {
        state.SkipWithError("no WaveRT capture pin");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadPinPosition(pin));
    CloseAllPins();
    sim::reset();
}
BENCHMARK(readPinPosition)->Arg(1)->Arg(0)->ArgName("register");

} // namespace

BENCHMARK_MAIN();
