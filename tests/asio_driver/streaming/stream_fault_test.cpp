// Faults of a running stream on the simulated machine: each restarts the
// pins without telling the host, and the switch count goes on.
#include "stream_test_support.h"

#include "module/settings.h"

#include <string>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

class StreamFault;

struct FaultCase {
    const char* name;
    sim::KsDeviceDef (*device)();
    uint32_t nodeFlags;
    uint32_t bufferSize;
    void (*arm)(StreamFault& test);      // before the stream starts
    void (*inject)(StreamFault& test);   // once it streams (null: the fault is armed at the start)
    void (*recover)(StreamFault& test);  // after the first restart (may be null)
    // The first restart's mark comes this long after the fault (ms, from the
    // injection or from the start): inside the window of the case's own
    // rule, where none of the rules that could fire in its set-up would.
    uint32_t earliestMs, latestMs;
};

class StreamFault : public StreamTest, public ::testing::WithParamInterface<FaultCase> {
public:
    using StreamTest::host;
    using StreamTest::runUntil;

    // Restarts so far: pin instances made beyond the opening and the start.
    size_t restarts()
    {
        size_t most = 0;
        for (const sim::KsPinKey& key : keys) {
            const size_t made = sim::ksPinInstancesOf(key).size();
            most = std::max(most, made > 2 ? made - 2 : 0);
        }
        return most;
    }
    const sim::KsPinKey& keyOf(uint32_t dataflow)
    {
        for (size_t i = 0; i < keys.size(); ++i)
            if (PinList.Pins[i]->Dataflow == dataflow)
                return keys[i];
        return keys.front();
    }

    DWORD dev = 0;
    std::vector<sim::KsPinKey> keys;   // of the listed pins, in list order
};

sim::KsDeviceDef usbDevice() { return usbInterface(); }
sim::KsDeviceDef rtDevice() { return waveRtDevice(16); }
// A driver whose render pins restart the stream when they run dry.
sim::KsDeviceDef strictUsbDevice()
{
    sim::KsDeviceDef d = usbInterface();
    d.service = "ews88mt";
    return d;
}

void noArm(StreamFault&) {}

void heartbeatOn(StreamFault&)
{
    GlobalFlags |= GlobalFlagHeartbeat;
    StartHeartbeat();
}
void heartbeatStalls(StreamFault& t)
{
    // Right after a stamp the heartbeat thread is quiet for 200 ms: make that
    // stamp look 1 s old.
    const uint32_t last = __atomic_load_n(&HeartbeatTime, __ATOMIC_RELAXED);
    t.runUntil([&] { return __atomic_load_n(&HeartbeatTime, __ATOMIC_RELAXED) != last; }, 400);
    __atomic_store_n(&HeartbeatTime, timeGetTime() - 1000, __ATOMIC_RELAXED);
}

void deviceStalls(StreamFault& t) { sim::stallKsDevice(t.dev, true); }
void deviceResumes(StreamFault& t) { sim::stallKsDevice(t.dev, false); }

void hostTooSlow(StreamFault& t) { t.host.sleepMs = 2; }   // 64 frames last 1.33 ms
void hostKeepsPace(StreamFault& t) { t.host.sleepMs = 0; }

// The capture data comes 30 ms late once: the switches wait for it while
// the render pin plays what it holds (two packets, 10.7 ms).
void captureGap(StreamFault& t) { sim::injectKsStreamFault(t.keyOf(DataflowCapture), sim::KsStreamFault::Late, 30); }

void renderLate(StreamFault& t, uint32_t ms, int packets)
{
    for (int i = 0; i < packets; ++i)
        sim::injectKsStreamFault(t.keyOf(DataflowRender), sim::KsStreamFault::Late, ms);
}
// Render completions 20 ms late hold 5 or 6 packets in flight.
void renderQueueGrows(StreamFault& t) { renderLate(t, 20, 100); }
// 100 ms late: 8 and more in flight, and no render completion for a while.
void renderQueueFull(StreamFault& t) { renderLate(t, 100, 30); }

// The device refuses capture requests (as an unplugged interface does): a
// refused packet is no data to switch on.
void captureRefused(StreamFault& t)
{
    for (int i = 0; i < 3; ++i)
        sim::injectKsStreamFault(t.keyOf(DataflowCapture), sim::KsStreamFault::FailNext, ERROR_DEVICE_NOT_CONNECTED);
}

void renderRunRefused(StreamFault& t) { sim::failKsPinState(t.keyOf(DataflowRender), KSSTATE_RUN); }

} // namespace

TEST_P(StreamFault, ItsOwnRuleRestartsWithoutTellingTheHostAndTheCountGoesOn)
{
    const FaultCase c = GetParam();
    HostRate = 48000;
    HostBufferSize = c.bufferSize;
    openDevice(c.device(), c.nodeFlags);
    ASSERT_GT(PinList.Count, 0u);
    for (uint32_t i = 0; i < PinList.Count; ++i)
        keys.push_back(sim::ksPinStatus(instanceOf(PinList.Pins[i])).key);
    dev = keys.front().devInst;
    c.arm(*this);
    uint32_t faultTime = timeGetTime();
    startStream();
    if (c.inject != nullptr) {
        ASSERT_TRUE(runUntil([&] { return host.count() >= 10; }, 3000));
        ASSERT_EQ(0u, restarts()) << "a nominal start";
        EXPECT_EQ(0u, LoadShared(RestartTime));
        c.inject(*this);
        faultTime = timeGetTime();
    }
    ASSERT_TRUE(runUntil([&] { return LoadShared(RestartTime) != 0; }, 3000)) << "the fault restarts the stream";
    const uint32_t after = LoadShared(RestartTime) - faultTime;
    EXPECT_GE(after, c.earliestMs) << "restarted by another rule, earlier than this one's: " << after << " ms";
    EXPECT_LE(after, c.latestMs) << "restarted by another rule, later than this one's: " << after << " ms";
    ASSERT_TRUE(runUntil([&] { return restarts() >= 1; }, 3000)) << "the pins were made again";
    if (c.recover != nullptr)
        c.recover(*this);
    const size_t before = host.count();
    ASSERT_TRUE(runUntil([&] { return host.count() >= before + 10; }, 3000)) << "the stream runs again";
    stopStream();

    EXPECT_EQ(0, host.messages.load()) << "no reset request";
    // Every switch the host saw counted once, across the restarts.
    EXPECT_EQ(static_cast<LONG>(host.count()), SwitchCounter);
    const std::vector<int32_t> indexes = host.indexesSeen();
    for (size_t i = 0; i < indexes.size(); ++i)
        ASSERT_EQ(static_cast<int32_t>(i & 1), indexes[i]) << "switch " << i;
    EXPECT_EQ(0u, sim::ksOpenPinCount());
}

// The windows, for 256 frames at 48 kHz (5.33 ms a packet, 4 ms the first
// capture packet). Where no window is named below, a rule cannot fire in
// that set-up: the heartbeat rule only with its flag (HeartbeatStall), the
// late-pass rule only with a polled clock master (the WaveRT case; standard
// pins have no master), the run-dry rule only with a render pin not allowed
// to run dry (strictUsbDevice), the capture rules (overruns, unconverted
// packets, the deferred run) only with standard capture and render pins,
// and the no-wake rule only 1000 ms after the last wake.
INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFault,
    ::testing::Values(
        // the next wake sees a stale heartbeat: its 100 ms pause, then the restart
        FaultCase{"HeartbeatStall", usbDevice, 0, 256, heartbeatOn, heartbeatStalls, nullptr, 100, 400},
        // 1000 ms from the last wake before the stall
        FaultCase{"NoWakeWithin1000ms", usbDevice, 0, 256, noArm, deviceStalls, deviceResumes, 994, 1100},
        // a host this slow (2 ms in every 1.33 ms buffer) leaves each timed
        // switch of the polled WaveRT master due at once, the switches ever
        // further behind the position (the rings' samples, read and written
        // where the device is meanwhile, are not what this case looks at)
        FaultCase{"SixtyFourLatePasses", rtDevice, 0, 64, noArm, hostTooSlow, hostKeepsPace, 0, 999},
        // the late packet is the eighth in the capture queue: the gap begins
        // within 8 x 5.33 ms and lasts 30 ms, and the two render packets in
        // flight run out 10.7 ms into it (a tolerant pin streams on through it)
        FaultCase{"RenderPinRunsDry", strictUsbDevice, 0, 256, noArm, captureGap, nullptr, 10, 120},
        // 64 capture packets of 5.33 ms at least, with 5 or 6 render packets in flight (under 8)
        FaultCase{"SixtyFourOverruns", usbDevice, 0, 256, noArm, renderQueueGrows, nullptr, 341, 999},
        // 8 unconverted packets long before 64 overruns could add up
        FaultCase{"EightUnconvertedCapturePackets", usbDevice, 0, 256, noArm, renderQueueFull, nullptr, 0, 340},
        // the first capture data, then the refused run and its 200 ms pause
        FaultCase{"DeferredRunFails", usbDevice, 0, 256, renderRunRefused, nullptr, nullptr, 200, 400},
        // the first refused packet's turn, with nothing in the queue's way
        FaultCase{"PacketsRefused", usbDevice, 0, 256, noArm, captureRefused, nullptr, 0, 340}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(StreamFault, TolerantRenderPinThatRunsDryKeepsStreaming)
{
    HostRate = 48000;
    HostBufferSize = 256;
    openDevice(usbInterface());   // its driver lets render pins run dry
    for (uint32_t i = 0; i < PinList.Count; ++i)
        keys.push_back(sim::ksPinStatus(instanceOf(PinList.Pins[i])).key);
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 10; }, 3000));
    captureGap(*this);
    const sim::KsPinInstance render = sim::ksLatestPin(keyOf(DataflowRender));
    ASSERT_TRUE(runUntil([&] { return sim::ksPinStatus(render).underruns > 0; }, 200)) << "the device ran dry";
    const size_t before = host.count();
    ASSERT_TRUE(runUntil([&] { return host.count() >= before + 10; }, 1000));
    EXPECT_EQ(0u, restarts());
    EXPECT_EQ(0u, LoadShared(RestartTime));
    stopStream();
}

TEST_F(StreamFault, UnplugMidStreamRestartsUntilStoppedAndLeavesNothingBehind)
{
    HostRate = 48000;
    HostBufferSize = 256;
    const size_t handlesBefore = sim::openHandleCount();
    const size_t lockedBefore = sim::virtualLockedBytes();
    const size_t reservedBefore = sim::virtualReservedBytes();
    openDevice(usbInterface());
    for (uint32_t i = 0; i < PinList.Count; ++i)
        keys.push_back(sim::ksPinStatus(instanceOf(PinList.Pins[i])).key);
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 10; }, 3000));
    // Gone from the bus: its open pins stop moving and nothing opens again.
    sim::setKsDevicePresent(keys.front().devInst, false);
    sim::stallKsDevice(keys.front().devInst, true);
    const size_t seen = host.count();
    // The pins cannot be made again: five attempts each, then a wait that
    // nothing wakes, then the next restart.
    ASSERT_TRUE(runUntil([&] { return (LoadShared(PinList.Pins[0]->Flags) & FlagOpenFailed) != 0; }, 5000, 2));
    run(3000, 5);
    // At most the packets already recorded (eight in flight) still switch.
    EXPECT_LE(host.count(), seen + 8) << "no switches without a device";
    EXPECT_NE(0u, LoadShared(RestartTime));
    EXPECT_EQ(0, host.messages.load());
    stopStream();
    EXPECT_EQ(0u, sim::ksOpenPinCount());

    CloseAllPins();
    freeBlock();
    EXPECT_EQ(handlesBefore, sim::openHandleCount());
    EXPECT_EQ(lockedBefore, sim::virtualLockedBytes());
    EXPECT_EQ(reservedBefore, sim::virtualReservedBytes());
    EXPECT_EQ(baseThreads, sim::runningThreadCount());
}

TEST_F(StreamFault, AWaitThatFailsWithoutAClockMasterRestartsAndMakesNoSwitch)
{
    // Standard pins beside WaveRT pins: no clock master, and the WaveRT
    // pins' wait slots are IdleEvent, closed here under the running stream.
    HostRate = 48000;
    HostBufferSize = 256;
    sim::addKsDevice(usbInterface());
    plug(waveRtDevice(16));   // enumerates both, every pin active
    StreamRate = HostRate;
    DeviceBufferSize = HostBufferSize;
    OpenAllPins();
    BuildChannelLists();
    allocateBlock();
    ASSERT_GT(StandardCaptureCount, 0u);
    ASSERT_GT(RtRenderCount + RtCaptureCount, 0u);
    for (uint32_t i = 0; i < PinList.Count; ++i)
        keys.push_back(sim::ksPinStatus(instanceOf(PinList.Pins[i])).key);

    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 10; }, 3000));
    ASSERT_EQ(nullptr, ClockMasterPin);
    CloseHandle(IdleEvent);
    const size_t seen = host.count();
    ASSERT_TRUE(runUntil([&] { return restarts() >= 1; }, 3000, 2));
    run(500, 2);
    EXPECT_LE(host.count(), seen + 1) << "no unclocked switches";
    stopStream();
    IdleEvent = nullptr;
}

// ---------------------------------------------------------------------------
// A standard render pin streaming alone: it is primed with its slot 7
// signalled and no request on it, so the stream thread sees one completed
// packet at once. Whatever slot 7 carried last (a request cancelled when the
// pin closed) must not make that primed packet a failed one.

namespace {

enum class RenderOnlyEnd { StopAndStart, FaultRestart, RateChange };

struct RenderOnlyCase {
    const char* name;
    RenderOnlyEnd end;
};

class RenderOnlyStream : public StreamTest, public ::testing::WithParamInterface<RenderOnlyCase> {
protected:
    std::atomic<bool> dropped{false};   // (outlives the stream thread, which reads it)
};

} // namespace

TEST_P(RenderOnlyStream, StreamsAgainAfterASlotSevenRequestWasCancelled)
{
    const RenderOnlyCase c = GetParam();
    HostRate = 48000;
    HostBufferSize = 256;
    GlobalFlags |= GlobalFlagNoInputs;
    openDevice(usbInterface());
    ASSERT_EQ(1u, PinList.Count);
    ASSERT_EQ(1u, StandardRenderCount);
    ASSERT_EQ(0u, StandardCaptureCount);
    PinNode* render = PinList.Pins[0];
    const sim::KsPinKey key = sim::ksPinStatus(instanceOf(render)).key;
    // The packet queued in slot 7 never completes on its own: it is still in
    // flight when the stream ends or restarts, and the close cancels it.
    host.during = [this, render, key](size_t) {
        if (!dropped.load() && (render->QueuedCount & 7) == 7) {   // this switch's output goes to slot 7
            sim::injectKsStreamFault(key, sim::KsStreamFault::Drop);
            dropped = true;
        }
    };
    startStream();
    ASSERT_TRUE(runUntil([&] { return dropped.load(); }, 3000));
    run(20);   // the stream waits for slot 7
    const size_t made = sim::ksPinInstancesOf(key).size();
    switch (c.end) {
    case RenderOnlyEnd::StopAndStart:
        stopStream();
        ASSERT_EQ(1u, sim::ksPinStatus(sim::ksLatestPin(key)).cancelled) << "slot 7 was cancelled by the close";
        startStream();
        break;
    case RenderOnlyEnd::FaultRestart:   // the no-wake rule restarts the stream
        ASSERT_TRUE(runUntil([&] { return sim::ksPinInstancesOf(key).size() > made; }, 2000));
        break;
    case RenderOnlyEnd::RateChange:   // what setSampleRate does while the stream runs
        HostRate = 44100;
        SetEvent(RestartEvent);
        SetEvent(StartEvent);
        ASSERT_TRUE(runUntil([&] { return sim::ksPinInstancesOf(key).size() > made; }, 2000));
        break;
    }
    // The stream runs again on the pin it reopened, without restarting.
    const size_t reopened = made + 1;
    auto restartsAgain = [&] { return sim::ksPinInstancesOf(key).size() > reopened; };
    const size_t before = host.count();
    ASSERT_TRUE(runUntil([&] { return host.count() >= before + 20 || restartsAgain(); }, 2000));
    ASSERT_FALSE(restartsAgain()) << "the reopened stream restarts again";
    EXPECT_GE(host.count(), before + 20) << "the stream runs again";
    run(100);
    EXPECT_FALSE(restartsAgain());
    stopStream();
    EXPECT_EQ(static_cast<LONG>(host.count()), SwitchCounter);
    EXPECT_FALSE(sim::ksPinStatus(sim::ksLatestPin(key)).open);   // (the unlisted capture pin stays made)
}

INSTANTIATE_TEST_SUITE_P(Ends, RenderOnlyStream,
                         ::testing::Values(RenderOnlyCase{"StopAndStart", RenderOnlyEnd::StopAndStart},
                                           RenderOnlyCase{"FaultRestart", RenderOnlyEnd::FaultRestart},
                                           RenderOnlyCase{"RateChange", RenderOnlyEnd::RateChange}),
                         [](const ::testing::TestParamInfo<RenderOnlyCase>& info) {
                             return std::string(info.param.name);
                         });
