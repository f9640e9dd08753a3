// Channel lists: which opened pins are listed and in what order, their
// channel numbers, the kind counts, rate range, resample flag, kernel
// buffer count and preferred buffer size; display names and channel names.
#include "samples/channel_lists.h"
#include "driver_fixture.h"
#include "tree_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// Checks how opened pins become numbered input and output channels and what names those channels
// get. A test describes devices with DeviceDesc and PinDesc, build turns them into a device tree
// with made-up handles, and BuildChannelLists or a direct tree walk works on the result through
// module-wide lists, counts and rates. Those globals and the node pool outlive a single build, so
// a test that builds again first calls resetLists and PoolReset.
constexpr uint32_t Render = 1;
constexpr uint32_t Capture = 2;

struct PinDesc {
    uint32_t dataflow;
    // Decides how many channel numbers the pin takes, rounded up to an even count: 3 takes four
    // numbers. It is separate from opened, so a pin with 6 channels opened with 2 still takes six.
    uint32_t channels;
    uint32_t opened;   // nChannels it was created with; 0: not opened
    uint32_t streamFlags = 0;
    uint32_t minRate = 44100;
    uint32_t maxRate = 48000;
    uint32_t depth = 2;   // KernelBufferDepth
};

// The tree keeps these raw pointers rather than copies, so the strings must live as long as the
// tree; the tests pass literals.
struct DeviceDesc {
    const char* friendlyName;
    std::vector<PinDesc> pins;
    uint32_t bufferSize = 512;
    const char* location = "";
    const char* service = "";
};

class ChannelListsTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        resetLists();
    }
    void TearDown() override
    {
        resetLists();
        DriverTest::TearDown();
    }
    // Emptying the list needs only the count, since listed reads no further than that. The rate
    // range goes back to its widest, 0 to 0xFFFFFFFF, because pins can only narrow it from there.
    static void resetLists()
    {
        PinList.Count = 0;
        InputChannelCount = OutputChannelCount = 0;
        ResampleFlag = 0;
        ActiveRateRange = {0, 0xFFFFFFFFu};
    }

    // The devices as enumeration and pin opening leave them, every node
    // active. Returns the pins in tree order.
    std::vector<PinNode*> build(const std::vector<DeviceDesc>& devices)
    {
        std::vector<PinNode*> all;
        DeviceNode* previous = nullptr;
        uint32_t id = 1;
        for (const DeviceDesc& d : devices) {
            std::vector<PinDef> defs;
            // The position in the description serves as the pin's id, and the loop below relies on
            // the same order to match each node with its PinDesc.
            for (size_t i = 0; i < d.pins.size(); ++i)
                defs.push_back({static_cast<uint32_t>(i), d.pins[i].channels, d.pins[i].dataflow});
            std::string path = "\\\\?\\device" + std::to_string(id);
            BuiltDevice built = buildDevice(previous, id++, path.c_str(), defs.data(), defs.size());
            if (built.device == nullptr)
                ADD_FAILURE() << "device not built";
            previous = built.device;
            built.device->Flags |= FlagActive;
            built.device->BufferSize = d.bufferSize;
            built.device->LocationInfo = const_cast<char*>(d.location);
            built.device->ServiceName = const_cast<char*>(d.service);
            built.filter->Flags |= FlagActive;
            built.filter->FriendlyName = const_cast<char*>(d.friendlyName);
            size_t i = 0;
            for (PinNode* p = FirstPin(built.filter); p != nullptr; p = NextPin(p), ++i) {
                const PinDesc& desc = d.pins[i];
                p->Flags |= FlagActive;
                p->MinRate = desc.minRate;
                p->MaxRate = desc.maxRate;
                p->StreamFlags = desc.streamFlags;
                p->KernelBufferDepth = desc.depth;
                p->ConnectRequest.Format.Format.nChannels = static_cast<WORD>(desc.opened);
                // Any non-null handle marks a pin as opened. These are distinct markers, not
                // kernel objects, so nothing may do I/O on them or wait for them.
                if (desc.opened != 0)
                    p->PinHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x100 + all.size()));
                all.push_back(p);
            }
        }
        return all;
    }
};

std::string channelName(uint32_t channel, uint32_t dataflow)
{
    char name[ChannelNameSize];
    // Filling the buffer first means the terminator must come from FormatChannelName; zeroed
    // memory would hide its absence.
    std::memset(name, 'x', sizeof name);
    FormatChannelName(channel, dataflow, name);
    return name;
}

std::vector<PinNode*> listed() { return std::vector<PinNode*>(PinList.Pins, PinList.Pins + PinList.Count); }

} // namespace

// Numbers run separately for each direction. Render bases are 0, 4 and 6: the first pin's 3
// channels are padded to 4, then come 2 and 6, which makes 12. On the capture side 1 is padded to
// 2 and 4 follow, which makes 6; the unopened Desk pin takes no numbers.
TEST_F(ChannelListsTest, CapturePinsFirstThenRenderPinsEachNumberedInTreeOrder)
{
    std::vector<PinNode*> pins = build({
        {"Speakers", {{Render, 3, 3}, {Capture, 1, 1}}},
        {"Desk", {{Render, 2, 2}, {Capture, 2, 0}, {Render, 6, 2}, {Capture, 4, 4}}},
    });
    BuildChannelLists();
    EXPECT_EQ((std::vector<PinNode*>{pins[1], pins[5], pins[0], pins[2], pins[4]}), listed());
    EXPECT_EQ(0u, pins[1]->ChannelBase);
    EXPECT_EQ(2u, pins[5]->ChannelBase);
    EXPECT_EQ(0u, pins[0]->ChannelBase);
    EXPECT_EQ(4u, pins[2]->ChannelBase);
    EXPECT_EQ(6u, pins[4]->ChannelBase);
    EXPECT_EQ(6u, InputChannelCount);
    EXPECT_EQ(12u, OutputChannelCount);
    EXPECT_EQ(FirstDeviceNode(), pins[0]->PinDevice);
    EXPECT_EQ(NextDevice(FirstDeviceNode()), pins[4]->PinDevice);

    // A name carries the number within its own pin, but an unconnected channel carries the number
    // within the whole direction. Index 8 is the third channel of the pin at base 6, which was
    // opened with 2, so it reads "Not Connected 9".
    const std::vector<std::string> outputs = {
        "Speakers 1", "Speakers 2", "Speakers 3", "Speakers 4",   // 3 channels and their padding
        "Desk 1", "Desk 2",
        "Desk 1", "Desk 2", "Not Connected 9", "Not Connected 10", "Not Connected 11", "Not Connected 12",
    };
    for (uint32_t c = 0; c < outputs.size(); ++c)
        EXPECT_EQ(outputs[c], channelName(c, Render)) << c;
    const std::vector<std::string> inputs = {"Speakers 1", "Speakers 2", "Desk 1", "Desk 2", "Desk 3", "Desk 4"};
    for (uint32_t c = 0; c < inputs.size(); ++c)
        EXPECT_EQ(inputs[c], channelName(c, Capture)) << c;
    // Index 12 is the first one past the last render pin; an index outside the list still gets a
    // name.
    EXPECT_EQ("Not Connected 13", channelName(12, Render));
    EXPECT_EQ("Not Connected 100", channelName(99, Capture));
}

// The dataflow here is 3. The render bit decides, so the pin is listed once and adds nothing to
// the inputs.
TEST_F(ChannelListsTest, APinWithBothDataflowBitsIsARenderPin)
{
    std::vector<PinNode*> pins = build({{"Both", {{Render | Capture, 2, 2}}}});
    BuildChannelLists();
    EXPECT_EQ(std::vector<PinNode*>{pins[0]}, listed());
    EXPECT_EQ(2u, OutputChannelCount);
    EXPECT_EQ(0u, InputChannelCount);
    EXPECT_EQ("Both 1", channelName(0, Render));
    EXPECT_EQ("Not Connected 1", channelName(0, Capture));
}

TEST_F(ChannelListsTest, NothingOpenedGivesEmptyListsAndNotConnectedChannels)
{
    build({{"Speakers", {{Render, 2, 0}, {Capture, 2, 0}}}});
    BuildChannelLists();
    EXPECT_EQ(0u, PinList.Count);
    EXPECT_EQ(0u, InputChannelCount);
    EXPECT_EQ(0u, OutputChannelCount);
    EXPECT_EQ(0u, PreferredBufferSize);
    // Without a standard render pin the kernel buffer count stays at 2, and the rate range keeps
    // its widest value because no pin narrowed it.
    EXPECT_EQ(2u, KernelBufferCount);
    EXPECT_EQ(0u, ActiveRateRange.Minimum);
    EXPECT_EQ(0xFFFFFFFFu, ActiveRateRange.Maximum);
    EXPECT_EQ("Not Connected 1", channelName(0, Render));
    EXPECT_EQ("Not Connected 2", channelName(1, Capture));
}

TEST_F(ChannelListsTest, NoInputsFlagListsNoCapturePin)
{
    build({{"Box", {{Capture, 2, 2}, {Render, 2, 2}}}});
    GlobalFlags = GlobalFlagNoInputs;
    // A stale count from an earlier build must be cleared even though no capture pin is visited.
    InputChannelCount = 9;
    BuildChannelLists();
    EXPECT_EQ(1u, PinList.Count);
    EXPECT_EQ(0u, InputChannelCount);
    EXPECT_EQ(2u, OutputChannelCount);
    EXPECT_EQ(0u, StandardCaptureCount);
    EXPECT_EQ("Not Connected 1", channelName(0, Capture));
}

// Each opened pin falls into one of three kinds per direction: standard, half buffers or WaveRT.
// The kernel buffer count comes from A's standard pin with depth 3, not from the depth 4 of the
// half-buffer and WaveRT pins. The preferred size is the largest among devices with an opened pin:
// 1024 out of 256, 1024 and 128.
TEST_F(ChannelListsTest, KindCountsKernelBuffersAndPreferredBufferSize)
{
    build({
        {"A", {{Render, 2, 2, 0, 44100, 48000, 3}, {Render, 2, 2, FlagHalfBuffers, 44100, 48000, 4}}, 256},
        {"B", {{Render, 2, 2, FlagRtAudio, 44100, 48000, 4}, {Capture, 2, 2, FlagRtAudio | FlagHalfBuffers}}, 1024},
        {"C", {{Capture, 2, 2}, {Capture, 2, 2, FlagHalfBuffers}, {Render, 2, 2, FlagRtAudio}}, 128},
        {"D", {{Render, 2, 0}}, 2048},   // nothing opened: its buffer size does not count
    });
    BuildChannelLists();
    EXPECT_EQ(1u, StandardRenderCount);
    EXPECT_EQ(1u, HalfRenderCount);
    EXPECT_EQ(2u, RtRenderCount);
    EXPECT_EQ(1u, StandardCaptureCount);
    EXPECT_EQ(1u, HalfCaptureCount);
    EXPECT_EQ(1u, RtCaptureCount);   // WaveRT wins over half buffers
    EXPECT_EQ(3u, KernelBufferCount);   // only standard render pins count
    EXPECT_EQ(1024u, PreferredBufferSize);

    // A rebuild starts afresh.
    resetLists();
    // Drops the earlier tree, so node pointers taken from it must not be used after this.
    PoolReset(PoolStart());
    build({{"E", {{Render, 2, 2, FlagHalfBuffers, 44100, 48000, 4}}, 64}});
    BuildChannelLists();
    // The only pin uses half buffers, so its depth of 4 is ignored and the count falls from 3 back
    // to 2.
    EXPECT_EQ(2u, KernelBufferCount);
    EXPECT_EQ(64u, PreferredBufferSize);
    EXPECT_EQ(0u, StandardRenderCount);
    EXPECT_EQ(1u, HalfRenderCount);
}

// The range is the overlap of the opened pins: the highest minimum and the lowest maximum, so
// 8000-192000 with 32000-48000 gives 32000-48000. When the minimum comes out at 48000, it is
// lowered to 44100 and resampling is switched on to cover the gap. FlagForceResample switches it
// on without changing the range.
TEST_F(ChannelListsTest, RateRangeAndResampleFlag)
{
    struct Case {
        const char* what;
        std::vector<PinDesc> pins;
        uint32_t minimum;
        uint32_t maximum;
        uint32_t resample;
    };
    const Case cases[] = {
        {"48-96 kHz pin", {{Render, 2, 2, 0, 48000, 96000}}, 44100, 96000, 1},
        {"overlap", {{Render, 2, 2, 0, 8000, 192000}, {Capture, 2, 2, 0, 32000, 48000}}, 32000, 48000, 0},
        {"forced resampling", {{Render, 2, 2, FlagForceResample, 44100, 48000}}, 44100, 48000, 1},
        {"unopened pins do not count", {{Render, 2, 0, 0, 96000, 96000}, {Render, 2, 2, 0, 8000, 44100}}, 8000,
         44100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetLists();
        PoolReset(PoolStart());
        build({{"Box", c.pins}});
        ResampleFlag = 1;   // a rebuild clears it first
        BuildChannelLists();
        EXPECT_EQ(c.minimum, ActiveRateRange.Minimum);
        EXPECT_EQ(c.maximum, ActiveRateRange.Maximum);
        EXPECT_EQ(c.resample, ResampleFlag);
    }
}

// None of these pins is opened, yet the walk counts the active ones: this visit looks at the
// active flags, not at handles. Only the 48000-96000 pin is left, which gives 44100-96000 with
// resampling. Had the inactive pin counted, the maximum would be 44100; with device B it would be
// 32000.
TEST_F(ChannelListsTest, RateWalkTakesOnlyActivePins)
{
    std::vector<PinNode*> pins = build({
        {"A", {{Render, 2, 0, 0, 48000, 96000}, {Capture, 2, 0, 0, 8000, 44100}}},
        {"B", {{Render, 2, 0, 0, 22050, 32000}}},
    });
    pins[1]->Flags &= ~FlagActive;                       // inactive pin
    // The pin below keeps its own active flag; an inactive device is enough to leave out
    // everything under it.
    NextDevice(FirstDeviceNode())->Flags &= ~FlagActive;   // inactive device
    WalkDeviceTree(ActiveRateRangeVisit, nullptr);
    EXPECT_EQ(44100u, ActiveRateRange.Minimum);
    EXPECT_EQ(96000u, ActiveRateRange.Maximum);
    EXPECT_EQ(1u, ResampleFlag);
}

// A name that is too long loses whole words from the front, and control characters such as a tab
// separate words as a space does. A name without breaks is cut at its end instead, to 24
// characters for render and 27 for capture. The location replaces the name only when the name is
// exactly "USB Audio Device", the service is "usbaudio" or "usbaudio2" in lower case, and the
// location is not empty.
TEST_F(ChannelListsTest, DisplayNames)
{
    const char* thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    struct Case {
        const char* friendly;
        const char* location;
        const char* service;
        const char* render;
        const char* capture;
    };
    const Case cases[] = {
        {"Speakers", "", "", "Speakers", "Speakers"},
        {"Digital Audio Interface", "", "", "Audio Interface",
         LUMBREL_FLAVOUR_64 ? "Audio Interface" : "Digital Audio Interface"},
        {thirty, "", "", "ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0"},
        {"The Big Studio Multichannel Interface", "", "", "Multichannel Interface", "Multichannel Interface"},
        {"Studio\tMonitor\x01Outputs Left Right", "", "", "Outputs Left Right", "Outputs Left Right"},
        {"USB Audio Device", "Port_#0002.Hub_#0001", "usbaudio", "Port_#0002.Hub_#0001", "Port_#0002.Hub_#0001"},
        {"USB Audio Device", "Port_#0002.Hub_#0001", "usbaudio2", "Port_#0002.Hub_#0001", "Port_#0002.Hub_#0001"},
        {"USB Audio Device", "Port_#0002.Hub_#0001", "USBAUDIO", "USB Audio Device", "USB Audio Device"},
        {"USB Audio Device", "", "usbaudio", "USB Audio Device", "USB Audio Device"},
        {"Usb Audio Device", "Port_#0002.Hub_#0001", "usbaudio", "Usb Audio Device", "Usb Audio Device"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.friendly);
        resetLists();
        PoolReset(PoolStart());
        DeviceDesc d{c.friendly, {{Render, 2, 2}, {Capture, 2, 2}}};
        d.location = c.location;
        d.service = c.service;
        std::vector<PinNode*> pins = build({d});
        BuildChannelLists();
        EXPECT_STREQ(c.render, pins[0]->PinDisplayName);
        EXPECT_STREQ(c.capture, pins[1]->PinDisplayName);
        // An empty display name still gets its separator, so the last case expects " 2".
        EXPECT_EQ(std::string(c.render) + " 2", channelName(1, Render));
    }
}

// A channel name has at most 31 characters, and the number is kept whole at the expense of the
// name. 27 characters plus " 100" make exactly 31; " 1000" would make 32, so the name gives up its
// last character.
TEST_F(ChannelListsTest, LongChannelNumbersShortenTheNameToFit)
{
    const char* name27 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0";
    std::vector<PinNode*> pins = build({{name27, {{Capture, 1000, 1000}}}});
    BuildChannelLists();
    ASSERT_STREQ(name27, pins[0]->PinDisplayName);
    EXPECT_EQ(std::string(name27) + " 99", channelName(98, Capture));
    EXPECT_EQ(std::string(name27) + " 100", channelName(99, Capture));   // 31 characters
    EXPECT_EQ(std::string(name27, 26) + " 1000", channelName(999, Capture));
    EXPECT_EQ("Not Connected 1001", channelName(1000, Capture));
    // The one-based number is worked out in more than 32 bits; otherwise this index would wrap
    // round to 0.
    EXPECT_EQ("Not Connected 4294967296", channelName(0xFFFFFFFFu, Capture));
}

// After the first pin takes 1000 numbers, 25 would be padded to 26 and reach 1026, so that pin is
// passed over. The walk goes on, and the 24 of the next pin fit exactly; the last 2 no longer do.
// The claim of 0xFFFFFFFF must not slip in by wrapping to a small number when it is padded or
// added.
TEST_F(ChannelListsTest, ListsStopAtTheirLimits)
{
    // Channels: a direction never passes 1024; a pin that would take it
    // further is not listed, however many channels it claims.
    std::vector<PinNode*> pins = build({{"Wide", {
        {Render, 1000, 2}, {Render, 0xFFFFFFFFu, 2}, {Render, 25, 2}, {Render, 24, 2}, {Render, 2, 2}}}});
    BuildChannelLists();
    EXPECT_EQ((std::vector<PinNode*>{pins[0], pins[3]}), listed());
    EXPECT_EQ(1024u, OutputChannelCount);
    EXPECT_EQ(1000u, pins[3]->ChannelBase);

    // Pins: the list holds 128.
    resetLists();
    PoolReset(PoolStart());
    // One-channel pins take two numbers each, so 128 of them reach only 256 channels and the pin
    // limit is met long before the channel limit. The last two of the 130 are left out.
    std::vector<PinDesc> many(130, PinDesc{Capture, 1, 1});
    pins = build({{"Many", many}});
    BuildChannelLists();
    EXPECT_EQ(PinListCapacity, PinList.Count);
    EXPECT_EQ(pins[127], PinList.Pins[127]);
    EXPECT_EQ(256u, InputChannelCount);
}
