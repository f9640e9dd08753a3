// The test ASIO host's own logic, apart from any driver: its options, the
// statistics of buffer-switch intervals, the sine it plays and the impulse
// it sends round the loopback cable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace asio_host {

// How the host answers each bufferSwitch with outputReady.
enum class OutputReadyMode {
    Once,     // once inside bufferSwitch, as a well-behaved host does
    Twice,    // twice inside bufferSwitch
    Thread,   // from another thread of the host, woken by bufferSwitch
    Never,    // not at all
};

struct Options {
    bool help = false;
    bool list = false;               // list the ASIO drivers in the registry
    std::string module;              // host build: the driver's shared library
    std::string driverName;          // the ASIO registry name; empty: the build's default
    int flavour = 0;                 // host build: 32 or 64; 0 decides by the module's file name
    double seconds = 1.0;            // streaming time (machine time)
    int32_t bufferSize = 0;          // 0: the driver's preferred size
    double sampleRate = 0;           // 0: keep the driver's rate
    double frequency = 1000.0;       // of the sine on the outputs, Hz
    double amplitude = 0.5;          // of the sine, 0..1 of full scale
    bool infoOnly = false;           // print what the driver answers, do not stream
    bool roundTrip = false;          // measure the round trip through the loopback cable
    uint32_t loopbackDelayUs = 0;    // host build: the cable's own delay
    OutputReadyMode outputReady = OutputReadyMode::Once;
    uint32_t blockMs = 0;            // block this long in one bufferSwitch
    uint32_t blockAt = 5;            // ... the one with this number (0-based)
    bool stopInBlock = false;        // call stop while that bufferSwitch blocks
    bool outOfOrder = false;         // call methods out of order before streaming
    uint32_t reinit = 0;             // init/exit cycles before streaming
    double clockScale = 0;           // host build: > 0 runs the simulated clock this much faster
    bool manualClock = false;        // host build: the host moves the simulated clock itself
    uint32_t clockStepMs = 1000;     // ... in steps of at most this many ms
    bool simControl = false;         // host build: serve the simulated machine's control channel
};

struct ParseResult {
    bool ok = true;
    std::string error;
};

// Reads the command line (argv[0] excluded). "--name value" and
// "--name=value" are both accepted; an unknown option, a missing or
// malformed value or a value out of range is an error.
ParseResult parseOptions(const std::vector<std::string>& arguments, Options* out);
const char* usageText();
const char* outputReadyModeName(OutputReadyMode mode);

// Nearest-rank percentile of an ascending sequence: the smallest value with
// at least p percent of the values at or below it. NaN when empty.
double percentileOfSorted(const std::vector<double>& sorted, double percent);

struct IntervalSummary {
    size_t count = 0;
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
    double min = 0;
    double max = 0;
};

// The intervals between consecutive time stamps (any unit; the same unit
// comes back). Fewer than two stamps give a count of 0.
std::vector<double> intervalsOf(const std::vector<double>& stamps);
IntervalSummary summarize(std::vector<double> values);
// Intervals longer than `factor` times the ideal period: the gaps a stream
// restart leaves, as the host sees them.
size_t countGaps(const std::vector<double>& intervals, double idealPeriod, double factor);

// The switches a stream of `seconds` makes at `rate` with `bufferSize` frames.
double expectedSwitches(double seconds, double rate, int32_t bufferSize);

// A sine on every output channel, continuous from one buffer to the next.
class SineGenerator {
public:
    SineGenerator(double frequency, double sampleRate, double amplitude);
    // Writes `frames` samples (32-bit signed, full scale 2^31 - 1) to each of
    // the `count` buffers; the same sample goes to every channel.
    void fill(int32_t* const* buffers, size_t count, size_t frames);

private:
    double step_;
    double phase_ = 0;
    double scale_;
};

// The first sample at or above `threshold` in magnitude, or -1.
int64_t findImpulse(const int32_t* samples, size_t count, int32_t threshold);

// The round trip through a loopback: after `settle` silent switches one
// full-scale impulse goes out at the start of a buffer; the first input
// sample of at least half scale after it is its return. Each switch both
// writes the outputs and reads the inputs of that same switch. Used from the
// stream thread (onSwitch) while another thread starts it and reads the
// result.
class RoundTripMeter {
public:
    static constexpr int32_t ImpulseValue = 0x7FFFFFFF;
    static constexpr int32_t Threshold = 0x40000000;

    // Arms the meter: `settle` silent switches, then the impulse; no answer
    // within `timeout` switches after it ends the measurement without one.
    void arm(uint32_t settle, uint32_t timeout);
    bool active() const { return state_.load() == Settling || state_.load() == Waiting; }
    bool finished() const { return state_.load() == Found || state_.load() == TimedOut; }
    // Frames from the impulse's output frame to its input frame, -1 without one.
    int64_t roundTripFrames() const { return state_.load() == Found ? frames_ : -1; }

    // Per switch while active: writes silence (or the impulse) to the
    // outputs and scans the inputs.
    void onSwitch(int32_t* const* outputs, size_t outputCount, const int32_t* const* inputs, size_t inputCount,
                  size_t frames);

private:
    enum State { Idle, Settling, Waiting, Found, TimedOut };
    std::atomic<int> state_{Idle};
    uint32_t settle_ = 0;
    uint32_t timeout_ = 0;
    uint64_t switchesSinceImpulse_ = 0;
    int64_t frames_ = -1;
};

} // namespace asio_host
