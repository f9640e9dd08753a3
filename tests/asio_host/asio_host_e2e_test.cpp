// The test ASIO host against the host-built driver modules on the simulated
// machine: the road without a device (in real time), a stream from the
// flavour's own interface with its loopback round trip, each way a host
// misbehaves, and a simulated hour. The runs with a device move the simulated
// clock by hand (the host's --manual-clock): each step waits until the
// driver is idle, so they go the same way on a busy machine.
#include "host_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace asio_host_test;

namespace {

struct Flavour {
    const char* label;
    const char* module;
    const char* driverName;
    const char* deviceMachine;   // a machine with the flavour's own interface
};

const Flavour kFlavours[] = {
    {"Lumbrel", LUMBREL_MODULE_32, "Corvane ASIO TESSARIL", "tessaril = plugged\nother-audio = yes\n"},
    {"Lumbrel64", LUMBREL_MODULE_64, "CorvaneAsioPardolin",
     "tessaril = absent\nother-audio = yes\naudio-devices = pardolin\n"},
};

std::string flavourName(const ::testing::TestParamInfo<Flavour>& info) { return info.param.label; }
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.label; }

std::string describe(const Report& r) { return "host output:\n" + r.text; }

// What every run of a working driver reports, whatever the scenario.
void expectCleanRun(const Report& r)
{
    EXPECT_EQ(0, r.exitCode) << describe(r);
    EXPECT_EQ("ok", r["result"]) << describe(r);
    EXPECT_TRUE(r.failures.empty()) << describe(r);
    EXPECT_EQ("0", r["release"]);
    EXPECT_EQ("ok", r["unload"]) << "DllCanUnloadNow after the last release";
}

// What every stream of a working driver shows the host.
void expectSteadyStream(const Report& r)
{
    EXPECT_EQ("ASE_OK", r["create_buffers"]);
    EXPECT_EQ("ASE_OK", r["start"]);
    EXPECT_EQ("ASE_OK", r["stop"]);
    EXPECT_EQ("ASE_OK", r["dispose_buffers"]);
    EXPECT_GT(r.number("switches"), 0) << describe(r);
    EXPECT_EQ(0, r.number("switches.index_errors")) << "bufferSwitch indexes alternate";
    EXPECT_EQ(0, r.number("switches.direct_process_errors")) << "directProcess is always ASIOTrue";
    EXPECT_EQ(0, r.number("position.irregular")) << "each switch moves the sample position by one buffer";
    EXPECT_EQ(0, r.number("position.failures"));
    EXPECT_EQ(0, r.number("timestamp.backwards"));
    EXPECT_EQ(0, r.number("reset_requests")) << "a stream never asks the host for a reset";
    EXPECT_GE(r.number("timestamp.last_ms"), r.number("timestamp.first_ms"));
}

// The device played one buffer per switch: the first one primed before the
// first switch, then one per switch, less those still queued at the end.
void expectOneConversionPerSwitch(const Report& r, double bufferSize)
{
    double frames = r.number("render.frames"), switched = r.number("switches") * bufferSize;
    EXPECT_LE(frames, switched + 4 * bufferSize) << describe(r);
    EXPECT_GE(frames, switched - 8 * bufferSize) << describe(r);
}

// On the manual clock every switch comes exactly one period after the last
// (the report's times are rounded to 1 us).
void expectOnTime(const Report& r, double periodMs)
{
    EXPECT_NEAR(periodMs, r.number("interval.ideal_ms"), 0.001);
    for (const char* key : {"interval.min_ms", "interval.p50_ms", "interval.p99_ms", "interval.max_ms"})
        EXPECT_NEAR(periodMs, r.number(key), 0.002) << key << "\n" << describe(r);
}

class AsioHostRun : public ::testing::TestWithParam<Flavour> {
protected:
    std::string noDevice() { return machineFile("no_device", "tessaril = absent\nother-audio = no\n"); }
    std::string withDevice() { return machineFile(std::string("device_") + GetParam().label, GetParam().deviceMachine); }
    Report run(const std::string& machine, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--module", GetParam().module});
        return runHost(machine, arguments);
    }
    // A run on the flavour's interface with the clock moved by hand.
    Report runWithDevice(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "--manual-clock");
        return run(withDevice(), arguments);
    }
};

TEST_P(AsioHostRun, NoDeviceRoadOnTheSoftwareClock)
{
    Report r = run(noDevice(), {"--seconds", "1", "--buffer-size", "1024"});
    expectCleanRun(r);
    expectSteadyStream(r);
    EXPECT_EQ(GetParam().driverName, r["driver.registry_name"]);
    EXPECT_EQ(GetParam().driverName, r["driver.name"]);
    EXPECT_EQ("2", r["driver.version"]);
    EXPECT_EQ("1", r["init"]);
    EXPECT_EQ("2", r["channels.inputs"]);
    EXPECT_EQ("2", r["channels.outputs"]);
    for (const char* dir : {"input", "output"})
        for (int i = 0; i < 2; ++i) {
            std::string key = std::string(dir) + "." + std::to_string(i);
            EXPECT_EQ("Not Connected " + std::to_string(i + 1), r[key + ".name"]);
            EXPECT_EQ("18", r[key + ".type"]) << "ASIOSTInt32LSB";
            EXPECT_EQ("0", r[key + ".active"]) << "no buffers yet";
        }
    EXPECT_EQ("256", r["latency.input"]);
    EXPECT_EQ("256", r["latency.output"]);
    EXPECT_EQ("64", r["buffer.min"]);
    EXPECT_EQ("2048", r["buffer.max"]);
    EXPECT_EQ("256", r["buffer.preferred"]);
    EXPECT_EQ("8", r["buffer.granularity"]);
    EXPECT_EQ("44100.000", r["rate.current"]);
    EXPECT_EQ("1", r["clocks.count"]);
    EXPECT_EQ("Default", r["clock.0.name"]);
    EXPECT_EQ("1", r["clock.0.current"]);
    EXPECT_EQ("0", r["pins.open"]);
    // The software clock waits 1024 * 1000 / 44100 = 23 ms after each switch;
    // a busy machine only makes the waits longer.
    EXPECT_GE(r.number("interval.p50_ms"), 22.0);
    EXPECT_LE(r.number("interval.p50_ms"), 60.0);
    EXPECT_GE(r.number("switches"), 10);
    EXPECT_LE(r.number("switches"), 1 + 1000 / 23);
    // No conversion in this mode: the host's outputReady finds nothing to do.
    EXPECT_EQ(r.number("output_ready.calls"), r.number("output_ready.not_present"));
    EXPECT_EQ(r.number("switches"), r.number("output_ready.calls"));
}

TEST_P(AsioHostRun, StreamsFromTheFlavoursInterfaceWithItsRoundTrip)
{
    Report r = runWithDevice({"--seconds", "2", "--rate", "48000", "--buffer-size", "512", "--round-trip"});
    expectCleanRun(r);
    expectSteadyStream(r);
    EXPECT_NE("Not Connected 1", r["input.0.name"]) << describe(r);
    EXPECT_NE("Not Connected 1", r["output.0.name"]);
    EXPECT_GT(r.number("pins.open"), 0);
    EXPECT_EQ("48000.000", r["stream.rate"]);
    EXPECT_NEAR(r.number("switches.expected"), r.number("switches"), 3) << describe(r);
    EXPECT_EQ("0", r["restarts"]) << describe(r);
    expectOnTime(r, 512.0 / 48);
    EXPECT_GT(r.number("input.peak"), 0) << "the inputs carry the device's signal";
    // One conversion per switch reached the device.
    expectOneConversionPerSwitch(r, 512);
    // The impulse came back through the cable; the driver's own figure stands beside it.
    EXPECT_GT(r.number("roundtrip.frames"), 0) << describe(r);
    EXPECT_GT(r.number("roundtrip.reported_frames"), 0);
    RecordProperty("roundtrip_frames", r["roundtrip.frames"]);
    RecordProperty("roundtrip_reported_frames", r["roundtrip.reported_frames"]);
}

struct Misbehaviour {
    const char* name;
    std::vector<std::string> arguments;
};

class AsioHostMisbehaves : public AsioHostRun {};

TEST_P(AsioHostMisbehaves, OutputReadyTwiceFromAnotherThreadOrNever)
{
    // Whoever calls outputReady, and however often, each switch's output is
    // converted and queued exactly once.
    for (const char* mode : {"once", "twice", "thread", "never"}) {
        SCOPED_TRACE(mode);
        Report r = runWithDevice({"--seconds", "1", "--rate", "48000", "--buffer-size", "512", "--output-ready", mode});
        expectCleanRun(r);
        expectSteadyStream(r);
        double switches = r.number("switches"), calls = r.number("output_ready.calls");
        EXPECT_EQ(calls, r.number("output_ready.not_present")) << "outputReady always answers ASE_NotPresent";
        if (std::string(mode) == "once")
            EXPECT_EQ(switches, calls);
        else if (std::string(mode) == "twice")
            EXPECT_EQ(2 * switches, calls);
        else if (std::string(mode) == "never")
            EXPECT_EQ(0, calls);
        else
            EXPECT_GT(calls, 0);
        expectOneConversionPerSwitch(r, 512);
        EXPECT_EQ("0", r["restarts"]) << describe(r);
    }
}

TEST_P(AsioHostMisbehaves, BlocksInBufferSwitchAndStreamsOn)
{
    Report r = runWithDevice({"--seconds", "2", "--rate", "48000", "--buffer-size", "512", "--block", "300",
                                  "--block-at", "10"});
    expectCleanRun(r);
    expectSteadyStream(r);
    // The blocked switch shows as one long interval; the stream goes on after it.
    EXPECT_GE(r.number("interval.max_ms"), 250) << describe(r);
    EXPECT_GT(r.number("switches"), 10 + 0.3 * r.number("switches.expected")) << describe(r);
}

TEST_P(AsioHostMisbehaves, StopsWhileTheHostBlocksInBufferSwitch)
{
    // In real time: on the manual clock the blocking host's Sleep would only
    // move the clock.
    Report r = run(withDevice(), {"--seconds", "5", "--rate", "48000", "--buffer-size", "512", "--block", "1500",
                                  "--block-at", "5", "--stop-in-block"});
    expectCleanRun(r);
    EXPECT_EQ("ASE_OK", r["stop"]);
    // stop waits for the host to return from bufferSwitch, well within its 10 s.
    EXPECT_GE(r.number("stop.ms"), 1000) << describe(r);
    EXPECT_LT(r.number("stop.ms"), 10000) << describe(r);
    EXPECT_EQ(6, r.number("switches")) << "the blocked switch is the last one";
    EXPECT_EQ("ASE_OK", r["dispose_buffers"]);
}

TEST_P(AsioHostMisbehaves, CallsMethodsOutOfOrder)
{
    Report r = runWithDevice({"--seconds", "0.5", "--out-of-order"});
    expectCleanRun(r);
    expectSteadyStream(r);
    for (const char* step : {"start_before_init", "start_before_buffers", "start_after_dispose"})
        EXPECT_EQ("ASE_NotPresent", r[std::string("misorder.") + step]) << step;
    EXPECT_EQ("1", r["misorder.init_again"]);
}

TEST_P(AsioHostMisbehaves, InitAndExitRepeatedly)
{
    Report r = runWithDevice({"--seconds", "0.5", "--reinit", "3"});
    expectCleanRun(r);
    expectSteadyStream(r);
    EXPECT_EQ("3", r["reinit.cycles"]);
    EXPECT_EQ("0", r["reinit.failed"]);
    EXPECT_GE(r.number("reinit.switches"), 3 * 4);
}

INSTANTIATE_TEST_SUITE_P(Flavours, AsioHostRun, ::testing::ValuesIn(kFlavours), flavourName);
INSTANTIATE_TEST_SUITE_P(Flavours, AsioHostMisbehaves, ::testing::ValuesIn(kFlavours), flavourName);

// An hour of machine time from the default TESSARIL interface, the clock
// moved by hand from one due moment to the next: every switch there, on
// time, no restart.
TEST(AsioHostHour, StreamsASimulatedHourWithoutARestart)
{
    std::string machine = machineFile("hour", kFlavours[0].deviceMachine);
    Report r = runHost(machine, {"--module", LUMBREL_MODULE_32, "--manual-clock", "--seconds", "3600", "--rate",
                                 "48000", "--buffer-size", "2048", "--round-trip"});
    expectCleanRun(r);
    expectSteadyStream(r);
    EXPECT_EQ("0", r["restarts"]) << describe(r);
    EXPECT_EQ(0, r.number("interval.gaps")) << describe(r);
    // 3600 s * 48000 / 2048 = 84375 switches in the hour, and the round trip's.
    EXPECT_GE(r.number("stream.seconds_measured"), 3600);
    EXPECT_NEAR(r.number("switches.expected"), r.number("switches"), 3) << describe(r);
    expectOnTime(r, 2048.0 / 48);
    expectOneConversionPerSwitch(r, 2048);
    EXPECT_GT(r.number("roundtrip.frames"), 0);
    for (const char* key : {"switches", "interval.mean_ms", "interval.p50_ms", "interval.p99_ms", "interval.max_ms",
                            "roundtrip.frames", "roundtrip.reported_frames"}) {
        RecordProperty(key, r[key]);
        std::printf("%s: %s\n", key, r[key].c_str());
    }
}

} // namespace
