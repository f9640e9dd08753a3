// Packet pins on simulated devices: where packets lie and how their pages
// are committed, packet lengths and slots, the stream header of each
// flavour, and what the device plays.
#include "pin_test_support.h"

#include <cstring>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

class Packets : public PinTest {
protected:
    // The USB interface with containers of `bytes` (2 or 3) a sample.
    void open(uint32_t containerBytes, uint32_t pinFlags = 0)
    {
        sim::KsDeviceDef def = usbInterface(2, containerBytes == 3 ? 24 : 16);
        if (containerBytes == 3)
            for (sim::KsPinDef& p : def.filters[0].pins) {
                p.intersection = false;
                p.accepts.containers = {24};
            }
        plug(def);
        renderPin()->Flags |= pinFlags;
        capturePin()->Flags |= pinFlags;
        ReadCpuFeatureFlags();
        OpenAllPins();
    }
    static uint8_t* data(const PinNode* p, int slot) { return static_cast<uint8_t*>(p->PacketData[slot]); }
};

} // namespace

TEST_F(Packets, AreasAndPagesOfStandardAndHalfBufferPins)
{
    struct Row {
        const char* name;
        uint32_t containerBytes;
        uint32_t flags;
        bool clflush;
        size_t step;      // PacketData[1] - PacketData[0]
        size_t area;      // bytes committed, 24 pages either way
        DWORD protection;
    } rows[] = {
        {"standard, 4 bytes a frame", 2, 0, true, 12288, 98304, PAGE_READWRITE},   // 8920 rounded up
        {"standard without CLFLUSH", 2, 0, false, 12288, 98304, PAGE_READWRITE},
        {"halves, 6 bytes a frame", 3, FlagHalfBuffers, true, 49152, 98304, PAGE_READWRITE},
        {"halves without CLFLUSH", 3, FlagHalfBuffers, false, 49152, 98304, PAGE_READWRITE | PAGE_NOCACHE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restartMachine();
        sim::setCpuIdLeaf1(sim::CpuLeaf1EbxDefault, row.clflush ? sim::CpuLeaf1EdxDefault : 0);
        open(row.containerBytes, row.flags);
        PinNode* capture = capturePin();
        ASSERT_TRUE(PinIsOpen(capture));
        EXPECT_EQ(static_cast<size_t>(data(capture, 1) - data(capture, 0)), row.step);
        EXPECT_EQ(PacketMemory.Size, 2 * row.area);
        for (size_t offset = 0; offset < row.area; offset += 4096) {
            MEMORY_BASIC_INFORMATION info = {};
            ASSERT_EQ(VirtualQuery(data(capture, 0) + offset, &info, sizeof info), sizeof info);
            EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT)) << offset;
            EXPECT_EQ(info.Protect, row.protection) << offset;
        }
        // The render pin's area follows the capture pin's directly.
        EXPECT_EQ(data(renderPin(), 0), data(capture, 0) + row.area);
        CloseAllPins();
    }
}

TEST_F(Packets, HalfBufferPacketsMeetAtTheBoundary)
{
    struct Row {
        uint32_t bufferSize;
        uint32_t buffersPerHalf;
        size_t frames;   // of each packet
    } rows[] = {{256, 32, 8192}, {384, 21, 8064}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bufferSize);
        restartMachine();
        open(2, FlagHalfBuffers);
        DeviceBufferSize = row.bufferSize;
        BuffersPerHalf = row.buffersPerHalf;
        PinNode* capture = capturePin();
        ReopenPin(capture);
        const size_t bytes = row.frames * 4;
        uint8_t* boundary = data(capture, 1);
        EXPECT_EQ(boundary, data(capture, 0) + 8192 * 4);
        // The first packet (slot 2) ends at the boundary, the second (slot 1)
        // starts there.
        EXPECT_EQ(data(capture, 2), boundary - bytes);
        EXPECT_EQ(data(capture, 3), boundary + bytes);
        EXPECT_EQ(capture->PacketHeader[2].Data, static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(boundary - bytes)));
        EXPECT_EQ(capture->PacketHeader[1].Data, static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(boundary)));
        EXPECT_EQ(streamRequests(capture), (std::vector<ULONG>(2, static_cast<ULONG>(bytes))));
        EXPECT_EQ(PinStreamPositionAddress(capture), boundary + bytes - row.bufferSize * 4);

        // Once both have completed, slot 2 again.
        ASSERT_TRUE(SetPinState(capture, KsStateRun));
        sim::advanceClock(400);
        EXPECT_TRUE(signalled(PacketEvent(capture, 2)));
        EXPECT_TRUE(signalled(PacketEvent(capture, 1)));
        capture->PacketHeader[2].Data = 0;
        QueueCapturePacket(capture);
        EXPECT_EQ(capture->QueuedCount, 3u);
        EXPECT_EQ(capture->PacketHeader[2].Data, static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(boundary - bytes)));
        EXPECT_EQ(streamRequests(capture).size(), 3u);
        CloseAllPins();
    }
}

TEST_F(Packets, StandardSlotsTurnAndHeadersCarryTheBuildsLayout)
{
    open(2);
    PinNode* render = renderPin();
    PinNode* capture = capturePin();
    StandardCaptureCount = 1;
    ReopenPin(capture);
    ReopenPin(render);
    ASSERT_EQ(capture->QueuedCount, 8u);
    for (int slot = 0; slot < 8; ++slot) {
        const PacketStreamHeader& h = capture->PacketHeader[slot];
        EXPECT_EQ(h.Size, LUMBREL_FLAVOUR_64 ? 56u : 48u);
        EXPECT_EQ(h.TypeSpecificFlags, 0u);
        EXPECT_EQ(h.PresentationNumerator, 1u);
        EXPECT_EQ(h.PresentationDenominator, 1u);
        EXPECT_EQ(h.FrameExtent, (slot == 0 ? 192u : 256u) * 4);
        EXPECT_EQ(h.DataUsed, 0u);
        EXPECT_EQ(h.Data, static_cast<FlavourPointer>(reinterpret_cast<uintptr_t>(data(capture, slot))));
        EXPECT_EQ(h.OptionsFlags, 0u);
    }
    const PacketStreamHeader& w = render->PacketHeader[0];
    EXPECT_EQ(w.FrameExtent, 1024u);
    EXPECT_EQ(w.DataUsed, 1024u);

    // The device fills capture packets; what the driver left in the
    // presentation time stays.
    capture->PacketHeader[1].PresentationTime = 0x1122334455667788LL;
    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    sim::advanceClock(10);
    EXPECT_TRUE(signalled(PacketEvent(capture, 0)));
    EXPECT_TRUE(signalled(PacketEvent(capture, 1)));
    EXPECT_EQ(capture->PacketHeader[0].DataUsed, 192u * 4);
    std::vector<uint8_t> expected(4);
    sim::ksCapturePattern(192, 2, 4, expected.data());
    EXPECT_EQ(std::vector<uint8_t>(data(capture, 1), data(capture, 1) + 4), expected);

    // Slot 8 mod 8 again once slot 0 has completed.
    QueueCapturePacket(capture);
    EXPECT_EQ(capture->PacketHeader[0].DataUsed, 0u);
    EXPECT_EQ(capture->PacketHeader[0].FrameExtent, 1024u);
    EXPECT_EQ(capture->PacketHeader[1].PresentationTime, 0x1122334455667788LL);
}

TEST_F(Packets, TheCadenceIndexCyclesThroughItsEntries)
{
    StreamRate = 44100;
    ResampleFlag = 1;
    StartLadderState();
    open(2);
    fillCadence(256);
    PinNode* render = renderPin();
    ASSERT_EQ(render->ConnectRequest.Format.Format.nSamplesPerSec, 48000u);
    const uint32_t rows[][3] = {{146, 146, 147}, {147, 0, 1}, {200, 0, 1}, {0, 0, 1}, {5, 5, 6}};
    for (auto& row : rows) {
        render->CadenceIndex = row[0];
        EXPECT_EQ(NextPacketLength(render), CadenceTable[row[1]]) << row[0];
        EXPECT_EQ(render->CadenceIndex, row[2]);
    }
    // Priming uses the entries before the wrap; the host's first packet entry 0.
    KernelBufferCount = 3;
    ReopenPin(render);
    EXPECT_EQ(streamRequests(render), (std::vector<ULONG>{CadenceTable[145] * 4, CadenceTable[146] * 4}));
    EXPECT_EQ(NextPacketLength(render), CadenceTable[0]);
}

TEST_F(Packets, ResamplingHalfBufferPinsTakeTheirLengthsFromTheHalfCadence)
{
    // A 44.1 kHz stream of 1024-frame buffers on 48 kHz pins: 7 buffers a
    // half, and each half's device frames from the half cadence (7802, ...).
    StreamRate = 44100;
    ResampleFlag = 1;
    StartLadderState();
    open(2, FlagHalfBuffers);
    DeviceBufferSize = 1024;
    fillCadence(1024);
    ASSERT_EQ(BuffersPerHalf, 7u);
    ASSERT_EQ(HalfCadenceTable[0], 7802u);
    for (PinNode* pin : {renderPin(), capturePin()}) {
        SCOPED_TRACE(pin->Dataflow == KSPIN_DATAFLOW_IN ? "render" : "capture");
        ASSERT_EQ(pin->ConnectRequest.Format.Format.nSamplesPerSec, 48000u);
        ReopenPin(pin);
        uint8_t* boundary = data(pin, 1);
        // Priming: entries 0 and 1, back to back around the boundary.
        EXPECT_EQ(streamRequests(pin), (std::vector<ULONG>{HalfCadenceTable[0] * 4, HalfCadenceTable[1] * 4}));
        EXPECT_EQ(data(pin, 2), boundary - HalfCadenceTable[0] * 4);
        EXPECT_EQ(data(pin, 3), boundary + HalfCadenceTable[1] * 4);
        EXPECT_EQ(pin->CadenceIndex, 2u);
        // The stream position is one buffer's device frames into the data.
        if (pin->Dataflow == KSPIN_DATAFLOW_IN) {
            EXPECT_EQ(PinStreamPositionAddress(pin), data(pin, 2) + CadenceTable[146] * 4);
        } else {
            EXPECT_EQ(PinStreamPositionAddress(pin), data(pin, 3) - CadenceTable[0] * 4);
        }
        // The entries cycle: 146 is the last, then 0 again; each packet
        // moves its own end of the data (slot 2 before the boundary when
        // QueuedCount is even, slot 1 after it when odd).
        // The stream position stays at its place in memory however the
        // data's start moves.
        const uint32_t rows[][4] = {{146, 2, 146, 147}, {147, 3, 0, 1}, {5, 4, 5, 6}};
        bool startMoved = false;
        for (const auto& row : rows) {
            pin->CadenceIndex = row[0];
            pin->QueuedCount = row[1];
            const uint32_t frames = HalfCadenceTable[row[2]];
            uint8_t* const start = data(pin, 2);
            uint8_t* const position = PinStreamPositionAddress(pin);
            EXPECT_EQ(NextPacketLength(pin), frames) << row[0];
            EXPECT_EQ(pin->CadenceIndex, row[3]);
            startMoved = startMoved || data(pin, 2) != start;
            EXPECT_EQ(PinStreamPositionAddress(pin), position) << row[0];
            if (row[1] % 2 == 0) {
                EXPECT_EQ(data(pin, 2), boundary - frames * 4);
            } else {
                EXPECT_EQ(data(pin, 3), boundary + frames * 4);
            }
        }
        EXPECT_TRUE(startMoved);
        // 147 halves are exactly 160/147 of their host frames.
        uint64_t sum = 0;
        for (size_t i = 0; i < CadenceLength; ++i)
            sum += HalfCadenceTable[i];
        EXPECT_EQ(sum, uint64_t(160) * 7 * 1024);
        ClosePin(pin);
    }
}

TEST_F(Packets, TheDevicePlaysThePacketsAsWritten)
{
    open(2);
    PinNode* render = renderPin();
    ReopenPin(render);   // one silent packet in slot 0
    ASSERT_TRUE(SetPinState(render, KsStateRun));
    std::vector<uint8_t> expected(1024, 0);
    for (int slot = 1; slot <= 3; ++slot) {
        for (size_t i = 0; i < 1024; ++i)
            data(render, slot)[i] = static_cast<uint8_t>(i * slot + 7);
        expected.insert(expected.end(), data(render, slot), data(render, slot) + 1024);
        QueueRenderPacket(render);
    }
    EXPECT_EQ(render->RenderOutstanding, 5);   // 1 + 1 primed + 3
    sim::advanceClock(30);
    const sim::KsPinInstance id = instanceOf(render);
    EXPECT_EQ(sim::ksRenderedBytes(id), expected);
    EXPECT_EQ(sim::ksPinStatus(id).underruns, 1u);   // it ran dry after the last

    // A closed pin queues nothing and leaves RenderOutstanding alone.
    ClosePin(render);
    QueueRenderPacket(render);
    EXPECT_EQ(render->QueuedCount, 5u);
    EXPECT_EQ(render->RenderOutstanding, 5);
    EXPECT_EQ(sim::ksPinStatus(id).streamRequests, 4u);
}

TEST_F(Packets, APacketRefusedAtOnceEndsAsACompletionWould)
{
    open(2);
    PinNode* capture = capturePin();
    sim::injectKsStreamFault(sim::ksPinStatus(instanceOf(capture)).key, sim::KsStreamFault::FailNext);
    ReopenPin(capture);
    EXPECT_TRUE(signalled(PacketEvent(capture, 0)));
    EXPECT_TRUE(HasOverlappedIoCompleted(&capture->PacketOverlapped[0]));
    EXPECT_FALSE(signalled(PacketEvent(capture, 1)));
    ClosePin(capture);   // waits for nothing that cannot end
    EXPECT_FALSE(PinIsOpen(capture));
}
