// Pins streaming on the machine clock's own thread: the default interface
// opens, primes, runs and closes without leaving a handle, event or page
// behind, and requests still in flight end before their buffers go.
#include "pin_test_support.h"

#include "devices/device_tree.h"
#include "devices/quirks.h"

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

class PinStreaming : public PinTest {
protected:
    void SetUp() override
    {
        PinTest::SetUp();
        sim::setClockRealTime();
    }
};

} // namespace

TEST_F(PinStreaming, TheDefaultInterfaceOpensPrimesRunsAndClosesWithoutLeaks)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("pardolin");
    RescanDevices();   // the flavour's interface, selected as the driver does
    ASSERT_NE(FirstDeviceNode(), nullptr);
    const size_t handles = sim::openHandleCount();
    const size_t events = sim::openHandleCount("event");
    const size_t reserved = sim::virtualReservedBytes();
    const size_t locked = sim::virtualLockedBytes();

    OpenAllPins();
    PinNode* render = renderPin();
    PinNode* capture = capturePin();
    ASSERT_TRUE(PinIsOpen(render));
    ASSERT_TRUE(PinIsOpen(capture));
    // As the channel lists would list them.
    render->PinDevice = capture->PinDevice = FirstDeviceNode();
    StandardRenderCount = StandardCaptureCount = 1;
    KernelBufferCount = render->KernelBufferDepth;

    for (int run = 0; run < 2; ++run) {   // a start, then a restart
        ReopenPin(capture);
        ReopenPin(render);
        RunAllPins();
        EXPECT_EQ(render->KsState, KsStatePause);
        // The first capture data starts the render pin, as the stream thread would.
        ASSERT_EQ(WaitForSingleObject(PacketEvent(capture, 0), 60000), WAIT_OBJECT_0);
        ASSERT_TRUE(SetPinState(render, KsStateRun));
        ASSERT_EQ(WaitForSingleObject(PacketEvent(render, 0), 60000), WAIT_OBJECT_0);
        QueueCapturePacket(capture);   // slot 0 again
        ClosePin(render);
        ClosePin(capture);
    }
    CloseAllPins();

    EXPECT_EQ(sim::openHandleCount(), handles);
    EXPECT_EQ(sim::openHandleCount("event"), events);
    EXPECT_EQ(sim::invalidCloseCount(), 0u);
    EXPECT_EQ(sim::ksOpenPinCount(), 0u);
    EXPECT_EQ(sim::virtualReservedBytes(), reserved);
    EXPECT_EQ(sim::virtualLockedBytes(), locked);
}

TEST_F(PinStreaming, RequestsInFlightEndBeforeTheirBuffersGo)
{
    DWORD dev = plug(usbInterface());
    OpenAllPins();
    PinNode* capture = capturePin();
    const sim::KsPinKey key{dev, 0, UsbCapturePin};
    // Late completions write their data well after the pin is stopped and
    // closed; the buffers must still be there.
    for (int i = 0; i < 3; ++i)
        sim::injectKsStreamFault(key, sim::KsStreamFault::Late, 40);
    ReopenPin(capture);
    const sim::KsPinInstance first = instanceOf(capture);
    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    Sleep(15);   // the device has taken the three late packets

    for (int i = 0; i < 2; ++i)   // for the next pin's first packets
        sim::injectKsStreamFault(key, sim::KsStreamFault::Late, 40);
    ReopenPin(capture);   // closes the old pin, clears and reuses the packets
    const sim::KsPinStatus old = sim::ksPinStatus(first);
    EXPECT_EQ(old.pending, 0u);
    EXPECT_EQ(old.completed + old.cancelled, 8u);
    const sim::KsPinInstance second = instanceOf(capture);
    ASSERT_TRUE(SetPinState(capture, KsStateRun));
    Sleep(10);
    CloseAllPins();   // frees the packet block
    EXPECT_EQ(sim::ksPinStatus(second).pending, 0u);
    EXPECT_EQ(PacketMemory.Base, nullptr);
    Sleep(80);   // past the late completions' time: none is left to write
}
