// The driver object's methods on the streaming path, which hosts call from
// inside bufferSwitch: getSamplePosition, and outputReady with nothing left
// to do (the stream thread's own call after a host already converted) and
// with one switch's output to convert for a WaveRT render pin in event mode
// (stereo, 16 bits, 48 kHz; the conversion itself is measured in
// conversion_bench).
//
// Run from an optimised build (bench/ is built by the host-release preset):
//   build/host-release/bench/driver_object_bench
#include "conversion_fixture.h"
#include "host_interface/driver_object.h"

#include <benchmark/benchmark.h>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

void GetSamplePosition(benchmark::State& state)
{
    SwitchCounter = 12345;
    DeviceBufferSize = 256;
    LastSwitchTime = 987654;
    ASIOSamples position;
    ASIOTimeStamp stamp;
    for (auto _ : state) {
        AsioDriverMethodTable.getSamplePosition(&AsioDriver, &position, &stamp);
        benchmark::DoNotOptimize(position);
        benchmark::DoNotOptimize(stamp);
    }
}
BENCHMARK(GetSamplePosition);

void OutputReadyNothingPending(benchmark::State& state)
{
    OutputPending = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(AsioDriverMethodTable.outputReady(&AsioDriver));
}
BENCHMARK(OutputReadyNothingPending);

void OutputReadyConvertsOneSwitch(benchmark::State& state)
{
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    HostBuffers host;
    StreamSetup setup;
    setup.streamRate = 48000;
    setup.bufferSize = frames;
    host.apply(setup);
    TestPin pin(DataflowRender, 2, 16, 48000);
    pin->StreamFlags = FlagRtAudio;
    pin->NotifyEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4E4));
    pin.packets(frames * pin.frameBytes(), 2);
    PinList.Pins[0] = pin.get();
    PinList.Count = 1;
    ReadCpuFeatureFlags();
    for (auto _ : state) {
        InterlockedOr(&OutputPending, 1);
        benchmark::DoNotOptimize(AsioDriverMethodTable.outputReady(&AsioDriver));
    }
    PinList.Count = 0;
    pin->NotifyEvent = nullptr;
}
BENCHMARK(OutputReadyConvertsOneSwitch)->Arg(64)->Arg(256)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
