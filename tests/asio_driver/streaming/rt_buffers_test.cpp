// WaveRT pins on a simulated realtime filter: event and polled buffers, the
// choice between them, refusals, positions, hardware latency and priming.
#include "pin_test_support.h"

#include "module/config_block.h"

#include <functional>
#include <string>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

constexpr ULONG RtRenderPin = 0;
constexpr ULONG RtCapturePin = 1;

class RtPins : public PinTest {
protected:
    // Plugs the WaveRT device; `configure` may change its pins' answers and
    // the nodes' flags before the pins are opened.
    void open(const sim::KsDeviceDef& def, const std::function<void()>& configure = [] {})
    {
        dev = plug(def);
        configure();
        OpenAllPins();
    }
    void setRt(ULONG pinId, const std::function<void(sim::KsRtDef&)>& change)
    {
        sim::KsStreamingDef def;
        change(def.rt);
        sim::setKsPinStreaming(sim::KsPinKey{dev, 0, pinId}, def);
    }
    static void flagPins(uint32_t bits)
    {
        renderPin()->Flags |= bits;
        capturePin()->Flags |= bits;
    }
    static size_t ring(const PinNode* p)
    {
        return static_cast<size_t>(static_cast<uint8_t*>(p->PacketData[3]) - static_cast<uint8_t*>(p->PacketData[2]));
    }
    DWORD dev = 0;
};

} // namespace

TEST_F(RtPins, EventModeAsksForTwoHalvesOfOneBufferAndRegistersTheEvent)
{
    open(waveRtDevice(24), [] { flagPins(FlagRtNotify); });
    PinNode* render = renderPin();
    ASSERT_TRUE(PinIsOpen(render));
    ASSERT_TRUE(IsWaveRtPin(render));
    ASSERT_EQ(render->ConnectRequest.Format.Format.nBlockAlign, 8u);   // 24 bits in 32-bit containers
    uint8_t* start = static_cast<uint8_t*>(render->PacketData[0]);
    EXPECT_EQ(sim::ksPinStatus(instanceOf(render)).rtBufferBytes, 4096u);   // 2 x 256 x 8
    EXPECT_EQ(static_cast<uint8_t*>(render->PacketData[1]), start + 2048);
    EXPECT_EQ(static_cast<uint8_t*>(render->PacketData[2]), start);
    EXPECT_EQ(static_cast<uint8_t*>(render->PacketData[3]), start + 4096);
    EXPECT_NE(render->NotifyEvent, nullptr);
    EXPECT_TRUE(sim::ksPinStatus(instanceOf(render)).rtEventRegistered);
    EXPECT_EQ(PacketMemory.Base, nullptr);   // no packet pin: no packet block
    EXPECT_NE(HistoryMemory.Base, nullptr);

    // A smaller grant fails the pin and closes its events; the next reopen
    // makes a new PropertyEvent.
    setRt(RtRenderPin, [](sim::KsRtDef& rt) { rt.grantDelta = -256; });
    ReopenPin(render);
    EXPECT_FALSE(PinIsOpen(render));
    EXPECT_EQ(render->Flags & (FlagOpened | FlagOpenFailed), FlagOpenFailed);
    EXPECT_EQ(PropertyEvent(render), nullptr);
    EXPECT_EQ(render->NotifyEvent, nullptr);
    setRt(RtRenderPin, [](sim::KsRtDef&) {});
    ReopenPin(render);
    ASSERT_TRUE(PinIsOpen(render));
    EXPECT_NE(PropertyEvent(render), nullptr);
    EXPECT_EQ(render->KsState, KsStatePause);

    // Closing unregisters and closes the event.
    const sim::KsPinInstance id = instanceOf(render);
    ClosePin(render);
    EXPECT_FALSE(sim::ksPinStatus(id).rtEventRegistered);
    EXPECT_EQ(render->NotifyEvent, nullptr);
}

TEST_F(RtPins, RefusedEventRegistrationFailsThePinAndARefusedUnregistrationIsIgnored)
{
    const size_t handles = sim::openHandleCount();
    open(waveRtDevice(16), [] { flagPins(FlagRtNotify); });
    PinNode* render = renderPin();
    ASSERT_TRUE(PinIsOpen(render));
    ASSERT_NE(render->NotifyEvent, nullptr);
    const sim::KsPinInstance first = instanceOf(render);

    // The driver now refuses both: the old pin's unregistration on its way
    // out, then the new pin's registration.
    setRt(RtRenderPin, [](sim::KsRtDef& rt) { rt.notificationEvents = false; });
    ReopenPin(render);
    auto refused = [](sim::KsPinInstance id, ULONG property) {
        for (const sim::KsPinRequest& r : sim::ksPinRequests(id))
            if (r.set == KSPROPSETID_RtAudio && r.id == property)
                return r.result != 0 && r.result != ERROR_IO_PENDING;
        return false;
    };
    EXPECT_TRUE(refused(first, 7)) << "the unregistration was asked and refused";
    EXPECT_FALSE(sim::ksPinStatus(first).open);
    const sim::KsPinInstance second = sim::ksLatestPin(sim::ksPinStatus(first).key);
    ASSERT_NE(second, first);
    EXPECT_TRUE(refused(second, 6)) << "the registration was asked and refused";
    EXPECT_FALSE(sim::ksPinStatus(second).open);
    EXPECT_FALSE(PinIsOpen(render));
    EXPECT_EQ(render->Flags & (FlagOpened | FlagOpenFailed), FlagOpenFailed);
    EXPECT_EQ(render->NotifyEvent, nullptr);
    EXPECT_EQ(PropertyEvent(render), nullptr);

    // Answered again: the next reopen streams in event mode, and nothing of
    // the refused ones is left open.
    setRt(RtRenderPin, [](sim::KsRtDef&) {});
    ReopenPin(render);
    ASSERT_TRUE(PinIsOpen(render));
    EXPECT_TRUE(sim::ksPinStatus(instanceOf(render)).rtEventRegistered);
    CloseAllPins();
    EXPECT_EQ(handles, sim::openHandleCount());
}

TEST_F(RtPins, PolledRingsHoldTheBufferAndAMarginInWholeFrames)
{
    struct Row {
        uint32_t bufferSize;
        int32_t grantDelta;
        ULONG asked;    // bytes: 2 x (N + ceil(N/8) + rate/100 [+ rate/100 in the 32-bit build]) x 4
        size_t ring;    // bytes kept
    } rows[] = {
#if LUMBREL_FLAVOUR_64
        {256, 0, 6144, 6144},
        {100, 0, 4744, 4744},
        {256, 8, 6144, 6152},   // more granted, in whole frames: all of it
#else
        {256, 0, 9984, 9984},
        {100, 0, 8584, 8584},
        {256, 8, 9984, 9992},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bufferSize);
        restartMachine();
        DeviceBufferSize = row.bufferSize;
        open(waveRtDevice(16), [&] {
            setRt(RtCapturePin, [&](sim::KsRtDef& rt) {
                rt.grantDelta = row.grantDelta;
                rt.callMemoryBarrier = true;
            });
        });
        PinNode* capture = capturePin();
        ASSERT_TRUE(PinIsOpen(capture));
        EXPECT_EQ(sim::ksPinStatus(instanceOf(capture)).rtBufferBytes, row.asked + row.grantDelta);
        EXPECT_FALSE(sim::ksPinStatus(instanceOf(capture)).rtNotification);
        EXPECT_EQ(ring(capture), row.ring);
        EXPECT_EQ(capture->NotifyEvent, nullptr);
        EXPECT_NE(capture->StreamFlags & FlagRtBarrier, 0u);
        EXPECT_EQ(renderPin()->StreamFlags & FlagRtBarrier, 0u);
        CloseAllPins();
    }

    // The device wraps at the size it granted and a frame is never split at
    // the ring's end: a polled grant that is not whole frames is refused.
    struct Refused {
        const char* name;
        int32_t grantDelta;
    };
    for (const Refused& r : {Refused{"a bit more", 3}, Refused{"a frame and a bit more", 6}}) {
        SCOPED_TRACE(r.name);
        restartMachine();
        open(waveRtDevice(16));
        PinNode* capture = capturePin();
        ASSERT_TRUE(PinIsOpen(capture));
        setRt(RtCapturePin, [&](sim::KsRtDef& rt) { rt.grantDelta = r.grantDelta; });
        ReopenPin(capture);   // (at the stream's rate: no rate ladder to fall back on)
        EXPECT_FALSE(PinIsOpen(capture));
        EXPECT_EQ(capture->Flags & (FlagOpened | FlagOpenFailed), FlagOpenFailed);
        EXPECT_EQ(capture->NotifyEvent, nullptr);
        EXPECT_TRUE(PinIsOpen(renderPin()));
        CloseAllPins();
    }
    // A ring shorter than one device buffer is refused.
    restartMachine();
    open(waveRtDevice(16), [&] { setRt(RtCapturePin, [](sim::KsRtDef& rt) { rt.grantFixed = 1020; }); });
    EXPECT_FALSE(PinIsOpen(capturePin()));
    EXPECT_NE(capturePin()->Flags & FlagOpenFailed, 0u);
    EXPECT_TRUE(PinIsOpen(renderPin()));
}

// Each event-mode half is converted as one host buffer: a device that rounds
// the grant up would leave frames of every half unconverted (capture) or
// stale (render). Such a pin streams polled instead, set up at init and at
// every reopen; a pin given what it asked for stays in event mode.
TEST_F(RtPins, AnEventModeGrantLargerThanAskedStreamsThePinPolled)
{
#if LUMBREL_FLAVOUR_64
    constexpr ULONG polledAsk = 6144;
#else
    constexpr ULONG polledAsk = 9984;
#endif
    struct Row {
        const char* name;
        int32_t grantDelta;   // bytes beyond each request, 4 a frame
    } rows[] = {{"a frame more a half", 8}, {"halves not whole frames", 4}, {"rounded up to a page", 2048}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        open(waveRtDevice(16), [&] {
            flagPins(FlagRtNotify);
            setRt(RtCapturePin, [&](sim::KsRtDef& rt) { rt.grantDelta = row.grantDelta; });
        });
        PinNode* capture = capturePin();
        for (const char* when : {"init", "reopen"}) {
            SCOPED_TRACE(when);
            if (std::string(when) == "reopen")
                ReopenPin(capture);
            ASSERT_TRUE(PinIsOpen(capture));
            EXPECT_EQ(capture->Flags & (FlagOpened | FlagOpenFailed), FlagOpened);
            const sim::KsPinInstance id = instanceOf(capture);
            bool askedEventMode = false;
            for (const sim::KsPinRequest& r : sim::ksPinRequests(id))
                askedEventMode |= r.set == KSPROPSETID_RtAudio && r.id == 5 && r.result == 0;
            EXPECT_TRUE(askedEventMode) << "event mode was asked for first";
            EXPECT_EQ(capture->NotifyEvent, nullptr);
            EXPECT_FALSE(sim::ksPinStatus(id).rtNotification);
            EXPECT_FALSE(sim::ksPinStatus(id).rtEventRegistered);
            EXPECT_EQ(sim::ksPinStatus(id).rtBufferBytes, polledAsk + row.grantDelta);
            EXPECT_EQ(ring(capture), polledAsk + row.grantDelta);
        }
        // Primed as a polled ring: one device buffer behind its end.
        EXPECT_EQ(PinStreamPositionAddress(capture), static_cast<uint8_t*>(capture->PacketData[3]) - 256 * 4);
        // The render pin got what it asked for.
        EXPECT_NE(renderPin()->NotifyEvent, nullptr);
        EXPECT_EQ(ring(renderPin()), 2048u);
        CloseAllPins();
    }
}

TEST_F(RtPins, EventModeOnlyWhenEveryConditionHolds)
{
    struct Row {
        const char* name;
        uint32_t flags;           // on the pins
        uint32_t standardRender;
        uint32_t major, minor;
        uint32_t wow64;
        bool notificationAnswered;
        bool event;
    } rows[] = {
        {"all hold", FlagRtNotify, 0, 6, 1, 0, true, true},
        {"no option", 0, 0, 6, 1, 0, true, false},
        {"a standard pin is listed", FlagRtNotify, 1, 6, 1, 0, true, false},
        {"the pin resamples", FlagRtNotify | FlagForceResample, 0, 6, 1, 0, true, false},
        {"refused", FlagRtNotify, 0, 6, 1, 0, false, false},
        {"Vista", FlagRtNotify, 0, 6, 0, 0, true, true},
        {"Vista under WOW64", FlagRtNotify, 0, 6, 0, 1, true, LUMBREL_FLAVOUR_64 != 0},
        {"Windows 7 under WOW64", FlagRtNotify, 0, 6, 1, 1, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        sim::setWindowsVersion(row.major, row.minor, 7000);
#if !LUMBREL_FLAVOUR_64
        Wow64Flag = row.wow64;
#endif
        StandardRenderCount = row.standardRender;
        if ((row.flags & FlagForceResample) != 0) {
            StreamRate = 44100;
            StartLadderState();
            fillCadence(256);
        }
        open(waveRtDevice(16), [&] {
            flagPins(row.flags);
            setRt(RtRenderPin, [&](sim::KsRtDef& rt) { rt.bufferWithNotification = row.notificationAnswered; });
        });
        PinNode* render = renderPin();
        ASSERT_TRUE(PinIsOpen(render));
        EXPECT_EQ(render->NotifyEvent != nullptr, row.event);
        EXPECT_EQ(sim::ksPinStatus(instanceOf(render)).rtNotification, row.event);
        CloseAllPins();
    }
#if !LUMBREL_FLAVOUR_64
    Wow64Flag = 0;
#endif
}

TEST_F(RtPins, PositionsComeFromTheRegisterTheAudioPositionOrNothing)
{
    open(waveRtDevice(16));
    PinNode* capture = capturePin();
    ASSERT_NE(capture->PositionRegister, nullptr);
    ReopenPin(capture);
    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    sim::advanceClock(10);
    const uint64_t expected = 480 * 4;   // 10 ms at 48 kHz, 4 bytes a frame

    sim::recordCacheOps(true);
    sim::setCpuIdLeaf1(sim::CpuLeaf1EbxDefault, sim::CpuLeaf1EdxDefault);
    ReadCpuFeatureFlags();
    EXPECT_EQ(ReadPinPosition(capture), expected);
    const uintptr_t line = reinterpret_cast<uintptr_t>(capture->PositionRegister) & ~uintptr_t(63);
    EXPECT_EQ(sim::flushedAddresses(), std::vector<uintptr_t>{line});
    sim::clearCacheOps();
    sim::setCpuIdLeaf1(sim::CpuLeaf1EbxDefault, 0);
    ReadCpuFeatureFlags();
    EXPECT_EQ(ReadPinPosition(capture), expected);
    EXPECT_TRUE(sim::flushedAddresses().empty());
    EXPECT_EQ(sim::fenceCount(), 0u);
    sim::recordCacheOps(false);

    // Without a register: the audio position's WriteOffset; without that
    // too: all ones.
    setRt(RtCapturePin, [](sim::KsRtDef& rt) { rt.positionRegister = false; });
    ReopenPin(capture);
    EXPECT_EQ(capture->PositionRegister, nullptr);
    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    sim::advanceClock(5);
    EXPECT_EQ(ReadPinPosition(capture), 240u * 4);
    setRt(RtCapturePin, [](sim::KsRtDef& rt) {
        rt.positionRegister = false;
        rt.positionProperty = false;
    });
    EXPECT_EQ(ReadPinPosition(capture), 0xFFFFFFFFu);
}

// A driver whose register reply stops after two bytes: what the reply area
// held before (the buffer request shares it) must never become the address
// the stream thread reads.
TEST_F(RtPins, APositionRegisterReplyCutShortCountsAsNoRegister)
{
    open(waveRtDevice(16), [&] { setRt(RtCapturePin, [](sim::KsRtDef& rt) { rt.positionRegisterReplyBytes = 2; }); });
    PinNode* capture = capturePin();
    ASSERT_TRUE(PinIsOpen(capture));
    EXPECT_EQ(capture->PositionRegister, nullptr);
    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    sim::advanceClock(5);
    EXPECT_EQ(ReadPinPosition(capture), 240u * 4);   // from the audio position property
}

TEST_F(RtPins, HardwareLatencyGivesTheFifoInFrames)
{
    sim::KsDeviceDef def = waveRtDevice(24);
    for (sim::KsPinDef& p : def.filters[0].pins) {
        p.intersection = false;
        p.accepts.containers = {24};   // packed 24-bit: 6 bytes a frame
    }
    open(def, [&] {
        setRt(RtRenderPin, [](sim::KsRtDef& rt) {
            rt.fifoSize = 384;
            rt.chipsetDelay = 3;
            rt.codecDelay = 5;
        });
        setRt(RtCapturePin, [](sim::KsRtDef& rt) { rt.hwLatency = false; });
    });
    PinNode* render = renderPin();
    ASSERT_EQ(render->ConnectRequest.Format.Format.nBlockAlign, 6u);
    EXPECT_EQ(render->FifoBytes, 384u);
    EXPECT_EQ(render->FifoFrames, 64u);
    EXPECT_EQ(render->ChipsetDelay, 3u);
    EXPECT_EQ(render->CodecDelay, 5u);
    EXPECT_EQ(capturePin()->FifoFrames, 0u);
    EXPECT_EQ(capturePin()->ChipsetDelay, 0u);

    ClosePin(render);
    EXPECT_EQ(render->FifoBytes, 0u);
    EXPECT_EQ(render->FifoFrames, 0u);
    EXPECT_EQ(render->CodecDelay, 0u);
    EXPECT_EQ(render->PositionRegister, nullptr);
}

TEST_F(RtPins, PrimingPlacesTheStreamPositionOneBufferIntoThePolledRing)
{
    struct Row {
        const char* name;
        bool notify;
        bool resample;
    } rows[] = {{"polled", false, false}, {"polled, resampling", false, true}, {"event mode", true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        if (row.resample) {
            StreamRate = 44100;
            StartLadderState();
            fillCadence(256);
        }
        open(waveRtDevice(16), [&] { flagPins((row.notify ? FlagRtNotify : 0) | (row.resample ? FlagForceResample : 0)); });
        PinNode* render = renderPin();
        PinNode* capture = capturePin();
        ReopenPin(render);
        ReopenPin(capture);
        ASSERT_TRUE(PinIsOpen(render));
        ASSERT_TRUE(PinIsOpen(capture));
        EXPECT_EQ(render->QueuedCount, 0u);   // WaveRT pins queue nothing
        EXPECT_EQ(capture->CoefficientCursor, 4245u);
        if (row.notify) {
            EXPECT_EQ(render->StreamPosition, 0u);
            EXPECT_EQ(capture->StreamPosition, 0u);
        } else {
            const size_t renderFrames = row.resample ? CadenceTable[146] : 256;
            const size_t captureFrames = row.resample ? CadenceTable[0] : 256;
            EXPECT_EQ(PinStreamPositionAddress(render), static_cast<uint8_t*>(render->PacketData[2]) + renderFrames * 4);
            EXPECT_EQ(PinStreamPositionAddress(capture),
                      static_cast<uint8_t*>(capture->PacketData[3]) - captureFrames * 4);
        }
        CloseAllPins();
    }
}

TEST_F(RtPins, RunAllPinsWaitsBrieflyForTheFirstWaveRtCaptureData)
{
    struct Row {
        const char* name;
        ULONG fifo;          // bytes, 4 a frame
        bool stalled;
        uint32_t minMs, maxMs;
    } rows[] = {
        {"the FIFO fills", 384, false, 2, 3},      // 96 frames at 48 kHz
        {"it never fills", 384, true, 10, 11},
        {"a FIFO above one buffer", 4096, false, 0, 0},
        {"no FIFO", 0, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        open(waveRtDevice(16), [&] { setRt(RtCapturePin, [&](sim::KsRtDef& rt) { rt.fifoSize = row.fifo; }); });
        ReopenPin(capturePin());
        ReopenPin(renderPin());
        sim::stallKsDevice(dev, row.stalled);
        const uint32_t t0 = timeGetTime();
        RunAllPins();
        const uint32_t waited = timeGetTime() - t0;
        EXPECT_GE(waited, row.minMs);
        EXPECT_LE(waited, row.maxMs);
        EXPECT_EQ(capturePin()->KsState, KsStateRun);
        EXPECT_EQ(renderPin()->KsState, KsStateRun);
        CloseAllPins();
    }
}
