// The test ASIO host's own logic: options, statistics, sine and impulse.
#include "host_logic.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace asio_host {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The defaults quoted here repeat the initial values in Options, and the option names repeat those
// in parseOptions; a change in one place has to be made in the other.
const char* const kUsage =
    "Usage: asio_host [OPTIONS]\n"
    "\n"
    "A test ASIO host. It loads an ASIO driver as a host program does, prints\n"
    "what the driver answers, streams for a while with a sine on every output\n"
    "and reports the buffer switches it saw. Every result is a line\n"
    "\"key: value\"; the last line is \"result: ok\" or \"result: fail\".\n"
    "\n"
    "Finding the driver:\n"
    "  --driver NAME          the driver's name under HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\n"
    "                         (default: \"Corvane ASIO TESSARIL\" in 32-bit builds,\n"
    "                         \"CorvaneAsioPardolin\" in 64-bit ones; on Linux the\n"
    "                         name the module registers)\n"
    "  --list                 list the registered ASIO drivers and exit\n"
    "  --module PATH          Linux build: the driver's shared library; it is\n"
    "                         registered on the simulated machine, which comes from\n"
    "                         $TESSARIL_SIM_MACHINE (see simctl --help)\n"
    "  --flavour 32|64        Linux build: the driver's flavour (default: 64 when\n"
    "                         the module's file name holds \"64\", else 32)\n"
    "\n"
    "Streaming:\n"
    "  --info                 print what the driver answers, do not stream\n"
    "  --seconds S            stream for S seconds of machine time (default 1)\n"
    "  --buffer-size N        frames per buffer (default: the driver's preferred)\n"
    "  --rate HZ              setSampleRate before streaming (default: keep)\n"
    "  --frequency HZ         the sine's frequency (default 1000)\n"
    "  --amplitude A          the sine's amplitude, 0..1 of full scale (default 0.5)\n"
    "  --round-trip           after streaming, send an impulse out and time its\n"
    "                         return on the inputs; the Linux build connects the\n"
    "                         simulated device's loopback cable only meanwhile\n"
    "  --loopback-delay-us U  Linux build: the cable's own delay (default 0)\n"
    "  --clock-scale F        Linux build: the simulated clock runs F times as\n"
    "                         fast as real time (an hour in 3600/F seconds)\n"
    "  --manual-clock         Linux build: the simulated clock stands still but for\n"
    "                         the host's steps; each step waits until every other\n"
    "                         thread is idle, then moves the clock to the next\n"
    "                         moment something is due, so a run is the same on any\n"
    "                         machine\n"
    "  --clock-step-ms N      the manual clock's longest step (default 1000)\n"
    "  --sim-control          Linux build: serve the simulated machine's control\n"
    "                         channel, so simctl can change it while streaming\n"
    "\n"
    "Misbehaving as hosts do:\n"
    "  --output-ready MODE    once (default): outputReady once inside bufferSwitch;\n"
    "                         twice: twice inside it; thread: from another thread;\n"
    "                         never: not at all\n"
    "  --block MS             block MS ms inside one bufferSwitch\n"
    "  --block-at N           ... the bufferSwitch with number N, from 0 (default 5)\n"
    "  --stop-in-block        call stop while that bufferSwitch blocks\n"
    "  --out-of-order         call methods out of order before streaming: before\n"
    "                         init, start before createBuffers, stop before start,\n"
    "                         disposeBuffers twice, outputReady outside a switch\n"
    "  --reinit N             N cycles of load, init, init again, createBuffers,\n"
    "                         start, stop, disposeBuffers, release before streaming\n"
    "\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 when every step answered as a working driver answers,\n"
    "1 when one did not, 2 for a wrong command line.\n";

// strtod reports overflow through errno but does not clear it, hence the reset. The end pointer
// catches trailing text such as "48k", and isfinite turns away "inf" and "nan", which strtod
// accepts. *out is written only on success.
bool parseDouble(const std::string& text, double* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// A leading minus is refused because strtoull would accept it and wrap: "-1" would become
// 18446744073709551615. Base 10 makes "0x10" stop at the x and fail.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

const char* usageText() { return kUsage; }

const char* outputReadyModeName(OutputReadyMode mode)
{
    switch (mode) {
    case OutputReadyMode::Once: return "once";
    case OutputReadyMode::Twice: return "twice";
    case OutputReadyMode::Thread: return "thread";
    case OutputReadyMode::Never: return "never";
    }
    return "?";
}

// Options are gathered in a local copy, so *out stays untouched when the command line is wrong. An
// option given twice keeps its last value.
ParseResult parseOptions(const std::vector<std::string>& arguments, Options* out)
{
    Options o;
    auto fail = [](const std::string& why) { return ParseResult{false, why}; };
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        bool hasValue = false;
        if (name.compare(0, 2, "--") != 0)
            return fail("unexpected argument: " + name);
        // Only the first equals sign splits, so "--module=a=b" has the value "a=b". "--driver="
        // counts as having a value, an empty one, and does not take the next argument.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        // Flags take no value.
        bool* flag = name == "--help"            ? &o.help
                     : name == "--list"          ? &o.list
                     : name == "--info"          ? &o.infoOnly
                     : name == "--round-trip"    ? &o.roundTrip
                     : name == "--stop-in-block" ? &o.stopInBlock
                     : name == "--out-of-order"  ? &o.outOfOrder
                     : name == "--sim-control"   ? &o.simControl
                     : name == "--manual-clock"  ? &o.manualClock
                                                 : nullptr;
        if (flag != nullptr) {
            if (hasValue)
                return fail(name + " takes no value");
            *flag = true;
            continue;
        }
        // Checked before a value is fetched, so that a mistyped option is reported as unknown and
        // not as lacking a value. A new option with a value has to be added both here and to the
        // chain below: missing here it is refused at once, missing there it ends in the last else.
        static const char* const valueOptions[] = {
            "--module", "--driver", "--flavour", "--seconds", "--buffer-size", "--rate", "--frequency",
            "--amplitude", "--loopback-delay-us", "--output-ready", "--block", "--block-at", "--reinit",
            "--clock-step-ms", "--clock-scale"};
        if (std::find(std::begin(valueOptions), std::end(valueOptions), name) == std::end(valueOptions))
            return fail("unknown option: " + name);
        if (!hasValue) {
            if (i + 1 >= arguments.size())
                return fail(name + " needs a value");
            // The next argument is taken as it stands, even when it begins with two dashes.
            value = arguments[++i];
        }
        auto bad = [&] { return fail("bad value for " + name + ": \"" + value + "\""); };
        uint64_t u = 0;
        double d = 0;
        if (name == "--module") {
            if (value.empty())
                return bad();
            o.module = value;
        } else if (name == "--driver") {
            if (value.empty() || value.size() > 255)
                return bad();
            o.driverName = value;
        } else if (name == "--flavour") {
            if (value != "32" && value != "64")
                return bad();
            o.flavour = value == "32" ? 32 : 64;
        } else if (name == "--seconds") {
            if (!parseDouble(value, &d) || d < 0 || d > 1e6)
                return bad();
            o.seconds = d;
        } else if (name == "--buffer-size") {
            // The maximum is the largest int32_t, so the cast below cannot overflow. 0 is refused
            // because Options uses it for the driver's preferred size.
            if (!parseUnsigned(value, 0x7FFFFFFF, &u) || u == 0)
                return bad();
            o.bufferSize = static_cast<int32_t>(u);
        } else if (name == "--rate") {
            if (!parseDouble(value, &d) || d <= 0)
                return bad();
            o.sampleRate = d;
        } else if (name == "--frequency") {
            if (!parseDouble(value, &d) || d <= 0)
                return bad();
            o.frequency = d;
        } else if (name == "--amplitude") {
            if (!parseDouble(value, &d) || d < 0 || d > 1)
                return bad();
            o.amplitude = d;
        } else if (name == "--loopback-delay-us") {
            if (!parseUnsigned(value, 10000000, &u))
                return bad();
            o.loopbackDelayUs = static_cast<uint32_t>(u);
        } else if (name == "--output-ready") {
            if (value == "once")
                o.outputReady = OutputReadyMode::Once;
            else if (value == "twice")
                o.outputReady = OutputReadyMode::Twice;
            else if (value == "thread")
                o.outputReady = OutputReadyMode::Thread;
            else if (value == "never")
                o.outputReady = OutputReadyMode::Never;
            else
                return bad();
        } else if (name == "--block") {
            if (!parseUnsigned(value, 600000, &u))
                return bad();
            o.blockMs = static_cast<uint32_t>(u);
        } else if (name == "--block-at") {
            if (!parseUnsigned(value, 0xFFFFFFFF, &u))
                return bad();
            o.blockAt = static_cast<uint32_t>(u);
        } else if (name == "--reinit") {
            if (!parseUnsigned(value, 10000, &u))
                return bad();
            o.reinit = static_cast<uint32_t>(u);
        } else if (name == "--clock-step-ms") {
            // A step of 0 would put stepClock's limit at the present time, and the clock would
            // never move.
            if (!parseUnsigned(value, 3600000, &u) || u == 0)
                return bad();
            o.clockStepMs = static_cast<uint32_t>(u);
        } else if (name == "--clock-scale") {
            if (!parseDouble(value, &d) || d <= 0 || d > 10000)
                return bad();
            o.clockScale = d;
        } else {
            return fail("unknown option: " + name);
        }
    }
    // Checked after the loop, so the order of the options does not matter. "--block 0" fails here
    // as well, because there would be no block to stop in.
    if (o.stopInBlock && o.blockMs == 0)
        return fail("--stop-in-block needs --block");
    // A scale above 0 proves that the option was given, since its default is 0 and the parser
    // refuses 0.
    if (o.manualClock && o.clockScale > 0)
        return fail("--manual-clock and --clock-scale exclude each other");
    *out = o;
    return {};
}

double percentileOfSorted(const std::vector<double>& sorted, double percent)
{
    if (sorted.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // The rank counts from 1. With 10 values, 50 percent gives rank 5 and index 4, and 99 percent
    // gives ceil(9.9) = 10 and index 9. A percentage of 0 gives the smallest value, and the clamp
    // below holds one above 100 to the largest.
    double rank = std::ceil(percent / 100.0 * static_cast<double>(sorted.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

std::vector<double> intervalsOf(const std::vector<double>& stamps)
{
    std::vector<double> out;
    for (size_t i = 1; i < stamps.size(); ++i)
        out.push_back(stamps[i] - stamps[i - 1]);
    return out;
}

// Taken by value because it is sorted here. An empty input returns all zeros, which avoids the
// division by zero and the NaN percentiles. For 10, 10, 10, 40 the mean is 17.5, p50 is 10 (rank
// 2) and p99 is 40 (rank 4).
IntervalSummary summarize(std::vector<double> values)
{
    IntervalSummary s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.count = values.size();
    double sum = 0;
    for (double v : values)
        sum += v;
    s.mean = sum / static_cast<double>(values.size());
    s.p50 = percentileOfSorted(values, 50);
    s.p99 = percentileOfSorted(values, 99);
    s.min = values.front();
    s.max = values.back();
    return s;
}

// The comparison is strict: with an ideal period of 10 and a factor of 1.5, an interval of 15 is
// no gap but 15.1 is one.
size_t countGaps(const std::vector<double>& intervals, double idealPeriod, double factor)
{
    return static_cast<size_t>(std::count_if(intervals.begin(), intervals.end(),
                                             [&](double v) { return v > idealPeriod * factor; }));
}

// The fraction is kept: 1 second at 48000 Hz with 512 frames gives 93.75. A size of 0 or less
// gives 0 instead of a division by zero.
double expectedSwitches(double seconds, double rate, int32_t bufferSize)
{
    if (bufferSize <= 0)
        return 0;
    return seconds * rate / bufferSize;
}

// The step is the phase advance per frame: 1000 Hz at 48000 Hz is a 48th of a turn. Without a
// valid rate it is 0, the phase stays at 0 and the output is silence. Scaling by 2^31 - 1 lets an
// amplitude of 1 peak at the largest int32_t without overflow.
SineGenerator::SineGenerator(double frequency, double sampleRate, double amplitude)
    : step_(sampleRate > 0 ? kTwoPi * frequency / sampleRate : 0), scale_(amplitude * 2147483647.0)
{
}

// The phase outlives the call, so the next buffer goes on where this one ended. It advances once
// per frame, not per channel, and null buffers are skipped.
void SineGenerator::fill(int32_t* const* buffers, size_t count, size_t frames)
{
    for (size_t f = 0; f < frames; ++f) {
        int32_t v = static_cast<int32_t>(std::lround(std::sin(phase_) * scale_));
        for (size_t c = 0; c < count; ++c)
            if (buffers[c] != nullptr)
                buffers[c][f] = v;
        phase_ += step_;
        // Keeps the phase small, so that sin stays precise over a long stream. A single
        // subtraction is enough as long as the frequency does not exceed the sample rate.
        if (phase_ >= kTwoPi)
            phase_ -= kTwoPi;
    }
}

int64_t findImpulse(const int32_t* samples, size_t count, int32_t threshold)
{
    for (size_t i = 0; i < count; ++i) {
        // Widened first, because the magnitude of the smallest int32_t does not fit in 32 bits.
        int64_t v = samples[i];
        if ((v < 0 ? -v : v) >= threshold)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// The state is stored last, so a stream thread that sees Settling also sees the fields set before
// it. onSwitch changes these fields while a measurement is active, so arm belongs before one or
// after it has finished.
void RoundTripMeter::arm(uint32_t settle, uint32_t timeout)
{
    settle_ = settle;
    timeout_ = timeout;
    switchesSinceImpulse_ = 0;
    frames_ = -1;
    state_.store(Settling);
}

void RoundTripMeter::onSwitch(int32_t* const* outputs, size_t outputCount, const int32_t* const* inputs,
                              size_t inputCount, size_t frames)
{
    int state = state_.load();
    // When no measurement is running, the outputs keep whatever the caller has put there.
    if (state != Settling && state != Waiting)
        return;
    // Every switch has to overwrite its outputs, because ASIO buffers are used in turn: an old
    // sine, or the impulse itself, would otherwise be played again.
    for (size_t c = 0; c < outputCount; ++c)
        if (outputs[c] != nullptr)
            for (size_t f = 0; f < frames; ++f)
                outputs[c][f] = 0;
    if (state == Settling) {
        // With a settle of 2, the first two switches are silent and the third carries the impulse.
        if (settle_ > 0) {
            --settle_;
            return;
        }
        for (size_t c = 0; c < outputCount; ++c)
            if (outputs[c] != nullptr)
                outputs[c][0] = ImpulseValue;
        state_.store(Waiting);
        return;   // this switch's inputs were recorded before the impulse left
    }
    ++switchesSinceImpulse_;
    int64_t first = -1;
    // Each channel is scanned and the earliest hit wins, so it does not matter which input the
    // cable returns on.
    for (size_t c = 0; c < inputCount; ++c) {
        if (inputs[c] == nullptr)
            continue;
        int64_t at = findImpulse(inputs[c], frames, Threshold);
        if (at >= 0 && (first < 0 || at < first))
            first = at;
    }
    if (first >= 0) {
        // The impulse left at frame 0 of its switch, so whole switches since then plus the index
        // give the distance: found at index 40 of the third switch after it, with 256 frames each,
        // that is 3 * 256 + 40 = 808. This needs the same frame count in every switch. frames_ is
        // written before Found is stored, so a reader that sees Found gets the finished value.
        frames_ = static_cast<int64_t>(switchesSinceImpulse_ * frames) + first;
        state_.store(Found);
    } else if (switchesSinceImpulse_ >= timeout_) {
        // Reached only after this switch's inputs were scanned, so with a timeout of 4 an impulse
        // in the fourth switch still counts. frames_ keeps the -1 that arm gave it.
        state_.store(TimedOut);
    }
}

} // namespace asio_host
