// The stream thread on the simulated machine with a clock the test steps:
// the software clock of a driver without pins, the thread's start and stop
// (also past a host that never returns), and the rules it clocks by.
#include "stream_test_support.h"

#include "conversion_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <string>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

struct SoftwareClockCase {
    uint32_t rate;
    uint32_t bufferSize;
    uint32_t periodMs;
};

class SoftwareClock : public StreamTest, public ::testing::WithParamInterface<SoftwareClockCase> {};

} // namespace

TEST_P(SoftwareClock, SwitchesEveryHostBufferWithAlternatingIndexes)
{
    const SoftwareClockCase c = GetParam();
    HostRate = c.rate;
    HostBufferSize = c.bufferSize;
    const uint32_t start = timeGetTime();
    startStream();
    ASSERT_TRUE(stepSoftwareClock(8, c.periodMs));
    StopStreamThread();

    const std::vector<uint32_t> times = host.timesSeen();
    const std::vector<int32_t> indexes = host.indexesSeen();
    // In lockstep every switch comes exactly one period after the last.
    EXPECT_EQ(c.periodMs, times[0] - start);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(c.periodMs, times[i] - times[i - 1]) << "switch " << i;
    for (size_t i = 0; i < indexes.size(); ++i) {
        EXPECT_EQ(static_cast<int32_t>(i & 1), indexes[i]) << "switch " << i;
        EXPECT_EQ(ASIOTrue, host.directProcess[i]);
    }
    EXPECT_EQ(static_cast<LONG>(indexes.size()), SwitchCounter);
    EXPECT_EQ(c.rate, StreamRate);
    EXPECT_EQ(c.bufferSize, DeviceBufferSize);
    EXPECT_EQ(nullptr, StreamThread);
    EXPECT_EQ(0, OutputPending);
}

INSTANTIATE_TEST_SUITE_P(Periods, SoftwareClock,
                         ::testing::Values(SoftwareClockCase{44100, 1024, 23}, SoftwareClockCase{48000, 256, 5},
                                           // under 1 ms: the clock still waits 1 ms, it does not spin
                                           SoftwareClockCase{192000, 64, 1}));

TEST_F(StreamTest, SoftwareClockTakesTheNewPeriodOnRestartEvent)
{
    startStream();
    ASSERT_TRUE(stepSoftwareClock(2, 23));
    HostBufferSize = 256;   // 5 ms at 44100 Hz
    SetEvent(RestartEvent);
    ASSERT_TRUE(stepSoftwareClock(8, 5));
    StopStreamThread();

    const std::vector<uint32_t> times = host.timesSeen();
    EXPECT_EQ(23u, times[1] - times[0]);
    // The restart came as the clock stood at the second switch: the next
    // one is the new period after it.
    const size_t n = times.size();
    for (size_t i = 2; i < n; ++i)
        EXPECT_EQ(5u, times[i] - times[i - 1]) << "switch " << i;
    // The counter and the indexes go on across the new period.
    EXPECT_EQ(static_cast<LONG>(n), SwitchCounter);
    EXPECT_EQ(static_cast<int32_t>((n - 1) & 1), host.indexesSeen().back());
}

TEST_F(StreamTest, StopEndsTheThreadAndItsTimerResolutionAndClosesItsHandle)
{
    const size_t handles = sim::openHandleCount();
    startStream();
    ASSERT_NE(nullptr, StreamThread);
    ASSERT_TRUE(runUntil([&] { return host.count() >= 1; }, 1000));
    StopStreamThread();
    EXPECT_EQ(nullptr, StreamThread);
    EXPECT_EQ(baseThreads, sim::runningThreadCount());
    EXPECT_EQ(handles, sim::openHandleCount());
    // timeBeginPeriod(1) was matched: another end would be refused.
    EXPECT_EQ(static_cast<MMRESULT>(TIMERR_NOCANDO), timeEndPeriod(1));
    // A second stop without a thread is harmless.
    StopStreamThread();
    EXPECT_EQ(nullptr, StreamThread);
}

TEST_F(StreamTest, StopTerminatesAThreadStuckInTheHostForTenSeconds)
{
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> inside{false};
    host.during = [&](size_t) {
        inside = true;
        WaitForSingleObject(release, INFINITE);
    };
    startStream();
    ASSERT_TRUE(runUntil([&] { return inside.load(); }, 1000));
    sim::clearCalls();

    // The stop runs on a thread of the simulated machine, so that the
    // lockstep follows it: its wait begins as the clock stands at `start`.
    static std::atomic<bool> stopped;
    stopped = false;
    HANDLE stopper = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            StopStreamThread();
            stopped = true;
            return 0;
        },
        nullptr, 0, nullptr);
    const uint32_t start = timeGetTime();
    // Nothing gives up before 10 s.
    run(9990, 10);
    EXPECT_FALSE(stopped.load());
    ASSERT_TRUE(runUntil([&] { return stopped.load(); }, 20000, 10));
    WaitForSingleObject(stopper, INFINITE);
    CloseHandle(stopper);
    EXPECT_EQ(10000u, timeGetTime() - start);

    const std::vector<std::string> terminated = sim::callsOf("TerminateThread");
    ASSERT_EQ(1u, terminated.size());
    EXPECT_EQ("TerminateThread code=" + std::to_string(0xBAADF00Du), terminated[0]);
    EXPECT_EQ(nullptr, StreamThread);

    // The stand-in cannot stop the old thread where it stands: released, it
    // leaves the host and stops for good at its next wait. Nothing starts
    // before it has, or it would run on beside the next stream and into the
    // next test's host.
    SetEvent(release);
    ASSERT_TRUE(sim::waitUntilTerminatedThreadsStopped(LockstepRealMs))
        << "the terminated thread never reached a wait";
    host.during = nullptr;
    EXPECT_EQ(baseThreads, sim::runningThreadCount());
    CloseHandle(release);

    // The stop no thread took does not end the next stream at once.
    const size_t before = host.count();
    startStream();
    EXPECT_TRUE(runUntil([&] { return host.count() >= before + 2; }, 1000));
    StopStreamThread();
}

// ---------------------------------------------------------------------------
// Rules the stream thread clocks by.

namespace {

struct MasterCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> pins;   // (dataflow, stream flags), in list order
    int master;                                         // index of the clock master, -1 none
};

class ClockMaster : public DriverTest, public ::testing::WithParamInterface<MasterCase> {};

} // namespace

TEST_P(ClockMaster, IsTheFirstPinOfTheFirstKindPresent)
{
    const MasterCase c = GetParam();
    std::vector<std::unique_ptr<TestPin>> pins;
    StandardRenderCount = StandardCaptureCount = HalfRenderCount = HalfCaptureCount = RtRenderCount = RtCaptureCount = 0;
    PinList.Count = 0;
    for (const auto& p : c.pins) {
        pins.push_back(std::make_unique<TestPin>(p.first, 2, 16, 48000));
        PinNode* pin = pins.back()->get();
        pin->StreamFlags = p.second;
        PinList.Pins[PinList.Count++] = pin;
        const bool render = p.first == DataflowRender;
        if (p.second & FlagRtAudio)
            ++(render ? RtRenderCount : RtCaptureCount);
        else if (p.second & FlagHalfBuffers)
            ++(render ? HalfRenderCount : HalfCaptureCount);
        else
            ++(render ? StandardRenderCount : StandardCaptureCount);
    }
    PinNode* expected = c.master < 0 ? nullptr : pins[c.master]->get();
    EXPECT_EQ(expected, ChooseClockMaster());
    PinList.Count = 0;
    StandardRenderCount = StandardCaptureCount = HalfRenderCount = HalfCaptureCount = RtRenderCount = RtCaptureCount = 0;
}

constexpr uint32_t R = DataflowRender;
constexpr uint32_t C = DataflowCapture;
constexpr uint32_t Rt = FlagRtAudio;
constexpr uint32_t RtNotify = FlagRtAudio | FlagRtNotify;
constexpr uint32_t Half = FlagHalfBuffers;

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClockMaster,
    ::testing::Values(MasterCase{"StandardPinsMeanNoMaster", {{C, Rt}, {R, 0}}, -1},
                      MasterCase{"StandardCaptureMeansNoMaster", {{C, 0}, {R, Half}}, -1},
                      MasterCase{"WaveRtCaptureFirst", {{C, Half}, {C, Rt}, {C, RtNotify}, {R, Rt}}, 1},
                      MasterCase{"WaveRtRenderBeforeHalfBuffers", {{C, Half}, {R, Half}, {R, RtNotify}}, 2},
                      MasterCase{"HalfRenderBeforeHalfCapture", {{C, Half}, {R, Half}, {R, Half}}, 1},
                      MasterCase{"HalfCaptureLast", {{C, Half}}, 0},
                      MasterCase{"NoPins", {}, -1},
                      // a half-buffer flag on a WaveRT pin does not make it a half-buffer pin
                      MasterCase{"WaveRtWithHalfFlagIsWaveRt", {{R, Rt | Half}, {C, Half}}, 0}),
    [](const ::testing::TestParamInfo<MasterCase>& info) { return std::string(info.param.name); });

namespace {

struct PositionCase {
    uint64_t position;
    uint32_t streamRate, blockAlign, bufferSize, switches, pinRate;
    bool passed;
};

class WaveRtPosition : public ::testing::TestWithParam<PositionCase> {};

} // namespace

TEST_P(WaveRtPosition, IsComparedExactlyBeyondSixtyFourBits)
{
    const PositionCase c = GetParam();
    EXPECT_EQ(c.passed, PositionPassed(c.position, c.streamRate, c.blockAlign, c.bufferSize, c.switches, c.pinRate));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveRtPosition,
    ::testing::Values(
        // exactly one buffer of 256 stereo 16-bit frames at the pin's own rate
        PositionCase{1024, 48000, 4, 256, 1, 48000, true}, PositionCase{1023, 48000, 4, 256, 1, 48000, false},
        // a 44.1 kHz stream on a 48 kHz pin: 147 host frames take 160 device frames
        PositionCase{160 * 4, 44100, 4, 147, 1, 48000, true}, PositionCase{160 * 4 - 1, 44100, 4, 147, 1, 48000, false},
        // no switch yet: reached at once
        PositionCase{0, 48000, 4, 256, 0, 48000, true},
        // the left side wraps 64 bits (2^62 x 8 = 2^65)
        PositionCase{uint64_t(1) << 62, 8, 1, 1, 1, 1, true},
        // the right side needs 112 bits
        PositionCase{~uint64_t(0), 0xFFFFFFFFu, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false},
        // equal just below 2^95: (2^64 - 2^32) x 2^31 = 2 x (2^32 - 1) x 2^31 x 2^31
        PositionCase{0xFFFFFFFF00000000ull, 1u << 31, 2, 0xFFFFFFFFu, 1u << 31, 1u << 31, true},
        PositionCase{0xFFFFFFFF00000000ull - 1, 1u << 31, 2, 0xFFFFFFFFu, 1u << 31, 1u << 31, false}));

TEST(SwitchSchedule, OffsetsAreRoundedHalfUp)
{
    struct Case {
        uint32_t k, bufferSize, rate, ms;
    };
    for (const Case& c : {Case{1, 1024, 44100, 23}, Case{1, 256, 48000, 5}, Case{3, 256, 48000, 16},
                          Case{2, 256, 48000, 11},     // 10.67
                          Case{1, 441, 882000, 1},     // exactly 0.5
                          Case{1, 439, 882000, 0},     // just under 0.5
                          Case{7, 2048, 44100, 325}})  // 325.08
        EXPECT_EQ(c.ms, SwitchOffsetMs(c.k, c.bufferSize, c.rate)) << c.k << " x " << c.bufferSize << " @ " << c.rate;
}

// ---------------------------------------------------------------------------
// Streams of pins: what the host sees after every (re)start.

namespace {

struct PinStreamCase {
    const char* name;
    sim::KsDeviceDef (*device)();
    uint32_t nodeFlags;
    uint32_t bufferSize;
    uint32_t withheld;   // switches after the start that the host does not see
};

sim::KsDeviceDef usbDevice() { return usbInterface(); }
sim::KsDeviceDef rtDevice() { return waveRtDevice(16); }
// A FIFO of more than half a half at 512 stereo 16-bit frames (2048 bytes).
sim::KsDeviceDef rtDeviceWithFifo()
{
    sim::KsDeviceDef d = waveRtDevice(16);
    for (sim::KsPinDef& pin : d.filters[0].pins)
        pin.streaming.rt.fifoSize = 1100;
    return d;
}

class PinStream : public StreamTest, public ::testing::WithParamInterface<PinStreamCase> {};

} // namespace

TEST_P(PinStream, WithholdsTheFirstSwitchesThenClocksAtTheBufferPeriod)
{
    const PinStreamCase c = GetParam();
    HostRate = 48000;
    HostBufferSize = c.bufferSize;
    openDevice(c.device(), c.nodeFlags);
    ASSERT_GT(PinList.Count, 0u);
    std::atomic<bool> captureSeen{false};
    host.during = [&](size_t) {
        const int32_t* input = AsioBufferBlock + size_t(InputSlotBase()) * HostBufferSize;
        if (std::any_of(input, input + HostBufferSize, [](int32_t v) { return v != 0; }))
            captureSeen = true;
    };
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 48; }, 5000));
    stopStream();

    // No restart under nominal conditions: each pin was made by the opening
    // and once more by the stream's start.
    for (const sim::KsPinInstance id : sim::ksPinInstances())
        EXPECT_EQ(2u, sim::ksPinInstancesOf(sim::ksPinStatus(id).key).size());
    EXPECT_EQ(0u, LoadShared(RestartTime)) << "a clean stream shows no restart";
    EXPECT_EQ(host.count() + c.withheld, StreamState.SwitchesSinceStart);
    EXPECT_TRUE(captureSeen.load()) << "the capture data reached the host";
    EXPECT_EQ(0, host.messages.load());
    EXPECT_EQ(static_cast<LONG>(host.count()), SwitchCounter) << "the withheld switches are given back";
    // Steady switching at one host buffer per period: the switches after
    // the first few (which may come in a catch-up burst after the start)
    // span their periods to within the whole ms the times are given in.
    const std::vector<uint32_t> times = host.timesSeen();
    const double period = 1000.0 * c.bufferSize / 48000;
    EXPECT_NEAR(period * double(times.size() - 9), double(times.back() - times[8]), 2.0);
    const std::vector<int32_t> indexes = host.indexesSeen();
    for (size_t i = 1; i < indexes.size(); ++i)
        EXPECT_NE(indexes[i - 1], indexes[i]) << "switch " << i;
    // Nothing left open.
    EXPECT_EQ(0u, sim::ksOpenPinCount());
    EXPECT_EQ(nullptr, ClockMasterPin);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PinStream,
    ::testing::Values(PinStreamCase{"Standard", usbDevice, 0, 256, 2},
                      // 8192 / 1024 = 8 buffers per half: 2 x 8 + 1
                      PinStreamCase{"HalfBuffers", usbDevice, FlagHalfBuffers, 1024, 17},
                      PinStreamCase{"WaveRtPolled", rtDevice, 0, 1024, 17},
                      PinStreamCase{"WaveRtEvent", rtDevice, FlagRtNotify, 512, 33},
                      PinStreamCase{"WaveRtEventWithALargeFifo", rtDeviceWithFifo, FlagRtNotify, 512, 33}),
    [](const ::testing::TestParamInfo<PinStreamCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Half-buffer completions, one step at a time.

namespace {

class HalfStep : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        StreamRate = HostRate = 48000;
        DeviceBufferSize = HostBufferSize = 1024;
        BuffersPerHalf = 8;
        HalfRenderCount = HalfCaptureCount = 1;
        master.get()->StreamFlags = FlagHalfBuffers;
        pin.get()->StreamFlags = FlagHalfBuffers;
        for (TestPin* p : {&master, &pin}) {
            p->packets(HalfAreaBytes(p->frameBytes()), 2);
            (*p)->PinHandle = INVALID_HANDLE_VALUE;   // nothing to queue on
        }
        PinList.Pins[0] = pin.get();
        PinList.Pins[1] = master.get();
        PinList.Count = 2;
        allocateBlock();
        StreamState.SwitchesSinceStart = 100;   // past the withheld switches
    }
    void TearDown() override
    {
        PinList.Count = 0;
        HalfRenderCount = HalfCaptureCount = 0;
        ClockMasterPin = nullptr;
        StreamTest::TearDown();
    }
    TestPin master{DataflowRender, 2, 16, 48000};
    TestPin pin{DataflowCapture, 2, 16, 48000};
};

} // namespace

TEST_F(HalfStep, MasterCompletionMakesUpTheSwitchesItsHalfStillLacks)
{
    ClockMasterPin = master.get();
    struct Case {
        uint32_t switchesInHalf;   // on entry
        size_t switches;
    };
    for (const Case& c : {Case{5, 4}, Case{8, 1}, Case{0, 9}}) {
        StreamState.SwitchesInHalf = c.switchesInHalf;
        const size_t before = host.count();
        const uint32_t completed = master->CompletedCount;
        LastSwitchTime = 5000;
        HalfBufferStep(master.get());
        EXPECT_EQ(c.switches, host.count() - before) << "entered at " << c.switchesInHalf;
        EXPECT_EQ(completed + 1, master->CompletedCount);
        EXPECT_EQ(5000u, master->LastCompletionTime);
        // The next half's first timed switch is one buffer (21.33 ms) on.
        EXPECT_EQ(1u, StreamState.SwitchesInHalf);
        EXPECT_EQ(1u, StreamState.NextSwitchValid);
        EXPECT_EQ(5021u, StreamState.NextSwitchTime);
    }
}

TEST_F(HalfStep, DriftIsTheSmallestOffsetOfCompletionsTwoToFifteenWithinFiftyMs)
{
    // The master completes every 170 ms; the pin completes offset[n] ms after
    // the master's n-th completion. Completion n measures the offset of
    // completion n - 1 against the master time it had seen.
    const int32_t offset[] = {0,  12, 9, -70, 30, 4, 8, 51, 6, 5, 7, 9, 11, 13, -3, -20, -40, -45, 2, 1};
    ClockMasterPin = master.get();
    for (uint32_t n = 1; n < sizeof offset / sizeof offset[0]; ++n) {
        master->CompletedCount = n;
        master->LastCompletionTime = 1000 + 170 * n;
        LastSwitchTime = master->LastCompletionTime + offset[n];
        HalfBufferStep(pin.get());
        ASSERT_EQ(n, pin->CompletedCount);
        if (n < 2) {
            EXPECT_EQ(0u, pin->StreamFlags & FlagDriftMeasured);
        }
        if (n == 2) {
            EXPECT_NE(0u, pin->StreamFlags & FlagDriftMeasured);
            EXPECT_EQ(12, pin->DriftOffset);   // completion 1's offset
        }
        EXPECT_EQ(LastSwitchTime, pin->LastCompletionTime);
        EXPECT_EQ(n, pin->MasterCountSeen);
    }
    // Offsets of completions 1..14 count: -70 and 51 lie outside the window,
    // -20 and later come too late.
    EXPECT_EQ(-3, pin->DriftOffset);
}

TEST_F(HalfStep, WithoutMasterTheVirtualHalfIsTheReference)
{
    ClockMasterPin = nullptr;
    for (uint32_t n = 1; n <= 3; ++n) {
        StreamState.VirtualHalfCount = n;
        StreamState.VirtualHalfTime = 2000 + 170 * n;
        LastSwitchTime = StreamState.VirtualHalfTime - 8;   // the pin completes just before the half ends
        HalfBufferStep(pin.get());
    }
    // Completion 2 measures completion 1 against the virtual half it had seen.
    ASSERT_NE(0u, pin->StreamFlags & FlagDriftMeasured);
    EXPECT_EQ(-8, pin->DriftOffset);
}

TEST_F(StreamTest, RestartEventReopensThePinsAtTheNewRateWithoutARestartMark)
{
    HostRate = 48000;
    HostBufferSize = 256;
    openDevice(usbInterface());
    const sim::KsPinKey capture = sim::ksPinStatus(instanceOf(capturePin())).key;
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 10; }, 3000));
    // What setSampleRate does while the stream runs.
    HostRate = 44100;
    SetEvent(RestartEvent);
    SetEvent(StartEvent);
    ASSERT_TRUE(runUntil([&] { return sim::ksPinInstancesOf(capture).size() == 3; }, 3000));
    const size_t before = host.count();
    ASSERT_TRUE(runUntil([&] { return host.count() >= before + 10; }, 3000));
    stopStream();

    EXPECT_EQ(44100u, StreamRate);
    EXPECT_EQ(44100u, sim::ksPinStatus(sim::ksLatestPin(capture)).rate);
    EXPECT_EQ(0u, LoadShared(RestartTime));
    EXPECT_EQ(3u, sim::ksPinInstancesOf(capture).size());
    EXPECT_EQ(static_cast<LONG>(host.count()), SwitchCounter);
}

// ---------------------------------------------------------------------------
// The WaveRT clock master in event mode, one notification at a time.

namespace {

// A WaveRT master of 512 stereo 16-bit frames per half (2048 bytes), its
// position register a word of the test's.
class RtStep : public StreamTest {
protected:
    static constexpr uint32_t HalfBytes = 2048;

    void SetUp() override
    {
        StreamTest::SetUp();
        StreamRate = HostRate = 48000;
        DeviceBufferSize = HostBufferSize = 512;
        BuffersPerHalf = 16;
        notify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        sim::advanceClock(1000);   // a restart mark is a nonzero time
    }
    void TearDown() override
    {
        PinList.Count = 0;
        RtRenderCount = RtCaptureCount = 0;
        ClockMasterPin = nullptr;
        if (pin)
            (*pin)->NotifyEvent = nullptr;
        CloseHandle(notify);
        pin.reset();
        StreamTest::TearDown();
    }
    // The master of the direction, listed alone.
    PinNode* makeMaster(uint32_t dataflow)
    {
        pin = std::make_unique<TestPin>(dataflow, 2, 16, 48000);
        PinNode* p = pin->get();
        p->StreamFlags = FlagRtAudio | FlagRtNotify;
        p->NotifyEvent = notify;
        pin->packets(HalfBytes, 2);
        p->PacketData[2] = p->PacketData[0];
        p->PacketData[3] = static_cast<uint8_t*>(p->PacketData[0]) + 2 * HalfBytes;
        p->PositionRegister = reinterpret_cast<volatile uint32_t*>(&position);
        PinList.Pins[0] = p;
        PinList.Count = 1;
        (dataflow == DataflowRender ? RtRenderCount : RtCaptureCount) = 1;
        ClockMasterPin = p;
        allocateBlock();
        StreamState.SwitchesSinceStart = 100;   // past the withheld switches
        return p;
    }

    std::unique_ptr<TestPin> pin;
    HANDLE notify = nullptr;
    alignas(8) volatile uint64_t position = 0;
};

struct RtStepCase {
    const char* name;
    uint32_t dataflow;
    uint32_t next;       // render: QueuedCount; capture: StreamPosition
    uint32_t position;   // byte position read at the wake
    uint32_t fifoBytes;
    uint32_t switches;   // 1: the expected half; 2: a half was missed
};

class RtStepTable : public RtStep, public ::testing::WithParamInterface<RtStepCase> {};

} // namespace

TEST_P(RtStepTable, ConvertsTheHalfTheDeviceLeftAndCatchesUpAMissedOne)
{
    const RtStepCase c = GetParam();
    PinNode* master = makeMaster(c.dataflow);
    master->FifoBytes = c.fifoBytes;
    (c.dataflow == DataflowRender ? master->QueuedCount : master->StreamPosition) = c.next;
    position = c.position;
    RestartTime = 0;
    const size_t before = host.count();
    RtMasterStep(master);
    EXPECT_EQ(c.switches, host.count() - before);
    EXPECT_EQ(c.switches, StreamState.SwitchesSinceStart - 100);
    if (c.switches == 2) {
        EXPECT_NE(0u, LoadShared(RestartTime)) << "a missed half shows as a restart";
    } else {
        EXPECT_EQ(0u, LoadShared(RestartTime));
    }
    // Each switch converted one half, in turn.
    EXPECT_EQ(c.next + c.switches, c.dataflow == DataflowRender ? master->QueuedCount : master->StreamPosition);
    EXPECT_EQ(0u, StreamState.NextSwitchValid) << "event mode schedules nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Halves, RtStepTable,
    ::testing::Values(
        // render: the device has entered the half after the one to fill
        RtStepCase{"RenderFillsHalf0AsTheDeviceEntersHalf1", DataflowRender, 0, 2048 + 16, 0, 1},
        RtStepCase{"RenderFillsHalf1AsTheDeviceEntersHalf0", DataflowRender, 1, 16, 0, 1},
        // the FIFO (at least half a half) counts, nothing else is added
        RtStepCase{"RenderWithALargeFifo", DataflowRender, 0, 2048, 1100, 1},
        // a wake later than half a half less the FIFO still finds the half
        RtStepCase{"RenderWokenLate", DataflowRender, 0, 2048 + 1000, 100, 1},
        RtStepCase{"RenderMissedAHalf", DataflowRender, 0, 16, 0, 2},
        RtStepCase{"RenderMissedAHalfSeenThroughTheFifo", DataflowRender, 1, 2048 - 100, 200, 2},
        // capture: the half the device left is read (the one it now writes is not)
        RtStepCase{"CaptureReadsHalf0AsTheDeviceEntersHalf1", DataflowCapture, 0, 2048 + 16, 0, 1},
        RtStepCase{"CaptureReadsHalf1AsTheDeviceEntersHalf0", DataflowCapture, 1, 16, 0, 1},
        RtStepCase{"CaptureWithALargeFifo", DataflowCapture, 0, 2048, 1100, 1},
        RtStepCase{"CaptureMissedAHalf", DataflowCapture, 1, 2048 + 16, 0, 2}),
    [](const ::testing::TestParamInfo<RtStepCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// An outputReady on a host thread: the stream thread waits for its
// conversion to end before it touches the render pins again.

namespace {

// Moves the stepped clock 1 ms at a time until `done` holds (each wait for
// a host thread's output lasts at most that long before it looks again).
bool stepUntil(const std::atomic<bool>& done)
{
    for (int ms = 0; ms < 2000; ++ms) {
        for (int i = 0; i < 50 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (done.load())
            return true;
        sim::advanceClock(1);
    }
    return done.load();
}

} // namespace

TEST_F(StreamTest, WaitingForAHostThreadsOutputBlocksAndLooksAgainEveryMillisecond)
{
    InterlockedExchange(&OutputInProgress, 1);   // a host thread is inside outputReady
    static std::atomic<bool> done;
    done = false;
    const uint64_t start = sim::clockMicroseconds();
    // A thread of the simulated machine, so that the lockstep follows it.
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            WaitForOutputDone();
            done = true;
            return 0;
        },
        nullptr, 0, nullptr);
    // Blocked, not spinning: a spin that yields with Sleep(0) lets only
    // threads of its own priority run (and moves this stepped clock itself).
    ASSERT_TRUE(sim::waitUntilThreadsBlocked(&waiter, 1, LockstepRealMs)) << "the wait never blocks";
    EXPECT_EQ(start, sim::clockMicroseconds());
    // 6 ms on: a look every 2 to 6 ms would not come again within the next 1.
    run(6);
    EXPECT_FALSE(done.load()) << "the output is still being converted";
    InterlockedExchange(&OutputInProgress, 0);
    EXPECT_TRUE(runUntil([] { return done.load(); }, 1)) << "the next look, within 1 ms, sees it done";
    if (!done.load()) {
        EXPECT_TRUE(runUntil([] { return done.load(); }, 2000));
    }
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
}

TEST_F(RtStep, WaitsForAHostThreadStillConvertingTheLastHalf)
{
    PinNode* master = makeMaster(DataflowRender);
    // A host thread took the output of the last switch and is still filling
    // half 0 (QueuedCount becomes 1 when it is done). The device has entered
    // half 0 again: half 1 is next, nothing was missed.
    InterlockedExchange(&OutputInProgress, 1);
    position = 16;
    RestartTime = 0;
    std::atomic<bool> done{false};
    std::thread stream([&] {
        RtMasterStep(master);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    master->QueuedCount = 1;   // the host thread's conversion ends
    InterlockedExchange(&OutputInProgress, 0);
    EXPECT_TRUE(stepUntil(done));
    stream.join();
    EXPECT_EQ(0u, LoadShared(RestartTime)) << "no false missed half";
    EXPECT_EQ(1u, host.count());
    EXPECT_EQ(2u, master->QueuedCount);
}

TEST_F(HalfStep, WaitsForAHostThreadStillConvertingBeforeQueueingTheHalf)
{
    // The half is queued again after the switches: as clock master right
    // after its own last switch, whose output a host thread took and is
    // still converting into the ring; as another pin, while a host thread
    // converts the output of a switch before.
    for (const bool isMaster : {true, false}) {
        SCOPED_TRACE(isMaster ? "clock master" : "not the clock master");
        ClockMasterPin = isMaster ? master.get() : nullptr;
        StreamState.SwitchesInHalf = BuffersPerHalf;   // one switch left in the half
        host.outputReady = false;
        host.during = [](size_t) {
            InterlockedIncrement(&OutputInProgress);
            InterlockedAnd(&OutputPending, ~1L);
        };
        if (!isMaster)
            InterlockedExchange(&OutputInProgress, 1);
        const size_t before = host.count();
        const uint32_t queued = master->QueuedCount;
        std::atomic<bool> done{false};
        std::thread stream([&] {
            HalfBufferStep(master.get());
            done = true;
        });
        ASSERT_TRUE(awaitReal([&] { return LoadShared(OutputInProgress) == 1 && host.count() >= before + (isMaster ? 1 : 0); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The conversion still reads the ring's bounds: nothing requeued.
        EXPECT_EQ(queued, master->QueuedCount);
        EXPECT_FALSE(done.load());
        InterlockedExchange(&OutputInProgress, 0);
        EXPECT_TRUE(stepUntil(done));
        stream.join();
        EXPECT_EQ(queued + 1, master->QueuedCount);
        host.during = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Standard packet pins, one completion at a time: a capture pin and two
// render pins. The render pins count as open on a handle that is no pin
// (the device refuses their packets at once, which these steps never look
// at); the capture pin is closed (its packets go nowhere, its counts move
// all the same).

namespace {

class StandardStep : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        StreamRate = HostRate = 48000;
        DeviceBufferSize = HostBufferSize = 256;
        StandardCaptureCount = 1;
        StandardRenderCount = 2;
        notPin = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (TestPin* p : {&capture, &renderA, &renderB}) {
            p->packets(StandardPacketBytes(p->frameBytes()));
            (*p)->PinHandle = p == &capture ? INVALID_HANDLE_VALUE : notPin;
        }
        PinList.Pins[0] = capture.get();
        PinList.Pins[1] = renderA.get();
        PinList.Pins[2] = renderB.get();
        PinList.Count = 3;
        allocateBlock();
        StreamState.SwitchesSinceStart = 100;   // past the withheld switches
        StreamState.StandardRenderStarted = 1;
        // Streaming for a while: every capture packet so far converted, its
        // slots all with the device.
        capture->CompletedCount = capture->StreamPosition = 16;
        capture->QueuedCount = 24;
        for (TestPin* p : {&renderA, &renderB}) {
            (*p)->QueuedCount = 40;
            (*p)->StreamFlags = FlagUnderrunTolerant;
        }
    }
    void TearDown() override
    {
        PinList.Count = 0;
        StandardCaptureCount = StandardRenderCount = 0;
        for (TestPin* p : {&capture, &renderA, &renderB})
            (*p)->PinHandle = INVALID_HANDLE_VALUE;
        CloseHandle(notPin);
        StreamTest::TearDown();
    }
    void outstanding(TestPin& pin, LONG packets)
    {
        pin->RenderOutstanding = packets;
        pin->CompletedCount = pin->QueuedCount - static_cast<uint32_t>(packets);
    }
    TestPin capture{DataflowCapture, 2, 16, 48000};
    TestPin renderA{DataflowRender, 2, 16, 48000};
    TestPin renderB{DataflowRender, 2, 16, 48000};
    HANDLE notPin = nullptr;
};

} // namespace

// A render pin with eight packets in flight has no slot to fill: the slot
// of its next packet holds one the device still reads. The switch waits,
// the capture packet with it, until that pin's completion; a completion
// that comes while a host thread still queues the last output is judged by
// the queue that thread leaves.
TEST_F(StandardStep, ASwitchWaitsUntilEveryStandardRenderPinHasASlotToFill)
{
    for (const bool captureWakes : {true, false}) {
        SCOPED_TRACE(captureWakes ? "a capture completion" : "render pin B's completion");
        TearDown();
        SetUp();
        // A host thread is queueing the last output: render pin A holds
        // seven packets and gets its eighth; the queue's size stands at the
        // 1 that outputReady starts from.
        outstanding(renderA, 7);
        outstanding(renderB, 2);
        capture->CompletedCount = 17;   // a capture packet waits for its switch
        InterlockedExchange(&StreamState.RenderQueueMax, 1);
        InterlockedExchange(&OutputInProgress, 1);
        const size_t before = host.count();
        std::atomic<bool> done{false};
        StreamStep step = StreamStep::Restart;
        std::thread stream([&] {
            step = captureWakes ? CaptureStep(capture.get()) : RenderStep(renderB.get());
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        renderA->QueuedCount += 1;   // the host thread ends
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&renderA->RenderOutstanding));
        InterlockedExchange(&StreamState.RenderQueueMax, 8);
        InterlockedExchange(&OutputInProgress, 0);
        ASSERT_TRUE(stepUntil(done));
        stream.join();
        EXPECT_EQ(StreamStep::Next, step);
        EXPECT_EQ(before, host.count()) << "a switch with render pin A full";
        EXPECT_EQ(41u, renderA->QueuedCount);
        EXPECT_EQ(8, LoadShared(StreamState.RenderQueueMax));
        EXPECT_EQ(16u, capture->StreamPosition);
        // The slot the capture packet lies in is not handed back meanwhile.
        EXPECT_FALSE(RequeueCapturePackets(capture.get()));
        EXPECT_EQ(24u, capture->QueuedCount);

        // Render pin B completes a packet: A is still full.
        ASSERT_EQ(StreamStep::Next, RenderStep(renderB.get()));
        EXPECT_EQ(before, host.count()) << "a switch with render pin A full";
        EXPECT_EQ(41u, renderA->QueuedCount);

        // A completes one: the switch converts the waiting capture packet
        // and fills both render pins' next slots; its slot may go back then.
        ASSERT_EQ(StreamStep::Next, RenderStep(renderA.get()));
        EXPECT_EQ(before + 1, host.count());
        EXPECT_EQ(17u, capture->StreamPosition);
        EXPECT_EQ(42u, renderA->QueuedCount);
        EXPECT_EQ(41u, renderB->QueuedCount);
    }
}

// A render pin that could not be reopened has nothing in flight, whatever
// its count from before the restart says: the stream runs with the others.
TEST_F(StandardStep, AClosedRenderPinLeavesTheSwitchesToTheOthers)
{
    outstanding(renderA, 3);
    outstanding(renderB, 8);
    renderB->PinHandle = INVALID_HANDLE_VALUE;
    capture->CompletedCount = 17;
    const size_t before = host.count();
    ASSERT_EQ(StreamStep::Next, RenderStep(renderA.get()));
    EXPECT_EQ(before + 1, host.count());
    EXPECT_EQ(17u, capture->StreamPosition);
    EXPECT_EQ(41u, renderA->QueuedCount);
}

// A standard capture pin's slots go back to the device only up to eight
// packets beyond the last one converted, however many have completed.
TEST_F(StandardStep, CaptureSlotsGoBackOnlyOnceTheirPacketsAreConverted)
{
    struct Case {
        uint32_t completed, converted, queued;   // on entry
        uint32_t queuedAfter;
        bool allBack;
    };
    for (const Case& c : {Case{16, 16, 23, 24, true}, Case{17, 16, 24, 24, false}, Case{20, 17, 24, 25, false},
                          Case{24, 16, 24, 24, false}, Case{21, 21, 24, 29, true}}) {
        SCOPED_TRACE(testing::Message() << c.completed << " completed, " << c.converted << " converted");
        capture->CompletedCount = c.completed;
        capture->StreamPosition = c.converted;
        capture->QueuedCount = c.queued;
        EXPECT_EQ(c.allBack, RequeueCapturePackets(capture.get()));
        EXPECT_EQ(c.queuedAfter, capture->QueuedCount);
    }
}

// ---------------------------------------------------------------------------
// A host whose worker thread calls outputReady and is still converting when
// bufferSwitch returns (under the host-tsan preset this shows any access of
// the stream thread to the render pins that the conversion is not ordered
// before).

namespace {

class RacingWorkerStream : public StreamTest, public ::testing::WithParamInterface<PinStreamCase> {};

} // namespace

TEST_P(RacingWorkerStream, StreamsCleanlyWhileTheWorkerConverts)
{
    const PinStreamCase c = GetParam();
    HostRate = 48000;
    HostBufferSize = c.bufferSize;
    openDevice(c.device(), c.nodeFlags);
    ASSERT_GT(PinList.Count, 0u);
    std::mutex lock;
    std::condition_variable wake;
    uint64_t requests = 0, served = 0;
    bool quit = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            wake.wait(g, [&] { return quit || requests > served; });
            if (quit)
                return;
            ++served;
            g.unlock();
            asio::outputReady(&AsioDriver);
            g.lock();
        }
    });
    host.outputReady = false;
    host.during = [&](size_t) {
        {
            std::lock_guard<std::mutex> g(lock);
            ++requests;
        }
        wake.notify_all();
        // Back to the driver as soon as the worker has taken the output,
        // while it converts.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LockstepRealMs);
        while ((LoadShared(OutputPending) & 1) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    };
    // The clock moves only once the worker is idle again, as the device's
    // time would not pass while a busy machine runs the worker slowly.
    auto workerIdle = [&] {
        std::lock_guard<std::mutex> g(lock);
        return served == requests && LoadShared(OutputInProgress) == 0;
    };
    startStream();
    const bool streamed = runUntil([&] {
        awaitReal(workerIdle);
        return host.count() >= 60;
    }, 5000);
    stopStream();
    {
        std::lock_guard<std::mutex> g(lock);
        quit = true;
    }
    wake.notify_all();
    worker.join();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(0u, LoadShared(RestartTime)) << "no false missed half, no restart";
    for (const sim::KsPinInstance id : sim::ksPinInstances())
        EXPECT_EQ(2u, sim::ksPinInstancesOf(sim::ksPinStatus(id).key).size());
    EXPECT_EQ(host.count() + c.withheld, StreamState.SwitchesSinceStart);
    EXPECT_EQ(static_cast<LONG>(host.count()), SwitchCounter);
    EXPECT_EQ(0, LoadShared(OutputInProgress));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RacingWorkerStream,
    ::testing::Values(PinStreamCase{"HalfBuffers", usbDevice, FlagHalfBuffers, 1024, 17},
                      PinStreamCase{"WaveRtEvent", rtDevice, FlagRtNotify, 512, 33}),
    [](const ::testing::TestParamInfo<PinStreamCase>& info) { return std::string(info.param.name); });

TEST_F(RtStep, PolledPositionCountsItsWrapsAgainstTheWholeRing)
{
    // A polled master's ring of 1248 frames (4992 bytes); each switch is 512
    // frames (2048 bytes) of the device's.
    PinNode* master = makeMaster(DataflowCapture);
    master->NotifyEvent = nullptr;
    master->PacketData[3] = static_cast<uint8_t*>(master->PacketData[2]) + 4992;
    StreamState.RtWrapCount = StreamState.RtLastPosition = 0;
    struct Read {
        uint32_t position;   // the register
        uint32_t switches;   // SwitchesSinceStart
        uint32_t wraps;      // RtWrapCount after the read
        bool reached;        // wraps x 4992 + position >= switches x 2048
    };
    const Read reads[] = {
        {0, 0, 0, true},
        {2047, 1, 0, false},
        {2048, 1, 0, true},
        {4988, 2, 0, true},    // the ring's last frame
        {4, 2, 1, true},       // wrapped: 4996
        {4, 3, 1, false},      // the same place again is no wrap: 4996 < 6144
        {1152, 3, 1, true},    // 6144
        {4991, 4, 1, true},    // 9983
        {5092, 5, 2, false},   // beyond the ring, taken within it (100): a wrap, 10084 < 10240
        {256, 5, 2, true},     // 10240
        {4000, 7, 2, false},   // 13984 < 14336
    };
    for (const Read& r : reads) {
        position = r.position;
        StreamState.SwitchesSinceStart = r.switches;
        EXPECT_EQ(r.reached, RtPositionReached()) << "register " << r.position << ", " << r.switches << " switches";
        EXPECT_EQ(r.wraps, StreamState.RtWrapCount) << "register " << r.position;
        EXPECT_EQ(r.position % 4992, StreamState.RtLastPosition) << "register " << r.position;
    }
}

// ---------------------------------------------------------------------------
// The first capture data, and reopening the pins.

TEST_F(StreamTest, CaptureStartOffsetIsTheTimeToTheFirstCaptureDataUnder200Ms)
{
    StreamRate = HostRate = 48000;
    DeviceBufferSize = HostBufferSize = 256;
    struct Case {
        uint32_t delayMs;   // from StartTime to the first capture completion
        int32_t offset;
    };
    for (const Case& c : {Case{7, 7}, Case{0, 0}, Case{199, 199}, Case{200, 0}, Case{450, 0}}) {
        SCOPED_TRACE(c.delayMs);
        TestPin capture(DataflowCapture, 2, 16, 48000);
        capture.packets(StandardPacketBytes(capture.frameBytes()));
        capture->PinHandle = INVALID_HANDLE_VALUE;
        PinList.Pins[0] = capture.get();
        PinList.Count = 1;
        StandardCaptureCount = 1;
        allocateBlock();
        StreamState = StreamStateRecord{};
        StreamState.SwitchesSinceStart = 100;   // past the withheld switches
        StreamState.StartTime = 5000;
        LastSwitchTime = 5000 + c.delayMs;
        const size_t before = host.count();
        EXPECT_EQ(StreamStep::Next, CaptureStep(capture.get()));
        EXPECT_EQ(1u, host.count() - before) << "the first capture data switches";
        EXPECT_EQ(1u, StreamState.StandardRenderStarted);
        EXPECT_EQ(c.offset, StreamState.CaptureStartOffset);
        // Later data leaves it as it is.
        LastSwitchTime = 5000 + c.delayMs + 50;
        StreamState.CaptureStartOffset = c.offset;
        CaptureStep(capture.get());
        EXPECT_EQ(c.offset, StreamState.CaptureStartOffset);
        PinList.Count = 0;
        StandardCaptureCount = 0;
    }
}

TEST_F(StreamTest, ReopenAllPinsTriesAPinFiveTimesWithPausesOf256To640Ms)
{
    HostRate = 48000;
    HostBufferSize = 256;
    const DWORD device = openDevice(usbInterface());
    ASSERT_EQ(2u, PinList.Count);
    StreamRate = HostRate;
    DeviceBufferSize = HostBufferSize;

    // Every pin reopens at once: one attempt each, and only the 100 ms pause
    // after closing each old pin.
    sim::clearCalls();
    uint32_t start = timeGetTime();
    ReopenAllPins();
    EXPECT_EQ(2u, sim::callsOf("KsCreatePin").size());
    EXPECT_EQ(200u, timeGetTime() - start);
    for (uint32_t i = 0; i < PinList.Count; ++i)
        EXPECT_TRUE(PinIsOpen(PinList.Pins[i]));

    // Gone from the bus: five attempts a pin, with pauses of 256, 384, 512
    // and 640 ms before the second to the fifth; then the pin stays closed.
    sim::setKsDevicePresent(device, false);
    sim::clearCalls();
    start = timeGetTime();
    ReopenAllPins();
    EXPECT_EQ(10u, sim::callsOf("KsCreatePin").size());
    EXPECT_EQ(2 * (100u + 256 + 384 + 512 + 640), timeGetTime() - start);
    for (uint32_t i = 0; i < PinList.Count; ++i) {
        EXPECT_FALSE(PinIsOpen(PinList.Pins[i]));
        EXPECT_NE(0u, LoadShared(PinList.Pins[i]->Flags) & FlagOpenFailed);
    }
}
