// The test ASIO host's own logic, without a driver: its command line, the
// interval statistics, the sine and the round-trip impulse.
#include "host_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace asio_host;

namespace {

// Checks the host's helper logic against hand-worked results. Accepted command lines go through
// `parse`, while refused ones call `parseOptions` directly so that the error text and the
// untouched options can be seen. The statistics and the sine are compared with figures that follow
// from simple inputs. For the round trip, `LoopedDevice` plays the sound hardware: it feeds the
// meter what the meter wrote on earlier switches, so the meter must be armed first and then
// stepped buffer by buffer until it finishes. Each test builds its own objects, so the tests can
// run in any order.
Options parse(const std::vector<std::string>& args)
{
    Options o;
    ParseResult r = parseOptions(args, &o);
    // Not fatal: after a refusal the caller still gets its options back, and the error text is in
    // the test output.
    EXPECT_TRUE(r.ok) << r.error;
    return o;
}

TEST(AsioHostOptions, DefaultsWithoutArguments)
{
    Options o = parse({});
    EXPECT_FALSE(o.help);
    EXPECT_DOUBLE_EQ(1.0, o.seconds);
    // 0 can only mean that no size was given, since the option itself refuses 0.
    EXPECT_EQ(0, o.bufferSize);
    EXPECT_EQ(OutputReadyMode::Once, o.outputReady);
    EXPECT_EQ(0u, o.blockMs);
    EXPECT_EQ(5u, o.blockAt);
    EXPECT_EQ(0u, o.reinit);
    EXPECT_TRUE(o.module.empty());
    EXPECT_FALSE(o.manualClock);
    EXPECT_EQ(1000u, o.clockStepMs);
}

TEST(AsioHostOptions, ValuesInBothSpellings)
{
    // Values come both as a separate argument and after an equals sign; switches such as
    // --round-trip take none. --stop-in-block is accepted here because --block is given too.
    Options o = parse({"--module", "/x/Lumbrel64.so", "--driver=Some Driver", "--seconds", "2.5", "--buffer-size=512",
                       "--rate", "48000", "--output-ready=thread", "--block", "250", "--block-at=3",
                       "--stop-in-block", "--reinit", "4", "--clock-scale=60", "--round-trip",
                       "--loopback-delay-us", "1500", "--flavour=64", "--out-of-order", "--info", "--amplitude",
                       "0.25", "--frequency=440", "--sim-control"});
    EXPECT_EQ("/x/Lumbrel64.so", o.module);
    EXPECT_EQ("Some Driver", o.driverName);
    EXPECT_DOUBLE_EQ(2.5, o.seconds);
    EXPECT_EQ(512, o.bufferSize);
    EXPECT_DOUBLE_EQ(48000, o.sampleRate);
    EXPECT_EQ(OutputReadyMode::Thread, o.outputReady);
    EXPECT_EQ(250u, o.blockMs);
    EXPECT_EQ(3u, o.blockAt);
    EXPECT_TRUE(o.stopInBlock);
    EXPECT_EQ(4u, o.reinit);
    EXPECT_DOUBLE_EQ(60, o.clockScale);
    EXPECT_TRUE(o.roundTrip);
    EXPECT_EQ(1500u, o.loopbackDelayUs);
    EXPECT_EQ(64, o.flavour);
    EXPECT_TRUE(o.outOfOrder);
    EXPECT_TRUE(o.infoOnly);
    EXPECT_DOUBLE_EQ(0.25, o.amplitude);
    EXPECT_DOUBLE_EQ(440, o.frequency);
    EXPECT_TRUE(o.simControl);
    EXPECT_FALSE(o.manualClock);

    // The manual clock needs a command line of its own, as it and --clock-scale exclude each
    // other. The scale then reads 0, a value that --clock-scale refuses.
    Options manual = parse({"--manual-clock", "--clock-step-ms", "20"});
    EXPECT_TRUE(manual.manualClock);
    EXPECT_EQ(20u, manual.clockStepMs);
    EXPECT_DOUBLE_EQ(0, manual.clockScale);
}

TEST(AsioHostOptions, EachOutputReadyMode)
{
    const std::pair<const char*, OutputReadyMode> modes[] = {{"once", OutputReadyMode::Once},
                                                             {"twice", OutputReadyMode::Twice},
                                                             {"thread", OutputReadyMode::Thread},
                                                             {"never", OutputReadyMode::Never}};
    // Checks the mapping both ways, so a mode's printed name can be given back to --output-ready.
    for (const auto& [name, mode] : modes) {
        EXPECT_EQ(mode, parse({"--output-ready", name}).outputReady) << name;
        EXPECT_STREQ(name, outputReadyModeName(mode));
    }
}

TEST(AsioHostOptions, RefusesWhatItCannotRead)
{
    struct Case {
        std::vector<std::string> args;
        const char* why;   // part of the error text
    };
    // Some values fail in less obvious ways: nan compares false with any bound, 4294967296 is 2^32
    // and would become 0 if cut to 32 bits, and 12x starts with a valid number. An unknown option
    // is reported as unknown whether or not a value follows it.
    const Case cases[] = {
        {{"--seconds"}, "needs a value"},
        {{"--seconds", "abc"}, "bad value for --seconds"},
        {{"--seconds", "-1"}, "bad value for --seconds"},
        {{"--seconds", "nan"}, "bad value for --seconds"},
        {{"--buffer-size", "0"}, "bad value for --buffer-size"},
        {{"--buffer-size", "-64"}, "bad value for --buffer-size"},
        {{"--buffer-size", "4294967296"}, "bad value for --buffer-size"},
        {{"--buffer-size", "12x"}, "bad value for --buffer-size"},
        {{"--rate", "0"}, "bad value for --rate"},
        {{"--amplitude", "1.5"}, "bad value for --amplitude"},
        {{"--output-ready", "sometimes"}, "bad value for --output-ready"},
        {{"--flavour", "16"}, "bad value for --flavour"},
        {{"--clock-scale", "0"}, "bad value for --clock-scale"},
        {{"--clock-step-ms", "0"}, "bad value for --clock-step-ms"},
        {{"--manual-clock", "--clock-scale", "10"}, "exclude each other"},
        {{"--module", ""}, "bad value for --module"},
        {{"--help=yes"}, "takes no value"},
        {{"--stop-in-block"}, "needs --block"},
        {{"--volume", "3"}, "unknown option: --volume"},
        {{"--volume"}, "unknown option: --volume"},
        {{"stray"}, "unexpected argument: stray"},
    };
    for (const Case& c : cases) {
        Options o;
        // 77 differs from the default of 1, so both a reset to the defaults and a partly stored
        // command line would show.
        o.seconds = 77;
        ParseResult r = parseOptions(c.args, &o);
        EXPECT_FALSE(r.ok) << c.args.front();
        EXPECT_NE(std::string::npos, r.error.find(c.why)) << r.error;
        EXPECT_DOUBLE_EQ(77, o.seconds) << "a refused command line leaves the options alone";
    }
}

TEST(AsioHostOptions, UsageNamesEveryOption)
{
    std::string usage = usageText();
    for (const char* name : {"--driver", "--list", "--module", "--flavour", "--info", "--seconds", "--buffer-size",
                             "--rate", "--frequency", "--amplitude", "--round-trip", "--loopback-delay-us",
                             "--clock-scale", "--manual-clock", "--clock-step-ms", "--sim-control", "--output-ready", "--block", "--block-at",
                             "--stop-in-block", "--out-of-order", "--reinit", "--help"})
        EXPECT_NE(std::string::npos, usage.find(name)) << name;
}

TEST(AsioHostStatistics, NearestRankPercentiles)
{
    std::vector<double> hundred;
    // Filled from 100 down to 1, so the percentiles come out right only if `summarize` orders the
    // values itself.
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    // Nearest rank picks a value that occurs and does not interpolate: p50 of 100 values is the
    // 50th, so 50, while the mean is 5050 / 100 = 50.5.
    IntervalSummary s = summarize(hundred);
    EXPECT_EQ(100u, s.count);
    EXPECT_DOUBLE_EQ(50.5, s.mean);
    EXPECT_DOUBLE_EQ(50, s.p50);
    EXPECT_DOUBLE_EQ(99, s.p99);
    EXPECT_DOUBLE_EQ(1, s.min);
    EXPECT_DOUBLE_EQ(100, s.max);

    // One late switch among many on time shows in max but not in p50/p99.
    std::vector<double> mostlyOnTime(999, 23.0);
    // With 1000 values p99 is the 990th in order, still one of the 999 at 23.
    mostlyOnTime.push_back(80.0);
    s = summarize(mostlyOnTime);
    EXPECT_DOUBLE_EQ(23, s.p50);
    EXPECT_DOUBLE_EQ(23, s.p99);
    EXPECT_DOUBLE_EQ(80, s.max);

    s = summarize({7.0});
    EXPECT_EQ(1u, s.count);
    EXPECT_DOUBLE_EQ(7, s.p50);
    EXPECT_DOUBLE_EQ(7, s.p99);

    // With no values there is no percentile to give, hence NaN. Percentiles 0 and 100 stay within
    // the list and give its first and last value.
    EXPECT_EQ(0u, summarize({}).count);
    EXPECT_TRUE(std::isnan(percentileOfSorted({}, 50)));
    EXPECT_DOUBLE_EQ(1, percentileOfSorted({1, 2, 3}, 0));
    EXPECT_DOUBLE_EQ(3, percentileOfSorted({1, 2, 3}, 100));
}

TEST(AsioHostStatistics, IntervalsAndGaps)
{
    std::vector<double> intervals = intervalsOf({0, 10, 20, 45, 55, 56});
    EXPECT_EQ((std::vector<double>{10, 10, 25, 10, 1}), intervals);
    // The limit is the period times the factor: 10 * 2 = 20 makes 25 a gap, 10 * 3 = 30 does not.
    EXPECT_EQ(1u, countGaps(intervals, 10, 2.0));
    EXPECT_EQ(0u, countGaps(intervals, 10, 3.0));
    // n times give n - 1 intervals; the empty list is tested apart because an unsigned size of 0
    // minus 1 would wrap.
    EXPECT_TRUE(intervalsOf({5}).empty());
    EXPECT_TRUE(intervalsOf({}).empty());
}

TEST(AsioHostStatistics, ExpectedSwitches)
{
    struct Case {
        double seconds, rate;
        int32_t bufferSize;
        double switches;
    };
    // Seconds * rate / buffer size, with the fraction kept: 3600 * 44100 / 1024 = 155039.0625. A
    // buffer size of 0 gives 0 switches instead of a division by zero.
    const Case cases[] = {
        {3600, 48000, 2048, 84375},
        {3600, 44100, 1024, 155039.0625},
        {1, 48000, 480, 100},
        {0, 48000, 64, 0},
        {10, 48000, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.switches, expectedSwitches(c.seconds, c.rate, c.bufferSize)) << c.bufferSize;
}

TEST(AsioHostSine, FrequencyAmplitudeAndContinuity)
{
    // 1 kHz at 48 kHz: 48 samples a period; the peak at sample 12.
    SineGenerator whole(1000, 48000, 0.5);
    std::vector<int32_t> a(96), b(96);
    int32_t* one[] = {a.data(), b.data()};
    whole.fill(one, 2, 96);
    EXPECT_EQ(a, b) << "every channel gets the same sample";
    EXPECT_EQ(0, a[0]);
    // A quarter of the 48-sample period is the crest, three quarters (sample 36) the trough; the
    // tolerance of 2 leaves room for rounding.
    EXPECT_NEAR(0.5 * 2147483647.0, a[12], 2);
    EXPECT_NEAR(-0.5 * 2147483647.0, a[36], 2);
    EXPECT_NEAR(0, a[48], 2);
    for (size_t i = 0; i < 48; ++i)
        EXPECT_NEAR(a[i], a[i + 48], 2) << i;

    // The same samples in buffers of 30 frames: no jump at the seams.
    SineGenerator pieces(1000, 48000, 0.5);
    std::vector<int32_t> joined;
    // Four parts of 30 make 120 frames, enough to cover the 96 compared below.
    for (int k = 0; k < 4; ++k) {
        std::vector<int32_t> part(30);
        // The null entry stands for a channel without a buffer: `fill` must pass over it and still
        // fill the other.
        int32_t* out[] = {part.data(), nullptr};
        pieces.fill(out, 2, 30);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], joined[i], 2) << i;

    // Full amplitude must come close to the largest 32-bit sample without wrapping. 440 / 44100 is
    // 22 / 2205, so one second visits 2205 evenly spaced phases and some sample falls very near
    // the crest.
    SineGenerator full(440, 44100, 1.0);
    std::vector<int32_t> big(44100);
    int32_t* out[] = {big.data()};
    full.fill(out, 1, big.size());
    int64_t peak = 0;
    for (int32_t v : big)
        peak = std::max<int64_t>(peak, v < 0 ? -int64_t(v) : v);
    EXPECT_GT(peak, 2147000000);
    EXPECT_LE(peak, 2147483647);
}

TEST(AsioHostImpulse, FindsTheFirstLoudSample)
{
    struct Case {
        std::vector<int32_t> samples;
        int32_t threshold;
        int64_t at;
    };
    // The threshold itself counts as loud, and the sign does not matter. The lowest int32_t must
    // be found too, although its magnitude does not fit in 32 bits. -1 means nothing was loud
    // enough, as with an empty buffer.
    const Case cases[] = {
        {{0, 5, 100, 3}, 100, 2},
        {{0, -100, 100}, 100, 1},
        {{0, 99, -99}, 100, -1},
        {{std::numeric_limits<int32_t>::min(), 0}, RoundTripMeter::Threshold, 0},
        {{0, 0x3FFFFFFF, 0x40000000}, RoundTripMeter::Threshold, 2},
        {{}, 1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.at, findImpulse(c.samples.data(), c.samples.size(), c.threshold));
}

// A device whose inputs hear the outputs `delay` frames later: each switch
// the inputs come from what earlier switches played, then the meter writes
// the outputs.
struct LoopedDevice {
    size_t frames;
    int64_t delay;
    // One sample per frame since the start, so its size is also the stream position of the next
    // buffer.
    std::vector<int32_t> played;
    int32_t patternBeforeLoop = 0;   // what the inputs hold where nothing was played yet

    void step(RoundTripMeter& meter)
    {
        // The outputs start at 7, not 0, so a sample the meter fails to overwrite ends up in
        // `played` and is seen as sound.
        std::vector<int32_t> in(frames), out0(frames, 7), out1(frames, 7);
        int64_t base = static_cast<int64_t>(played.size());
        for (size_t i = 0; i < frames; ++i) {
            int64_t source = base + static_cast<int64_t>(i) - delay;
            // With 64 frames and a delay of 100, the third switch has base 128 and its first input
            // is frame 28. Only frames before base exist yet, so the delay must be at least one
            // buffer for the loop to be complete.
            in[i] = source >= 0 && source < base ? played[static_cast<size_t>(source)] : patternBeforeLoop;
        }
        int32_t* outs[] = {out0.data(), out1.data()};
        // The second input has no buffer, so the meter has to cope with a null channel.
        const int32_t* ins[] = {in.data(), nullptr};
        meter.onSwitch(outs, 2, ins, 2, frames);
        EXPECT_EQ(out0, out1);
        played.insert(played.end(), out0.begin(), out0.end());
    }
};

TEST(AsioHostImpulse, RoundTripOfKnownDelays)
{
    struct Case {
        size_t frames;
        int64_t delay;
    };
    // Delays of exactly one and two buffers, one frame to either side of such a seam, and many
    // buffers long: 200 frames are 25 buffers of 8.
    const Case cases[] = {{64, 64}, {64, 65}, {64, 127}, {64, 128}, {256, 1000}, {1024, 3 * 1024 + 5}, {8, 200}};
    for (const Case& c : cases) {
        RoundTripMeter meter;
        LoopedDevice device{c.frames, c.delay, {}};
        // Three switches of settling, then at most 1000 of waiting. The loop's own limit of 2000
        // ends the test even if the meter never finishes.
        meter.arm(3, 1000);
        for (int k = 0; k < 2000 && !meter.finished(); ++k)
            device.step(meter);
        ASSERT_TRUE(meter.finished());
        // With 64 frames and a delay of 65 the impulse leaves at frame 192 and returns at 257,
        // which is index 1 of the next buffer: 64 + 1 = 65.
        EXPECT_EQ(c.delay, meter.roundTripFrames()) << c.frames << " frames";
        // Silence while settling, then one impulse at the start of a buffer.
        std::vector<size_t> loud;
        for (size_t i = 0; i < device.played.size(); ++i)
            if (device.played[i] != 0)
                loud.push_back(i);
        EXPECT_EQ((std::vector<size_t>{3 * c.frames}), loud);
        EXPECT_EQ(RoundTripMeter::ImpulseValue, device.played[3 * c.frames]);
    }
}

TEST(AsioHostImpulse, InputBeforeTheImpulseDoesNotCount)
{
    // Loud input while settling (the device's own pattern before the cable
    // carried anything) is not taken for the impulse's return.
    RoundTripMeter meter;
    LoopedDevice device{64, 100, {}, 0x7FFFFF00};
    // The pattern fills the inputs up to frame 99, inside the two settling buffers (frames 0 to
    // 127). The impulse leaves at frame 128 and is heard at 228, hence 100.
    meter.arm(2, 1000);
    for (int k = 0; k < 100 && !meter.finished(); ++k)
        device.step(meter);
    EXPECT_EQ(100, meter.roundTripFrames());
}

TEST(AsioHostImpulse, NoReturnEndsAfterTheTimeOut)
{
    RoundTripMeter meter;
    EXPECT_FALSE(meter.active());
    // A delay far beyond the frames played here keeps the inputs silent throughout.
    LoopedDevice device{64, 1 << 30, {}};
    // No settling, so the first switch already carries the impulse; the fifth switch after it ends
    // the wait.
    meter.arm(0, 5);
    EXPECT_TRUE(meter.active());
    device.step(meter);   // the impulse goes out
    for (int k = 0; k < 4; ++k) {
        device.step(meter);
        EXPECT_FALSE(meter.finished()) << k;
    }
    device.step(meter);
    EXPECT_TRUE(meter.finished());
    EXPECT_FALSE(meter.active());
    EXPECT_EQ(-1, meter.roundTripFrames());

    // Once finished it leaves the outputs to the host.
    std::vector<int32_t> out(8, 5);
    int32_t* outs[] = {out.data()};
    meter.onSwitch(outs, 1, nullptr, 0, 8);
    EXPECT_EQ(std::vector<int32_t>(8, 5), out);
}

} // namespace
