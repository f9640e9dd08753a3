// The stream thread on the simulated device at 48 kHz, on the real clock
// with two other cores kept busy:
// - the buffer-switch interval against the ideal period (p50, p99 and max of
//   the absolute difference, µs);
// - how late each bufferSwitch comes against the device's own schedule
//   (the ideal switch times anchored at the earliest switch; p50, p99, µs):
//   the wake of the stream thread and its work up to the host;
// - the stream thread's CPU time per switch, the host's outputReady (the
//   output conversion and queueing) taken out and no input conversion
//   (no input buffers);
// - restarts, which must stay 0.
// for standard, half-buffer, WaveRT event and WaveRT polled pins at 64, 256
// and 1024 frames. StreamRestartsPerHour streams the standard pins on a
// scaled clock, StreamRestartsPerHourManual for one simulated hour on the
// manual clock stepped behind the stream thread (about 8 minutes), and both
// count restarts per simulated hour. A scaled clock on a busy machine wakes
// the stream thread late in simulated time and shows restarts the manual
// clock does not.
//
// Run from an optimised build:
//   build/host-release/bench/stream_bench
#include "samples/channel_lists.h"
#include "samples/conversion.h"
#include "host_interface/driver_object.h"
#include "devices/enumerate.h"
#include "streaming/pins.h"
#include "devices/pin_format.h"
#include "module/realtime.h"
#include "module/settings.h"
#include "streaming/stream_engine.h"
#include "ui/ui_thread.h"

#include "sim/clock.h"
#include "sim/ks_devices.h"
#include "sim/ks_streaming.h"
#include "sim/lockstep.h"
#include "sim/machine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace lumbrel;

namespace {

enum Kind { Standard, HalfBuffers, WaveRtEvent, WaveRtPolled };

// What the host saw, per bufferSwitch.
struct Record {
    std::mutex lock;
    std::vector<uint64_t> atUs;        // machine clock
    std::vector<int64_t> cpuNs;        // stream thread CPU time at the call, output conversion taken out
    int64_t outputNs = 0;              // CPU spent in outputReady so far
};
Record* record = nullptr;

int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void bufferSwitch(int32_t, ASIOBool)
{
    const uint64_t at = sim::clockMicroseconds();
    const int64_t before = threadCpuNs();
    asio::outputReady(&AsioDriver);
    const int64_t after = threadCpuNs();
    std::lock_guard<std::mutex> g(record->lock);
    record->outputNs += after - before;
    record->atUs.push_back(at);
    record->cpuNs.push_back(before - (record->outputNs - (after - before)));
}

// Two cores kept busy while the stream runs.
struct BusyCores {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    BusyCores()
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~BusyCores()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
    }
};

sim::KsDeviceDef deviceFor(Kind kind)
{
    if (kind == Standard || kind == HalfBuffers)
        return sim::ksCatalogueDevice("tessaril");
    // The HD-audio codec's WaveRT render and capture filters.
    sim::KsDeviceDef d = sim::ksCatalogueDevice("hda-codec");
    d.filters.erase(d.filters.begin());
    return d;
}

// Opens and lists the device's pins as init does, and gives the host its
// buffers as createBuffers does.
bool openStream(Kind kind, uint32_t frames, std::vector<int32_t>& block)
{
    sim::reset();
    sim::setWindowsVersion(6, 1, 7601);
    sim::addKsDevice(deviceFor(kind));
    ReadCpuFeatureFlags();
    GlobalFlags = 0;
    AudioDisabled = 0;
    StartLadderState();
    EnumerateDevicesWith("", 0);
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        d->Flags |= FlagActive | (kind == HalfBuffers ? FlagHalfBuffers : 0) | (kind == WaveRtEvent ? FlagRtNotify : 0);
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            f->Flags |= FlagActive;
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
                p->Flags |= FlagActive;
        }
    }
    HostRate = StreamRate = 48000;
    HostBufferSize = DeviceBufferSize = frames;
    OpenAllPins();
    BuildChannelLists();
    if (PinList.Count == 0)
        return false;
    const uint32_t slots = (OutputChannelCount ? OutputChannelCount : 2) + (InputChannelCount ? InputChannelCount : 2);
    block.assign(size_t(slots) * frames + 1024, 0);
    AsioBufferBlock = block.data();
    AsioBlockDwords = slots * frames;
    InputBuffersCreated = 0;   // no input conversion
    HostCallbacks = {};
    HostCallbacks.bufferSwitch = bufferSwitch;
    for (HANDLE* event : {&StartEvent, &StopEvent, &RestartEvent, &IdleEvent})
        *event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SwitchCounter = 0;
    RestartTime = 0;
    DriverState = DriverRunning;
    return true;
}

void closeStream()
{
    StopStreamThread();
    CloseAllPins();
    for (HANDLE* event : {&StartEvent, &StopEvent, &RestartEvent, &IdleEvent}) {
        CloseHandle(*event);
        *event = nullptr;
    }
    AsioBufferBlock = nullptr;
    AsioBlockDwords = 0;
    PinList.Count = 0;
    DriverState = DriverClosed;
}

size_t pinInstances()
{
    return sim::ksPinInstances().size();
}

// Pin instances beyond the opening and the start: one set per restart.
double restartsSince(size_t instances, size_t listed)
{
    const size_t made = (pinInstances() - instances) / listed;
    return made > 1 ? double(made - 1) : 0.0;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

void StreamSwitches(benchmark::State& state)
{
    const Kind kind = static_cast<Kind>(state.range(0));
    const uint32_t frames = static_cast<uint32_t>(state.range(1));
    const double periodUs = 1e6 * frames / 48000.0;
    std::vector<int32_t> block;
    for (auto _ : state) {
        sim::setClockRealTime();
        if (!openStream(kind, frames, block)) {
            state.SkipWithError("no pins");
            return;
        }
        const size_t instances = pinInstances();
        const size_t listed = PinList.Count;
        Record r;
        record = &r;
        {
            BusyCores busy;
            StartStreamThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            closeStream();
        }
        record = nullptr;
        const double restarts = restartsSince(instances, listed);

        // Skip the first half second (start and the withheld switches).
        std::vector<uint64_t> at;
        std::vector<int64_t> cpu;
        for (size_t i = 0; i < r.atUs.size(); ++i)
            if (r.atUs[i] - r.atUs.front() > 500000) {
                at.push_back(r.atUs[i]);
                cpu.push_back(r.cpuNs[i]);
            }
        if (at.size() < 3) {
            state.SkipWithError("too few switches");
            return;
        }
        std::vector<double> jitter, late, cpuPerSwitch;
        for (size_t i = 1; i < at.size(); ++i) {
            jitter.push_back(std::fabs(double(at[i] - at[i - 1]) - periodUs));
            cpuPerSwitch.push_back(double(cpu[i] - cpu[i - 1]) / 1000.0);
        }
        // Against the ideal schedule, anchored so that the earliest switch is on time.
        double anchor = 1e300;
        for (size_t i = 0; i < at.size(); ++i)
            anchor = std::min(anchor, double(at[i] - at[0]) - double(i) * periodUs);
        for (size_t i = 0; i < at.size(); ++i)
            late.push_back(double(at[i] - at[0]) - double(i) * periodUs - anchor);

        state.counters["period_us"] = periodUs;
        state.counters["switches"] = double(at.size());
        state.counters["jitter_p50_us"] = percentile(jitter, 0.5);
        state.counters["jitter_p99_us"] = percentile(jitter, 0.99);
        state.counters["jitter_max_us"] = *std::max_element(jitter.begin(), jitter.end());
        state.counters["late_p50_us"] = percentile(late, 0.5);
        state.counters["late_p99_us"] = percentile(late, 0.99);
        state.counters["cpu_per_switch_us"] = percentile(cpuPerSwitch, 0.5);
        state.counters["restarts"] = restarts;
    }
    sim::reset();
}
BENCHMARK(StreamSwitches)
    ->ArgNames({"kind", "frames"})
    ->ArgsProduct({{Standard, HalfBuffers, WaveRtEvent, WaveRtPolled}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Nominal streaming of the standard pins at 1024 frames for `minutes`
// simulated minutes on a clock running `factor` times as fast as the real
// one; restarts are counted and scaled to one simulated hour.
void StreamRestartsPerHour(benchmark::State& state)
{
    const double factor = double(state.range(0));
    const double minutes = double(state.range(1));
    const uint32_t frames = 1024;
    std::vector<int32_t> block;
    for (auto _ : state) {
        if (!openStream(Standard, frames, block)) {   // (a reset of the machine: real time)
            state.SkipWithError("no pins");
            return;
        }
        sim::setClockScale(factor);
        const size_t instances = pinInstances();
        const size_t listed = PinList.Count;
        Record r;
        record = &r;
        StartStreamThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(minutes * 60000.0 / factor)));
        closeStream();
        record = nullptr;
        const double restarts = restartsSince(instances, listed);
        state.counters["restarts"] = restarts;
        state.counters["restarts_per_hour"] = restarts * 60.0 / minutes;
        state.counters["switches"] = double(r.atUs.size());
        state.counters["expected_switches"] = minutes * 60.0 * 48000 / frames;
    }
    sim::reset();
}
BENCHMARK(StreamRestartsPerHour)
    ->ArgNames({"clock_factor", "minutes"})
    ->Args({10, 6})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The same on the manual clock, stepped in lockstep with the driver's
// threads (sim/lockstep.h): each step waits until every thread is blocked,
// then goes to the next moment something is due, so that the figure does
// not depend on how busy the machine is.
void StreamRestartsPerHourManual(benchmark::State& state)
{
    const double minutes = double(state.range(0));
    const uint32_t frames = 1024;
    std::vector<int32_t> block;
    for (auto _ : state) {
        if (!openStream(Standard, frames, block)) {   // (a reset of the machine: real time)
            state.SkipWithError("no pins");
            return;
        }
        sim::setClockManual();
        const size_t instances = pinInstances();
        const size_t listed = PinList.Count;
        Record r;
        record = &r;
        const uint64_t startUs = sim::clockMicroseconds();
        StartStreamThread();
        const uint64_t endUs = startUs + uint64_t(minutes * 60e6);
        while (sim::clockMicroseconds() < endUs)
            if (!sim::stepToNextDue(endUs, 60000)) {
                state.SkipWithError("the stream thread neither waits nor ends");
                break;
            }
        HANDLE stopper = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                StopStreamThread();
                return 0;
            },
            nullptr, 0, nullptr);
        const uint64_t stopLimitUs = sim::clockMicroseconds() + 20'000'000;
        while (WaitForSingleObject(stopper, 0) != WAIT_OBJECT_0 && sim::clockMicroseconds() < stopLimitUs)
            if (!sim::stepToNextDue(stopLimitUs, 60000))
                break;
        WaitForSingleObject(stopper, INFINITE);
        CloseHandle(stopper);
        closeStream();
        record = nullptr;
        const double restarts = restartsSince(instances, listed);
        state.counters["restarts"] = restarts;
        state.counters["restarts_per_hour"] = restarts * 60.0 / minutes;
        state.counters["switches"] = double(r.atUs.size());
        state.counters["expected_switches"] = minutes * 60.0 * 48000 / frames;
        double gap = 0;
        for (size_t i = 1; i < r.atUs.size(); ++i)
            gap = std::max(gap, double(r.atUs[i] - r.atUs[i - 1]) / 1000.0);
        state.counters["longest_gap_ms"] = gap;
        state.counters["last_switch_ms"] = r.atUs.empty() ? 0 : double(r.atUs.back() - startUs) / 1000.0;
        state.counters["clock_ms"] = double(sim::clockMicroseconds() - startUs) / 1000.0;
        state.counters["first_switch_ms"] = r.atUs.empty() ? 0 : double(r.atUs.front() - startUs) / 1000.0;
    }
    sim::setClockRealTime();
    sim::reset();
}
BENCHMARK(StreamRestartsPerHourManual)->ArgName("minutes")->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
