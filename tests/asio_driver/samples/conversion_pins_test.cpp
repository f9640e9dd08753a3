// The conversion on pins that the pin layer opened and primed on the
// simulated machine: a ring conversion starts where priming left the stream
// position, shifted by the device's BufferPosition.
#include "conversion_fixture.h"
#include "pin_test_support.h"

using namespace lumbrel;
using namespace lumbrel_test;

TEST_F(PinTest, RingConversionsStartWherePrimingLeftThePosition)
{
    plug(waveRtDevice(16));
    StreamRate = 48000;
    DeviceBufferSize = 256;
    OpenAllPins();
    BuildChannelLists();
    PinNode* render = renderPin();
    PinNode* capture = capturePin();
    ASSERT_TRUE(PinIsOpen(render));
    ASSERT_TRUE(PinIsOpen(capture));
    ASSERT_EQ(1u, RtRenderCount);
    ASSERT_EQ(1u, RtCaptureCount);
    ReopenPin(render);
    ReopenPin(capture);
    ASSERT_EQ(nullptr, render->NotifyEvent);   // polled: a ring-mode pin

    StreamSetup setup;
    setup.streamRate = 48000;
    setup.bufferSize = 256;
    setup.outputChannels = OutputChannelCount;
    setup.inputChannels = InputChannelCount;
    HostBuffers host;
    host.apply(setup);
    const uint32_t ahead = *render->BufferPositionRef * 48;   // the device's write-ahead, in frames
    ASSERT_NE(0u, ahead);

    // Render: one buffer past the primed one, plus the write-ahead.
    host.slot(0)[0] = 0x12340000;
    host.slot(1)[0] = 0x56780000;
    ConvertRenderRt(render);
    const uint8_t* ring = static_cast<uint8_t*>(render->PacketData[2]);
    const size_t ringBytes = static_cast<uint8_t*>(render->PacketData[3]) - ring;
    const size_t at = (256 + ahead) * 4 % ringBytes;
    EXPECT_EQ(0x34, ring[at]);
    EXPECT_EQ(0x12, ring[at + 1]);
    EXPECT_EQ(0x78, ring[at + 2]);
    EXPECT_EQ(0x56, ring[at + 3]);

    // Capture: one buffer before the ring's end, less the write-ahead.
    uint8_t* in = static_cast<uint8_t*>(capture->PacketData[2]);
    const size_t inBytes = static_cast<uint8_t*>(capture->PacketData[3]) - in;
    const size_t from = (inBytes - (256 + ahead) * 4 % inBytes) % inBytes;
    in[from] = 0x11;
    in[from + 1] = 0x22;
    ConvertCaptureRt(capture);
    EXPECT_EQ(0x22110000, host.slot(InputSlotBase())[0]);
}
