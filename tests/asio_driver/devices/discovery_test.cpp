// Device discovery over the simulated kernel-streaming devices: the tree one
// rescan builds, what selection marks active, what is dropped, and what pin
// creation asks the devices for.
#include "driver_fixture.h"

#include "devices/enumerate.h"
#include "devices/pin_format.h"
#include "devices/quirks.h"
#include "devices/select.h"

#include "sim/ks_devices.h"
#include "sim/devices.h"
#include "sim/machine_file.h"
#include "sim/tessaril.h"
#include "sim/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace lumbrel;

namespace {

// The nodes live in the pool, which a rescan resets and fills again. Pointers taken from these
// helpers are valid only until the next enumeration, which is why the tests fetch their lists
// again after a rescan.
std::vector<DeviceNode*> devices()
{
    std::vector<DeviceNode*> out;
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
        out.push_back(d);
    return out;
}

std::vector<FilterNode*> filters(const DeviceNode* d)
{
    std::vector<FilterNode*> out;
    for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f))
        out.push_back(f);
    return out;
}

std::vector<PinNode*> pins(const FilterNode* f)
{
    std::vector<PinNode*> out;
    for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
        out.push_back(p);
    return out;
}

// This reads the node's own flag only. A pin is really in use when its filter and its device are
// active too.
bool active(const NodeHeader* n) { return (n->Flags & FlagActive) != 0; }

std::vector<std::string> filterNames(const DeviceNode* d)
{
    std::vector<std::string> out;
    for (FilterNode* f : filters(d))
        out.push_back(f->FriendlyName);
    return out;
}

sim::KsAudioRange range(ULONG channels, ULONG bits, ULONG minRate, ULONG maxRate)
{
    sim::KsAudioRange r;
    r.maxChannels = channels;
    r.maxBits = bits;
    r.minRate = minRate;
    r.maxRate = maxRate;
    return r;
}

// The default range includes 44100, so a pin built with the defaults can take part in the format
// comparison; pins that stay below that rate are ruled out there.
sim::KsPinDef pinDef(ULONG dataflow, ULONG channels, ULONG bits = 16, ULONG minRate = 44100, ULONG maxRate = 48000)
{
    sim::KsPinDef p;
    p.dataflow = dataflow;
    p.ranges = {range(channels, bits, minRate, maxRate)};
    return p;
}

// The default topology has a DAC and an ADC node, which makes the filter an analog one. A digital
// node here would cause discovery to move the filter away from the head of its device's list.
sim::KsFilterDef filterDef(const std::string& name, std::vector<sim::KsPinDef> pins,
                             std::vector<GUID> topology = {KSNODETYPE_DAC, KSNODETYPE_ADC})
{
    sim::KsFilterDef f;
    f.reference = name;
    f.friendlyName = name;
    f.topologyNodes = std::move(topology);
    f.pins = std::move(pins);
    return f;
}

// The id goes into both the instance id and the hardware id. Devices with different ids thus get
// different hashed DeviceIds and separate stored settings.
sim::KsDeviceDef deviceDef(const std::string& id, std::vector<sim::KsFilterDef> filters)
{
    sim::KsDeviceDef d;
    d.instanceId = "USB\\VID_1234&PID_" + id + "&MI_00\\6&1&0&0000";
    d.hardwareIds = {"USB\\VID_1234&PID_" + id + "&REV_0100&MI_00"};
    d.friendlyName = "Test device " + id;
    d.service = "usbaudio";
    d.enumerator = "USB";
    d.filters = std::move(filters);
    return d;
}

class Discovery : public lumbrel_test::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // The version is fixed because WaveRT detection and the quirk rows both depend on it.
        // Tests for older systems change it afterwards.
        sim::setWindowsVersion(6, 1, 7601);
        StreamRate = 44100;
        ActiveRateRange = {8000, 48000};
        ResampleFlag = 0;
        StartLadderState();
    }
    void TearDown() override
    {
        StreamRate = 44100;
        ActiveRateRange = {0, 0};
        StartLadderState();
        DriverTest::TearDown();
    }

    // Enumerates every KSCATEGORY_AUDIO device, whatever the pattern.
    void enumerateAll() { EnumerateDevicesWith("", 0); }
    // Selection works on the tree that enumeration has just built, so the order matters. The
    // argument 0 means that the all-devices setting is off, which leaves the fallback to choose a
    // device.
    void rescanAll()
    {
        enumerateAll();
        SelectActivePinsWith(0);
    }
};

// Opens the filter, creates the pin as initialisation would, and closes the
// filter again; the pin handle (closed here) is reported as created or not.
bool createPin(FilterNode* filter, PinNode* pin)
{
    // SelectPinFormat reaches the filter through this pointer, and enumeration is not relied on to
    // set it.
    pin->PinFilter = filter;
    // Filter flags inside the mask take effect on the pin being created. StreamFlags is rebuilt
    // from Flags here, so a test that wants a flag honoured must set it in Flags before calling.
    pin->StreamFlags = pin->Flags | ((filter->Flags) & 0x2F0000);
    OpenFilterHandle(filter);
    EXPECT_NE(filter->FilterHandle, INVALID_HANDLE_VALUE);
    StartLadderState();
    // Failure is reported as a null handle, not as INVALID_HANDLE_VALUE, so null is the value to
    // test before closing.
    HANDLE handle = SelectPinFormat(pin, filter->FilterHandle);
    if (handle != nullptr)
        CloseHandle(handle);
    CloseFilterHandle(filter);
    return handle != nullptr;
}

// Runs of equal counts are folded into one entry: 6, 6, 4, 2, 2 becomes 6, 4, 2. A count that came
// back later would appear a second time, so the result also shows that the ladder does not go
// back.
std::vector<WORD> channelSequence(const std::vector<sim::KsCreateAttempt>& attempts)
{
    std::vector<WORD> out;
    for (auto& a : attempts)
        if (out.empty() || out.back() != a.channels)
            out.push_back(a.channels);
    return out;
}

} // namespace

TEST_F(Discovery, RescanOnTheDefaultMachineFindsTheInterfaceWithTwoChannelsEachWay)
{
    sim::addKsCatalogueDevice("hda-codec");
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("pardolin");
    // The count is taken after the devices are added, so that any difference at the end comes from
    // handles the rescan opened and did not close.
    size_t handlesBefore = sim::openHandleCount();

    // Unlike the fixture's helpers, this uses the driver's built-in pattern. It is what keeps the
    // codec and the other interface out of the tree.
    RescanDevices();

    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    DeviceNode* d = list[0];
#if LUMBREL_FLAVOUR_64
    EXPECT_STREQ(d->Name, "Corvane Pardolin");
    EXPECT_STREQ(d->HardwareId, "USB\\VID_200C&PID_1002&REV_0100&MI_00");
#else
    EXPECT_STREQ(d->Name, "Corvane TESSARIL");
    EXPECT_STREQ(d->HardwareId, "USB\\VID_4446&PID_0001&REV_0202&MI_00");
#endif
    // The id is derived from the hardware id text, so the same device finds its stored settings
    // again after a rescan.
    EXPECT_EQ(d->DeviceId, HashName(d->HardwareId));
    EXPECT_STREQ(d->ServiceName, "usbaudio");
    EXPECT_STREQ(d->Manufacturer, "(Generic USB Audio)");
    EXPECT_STREQ(d->LocationInfo, "");   // began with a digit
    EXPECT_EQ(std::string(d->EnumeratorName, 3), "USB");
    EXPECT_TRUE(active(d));

    auto fs = filters(d);
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_STREQ(fs[0]->FriendlyName, d->Name);
    EXPECT_EQ(fs[0]->TopologyKinds, TopologyHasAdc | TopologyHasDac);
    EXPECT_EQ(fs[0]->PinTypeCount, 4u);
    EXPECT_EQ(fs[0]->FilterHandle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(active(fs[0]));

    auto ps = pins(fs[0]);
    ASSERT_EQ(ps.size(), 2u);   // the bridge pins are not instantiable
    EXPECT_EQ(ps[0]->ConnectRequest.Connect.PinId, 0u);
    EXPECT_EQ(ps[0]->Dataflow, 1u);
    // Pin ids are the filter's own numbers and need not be consecutive in the tree: types 1 and 2
    // were dropped, so the second node carries id 3.
    EXPECT_EQ(ps[1]->ConnectRequest.Connect.PinId, 3u);
    EXPECT_EQ(ps[1]->Dataflow, 2u);
    for (PinNode* p : ps) {
        EXPECT_EQ(p->Channels, 2u);
#if LUMBREL_FLAVOUR_64
        EXPECT_EQ(p->MaxRate, 96000u);
#else
        EXPECT_EQ(p->MaxRate, 48000u);
#endif
        EXPECT_EQ(p->Bits, 24u);
        EXPECT_EQ(p->MinRate, 44100u);
        EXPECT_EQ(p->PossibleInstances, 1u);
        EXPECT_TRUE(p->Flags & FlagInstanceFree);
        EXPECT_TRUE(active(p));
    }
    EXPECT_EQ(sim::openHandleCount(), handlesBefore);
    EXPECT_EQ(sim::openDeviceInfoSetCount(), 0u);
}

TEST_F(Discovery, AnExhaustedPoolEndsTheTreeWithoutWritingBeyondIt)
{
    // With 3000 pins the pool runs out in the middle of this filter, which is the case that
    // matters: nodes already linked must survive when the next one cannot be made.
    sim::KsFilterDef huge = filterDef("huge", std::vector<sim::KsPinDef>(3000, pinDef(1, 2)));
    sim::addKsDevice(deviceDef("0001", {huge}));
    sim::addKsDevice(deviceDef("0002", {filterDef("later", {pinDef(1, 2)})}));
    size_t handlesBefore = sim::openHandleCount();
    rescanAll();
    auto list = devices();
    ASSERT_GE(list.size(), 1u);
    size_t kept = pins(filters(list[0])[0]).size();
    // The lower bound makes sure that a useful part of the tree was kept, and the upper one that
    // the pool really ran out.
    EXPECT_GT(kept, 100u);
    EXPECT_LT(kept, 3000u);
    EXPECT_LE(PoolTop, PoolEnd());
    EXPECT_EQ(sim::openHandleCount(), handlesBefore);
    // The tree stays walkable and consistent.
    size_t visited = 0;
    WalkDeviceTree([](DeviceNode*, FilterNode*, PinNode* p, void* n) {
        EXPECT_EQ(p->Channels, 2u);
        ++*static_cast<size_t*>(n);
    }, &visited);
    // The walk covers all devices while the kept count covers only the first filter, so the two
    // need not be equal.
    EXPECT_GE(visited, kept);
}

TEST_F(Discovery, TheDefaultMachineDescriptionHasTheInterfaceAndPlugsItTogether)
{
    sim::applyMachineDescription(sim::MachineDescription{});
    // The version is set after the description has been applied, so that the test runs on 6.1
    // whatever the description brings with it.
    sim::setWindowsVersion(6, 1, 7601);
    RescanDevices();
#if LUMBREL_FLAVOUR_64
    EXPECT_EQ(FirstDeviceNode(), nullptr);   // Lumbrel64 serves the other interface
#else
    ASSERT_EQ(devices().size(), 1u);
    DeviceNode* d = devices()[0];
    EXPECT_STREQ(d->Name, "Corvane TESSARIL");
    uint32_t render = 0, capture = 0;
    for (FilterNode* f : filters(d))
        for (PinNode* p : pins(f)) {
            // Channels count only when all three levels are active; a pin marked active under an
            // inactive filter or device would otherwise inflate the sums.
            if (!(active(d) && active(f) && active(p)))
                continue;
            (p->Dataflow == 1 ? render : capture) += p->Channels;
        }
    EXPECT_EQ(capture, 2u);
    EXPECT_EQ(render, 2u);
#endif
    sim::unplugTessaril();
    // The tree is a snapshot. Plugging and unplugging show only after another rescan.
    RescanDevices();
    EXPECT_EQ(FirstDeviceNode(), nullptr);
    sim::plugTessaril();
    RescanDevices();
    EXPECT_EQ(devices().size(), LUMBREL_FLAVOUR_64 ? 0u : 1u);

    sim::MachineDescription more;
    std::string error;
    ASSERT_TRUE(sim::parseMachineDescription("audio-devices = pardolin, legacy-pci\n", &more, &error)) << error;
    // The same output object is passed to the failing parse and applied afterwards. The device
    // count of four at the end relies on the failed parse leaving the earlier result in place.
    EXPECT_FALSE(sim::parseMachineDescription("audio-devices = nosuch\n", &more, &error));
    sim::applyMachineDescription(more);
    sim::setWindowsVersion(6, 1, 7601);
    RescanDevices();
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_STREQ(devices()[0]->Name, LUMBREL_FLAVOUR_64 ? "Corvane Pardolin" : "Corvane TESSARIL");
    // The empty pattern lets through the devices that the built-in one has just filtered out,
    // which shows that they were present all along.
    enumerateAll();
    EXPECT_EQ(devices().size(), 4u);   // onboard codec, interface, Pardolin, PCI card
}

TEST_F(Discovery, AFilterIsProbedWithTheRequestsInTheirOrderAndSizes)
{
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {pinDef(1, 2, 16, 8000, 48000)})}));
    // The recorded calls are cleared after the set-up, so the list compared below holds only what
    // the enumeration sends.
    sim::clearCalls();
    enumerateAll();
    // The answer is a header of 8 bytes and one 16-byte GUID for each of the two default topology
    // nodes, 40 bytes in all.
    const std::string types = std::to_string(sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID));
    const std::string ids = std::to_string(sizeof(KSMULTIPLE_ITEM) + sizeof(KSIDENTIFIER));
    // An audio data range takes 88 bytes, so one range with its header makes 96.
    const std::string ranges = std::to_string(sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
    // Variable-length properties are asked for twice: once without an output buffer to learn the
    // size, then with exactly that size. The last request sends 128 bytes, made up of the 32-byte
    // pin property, an 8-byte list header and one 88-byte range.
    std::vector<std::string> expected = {
        "IOCTL_KS_PROPERTY Topology 1 in=24 out=0",
        "IOCTL_KS_PROPERTY Topology 1 in=24 out=" + types,
        "IOCTL_KS_PROPERTY Pin 1 pin=0 in=32 out=4",
        "IOCTL_KS_PROPERTY Pin 7 pin=0 in=32 out=4",
        "IOCTL_KS_PROPERTY Pin 8 pin=0 in=32 out=8",
        "IOCTL_KS_PROPERTY Pin 5 pin=0 in=32 out=0",
        "IOCTL_KS_PROPERTY Pin 5 pin=0 in=32 out=" + ids,
        "IOCTL_KS_PROPERTY Pin 6 pin=0 in=32 out=0",
        "IOCTL_KS_PROPERTY Pin 6 pin=0 in=32 out=" + ids,
        "IOCTL_KS_PROPERTY Pin 2 pin=0 in=32 out=4",
        "IOCTL_KS_PROPERTY Pin 3 pin=0 in=32 out=0",
        "IOCTL_KS_PROPERTY Pin 3 pin=0 in=32 out=" + ranges,
        "IOCTL_KS_PROPERTY Pin 4 pin=0 in=128 out=0",   // 44100 verified
    };
    EXPECT_EQ(sim::callsOf("IOCTL_KS_PROPERTY"), expected);
}

TEST_F(Discovery, EveryCatalogueDeviceIsProbedWithAnEmptyPattern)
{
    for (auto& name : sim::ksCatalogueNames())
        sim::addKsCatalogueDevice(name);
    rescanAll();

    auto list = devices();
    ASSERT_EQ(list.size(), 7u);
    std::vector<uint32_t> ids;
    for (DeviceNode* d : list)
        ids.push_back(d->DeviceId);
    // Sorting brings equal ids together, so std::unique returns the end only when there were no
    // duplicates. Two devices with one id would share their stored settings.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());

    // The HD-audio codec: WaveRT filters, the HDMI-only filter moved last.
    DeviceNode* hda = list[2];
    // The fixed indices into the list rely on devices being enumerated in the order in which the
    // catalogue was added.
    EXPECT_STREQ(hda->Name, "Realtek High Definition Audio");
    EXPECT_STREQ(hda->ServiceName, "IntcAzAudAddService");
    EXPECT_EQ(std::string(hda->EnumeratorName), "PCI");
    EXPECT_STREQ(hda->LocationInfo, "Internal High Definition Audio Bus");
    EXPECT_TRUE(hda->Flags & FlagRtAudio);
    EXPECT_EQ(filterNames(hda),
              (std::vector<std::string>{"Realtek HD Audio output", "Realtek HD Audio input", "Realtek HDMI Output"}));
    auto hf = filters(hda);
    EXPECT_EQ(hf[0]->TopologyKinds, TopologyHasDac);
    EXPECT_EQ(hf[1]->TopologyKinds, TopologyHasAdc);
    EXPECT_EQ(hf[2]->TopologyKinds, TopologyHasDigital);
    // The HDMI filter carries the WaveRT flag too, although its pin also offers standard
    // streaming.
    for (FilterNode* f : hf) {
        EXPECT_TRUE(f->Flags & FlagRtAudio);
        ASSERT_EQ(pins(f).size(), 1u);
    }
    EXPECT_EQ(pins(hf[1])[0]->Dataflow, 2u);   // capture-only alias
    EXPECT_EQ(pins(hf[2])[0]->Channels, 8u);

    // The 48000-only headset keeps its range; the busy pin has no free instance.
    for (PinNode* p : pins(filters(list[4])[0])) {
        EXPECT_EQ(p->MinRate, 48000u);
        EXPECT_EQ(p->MaxRate, 48000u);
    }
    auto busy = pins(filters(list[5])[0]);
    EXPECT_FALSE(busy[0]->Flags & FlagInstanceFree);
    EXPECT_TRUE(busy[1]->Flags & FlagInstanceFree);
    EXPECT_STREQ(list[6]->HardwareId, "VirtualCableWdm");
}

TEST_F(Discovery, ThePatternKeepsOnlyMatchingDevicesAndTheirTexts)
{
    for (auto& name : sim::ksCatalogueNames())
        sim::addKsCatalogueDevice(name);
    // The pattern is in lower case and covers only the vendor part, so both the case-blind and the
    // prefix comparison are needed to find the card. Its length leaves out the terminator.
    const char pattern[] = "pci\\ven_13f6";
    EnumerateDevicesWith(pattern, sizeof pattern - 1);
    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0]->Name, "C-Media PCI Audio Device (WDM)");
    // Only the kept device's texts and nodes remain in the pool.
    uint8_t* top = PoolTop;
    // Names and ids are read into the pool before a device can be judged, so a run without a match
    // must give back all that room.
    EnumerateDevicesWith("NOTHING", 7);
    EXPECT_EQ(PoolTop, PoolStart());
    // Ending at the same top shows that rejected devices leave nothing behind, and that a run does
    // not depend on the one before it.
    EnumerateDevicesWith(pattern, sizeof pattern - 1);
    EXPECT_EQ(PoolTop, top);
}

TEST_F(Discovery, WaveRtOnlyFromVersionSixAndLoopedStreamingOnlyOnWaveRt)
{
    sim::addKsCatalogueDevice("hda-codec");
    // On 5.1 the WaveRT flag is not set, and looped streaming is accepted only together with it.
    // Both analog filters offer nothing else, so they lose their pins and are dropped.
    sim::setWindowsVersion(5, 1, 2600);
    enumerateAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0]->Flags & FlagRtAudio);
    // Only the HDMI filter's pin offers standard streaming.
    EXPECT_EQ(filterNames(list[0]), (std::vector<std::string>{"Realtek HDMI Output"}));
}

TEST_F(Discovery, DevicesWithEqualHardwareIdsGetConsecutiveIds)
{
    // Only the instance ids differ. Both hardware ids hash to the same value, and the second
    // device is moved on by one so that its settings key stays its own.
    sim::KsDeviceDef a = sim::ksCatalogueDevice("tessaril");
    sim::KsDeviceDef b = a;
    b.instanceId = "USB\\VID_4446&PID_0001&MI_00\\6&99&0&0000";
    sim::addKsDevice(a);
    sim::addKsDevice(b);
    enumerateAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->DeviceId, HashName(list[0]->HardwareId));
    EXPECT_EQ(list[1]->DeviceId, list[0]->DeviceId + 1);
}

TEST_F(Discovery, UnusableFiltersAndPinsAreDropped)
{
    // These filters fail at different stages: opening, the alias, the registry key and a request
    // that does not complete at once. A missing render alias alone is no reason to drop a filter,
    // since the capture alias is enough.
    sim::KsFilterDef good = filterDef("good", {pinDef(1, 2)});
    sim::KsFilterDef closed = filterDef("closed", {pinDef(1, 2)});
    closed.opens = false;
    sim::KsFilterDef noAlias = filterDef("no alias", {pinDef(1, 2)});
    noAlias.render = noAlias.capture = false;
    sim::KsFilterDef captureOnly = filterDef("capture only", {pinDef(2, 2)});
    captureOnly.render = false;
    sim::KsFilterDef noKey = filterDef("no key", {pinDef(1, 2)});
    noKey.hasRegistryKey = false;
    sim::KsFilterDef pending = filterDef("pending", {pinDef(1, 2)});
    pending.pendingRequests = true;
    // Four of these pins are refused: the first because its dataflow request fails, then one with
    // looped streaming on a device without WaveRT, one with a foreign medium and one with only 8
    // bits.
    sim::KsPinDef failing = pinDef(1, 2);
    failing.failingProperties = {KSPROPERTY_PIN_DATAFLOW};
    sim::KsPinDef looped = pinDef(1, 2);
    looped.interfaces = {KSINTERFACE_STANDARD_LOOPED_STREAMING};
    sim::KsPinDef otherMedium = pinDef(1, 2);
    otherMedium.mediums = {7};
    sim::KsPinDef eightBit = pinDef(1, 2, 8);
    // Without the global instance count the probe falls back to the filter's own count, so this
    // pin is kept.
    sim::KsPinDef onlyCInstances = pinDef(2, 2);
    onlyCInstances.globalInstances = false;
    sim::KsFilterDef mixed = filterDef("mixed", {failing, looped, otherMedium, eightBit, onlyCInstances});
    sim::KsFilterDef empty = filterDef("empty", {failing});
    sim::addKsDevice(deviceDef("0001", {good, closed, noAlias, captureOnly, noKey, pending, mixed, empty}));
    size_t handlesBefore = sim::openHandleCount();

    enumerateAll();

    auto list = devices();
    ASSERT_EQ(list.size(), 1u);
    // "mixed" survives through its last pin alone, while "empty" loses its only pin and goes with
    // it.
    EXPECT_EQ(filterNames(list[0]), (std::vector<std::string>{"good", "capture only", "mixed"}));
    auto mixedPins = pins(filters(list[0])[2]);
    ASSERT_EQ(mixedPins.size(), 1u);
    EXPECT_EQ(mixedPins[0]->ConnectRequest.Connect.PinId, 4u);
    // Filters that are dropped after being opened must have their handles closed too.
    EXPECT_EQ(sim::openHandleCount(), handlesBefore);
}

TEST_F(Discovery, AFailingPropertyRequestDropsThePin)
{
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {pinDef(1, 2), pinDef(2, 2)})}));
    enumerateAll();
    // This first run shows that both pins are usable, so the loss of one below can come only from
    // the injected failure.
    ASSERT_EQ(pins(filters(devices()[0])[0]).size(), 2u);
    // Requests per filter: topology size and value, pin types, then per pin
    // communication first; fail the first pin's communication request.
    sim::injectFailure("IOCTL_KS_PROPERTY", ERROR_GEN_FAILURE, 3);
    enumerateAll();
    auto ps = pins(filters(devices()[0])[0]);
    ASSERT_EQ(ps.size(), 1u);
    // The remaining pin is the capture one: the failure cost the first pin its place but did not
    // stop the scan of the filter.
    EXPECT_EQ(ps[0]->Dataflow, 2u);
}

TEST_F(Discovery, MalformedDataRangesAreReadOnlyWithinTheAnswer)
{
    // The claimed FormatSize can be anything, while the buffer is 88 bytes long in all cases. This
    // lets a test state a size that does not fit the data.
    auto rangeBytes = [](ULONG formatSize, ULONG channels) {
        KSDATARANGE_AUDIO r{};
        r.DataRange.FormatSize = formatSize;
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.MaximumChannels = channels;
        r.MaximumBitsPerSample = 16;
        r.MinimumSampleFrequency = 44100;
        r.MaximumSampleFrequency = 48000;
        std::vector<uint8_t> v(sizeof r);
        std::memcpy(v.data(), &r, sizeof r);
        return v;
    };
    // The header is written last because it holds the total size. That size is true; only the item
    // count and the sizes inside the items may disagree with the data.
    auto multiple = [](ULONG count, std::vector<std::vector<uint8_t>> items) {
        std::vector<uint8_t> v(8);
        for (auto& i : items)
            v.insert(v.end(), i.begin(), i.end());
        KSMULTIPLE_ITEM head{static_cast<ULONG>(v.size()), count};
        std::memcpy(v.data(), &head, 8);
        return v;
    };
    // Reading stops at the end of the answer, whatever the count says. The one complete range is
    // merged and the pin is kept.
    sim::KsPinDef overcounted = pinDef(1, 2);
    overcounted.rawRanges = multiple(5, {rangeBytes(88, 2)});          // claims 5, holds 1
    // A size of 0 gives no step to the next range, so reading ends there. The good range behind it
    // is not reached, and the pin is dropped for want of a format.
    sim::KsPinDef zeroSize = pinDef(1, 2);
    zeroSize.rawRanges = multiple(2, {rangeBytes(0, 4), rangeBytes(88, 2)});
    // The range claims to extend beyond the answer, so it is not merged even though its visible
    // fields look usable.
    sim::KsPinDef oversized = pinDef(1, 2);
    oversized.rawRanges = multiple(1, {rangeBytes(4096, 2)});
    sim::KsPinDef emptyList = pinDef(1, 2);
    emptyList.rawRanges = multiple(0, {});
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {overcounted, zeroSize, oversized, emptyList})}));
    enumerateAll();
    auto ps = pins(filters(devices()[0])[0]);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0]->ConnectRequest.Connect.PinId, 0u);
    EXPECT_EQ(ps[0]->Channels, 2u);
}

// A filter that claims billions of pin types: the pins it does not have
// fail their probes and give their room back, so only a bound ends the scan.
TEST_F(Discovery, AFilterClaimingCountlessPinTypesIsProbedOnlyAsFarAsThePoolReaches)
{
    sim::KsFilterDef filter = filterDef("f", {pinDef(1, 2)});
    filter.claimedPinTypes = 0xFFFFFFFFu;
    sim::addKsDevice(deviceDef("0001", {filter}));
    enumerateAll();
    auto fs = filters(devices()[0]);
    ASSERT_EQ(fs.size(), 1u);
    // The claimed count is stored unchanged; the bound applies to the scan, not to the field. Code
    // that loops over pin types must not take this value as its limit.
    EXPECT_EQ(fs[0]->PinTypeCount, 0xFFFFFFFFu);
    EXPECT_EQ(pins(fs[0]).size(), 1u);
    // Communication (property 7) is the first request made for a pin type, and it is sent once for
    // each, so counting it counts the types that were probed.
    EXPECT_EQ(sim::callsOf("IOCTL_KS_PROPERTY Pin 7").size(), static_cast<size_t>(MaxProbedPinTypes));
}

TEST_F(Discovery, AMinimumRateIsRaisedWhenTheDriverRefuses44100)
{
    // The pin claims 8000 to 96000 but its driver refuses 44100 when asked, so the minimum is
    // raised to 48000. Later rate choices then treat it as a pin that needs 48000.
    sim::KsPinDef refuses = pinDef(1, 2, 16, 8000, 96000);
    refuses.intersectionRates = {48000, 96000};
    sim::KsPinDef busy = refuses;
    busy.currentInstances = 1;
    // The same range with a driver that agrees to 44100 keeps its minimum of 8000; the check only
    // raises the value on a refusal.
    sim::KsPinDef takes = pinDef(1, 2, 16, 8000, 96000);
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {refuses, busy, takes})}));
    enumerateAll();
    auto ps = pins(filters(devices()[0])[0]);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0]->MinRate, 48000u);
    EXPECT_EQ(ps[1]->MinRate, 8000u);   // no free instance: not verified
    EXPECT_EQ(ps[2]->MinRate, 8000u);
}

TEST_F(Discovery, DigitalInterfaceFiltersMoveAwayFromTheHead)
{
    auto f = [](const std::string& name, std::vector<GUID> topology) {
        return filterDef(name, {pinDef(1, 2)}, std::move(topology));
    };
    GUID dac = KSNODETYPE_DAC, spdif = KSNODETYPE_SPDIF_INTERFACE, hdmi = KSNODETYPE_HDMI_INTERFACE;
    sim::addKsDevice(deviceDef("0001", {f("hdmi", {hdmi}), f("analog", {dac})}));
    sim::addKsDevice(deviceDef("0002", {f("analog", {dac}), f("hdmi", {hdmi})}));
    // One digital node is enough to make a filter digital, even beside a DAC. The first filter
    // here is moved behind the other two, and then an analog one heads the list, so the HDMI
    // filter is left where it is.
    sim::addKsDevice(deviceDef("0003", {f("analog+spdif", {dac, spdif}), f("analog", {dac}), f("hdmi", {hdmi})}));
    // With nothing but digital filters there is no better head to find. The order must come out
    // unchanged, and the search must end.
    sim::addKsDevice(deviceDef("0004", {f("hdmi 1", {hdmi}), f("hdmi 2", {hdmi})}));
    enumerateAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 4u);
    using Names = std::vector<std::string>;
    EXPECT_EQ(filterNames(list[0]), (Names{"analog", "hdmi"}));
    EXPECT_EQ(filterNames(list[1]), (Names{"analog", "hdmi"}));
    EXPECT_EQ(filterNames(list[2]), (Names{"analog", "hdmi", "analog+spdif"}));
    EXPECT_EQ(filterNames(list[3]), (Names{"hdmi 1", "hdmi 2"}));
    // Moving a filter rewrites links in both directions, so the ends and the backward links are
    // checked besides the forward order.
    for (DeviceNode* d : list) {
        auto fs = filters(d);
        EXPECT_EQ(fs.front()->PrevSibling, nullptr);
        EXPECT_EQ(fs.back()->NextSibling, nullptr);
        for (size_t i = 1; i < fs.size(); ++i)
            EXPECT_EQ(fs[i]->PrevSibling, fs[i - 1]);
    }
}

TEST_F(Discovery, UnplugBetweenRescansEmptiesTheTreeAndThePoolIsResetEachTime)
{
    DWORD dev = sim::addKsCatalogueDevice("tessaril");
    rescanAll();
    ASSERT_EQ(devices().size(), 1u);
    uint8_t* top = PoolTop;
    rescanAll();
    // An equal top shows that the second rescan started from an empty pool; appending to the old
    // tree would have moved it further.
    EXPECT_EQ(PoolTop, top);
    sim::setKsDevicePresent(dev, false);
    rescanAll();
    EXPECT_EQ(FirstDeviceNode(), nullptr);
    EXPECT_EQ(PoolTop, PoolStart());
    sim::setKsDevicePresent(dev, true);
    rescanAll();
    EXPECT_EQ(devices().size(), 1u);
}

TEST_F(Discovery, NoDeviceInformationSetLeavesTheTreeEmpty)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::injectFailure("SetupDiGetClassDevsA", ERROR_INVALID_PARAMETER);
    rescanAll();
    EXPECT_EQ(FirstDeviceNode(), nullptr);
}

// ---------------------------------------------------------------------------
// Selection

TEST_F(Discovery, SelectionTakesTheFiltersWithTheMostChannels)
{
    // Per direction, A has 2 render and 8 capture channels, B has 8 and 2, and C has only 4
    // capture channels. The two devices hold the same filters and differ only in their order.
    auto abc = [](const std::string& id, std::vector<std::string> order) {
        std::vector<sim::KsFilterDef> fs;
        for (auto& name : order) {
            if (name == "A")
                fs.push_back(filterDef("A", {pinDef(1, 2), pinDef(2, 8)}));
            if (name == "B")
                fs.push_back(filterDef("B", {pinDef(1, 8), pinDef(2, 2)}));
            if (name == "C")
                fs.push_back(filterDef("C", {pinDef(2, 4)}));
        }
        return deviceDef(id, fs);
    };
    sim::addKsDevice(abc("0001", {"A", "B", "C"}));
    sim::addKsDevice(abc("0002", {"B", "A", "C"}));
    rescanAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 2u);
    auto activeNames = [](DeviceNode* d) {
        std::vector<std::string> out;
        for (FilterNode* f : filters(d))
            if (active(f))
                out.push_back(f->FriendlyName);
        return out;
    };
    // The outcome depends on the order of the filters and not on the channel counts alone: A, B, C
    // leaves B active, while B, A, C leaves B and C.
    EXPECT_EQ(activeNames(list[0]), (std::vector<std::string>{"B"}));
    EXPECT_EQ(activeNames(list[1]), (std::vector<std::string>{"B", "C"}));
    // Fallback: the first device with more than one filter.
    EXPECT_TRUE(active(list[0]));
    EXPECT_FALSE(active(list[1]));
}

TEST_F(Discovery, OnlyTheBetterOfTwoRenderPinsIsActiveUnlessOneIsStored)
{
    // The second pin wins with 24 bits although the first reaches 48000, because bits are compared
    // before rates. The capture pin competes in its own direction and is not affected.
    sim::addKsDevice(deviceDef(
        "0001", {filterDef("f", {pinDef(1, 2, 16, 8000, 48000), pinDef(1, 2, 24, 8000, 44100), pinDef(2, 2)})}));
    rescanAll();
    auto ps = pins(filters(devices()[0])[0]);
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_FALSE(active(ps[0]));
    EXPECT_TRUE(active(ps[1]));
    EXPECT_TRUE(active(ps[2]));

    // Both render pins stored active: reselected the same way.
    uint32_t on = FlagActive, off = 0;
    // Stored flags are loaded while the tree is built, so a written value takes effect only with
    // the following rescan.
    WriteSettingValue(devices()[0], filters(devices()[0])[0], ps[0], "Flags", &on);
    WriteSettingValue(devices()[0], filters(devices()[0])[0], ps[1], "Flags", &on);
    rescanAll();
    // The rescan has rebuilt the pool, so the old pin pointers must be replaced before their flags
    // are read.
    ps = pins(filters(devices()[0])[0]);
    EXPECT_FALSE(active(ps[0]));
    EXPECT_TRUE(active(ps[1]));

    // Only the capture pin stored active: the render pins stay off.
    WriteSettingValue(devices()[0], filters(devices()[0])[0], ps[0], "Flags", &off);
    WriteSettingValue(devices()[0], filters(devices()[0])[0], ps[1], "Flags", &off);
    WriteSettingValue(devices()[0], filters(devices()[0])[0], ps[2], "Flags", &on);
    rescanAll();
    ps = pins(filters(devices()[0])[0]);
    // A stored choice in one direction counts as the user's choice for the filter, so the render
    // side is not filled in automatically.
    EXPECT_FALSE(active(ps[0]));
    EXPECT_FALSE(active(ps[1]));
    EXPECT_TRUE(active(ps[2]));
}

TEST_F(Discovery, EqualPinsLetTheLaterOneWin)
{
    // The comparison answers "better" for equal formats, and pins are visited in tree order, so
    // the last of several equal pins remains.
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {pinDef(1, 2), pinDef(1, 2)})}));
    rescanAll();
    auto ps = pins(filters(devices()[0])[0]);
    EXPECT_FALSE(active(ps[0]));
    EXPECT_TRUE(active(ps[1]));
}

TEST_F(Discovery, PinsBelow44100KeepTheFirstOfEachDirection)
{
    // A maximum below 44100 can never win the comparison, so the first pin of each direction
    // stays. The second render pin loses although it has 4 channels against 2 and a higher
    // maximum.
    sim::addKsDevice(deviceDef("0001", {filterDef("slow", {pinDef(1, 2, 16, 8000, 22050), pinDef(1, 4, 16, 8000, 32000),
                                                             pinDef(2, 2, 16, 8000, 22050), pinDef(2, 2, 16, 8000, 22050)})}));
    rescanAll();
    auto ps = pins(filters(devices()[0])[0]);
    ASSERT_EQ(ps.size(), 4u);
    EXPECT_EQ((std::vector<bool>{active(ps[0]), active(ps[1]), active(ps[2]), active(ps[3])}),
              (std::vector<bool>{true, false, true, false}));
}

TEST_F(Discovery, FallbackDeviceAndTheAllDevicesSetting)
{
    // The fallback looks for the first device with more than one filter or more than one pin. The
    // second device qualifies through its three pins, so the third, with its two filters, is not
    // reached.
    sim::addKsDevice(deviceDef("0001", {filterDef("one pin", {pinDef(1, 2)})}));
    sim::addKsDevice(deviceDef("0002", {filterDef("three pins", {pinDef(1, 2), pinDef(2, 2), pinDef(1, 1)})}));
    sim::addKsDevice(deviceDef("0003", {filterDef("x", {pinDef(1, 2)}), filterDef("y", {pinDef(2, 2)})}));
    rescanAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ((std::vector<bool>{active(list[0]), active(list[1]), active(list[2])}),
              (std::vector<bool>{false, true, false}));

    // The tree is built anew so that the flags of the first selection do not affect this one,
    // which runs with the all-devices setting on.
    enumerateAll();
    SelectActivePinsWith(1);
    list = devices();
    for (DeviceNode* d : list)
        EXPECT_TRUE(active(d));
}

TEST_F(Discovery, WithOnlySinglePinDevicesTheLastIsActive)
{
    sim::addKsDevice(deviceDef("0001", {filterDef("a", {pinDef(1, 2)})}));
    sim::addKsDevice(deviceDef("0002", {filterDef("b", {pinDef(1, 2)})}));
    rescanAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 2u);
    // Neither device has a second pin or filter, so the search finds no proper candidate and ends
    // with the last device it saw.
    EXPECT_FALSE(active(list[0]));
    EXPECT_TRUE(active(list[1]));
}

TEST_F(Discovery, StoredDeviceChoiceSuppressesTheFallback)
{
    sim::addKsDevice(deviceDef("0001", {filterDef("a", {pinDef(1, 2), pinDef(2, 2)})}));
    sim::addKsDevice(deviceDef("0002", {filterDef("b", {pinDef(1, 2)})}));
    rescanAll();
    uint32_t on = FlagActive;
    // A null filter and a null pin address the device's own key. The fallback would have picked
    // the first device, which has two pins, so the stored flag is what changes the result.
    WriteSettingValue(devices()[1], nullptr, nullptr, "Flags", &on);
    rescanAll();
    auto list = devices();
    EXPECT_FALSE(active(list[0]));
    EXPECT_TRUE(active(list[1]));
}

TEST_F(Discovery, QuirkLookupOfADeviceUsesItsServiceAndTheSystemVersion)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("legacy-pci");
    rescanAll();
    auto list = devices();
    ASSERT_EQ(list.size(), 2u);
    DriverQuirk usb = LookupDriverQuirks(list[0]);
    EXPECT_EQ(usb.InputLatencyAddition, 4);
    EXPECT_EQ(usb.OutputLatencyAddition, 2);
    DriverQuirk cmpci = LookupDriverQuirks(list[1]);
    EXPECT_EQ(cmpci.Mode, 0u);   // its row is searched only before 6.0
    // Only the version changes here, without a rescan. The look-up asks for it at each call, so
    // the same nodes now give the values for 5.1.
    sim::setWindowsVersion(5, 1, 2600);
    EXPECT_EQ(LookupDriverQuirks(list[1]).Mode, 2u);
    EXPECT_EQ(LookupDriverQuirks(list[0]).InputLatencyAddition, 5);
}

// ---------------------------------------------------------------------------
// Pin creation

TEST_F(Discovery, ThePreferredFormatIsTriedFirst)
{
    sim::addKsCatalogueDevice("tessaril");
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    PinNode* render = pins(f)[0];
    // Attempts are recorded across calls, so they are cleared before each creation whose attempts
    // are examined.
    sim::clearKsCreateAttempts();
    ASSERT_TRUE(createPin(f, render));
    auto attempts = sim::ksCreateAttempts();
    // The driver is first asked for its preferred format, and the pin is created with that. The
    // ladder is not needed when this succeeds.
    ASSERT_EQ(attempts.size(), 1u);
    // The size is made up of the 64-byte KSDATAFORMAT and the 40-byte extensible wave format. With
    // a plain WAVEFORMATEX of 18 bytes it would be 82, as in the PCM case of the next test.
    EXPECT_EQ(attempts[0].formatSize, 104u);
    EXPECT_EQ(attempts[0].formatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(attempts[0].channels, 2);
    EXPECT_EQ(attempts[0].rate, 44100u);
    // The 24 valid bits are carried in 32-bit containers, so the two fields differ on purpose.
    EXPECT_EQ(attempts[0].containerBits, 32);
    EXPECT_EQ(attempts[0].validBits, 24);
    EXPECT_EQ(attempts[0].access, 2u);   // FILE_WRITE_DATA
    EXPECT_EQ(attempts[0].interfaceId, 0u);
    EXPECT_EQ(render->LadderFormat, 0);
    EXPECT_EQ(render->CreateError, 0);
    // The helper closes the handle it receives, so a pin still open here would come from an
    // attempt whose handle was lost.
    EXPECT_EQ(sim::ksOpenPinCount(), 0u);

    PinNode* capture = pins(f)[1];
    sim::clearKsCreateAttempts();
    ASSERT_TRUE(createPin(f, capture));
    EXPECT_EQ(sim::ksCreateAttempts()[0].access, 1u);   // FILE_READ_DATA
}

TEST_F(Discovery, APinThatRefusesExtensibleFormatsGetsPcmAfterTheExtensibleSteps)
{
    sim::addKsCatalogueDevice("legacy-pci");
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    PinNode* render = pins(f)[0];
    ASSERT_EQ(render->Bits, 16u);
    sim::clearKsCreateAttempts();
    ASSERT_TRUE(createPin(f, render));
    auto attempts = sim::ksCreateAttempts();
    // After the proposal come eight extensible attempts: mask 3 and mask 0, each with a sample
    // size of 0 and then of one block, and the whole group twice. The tenth attempt is plain PCM,
    // which this driver accepts.
    struct Expected {
        WORD tag;
        ULONG formatSize;
        DWORD mask;
        WORD container;
        bool blockSampleSize;
    } expected[] = {
        {WAVE_FORMAT_EXTENSIBLE, 104, 3, 16, false},   // the driver's own proposal
        {WAVE_FORMAT_EXTENSIBLE, 104, 3, 16, false}, {WAVE_FORMAT_EXTENSIBLE, 104, 3, 16, true},
        {WAVE_FORMAT_EXTENSIBLE, 104, 0, 16, false}, {WAVE_FORMAT_EXTENSIBLE, 104, 0, 16, true},
        {WAVE_FORMAT_EXTENSIBLE, 104, 3, 16, false}, {WAVE_FORMAT_EXTENSIBLE, 104, 3, 16, true},
        {WAVE_FORMAT_EXTENSIBLE, 104, 0, 16, false}, {WAVE_FORMAT_EXTENSIBLE, 104, 0, 16, true},
        {WAVE_FORMAT_PCM, 82, 0, 16, false},
    };
    ASSERT_EQ(attempts.size(), std::size(expected));
    for (size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].formatTag, expected[i].tag) << i;
        EXPECT_EQ(attempts[i].formatSize, expected[i].formatSize) << i;
        // Plain PCM has no channel mask field, so the mask is compared for extensible formats
        // only.
        if (expected[i].tag == WAVE_FORMAT_EXTENSIBLE) {
            EXPECT_EQ(attempts[i].channelMask, expected[i].mask) << i;
        }
        EXPECT_EQ(attempts[i].containerBits, expected[i].container) << i;
        // One block is 2 channels of 16 bits, which makes 4 bytes.
        EXPECT_EQ(attempts[i].sampleSize, expected[i].blockSampleSize ? 4u : 0u) << i;
        EXPECT_EQ(attempts[i].channels, 2) << i;
        EXPECT_EQ(attempts[i].rate, 44100u) << i;
    }
    EXPECT_EQ(attempts.back().result, 0u);
    // LadderFormat tells which kind of format succeeded: 0 for extensible, as in the test before,
    // and 1 for PCM.
    EXPECT_EQ(render->LadderFormat, 1);
}

TEST_F(Discovery, EveryChannelCountRunsTheWholeLadder)
{
    sim::KsPinDef six = pinDef(2, 6, 24);
    // Without a proposal from the driver the first recorded attempt is the ladder's own, so the
    // indices below count ladder steps.
    six.intersection = false;
    six.accepts.channels = {5};   // nothing the ladder asks for
    sim::KsPinDef three = pinDef(2, 3, 24);
    three.intersection = false;
    three.accepts.channels = {5};
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {six, three})}));
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    auto ps = pins(f);
    ASSERT_EQ(ps.size(), 2u);

    sim::clearKsCreateAttempts();
    EXPECT_FALSE(createPin(f, ps[0]));
    auto attempts = sim::ksCreateAttempts();
    // The count falls only after all formats for it have failed. The last one tried is mono, and
    // then creation gives up.
    EXPECT_EQ(channelSequence(attempts), (std::vector<WORD>{6, 4, 2, 1}));
    EXPECT_NE(ps[0]->CreateError, 0);
    // With 6 channels: a full mask, then mask 3 after it failed.
    EXPECT_EQ(attempts[0].channelMask, 0x3Fu);
    // Index 2 is the first attempt with the reduced mask, because the full mask is tried twice,
    // once for each sample size.
    EXPECT_EQ(attempts[2].channelMask, 3u);
    EXPECT_EQ(attempts[2].sampleSize, 0u);
    // 24-bit pins also try 32-, 24- and 16-bit containers.
    EXPECT_EQ(attempts[0].containerBits, 32);
    EXPECT_EQ(attempts[0].validBits, 24);

    sim::clearKsCreateAttempts();
    EXPECT_FALSE(createPin(f, ps[1]));
    // From 3 channels the ladder goes straight to 1; two channels are not tried for such a pin.
    EXPECT_EQ(channelSequence(sim::ksCreateAttempts()), (std::vector<WORD>{3, 1}));
}

TEST_F(Discovery, ASixteenBitPinMakesTwoAttemptsPerFormat)
{
    sim::KsPinDef pin = pinDef(1, 2, 16);
    pin.intersection = false;
    pin.accepts.channels = {5};
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {pin})}));
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    sim::clearKsCreateAttempts();
    EXPECT_FALSE(createPin(f, pins(f)[0]));
    // Per channel count (2, then 1): four extensible and two PCM formats,
    // each with SampleSize 0 and nBlockAlign.
    auto attempts = sim::ksCreateAttempts();
    // Traced: 2 channel counts, times 6 formats, times 2 sample sizes gives 24. A pin with 24 bits
    // makes more attempts, because it goes through several container sizes.
    EXPECT_EQ(attempts.size(), 24u);
    for (auto& a : attempts)
        EXPECT_EQ(a.containerBits, 16);
}

TEST_F(Discovery, NoFreeInstanceEndsCreationWithoutTheLadder)
{
    sim::addKsCatalogueDevice("busy-usb");
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    PinNode* render = pins(f)[0];
    sim::clearKsCreateAttempts();
    EXPECT_FALSE(createPin(f, render));
    auto attempts = sim::ksCreateAttempts();
    // The one attempt is the driver's proposal. An instance that is taken stays taken whatever the
    // format, so trying others would only cost time.
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].result, 0x5AAu);
    // The error is kept on the pin, so that the caller can tell this case from a refused format
    // and leave out the rate ladder as well.
    EXPECT_EQ(render->CreateError, 0x5AA);
}

TEST_F(Discovery, ForcedSixteenBitAndWaveRtRequests)
{
    sim::KsPinDef pin = pinDef(1, 2, 24);
    pin.intersection = false;
    pin.accepts.channels = {5};
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {pin})}));
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    PinNode* p = pins(f)[0];
    // The flag is set on the pin after enumeration, and the helper copies it into StreamFlags.
    // Although the pin offers 24 bits, both the containers and the valid bits must then stay at
    // 16.
    p->Flags |= FlagForce16Bit;
    sim::clearKsCreateAttempts();
    EXPECT_FALSE(createPin(f, p));
    for (auto& a : sim::ksCreateAttempts()) {
        EXPECT_EQ(a.containerBits, 16);
        if (a.formatTag == WAVE_FORMAT_EXTENSIBLE) {
            EXPECT_EQ(a.validBits, 16);
        }
    }

    sim::addKsCatalogueDevice("hda-codec");
    // This rebuilds the tree, so the filter and pin used above are no longer valid. The codec was
    // added second and is therefore at index 1.
    enumerateAll();
    FilterNode* speakers = filters(devices()[1])[0];
    ASSERT_TRUE(speakers->Flags & FlagRtAudio);
    sim::clearKsCreateAttempts();
    ASSERT_TRUE(createPin(speakers, pins(speakers)[0]));
    // On a WaveRT filter the pin is requested through the looped streaming interface, number 1,
    // instead of standard streaming, number 0.
    EXPECT_EQ(sim::ksCreateAttempts()[0].interfaceId, 1u);
}

TEST_F(Discovery, APinThatFailsAt48000IsCreatedAtTheFirstLadderRateThatWorks)
{
    sim::KsPinDef pin = pinDef(1, 2, 16, 8000, 48000);
    // Both the proposal and the accepted rates are limited to 44100, so no format can succeed at
    // the stream's 48000 and the rate ladder is the only way to a pin.
    pin.intersectionRates = {44100};   // its driver proposes 44100 only
    pin.accepts.rates = {44100};
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {pin})}));
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    PinNode* p = pins(f)[0];
    p->PinFilter = f;
    StreamRate = 48000;
    ActiveRateRange = {8000, 48000};
    // The entry rate is taken from StreamRate, so the ladder must be started after the assignment
    // above. RateBookkeeping later goes back to this rate.
    StartLadderState();
    OpenFilterHandle(f);
    sim::clearKsCreateAttempts();
    // What opening does: the formats at the stream's rate, then each ladder rate.
    HANDLE handle = SelectPinFormat(p, f->FilterHandle);
    std::vector<uint32_t> rates;
    // The order of the conditions matters, because RateLadder changes StreamRate. It may run only
    // when there is no handle yet and the error is one that another rate could cure.
    while (handle == nullptr && p->CreateError != KsErrorNoSystemResources && RateLadder(p) != 0) {
        rates.push_back(StreamRate);
        handle = SelectPinFormat(p, f->FilterHandle);
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(rates, (std::vector<uint32_t>{44100}));
    // The pin was created at 44100, below the active maximum of 48000, so that maximum is lowered
    // and StreamRate returns to 48000.
    RateBookkeeping(p);
    EXPECT_EQ(p->MaxRate, 44100u);
    EXPECT_EQ(ActiveRateRange.Maximum, 44100u);
    EXPECT_EQ(StreamRate, 48000u);
    EXPECT_EQ(sim::ksCreateAttempts().back().rate, 44100u);
    CloseHandle(handle);
    CloseFilterHandle(f);
}

// A driver's preferred format with tens of thousands of channels of
// tens of thousands of bits: the block size is worked out without overflow
// (and cut to its 16 bits, as the field holds).
TEST_F(Discovery, APreferredFormatWithAbsurdChannelsAndBitsIsReadWithoutOverflow)
{
    sim::KsPinDef absurd = pinDef(1, 63993);
    absurd.intersectionBits = 63993;
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {absurd})}));
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    PinNode* p = pins(f)[0];
    OpenFilterHandle(f);
    p->PinFilter = f;
    EXPECT_EQ(QueryPreferredFormat(p), 104u);
    // The product of 63993 and 63993 is 4095104049, too large for a signed 32-bit value, hence the
    // 64-bit arithmetic. Divided by 8 it gives 511888006, and the low 16 bits that the field keeps
    // are 51846.
    EXPECT_EQ(p->ConnectRequest.Format.Format.nBlockAlign, static_cast<WORD>(uint64_t(63993) * 63993 / 8));
    CloseFilterHandle(f);
}

TEST_F(Discovery, APreferredFormatTooLargeOrWithoutRateCountsAsNone)
{
    // A result of 0 means that there is no usable proposal, and creation can go on with its own
    // ladder. The size limit matters because the answer is kept in the pin's connect request,
    // which has room for 104 bytes of format.
    sim::KsPinDef large = pinDef(1, 2);
    large.intersectionSize = 200;
    sim::KsPinDef zeroRate = pinDef(1, 2);
    // An answer with a rate of 0 is asked for again, but only a limited number of times. A hundred
    // such answers count as no format, while two are got over.
    zeroRate.intersectionZeroRateAnswers = 100;
    sim::KsPinDef lateRate = pinDef(1, 2);
    lateRate.intersectionZeroRateAnswers = 2;
    sim::KsPinDef overclaims = pinDef(1, 2);   // says FormatSize 4096 in 104 bytes
    overclaims.intersectionClaimedSize = 4096;
    sim::KsPinDef underclaims = pinDef(1, 2);  // says FormatSize 40: no wave format
    underclaims.intersectionClaimedSize = 40;
    sim::KsPinDef shortAnswer = pinDef(1, 2);  // 72 bytes: wave format cut short
    shortAnswer.intersectionSize = 72;
    sim::addKsDevice(deviceDef("0001", {filterDef("f", {large, zeroRate, lateRate, overclaims, underclaims,
                                                          shortAnswer})}));
    enumerateAll();
    FilterNode* f = filters(devices()[0])[0];
    auto ps = pins(f);
    ASSERT_EQ(ps.size(), 6u);
    OpenFilterHandle(f);
    // The query reads the handle through the pin's filter, so the filter must be open and linked
    // before the first call.
    for (PinNode* p : ps)
        p->PinFilter = f;
    EXPECT_EQ(QueryPreferredFormat(ps[0]), 0u);
    EXPECT_EQ(QueryPreferredFormat(ps[1]), 0u);
    EXPECT_EQ(QueryPreferredFormat(ps[2]), 104u);
    EXPECT_EQ(ps[2]->ConnectRequest.Format.Format.nSamplesPerSec, 44100u);
    // The block size is worked out from the format as 2 channels of 16 bits, which is 4 bytes.
    EXPECT_EQ(ps[2]->ConnectRequest.Format.Format.nBlockAlign, 4);
    // The size stated inside the answer is checked against the bytes received, and both must cover
    // a whole wave format. A claim that is too large, one that is too small and a truncated answer
    // are all refused.
    EXPECT_EQ(QueryPreferredFormat(ps[3]), 0u);
    EXPECT_EQ(QueryPreferredFormat(ps[4]), 0u);
    EXPECT_EQ(QueryPreferredFormat(ps[5]), 0u);
    CloseFilterHandle(f);
}
