// Sample conversion: containers, host slot layout, packet and WaveRT
// buffers, rings and their positions, silence for rates without tables, the
// table builds, the cache write-back and the channel bitmaps.
#include "conversion_fixture.h"
#include "driver_fixture.h"
#include "streaming/pins.h"

#include "sim/cpu.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

class ConversionTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // The x86 build's ring addresses fit its 32-bit StreamPosition.
        sim::setProcess32Bit(LUMBREL_FLAVOUR_64 == 0);
        CpuFeatureFlags = {0, 0};
        ResampleFlag = 0;
        StreamRate = 44100;
    }
    void TearDown() override
    {
        CpuFeatureFlags = {0, 0};
        ResampleFlag = 0;
        StreamRate = 44100;
        DriverTest::TearDown();
    }
    // A processor with CLFLUSH and lines of `lineBytes`, recording.
    void clflushProcessor(uint32_t lineBytes)
    {
        sim::setCpuIdLeaf1((lineBytes / 8) << 8, CpuEdxClflush);
        ReadCpuFeatureFlags();
        sim::recordCacheOps(true);
        sim::clearCacheOps();
    }
    HostBuffers host;
};

std::vector<uint8_t> bytesAt(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

uintptr_t addressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

} // namespace

// ---------------------------------------------------------------------------
// Containers

TEST_F(ConversionTest, ContainerByLowByteOfBitsPerSampleBothDirections)
{
    struct Case {
        uint16_t bits;
        std::vector<uint8_t> rendered;   // of host sample 0x12345678
        int32_t captured;                // host sample from the bytes 78 56 34 12 (as many as the container takes)
    };
    const Case cases[] = {
        {32, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {40, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {0x0120, {0x78, 0x56, 0x34, 0x12}, 0x12345678},   // only the low byte counts
        {24, {0x56, 0x34, 0x12}, 0x34567800},
        {28, {0x56, 0x34, 0x12}, 0x34567800},
        {0x2018, {0x56, 0x34, 0x12}, 0x34567800},
        {20, {0x34, 0x12}, 0x56780000},
        {16, {0x34, 0x12}, 0x56780000},
        {0x1810, {0x34, 0x12}, 0x56780000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        StreamSetup setup;
        setup.bufferSize = 2;
        host.apply(setup);
        TestPin render(1, 1, c.bits, 44100);
        render->ConnectRequest.Format.Format.wBitsPerSample = c.bits;
        render.packets(64);
        host.slot(0)[0] = 0x12345678;
        host.slot(0)[1] = static_cast<int32_t>(0x87654321u);
        ConvertRender(render.get());
        const size_t n = c.rendered.size();
        EXPECT_EQ(c.rendered, bytesAt(render.packet(0), n));
        EXPECT_EQ(0x87, render.packet(0)[2 * n - 1]);   // the second frame right after, top byte last
        EXPECT_EQ(0xA5, render.packet(0)[2 * n]);

        TestPin capture(2, 1, c.bits, 44100);
        capture->ConnectRequest.Format.Format.wBitsPerSample = c.bits;
        capture.packets(64);
        const uint8_t device[] = {0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE};
        std::memcpy(capture.packet(0), device, n);
        std::memcpy(capture.packet(0) + n, device + 4, n);
        ConvertCapture(capture.get());
        EXPECT_EQ(c.captured, host.slot(2)[0]);
        EXPECT_EQ(static_cast<int32_t>(0xEEEEEEEEu << (8 * (4 - n))), host.slot(2)[1]);
    }
}

// ---------------------------------------------------------------------------
// Host slots

TEST_F(ConversionTest, CapturePinWithThreeChannelsFillsItsSlotsAndItsPaddingSlot)
{
    struct Case {
        uint32_t outputs;     // OutputChannelCount
        uint32_t inputBase;   // its first input slot
    };
    for (const Case& c : {Case{4, 4}, Case{0, 2}}) {   // without render pins: 2 phantom output slots
        SCOPED_TRACE(c.outputs);
        StreamSetup setup;
        setup.bufferSize = 4;
        setup.outputChannels = c.outputs;
        setup.inputChannels = 6;
        host.apply(setup);
        std::fill(host.begin(), host.end(), -1);
        TestPin pin(2, 3, 32, 44100);
        pin->ChannelBase = 2;
        pin.packets(256);
        for (uint32_t f = 0; f < 4; ++f)
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const int32_t v = static_cast<int32_t>(0x100 * (ch + 1) + f);
                std::memcpy(pin.packet(0) + 12 * f + 4 * ch, &v, 4);
            }
        ConvertCapture(pin.get());
        DuplicatePadChannel(pin.get());
        const uint32_t first = c.inputBase + 2;
        for (uint32_t ch = 0; ch < 3; ++ch)
            for (uint32_t f = 0; f < 4; ++f)
                EXPECT_EQ(static_cast<int32_t>(0x100 * (ch + 1) + f), host.slot(first + ch)[f]);
        for (uint32_t f = 0; f < 4; ++f)
            EXPECT_EQ(host.slot(first + 2)[f], host.slot(first + 3)[f]);   // the padding channel
        for (uint32_t s = 0; s < first; ++s)
            EXPECT_EQ(-1, host.slot(s)[0]) << s;
    }
}

TEST_F(ConversionTest, RenderReadsItsOwnSlotsAndNeverItsPaddingSlot)
{
    StreamSetup setup;
    setup.bufferSize = 2;
    setup.outputChannels = 6;
    host.apply(setup);
    for (uint32_t s = 0; s < 6; ++s)
        std::fill(host.slot(s), host.slot(s) + 2, static_cast<int32_t>(0x11111111u * (s + 1)));
    TestPin pin(1, 3, 32, 44100);
    pin->ChannelBase = 2;   // slots 2, 3, 4; slot 5 is its padding
    pin.packets(256);
    ConvertRender(pin.get());
    const uint32_t expected[] = {0x33333333, 0x44444444, 0x55555555, 0x33333333, 0x44444444, 0x55555555};
    for (int i = 0; i < 6; ++i) {
        uint32_t v;
        std::memcpy(&v, pin.packet(0) + 4 * i, 4);
        EXPECT_EQ(expected[i], v) << i;
    }
    EXPECT_EQ(0xA5, pin.packet(0)[24]);
}

TEST_F(ConversionTest, FormatWithMoreChannelsThanThePinSpansStaysInItsSlots)
{
    // A format of 4 channels on a pin listed with 2: only the pin's own two
    // slots are used; the device's further channels get silence.
    StreamSetup setup;
    setup.bufferSize = 1;
    setup.outputChannels = 4;
    setup.inputChannels = 4;
    host.apply(setup);
    std::fill(host.begin(), host.end(), 0x07070707);
    TestPin render(1, 4, 16, 44100);
    render->Channels = 2;
    render.packets(64);
    ConvertRender(render.get());
    const uint8_t expected[] = {7, 7, 7, 7, 0, 0, 0, 0};
    EXPECT_EQ(bytesAt(expected, 8), bytesAt(render.packet(0), 8));

    TestPin capture(2, 4, 16, 44100);
    capture->Channels = 2;
    capture.packets(64);
    std::fill(capture.packet(0), capture.packet(0) + 8, 0x01);
    ConvertCapture(capture.get());
    EXPECT_EQ(0x01010000, host.slot(4)[0]);
    EXPECT_EQ(0x01010000, host.slot(5)[0]);
    EXPECT_EQ(0x07070707, host.slot(6)[0]);
    EXPECT_EQ(0x07070707, host.slot(7)[0]);
}

TEST_F(ConversionTest, SlotsBeyondTheBufferBlockAreNeverTouched)
{
    // A pin listed past the block's end (lists and block out of step): its
    // channels that have no slot are not converted.
    StreamSetup setup;
    setup.bufferSize = 4;
    host.apply(setup);   // slots 0-1 out, 2-3 in
    std::fill(host.begin(), host.end() + 16, 9);
    TestPin capture(2, 3, 32, 44100);
    capture->ChannelBase = 1;   // slots 3, 4, 5 and padding 6
    capture.packets(256);
    std::fill(capture.area().begin(), capture.area().end(), 0x01);
    ConvertCapture(capture.get());
    DuplicatePadChannel(capture.get());
    EXPECT_EQ(0x01010101, host.slot(3)[3]);
    EXPECT_EQ(std::vector<int32_t>(16, 9), std::vector<int32_t>(host.end(), host.end() + 16));

    TestPin render(1, 3, 32, 44100);
    render->ChannelBase = 3;   // slots 3, 4, 5: only the first is in the block
    render.packets(256);
    host.slot(3)[0] = 0x11;
    ConvertRender(render.get());
    const uint8_t frame[] = {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytesAt(frame, 12), bytesAt(render.packet(0), 12));
}

// ---------------------------------------------------------------------------
// Packets and WaveRT halves

TEST_F(ConversionTest, PacketAndHalfChoiceAndCounters)
{
    StreamSetup setup;
    setup.bufferSize = 2;
    host.apply(setup);
    host.slot(0)[0] = host.slot(0)[1] = 0x01020304;

    // Standard render pin: the packet of QueuedCount, which it leaves alone.
    TestPin standard(1, 1, 32, 44100);
    standard.packets(16);
    standard->QueuedCount = 11;
    ConvertRender(standard.get());
    EXPECT_EQ(0x04, standard.packet(3)[0]);
    EXPECT_EQ(0xA5, standard.packet(2)[0]);
    EXPECT_EQ(11u, standard->QueuedCount);

    // A closed packet pin still gets its packet filled (it is never queued).
    standard->PinHandle = INVALID_HANDLE_VALUE;
    standard->QueuedCount = 4;
    ConvertRender(standard.get());
    EXPECT_EQ(0x04, standard.packet(4)[0]);

    // WaveRT render pin in event mode: the half of QueuedCount, then the
    // next, written back whole from the cache.
    clflushProcessor(8);
    TestPin rt(1, 1, 32, 44100);
    rt->StreamFlags = FlagRtAudio;
    rt.packets(16, 2);
    rt->QueuedCount = 1;
    ConvertRender(rt.get());
    EXPECT_EQ(0x04, rt.packet(1)[0]);
    EXPECT_EQ(2u, rt->QueuedCount);
    EXPECT_EQ(std::vector<uintptr_t>({addressOf(rt.packet(1)), addressOf(rt.packet(1)) + 8}), sim::flushedAddresses());
    ConvertRender(rt.get());
    EXPECT_EQ(0x04, rt.packet(0)[0]);

    // Capture: the packet (WaveRT: half) of StreamPosition, which grows by one.
    TestPin capture(2, 1, 32, 44100);
    capture->StreamFlags = FlagRtAudio;
    capture.packets(16, 2);
    std::memset(capture.packet(1), 0x22, 8);
    capture->StreamPosition = 5;
    ConvertCapture(capture.get());
    EXPECT_EQ(0x22222222, host.slot(2)[0]);
    EXPECT_EQ(6u, capture->StreamPosition);
}

TEST_F(ConversionTest, CaptureWithoutInputBuffersConvertsNothingButCounts)
{
    StreamSetup setup;
    setup.bufferSize = 2;
    setup.inputBuffers = false;
    host.apply(setup);
    host.slot(2)[0] = 99;
    TestPin pin(2, 1, 32, 44100);
    pin.packets(16);
    ConvertCapture(pin.get());
    EXPECT_EQ(99, host.slot(2)[0]);
    EXPECT_EQ(1u, pin->StreamPosition);
}

TEST_F(ConversionTest, PacketNeverOverflowsWhenTheBufferSizeExceedsIt)
{
    // A host buffer larger than a packet holds: the frames that fit are
    // written, the rest dropped; capture gets silence for them.
    StreamSetup setup;
    setup.bufferSize = 8;
    host.apply(setup);
    std::fill(host.slot(0), host.slot(0) + 8, 0x01010101);
    TestPin render(1, 1, 32, 44100);
    render.packets(16);   // 4 frames each
    ConvertRender(render.get());
    EXPECT_EQ(0x01, render.packet(0)[15]);
    EXPECT_EQ(0xA5, render.packet(1)[0]);

    std::fill(host.slot(2), host.slot(2) + 8, 5);
    TestPin capture(2, 1, 32, 44100);
    capture.packets(16);
    ConvertCapture(capture.get());
    EXPECT_EQ(static_cast<int32_t>(0xA5A5A5A5u), host.slot(2)[3]);
    EXPECT_EQ(0, host.slot(2)[4]);
    EXPECT_EQ(0, host.slot(2)[7]);
}

// ---------------------------------------------------------------------------
// Rings

TEST_F(ConversionTest, RingWritesWrapWholeFramesAndFlushBothPieces)
{
    // Mono 32-bit frames, three per buffer, a 64-byte ring.
    struct Case {
        const char* what;
        size_t ringBytes;
        size_t position;            // start, bytes into the ring
        std::vector<size_t> frames; // where the three frames land
        size_t finalPosition;
        size_t pieces;                      // flushed ranges
        std::vector<size_t> flushedLines;   // 8-byte lines, bytes into the ring
    };
    const Case cases[] = {
        {"inside", 64, 16, {16, 20, 24}, 28, 1, {16, 24}},
        {"8 bytes before the end", 64, 56, {56, 60, 0}, 4, 2, {56, 0}},
        {"at the end", 64, 64, {0, 4, 8}, 12, 1, {0, 8}},
        {"ending at the end", 64, 52, {52, 56, 60}, 64, 1, {48, 56}},
        {"ring of 66 bytes is 16 frames", 66, 60, {60, 0, 4}, 8, 2, {56, 0}},
        {"before the ring", 64, static_cast<size_t>(-8), {56, 60, 0}, 4, 2, {56, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSetup setup;
        setup.bufferSize = 3;
        host.apply(setup);
        for (int f = 0; f < 3; ++f)
            host.slot(0)[f] = 0x11111111 * (f + 1);
        TestPin pin(1, 1, 32, 44100);
        pin->StreamFlags = FlagRtAudio;
        pin.ring(c.ringBytes);
        uint8_t* start = static_cast<uint8_t*>(pin->PacketData[2]);
        StorePinStreamPosition(pin.get(), start + static_cast<ptrdiff_t>(c.position));
        clflushProcessor(8);
        ConvertRenderRt(pin.get());

        for (int f = 0; f < 3; ++f) {
            uint32_t v;
            std::memcpy(&v, start + c.frames[f], 4);
            EXPECT_EQ(0x11111111u * (f + 1), v) << f;
        }
        EXPECT_EQ(start + c.finalPosition, PinStreamPositionAddress(pin.get()));
        std::vector<uintptr_t> lines;
        for (size_t l : c.flushedLines)
            lines.push_back(addressOf(start + l));
        EXPECT_EQ(lines, sim::flushedAddresses());
        EXPECT_EQ(c.pieces, sim::fenceCount());
        // Nothing outside the whole frames of the ring.
        const std::vector<uint8_t> area = pin.ringArea();
        for (size_t i = 0; i < 64; ++i)
            ASSERT_EQ(0xA5, area[i]) << "guard byte " << i;
        for (size_t i = 64 + 64; i < area.size(); ++i)
            ASSERT_EQ(0xA5, area[i]) << "byte " << i;
    }
}

TEST_F(ConversionTest, RingPositionFollowsBufferPositionCaptureStartAndDrift)
{
    // 4000 frames/s: 1 ms is 4 frames, 16 bytes of a 64-byte ring.
    struct Case {
        uint32_t bufferPosition;   // P, ms
        int32_t captureStart;      // S, ms
        int32_t drift;             // D, ms
        size_t renderAt;           // first frame written, bytes into the ring
        size_t captureAt;          // first frame read
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {1, 0, 0, 16, 48},     // render ahead by P, capture behind
        {0, 1, 0, 16, 16},     // S: render ahead, capture ahead
        {0, 0, 1, 48, 48},     // D: render behind, capture behind
        {2, 1, 1, 32, 32},
        {0xFFFFFFFFu, 0, 0, 48, 16},   // -1 ms
        {0x7FFFFFFFu, 0, 0, 48, 16},   // 8 589 934 588 frames: 12 frames on
        {0x80000000u, 0, 0, 0, 0},     // -2^31 ms: a whole number of rings
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bufferPosition << " " << c.captureStart << " " << c.drift);
        StreamSetup setup;
        setup.streamRate = 4000;
        setup.bufferSize = 1;
        host.apply(setup);
        StreamState.CaptureStartOffset = c.captureStart;
        host.slot(0)[0] = 0x01020304;

        TestPin render(1, 1, 32, 4000);
        render->StreamFlags = FlagHalfBuffers;
        render.ring(64);
        render.bufferPosition = c.bufferPosition;
        render->DriftOffset = c.drift;
        uint8_t* start = static_cast<uint8_t*>(render->PacketData[2]);
        StorePinStreamPosition(render.get(), start);
        ConvertRenderRt(render.get());
        EXPECT_EQ(0x04, start[c.renderAt]);
        // The stored position leaves out the shift: with it unchanged, the
        // next frame follows the first.
        ConvertRenderRt(render.get());
        EXPECT_EQ(0x04, start[(c.renderAt + 4) % 64]);

        TestPin capture(2, 1, 32, 4000);
        capture->StreamFlags = FlagRtAudio;
        capture.ring(64);
        capture.bufferPosition = c.bufferPosition;
        capture->DriftOffset = c.drift;
        start = static_cast<uint8_t*>(capture->PacketData[2]);
        for (int i = 0; i < 16; ++i) {
            const int32_t v = i + 1;
            std::memcpy(start + 4 * i, &v, 4);
        }
        StorePinStreamPosition(capture.get(), start);
        ConvertCaptureRt(capture.get());
        EXPECT_EQ(static_cast<int32_t>(c.captureAt / 4 + 1), host.slot(2)[0]);
        ConvertCaptureRt(capture.get());
        EXPECT_EQ(static_cast<int32_t>((c.captureAt / 4 + 1) % 16 + 1), host.slot(2)[0]);
    }
}

TEST_F(ConversionTest, ChangingTheShiftMovesThePositionByTheSameAmount)
{
    StreamSetup setup;
    setup.streamRate = 4000;
    setup.bufferSize = 1;
    host.apply(setup);
    host.slot(0)[0] = 0x7F;
    TestPin pin(1, 1, 32, 4000);
    pin->StreamFlags = FlagRtAudio;
    pin.ring(256);
    uint8_t* start = static_cast<uint8_t*>(pin->PacketData[2]);
    StorePinStreamPosition(pin.get(), start);
    ConvertRenderRt(pin.get());   // frame 0
    pin.bufferPosition = 2;       // 8 frames further
    ConvertRenderRt(pin.get());
    EXPECT_EQ(0x7F, start[4 * 9]);
    pin->DriftOffset = 1;         // 4 frames back
    ConvertRenderRt(pin.get());
    EXPECT_EQ(0x7F, start[4 * 6]);
}

TEST_F(ConversionTest, HalfBufferRingStartMovingBetweenCalls)
{
    // The x64 build keeps the position as an offset from the ring start, so
    // it moves with the start; the x86 build keeps the address. (Queueing a
    // half that moves the start keeps the x64 position in place as well.)
    StreamSetup setup;
    setup.bufferSize = 1;
    host.apply(setup);
    host.slot(0)[0] = 0x55;
    TestPin pin(1, 1, 32, 44100);
    pin->StreamFlags = FlagHalfBuffers;
    pin.ring(64, 64);
    uint8_t* oldStart = static_cast<uint8_t*>(pin->PacketData[2]);
    StorePinStreamPosition(pin.get(), oldStart + 8);
    uint8_t* newStart = oldStart + 16;
    pin->PacketData[2] = newStart;
    pin->PacketData[3] = newStart + 64;
    ConvertRenderRt(pin.get());
#if LUMBREL_FLAVOUR_64
    EXPECT_EQ(0x55, newStart[8]);
#else
    EXPECT_EQ(0x55, newStart[56]);   // old start + 8 is 8 bytes before the new start
#endif
}

TEST_F(ConversionTest, RingSkips)
{
    StreamSetup setup;
    setup.bufferSize = 1;
    host.apply(setup);
    host.slot(0)[0] = 0x55;
    host.slot(2)[0] = 99;

    TestPin closed(1, 1, 32, 44100);
    closed->StreamFlags = FlagRtAudio;
    closed.ring(64);
    closed->PinHandle = INVALID_HANDLE_VALUE;
    StorePinStreamPosition(closed.get(), static_cast<uint8_t*>(closed->PacketData[2]));
    const uint32_t before = closed->StreamPosition;
    ConvertRenderRt(closed.get());
    EXPECT_EQ(0xA5, closed.ringArea()[64]);
    EXPECT_EQ(before, closed->StreamPosition);

    TestPin capture(2, 1, 32, 44100);
    capture->StreamFlags = FlagRtAudio;
    capture.ring(64);
    StorePinStreamPosition(capture.get(), static_cast<uint8_t*>(capture->PacketData[2]));
    const uint32_t captureBefore = capture->StreamPosition;
    capture->PinHandle = INVALID_HANDLE_VALUE;
    ConvertCaptureRt(capture.get());
    capture->PinHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1));
    InputBuffersCreated = 0;
    ConvertCaptureRt(capture.get());
    EXPECT_EQ(99, host.slot(2)[0]);
    EXPECT_EQ(captureBefore, capture->StreamPosition);

    // A ring without one whole frame is left alone.
    InputBuffersCreated = 1;
    TestPin tiny(1, 2, 32, 44100);
    tiny->StreamFlags = FlagRtAudio;
    tiny.ring(6);
    StorePinStreamPosition(tiny.get(), static_cast<uint8_t*>(tiny->PacketData[2]));
    ConvertRenderRt(tiny.get());
    EXPECT_EQ(0xA5, tiny.ringArea()[64]);
}

TEST_F(ConversionTest, ResampledRingFollowsTheCadence)
{
    // A polled WaveRT pin at 48 kHz under a 44.1 kHz stream advances by the
    // cadence's frames per buffer, across the ring's end.
    StreamSetup setup;
    setup.bufferSize = 64;
    setup.resampleFlag = 1;
    host.apply(setup);
    CadenceBufferSize = -1;
    BuildResamplerTables();
    TestPin pin(1, 2, 16, 48000);
    pin->StreamFlags = FlagRtAudio;
    pin.ring(4 * 100);   // 100 frames
    uint8_t* start = static_cast<uint8_t*>(pin->PacketData[2]);
    StorePinStreamPosition(pin.get(), start);
    size_t expected = 0;
    for (int b = 0; b < 300; ++b) {
        ConvertRenderRt(pin.get());
        expected = (expected + CadenceTable[b % 147]) % 100;
        ASSERT_EQ(4 * expected, static_cast<size_t>(PinStreamPositionAddress(pin.get()) - start) % 400) << b;
    }
}

// ---------------------------------------------------------------------------
// Rates the tables do not convert

TEST_F(ConversionTest, PinAtAnotherRateIsSilentWithTheCadencesFrameCount)
{
    struct Case {
        const char* what;
        uint32_t streamRate;
        uint32_t pinRate;
        uint32_t resampleFlag;
        bool buildTables;
    };
    const Case cases[] = {
        {"32 kHz pin of a resampling stream", 44100, 32000, 1, true},
        {"48 kHz pin before any table was built", 44100, 48000, 1, false},
        {"48 kHz pin without the resample flag", 44100, 48000, 0, true},
        {"44.1 kHz pin of a 48 kHz stream", 48000, 44100, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSetup setup;
        setup.streamRate = c.streamRate;
        setup.bufferSize = 64;
        setup.resampleFlag = c.resampleFlag;
        host.apply(setup);
        CadenceBufferSize = -1;
        std::fill(std::begin(CoefficientTable), std::end(CoefficientTable), 0);
        std::fill(std::begin(CadenceTable), std::end(CadenceTable), 0);
        if (c.buildTables)
            BuildResamplerTables();
        std::fill(host.slot(0), host.slot(0) + 64, 0x40000000);

        TestPin render(1, 2, 16, c.pinRate);
        render.packets(4096);
        for (uint32_t b = 0; b < 3; ++b) {
            const uint32_t frames = CadenceTable[b] != 0 ? CadenceTable[b] : 64;
            uint8_t* packet = render.packet(static_cast<int>(b));
            ConvertRender(render.get());
            EXPECT_EQ(std::vector<uint8_t>(frames * 4, 0), bytesAt(packet, frames * 4)) << b;
            EXPECT_EQ(0xA5, packet[frames * 4]) << b;
            render->QueuedCount += 1;
        }
        EXPECT_EQ(std::vector<uint32_t>(128, 0), render.history());   // the filter was not run

        TestPin capture(2, 2, 16, c.pinRate);
        capture.packets(4096);
        std::fill(capture.area().begin(), capture.area().end(), 0x33);
        std::fill(host.slot(2), host.slot(4), 1);
        ConvertCapture(capture.get());
        EXPECT_EQ(std::vector<int32_t>(128, 0), std::vector<int32_t>(host.slot(2), host.slot(4)));
    }
}

TEST_F(ConversionTest, SilentRingPinAdvancesByThePlainCadence)
{
    // A 44.1 kHz ring pin of a 48 kHz stream: one device frame per host frame.
    StreamSetup setup;
    setup.streamRate = 48000;
    setup.bufferSize = 16;
    host.apply(setup);
    BuildResamplerTables();
    TestPin pin(2, 1, 32, 44100);
    pin->StreamFlags = FlagHalfBuffers;
    pin.ring(4 * 40);
    uint8_t* start = static_cast<uint8_t*>(pin->PacketData[2]);
    StorePinStreamPosition(pin.get(), start);
    ConvertCaptureRt(pin.get());
    ConvertCaptureRt(pin.get());
    ConvertCaptureRt(pin.get());
    EXPECT_EQ(start + 4 * 8, PinStreamPositionAddress(pin.get()));   // 48 frames on, around a 40-frame ring
}

// ---------------------------------------------------------------------------
// Tables and pin state

TEST_F(ConversionTest, TablesDependOnTheStream)
{
    StreamSetup setup;
    setup.bufferSize = 256;
    host.apply(setup);
    CadenceBufferSize = -1;
    std::fill(std::begin(CoefficientTable), std::end(CoefficientTable), 0);

    // Not resampling: no coefficients; BuffersPerHalf stays the caller's;
    // the cadence says one device frame per host frame.
    for (uint32_t rate : {48000u, 44100u}) {
        StreamRate = rate;
        ResampleFlag = rate == 48000 ? 1 : 0;
        BuffersPerHalf = 32;
        BuildResamplerTables();
        EXPECT_EQ(-1, CadenceBufferSize);
        EXPECT_EQ(0, CoefficientTable[0]);
        EXPECT_EQ(32u, BuffersPerHalf);
        EXPECT_EQ(256u, CadenceTable[0]);
        EXPECT_EQ(256u, CadenceTable[146]);
        EXPECT_EQ(8192u, HalfCadenceTable[100]);
    }

    // Resampling: the coefficients once per module load, the cadence at
    // every build.
    StreamRate = 44100;
    ResampleFlag = 1;
    BuildResamplerTables();
    EXPECT_EQ(36, CoefficientTable[0]);
    EXPECT_EQ(256, CadenceBufferSize);
    EXPECT_EQ(29u, BuffersPerHalf);   // floor(8192 * 147 / (256 * 160))
    EXPECT_EQ(279u, CadenceTable[0]);
    CoefficientTable[1] = 12345;
    DeviceBufferSize = 64;
    BuildResamplerTables();
    EXPECT_EQ(12345, CoefficientTable[1]);
    EXPECT_EQ(64, CadenceBufferSize);
    EXPECT_EQ(70u, CadenceTable[0]);
    EXPECT_EQ(117u, BuffersPerHalf);

    // No buffer size: nothing to build.
    DeviceBufferSize = 0;
    BuildResamplerTables();
    EXPECT_EQ(64, CadenceBufferSize);
}

// ---------------------------------------------------------------------------
// Cache write-back and bitmaps

TEST_F(ConversionTest, FlushCacheRange)
{
    alignas(64) static uint8_t buffer[256];
    const uintptr_t base = addressOf(buffer);
    struct Case {
        const char* what;
        uint32_t ebx;
        uint32_t edx;
        size_t from;
        size_t to;
        size_t fences;
        std::vector<uintptr_t> lines;   // offsets from the buffer
    };
    const Case cases[] = {
        {"no CLFLUSH", 8u << 8, 0, 0, 256, 0, {}},
        {"empty range", 8u << 8, CpuEdxClflush, 10, 10, 0, {}},
        {"whole lines", 8u << 8, CpuEdxClflush, 0, 128, 1, {0, 64}},
        {"rounded to lines", 8u << 8, CpuEdxClflush, 3, 70, 1, {0, 64}},
        {"32-byte lines", 4u << 8, CpuEdxClflush, 31, 33, 1, {0, 32}},
        {"no line size", 0, CpuEdxClflush, 0, 64, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::setCpuIdLeaf1(c.ebx, c.edx);
        ReadCpuFeatureFlags();
        sim::recordCacheOps(true);
        sim::clearCacheOps();
        FlushCacheRange(buffer + c.from, buffer + c.to);
        std::vector<uintptr_t> expected;
        for (uintptr_t l : c.lines)
            expected.push_back(base + l);
        EXPECT_EQ(c.fences, sim::fenceCount());
        EXPECT_EQ(expected, sim::flushedAddresses());
    }
}

TEST_F(ConversionTest, ClearChannelBitmapsTouchesNothingElse)
{
    std::fill(std::begin(InputChannelBitmap), std::end(InputChannelBitmap), 0xFFFFFFFFu);
    std::fill(std::begin(OutputChannelBitmap), std::end(OutputChannelBitmap), 0x12345678u);
    CpuFeatureFlags = {0x800, CpuEdxClflush};
    ClearChannelBitmaps();
    EXPECT_EQ(std::vector<uint32_t>(32, 0), std::vector<uint32_t>(std::begin(InputChannelBitmap), std::end(InputChannelBitmap)));
    EXPECT_EQ(std::vector<uint32_t>(32, 0), std::vector<uint32_t>(std::begin(OutputChannelBitmap), std::end(OutputChannelBitmap)));
    EXPECT_EQ(0x800u, CpuFeatureFlags.Ebx);
    EXPECT_TRUE(CpuHasClflush());
}
