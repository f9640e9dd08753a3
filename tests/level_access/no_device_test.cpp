// Level access on a machine without the interface: the no-device and failure
// paths that Wine serves as well as the simulated machine. The same program
// runs on the host (an empty simulated machine) and, in the Windows build,
// under Wine, which has no such mixer, endpoint or USB device.
#include "level_access/DefaultImpl.h"
#include "level_access/Traverser.h"
#include "level_access/UsbPresence.h"
#include "level_access/VistaImpl.h"

#ifndef _WIN32
#include "sim/machine.h"
#endif

#include <gtest/gtest.h>

namespace {

const char* const kDevice = "Corvane TESSARIL";

class NoDevice : public ::testing::Test {
protected:
#ifndef _WIN32
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
#endif
};

} // namespace

TEST_F(NoDevice, TheMixerBackEndFindsNothingAndLeavesTheCallersMute)
{
    volume::DefaultImpl impl(kDevice);
    for (bool isInput : {true, false}) {
        SCOPED_TRACE(isInput);
        UINT id = 0;
        EXPECT_FALSE(impl.findMixer(kDevice, &id, isInput));
        EXPECT_EQ(0xFFFFFFFFu, id);
        EXPECT_FALSE(impl.isAvailable(isInput));
        EXPECT_FALSE(impl.setLevel(0.5f, true, isInput));
        for (bool before : {true, false}) {
            bool mute = before;
            EXPECT_EQ(0.0f, impl.getLevel(&mute, isInput));
            EXPECT_EQ(before, mute);
        }
    }
}

TEST_F(NoDevice, MixerLinesOfAMixerThatDoesNotExistFail)
{
    volume::DefaultImpl impl(kDevice);
    const UINT id = mixerGetNumDevs() + 7;
    EXPECT_FALSE(impl.setMixerLine(id, 0.5f, true, false));
    float level = 0.7f;
    bool mute = true;
    EXPECT_FALSE(impl.getMixerLine(id, &level, &mute, true));
    EXPECT_EQ(0.0f, level);   // cleared before the open failed
    EXPECT_FALSE(mute);
}

TEST_F(NoDevice, NoUsbEntryIsTheInterfaces)
{
    for (const juce::String& entry : scanUsbDevices())
        EXPECT_FALSE(entry.containsIgnoreCase("0x4446:0x0001")) << entry;
    EXPECT_FALSE(isUsbDevicePresent("0x4446", "0x0001"));
    EXPECT_FALSE(isUsbDevicePresent("4446", "0001"));
}

TEST_F(NoDevice, TheEndpointBackEndFindsNoEndpointAndLeavesTheCallersValues)
{
    volume::Traverser owner(kDevice);
    {
        volume::VistaImpl impl(&owner, kDevice);
        for (bool isInput : {true, false}) {
            SCOPED_TRACE(isInput);
            EXPECT_FALSE(impl.isAvailable(isInput));
            EXPECT_FALSE(impl.setLevel(0.5f, false, isInput));
            for (bool before : {true, false}) {
                bool mute = before;
                EXPECT_EQ(0.0f, impl.getLevel(&mute, isInput));
                EXPECT_EQ(before, mute);
            }
        }
    }
    bool inputOk = true, outputOk = true;
    EXPECT_FALSE(owner.checkAvailability(inputOk, outputOk));
    EXPECT_FALSE(inputOk);
    EXPECT_FALSE(outputOk);
}
