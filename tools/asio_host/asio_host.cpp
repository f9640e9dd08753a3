// asio_host: a small test ASIO host. It loads a driver as host programs do,
// prints its answers, streams with a sine on the outputs and reports what it
// saw, as "key: value" lines (see --help).
#include "call_check.h"
#include "driver_loader.h"
#include "host_logic.h"

#include "platform/winapi.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace asio_host {
// The definition behind the extern in call_check.h. noteStack() raises it from whichever thread
// makes a driver call, and run() prints the totals last. Where ASIO_CALL expands to the bare
// expression, both counts stay zero.
CallCounters callCounters;
}

using namespace asio_host;

namespace {

// asioMessage selectors a host answers.
constexpr int32_t kSelectorSupported = 1;
constexpr int32_t kEngineVersion = 2;
constexpr int32_t kBufferSizeChange = 4;
constexpr int32_t kResyncRequest = 5;
constexpr int32_t kLatenciesChanged = 6;

// ---------------------------------------------------------------- output

void put(const std::string& key, const std::string& value) { std::printf("%s: %s\n", key.c_str(), value.c_str()); }
void put(const std::string& key, int64_t value) { std::printf("%s: %" PRId64 "\n", key.c_str(), value); }
void putMs(const std::string& key, double value) { std::printf("%s: %.3f\n", key.c_str(), value); }

// A code without a name here prints as its decimal number, so an unusual answer still reaches the
// output.
std::string resultName(ASIOError e)
{
    switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return std::to_string(e);
    }
}

// Filled by the main thread only, so it needs no lock. Whether it is empty at the end of run()
// decides both the "result" line and the exit code.
std::vector<std::string> failures;
// Records the reason and prints it at once, so the line stands next to the step that failed. It
// does not end the run: callers go on or return by themselves.
void fail(const std::string& why)
{
    failures.push_back(why);
    put("failure", why);
}

// Machine time in microseconds (the performance counter; on the Linux build
// the simulated clock).
double nowUs()
{
    // Read once, on the first call. The initialisation of a function static is thread-safe, which
    // matters because the stream thread and the main thread both come here.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // The conversion to double comes before the multiplication, so large counter values cannot
    // overflow 64 bits. With 10,000,000 ticks a second, a count of 25,000,000 gives 2,500,000 µs.
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

uint32_t clockStep = 1000;   // ms, the manual clock's longest step

// Sleeps until `us` of machine time have passed or `done` says so, looking
// every `pollMs` ms of machine time.
template <typename Done> void waitMachineTime(double us, Done done, uint32_t pollMs = 5)
{
    // The end is fixed once, so sleeping too long in one round does not add up over the rounds.
    // Nothing tells the caller whether `done` or the time ended the wait; it has to look at its
    // own condition afterwards.
    double end = nowUs() + us;
    for (double now = nowUs(); now < end && !done(); now = nowUs()) {
        // A manual clock moves by being stepped, so sleeping would not bring the end nearer.
        // Otherwise the sleep is the time left, held between 1 ms and pollMs: with pollMs 5, 2300
        // µs left sleeps 2 ms, and 400 µs left sleeps 1 ms instead of spinning.
        if (clockIsManual())
            stepClock(clockStep);
        else
            Sleep(static_cast<DWORD>(std::min<double>(pollMs, std::max(1.0, (end - now) / 1000))));
    }
}

// ---------------------------------------------------------------- stream

// What the callbacks share with the main thread. The callbacks run on the
// driver's stream thread; the main thread reads the records after stop.
struct Stream {
    // Borrowed. The function that created the driver releases it, after the stream has been
    // stopped.
    IASIO* driver = nullptr;
    int32_t bufferSize = 0;
    double rate = 0;
    std::vector<int32_t*> outputs;
    std::vector<int32_t*> inputs;
    OutputReadyMode mode = OutputReadyMode::Once;
    // reinitCycles() streams with this default and with OutputReadyMode::Once; run() replaces both
    // from the options and the driver's rate.
    SineGenerator sine{1000, 44100, 0.5};
    RoundTripMeter meter;

    // Counts finished switches: onBufferSwitch() raises it as its last act. The main thread polls
    // it while the stream runs, hence the atomic.
    std::atomic<uint64_t> switches{0};
    // onBufferSwitch() appends only while there is capacity left, so the stream thread never
    // allocates here. Switches past the reserved room are still counted but leave no stamp.
    std::vector<double> stamps;   // machine time of each bufferSwitch, µs (reserved up front)
    // -1 until the first switch, which therefore has no predecessor to alternate with.
    int32_t lastIndex = -1;
    uint64_t indexErrors = 0;
    uint64_t directProcessErrors = 0;
    bool havePosition = false;
    uint64_t firstPosition = 0, lastPosition = 0;
    uint64_t firstStampNs = 0, lastStampNs = 0;
    uint64_t positionIrregular = 0;
    uint64_t stampBackwards = 0;
    uint64_t positionFailures = 0;
    // 64 bits wide because the magnitude of the lowest 32-bit sample, 2147483648, does not fit in
    // int32_t.
    int64_t inputPeak = 0;

    // Atomic because in Thread mode the helper thread raises these, not the stream thread.
    std::atomic<uint64_t> outputReadyCalls{0}, outputReadyOk{0}, outputReadyNotPresent{0}, outputReadyOther{0};
    std::atomic<uint64_t> resetRequests{0}, resyncRequests{0}, bufferSizeChanges{0}, latencyChanges{0},
        otherMessages{0}, rateChanges{0}, timeInfoCalls{0};

    // The zero-based number of the switch to hold up. It has no effect while blockMs is 0.
    uint32_t blockAt = 0;
    uint32_t blockMs = 0;
    HANDLE blockStarted = nullptr;
    HANDLE wake = nullptr;   // --output-ready thread: one signal per switch
    // Set by run() after stop; outputReadyThread() leaves its loop when it sees it.
    std::atomic<bool> quit{false};
};
// The stream the callbacks report to; the driver's UI thread may also call
// asioMessage, so it is read atomically.
std::atomic<Stream*> current{nullptr};

// Runs on the stream thread in the Once and Twice modes and on the helper thread in Thread mode.
// Each answer lands in exactly one of ok, not-present or other, so those three add up to the calls
// once the threads are done.
void callOutputReady(Stream& s)
{
    ASIOError e = ASIO_CALL("outputReady", s.driver->outputReady());
    s.outputReadyCalls.fetch_add(1);
    (e == ASE_OK ? s.outputReadyOk : e == ASE_NotPresent ? s.outputReadyNotPresent : s.outputReadyOther).fetch_add(1);
}

// Widens before shifting, since shifting a 32-bit value by 32 is undefined. hi 1 and lo 2 give
// 4294967298.
uint64_t joined(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

// Does one switch in a fixed order: check the index, ask for the position, scan the inputs, write
// the outputs, block if told to, signal outputReady, then count the switch. The outputs must be
// written before outputReady, which tells the driver that they are. Without a current stream it
// returns at once and touches no buffers.
void onBufferSwitch(int32_t index, ASIOBool directProcess)
{
    Stream* sp = current.load();
    if (sp == nullptr)
        return;
    Stream& s = *sp;
    // Taken before any other work, so the time spent in driver calls and in filling the buffers
    // does not shift the stamp.
    double t = nowUs();
    // The count goes up only at the end, so here it is the zero-based number of this switch.
    uint64_t n = s.switches.load();
    if (s.stamps.size() < s.stamps.capacity())
        s.stamps.push_back(t);
    // The half must flip each time: after 0 only 1 is right, after 1 only 0.
    if (s.lastIndex >= 0 && index != (s.lastIndex ^ 1))
        ++s.indexErrors;
    // An index out of range can count twice. After 1, an index of 2 fails the alternation test (0
    // was due) and this one; it is then kept as 2 & 1 = 0, so the next switch is expected to bring
    // 1.
    if (index != 0 && index != 1)
        ++s.indexErrors;
    s.lastIndex = index & 1;
    if (directProcess != ASIOTrue)
        ++s.directProcessErrors;

    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    if (ASIO_CALL("getSamplePosition", s.driver->getSamplePosition(&position, &stamp)) == ASE_OK) {
        uint64_t p = joined(position.hi, position.lo), ns = joined(stamp.hi, stamp.lo);
        // The first good answer only sets the starting point, so a driver may begin at any
        // position.
        if (!s.havePosition) {
            s.firstPosition = p;
            s.firstStampNs = ns;
            s.havePosition = true;
        } else {
            // Each position must lie one buffer after the last good one: with 256 frames, 1024 is
            // followed by 1280. A failed query leaves lastPosition alone, so the next good answer
            // is two buffers on and counts as irregular too.
            if (p != s.lastPosition + static_cast<uint64_t>(s.bufferSize))
                ++s.positionIrregular;
            if (ns < s.lastStampNs)
                ++s.stampBackwards;
        }
        s.lastPosition = p;
        s.lastStampNs = ns;
    } else {
        ++s.positionFailures;
    }

    size_t frames = static_cast<size_t>(s.bufferSize);
    for (const int32_t* in : s.inputs)
        for (size_t f = 0; f < frames; ++f) {
            // Widened before the sign is turned, because negating the lowest int32_t value would
            // overflow.
            int64_t v = in[f];
            s.inputPeak = std::max(s.inputPeak, v < 0 ? -v : v);
        }
    // While a round trip is being measured the meter owns the outputs. The sine would otherwise
    // cover the impulse it looks for in the inputs.
    if (s.meter.active())
        s.meter.onSwitch(s.outputs.data(), s.outputs.size(), s.inputs.data(), s.inputs.size(), frames);
    else
        s.sine.fill(s.outputs.data(), s.outputs.size(), frames);

    // Happens on one switch only. The event is set before the sleep so that run() can call stop
    // while this callback is still inside, with outputReady not yet called and the switch not yet
    // counted.
    if (s.blockMs > 0 && n == s.blockAt) {
        SetEvent(s.blockStarted);
        Sleep(s.blockMs);
    }
    switch (s.mode) {
    case OutputReadyMode::Once: callOutputReady(s); break;
    case OutputReadyMode::Twice:
        callOutputReady(s);
        callOutputReady(s);
        break;
    // The event resets itself and holds one signal at most. If two switches pass before the helper
    // wakes, it makes a single call, so output_ready.calls can be lower than the number of
    // switches.
    case OutputReadyMode::Thread: SetEvent(s.wake); break;
    case OutputReadyMode::Never: break;
    }
    // Last on purpose: once the main thread sees a count of 1, the first switch has filled its
    // buffers and gone through the outputReady step.
    s.switches.fetch_add(1);
}

void onSampleRateDidChange(ASIOSampleRate)
{
    if (Stream* s = current.load())
        s->rateChanges.fetch_add(1);
}

// Requests are counted, not acted on: the stream goes on as it was. The answers are the same with
// no current stream; only the counting is left out. Selectors not listed get 0, among them the one
// by which ASIO drivers ask for time-info callbacks, so timeInfoCalls shows a driver that uses
// them regardless.
int32_t onAsioMessage(int32_t selector, int32_t value, void*, double*)
{
    Stream* s = current.load();
    switch (selector) {
    case kSelectorSupported:
        return value == kAsioResetRequest || value == kResyncRequest || value == kLatenciesChanged
                       || value == kBufferSizeChange || value == kEngineVersion
                   ? 1
                   : 0;
    case kEngineVersion: return 2;
    case kAsioResetRequest:
        if (s != nullptr)
            s->resetRequests.fetch_add(1);
        return 1;
    case kResyncRequest:
        if (s != nullptr)
            s->resyncRequests.fetch_add(1);
        return 1;
    case kBufferSizeChange:
        if (s != nullptr)
            s->bufferSizeChanges.fetch_add(1);
        return 0;
    case kLatenciesChanged:
        if (s != nullptr)
            s->latencyChanges.fetch_add(1);
        return 1;
    default:
        if (s != nullptr)
            s->otherMessages.fetch_add(1);
        return 0;
    }
}

// Counts the call and then takes the ordinary path, so a driver that uses this entry goes through
// the same checks and gets the same audio.
ASIOTime* onBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess)
{
    if (Stream* s = current.load())
        s->timeInfoCalls.fetch_add(1);
    onBufferSwitch(index, directProcess);
    return params;
}

// Kept at file scope because the driver is given its address in createBuffers and calls through it
// for as long as the buffers live. One table serves all streams; `current` decides which of them
// gets the report.
ASIOCallbacks callbacks = {onBufferSwitch, onSampleRateDidChange, onAsioMessage, onBufferSwitchTimeInfo};

DWORD WINAPI outputReadyThread(LPVOID parameter)
{
    Stream& s = *static_cast<Stream*>(parameter);
    while (!s.quit.load()) {
        // The 50 ms limit lets the loop look at quit even when no switch comes. The second look at
        // quit matters because run() also sets the event to end the thread, and that wake-up must
        // not become an outputReady call after stop.
        if (WaitForSingleObject(s.wake, 50) == WAIT_OBJECT_0 && !s.quit.load())
            callOutputReady(s);
    }
    return 0;
}

// ---------------------------------------------------------------- driver steps

struct Channels {
    int32_t inputs = 0;
    int32_t outputs = 0;
};

Channels queryChannels(IASIO* d)
{
    // The result is not looked at. The counts start at zero, so a driver that fails without
    // writing them is treated as having no channels.
    Channels c;
    ASIO_CALL("getChannels", d->getChannels(&c.inputs, &c.outputs));
    return c;
}

// createBuffers for every channel; fills the stream's buffer lists.
ASIOError createAllBuffers(IASIO* d, const Channels& c, int32_t bufferSize, Stream& s,
                           std::vector<ASIOBufferInfo>* infos)
{
    // Inputs come first, then outputs, each numbered from 0 within its own direction: two inputs
    // and one output give input 0, input 1, output 0. Clearing first lets callers pass the same
    // vector again.
    infos->clear();
    for (int32_t i = 0; i < c.inputs; ++i)
        infos->push_back({ASIOTrue, i, {nullptr, nullptr}});
    for (int32_t i = 0; i < c.outputs; ++i)
        infos->push_back({ASIOFalse, i, {nullptr, nullptr}});
    ASIOError e = ASIO_CALL("createBuffers", d->createBuffers(infos->data(), static_cast<int32_t>(infos->size()),
                                                              bufferSize, &callbacks));
    // Emptied on failure as well, so no pointers from an earlier createBuffers stay behind.
    s.inputs.clear();
    s.outputs.clear();
    if (e == ASE_OK)
        for (const ASIOBufferInfo& info : *infos)
            (info.isInput == ASIOTrue ? s.inputs : s.outputs).push_back(static_cast<int32_t*>(info.buffers[0]));
    return e;
}

// Reports without judging: a refused query is printed and the next one follows, and nothing here
// calls fail(). It also runs after a failed init. The variables start at zero, so a query that
// writes nothing prints zeros or empty text.
void printInfo(IASIO* d)
{
    char name[128] = {};
    ASIO_CALL_VOID("getDriverName", d->getDriverName(name));
    put("driver.name", name);
    put("driver.version", ASIO_CALL("getDriverVersion", d->getDriverVersion()));
    char message[256] = {};
    ASIO_CALL_VOID("getErrorMessage", d->getErrorMessage(message));
    put("driver.error_message", message);

    Channels c = queryChannels(d);
    put("channels.inputs", c.inputs);
    put("channels.outputs", c.outputs);
    for (int dir = 0; dir < 2; ++dir) {
        int32_t count = dir == 0 ? c.inputs : c.outputs;
        const char* prefix = dir == 0 ? "input" : "output";
        for (int32_t i = 0; i < count; ++i) {
            ASIOChannelInfo info{};
            info.channel = i;
            info.isInput = dir == 0 ? ASIOTrue : ASIOFalse;
            ASIOError e = ASIO_CALL("getChannelInfo", d->getChannelInfo(&info));
            std::string key = std::string(prefix) + "." + std::to_string(i);
            if (e != ASE_OK) {
                put(key + ".result", resultName(e));
                continue;
            }
            // Forces an end on the text, since a driver that fills the whole field would make the
            // printing run past it.
            info.name[sizeof info.name - 1] = '\0';
            put(key + ".name", info.name);
            put(key + ".type", info.type);
            put(key + ".group", info.channelGroup);
            put(key + ".active", info.isActive);
        }
    }

    int32_t in = 0, out = 0;
    ASIOError e = ASIO_CALL("getLatencies", d->getLatencies(&in, &out));
    put("latency.result", resultName(e));
    put("latency.input", in);
    put("latency.output", out);

    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = ASIO_CALL("getBufferSize", d->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    put("buffer.result", resultName(e));
    put("buffer.min", minSize);
    put("buffer.max", maxSize);
    put("buffer.preferred", preferred);
    put("buffer.granularity", granularity);

    ASIOSampleRate rate = 0;
    e = ASIO_CALL("getSampleRate", d->getSampleRate(&rate));
    put("rate.result", resultName(e));
    putMs("rate.current", rate);
    std::string supported;
    for (double r : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0,
                     192000.0})
        if (ASIO_CALL("canSampleRate", d->canSampleRate(r)) == ASE_OK)
            supported += (supported.empty() ? "" : " ") + std::to_string(static_cast<int>(r));
    put("rate.supported", supported.empty() ? "none" : supported);

    ASIOClockSource clocks[8] = {};
    // Goes in as the room in the array and comes back as the driver's own count. That count is
    // printed as given, so the loop below also stops at 8 in case it is larger.
    int32_t count = 8;
    e = ASIO_CALL("getClockSources", d->getClockSources(clocks, &count));
    put("clocks.result", resultName(e));
    put("clocks.count", count);
    for (int32_t i = 0; e == ASE_OK && i < count && i < 8; ++i) {
        clocks[i].name[sizeof clocks[i].name - 1] = '\0';
        std::string key = "clock." + std::to_string(i);
        put(key + ".name", clocks[i].name);
        put(key + ".index", clocks[i].index);
        put(key + ".current", clocks[i].isCurrentSource);
    }
    put("clock.set_result", resultName(ASIO_CALL("setClockSource", d->setClockSource(0))));
}

// One call of an out-of-order sequence: its result against the one a working
// driver gives.
void misorder(const std::string& step, ASIOError got, ASIOError want)
{
    // Printed whether right or wrong; only a difference adds a failure, and the sequence goes on
    // either way.
    put("misorder." + step, resultName(got));
    if (got != want)
        fail("misorder." + step + " answered " + resultName(got) + ", expected " + resultName(want));
}

// Has to run between createDriver() and the first init. The calls that need a working driver are
// expected to be refused, while stop and disposeBuffers, with nothing to undo, are expected to
// succeed.
void callsBeforeInit(IASIO* d)
{
    misorder("start_before_init", ASIO_CALL("start", d->start()), ASE_NotPresent);
    misorder("stop_before_init", ASIO_CALL("stop", d->stop()), ASE_OK);
    misorder("dispose_before_init", ASIO_CALL("disposeBuffers", d->disposeBuffers()), ASE_OK);
    misorder("output_ready_before_init", ASIO_CALL("outputReady", d->outputReady()), ASE_NotPresent);
    misorder("future_before_init", ASIO_CALL("future", d->future(0, nullptr)), ASE_NotPresent);
    misorder("set_clock_before_init", ASIO_CALL("setClockSource", d->setClockSource(0)), ASE_OK);
}

void callsAfterInit(IASIO* d, const Channels& c, int32_t bufferSize)
{
    misorder("start_before_buffers", ASIO_CALL("start", d->start()), ASE_NotPresent);
    misorder("stop_before_start", ASIO_CALL("stop", d->stop()), ASE_OK);
    // Never becomes `current`, so a callback arriving during this sequence finds no stream and
    // returns.
    Stream scratch;
    std::vector<ASIOBufferInfo> infos;
    misorder("create_buffers_first", createAllBuffers(d, c, bufferSize, scratch, &infos), ASE_OK);
    // Asks again without disposing first, which is expected to succeed and replace the buffers.
    misorder("create_buffers_again", createAllBuffers(d, c, bufferSize, scratch, &infos), ASE_OK);
    misorder("output_ready_outside_switch", ASIO_CALL("outputReady", d->outputReady()), ASE_NotPresent);
    misorder("dispose_first", ASIO_CALL("disposeBuffers", d->disposeBuffers()), ASE_OK);
    misorder("dispose_again", ASIO_CALL("disposeBuffers", d->disposeBuffers()), ASE_OK);
    // The sequence has to end with no buffers held, because run() creates its own afterwards on
    // the same driver. This start checks that the driver really has let go of them.
    misorder("start_after_dispose", ASIO_CALL("start", d->start()), ASE_NotPresent);
    // init answers with an ASIOBool, where true means success, so it cannot go through misorder(),
    // which compares ASIOError codes.
    ASIOBool again = ASIO_CALL("init", d->init(nullptr));
    put("misorder.init_again", again);
    if (again != ASIOTrue)
        fail("a second init answered " + std::to_string(again));
}

int32_t chooseBufferSize(IASIO* d, const Options& o)
{
    // A size from the options is taken as it is, without a look at the driver's limits; a refusal
    // then shows in the createBuffers result. With no option and no positive preferred size, 256
    // is used.
    if (o.bufferSize > 0)
        return o.bufferSize;
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASIO_CALL("getBufferSize", d->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    return preferred > 0 ? preferred : 256;
}

// Gives 0 when the driver writes no rate. Callers test for rate > 0 before they divide by it.
double currentRate(IASIO* d)
{
    ASIOSampleRate rate = 0;
    ASIO_CALL("getSampleRate", d->getSampleRate(&rate));
    return rate;
}

// Load, init twice, stream a few switches, stop, dispose, release.
void reinitCycles(const std::string& name, const Options& o)
{
    uint64_t switches = 0;
    uint32_t failed = 0;
    for (uint32_t cycle = 0; cycle < o.reinit; ++cycle) {
        IASIO* d = nullptr;
        std::string error;
        if (!createDriver(name, &d, &error)) {
            ++failed;
            put("reinit.error", error);
            continue;
        }
        std::string failedStep;
        // Keeps the first failing step only. The later steps run regardless, so each driver that
        // was created is also stopped, disposed and released before the next cycle.
        auto check = [&](bool good, const char* step) {
            if (!good && failedStep.empty())
                failedStep = step;
        };
        check(ASIO_CALL("init", d->init(nullptr)) == ASIOTrue, "init");
        check(ASIO_CALL("init", d->init(nullptr)) == ASIOTrue, "second init");
        Channels c = queryChannels(d);
        int32_t bufferSize = chooseBufferSize(d, o);
        Stream s;
        s.driver = d;
        s.bufferSize = bufferSize;
        s.stamps.reserve(4096);
        std::vector<ASIOBufferInfo> infos;
        // Set before createBuffers so that messages sent during it are counted, and cleared below
        // before `s` goes out of scope, since a later callback would otherwise use a dead Stream.
        current = &s;
        check(createAllBuffers(d, c, bufferSize, s, &infos) == ASE_OK, "createBuffers");
        check(ASIO_CALL("start", d->start()) == ASE_OK, "start");
        double rate = currentRate(d);
        // The wait is 20 periods but at least 200 ms. 1024 frames at 44100 Hz last about 23220 µs,
        // giving some 464 ms; 256 frames at 48000 Hz give 107 ms, so the 200 ms apply. With an
        // unknown rate, 100 ms a period make it 2 s. Four switches end the wait early, yet one is
        // enough to pass.
        double period = rate > 0 ? bufferSize * 1e6 / rate : 1e5;
        waitMachineTime(std::max(period * 20, 200000.0), [&] { return s.switches.load() >= 4; });
        check(s.switches.load() > 0, "bufferSwitch");
        check(ASIO_CALL("stop", d->stop()) == ASE_OK, "stop");
        check(ASIO_CALL("disposeBuffers", d->disposeBuffers()) == ASE_OK, "disposeBuffers");
        current = nullptr;
        switches += s.switches.load();
        bool ok = failedStep.empty();
        if (!ok)
            put("reinit." + std::to_string(cycle) + ".failed_at", failedStep);
        d->Release();
        if (!ok)
            ++failed;
    }
    put("reinit.cycles", o.reinit);
    put("reinit.failed", failed);
    put("reinit.switches", static_cast<int64_t>(switches));
    if (failed > 0)
        fail(std::to_string(failed) + " init/exit cycles failed");
}

// ---------------------------------------------------------------- the run

int run(const Options& o)
{
    std::string error;
    if (!prepareHost(o, &error)) {
        fail(error);
        put("result", "fail");
        return 1;
    }
    if (o.list) {
        auto names = registeredDrivers();
        put("drivers.count", static_cast<int64_t>(names.size()));
        for (size_t i = 0; i < names.size(); ++i)
            put("driver." + std::to_string(i), names[i]);
        finishHost();
        return 0;
    }
    // Must precede reinitCycles(), whose waits already step the clock by it.
    clockStep = o.clockStepMs;
    std::string name = o.driverName.empty() ? defaultDriverName() : o.driverName;
    put("host.stack_check", ASIO_HOST_STACK_CHECK ? "on" : "off");
    put("host.output_ready", outputReadyModeName(o.outputReady));
    put("driver.registry_name", name);

    // The cycles finish, each with its own driver instance released, before the instance for the
    // main run is created. Failed cycles make the final result "fail" but do not keep the main run
    // from happening.
    if (o.reinit > 0)
        reinitCycles(name, o);

    IASIO* d = nullptr;
    if (!createDriver(name, &d, &error)) {
        fail(error);
        put("result", "fail");
        finishHost();
        return 1;
    }
    if (o.outOfOrder)
        callsBeforeInit(d);
    ASIOBool initialised = ASIO_CALL("init", d->init(nullptr));
    put("init", initialised);
    // A failed init does not return: the driver's answers are still printed, streaming is skipped,
    // and the release and final report still follow.
    if (initialised != ASIOTrue)
        fail("init answered " + std::to_string(initialised));
    printInfo(d);
    Channels c = queryChannels(d);
    int32_t bufferSize = chooseBufferSize(d, o);
    if (o.outOfOrder)
        callsAfterInit(d, c, bufferSize);

    if (!o.infoOnly && initialised == ASIOTrue) {
        if (o.sampleRate > 0) {
            ASIOError e = ASIO_CALL("setSampleRate", d->setSampleRate(o.sampleRate));
            put("rate.set_result", resultName(e));
            if (e != ASE_OK)
                fail("setSampleRate answered " + resultName(e));
        }
        // Read back after the set, so the sine, the ideal interval and the expected count follow
        // the rate the driver says it runs at, not the one asked for.
        double rate = currentRate(d);
        putMs("stream.rate", rate);
        put("stream.buffer_size", bufferSize);

        Stream s;
        s.driver = d;
        s.bufferSize = bufferSize;
        s.rate = rate;
        s.mode = o.outputReady;
        s.sine = SineGenerator(o.frequency, rate, o.amplitude);
        s.blockAt = o.blockAt;
        s.blockMs = o.blockMs;
        // This event stays set once signalled, so the polling below cannot miss it. The wake event
        // after it resets itself, so that one signal releases the helper once.
        s.blockStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // 512 frames at 48000 Hz give about 10667 µs. Zero stands for an unknown rate, and the
        // waits below put a lower bound in its place.
        double ideal = rate > 0 ? bufferSize * 1e6 / rate : 0;   // µs
        double expected = expectedSwitches(o.seconds, rate, bufferSize);
        // Leaves room beyond the requested seconds for the start and the round trip: 1000 expected
        // switches reserve 5596 stamps.
        s.stamps.reserve(static_cast<size_t>(expected * 1.5) + 4096);
        std::vector<ASIOBufferInfo> infos;
        // Published before createBuffers and start, because the callbacks drop everything while
        // there is no current stream.
        current = &s;
        ASIOError e = createAllBuffers(d, c, bufferSize, s, &infos);
        put("create_buffers", resultName(e));
        if (e != ASE_OK)
            fail("createBuffers answered " + resultName(e));
        int32_t latencyIn = 0, latencyOut = 0;
        ASIO_CALL("getLatencies", d->getLatencies(&latencyIn, &latencyOut));
        put("stream.latency.input", latencyIn);
        put("stream.latency.output", latencyOut);

        HANDLE helper = nullptr;
        if (o.outputReady == OutputReadyMode::Thread)
            helper = CreateThread(nullptr, 0, outputReadyThread, &s, 0, nullptr);

        double started = nowUs();
        // Start is left out when createBuffers failed; the "start" line then repeats that error.
        e = e == ASE_OK ? ASIO_CALL("start", d->start()) : e;
        put("start", resultName(e));
        if (e != ASE_OK)
            fail("start answered " + resultName(e));
        // The pins the stream made at its start; later instances are restarts.
        waitMachineTime(std::max(ideal * 20, 500000.0), [&] { return s.switches.load() >= 1; });
        // The baseline for "restarts", taken after the first switch or the time limit. A negative
        // count means the number is not known.
        int64_t pinsMade = pinInstancesMade(), pinsOpen = pinInstancesOpen();

        double stopTook = 0;
        if (o.stopInBlock) {
            // Polls with a zero time-out instead of blocking on the event, since waitMachineTime()
            // has to keep stepping a manual clock for the stream to get this far. It gives up
            // after 60 s of machine time, and stop is called either way.
            waitMachineTime(60e6, [&] { return WaitForSingleObject(s.blockStarted, 0) == WAIT_OBJECT_0; });
            double t = nowUs();
            put("stop", resultName(ASIO_CALL("stop", d->stop())));
            stopTook = nowUs() - t;
        } else {
            // The time already spent waiting for the first switch is taken off: 5 s asked with 0.3
            // s gone leaves 4.7 s. Nothing can end this wait early, so it looks only once a
            // second.
            waitMachineTime(o.seconds * 1e6 - (nowUs() - started), [] { return false; }, 1000);
        }

        // The round trip, with the outputs silent but for the impulse.
        int64_t roundTrip = -1;
        // Needs a running stream, so it is left out when stop has already been called from the
        // block. roundTrip then stays at -1, meaning not measured.
        if (o.roundTrip && !o.stopInBlock) {
            if (!connectLoopback(o.loopbackDelayUs, &error)) {
                put("roundtrip.error", error);
            } else {
                // Two seconds' worth of switches but at least 64: 10667 µs a switch gives 187,
                // while 46440 µs gives 43 and is raised to 64.
                uint32_t timeoutSwitches = ideal > 0 ? static_cast<uint32_t>(std::max(2e6 / ideal, 64.0)) : 64;
                s.meter.arm(8, timeoutSwitches);
                // A second limit, in machine time, for a driver that stops switching and so would
                // never use up the meter's own. With 187 switches of 10667 µs it is 203 × 10667 ×
                // 2, about 4.3 s.
                waitMachineTime((timeoutSwitches + 16) * std::max(ideal, 1000.0) * 2, [&] { return s.meter.finished(); });
                roundTrip = s.meter.roundTripFrames();
                disconnectLoopback();
            }
        }
        // Taken before the ordinary stop, so the time stop needs does not raise the number of
        // switches expected.
        double streamed = nowUs() - started;
        int64_t pinsMadeAtEnd = pinInstancesMade();
        int64_t framesBeforeStop = renderedFrames();

        if (!o.stopInBlock) {
            double t = nowUs();
            put("stop", resultName(ASIO_CALL("stop", d->stop())));
            stopTook = nowUs() - t;
        }
        putMs("stop.ms", stopTook / 1000);
        // Quit has to be set before the event, or the helper could wake, find quit still false and
        // make one more outputReady call. The helper must have ended before `s` and its event go
        // away, hence the join.
        s.quit.store(true);
        SetEvent(s.wake);   // the clock may stand still: the helper's time-out alone might never come
        if (helper != nullptr) {
            WaitForSingleObject(helper, INFINITE);
            CloseHandle(helper);
        }
        // From here a late message from the driver finds no stream. The plain fields of `s` can
        // now be read, as stop has ended the switches.
        current = nullptr;

        // What the stream looked like.
        uint64_t switches = s.switches.load();
        putMs("stream.seconds_measured", streamed / 1e6);
        put("switches", static_cast<int64_t>(switches));
        // Based on the time that really passed, not on the seconds requested, so it compares
        // directly with the count above.
        putMs("switches.expected", expectedSwitches(streamed / 1e6, rate, bufferSize));
        put("switches.index_errors", static_cast<int64_t>(s.indexErrors));
        put("switches.direct_process_errors", static_cast<int64_t>(s.directProcessErrors));
        put("switches.time_info_calls", static_cast<int64_t>(s.timeInfoCalls.load()));
        std::vector<double> intervals = intervalsOf(s.stamps);
        IntervalSummary sum = summarize(intervals);
        putMs("interval.ideal_ms", ideal / 1000);
        put("interval.count", static_cast<int64_t>(sum.count));
        putMs("interval.mean_ms", sum.mean / 1000);
        putMs("interval.p50_ms", sum.p50 / 1000);
        putMs("interval.p99_ms", sum.p99 / 1000);
        putMs("interval.min_ms", sum.min / 1000);
        putMs("interval.max_ms", sum.max / 1000);
        put("interval.gaps", static_cast<int64_t>(countGaps(intervals, ideal, 3.0)));
        put("position.first", static_cast<int64_t>(s.firstPosition));
        put("position.last", static_cast<int64_t>(s.lastPosition));
        put("position.irregular", static_cast<int64_t>(s.positionIrregular));
        put("position.failures", static_cast<int64_t>(s.positionFailures));
        putMs("timestamp.first_ms", static_cast<double>(s.firstStampNs) / 1e6);
        putMs("timestamp.last_ms", static_cast<double>(s.lastStampNs) / 1e6);
        put("timestamp.backwards", static_cast<int64_t>(s.stampBackwards));
        put("output_ready.calls", static_cast<int64_t>(s.outputReadyCalls.load()));
        put("output_ready.ok", static_cast<int64_t>(s.outputReadyOk.load()));
        put("output_ready.not_present", static_cast<int64_t>(s.outputReadyNotPresent.load()));
        put("output_ready.other", static_cast<int64_t>(s.outputReadyOther.load()));
        put("reset_requests", static_cast<int64_t>(s.resetRequests.load()));
        put("resync_requests", static_cast<int64_t>(s.resyncRequests.load()));
        put("rate_changes", static_cast<int64_t>(s.rateChanges.load()));
        put("input.peak", s.inputPeak);
        if (pinsMade >= 0) {
            put("pins.open", pinsOpen);
            // New instances since the baseline, divided by the pins open: 2 made at the baseline,
            // 6 at the end and 2 open give (6 - 2) / 2 = 2 restarts.
            put("restarts", pinsOpen > 0 ? (pinsMadeAtEnd - pinsMade) / pinsOpen : 0);
            put("render.frames", framesBeforeStop);
        } else {
            put("restarts", "unknown");
        }
        if (o.roundTrip) {
            put("roundtrip.frames", roundTrip);
            // 960 frames at 48000 Hz print as 20 ms; -1 marks a trip not measured or an unknown
            // rate. The next line gives the driver's own input plus output latency to compare it
            // with.
            putMs("roundtrip.ms", roundTrip >= 0 && rate > 0 ? roundTrip * 1000.0 / rate : -1);
            put("roundtrip.reported_frames", static_cast<int64_t>(latencyIn) + latencyOut);
        }
        // Only a failure when at least two switches were due, so a run shorter than that may end
        // without any.
        if (switches == 0 && expected >= 2)
            fail("no bufferSwitch in " + std::to_string(streamed / 1e6) + " s");
        if (s.indexErrors > 0)
            fail("bufferSwitch indexes did not alternate");

        e = ASIO_CALL("disposeBuffers", d->disposeBuffers());
        put("dispose_buffers", resultName(e));
        if (s.blockStarted != nullptr)
            CloseHandle(s.blockStarted);
        if (s.wake != nullptr)
            CloseHandle(s.wake);
    }

    // Outside the streaming block, so a run that only prints information, or whose init failed,
    // also gives up its reference. It must stay the last use of `d`.
    put("release", static_cast<int64_t>(d->Release()));
    put("unload", moduleUnloadAnswer(name));
    put("stack.checked_calls", static_cast<int64_t>(callCounters.checked.load()));
    put("stack.mismatches", static_cast<int64_t>(callCounters.mismatches.load()));
    if (callCounters.mismatches.load() > 0)
        fail("the stack pointer moved across driver calls");
    finishHost();
    // The verdict comes last, after every check that can still call fail(), and matches the exit
    // code.
    put("result", failures.empty() ? "ok" : "fail");
    return failures.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the first output, because setvbuf may only be used on a stream nothing
    // has been written to.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    Options options;
    ParseResult parsed = parseOptions(arguments, &options);
    // Exit code 2 means bad arguments, apart from the 1 that run() gives for a failed test. The
    // message goes to stderr, so stdout holds only report lines or the requested help.
    if (!parsed.ok) {
        std::fprintf(stderr, "asio_host: %s\n%s", parsed.error.c_str(), usageText());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    return run(options);
}
