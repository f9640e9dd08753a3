// Node pool, node building with the drop cascade and device defaults, tree
// walks, and the driver-wide set-up and rescan.
#include "driver_fixture.h"
#include "devices/pin_format.h"
#include "devices/select.h"
#include "registry_helpers.h"
#include "tree_builder.h"

#include <cstring>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// The fields are pin id, channel count and dataflow: pin 0 is a two-channel capture pin (dataflow
// 2) and pin 1 a two-channel render pin (dataflow 1). Building with a count of 1 therefore gives a
// device with the capture pin alone.
const PinDef stereoPair[] = {{0, 2, 2}, {1, 2, 1}};

// The lambda captures nothing, so the vector reaches it through the walk's untyped context
// pointer. The cast inside must match the type passed as the last argument.
std::vector<PinNode*> allPins()
{
    std::vector<PinNode*> pins;
    WalkDeviceTree([](DeviceNode*, FilterNode*, PinNode* p, void* c) { static_cast<std::vector<PinNode*>*>(c)->push_back(p); },
                   &pins);
    return pins;
}

} // namespace

TEST_F(DriverTest, PoolRoundsZeroFillsAndNeverOverflows)
{
    // The memory is dirtied first, so that the zero check below proves PoolAlloc clears what it
    // hands out instead of finding zeros left from earlier.
    std::memset(NodePool, 0xCD, 64);
    uint8_t* a = static_cast<uint8_t*>(PoolAlloc(5));
    ASSERT_EQ(PoolStart(), a);
    EXPECT_EQ(PoolAlignment == 16 ? 16 : 8, PoolTop - a);
    // The loop runs over the rounded block, so the padding behind the five requested bytes must be
    // zero as well.
    for (int i = 0; i < (PoolTop - a); ++i)
        ASSERT_EQ(0, a[i]);
    uint8_t* b = static_cast<uint8_t*>(PoolAlloc(PoolAlignment));
    EXPECT_EQ(a + (PoolAlignment == 16 ? 16 : 8), b);

    // Exhaustion: a request must end strictly before the pool end.
    PoolReset(PoolStart());
    EXPECT_EQ(nullptr, PoolAlloc(NodePoolSize));
    // This leaves two alignment units. Asking for both would end exactly at the pool end and
    // fails; asking for one succeeds and leaves one. A single byte is then rounded up to that last
    // unit and fails for the same reason.
    ASSERT_NE(nullptr, PoolAlloc(NodePoolSize - 2 * PoolAlignment));
    EXPECT_EQ(PoolAlignment * 2, PoolRoom());
    EXPECT_EQ(nullptr, PoolAlloc(PoolAlignment * 2));
    EXPECT_NE(nullptr, PoolAlloc(PoolAlignment));
    EXPECT_EQ(nullptr, PoolAlloc(1));
    EXPECT_EQ(nullptr, PoolTopString());   // no room for a text: none is started
    EXPECT_EQ(nullptr, NewDeviceNode(nullptr));

    // There is no separate list head to clear: with the top back at the start of the pool,
    // FirstDeviceNode reports an empty tree.
    PoolReset(PoolStart());
    EXPECT_EQ(PoolStart(), PoolTop);
    EXPECT_EQ(nullptr, FirstDeviceNode());
}

TEST_F(DriverTest, TextsAreBuiltAtTheTopAndCommittedRounded)
{
    PoolAlloc(PoolAlignment);
    // Starting a text reserves nothing. PoolTop stays where it is until CommitPoolString measures
    // the finished text, so no other allocation may come between the two calls.
    char* text = PoolTopString();
    ASSERT_EQ(reinterpret_cast<char*>(PoolTop), text);
    EXPECT_STREQ("", text);
    std::strcpy(text, "Speakers");   // 9 bytes with the terminator
    CommitPoolString(text);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(text) + (PoolAlignment == 16 ? 16 : 12), PoolTop);

    // A text that would need more room than is left is refused.
    PoolReset(PoolEnd() - 100);
    EXPECT_EQ(nullptr, PoolTopString(PoolTextRoom));
    EXPECT_NE(nullptr, PoolTopString(64));
}

TEST_F(DriverTest, DropCascadeDiscardsEmptyNodesAndTheirTexts)
{
    // First device: one good pin.
    BuiltDevice first = buildDevice(nullptr, 1, "\\\\?\\first", stereoPair, 1);
    ASSERT_NE(nullptr, first.device);
    uint8_t* topAfterFirst = PoolTop;

    // Second device: its only pin has no channels -> pin, filter and device go.
    const PinDef silent[] = {{0, 0, 2}};
    BuiltDevice second = buildDevice(first.device, 2, "\\\\?\\second", silent, 1);
    // A dropped device makes the builder return the previous one, so a caller can pass the result
    // on as the predecessor of the next device without checking for a drop.
    EXPECT_EQ(first.device, second.device);   // the previous device is current again
    EXPECT_EQ(nullptr, first.device->NextSibling);
    EXPECT_EQ(topAfterFirst, PoolTop);        // texts and nodes discarded

    // Third device: a dropped pin between two good ones.
    const PinDef mixed[] = {{0, 2, 2}, {1, 0, 2}, {2, 2, 1}};
    BuiltDevice third = buildDevice(first.device, 3, "\\\\?\\third", mixed, 3);
    ASSERT_NE(nullptr, third.device);
    std::vector<uint32_t> ids;
    for (PinNode* p = FirstPin(FirstFilter(third.device)); p != nullptr; p = NextPin(p))
        ids.push_back(p->ConnectRequest.Connect.PinId);
    EXPECT_EQ((std::vector<uint32_t>{0, 2}), ids);
    // Pin 1 was unlinked from the middle, so pin 2 must point back at pin 0. A backward link left
    // on the dropped pin would lead into pool room that is reused.
    EXPECT_EQ(FirstPin(FirstFilter(third.device)), NextPin(FirstPin(FirstFilter(third.device)))->PrevSibling);

    // One pin comes from the first device and two from the third; the silent pins add nothing.
    EXPECT_EQ(3u, allPins().size());
    EXPECT_EQ(first.device, FirstDeviceNode());

    // A filter given up before any pin was made: the device is dropped.
    DeviceNode* d = NewDeviceNode(third.device);
    ASSERT_NE(nullptr, d);
    // The filter stays without pins here. Finishing a null pin is allowed, and each finishing call
    // then passes the drop one level up: the pin step returns null, the filter step empties the
    // device, and the device step returns the third device.
    FilterNode* f = NewFilterNode(d, nullptr);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(nullptr, FinishPinNode(f, nullptr));
    EXPECT_EQ(nullptr, FinishFilterNode(d, f));
    EXPECT_EQ(nullptr, d->FirstChild);
    EXPECT_EQ(third.device, FinishDeviceNode(d));
    EXPECT_EQ(nullptr, third.device->NextSibling);

    // The only device dropped: the tree is empty again.
    PoolReset(PoolStart());
    BuiltDevice lone = buildDevice(nullptr, 4, "\\\\?\\lone", silent, 1);
    EXPECT_EQ(nullptr, lone.device);
    EXPECT_EQ(PoolStart(), PoolTop);
    EXPECT_EQ(nullptr, FirstDeviceNode());
    EXPECT_TRUE(allPins().empty());
}

TEST_F(DriverTest, NewPinsCarryTheConnectTemplateAndNoHandle)
{
    BuiltDevice t = buildDevice(nullptr, 1, "\\\\?\\x", stereoPair, 1);
    PinNode* p = t.pin;
    ASSERT_NE(nullptr, p);
    // The pool hands out zeroed memory, and zero is not the closed state for these handles. Node
    // creation has to set INVALID_HANDLE_VALUE explicitly, or a later close would act on a null
    // handle.
    EXPECT_EQ(INVALID_HANDLE_VALUE, p->PinHandle);
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.filter->FilterHandle);
    EXPECT_EQ(LevelPin, p->Level);
    EXPECT_EQ(104u, p->ConnectRequest.DataFormat.FormatSize);
    EXPECT_EQ(22, p->ConnectRequest.Format.Format.cbSize);
    EXPECT_EQ(0x40000000u, p->ConnectRequest.Connect.Priority.PriorityClass);
    EXPECT_EQ(1u, p->ConnectRequest.Connect.Priority.PrioritySubClass);
    EXPECT_EQ(0x1A8766A0u, p->ConnectRequest.Connect.Interface.Set.Data1);
    EXPECT_EQ(0x4747B320u, p->ConnectRequest.Connect.Medium.Set.Data1);
    EXPECT_EQ(0x00000001u, p->ConnectRequest.Format.SubFormat.Data1);
    EXPECT_EQ(0u, p->ConnectRequest.Connect.Interface.Id);
    EXPECT_EQ(0u, p->KsState);
}

TEST_F(DriverTest, DeviceDefaultsDependOnWaveRtAndStoredValuesWin)
{
    struct Case {
        const char* name;
        bool waveRt;
        bool storeBufferSize;
        uint32_t bufferPosition, ltcyIn, ltcyOut, bufferSize;
    };
    // WaveRT changes the buffer position from 10 to 4, clears both latencies and sets a buffer
    // size of 512. A stored size of 96 replaces the default in both modes and leaves the other
    // values as they were.
    const Case cases[] = {
        {"standard", false, false, 10, OemConfigBlock.DefaultLtcyIn, OemConfigBlock.DefaultLtcyOut,
         OemConfigBlock.DefaultBufferSize},
        {"WaveRT", true, false, 4, 0, 0, 512},
        {"standard, stored", false, true, 10, OemConfigBlock.DefaultLtcyIn, OemConfigBlock.DefaultLtcyOut, 96},
        {"WaveRT, stored", true, true, 4, 0, 0, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and tree from the previous case must go first, otherwise the stored BufferSize
        // of 96 could leak into a case that expects the default.
        resetDriverState();
        if (c.storeBufferSize)
            putDword(settingsRoot() + "\\Defaults\\00000042", "BufferSize", 96);
        // A stored device "Flags" without the WaveRT bit never removes it.
        putDword(settingsRoot() + "\\Defaults\\00000042", "Flags", FlagActive);
        // The stored values have to be written before this call, because building the device loads
        // them. Device id 0x42 corresponds to the settings key 00000042, eight hexadecimal digits.
        BuiltDevice t = buildDevice(nullptr, 0x42, "\\\\?\\dev", stereoPair, 2, c.waveRt);
        ASSERT_NE(nullptr, t.device);
        EXPECT_EQ(c.bufferPosition, t.device->BufferPosition);
        EXPECT_EQ(c.ltcyIn, t.device->LtcyIn);
        EXPECT_EQ(c.ltcyOut, t.device->LtcyOut);
        EXPECT_EQ(c.bufferSize, t.device->BufferSize);
        EXPECT_EQ(OemConfigBlock.DefaultKernelBuffers, t.device->KernelBuffers);
        EXPECT_EQ(c.waveRt, (t.device->Flags & FlagRtAudio) != 0);
        EXPECT_TRUE((t.device->Flags & FlagActive) != 0);
    }
}

TEST_F(DriverTest, NewDeviceFlagsAreMaskedBeforeSettingsLoad)
{
    DeviceNode* d = NewDeviceNode(nullptr);
    FilterNode* f = NewFilterNode(d, nullptr);
    f->InterfaceDetail = poolInterfaceDetail("\\\\?\\m");
    PinNode* p = NewPinNode(f, nullptr);
    // A pin without channels would be dropped and would take the filter and the device with it,
    // leaving no flags to examine.
    p->Channels = 2;
    FinishPinNode(f, p);
    FinishFilterNode(d, f);
    // The bits are set between finishing the filter and finishing the device, because
    // FinishDeviceNode applies the mask. No flags are stored for this device, so nothing loaded
    // afterwards can bring them back.
    d->Flags |= FlagActive | FlagForce16Bit | FlagHalfBuffers | 0x7;
    FinishDeviceNode(d);
    // $DFL is 0 in the shipped blocks: nothing but FlagRtAudio would pass.
    EXPECT_EQ(0u, d->Flags & ~((OemConfigBlock.OptionFlags & 0x60000u) | FlagRtAudio));
}

TEST_F(DriverTest, FindNodePathGivesAncestors)
{
    BuiltDevice a = buildDevice(nullptr, 1, "\\\\?\\a", stereoPair, 2);
    BuiltDevice b = buildDevice(a.device, 2, "\\\\?\\b", stereoPair, 2);
    NodePath path;
    // The path holds the node itself and its ancestors; levels below the node are null. A filter
    // therefore gives device and filter, but no pin.
    FindNodePath(b.filter, &path);
    EXPECT_EQ(b.device, path.Device);
    EXPECT_EQ(b.filter, path.Filter);
    EXPECT_EQ(nullptr, path.Pin);
    FindNodePath(b.pin, &path);
    EXPECT_EQ(b.device, path.Device);
    EXPECT_EQ(b.filter, path.Filter);
    EXPECT_EQ(b.pin, path.Pin);
    FindNodePath(a.device, &path);
    EXPECT_EQ(a.device, path.Device);
    EXPECT_EQ(nullptr, path.Filter);
    // The path still holds a device from the previous call. A node outside the tree must clear all
    // three levels, so a caller can test for null without resetting the path itself.
    NodeHeader stranger = {};
    FindNodePath(&stranger, &path);
    EXPECT_EQ(nullptr, path.Device);
    EXPECT_EQ(nullptr, path.Filter);
    EXPECT_EQ(nullptr, path.Pin);
}

TEST_F(DriverTest, PinStatisticsCountChannelsPerDirection)
{
    BuiltDevice t = buildDevice(nullptr, 1, "\\\\?\\a", stereoPair, 2);
    // Only the pin is marked active. The second collection below asks for FlagActive, and the pin
    // still does not count because its device and filter lack the flag.
    FirstPin(t.filter)->Flags |= FlagActive;
    PinStatisticsRecord render = {}, capture = {};
    // Null nodes place no restriction on the walk, and a mask of 0 with a wanted value of 0
    // accepts nodes whatever their flags are.
    CollectPinStatistics(nullptr, nullptr, nullptr, 0, 0, &render, &capture);
    EXPECT_EQ(2u, render.Channels);
    EXPECT_EQ(2u, capture.Channels);
    render = capture = {};
    // The capture record may be null when only one direction is wanted.
    CollectPinStatistics(nullptr, nullptr, nullptr, FlagActive, FlagActive, &render, nullptr);
    EXPECT_EQ(0u, render.Channels);   // the device and filter are not active
}

// Probing keeps any Dataflow with bit 0 or 1 set; a pin with both is a render
// pin for selection, pin creation and the statistics alike.
TEST_F(DriverTest, EveryUnitTakesAPinsDirectionFromOneRule)
{
    struct Case {
        uint32_t dataflow;
        bool render;
    } cases[] = {{1, true}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataflow);
        // The reset empties the tree, so the statistics below see this case's pin alone and not
        // those of earlier cases.
        PoolReset(PoolStart());
        const PinDef one[] = {{0, 2, c.dataflow}};
        BuiltDevice t = buildDevice(nullptr, 1, "\\?\a", one, 1);
        ASSERT_NE(nullptr, t.pin);
        EXPECT_EQ(c.render, IsRenderPin(t.pin));
        EXPECT_EQ(!c.render, IsCapturePin(t.pin));
        EXPECT_EQ(c.render ? 2u : 1u, PinAccess(t.pin));   // FILE_WRITE_DATA / FILE_READ_DATA

        PinStatisticsRecord render = {}, capture = {};
        CollectPinStatistics(nullptr, nullptr, nullptr, 0, 0, &render, &capture);
        EXPECT_EQ(c.render ? 2u : 0u, render.Channels);
        EXPECT_EQ(c.render ? 0u : 2u, capture.Channels);

        PinNode* bestRender = nullptr;
        PinNode* bestCapture = nullptr;
        // The single pin must come back in exactly one of the two results, and the other must be
        // null. For dataflow 3 that is the render result.
        FindBestFilterPins(t.filter, &bestRender, &bestCapture);
        EXPECT_EQ(c.render ? t.pin : nullptr, bestRender);
        EXPECT_EQ(c.render ? nullptr : t.pin, bestCapture);
    }
}

TEST_F(DriverTest, GlobalLockIsHarmlessBeforeSetUpAndAfterDeletion)
{
    // Entering before set-up must simply return, since no lock exists yet. The same holds again
    // after DeleteGlobalLock.
    EnterGlobalLock();
    LeaveGlobalLock();
    DriverGlobalInit();
    EXPECT_TRUE(GlobalInitDone());
    EnterGlobalLock();
    EnterGlobalLock();   // re-entrant on one thread
    LeaveGlobalLock();
    LeaveGlobalLock();
    DeleteGlobalLock();
    EXPECT_FALSE(GlobalInitDone());
    EnterGlobalLock();
    LeaveGlobalLock();
    DeleteGlobalLock();   // a second delete does nothing
}

TEST_F(DriverTest, RescanWithNoMatchingDeviceLeavesPoolEmpty)
{
    // The value lies directly under the Defaults key and not under a device's subkey, so it is
    // global and is loaded even though no device is found.
    putDword(settingsRoot() + "\\Defaults", "SampleRate", 48000);
    DriverGlobalInit();
    EXPECT_EQ(PoolStart(), PoolTop);
    EXPECT_EQ(nullptr, FirstDeviceNode());
    EXPECT_TRUE(allPins().empty());
    EXPECT_EQ(48000u, StoredSampleRate);   // the rescan loads the global values
}
