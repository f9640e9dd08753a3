// The ASIO driver object as hosts call it: the state machine with its tray
// notifications, the answers with and without the interface, sample rates,
// the channel buffers, latencies, crash recovery and the output conversion
// of one switch.
#include "driver_object_fixture.h"

#include "conversion_fixture.h"

#include "sim/critical_sections.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// ---------------------------------------------------------------------------
// The state machine: every method from every state.

// Where the quiet methods write their answers.
int32_t a, b, c, d;
ASIOSampleRate rate;
// One entry is enough here because the getClockSources row sets its count a to 1 before the call.
// Raising that count without growing this array would let the driver write past it.
ASIOClockSource clocks[1];
ASIOSamples position;
ASIOTimeStamp stamp;
ASIOChannelInfo info;
// Shared by the getDriverName and getErrorMessage rows. A name is cut to 31 characters plus its
// terminator, and the error message needs 32 bytes with its terminator, so 64 bytes hold either
// one.
char text[64];

// Start states: the column index of the tables below.
constexpr int StartStates[] = {0, -1, 1, 2, 3};   // -1: closed again after an init
// A column is an index into StartStates, not a DriverState value: column 1 is the closed driver,
// and column 3 is the state with buffers, number 2. StartStates, StateNames and the expectation
// arrays have to keep the same order and length.
constexpr size_t StateColumns = 5;
const char* const StateNames[StateColumns] = {"fresh", "closed", "initialised", "buffers", "running"};

// What one call from one start state must leave behind. The tray list is compared as a whole
// vector, so the order and the number of notifications count, and an empty list demands silence.
struct Expectation {
    ASIOError result;
    uint32_t state;
    std::vector<TrayEvent> tray;
};

struct MethodRow {
    const char* name;
    // The fixture is passed in for the two createBuffers rows, which need an object to keep their
    // entries and callbacks in. The other rows ignore it and go through the static driver() and
    // self().
    std::function<ASIOError(DriverObjectTest&)> call;
    Expectation from[StateColumns];
};

// Exists so that a table row can reach createBuffersWith through a static_cast from
// DriverObjectTest&. The cast holds because the table is run from a test of this very class, which
// passes *this. Running the rows from another fixture would make it undefined.
class StateMachine : public DriverObjectTest {
public:
    // Asks for output 0, the given output and input 1, at 128 frames. With outputChannel 1 the
    // entries lie within the two outputs and two inputs offered without an interface. With 2 the
    // middle entry is one past the last output, so the call fails after its first entry was
    // accepted.
    ASIOError createBuffersWith(int32_t outputChannel)
    {
        // The entries and callbacks are kept in the fixture rather than in locals, so they stay
        // valid after this function returns, while the driver is still in the state the call left.
        infos_ = {{ASIOFalse, 0, {}}, {ASIOFalse, outputChannel, {}}, {ASIOTrue, 1, {}}};
        callbacks_ = hostCallbacks();
        return driver().createBuffers(self(), infos_.data(), 3, 128, &callbacks_);
    }
};

// The methods that change nothing and tell the tray nothing, with their result.
Expectation unchangedFrom(int column, ASIOError result)
{
    // Translates a column into the DriverState that must still be there: fresh and closed are both
    // 0, then 1, 2 and 3 follow. Column 3, for example, expects state 2.
    const uint32_t states[StateColumns] = {0, 0, 1, 2, 3};
    return {result, states[column], {}};
}

// Builds the whole table in two parts: rows written out with an expectation per start state, then
// rows for the quiet methods, whose five expectations are generated by unchangedFrom. A new method
// that alters the state or notifies the tray belongs in the first part.
std::vector<MethodRow> methodRows()
{
    // S(n) is the notification that reports state n, which keeps the tray lists short enough to
    // read as a sequence of states.
    const auto S = stateSent;
    // Each row lists its expectations in the order fresh, closed, initialised, buffers, running.
    // Longer tray lists are the steps passed on the way: init from running gives S(2), S(1), S(1),
    // which is the S(2), S(1) of disposeBuffers from running followed by one more S(1). Note that
    // a refused setSampleRate still notifies once with the unchanged state, and that createBuffers
    // of a missing channel ends in state 1 even where buffers existed before.
    std::vector<MethodRow> rows = {
        {"init",
         [](DriverObjectTest&) { return DriverObjectTest::driver().init(DriverObjectTest::self(), nullptr); },
         {{ASIOTrue, 1, {showIconSent(), S(1)}},
          {ASIOTrue, 1, {showIconSent(), S(1), S(1)}},
          {ASIOTrue, 1, {S(1), S(1)}},
          {ASIOTrue, 1, {S(1), S(1)}},
          {ASIOTrue, 1, {S(2), S(1), S(1)}}}},
        {"start",
         [](DriverObjectTest&) { return DriverObjectTest::driver().start(DriverObjectTest::self()); },
         {{ASE_NotPresent, 0, {}},
          {ASE_NotPresent, 0, {}},
          {ASE_NotPresent, 1, {}},
          {ASE_OK, 3, {S(3)}},
          {ASE_OK, 3, {S(2), S(3)}}}},
        {"stop",
         [](DriverObjectTest&) { return DriverObjectTest::driver().stop(DriverObjectTest::self()); },
         {{ASE_OK, 0, {}}, {ASE_OK, 0, {}}, {ASE_OK, 1, {}}, {ASE_OK, 2, {}}, {ASE_OK, 2, {S(2)}}}},
        {"createBuffers",
         [](DriverObjectTest& t) { return static_cast<StateMachine&>(t).createBuffersWith(1); },
         {{ASE_OK, 2, {S(1), S(2)}},
          {ASE_OK, 2, {S(1), S(2)}},
          {ASE_OK, 2, {S(1), S(2)}},
          {ASE_OK, 2, {S(1), S(2)}},
          {ASE_OK, 2, {S(2), S(1), S(2)}}}},
        {"createBuffers of a channel not present",
         [](DriverObjectTest& t) { return static_cast<StateMachine&>(t).createBuffersWith(2); },
         {{ASE_InvalidMode, 1, {S(1)}},
          {ASE_InvalidMode, 1, {S(1)}},
          {ASE_InvalidMode, 1, {S(1)}},
          {ASE_InvalidMode, 1, {S(1)}},
          {ASE_InvalidMode, 1, {S(2), S(1)}}}},
        {"disposeBuffers",
         [](DriverObjectTest&) { return DriverObjectTest::driver().disposeBuffers(DriverObjectTest::self()); },
         {{ASE_OK, 1, {S(1)}}, {ASE_OK, 1, {S(1)}}, {ASE_OK, 1, {S(1)}}, {ASE_OK, 1, {S(1)}},
          {ASE_OK, 1, {S(2), S(1)}}}},
        {"setSampleRate 48000",
         [](DriverObjectTest&) { return DriverObjectTest::driver().setSampleRate(DriverObjectTest::self(), 48000.0); },
         {{ASE_OK, 0, {S(0)}}, {ASE_OK, 0, {S(0)}}, {ASE_OK, 1, {S(1)}}, {ASE_OK, 2, {S(2)}},
          {ASE_OK, 3, {S(3)}}}},
        {"setSampleRate 37800",
         [](DriverObjectTest&) { return DriverObjectTest::driver().setSampleRate(DriverObjectTest::self(), 37800.0); },
         {{ASE_NoClock, 0, {S(0)}}, {ASE_NoClock, 0, {S(0)}}, {ASE_NoClock, 1, {S(1)}},
          {ASE_NoClock, 2, {S(2)}}, {ASE_NoClock, 3, {S(3)}}}},
        {"CloseDriver",
         [](DriverObjectTest&) {
             // From running the row expects a single S(0), with no S(2) or S(1) for the states in
             // between, unlike disposeBuffers and init. From fresh and closed the tray hears
             // nothing.
             CloseDriver();
             // CloseDriver supplies no result of its own here, so the row hands back ASE_OK to fit
             // the table. What this row really checks is the state and the tray list.
             return ASE_OK;
         },
         {{ASE_OK, 0, {}}, {ASE_OK, 0, {}}, {ASE_OK, 0, {S(0)}}, {ASE_OK, 0, {S(0)}}, {ASE_OK, 0, {S(0)}}}},
    };

    // Methods that leave the state alone in every state.
    struct Quiet {
        // One result serves the five start states, because a quiet method must answer the same
        // whether the driver is fresh, closed or streaming.
        const char* name;
        std::function<ASIOError(DriverObjectTest&)> call;
        ASIOError result;
    };
    // The lambdas set up their in-out arguments themselves, since a, b and info are shared between
    // rows and hold what an earlier call wrote: getClockSources needs a count of at least 1, and
    // getChannelInfo needs a valid channel and direction. getDriverVersion returns a number, not
    // an error code, so it is turned into ASE_OK for 2 and a failure otherwise.
    const std::vector<Quiet> quiet = {
        {"getChannels", [](DriverObjectTest&) { return DriverObjectTest::driver().getChannels(DriverObjectTest::self(), &a, &b); }, ASE_OK},
        {"getLatencies", [](DriverObjectTest&) { return DriverObjectTest::driver().getLatencies(DriverObjectTest::self(), &a, &b); }, ASE_OK},
        {"getBufferSize", [](DriverObjectTest&) { return DriverObjectTest::driver().getBufferSize(DriverObjectTest::self(), &a, &b, &c, &d); }, ASE_OK},
        {"canSampleRate", [](DriverObjectTest&) { return DriverObjectTest::driver().canSampleRate(DriverObjectTest::self(), 44100.0); }, ASE_OK},
        {"getSampleRate", [](DriverObjectTest&) { return DriverObjectTest::driver().getSampleRate(DriverObjectTest::self(), &rate); }, ASE_OK},
        {"getClockSources", [](DriverObjectTest&) { a = 1; return DriverObjectTest::driver().getClockSources(DriverObjectTest::self(), clocks, &a); }, ASE_OK},
        {"setClockSource", [](DriverObjectTest&) { return DriverObjectTest::driver().setClockSource(DriverObjectTest::self(), 0); }, ASE_OK},
        {"getSamplePosition", [](DriverObjectTest&) { return DriverObjectTest::driver().getSamplePosition(DriverObjectTest::self(), &position, &stamp); }, ASE_OK},
        {"getChannelInfo", [](DriverObjectTest&) { info = {}; info.channel = 1; info.isInput = ASIOTrue; return DriverObjectTest::driver().getChannelInfo(DriverObjectTest::self(), &info); }, ASE_OK},
        {"future", [](DriverObjectTest&) { return DriverObjectTest::driver().future(DriverObjectTest::self(), 0x23111961, nullptr); }, ASE_NotPresent},
        {"outputReady", [](DriverObjectTest&) { return DriverObjectTest::driver().outputReady(DriverObjectTest::self()); }, ASE_NotPresent},
        {"getDriverName", [](DriverObjectTest&) { DriverObjectTest::driver().getDriverName(DriverObjectTest::self(), text); return ASE_OK; }, ASE_OK},
        {"getDriverVersion", [](DriverObjectTest&) { return DriverObjectTest::driver().getDriverVersion(DriverObjectTest::self()) == 2 ? ASE_OK : ASE_InvalidMode; }, ASE_OK},
        {"getErrorMessage", [](DriverObjectTest&) { DriverObjectTest::driver().getErrorMessage(DriverObjectTest::self(), text); return ASE_OK; }, ASE_OK},
    };
    for (const Quiet& q : quiet) {
        // The empty braces value-initialise the five expectations. The loop below then fills them
        // column by column, so no column keeps the default.
        MethodRow row{q.name, q.call, {}};
        for (size_t column = 0; column < StateColumns; ++column)
            row.from[column] = unchangedFrom(static_cast<int>(column), q.result);
        rows.push_back(row);
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Sample rates: multiples of 8000 or 11025 below 44100, of 44100 or 48000
// from there, rounded half to even, within the listed pins' range.
struct RateCase {
    // Passed to the driver as a double, so that fractions, infinities and values beyond 32 bits
    // can be tried. Tables of integers could not show the rounding.
    double rate;
    ASIOError withInterface;   // pins of 44100 to 48000 Hz
    ASIOError without;         // no pin: any rate range
};
// NaN makes every ordered comparison false, so a range check of the form "below minimum or above
// maximum" would let it through. The table demands that it is refused.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// The first result narrows the second: a rate accepted with the interface is also accepted without
// it, but it must round into 44100 to 48000 as well. So 96000, twice 48000, passes only without
// pins, while 50000 is a multiple of nothing listed and fails in both columns. Half to even gives
// 44099.5 to 44100 but 44101.5 to 44102. The last two rows fail if the range is tested only after
// the cast to 32 bits.
const RateCase RateCases[] = {
    {44100.0, ASE_OK, ASE_OK},
    {48000.0, ASE_OK, ASE_OK},
    {37800.0, ASE_NoClock, ASE_NoClock},   // neither a multiple of 8000 nor of 11025
    {96000.0, ASE_NoClock, ASE_OK},        // above the range
    {8000.0, ASE_NoClock, ASE_OK},
    {11025.0, ASE_NoClock, ASE_OK},
    {33075.0, ASE_NoClock, ASE_OK},
    {40000.0, ASE_NoClock, ASE_OK},
    {12000.0, ASE_NoClock, ASE_NoClock},
    {132300.0, ASE_NoClock, ASE_OK},
    {144000.0, ASE_NoClock, ASE_OK},
    {176400.0, ASE_NoClock, ASE_OK},
    {50000.0, ASE_NoClock, ASE_NoClock},
    // From 44100 on, multiples of 8000 or 11025 alone are no rate.
    {55125.0, ASE_NoClock, ASE_NoClock},   // 5 x 11025
    {64000.0, ASE_NoClock, ASE_NoClock},   // 8 x 8000
    {66150.0, ASE_NoClock, ASE_NoClock},   // 6 x 11025
    {72000.0, ASE_NoClock, ASE_NoClock},   // 9 x 8000
    {88000.0, ASE_NoClock, ASE_NoClock},   // 11 x 8000
    {44099.5, ASE_OK, ASE_OK},             // halves go to the even neighbour: 44100
    {44100.5, ASE_OK, ASE_OK},             // 44100
    {44101.5, ASE_NoClock, ASE_NoClock},   // 44102
    {47999.5, ASE_OK, ASE_OK},             // 48000
    {47999.4, ASE_NoClock, ASE_NoClock},   // 47999
    {0.0, ASE_NoClock, ASE_NoClock},       // the software clock divides by the rate
    {0.4, ASE_NoClock, ASE_NoClock},
    {-44100.0, ASE_NoClock, ASE_NoClock},
    {NaN, ASE_NoClock, ASE_NoClock},
    {Inf, ASE_NoClock, ASE_NoClock},
    {-Inf, ASE_NoClock, ASE_NoClock},
    {4294967296.0 + 44100.0, ASE_NoClock, ASE_NoClock},   // 44100 once cut to 32 bits
    {4294967296.0 + 48000.0, ASE_NoClock, ASE_NoClock},
};

// ---------------------------------------------------------------------------
// getLatencies: one or more listed pins of a kind on a device of a driver
// service, on a Windows version.
enum class PinKind { Standard, HalfBuffers, RtEvent, RtPolled };
// One pin together with the properties of the device it sits on, flattened so that a case fits in
// a table row. The test builds a separate device node for every pin, even when two rows name the
// same service.
struct LatencyPin {
    PinKind kind;
    // 1 is render and 2 is capture. The value also decides whether deviceLatency goes into LtcyOut
    // or LtcyIn.
    uint32_t dataflow;
    const char* service;
    uint32_t bufferPosition;   // the device's, ms
    // Counted in frames and added as it stands, unlike bufferPosition, which is converted from
    // milliseconds at the host rate. The capture case with 7 here adds exactly 7.
    uint32_t deviceLatency;    // the device's LtcyOut or LtcyIn
    // Given for the half-buffer and WaveRT kinds only. The Standard rows leave it at 0.
    uint32_t fifoFrames;
};
struct LatencyCase {
    const char* name;
    uint32_t osMajor, osMinor;
    // hostRate converts the millisecond terms: 4 ms at 48000 is 192 frames, and 2 ms at 44100 is
    // 88.2, cut to 88. A kernelBuffers value of 4 adds two more buffers to standard USB render,
    // while 2 adds nothing.
    uint32_t hostRate, bufferSize, kernelBuffers, resample;
    std::vector<LatencyPin> pins;
    // Unsigned like the comparison in the driver, since one case expects a value above the signed
    // range. A direction without a listed pin expects 0 as long as the other direction has one.
    uint32_t input, output;
};
// The sums are spelled out term by term so that a failure shows which term moved. The transfer
// term is half of what the buffer falls short of 10 ms: at 44100 that is 441 frames, so 64 gives
// (441 - 64) / 2 = 188, 256 gives 92, and 512 gives none. The half-buffer case sets four kernel
// buffers and the resampler to show that neither counts there. In the last case a signed
// comparison would take 0x80000000 for negative and answer 352.
const LatencyCase LatencyCases[] = {
    // USB audio on Windows 7 adds 4 ms in and 2 ms out.
    {"usb render", 6, 1, 44100, 256, 2, 0, {{PinKind::Standard, 1, "usbaudio", 10, 0, 0}}, 0, 88 + 256},
    {"usb render, four kernel buffers", 6, 1, 44100, 256, 4, 0, {{PinKind::Standard, 1, "usbaudio", 10, 0, 0}},
     0, 88 + 256 + 2 * 256},
    {"usb capture, kernel buffers count only for render", 6, 1, 48000, 128, 4, 0,
     {{PinKind::Standard, 2, "usbaudio", 10, 7, 0}}, 192 + 128 + 7, 0},
    {"usb render through the resampler", 6, 1, 44100, 256, 2, 1, {{PinKind::Standard, 1, "usbaudio", 10, 0, 0}},
     0, 88 + 256 + 33},
    {"the resampler's delay only at 44100", 6, 1, 48000, 256, 2, 1, {{PinKind::Standard, 1, "usbaudio", 10, 0, 0}},
     0, 96 + 256},
    {"usb on Vista adds 5 ms", 6, 0, 48000, 64, 2, 0,
     {{PinKind::Standard, 1, "usbaudio", 10, 0, 0}, {PinKind::Standard, 2, "usbaudio", 10, 0, 0}}, 240 + 64,
     240 + 64},
    {"transfer term: (441 - 64) / 2", 6, 1, 44100, 64, 2, 0, {{PinKind::Standard, 1, "aliadwdm", 10, 0, 0}}, 0,
     64 + 188},
    {"no transfer term once the buffer passes 10 ms", 6, 1, 44100, 512, 2, 0,
     {{PinKind::Standard, 1, "aliadwdm", 10, 0, 0}}, 0, 512},
    {"cmpci on XP: 10 ms and the transfer term", 5, 1, 44100, 256, 2, 0, {{PinKind::Standard, 1, "cmpci", 10, 0, 0}},
     0, 441 + 256 + 92},
    {"half-buffer render: position, buffer, FIFO, device", 6, 1, 44100, 256, 4, 1,
     {{PinKind::HalfBuffers, 1, "usbaudio", 10, 5, 32}}, 0, 441 + 256 + 32 + 5},
    {"WaveRT in event mode has no position term", 6, 1, 44100, 256, 2, 0,
     {{PinKind::RtEvent, 1, "HdAudAddService", 4, 0, 16}}, 0, 256 + 16},
    {"WaveRT polled capture", 6, 1, 48000, 128, 2, 0, {{PinKind::RtPolled, 2, "HdAudAddService", 4, 0, 0}},
     192 + 128, 0},
    {"the largest per direction", 6, 1, 48000, 256, 2, 0,
     {{PinKind::Standard, 1, "usbaudio", 10, 0, 0}, {PinKind::Standard, 1, "usbaudio", 10, 300, 0},
      {PinKind::Standard, 2, "usbaudio", 10, 1, 0}},
     192 + 256 + 1, 96 + 256 + 300},
    {"compared unsigned", 6, 1, 48000, 256, 2, 0,
     {{PinKind::Standard, 1, "usbaudio", 10, 0x80000000u, 0}, {PinKind::Standard, 1, "usbaudio", 10, 0, 0}}, 0,
     0x80000000u + 96 + 256},
};

} // namespace

// Runs each row from each start state on a fresh fixture, so an earlier call cannot influence a
// later one. The expectations are non-fatal, and the trace names the method and the start state,
// so one run lists every wrong cell of the table.
TEST_F(StateMachine, EveryMethodFromEveryStateGivesItsResultItsStateAndOneTrayNotificationPerChange)
{
    for (const MethodRow& row : methodRows()) {
        for (size_t column = 0; column < StateColumns; ++column) {
            SCOPED_TRACE(std::string(row.name) + " from " + StateNames[column]);
            // The framework has already called SetUp once, so the loop tears down first and sets
            // up again. It ends with a live fixture, which the framework's own TearDown then
            // matches. The other looping tests in this file that need a clean driver per case use
            // the same pair.
            TearDown();
            SetUp();
            attach();
            reachState(StartStates[column]);
            // Reaching the start state sends notifications of its own. They are dropped here, so
            // that the log holds what the tested call sent and nothing else.
            trayLog().clear();
            const ASIOError result = row.call(*this);
            const Expectation& e = row.from[column];
            EXPECT_EQ(e.result, result);
            EXPECT_EQ(e.state, DriverState);
            EXPECT_EQ(e.tray, trayLog());
        }
    }
}

// Runs a real stream on the software clock, with no simulated device, from start through some
// buffer switches to stop.
TEST_F(DriverObjectTest, StartArmsTheTrayTimerAndStopLeavesTheSwitchCounterAtZero)
{
    attach();
    reachState(2);
    // A leftover that is neither 0 nor a plausible start value, so that the 0 after stop has to
    // come from the driver and not from the fixture.
    SwitchCounter = 17;
    // This counter is static and keeps counting across tests. Without the reset the wait below
    // could be satisfied by switches of an earlier stream.
    HostCallbackLog::switches = 0;
    ASSERT_EQ(ASE_OK, driver().start(self()));
    EXPECT_EQ(1, TrayTimerWanted);
    // The software clock switches (one buffer of 256 frames: 5 ms).
    EXPECT_TRUE(eventually([] { return LoadShared(HostCallbackLog::switches) >= 3; }));
    ASSERT_EQ(ASE_OK, driver().stop(self()));
    EXPECT_EQ(0, SwitchCounter);
    EXPECT_EQ(DriverBuffersCreated, DriverState);
}

// Adds no device, so the driver answers from its fallback values. It then creates buffers to show
// that the fallback channels can be made active like real ones.
TEST_F(DriverObjectTest, WithoutTheInterfaceTheDriverOffersTwoNotConnectedChannelsEachWayOnItsOwnClock)
{
    attach();
    ASSERT_EQ(ASIOTrue, init());

    // The -1 and the 99 further down are values that the right answer cannot have, so a field the
    // driver forgets to write shows up as a failure.
    int32_t inputs = -1, outputs = -1;
    EXPECT_EQ(ASE_OK, driver().getChannels(self(), &inputs, &outputs));
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);
    EXPECT_EQ("Not Connected 1", channelName(true, 0));
    EXPECT_EQ("Not Connected 2", channelName(true, 1));
    EXPECT_EQ("Not Connected 1", channelName(false, 0));
    EXPECT_EQ("Not Connected 2", channelName(false, 1));

    ASIOChannelInfo info = {};
    info.channel = 1;
    info.isInput = ASIOTrue;
    info.channelGroup = 99;
    info.isActive = 99;
    ASSERT_EQ(ASE_OK, driver().getChannelInfo(self(), &info));
    EXPECT_EQ(ASIOSTInt32LSB, info.type);
    EXPECT_EQ(ASIOFalse, info.isActive);
    EXPECT_EQ(0, info.channelGroup);

    int32_t in = 0, out = 0;
    EXPECT_EQ(ASE_OK, driver().getLatencies(self(), &in, &out));
    // With no pin listed the latency is just the buffer size, 256, in both directions, with no
    // device terms added.
    EXPECT_EQ(256, in);
    EXPECT_EQ(256, out);

    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(ASE_OK, driver().getBufferSize(self(), &minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(64, minSize);
    EXPECT_EQ(2048, maxSize);
    EXPECT_EQ(256, preferred);
    EXPECT_EQ(8, granularity);

    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASE_OK, driver().getSampleRate(self(), &rate));
    EXPECT_EQ(44100.0, rate);

    ASIOClockSource clocks[2];
    // The array has room for two entries and is filled with a pattern, so that a second entry
    // written by the driver would be seen. The count goes in as 2 and has to come back as 1.
    std::memset(clocks, 0x5A, sizeof clocks);
    int32_t count = 2;
    EXPECT_EQ(ASE_OK, driver().getClockSources(self(), clocks, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, clocks[0].index);
    EXPECT_EQ(0, clocks[0].associatedChannel);
    EXPECT_EQ(0, clocks[0].associatedGroup);
    EXPECT_EQ(ASIOTrue, clocks[0].isCurrentSource);
    EXPECT_STREQ("Default", clocks[0].name);
    EXPECT_EQ(0x5A5A5A5A, clocks[1].index);   // one entry only
    EXPECT_EQ(ASE_OK, driver().setClockSource(self(), 0));
    EXPECT_EQ(ASE_NoClock, driver().setClockSource(self(), 1));

    char name[32];
    std::memset(name, 0x5A, sizeof name);
    driver().getDriverName(self(), name);
    EXPECT_STREQ(LUMBREL_FLAVOUR_64 ? "CorvaneAsioPardolin" : "Corvane ASIO TESSARIL", name);
    EXPECT_EQ(2, driver().getDriverVersion(self()));
    char message[64];
    driver().getErrorMessage(self(), message);
    EXPECT_STREQ("No error information available!", message);

    // Creating the buffer makes the channel active.
    ASSERT_EQ(ASE_OK, createAllBuffers());
    // Reuses the query for input 1 from above, which reported the channel as inactive. The one
    // difference since then is createAllBuffers.
    ASSERT_EQ(ASE_OK, driver().getChannelInfo(self(), &info));
    EXPECT_EQ(ASIOTrue, info.isActive);
}

TEST_F(DriverObjectTest, ChannelQueriesOutsideTheReportedChannelsAreRefused)
{
    attach();
    init();
    EXPECT_EQ(ASE_InvalidParameter, driver().getChannelInfo(self(), nullptr));
    // 2 is the first index past the two channels. The negative values would pass a test that
    // checks only the upper bound in signed arithmetic, and as an unsigned index they would lie
    // far outside.
    for (int32_t channel : {2, -1, 1024, std::numeric_limits<int32_t>::min()}) {
        // The value 2 is included because an isInput other than ASIOTrue means an output. It must
        // be refused by the output count just as ASIOFalse is.
        for (ASIOBool isInput : {ASIOTrue, ASIOFalse, 2}) {
            ASIOChannelInfo info = {};
            info.channel = channel;
            info.isInput = isInput;
            EXPECT_EQ(ASE_NotPresent, driver().getChannelInfo(self(), &info)) << channel << " " << isInput;
        }
    }
}

// Calls the driver without attach or init, so the answer must not depend on the driver's state.
TEST_F(DriverObjectTest, ClockSourcesWithoutRoomForAnEntryGiveTheCountAndAnInvalidParameter)
{
    EXPECT_EQ(ASE_InvalidParameter, driver().getClockSources(self(), nullptr, nullptr));
    struct Case {
        bool array;
        int32_t capacity;
        ASIOError result;
    };
    // Covers a missing array with enough capacity, no capacity, a negative capacity that an
    // unsigned test would take for a huge one, and the smallest capacity that works.
    for (const Case& c : {Case{false, 4, ASE_InvalidParameter}, Case{true, 0, ASE_InvalidParameter},
                          Case{true, -3, ASE_InvalidParameter}, Case{true, 1, ASE_OK}}) {
        ASIOClockSource clock;
        std::memset(&clock, 0x5A, sizeof clock);
        int32_t count = c.capacity;
        EXPECT_EQ(c.result, driver().getClockSources(self(), c.array ? &clock : nullptr, &count)) << c.capacity;
        // The count is written even when the call is refused, so a host can learn from the failure
        // how many entries to provide.
        EXPECT_EQ(1, count);
        // Index 0 proves the entry was written on success. The untouched pattern proves that
        // nothing was written on refusal.
        EXPECT_EQ(c.result == ASE_OK ? 0 : 0x5A5A5A5A, clock.index) << c.capacity;
    }
}

TEST_F(DriverObjectTest, CanSampleRateRoundsHalfToEvenAndKeepsToTheListedPinsRange)
{
    for (bool withInterface : {true, false}) {
        SCOPED_TRACE(withInterface ? "with the interface" : "without the interface");
        TearDown();
        SetUp();
        if (withInterface)
            sim::addKsDevice(productDevice(44100, 48000));
        attach();
        init();
        if (withInterface) {
            // Guards the table column: if the pins failed to open, the driver would answer as it
            // does without the interface, and the rates would be checked against the wrong
            // expectations.
            ASSERT_NE("Not Connected 1", channelName(false, 0));   // the pins are listed
        }
        for (const RateCase& c : RateCases) {
            const ASIOError expected = withInterface ? c.withInterface : c.without;
            EXPECT_EQ(expected, driver().canSampleRate(self(), c.rate)) << c.rate;
        }
    }
}

TEST_F(DriverObjectTest, SetSampleRateTakesOnlyWhatCanSampleRateAccepts)
{
    sim::addKsDevice(productDevice(44100, 48000));
    attach();
    init();
    for (const RateCase& c : RateCases) {
        SCOPED_TRACE(c.rate);
        // Puts a known accepted rate back before each case, so a refusal is visible as 44100 still
        // being in force, whatever the previous case had set.
        ASSERT_EQ(ASE_OK, driver().setSampleRate(self(), 44100.0));
        EXPECT_EQ(c.withInterface, driver().setSampleRate(self(), c.rate));
        ASIOSampleRate now = 0;
        driver().getSampleRate(self(), &now);
        // std::nearbyint rounds halves to even in the default rounding mode, the same rule the
        // driver must follow: 47999.5 becomes 48000 and 44099.5 becomes 44100. The driver reports
        // the rounded rate, not the fraction it was given.
        EXPECT_EQ(c.withInterface == ASE_OK ? std::nearbyint(c.rate) : 44100.0, now);
        EXPECT_EQ(static_cast<uint32_t>(now), StoredSampleRate);
        EXPECT_EQ(static_cast<uint32_t>(now), getDword(hostKey(), "SampleRate"));
    }
}

TEST_F(DriverObjectTest, SetSampleRateWhileStoppedStoresTheRateForTheNextStartAndSignalsNothing)
{
    attach();
    init();
    ASSERT_EQ(ASE_OK, createAllBuffers());
    ASSERT_EQ(ASE_OK, driver().setSampleRate(self(), 48000.0));
    EXPECT_EQ(48000u, HostRate);
    EXPECT_EQ(48000u, getDword(hostKey(), "SampleRate"));
    // The host program's own key takes the rate. The shared defaults must stay untouched, or one
    // host's choice would become the starting rate of others.
    EXPECT_FALSE(getDword(defaultsKey(), "SampleRate").has_value());
    // A wait with timeout 0 only polls. It returns at once and tells whether the event is
    // signalled.
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(RestartEvent, 0));
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(StartEvent, 0));
}

TEST_F(DriverObjectTest, SetSampleRateWhileRunningSignalsARestartAndAStart)
{
    attach();
    init();
    ASSERT_EQ(ASE_OK, createAllBuffers());
    // Settles the rate that the next two calls are measured against: one asks for this same rate
    // and the other for a different one.
    ASSERT_EQ(44100u, StreamRate);
    // Running, as far as the rate goes: no stream thread takes the events.
    DriverState = DriverRunning;

    ASSERT_EQ(ASE_OK, driver().setSampleRate(self(), 44100.0));   // the stream's own rate
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(RestartEvent, 0));
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(StartEvent, 0));

    ASSERT_EQ(ASE_OK, driver().setSampleRate(self(), 48000.0));
    EXPECT_EQ(48000u, HostRate);
    // A successful wait also consumes the signal. The checks after the refused rate below rely on
    // that, since nothing else in the test clears the two events.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(RestartEvent, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(StartEvent, 0));

    EXPECT_EQ(ASE_NoClock, driver().setSampleRate(self(), 37800.0));   // refused: nothing signalled
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(RestartEvent, 0));
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(StartEvent, 0));
    // Back to the state that matches what exists: buffers but no stream thread. Otherwise the
    // teardown would meet a driver that claims to stream.
    DriverState = DriverBuffersCreated;
}

TEST_F(DriverObjectTest, ActivePinsWhoseRatesDoNotOverlapAreNotOpenedAtAll)
{
    // Starts from a working device and moves just the capture ranges to 8000 to 22050 Hz. No rate
    // then suits both directions, although each pin would be usable by itself.
    sim::KsDeviceDef device = productDevice();
    for (sim::KsFilterDef& f : device.filters)
        for (sim::KsPinDef& p : f.pins)
            if (p.dataflow == KSPIN_DATAFLOW_OUT)   // capture: all below the render pin's 44100
                for (sim::KsAudioRange& r : p.ranges) {
                    r.minRate = 8000;
                    r.maxRate = 22050;
                }
    sim::addKsDevice(device);
    attach();
    // The render and the capture pin are both chosen to stream.
    int active = 0;
    // Walks devices' filters and pins as they stand after attach, before init has opened anything.
    // Without this count, the empty result below could also mean that one of the pins had never
    // been chosen.
    for (FilterNode* f = FirstFilter(FirstDeviceNode()); f != nullptr; f = NextFilter(f))
        for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
            active += (p->Flags & FlagActive) != 0;
    ASSERT_EQ(2, active);

    // Forgets the calls made during attach, so that the check for KsCreatePin covers init alone.
    sim::clearCalls();
    init();
    EXPECT_TRUE(sim::callsOf("KsCreatePin").empty());   // nothing was even tried
    EXPECT_EQ(0u, sim::ksOpenPinCount());
    EXPECT_EQ("Not Connected 1", channelName(false, 0));
    EXPECT_EQ("Not Connected 2", channelName(true, 1));

    int32_t inputs = 0, outputs = 0;
    driver().getChannels(self(), &inputs, &outputs);
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);
    // With the list empty, the channel count, the latencies and the preferred size must be the
    // same fallback values as with no device at all.
    EXPECT_EQ(0u, PinList.Count);
    int32_t in = 0, out = 0;
    driver().getLatencies(self(), &in, &out);
    EXPECT_EQ(256, in);
    EXPECT_EQ(256, out);
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver().getBufferSize(self(), &minSize, &maxSize, &preferred, &granularity);
    EXPECT_EQ(256, preferred);
    EXPECT_EQ(DriverInitialised, DriverState);
}

// Widens the pins to 40 channels so that the bitmaps need a second 32-bit word, then checks the
// bits, the buffer addresses and the active flags against sparse requests.
TEST_F(DriverObjectTest, ChannelsAboveThirtyOneAreMarkedInTheirOwnBitmapWords)
{
    sim::KsDeviceDef device = productDevice();
    for (sim::KsFilterDef& f : device.filters)
        for (sim::KsPinDef& p : f.pins)
            for (sim::KsAudioRange& r : p.ranges)
                r.maxChannels = 40;
    sim::addKsDevice(device);
    attach();
    init();
    int32_t inputs = 0, outputs = 0;
    driver().getChannels(self(), &inputs, &outputs);
    ASSERT_EQ(40, inputs);
    ASSERT_EQ(40, outputs);

    // Outputs 0, 33 and 39 and inputs 32 and 39 are requested, with 63 - 24 being 39. The gaps
    // matter: they show that bits and addresses follow the channel number, not the position in
    // this array.
    ASIOBufferInfo infos[] = {
        {ASIOFalse, 0, {}}, {ASIOFalse, 33, {}}, {ASIOFalse, 39, {}}, {ASIOTrue, 32, {}}, {ASIOTrue, 63 - 24, {}},
    };
    ASIOCallbacks callbacks = hostCallbacks();
    ASSERT_EQ(ASE_OK, driver().createBuffers(self(), infos, 5, 64, &callbacks));
    EXPECT_EQ(1u, OutputChannelBitmap[0]);
    // Channel 33 is word 33 / 32 = 1, bit 33 % 32 = 1, and channel 39 is word 1, bit 7. A shift by
    // the full channel number would be undefined for a 32-bit word.
    EXPECT_EQ((1u << 1) | (1u << 7), OutputChannelBitmap[1]);
    EXPECT_EQ(0u, InputChannelBitmap[0]);
    EXPECT_EQ((1u << 0) | (1u << 7), InputChannelBitmap[1]);
    for (size_t w = 2; w < ChannelBitmapWords; ++w)
        EXPECT_EQ(0u, OutputChannelBitmap[w] | InputChannelBitmap[w]) << w;
    auto* block = static_cast<int32_t*>(AsioBufferBlock);
    EXPECT_EQ(block + 33 * 64, infos[1].buffers[0]);
    // The block has one slot of 64 samples for each reported channel, requested or not, with the
    // outputs first. Input 32 therefore sits after 40 output slots and 32 input slots, at dword 72
    // * 64 = 4608.
    EXPECT_EQ(block + (40 + 32) * 64, infos[3].buffers[0]);

    // isInput other than ASIOTrue asks for an output.
    const struct {
        ASIOBool isInput;
        int32_t channel;
        ASIOBool active;
    } cases[] = {
        {ASIOFalse, 0, ASIOTrue},  {ASIOFalse, 1, ASIOFalse}, {ASIOFalse, 32, ASIOFalse}, {ASIOFalse, 33, ASIOTrue},
        {ASIOFalse, 39, ASIOTrue}, {ASIOTrue, 0, ASIOFalse},  {ASIOTrue, 32, ASIOTrue},   {ASIOTrue, 33, ASIOFalse},
        {ASIOTrue, 39, ASIOTrue},  {ASIOTrue, 1, ASIOFalse},  {ASIOFalse, 7, ASIOFalse},
        {2, 33, ASIOTrue},         {2, 32, ASIOFalse},        {-1, 32, ASIOFalse},        {-1, 0, ASIOTrue},
    };
    for (const auto& c : cases) {
        ASIOChannelInfo info = {};
        info.channel = c.channel;
        info.isInput = c.isInput;
        ASSERT_EQ(ASE_OK, driver().getChannelInfo(self(), &info)) << "isInput " << c.isInput << ", " << c.channel;
        EXPECT_EQ(c.active, info.isActive) << "isInput " << c.isInput << ", " << c.channel;
    }
}

TEST_F(DriverObjectTest, InitClampsTheStoredRateIntoTheInterfacesRange)
{
    struct Case {
        uint32_t stored;   // 0: none stored
        uint32_t hostRate;
    };
    // 96000 is pulled down to the top of the range and 22050 up to the bottom, 48000 lies on the
    // edge and is kept, and 0 gives 44100.
    for (const Case& c : {Case{96000, 48000}, Case{0, 44100}, Case{48000, 48000}, Case{22050, 44100}}) {
        SCOPED_TRACE(c.stored);
        TearDown();
        SetUp();
        sim::addKsDevice(productDevice(44100, 48000));
        putDword(defaultsKey(), "SampleRate", c.stored);
        attach();
        init();
        ASIOSampleRate rate = 0;
        driver().getSampleRate(self(), &rate);
        EXPECT_EQ(c.hostRate, rate);
        // The clamped rate replaces the stored one in memory too, so the value the driver would go
        // on to use agrees with the one it reports to the host.
        EXPECT_EQ(c.hostRate, StoredSampleRate);
        EXPECT_GE(StreamRate, 44100u);
        EXPECT_LE(StreamRate, 48000u);
    }
}

// ---------------------------------------------------------------------------
// createBuffers

TEST_F(DriverObjectTest, CreateBuffersLaysOutOneBlockOutputsFirstBothHalvesOneBuffer)
{
    attach();
    init();
    // The baseline for two checks: the block must add exactly one page while it exists, and
    // disposeBuffers must give that page back.
    const size_t committed = sim::virtualCommittedBytes();
    // Deliberately mixed in direction and order, so that the addresses cannot come out right by
    // handing out slots in the order of the entries.
    std::vector<ASIOBufferInfo> infos = {
        {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = hostCallbacks();
    ASSERT_EQ(ASE_OK, driver().createBuffers(self(), infos.data(), 4, 100, &callbacks));
    EXPECT_EQ(DriverBuffersCreated, DriverState);

    int32_t* block = AsioBufferBlock;
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 4096);
    EXPECT_EQ(4096u / 4, AsioBlockDwords);   // 1600 bytes, rounded up to a page
    // In the order of the requests, with 100 samples per slot: input 1 is slot 2 + 1 and starts at
    // 300, output 0 at 0, input 0 at slot 2 and so 200, and output 1 at 100.
    const int32_t* expected[] = {block + 300, block, block + 200, block + 100};
    for (size_t i = 0; i < infos.size(); ++i) {
        EXPECT_EQ(expected[i], infos[i].buffers[0]) << i;
        // Both halves share one address, so a host that switches between buffer 0 and buffer 1
        // uses the same memory each time.
        EXPECT_EQ(infos[i].buffers[0], infos[i].buffers[1]) << i;
    }
    EXPECT_EQ(3u, InputChannelBitmap[0]);
    EXPECT_EQ(3u, OutputChannelBitmap[0]);
    EXPECT_EQ(1u, InputBuffersCreated);
    EXPECT_EQ(100u, HostBufferSize);
    EXPECT_EQ(&HostCallbackLog::bufferSwitch, HostCallbacks.bufferSwitch);
    EXPECT_EQ(&HostCallbackLog::bufferSwitchTimeInfo, HostCallbacks.bufferSwitchTimeInfo);
    block[AsioBlockDwords - 1] = 1;   // the whole block is committed
    EXPECT_EQ(committed + 4096, sim::virtualCommittedBytes());

    ASSERT_EQ(ASE_OK, driver().disposeBuffers(self()));
    EXPECT_EQ(nullptr, AsioBufferBlock);
    EXPECT_EQ(0u, InputChannelBitmap[0] | OutputChannelBitmap[0]);
    EXPECT_EQ(committed, sim::virtualCommittedBytes());
}

// Calls createBuffers repeatedly without disposeBuffers in between. Each call has to replace the
// block and the marks of the one before, including the input mark, which goes back to 0 when no
// input is asked for.
TEST_F(DriverObjectTest, TheBlockIsRoundedUpToPagesAndInputBuffersAreMarkedOnlyWhenAsked)
{
    attach();
    init();
    struct Case {
        int32_t bufferSize;
        bool inputs;
        uint32_t dwords;
    };
    // Four slots of 4-byte samples take 16 bytes per frame: 64 frames need 1024 bytes and 256 need
    // exactly 4096, both one page of 1024 dwords, while 257 need 4112 and so two pages. The last
    // case asks for no inputs and still gets 2048 * 4 = 8192 dwords, so room for the inputs is
    // kept anyway.
    for (const Case& c : {Case{64, true, 1024}, Case{256, false, 1024}, Case{257, true, 2048},
                          Case{2048, false, 8192}}) {
        std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}, {2, 1, {}}};   // isInput 2: an output
        if (c.inputs)
            infos.push_back({ASIOTrue, 1, {}});
        ASIOCallbacks callbacks = hostCallbacks();
        ASSERT_EQ(ASE_OK, driver().createBuffers(self(), infos.data(), static_cast<int32_t>(infos.size()),
                                                 c.bufferSize, &callbacks));
        EXPECT_EQ(c.dwords, AsioBlockDwords) << c.bufferSize;
        EXPECT_EQ(c.inputs ? 1u : 0u, InputBuffersCreated) << c.bufferSize;
        EXPECT_EQ(3u, OutputChannelBitmap[0]);
        EXPECT_EQ(static_cast<void*>(AsioBufferBlock + c.bufferSize), infos[1].buffers[0]);
    }
    // No entries at all is valid too.
    ASIOCallbacks callbacks = hostCallbacks();
    // With a count of 0 the null array is accepted. A null array with a count above 0 is refused,
    // as the next test shows.
    EXPECT_EQ(ASE_OK, driver().createBuffers(self(), nullptr, 0, 256, &callbacks));
    EXPECT_EQ(DriverBuffersCreated, DriverState);
}

TEST_F(DriverObjectTest, CreateBuffersRefusesWhatItCannotHoldAndLeavesTheDriverInitialised)
{
    struct Case {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        bool nullInfos;
        int32_t bufferSize;
        bool nullCallbacks;
        ASIOError result;
        // Tells at which stage the call failed. Sizes and pointers are tested before a block
        // exists, while a bad channel is noticed when its entry is reached, with the block already
        // made.
        bool blockKept;
    };
    const std::vector<ASIOBufferInfo> stereo = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    // Good entries come before the bad one, so the cases that keep a block can show how far the
    // work got. 2049 is one frame more than the largest size that getBufferSize offers.
    const Case cases[] = {
        {"buffer size 0", stereo, false, 0, false, ASE_InvalidMode, false},
        {"negative buffer size", stereo, false, -256, false, ASE_InvalidMode, false},
        {"beyond the packet slots", stereo, false, 2049, false, ASE_InvalidMode, false},
        {"no entries", stereo, true, 256, false, ASE_InvalidParameter, false},
        {"no callbacks", stereo, false, 256, true, ASE_InvalidParameter, false},
        {"output 2 of 2", {{ASIOFalse, 0, {}}, {ASIOFalse, 2, {}}}, false, 256, false, ASE_InvalidMode, true},
        {"input -1", {{ASIOFalse, 0, {}}, {ASIOTrue, -1, {}}}, false, 256, false, ASE_InvalidMode, true},
        {"input 1024", {{ASIOFalse, 0, {}}, {ASIOTrue, 1024, {}}}, false, 256, false, ASE_InvalidMode, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        attach();
        init();
        std::vector<ASIOBufferInfo> infos = c.infos;
        ASIOCallbacks callbacks = hostCallbacks();
        EXPECT_EQ(c.result, driver().createBuffers(self(), c.nullInfos ? nullptr : infos.data(),
                                                   static_cast<int32_t>(infos.size()), c.bufferSize,
                                                   c.nullCallbacks ? nullptr : &callbacks));
        EXPECT_EQ(DriverInitialised, DriverState);
        // A partly filled block must not be playable: start is refused because the state stayed at
        // initialised, even when AsioBufferBlock is set.
        EXPECT_EQ(ASE_NotPresent, driver().start(self()));
        EXPECT_EQ(c.blockKept, AsioBufferBlock != nullptr);
        if (c.blockKept) {
            // The entries before the bad one keep their buffers.
            EXPECT_EQ(static_cast<void*>(AsioBufferBlock), infos[0].buffers[0]);
            EXPECT_EQ(1u, OutputChannelBitmap[0]);
            EXPECT_EQ(0u, InputChannelBitmap[0]);
        } else {
            // A refused size of 0 must not be taken over as the host's buffer size.
            EXPECT_NE(0u, HostBufferSize);
        }
    }
}

TEST_F(DriverObjectTest, ABlockThatCannotBeAllocatedIsNoMemoryWithTheHostsValuesTaken)
{
    attach();
    init();
    // Makes the allocation of the block fail. The host's buffer size and callbacks have been
    // stored by then and stay, so the size reads 512 afterwards although no buffers exist.
    sim::injectFailure("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(ASE_NoMemory, createAllBuffers(512));
    EXPECT_EQ(nullptr, AsioBufferBlock);
    EXPECT_EQ(DriverInitialised, DriverState);
    EXPECT_EQ(512u, HostBufferSize);
    EXPECT_EQ(&HostCallbackLog::bufferSwitch, HostCallbacks.bufferSwitch);
    EXPECT_EQ(ASE_NotPresent, driver().start(self()));
}

// ---------------------------------------------------------------------------
// getLatencies

TEST_F(DriverObjectTest, LatenciesFollowThePinKindsFormula)
{
    for (const LatencyCase& c : LatencyCases) {
        SCOPED_TRACE(c.name);
        sim::setWindowsVersion(c.osMajor, c.osMinor, 2600);
        // The inputs of the formula are set directly, without init or a simulated device, so that
        // a case controls every term by itself.
        HostRate = c.hostRate;
        HostBufferSize = c.bufferSize;
        KernelBufferCount = c.kernelBuffers;
        ResampleFlag = c.resample;
        std::vector<std::unique_ptr<DeviceNode>> devices;
        std::vector<std::unique_ptr<PinNode>> pins;
        std::vector<std::string> services;
        // Needed for correctness, not speed: ServiceName points at the characters inside these
        // strings. A vector that grew would move its strings, and the short ones carry their
        // characters with them, leaving the earlier devices with dangling names.
        services.reserve(c.pins.size());
        PinList.Count = 0;
        for (const LatencyPin& p : c.pins) {
            services.emplace_back(p.service);
            auto device = std::make_unique<DeviceNode>();
            device->ServiceName = services.back().data();
            // Copies four bytes, the three letters and the terminator. Standard pins sit on a USB
            // device here and the other kinds on a PCI device.
            std::memcpy(device->EnumeratorName, p.kind == PinKind::Standard ? "USB" : "PCI", 4);
            device->BufferPosition = p.bufferPosition;
            (p.dataflow == 1 ? device->LtcyOut : device->LtcyIn) = p.deviceLatency;
            auto pin = std::make_unique<PinNode>();
            pin->Dataflow = p.dataflow;
            pin->PinDevice = device.get();
            pin->FifoFrames = p.fifoFrames;
            pin->StreamFlags = p.kind == PinKind::HalfBuffers ? FlagHalfBuffers
                               : p.kind == PinKind::Standard  ? 0
                                                              : FlagRtAudio;
            // An event handle is what separates WaveRT in event mode from polled mode. The value
            // is made up and stands only for "not null", so nothing may wait on it or close it.
            if (p.kind == PinKind::RtEvent)
                pin->NotifyEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4E4));
            PinList.Pins[PinList.Count++] = pin.get();
            devices.push_back(std::move(device));
            pins.push_back(std::move(pin));
        }
        int32_t input = -1, output = -1;
        EXPECT_EQ(ASE_OK, driver().getLatencies(self(), &input, &output));
        // The driver returns signed numbers, while one case expects more than 0x7FFFFFFF. The cast
        // makes the comparison exact in the type of the table.
        EXPECT_EQ(c.input, static_cast<uint32_t>(input));
        EXPECT_EQ(c.output, static_cast<uint32_t>(output));
        // The nodes are owned by the vectors of this iteration and are freed at its end. The list
        // has to be emptied first, so that it does not go on pointing at them.
        PinList.Count = 0;
    }
}

// ---------------------------------------------------------------------------
// Crash recovery: the running mark a process leaves when it never closes the
// driver.

TEST_F(DriverObjectTest, AnImproperShutdownDisablesAudioInTheNextProcessUntilCloseDriverClearsTheMark)
{
    sim::addKsDevice(productDevice());
    // The flag comes from the shared defaults, but the mark is written to the host program's own
    // key together with the flag. A crash therefore affects only the host that crashed.
    putDword(defaultsKey(), "Flags", GlobalFlagCrashDetect);
    attach();
    sim::clearCalls();
    init();
    EXPECT_TRUE(sim::callsOf("MessageBoxA").empty());
    EXPECT_EQ(GlobalFlagCrashDetect | GlobalFlagRunningMark, getDword(hostKey(), "Flags"));
    // The mark is flushed to disk once. Without the flush, a crash that takes the whole machine
    // down could lose it.
    EXPECT_EQ(1u, sim::callsOf("RegFlushKey").size());
    EXPECT_NE("Not Connected 1", channelName(false, 0));

    // The process ends without CloseDriver.
    newProcess();
    sim::clearCalls();
    init();
    // The simulator records a call as its name, a space and its arguments joined by bars, so this
    // one comparison checks caption, text, buttons and that the box was shown exactly once.
    EXPECT_EQ(std::vector<std::string>{std::string("MessageBoxA ") + CrashRecoveryCaption + "|" + CrashRecoveryText
                                       + "|" + std::to_string(MB_OK)},
              sim::callsOf("MessageBoxA"));
    EXPECT_EQ("ASIO Driver Crash Recovery", std::string(CrashRecoveryCaption));
    EXPECT_EQ("Improper shutdown detected! Audio disabled! Please check the ASIO Driver control panel!",
              std::string(CrashRecoveryText));
    EXPECT_EQ(1u, AudioDisabled);
    EXPECT_EQ("Not Connected 1", channelName(false, 0));
    EXPECT_EQ("Not Connected 2", channelName(true, 1));
    int32_t in = 0, out = 0;
    driver().getLatencies(self(), &in, &out);
    EXPECT_EQ(256, in);
    EXPECT_EQ(256, out);

    // A later init of the same process asks nothing and opens nothing.
    sim::clearCalls();
    // The disabled state lasts as long as the process does: a second init neither shows the
    // message again nor opens the pins.
    init();
    EXPECT_TRUE(sim::callsOf("MessageBoxA").empty());
    EXPECT_EQ("Not Connected 1", channelName(false, 0));

    sim::clearCalls();
    CloseDriver();
    // Closing removes the mark and keeps the detection flag itself, so the following process
    // starts normally and is guarded again.
    EXPECT_EQ(GlobalFlagCrashDetect, getDword(hostKey(), "Flags"));
    EXPECT_EQ(1u, sim::callsOf("RegFlushKey").size());

    // The next process finds the mark cleared and streams again.
    newProcess();
    sim::clearCalls();
    init();
    EXPECT_TRUE(sim::callsOf("MessageBoxA").empty());
    EXPECT_EQ(0u, AudioDisabled);
    EXPECT_NE("Not Connected 1", channelName(false, 0));
}

TEST_F(DriverObjectTest, AHostThatExitsWhileStreamingLeavesNoMarkAndIsNotWaitedFor)
{
    sim::addKsDevice(productDevice());
    putDword(defaultsKey(), "Flags", GlobalFlagCrashDetect);
    attach();
    init();
    ASSERT_EQ(ASE_OK, createAllBuffers());
    ASSERT_EQ(ASE_OK, driver().start(self()));
    ASSERT_EQ(GlobalFlagCrashDetect | GlobalFlagRunningMark, getDword(hostKey(), "Flags"));
    // Taken while the stream runs, to be compared after the detach. An equal count shows that the
    // threads were left alone.
    const size_t threads = sim::runningThreadCount();

    // The host returns from main without releasing the driver: the module's
    // detach runs under the loader lock of the ending process.
    sim::clearCalls();
    // Waiting for a thread here could hang the host, because a thread cannot finish its exit while
    // the loader lock is held. So the detach just clears the mark, flushes it and leaves the rest
    // to the ending process.
    ModuleProcessDetach(true);
    EXPECT_EQ(GlobalFlagCrashDetect, getDword(hostKey(), "Flags"));
    EXPECT_EQ(1u, sim::callsOf("RegFlushKey").size());
    EXPECT_EQ(threads, sim::runningThreadCount());   // no thread was ended or waited for
    EXPECT_TRUE(sim::callsOf("FreeLibrary").empty());

    // The host's next process starts without the crash message.
    newProcess();
    sim::clearCalls();
    init();
    EXPECT_TRUE(sim::callsOf("MessageBoxA").empty());
    EXPECT_EQ(0u, AudioDisabled);
}

TEST_F(DriverObjectTest, WithoutCrashDetectionNoMarkIsKept)
{
    attach();
    sim::clearCalls();
    init();
    CloseDriver();
    EXPECT_TRUE(sim::callsOf("RegFlushKey").empty());
    // Not even an empty value is created: without the detection flag the host's key stays as it
    // was.
    EXPECT_FALSE(getDword(hostKey(), "Flags").has_value());
}

// ---------------------------------------------------------------------------
// The interface and the driver's later inits

TEST_F(DriverObjectTest, ALaterInitWhileRunningStopsFreesClosesAndReopens)
{
    sim::addKsDevice(productDevice());
    attach();
    init();
    const std::string name = channelName(false, 0);
    ASSERT_NE("Not Connected 1", name);
    ASSERT_EQ(ASE_OK, createAllBuffers());
    ASSERT_EQ(ASE_OK, driver().start(self()));
    // The driver is streaming and its buffers are in use, so this init has to stop the stream,
    // free the block and close the pins before it can open them again. The same channel name
    // afterwards shows that the pins were reopened.
    init();
    EXPECT_EQ(DriverInitialised, DriverState);
    EXPECT_EQ(nullptr, AsioBufferBlock);
    EXPECT_EQ(name, channelName(false, 0));
}

TEST_F(DriverObjectTest, AnInterfaceUnpluggedBetweenInitsLeavesNotConnectedChannelsAndNoHandles)
{
    const DWORD device = sim::addKsDevice(productDevice());
    attach();
    // Taken after attach and before the first init, so that the final comparison counts what init
    // and streaming add.
    const size_t handles = sim::openHandleCount();
    init();
    ASSERT_NE("Not Connected 1", channelName(false, 0));
    ASSERT_EQ(ASE_OK, createAllBuffers());
    ASSERT_EQ(ASE_OK, driver().start(self()));
    driver().stop(self());

    // Only presence is withdrawn, as when the cable is pulled. The driver still remembers the
    // device and has to discover at the next init that it cannot be opened.
    sim::setKsDevicePresent(device, false);
    init();
    EXPECT_EQ("Not Connected 1", channelName(false, 0));
    EXPECT_EQ("Not Connected 2", channelName(true, 1));
    int32_t in = 0, out = 0;
    driver().getLatencies(self(), &in, &out);
    EXPECT_EQ(256, in);
    EXPECT_EQ(256, out);
    ASSERT_EQ(ASE_OK, createAllBuffers());
    driver().disposeBuffers(self());
    CloseDriver();
    EXPECT_EQ(handles + 4, sim::openHandleCount());   // the four stream events live on
    EXPECT_EQ(committedAtStart_, sim::virtualCommittedBytes());
}

// ---------------------------------------------------------------------------
// getSamplePosition

TEST_F(DriverObjectTest, SamplePositionIsSwitchesTimesTheBufferAndTheTimeInNanoseconds)
{
    struct Case {
        LONG switches;
        uint32_t bufferSize;
        uint32_t time;
        uint64_t samples;
        uint64_t nanoseconds;
    };
    // A counter of -1 reports position 0. Other negative values are read as unsigned, so the
    // position goes on growing past 2^31 switches: 0x80000000 switches of 2048 frames are 2^42
    // samples. The time is in milliseconds and is multiplied by 1000000, which has to happen in 64
    // bits.
    const Case cases[] = {
        {0, 256, 0, 0, 0},
        {-1, 256, 1234, 0, 1234000000ull},   // the first switches after a start
        {5, 256, 1, 1280, 1000000ull},
        {static_cast<LONG>(0x80000000u), 2048, 0xFFFFFFFFu, 0x80000000ull * 2048, 0xFFFFFFFFull * 1000000ull},
        {static_cast<LONG>(0xFFFFFFFEu), 64, 7, 0xFFFFFFFEull * 64, 7000000ull},
    };
    for (const Case& c : cases) {
        SwitchCounter = c.switches;
        DeviceBufferSize = c.bufferSize;
        LastSwitchTime = c.time;
        ASIOSamples position = {};
        ASIOTimeStamp stamp = {};
        ASSERT_EQ(ASE_OK, driver().getSamplePosition(self(), &position, &stamp));
        // Both answers are split into a high and a low half of 32 bits. They are joined again
        // before comparing, so swapped halves would be noticed.
        EXPECT_EQ(c.samples, (static_cast<uint64_t>(position.hi) << 32) | position.lo) << c.switches;
        EXPECT_EQ(c.nanoseconds, (static_cast<uint64_t>(stamp.hi) << 32) | stamp.lo) << c.switches;
    }
}

// ---------------------------------------------------------------------------
// controlPanel outside configuration-tool mode: a click posted to the tray.

TEST_F(DriverObjectTest, ControlPanelPostsAClickToTheTrayWindowAndKeepsTheUiThread)
{
    attach();
    init();
    // Starts at 5 so that the 1 afterwards shows the count is set, not raised.
    OpenPanelCount = 5;
    sim::injectFailure("PostMessageA", ERROR_NOT_ENOUGH_QUOTA);   // retried after 100 ms
    EXPECT_EQ(ASE_OK, driver().controlPanel(self()));
    EXPECT_EQ(1, OpenPanelCount);
    MSG message;
    // The click is only posted, so it reaches the tray window when this loop dispatches it. One
    // recorded request shows that the retry after the failed post did not deliver it twice.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
    EXPECT_EQ((std::vector<TrayEvent>{{TrayCallbackMessage, TrayCallbackMessage}}), panelRequests());

    // With no tray window there is nowhere to post to. The host still gets ASE_OK and the count is
    // still set.
    TrayWindow = nullptr;
    OpenPanelCount = 0;
    EXPECT_EQ(ASE_OK, driver().controlPanel(self()));
    EXPECT_EQ(1, OpenPanelCount);
}

// ---------------------------------------------------------------------------
// outputReady: one conversion per switch, whichever thread comes first.

class OutputReady : public DriverObjectTest {
protected:
    // Prepares a single WaveRT render pin in event mode with two packets of 64 frames and lists it
    // by hand, so the tests can call outputReady without a stream thread competing with them.
    void SetUp() override
    {
        DriverObjectTest::SetUp();
        StreamSetup setup;
        setup.streamRate = 48000;
        setup.bufferSize = 64;
        host.apply(setup);
        rtPin->StreamFlags = FlagRtAudio;
        rtPin->NotifyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        rtPin.packets(64 * rtPin.frameBytes(), 2);
        PinList.Pins[0] = rtPin.get();
        PinList.Count = 1;
        ReadCpuFeatureFlags();
    }
    void TearDown() override
    {
        // The handle and the list entry go before the base class tears down, so that nothing there
        // meets a closed event or a pin that belongs to this fixture.
        CloseHandle(rtPin->NotifyEvent);
        rtPin->NotifyEvent = nullptr;
        PinList.Count = 0;
        DriverObjectTest::TearDown();
    }
    HostBuffers host;
    TestPin rtPin{DataflowRender, 2, 16, 48000};
};

TEST_F(OutputReady, WithNothingPendingNothingIsConverted)
{
    OutputPending = 0;
    // outputReady gives this same answer whether it converted or not. The tests therefore have to
    // look at the queue and the switch counter to tell the two apart.
    EXPECT_EQ(ASE_NotPresent, driver().outputReady(self()));
    EXPECT_EQ(0u, rtPin->QueuedCount);
    EXPECT_EQ(0, SwitchCounter);
}

TEST_F(OutputReady, CallsRacingFromSeveralThreadsConvertOncePerSwitch)
{
    constexpr int Switches = 200;
    constexpr int Threads = 4;
    for (int s = 0; s < Switches; ++s) {
        StreamState.RenderQueueMax = 5;
        // Marks one conversion as due. Exactly one of the four threads may claim it, and the
        // others have to return without converting.
        InterlockedOr(&OutputPending, 1);
        std::vector<std::thread> threads;
        // Preset to a value the driver does not return here, so a thread that never stored its
        // answer would fail the check. Each thread writes an element of its own, so the results
        // need no lock.
        std::vector<ASIOError> results(Threads, ASE_OK);
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&results, t] { results[t] = driver().outputReady(self()); });
        for (std::thread& t : threads)
            t.join();
        for (ASIOError r : results)
            ASSERT_EQ(ASE_NotPresent, r);
        ASSERT_EQ(static_cast<uint32_t>(s + 1), rtPin->QueuedCount);
        // Counts up by one per round. A conversion done twice or lost would put it off for the
        // rest of the run, and the fatal assertion stops at the first such round.
        ASSERT_EQ(s + 1, SwitchCounter);
        ASSERT_EQ(0, OutputInProgress);
        // The 5 left from before must be replaced by the starting value 1, since no packet pin is
        // listed to raise it.
        ASSERT_EQ(1, StreamState.RenderQueueMax);
    }
}

// Every kind of render pin at once: each takes its own channels to its own
// place, and the packet pins' queue depth becomes the switch's RenderQueueMax.
TEST_F(DriverObjectTest, OutputReadyTakesEachRenderPinKindToItsOwnBuffers)
{
    constexpr uint32_t Frames = 64;
    StreamSetup setup;
    setup.streamRate = 48000;
    setup.bufferSize = Frames;
    setup.outputChannels = 10;
    HostBuffers host;
    host.apply(setup);
    for (uint32_t slot = 0; slot < 10; ++slot)
        for (uint32_t f = 0; f < Frames; ++f)
            host.slot(slot)[f] = static_cast<int32_t>(((slot + 1) * 0x100 + f) << 16);
    ReadCpuFeatureFlags();

    TestPin event(DataflowRender, 2, 16, 48000), polled(DataflowRender, 2, 16, 48000),
        half(DataflowRender, 2, 16, 48000), packetsA(DataflowRender, 2, 16, 48000),
        packetsB(DataflowRender, 2, 16, 48000), capture(DataflowCapture, 2, 16, 48000);
    // The pins share one format, two channels of 16 bits, so the frame size taken from the first
    // is used for the rest.
    const uint32_t frameBytes = event.frameBytes();
    event->StreamFlags = FlagRtAudio;
    event->NotifyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    event.packets(Frames * frameBytes, 2);
    polled->StreamFlags = FlagRtAudio;
    polled.ring(4 * Frames * frameBytes);
    half->StreamFlags = FlagHalfBuffers;
    half.ring(4 * Frames * frameBytes);
    for (TestPin* ring : {&polled, &half})
        StorePinStreamPosition(ring->get(), static_cast<uint8_t*>((*ring)->PacketData[2]));
    packetsA.packets(Frames * frameBytes);
    packetsA->RenderOutstanding = 5;
    packetsB.packets(Frames * frameBytes);
    packetsB->RenderOutstanding = 2;
    capture.packets(Frames * frameBytes);
    // The capture pin stands between render pins on purpose. It must be skipped without ending the
    // loop and without using up host channels.
    TestPin* const listed[] = {&event, &polled, &capture, &half, &packetsA, &packetsB};
    uint32_t base = 0;
    for (TestPin* pin : listed) {
        if (pin != &capture) {
            (*pin)->ChannelBase = base;
            base += 2;
        }
        PinList.Pins[PinList.Count++] = pin->get();
    }
    const std::vector<uint8_t> captureBefore = capture.area();

    // Higher than the result expected, so the value has to be reset at the switch and not merely
    // raised.
    StreamState.RenderQueueMax = 9;
    OutputPending = 1;
    EXPECT_EQ(ASE_NotPresent, driver().outputReady(self()));

    // Frame f of the pin whose channels start at host slot `base`.
    auto expectFrames = [&](const char* what, const uint8_t* at, uint32_t base) {
        SCOPED_TRACE(what);
        ASSERT_NE(nullptr, at);
        for (uint32_t f = 0; f < Frames; ++f)
            for (uint32_t c = 0; c < 2; ++c) {
                // Copied out bytewise because the packet memory is a byte array, and reading it
                // through a uint16_t pointer would break the aliasing rules.
                uint16_t sample;
                std::memcpy(&sample, at + f * frameBytes + c * 2, 2);
                // For the polled pin, with base 2, channel 1 of frame 5 must be (2 + 1 + 1) *
                // 0x100 + 5 = 0x405, the value written to host slot 3.
                ASSERT_EQ((base + c + 1) * 0x100 + f, sample) << "frame " << f << " channel " << c;
            }
    };
    expectFrames("WaveRT with an event: its first half", event.packet(0), 0);
    EXPECT_EQ(1u, event->QueuedCount);
    expectFrames("polled WaveRT: the ring at the stream position", polled.packet(2), 2);
    // The position moves on by one buffer, from the third to the fourth quarter of the ring, so
    // the next switch continues where this one ended.
    EXPECT_EQ(polled.packet(2) + Frames * frameBytes, PinStreamPositionAddress(polled.get()));
    expectFrames("half buffers: the ring at the stream position", half.packet(2), 4);
    EXPECT_EQ(half.packet(2) + Frames * frameBytes, PinStreamPositionAddress(half.get()));
    for (TestPin* ring : {&polled, &half})
        EXPECT_EQ(0u, (*ring)->QueuedCount);   // the ring pins queue nothing
    expectFrames("packets: the first packet", packetsA.packet(0), 6);
    expectFrames("packets: the first packet", packetsB.packet(0), 8);
    EXPECT_EQ(1u, packetsA->QueuedCount);
    // Queueing raises 5 to 6 here and 2 to 3 on the other pin. The deeper of the two becomes
    // RenderQueueMax.
    EXPECT_EQ(6, packetsA->RenderOutstanding);
    EXPECT_EQ(3, packetsB->RenderOutstanding);
    EXPECT_EQ(6, StreamState.RenderQueueMax);   // from 1, raised by the deepest queue
    EXPECT_EQ(captureBefore, capture.area());
    EXPECT_EQ(0u, capture->QueuedCount);
    EXPECT_EQ(1, SwitchCounter);

    // With packet queues no deeper than one, the maximum stays 1.
    packetsA->RenderOutstanding = 0;
    packetsB->RenderOutstanding = 0;
    OutputPending = 1;
    driver().outputReady(self());
    EXPECT_EQ(1, StreamState.RenderQueueMax);

    CloseHandle(event->NotifyEvent);
    event->NotifyEvent = nullptr;
    // The pins are locals of this test, so the list must forget them before they are destroyed.
    PinList.Count = 0;
}

// ---------------------------------------------------------------------------
// The heartbeat ends wherever the stream ends.

TEST_F(DriverObjectTest, TheHeartbeatEndsWhereverTheStreamEnds)
{
    struct Case {
        const char* name;
        std::function<void(DriverObjectTest&)> end;
    };
    // The ways a stream can come to its end, from the polite stop to CloseDriver on a running
    // driver. Each has to join the heartbeat thread before it returns, because the check follows
    // directly.
    const Case cases[] = {
        {"stop", [](DriverObjectTest&) { DriverObjectTest::driver().stop(DriverObjectTest::self()); }},
        {"disposeBuffers without stop",
         [](DriverObjectTest&) { DriverObjectTest::driver().disposeBuffers(DriverObjectTest::self()); }},
        {"a later init", [](DriverObjectTest&) { DriverObjectTest::init(); }},
        {"the last release", [](DriverObjectTest&) {
             StopDriverStream();
             CloseDriver();
         }},
        {"CloseDriver alone", [](DriverObjectTest&) { CloseDriver(); }},
        {"disposeBuffers, then the module detaching", [](DriverObjectTest&) {
             DriverObjectTest::driver().disposeBuffers(DriverObjectTest::self());
             StopDriverStream();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        attach();
        init();
        // Set in memory after init and before start, which is the call that brings the heartbeat
        // up.
        GlobalFlags |= GlobalFlagHeartbeat;
        ASSERT_EQ(ASE_OK, createAllBuffers());
        ASSERT_EQ(ASE_OK, driver().start(self()));
        ASSERT_TRUE(HeartbeatRunning());
        c.end(*this);
        EXPECT_FALSE(HeartbeatRunning());
        // Counts threads of any kind, so the stream's own thread has to be gone as well.
        EXPECT_EQ(0u, sim::runningThreadCount());
    }
}

// ---------------------------------------------------------------------------
// Configuration-tool mode: "Defaults" only and no tray.

TEST_F(DriverObjectTest, InConfigurationToolModeTheTrayHearsNothingAndTheRateGoesToDefaults)
{
    attach();
    // The marker travels in the argument that normally carries the host's window handle, which is
    // how the driver recognises the configuration tool.
    ASSERT_EQ(ASIOTrue, init(reinterpret_cast<void*>(static_cast<uintptr_t>(ConfigToolMarker))));
    ASSERT_EQ(ASE_OK, createAllBuffers());
    ASSERT_EQ(ASE_OK, driver().setSampleRate(self(), 48000.0));
    EXPECT_TRUE(trayLog().empty());
    EXPECT_EQ(48000u, getDword(defaultsKey(), "SampleRate"));
    EXPECT_FALSE(getDword(hostKey(), "SampleRate").has_value());

    // A host handle ends the mode.
    init();
    // The two notifications an init from state 2 sends in the table above. The driver thus leaves
    // the mode during the init itself and the tray hears the whole sequence.
    EXPECT_EQ((std::vector<TrayEvent>{stateSent(1), stateSent(1)}), trayLog());
}

TEST_F(DriverObjectTest, InConfigurationToolModeControlPanelRunsThePanelOnTheCallersThreadWithoutParent)
{
    sim::registerModule("Lumbrel", {}, DriverModulePath);
    ModuleProcessAttach(driverModule());
    installDriverResources(driverModule());
    attach();
    init(reinterpret_cast<void*>(static_cast<uintptr_t>(ConfigToolMarker)));
    DWORD panelThread = 0;
    // A value that no real owner has, so the nullptr expected later proves that the queued action
    // ran and found no owner window.
    HWND owner = reinterpret_cast<HWND>(1);
    sim::queueDialogAction([&](HWND dialog) {
        panelThread = GetWindowThreadProcessId(dialog, nullptr);
        owner = GetWindow(dialog, GW_OWNER);
    });
    // Queued before the panel opens, because controlPanel returns only after the panel has closed
    // and this thread could not close it meanwhile.
    sim::queueDialogClose();
    EXPECT_EQ(ASE_OK, driver().controlPanel(self()));
    EXPECT_EQ(GetCurrentThreadId(), panelThread);
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(nullptr, sim::openDialog());   // returned once the panel closed
    EXPECT_TRUE(panelRequests().empty());
}

TEST_F(DriverObjectTest, WithInputsTurnedOffTheHostStillSeesTwoNotConnectedInputs)
{
    sim::addKsDevice(productDevice());
    putDword(defaultsKey(), "Flags", GlobalFlagNoInputs);
    attach();
    init();
    int32_t inputs = 0, outputs = 0;
    driver().getChannels(self(), &inputs, &outputs);
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);
    EXPECT_EQ("Not Connected 1", channelName(true, 0));
    EXPECT_EQ("Not Connected 2", channelName(true, 1));
    EXPECT_NE("Not Connected 1", channelName(false, 0));
    int32_t in = -1, out = -1;
    driver().getLatencies(self(), &in, &out);
    // 0 and not the fallback of 256: the fallback applies when no pin at all is listed, and the
    // render pin still is.
    EXPECT_EQ(0, in);   // no capture pin is listed
    EXPECT_GT(out, 0);
}

// The preferred buffer size is the listed devices' own as soon as one pin of
// either direction is listed; 256 only when none is.
TEST_F(DriverObjectTest, ThePreferredBufferSizeIsTheDevicesWithPinsOfOneDirectionOnly)
{
    struct Case {
        const char* name;
        bool device;
        bool renderBusy;    // another program holds the render pin's only instance
        bool captureBusy;
        uint32_t flags;     // the host program's "Flags"
        bool inputsListed, outputsListed;
        int32_t preferred;
    };
    const Case cases[] = {
        {"both directions", true, false, false, 0, true, true, 512},
        {"render only", true, false, true, 0, false, true, 512},
        {"capture only", true, true, false, 0, true, false, 512},
        {"inputs turned off", true, false, false, GlobalFlagNoInputs, false, true, 512},
        {"no pin opens", true, true, true, 0, false, false, 256},
        {"no device", false, false, false, 0, false, false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ConfigPatch bufferSize;   // what a newly found device prefers
        // 512 differs from the fallback of 256, so the preferred size shows which of the two
        // sources was used.
        bufferSize.set(OemConfigBlock.DefaultBufferSize, 512u);
        if (c.device) {
            sim::KsDeviceDef device = productDevice();
            for (sim::KsFilterDef& f : device.filters)
                for (sim::KsPinDef& p : f.pins)
                    if (p.communication != KSPIN_COMMUNICATION_NONE
                        && (p.dataflow == KSPIN_DATAFLOW_IN ? c.renderBusy : c.captureBusy))
                        p.currentInstances = p.possibleInstances;
            sim::addKsDevice(device);
        }
        putDword(defaultsKey(), "Flags", c.flags);
        attach();
        init();
        // Confirms that the setup produced the intended directions before the buffer size is
        // judged.
        ASSERT_EQ(c.inputsListed, channelName(true, 0) != "Not Connected 1");
        ASSERT_EQ(c.outputsListed, channelName(false, 0) != "Not Connected 1");
        int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(ASE_OK, driver().getBufferSize(self(), &minSize, &maxSize, &preferred, &granularity));
        EXPECT_EQ(c.preferred, preferred);
    }
}

TEST_F(DriverObjectTest, StartRefusesWhenTheBuffersGoWhileItWaitsForTheLock)
{
    attach();
    init();
    ASSERT_EQ(ASE_OK, createAllBuffers());
    // Holding the lock makes the race repeatable: start has seen the buffers and waits, and they
    // vanish before it can go on. That forces start to test the state again once it owns the lock.
    EnterGlobalLock();
    ASIOError result = ASE_OK;
    std::thread host([&result] { result = driver().start(self()); });
    // start passes its first test of the state and waits for the lock.
    EXPECT_TRUE(sim::waitForCriticalSectionWaiters(&lumbrel::GlobalLock, 1, 60000)) << "start never waits for the lock";
    // Called by the thread that holds the lock. A critical section lets its owner enter again, so
    // this cannot block on it.
    driver().disposeBuffers(self());
    LeaveGlobalLock();
    host.join();
    EXPECT_EQ(ASE_NotPresent, result);
    EXPECT_EQ(DriverInitialised, DriverState);
    EXPECT_EQ(0, TrayTimerWanted);
}

TEST_F(DriverObjectTest, ADriverNameLongerThanTheHostsBufferIsCutToIt)
{
    char longName[OemTextFieldSize] = {};
    // 40 letters in a zeroed field, so the name stays terminated and is longer than the 32 bytes a
    // host provides.
    std::memset(longName, 'N', 40);
    ConfigPatch patch;
    patch.set(OemConfigBlock.DriverName, longName);
    char buffer[48];
    std::memset(buffer, 0x5A, sizeof buffer);
    driver().getDriverName(self(), buffer);
    // 31 letters and the terminator fill the 32 bytes exactly. The loop below checks that the byte
    // after them and the rest of the buffer were left alone.
    EXPECT_EQ(std::string(31, 'N'), std::string(buffer));
    for (size_t i = 32; i < sizeof buffer; ++i)
        EXPECT_EQ(0x5A, buffer[i]) << i;
}

TEST_F(DriverObjectTest, WithoutItsStreamEventsStartRefusesUntilALaterInitMakesThem)
{
    attach();
    sim::injectFailure("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);   // the first stream event
    ASSERT_EQ(ASIOTrue, init());
    // Shows that init used up the injected failure. If it were still pending, it would hit some
    // later event and the test would prove something else.
    ASSERT_EQ(0u, sim::pendingFailureCount());
    ASSERT_EQ(ASE_OK, createAllBuffers());
    EXPECT_EQ(ASE_NotPresent, driver().start(self()));
    EXPECT_EQ(DriverBuffersCreated, DriverState);
    EXPECT_EQ(0u, sim::runningThreadCount());

    init();
    // The second init took the driver back to state 1, so the buffers have to be created again
    // before start can succeed.
    ASSERT_EQ(ASE_OK, createAllBuffers());
    EXPECT_EQ(ASE_OK, driver().start(self()));
    EXPECT_EQ(DriverRunning, DriverState);
}

// createBuffers works on a driver that was never initialised and reaches state 2, but that state
// alone does not permit a start. The refusal leaves the buffers as they are.
TEST_F(DriverObjectTest, BuffersCreatedBeforeAnyInitCannotStart)
{
    attach();
    ASSERT_EQ(ASE_OK, createAllBuffers());
    EXPECT_EQ(ASE_NotPresent, driver().start(self()));
    EXPECT_EQ(DriverBuffersCreated, DriverState);
}
