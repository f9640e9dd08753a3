// Pin I/O on simulated devices: stream flags, opening (order, flags,
// memory), states, priming, running and closing.
#include "pin_test_support.h"

#include "devices/quirks.h"

#include "sim/lockstep.h"

#include <atomic>
#include <functional>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// PinTest as it stands, under its own name. Unlike PinStreaming it does not switch to the
// real-time clock; the one test here that needs that calls setClockRealTime itself.
class Pins : public PinTest {};

// Keeps just the three bits that opening a pin sets or clears, so that a test can compare them
// exactly whatever other flags the node carries.
uint32_t openStatus(const NodeHeader* n) { return n->Flags & (FlagOpened | FlagOpenFailed | FlagInstanceFree); }

// Reaches the filter through the first device only, which is enough because each test here has a
// single device plugged at a time.
FilterNode* firstFilter() { return FirstFilter(FirstDeviceNode()); }

} // namespace

// The expected value is the pin's own flags, all kept, plus a chosen few from above. FlagRtAudio
// counts when it stands on the filter but not on the device, and a filter's FlagOpened never
// reaches the stream flags.
TEST_F(Pins, StreamFlagsAndKernelBufferDepth)
{
    struct Row {
        uint32_t device, filter, pin, expected;
    } rows[] = {
        {0, 0, FlagActive | 0x1234, FlagActive | 0x1234},
        {FlagHalfBuffers, 0, 0, FlagHalfBuffers},
        {0, FlagForce16Bit | FlagForceResample, 0, FlagForce16Bit | FlagForceResample},
        {FlagRtAudio | FlagRtNotify, 0, 0, FlagRtNotify},   // the device's WaveRT bit is not taken
        {0, FlagRtAudio | FlagOpened, FlagInstanceFree, FlagRtAudio | FlagInstanceFree},
        {0x4000, 0x8000, 0, 0},                               // other bits stay where they are
    };
    DeviceNode d{};
    FilterNode f{};
    PinNode p{};
    for (const Row& r : rows) {
        d.Flags = r.device;
        f.Flags = r.filter;
        p.Flags = r.pin;
        EXPECT_EQ(ComputeStreamFlags(&d, &f, &p), r.expected) << std::hex << r.device << " " << r.filter;
    }
    // Only 3 and 4 are taken as they are. Everything else, below, above or 0xFFFFFFFF, falls back
    // to 2.
    const uint32_t depth[][2] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 2}, {0xFFFFFFFF, 2}};
    for (auto& row : depth) {
        d.KernelBuffers = row[0];
        EXPECT_EQ(KernelBufferDepthOf(&d), row[1]) << row[0];
    }
}

// Checks the order of creation and the layout in memory together: the capture pin comes first in
// both, although the render pin comes first in the tree.
TEST_F(Pins, OpenAllPinsCreatesCapturePinsFirstAndLaysOutBothBlocks)
{
    plug(usbInterface());
    const size_t lockedBefore = sim::virtualLockedBytes();
    // Forgets earlier attempts, so that the two counted below are those of OpenAllPins alone.
    sim::clearKsCreateAttempts();
    OpenAllPins();

    PinNode* render = renderPin();
    PinNode* capture = capturePin();
    ASSERT_TRUE(PinIsOpen(render));
    ASSERT_TRUE(PinIsOpen(capture));
    auto attempts = sim::ksCreateAttempts();
    ASSERT_EQ(attempts.size(), 2u);
    // The access asked for tells the pins apart: a capture pin is read from and a render pin
    // written to, so attempt 0 is the capture pin. Two attempts in all mean that each pin was
    // created at the first try.
    EXPECT_EQ(attempts[0].access, static_cast<DWORD>(FILE_READ_DATA));
    EXPECT_EQ(attempts[1].access, static_cast<DWORD>(FILE_WRITE_DATA));
    for (const NodeHeader* n : {static_cast<NodeHeader*>(render), static_cast<NodeHeader*>(capture),
                                static_cast<NodeHeader*>(firstFilter()), static_cast<NodeHeader*>(FirstDeviceNode())})
        EXPECT_EQ(n->Flags & (FlagOpened | FlagOpenFailed), FlagOpened);

    // Two standard pins of nBlockAlign 4: eight packets of 12288 bytes
    // each; a history block of 64 words per channel, in one page.
    EXPECT_EQ(PacketMemory.Size, 2u * 8 * 12288);
    // Each pin has 2 channels of 64 four-byte words, 512 bytes. Two pins need 1024, rounded up to
    // one page of 4096, and the render pin's history therefore starts at offset 512.
    EXPECT_EQ(HistoryMemory.Size, 4096u);
    // Both blocks are locked over their whole size, and opening locks nothing else.
    EXPECT_EQ(sim::virtualLockedBytes() - lockedBefore, PacketMemory.Size + HistoryMemory.Size);
    EXPECT_EQ(static_cast<uint8_t*>(capture->PacketData[0]), static_cast<uint8_t*>(PacketMemory.Base));
    EXPECT_EQ(static_cast<uint8_t*>(render->PacketData[0]), static_cast<uint8_t*>(PacketMemory.Base) + 8 * 12288);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(capture->PinHistory), static_cast<uint8_t*>(HistoryMemory.Base));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(render->PinHistory), static_cast<uint8_t*>(HistoryMemory.Base) + 512);

    // Created in STOP with its events; the auxiliary property with 4 and no
    // state request yet.
    for (PinNode* p : {render, capture}) {
        EXPECT_EQ(p->KsState, KsStateStop);
        EXPECT_NE(PropertyEvent(p), nullptr);
        for (int slot = 0; slot < PacketSlots; ++slot)
            EXPECT_NE(PacketEvent(p, slot), nullptr);
        EXPECT_EQ(p->KernelBufferDepth, KernelBufferDepthOf(FirstDeviceNode()));
        // The reference points into the device node, so both pins of the device share one
        // BufferPosition.
        EXPECT_EQ(p->BufferPositionRef, &FirstDeviceNode()->BufferPosition);
        auto log = sim::ksPinRequests(instanceOf(p));
        // A single logged request shows that opening sends no state request, which is why KsState
        // can be taken as STOP here.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].id, KsPinAuxiliaryProperty);
        EXPECT_EQ(log[0].flags, static_cast<ULONG>(KSPROPERTY_TYPE_SET));
        EXPECT_EQ(log[0].value, 4u);
    }
}

// Tells two kinds of failure apart. A shortage (no resources, no free instance) leaves the capture
// pin with neither FlagOpened nor FlagOpenFailed and clears FlagInstanceFree; a filter or format
// that fails sets FlagOpenFailed and keeps FlagInstanceFree. In each row the render pin must still
// open.
TEST_F(Pins, OpeningFailuresMarkTheNodesTheyConcern)
{
    struct Row {
        const char* name;
        std::function<void(DWORD)> before;   // after plugging, before OpenAllPins
        // The filter's value is compared without FlagInstanceFree, while the pin's and the
        // device's are compared with it.
        uint32_t capture, filter, device;    // open status bits afterwards
        size_t captureAttempts;
    } rows[] = {
        {"created", [](DWORD) {}, FlagOpened | FlagInstanceFree, FlagOpened, FlagOpened, 1},
        {"no system resources", [](DWORD) { sim::injectFailure("KsCreatePin", ERROR_NO_SYSTEM_RESOURCES); }, 0,
         FlagOpened, FlagOpened, 1},
        {"instances busy", [](DWORD dev) { sim::setKsPinCurrentInstances(dev, 0, UsbCapturePin, 1); }, 0,
         FlagOpened, FlagOpened, 0},
        // The filter opens for neither the 48000 nor the 44100 Hz attempt;
        // the render pass opens it again.
        {"filter closed",
         [](DWORD) {
             // Each call makes one CreateFileA fail, so two are needed to use up both rates of the
             // capture pass. The third open, for the render pass, then succeeds, which is why the
             // filter ends with FlagOpened alone while the device keeps both bits.
             sim::injectFailure("CreateFileA", ERROR_ACCESS_DENIED);
             sim::injectFailure("CreateFileA", ERROR_ACCESS_DENIED);
         },
         FlagOpenFailed | FlagInstanceFree, FlagOpened, FlagOpened | FlagOpenFailed, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        DWORD dev = plug(usbInterface());
        row.before(dev);
        sim::clearKsCreateAttempts();
        const uint32_t t0 = timeGetTime();
        OpenAllPins();
        EXPECT_EQ(openStatus(capturePin()), row.capture);
        EXPECT_EQ(openStatus(firstFilter()) & ~FlagInstanceFree, row.filter);
        EXPECT_EQ(openStatus(FirstDeviceNode()), row.device);
        size_t captureAttempts = 0;
        // The log holds the render pin's attempts as well, so only those with the capture pin's id
        // are added up, one for each match.
        for (auto& a : sim::ksCreateAttempts())
            captureAttempts += a.pinId == UsbCapturePin;
        EXPECT_EQ(captureAttempts, row.captureAttempts);
        EXPECT_EQ(StreamRate, 48000u);
        EXPECT_TRUE(PinIsOpen(renderPin()));
        // Picks out the busy row: no attempt was made and no flag was left. The row with the
        // closed filter also has no attempts, but there FlagOpenFailed is set and no wait is
        // expected.
        if (row.captureAttempts == 0 && row.capture == 0) {
            EXPECT_GE(timeGetTime() - t0, 100u);   // one wait for a free instance
        }
        CloseAllPins();
    }

    // A pin no format fits at any rate fails with its filter and device.
    restartMachine();
    sim::KsDeviceDef def = usbInterface();
    // The capture pin now accepts a rate that neither the 48000 nor the 44100 Hz attempt offers.
    // The render pin is untouched, so the filter and the device stay opened and carry
    // FlagOpenFailed beside it.
    def.filters[0].pins[UsbCapturePin].accepts.rates = {12345};
    plug(def);
    OpenAllPins();
    EXPECT_EQ(openStatus(capturePin()), FlagOpenFailed | FlagInstanceFree);
    EXPECT_EQ(openStatus(firstFilter()), FlagOpened | FlagOpenFailed);
    EXPECT_EQ(StreamRate, 48000u);

    // Crash recovery opens nothing.
    CloseAllPins();
    AudioDisabled = 1;
    OpenAllPins();
    EXPECT_FALSE(PinIsOpen(renderPin()));
    EXPECT_EQ(PacketMemory.Base, nullptr);
    EXPECT_EQ(HistoryMemory.Base, nullptr);
}

TEST_F(Pins, AtMostSixtyTwoPinsAreCreated)
{
    sim::KsDeviceDef def = usbInterface();
    sim::KsPinDef capture = def.filters[0].pins[UsbCapturePin];
    // Replaces all the device's pins, the render pin included, by 63 capture pins. There must be
    // more of them than MaxStreamPins, or the count below would show the device's size and not the
    // driver's limit.
    def.filters[0].pins.assign(63, capture);
    plug(def);
    OpenAllPins();
    size_t open = 0;
    for (PinNode* p = FirstPin(firstFilter()); p != nullptr; p = NextPin(p))
        open += PinIsOpen(p);
    EXPECT_EQ(open, MaxStreamPins);
}

TEST_F(Pins, MemoryThatCannotBeHadClosesThePins)
{
    plug(usbInterface());
    // Taken after plugging, so that whatever the device itself holds is part of the baseline and
    // only what OpenAllPins leaves behind would show.
    const size_t handles = sim::openHandleCount();
    const size_t reserved = sim::virtualReservedBytes();
    sim::injectFailure("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY);   // the packet block
    OpenAllPins();
    EXPECT_FALSE(PinIsOpen(renderPin()));
    EXPECT_FALSE(PinIsOpen(capturePin()));
    // Losing the shared block is no fault of a single pin: both are closed and neither is marked
    // as failed. A page that cannot be committed, further down, does mark its own pin.
    EXPECT_EQ(openStatus(renderPin()) & (FlagOpened | FlagOpenFailed), 0u);
    EXPECT_EQ(PacketMemory.Base, nullptr);
    EXPECT_EQ(sim::openHandleCount(), handles);
    EXPECT_EQ(sim::virtualReservedBytes(), reserved);
    EXPECT_EQ(sim::invalidCloseCount(), 0u);

    // A page that cannot be committed closes its pin (the render pin comes
    // first in the tree); the other streams on.
    sim::injectFailure("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY, 2);
    OpenAllPins();
    EXPECT_FALSE(PinIsOpen(renderPin()));
    EXPECT_EQ(openStatus(renderPin()) & (FlagOpened | FlagOpenFailed), FlagOpenFailed);
    // A pin that fails at this stage has already been created, so its events must be closed with
    // it; the handle count after CloseAllPins would show one that was kept.
    EXPECT_EQ(PropertyEvent(renderPin()), nullptr);
    EXPECT_EQ(PacketEvent(renderPin(), 0), nullptr);
    EXPECT_TRUE(PinIsOpen(capturePin()));
    CloseAllPins();
    EXPECT_EQ(sim::openHandleCount(), handles);
    EXPECT_EQ(sim::invalidCloseCount(), 0u);
}

TEST_F(Pins, StateRequestsGoOutOnlyForChangesAndCloseWalksThroughRun)
{
    DWORD dev = plug(usbInterface());
    OpenAllPins();
    PinNode* render = renderPin();
    PinNode* capture = capturePin();
    EXPECT_TRUE(SetPinState(render, KsStatePause));
    // Returns true all the same, because the pin is in the wanted state. The log below therefore
    // holds one PAUSE, not two.
    EXPECT_TRUE(SetPinState(render, KsStatePause));   // already there: nothing sent
    EXPECT_EQ(stateRequests(render), (std::vector<ULONG>{KsStatePause}));
    // Taken while the pin is open, so that the simulator's log for this instance can still be read
    // once ClosePin has let go of it.
    const sim::KsPinInstance renderId = instanceOf(render);
    ClosePin(render);   // PAUSE: RUN, then STOP
    EXPECT_EQ(requestsOf(renderId, IOCTL_KS_PROPERTY, KSPROPERTY_CONNECTION_STATE),
              (std::vector<ULONG>{KsStatePause, KsStateRun, KsStateStop}));
    EXPECT_FALSE(PinIsOpen(render));
    EXPECT_EQ(render->KsState, KsStateStop);
    EXPECT_NE(PropertyEvent(render), nullptr);   // kept for the next reopen

    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    const sim::KsPinInstance captureId = instanceOf(capture);
    ClosePin(capture);   // RUN: straight to STOP
    EXPECT_EQ(requestsOf(captureId, IOCTL_KS_PROPERTY, KSPROPERTY_CONNECTION_STATE),
              (std::vector<ULONG>{KsStateRun, KsStateStop}));

    // A refused state leaves the recorded state alone.
    ReopenPin(capture);
    ASSERT_EQ(capture->KsState, KsStatePause);
    // From here the simulated pin refuses RUN. KsState has to stay at PAUSE, since SetPinState
    // skips requests for the state it has recorded: with RUN recorded, a later attempt would send
    // nothing.
    sim::failKsPinState(sim::KsPinKey{dev, 0, UsbCapturePin}, KSSTATE_RUN);
    EXPECT_FALSE(SetPinState(capture, KsStateRun));
    EXPECT_EQ(capture->KsState, KsStatePause);
}

TEST_F(Pins, AStateRequestLeftPendingIsWaitedForAndCountsAsFailed)
{
    // SetPinState waits on the test's own thread here, so the clock has to move by itself for the
    // request to complete.
    sim::setClockRealTime();
    DWORD dev = plug(usbInterface());
    sim::KsStreamingDef slow;
    // Every property request to the pin stays pending for 3 ms before it completes.
    slow.propertyPendingUs = 3000;
    sim::setKsPinStreaming(sim::KsPinKey{dev, 0, UsbRenderPin}, slow);
    OpenAllPins();
    PinNode* render = renderPin();
    EXPECT_FALSE(SetPinState(render, KsStatePause));
    EXPECT_EQ(render->KsState, KsStateStop);
    EXPECT_TRUE(HasOverlappedIoCompleted(&render->PropertyOverlapped));   // over before the call returned
    // The device did reach PAUSE although the driver counts the request as failed and still
    // records STOP. The two may differ after a request that was left pending.
    EXPECT_EQ(sim::ksPinStatus(instanceOf(render)).state, KSSTATE_PAUSE);
}

// A device that never ends a property request: the request is cancelled
// after a while, ends before its buffers go, and counts as failed.
TEST_F(Pins, APropertyRequestThatNeverEndsIsCancelled)
{
    DWORD dev = plug(usbInterface());
    OpenAllPins();
    PinNode* render = renderPin();
    sim::KsStreamingDef stuck;
    stuck.propertyPendingUs = 0xFFFFFFFFu;   // over an hour
    // Set only after OpenAllPins, because opening sends a property request of its own, which would
    // otherwise hang before the test begins.
    sim::setKsPinStreaming(sim::KsPinKey{dev, 0, UsbRenderPin}, stuck);
    // The request runs on a thread of the simulated machine and the clock
    // moves in lockstep with it: the time it waits is machine time, however
    // slow the machine.
    static std::atomic<int> result;
    // The result is static because the thread function is a lambda without captures and cannot
    // reach a local variable. -1 means that the thread has not stored an answer, so it cannot be
    // mistaken for the expected 0.
    result = -1;
    const uint64_t before = sim::clockMicroseconds();
    HANDLE requester = CreateThread(
        nullptr, 0,
        [](LPVOID pin) -> DWORD {
            result = SetPinState(static_cast<PinNode*>(pin), KsStatePause) ? 1 : 0;
            return 0;
        },
        render, 0, nullptr);
    const uint64_t limit = before + 10000000;   // machine time, far below the request's hour
    bool ended = false;
    for (;;) {
        ASSERT_TRUE(sim::waitUntilEveryThreadBlocked(60000)) << "the request's thread neither waits nor ends";
        // Polls with a timeout of 0. A blocking wait would stop this loop, and with it the
        // stepping of the clock on which the requester's own wait depends.
        ended = WaitForSingleObject(requester, 0) == WAIT_OBJECT_0;
        if (ended || sim::clockMicroseconds() >= limit)
            break;
        // Goes straight to the next moment something is due, but never past the limit, so a
        // request that is not cancelled ends the loop at 10 s of machine time instead of running
        // through its whole hour.
        ASSERT_TRUE(sim::stepToNextDue(limit, 60000)) << "the request's thread neither waits nor ends";
    }
    ASSERT_TRUE(ended) << "not cancelled within 10 s";
    CloseHandle(requester);
    EXPECT_EQ(0, result.load());
    const uint64_t waited = sim::clockMicroseconds() - before;
    // Bounds the cancellation from both sides: at least 1 s, so that a slow device gets its
    // chance, and under the 10 s at which the loop gives up.
    EXPECT_GE(waited, 1000000u) << "cancelled before the request had a second";
    EXPECT_LT(waited, 10000000u);
    EXPECT_EQ(render->KsState, KsStateStop);
    EXPECT_TRUE(HasOverlappedIoCompleted(&render->PropertyOverlapped));
}

TEST_F(Pins, PrimingAStandardRenderPin)
{
    struct Row {
        const char* name;
        // One packet fewer than this is queued: 2 gives one write of 1024 bytes (256 frames of 4
        // bytes), 4 gives three.
        uint32_t kernelBuffers;
        uint32_t standardCapture;
        const char* service;
        std::vector<ULONG> writes;   // FrameExtent of each packet queued
        // Alone, the render pin counts one packet more than it queued, for slot 7, which is made
        // to look completed: 1 + 1 = 2, or 3 + 1 = 4. With a capture pin there is no such packet,
        // and one queued counts as 1.
        int32_t outstanding;
        // 0xFFFFFFFF is one before 0, and modulo the 8 slots it gives 7, the slot whose event is
        // signalled in the same rows.
        uint32_t completed;
        bool slot7Signalled;
        bool tolerant;
    } rows[] = {
        {"alone", 2, 0, "usbaudio", {1024}, 2, 0xFFFFFFFFu, true, true},
        {"with capture", 2, 1, "usbaudio", {1024}, 1, 0, false, true},
        {"four buffers", 4, 0, "usbaudio", {1024, 1024, 1024}, 4, 0xFFFFFFFFu, true, true},
        {"restarting driver", 2, 0, "ews88mt", {1024}, 2, 0xFFFFFFFFu, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        sim::KsDeviceDef def = usbInterface();
        def.service = row.service;
        plug(def);
        OpenAllPins();
        KernelBufferCount = row.kernelBuffers;
        StandardCaptureCount = row.standardCapture;
        PinNode* render = renderPin();
        // Fills all eight packets, and the next line the history, with something other than zero,
        // so that the zeros found after the reopen prove that ReopenPin cleared them.
        std::memset(render->PacketData[0], 0x5A, 8 * 12288);
        render->PinHistory[0] = 77;
        render->PacketOverlapped[7].Internal = 0xC0000120;   // slot 7's last request, cancelled by a close
        const uint32_t t0 = timeGetTime();
        ReopenPin(render);
        EXPECT_GE(timeGetTime() - t0, 100u);   // the pause after closing the old pin
        ASSERT_TRUE(PinIsOpen(render));
        EXPECT_EQ(render->KsState, KsStatePause);
        EXPECT_EQ(streamRequests(render), row.writes);
        EXPECT_EQ(render->RenderOutstanding, row.outstanding);
        EXPECT_EQ(render->CompletedCount, row.completed);
        EXPECT_EQ(signalled(PacketEvent(render, 7)), row.slot7Signalled);
        if (row.slot7Signalled) {
            EXPECT_EQ(0u, render->PacketOverlapped[7].Internal) << "the primed slot reads as a completed packet";
        }
        EXPECT_EQ((render->StreamFlags & FlagUnderrunTolerant) != 0, row.tolerant);
        EXPECT_EQ(render->QueuedCount, row.kernelBuffers - 1);
        // Starts so that the packets queued before the host's first would end on the last entry,
        // 146. With 4 buffers the index is 144, three packets would use 144, 145 and 146, and the
        // next would wrap to 0. Without resampling it stays where it was put.
        EXPECT_EQ(render->CadenceIndex, 148 - row.kernelBuffers);   // never moved: no resampling
        EXPECT_EQ(render->PinHistory[0], 0u);
        EXPECT_EQ(static_cast<uint8_t*>(render->PacketData[7])[12287], 0);   // the packets are silence
        EXPECT_EQ(render->CoefficientCursor, 0u);
        EXPECT_EQ(openStatus(render) & (FlagOpened | FlagOpenFailed), FlagOpened);
        CloseAllPins();
    }
}

TEST_F(Pins, PrimingAStandardCapturePinStartsWithAShortPacket)
{
    struct Row {
        const char* name;
        uint32_t major, minor;
        bool resample;
        // Length of the first packet only: 192 frames from Windows 7 on, shown by version 6.1, and
        // 240 on 6.0. At 4 bytes a frame that is 768 or 960 bytes, where a full packet of 256
        // frames has 1024.
        ULONG first;   // frames
    } rows[] = {
        {"Windows 7", 6, 1, false, 192},
        {"Vista", 6, 0, false, 240},
        {"resampling", 6, 1, true, 192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        sim::setWindowsVersion(row.major, row.minor, 6000);
        // The device offers 48000 Hz and nothing else, so the 44100 Hz stream of the last row has
        // to resample.
        plug(usbInterface(2, 16, 48000, 48000));
        if (row.resample) {
            // The rate, the ladder and the cadence must be in place before OpenAllPins, which
            // chooses the pin's format from them; the assertion on nSamplesPerSec below guards
            // this.
            StreamRate = 44100;
            StartLadderState();
            ResampleFlag = 1;
            fillCadence(256);
        }
        OpenAllPins();
        PinNode* capture = capturePin();
        ASSERT_EQ(capture->ConnectRequest.Format.Format.nSamplesPerSec, 48000u);
        const uint32_t cadence0 = CadenceTable[0];
        ReopenPin(capture);
        std::vector<ULONG> expected = {row.first * 4};
        // A capture pin queues all eight slots at once. When resampling, packet i takes its length
        // from cadence entry i. The short first packet uses up entry 0 without taking its length,
        // so the index stands at 8 afterwards.
        for (uint32_t i = 1; i < 8; ++i)
            expected.push_back((row.resample ? CadenceTable[i] : 256) * 4);
        EXPECT_EQ(streamRequests(capture), expected);
        // The short length is meant for one packet only. If it stayed behind in entry 0 or in
        // DeviceBufferSize, later packets would come out short as well.
        EXPECT_EQ(CadenceTable[0], cadence0);
        EXPECT_EQ(DeviceBufferSize, 256u);
        EXPECT_EQ(capture->CadenceIndex, row.resample ? 8u : 0u);
        EXPECT_EQ(capture->QueuedCount, 8u);
        EXPECT_EQ(capture->CoefficientCursor, 4245u);
        EXPECT_EQ(capture->OverrunCount, 0u);
        CloseAllPins();
    }
}

TEST_F(Pins, RunAllPinsStartsCaptureFirstAndLeavesStandardRenderToTheStream)
{
    plug(usbInterface());
    OpenAllPins();
    PinNode* render = renderPin();
    PinNode* capture = capturePin();
    ReopenPin(capture);
    ReopenPin(render);
    // With a standard capture pin counted, RunAllPins leaves the render pin in PAUSE, for the
    // stream to start once capture data arrives.
    StandardCaptureCount = 1;
    StandardRenderCount = 1;
    RunAllPins();
    EXPECT_EQ(capture->KsState, KsStateRun);
    EXPECT_EQ(render->KsState, KsStatePause);

    // Closing and reopening brings both pins back to PAUSE, so that the second RunAllPins has a
    // state change to send to each.
    ClosePin(render);
    ClosePin(capture);
    ReopenPin(capture);
    ReopenPin(render);
    // With no standard capture pin counted nothing would start the render pin later, so RunAllPins
    // runs it itself. The capture pin is still open and must still go first.
    StandardCaptureCount = 0;
    RunAllPins();
    ASSERT_EQ(render->KsState, KsStateRun);
    auto last = [](const PinNode* p) { return sim::ksPinRequests(instanceOf(p)).back(); };
    // Sequence numbers are compared between the two pins' logs: the capture pin's last request,
    // its RUN, went out before the render pin's.
    EXPECT_LT(last(capture).sequence, last(render).sequence);
}

TEST_F(Pins, ReopenKeepsAProposalOnlyWhenItFitsWhatWasSized)
{
    plug(usbInterface());
    OpenAllPins();
    PinNode* capture = capturePin();
    ASSERT_EQ(capture->LadderFormat, 0u);
    // A reference into the pin's own connect request, so each check below sees what the latest
    // ReopenPin wrote there.
    WAVEFORMATEX& wave = capture->ConnectRequest.Format.Format;
    ASSERT_EQ(wave.nChannels, 2u);

    // As if first created mono: the driver's stereo proposal is refused and
    // the mono format is reopened at the new rate.
    ClosePin(capture);
    // Mono at 16 bits makes 2 bytes a frame, and at the new rate 44100 * 2 = 88200 bytes a second.
    // The sized values must say the same, because ReopenPin compares a proposal with them and not
    // with the format used last.
    wave.nChannels = 1;
    wave.nBlockAlign = 2;
    capture->SizedChannels = 1;
    capture->SizedBlockAlign = 2;
    StreamRate = 44100;
    ReopenPin(capture);
    ASSERT_TRUE(PinIsOpen(capture));
    EXPECT_EQ(wave.nChannels, 1u);
    EXPECT_EQ(wave.nSamplesPerSec, 44100u);
    EXPECT_EQ(wave.nAvgBytesPerSec, 88200u);
    EXPECT_EQ(sim::ksPinStatus(instanceOf(capture)).channels, 1u);

    // Sized for stereo: the proposal is taken.
    capture->SizedChannels = 2;
    // Two channels of 2 bytes. Together with SizedChannels this matches the stereo proposal, which
    // the previous reopen had to refuse.
    capture->SizedBlockAlign = 4;
    ReopenPin(capture);
    EXPECT_EQ(wave.nChannels, 2u);
    EXPECT_EQ(sim::ksPinStatus(instanceOf(capture)).channels, 2u);
}

TEST_F(Pins, AFailedReopenLeavesThePinClosedAndMarked)
{
    plug(usbInterface());
    OpenAllPins();
    PinNode* capture = capturePin();
    sim::injectFailure("KsCreatePin", ERROR_NO_SYSTEM_RESOURCES);
    ReopenPin(capture);
    EXPECT_FALSE(PinIsOpen(capture));
    // Lack of resources leaves the pin unmarked, whereas the general failure injected next sets
    // FlagOpenFailed. FlagInstanceFree is gone in both cases.
    EXPECT_EQ(openStatus(capture), 0u);

    sim::injectFailure("KsCreatePin", ERROR_GEN_FAILURE);
    ReopenPin(capture);
    EXPECT_EQ(openStatus(capture), FlagOpenFailed);

    // Its queue routines then issue nothing, but count on.
    QueueCapturePacket(capture);
    // The count goes on, 0 to 2, though the pin is closed, while a header Size of 0 shows that no
    // packet was prepared.
    QueueCapturePacket(capture);
    EXPECT_EQ(capture->QueuedCount, 2u);
    EXPECT_EQ(capture->PacketHeader[0].Size, 0u);
    EXPECT_EQ(capture->PacketHeader[1].Size, 0u);

    // Both injected failures are used up, so this reopen succeeds and must also clear
    // FlagOpenFailed: a failed pin can be tried again.
    ReopenPin(capture);
    EXPECT_TRUE(PinIsOpen(capture));
    EXPECT_EQ(openStatus(capture) & (FlagOpened | FlagOpenFailed), FlagOpened);
}

TEST_F(Pins, CloseAllPinsClosesEveryHandleAndEventOnceAndFreesTheBlocks)
{
    const size_t handles = sim::openHandleCount();
    const size_t reserved = sim::virtualReservedBytes();
    plug(usbInterface());
    OpenAllPins();
    ReopenPin(capturePin());
    ReopenPin(renderPin());
    RunAllPins();
    sim::advanceClock(20);
    // One pin is already closed when CloseAllPins runs, and CloseAllPins then runs twice. Neither
    // may close a handle again, which invalidCloseCount would show, nor free a block a second
    // time.
    ClosePin(renderPin());
    CloseAllPins();
    CloseAllPins();
    EXPECT_EQ(sim::openHandleCount(), handles);
    EXPECT_EQ(sim::invalidCloseCount(), 0u);
    EXPECT_EQ(sim::ksOpenPinCount(), 0u);
    EXPECT_EQ(sim::virtualReservedBytes(), reserved);
    EXPECT_EQ(PacketMemory.Base, nullptr);
    EXPECT_EQ(HistoryMemory.Base, nullptr);
    for (PinNode* p : {renderPin(), capturePin()}) {
        EXPECT_EQ(openStatus(p) & (FlagOpened | FlagOpenFailed), 0u);
        EXPECT_EQ(PropertyEvent(p), nullptr);
        EXPECT_EQ(PacketEvent(p, 3), nullptr);
    }
    EXPECT_EQ(openStatus(FirstDeviceNode()), 0u);
    // The handle is set back to INVALID_HANDLE_VALUE, so no stale value is left for a later close
    // to use.
    EXPECT_EQ(firstFilter()->FilterHandle, INVALID_HANDLE_VALUE);
}

TEST_F(Pins, ANewPinStartsInStopWhateverTheOldOneReached)
{
    DWORD dev = plug(usbInterface());
    OpenAllPins();
    PinNode* capture = capturePin();
    ReopenPin(capture);
    ASSERT_EQ(capture->KsState, KsStatePause);
    // The old pin refuses to stop (and to run), so the driver still believes
    // it in PAUSE when it closes it; the new pin is paused all the same.
    const sim::KsPinKey key{dev, 0, UsbCapturePin};
    sim::failKsPinState(key, KSSTATE_RUN);
    // ACQUIRE lies between PAUSE and STOP in kernel streaming, so refusing it keeps the old pin
    // from getting down to STOP.
    sim::failKsPinState(key, KSSTATE_ACQUIRE);
    ReopenPin(capture);
    ASSERT_TRUE(PinIsOpen(capture));
    // Had the new pin inherited the recorded PAUSE, SetPinState would have seen no change and sent
    // nothing, leaving the device's pin in STOP. The one PAUSE in the new instance's log shows
    // that the record was reset first.
    EXPECT_EQ(stateRequests(capture), (std::vector<ULONG>{KsStatePause}));
    EXPECT_EQ(sim::ksPinStatus(instanceOf(capture)).state, KSSTATE_PAUSE);
}
