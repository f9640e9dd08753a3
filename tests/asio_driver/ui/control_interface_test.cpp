// The private control interface, called through its method table as a
// configuration tool in the host's process calls it.
#include "streaming/pins.h"
#include "registry_helpers.h"
#include "tree_builder.h"
#include "ui_fixture.h"

#include "sim/critical_sections.h"
#include "sim/ks_devices.h"
#include "sim/objects.h"

#include <atomic>
#include <string>
#include <thread>

using namespace lumbrel;
using lumbrel_test::UiTest;

namespace {

constexpr uint32_t Ok = ControlSuccess;
constexpr uint32_t NoNode = ControlErrorNoNode;
constexpr uint32_t Bad = ControlErrorBadArgument;

// The fixture holds one reference to the control object for the length of a test: SetUp gets it
// from DriverClassFactory's QueryInterface and TearDown gives it back. A test that touches the
// reference count has to leave it at 1 for that release.
class ControlTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        void* object = nullptr;
        ASSERT_EQ(S_OK, QueryInterface(&DriverClassFactory, ControlIid, &object));
        client = static_cast<IDriverControl*>(object);
    }
    void TearDown() override
    {
        // The reference goes back before the base fixture takes its own state down, so no call
        // through the method table follows UiTest::TearDown.
        client->Release();
        UiTest::TearDown();
    }

    // One device ("USB" enumerator) with one filter and a render and a
    // capture pin.
    DeviceNode* buildTree()
    {
        // The fields are pin id, channels and dataflow. Clients address pins by their place in the
        // filter's list and not by id, so the capture pin with id 3 is pin index 1, and index 2 is
        // the first one past the end.
        const lumbrel_test::PinDef pins[] = {{0, 2, 1}, {3, 2, 2}};
        auto built = lumbrel_test::buildDevice(nullptr, 0x1234ABCD, "\\\\?\\usb#vid_4446#global", pins, 2);
        DeviceNode* d = built.device;
        // The name is written at the address PoolTopString gives and committed afterwards. Keep
        // the three steps together, with no other pool allocation between them.
        d->Name = PoolTopString();
        std::strcpy(d->Name, "Corvane TESSARIL");
        CommitPoolString(d->Name);
        // Four bytes take in the terminating null, so the field read as one little-endian number
        // is 0x00425355: 'U' 0x55, 'S' 0x53, 'B' 0x42, then 0. Device property 6 is checked
        // against that number.
        std::memcpy(d->EnumeratorName, "USB", 4);
        d->DevInfoData.DevInst = 77;
        return d;
    }

    // Settings written on behalf of a host live under its HostId in eight hex digits; those of a
    // configuration tool live under "Defaults". Both paths leave out the registry root, which
    // sim::failRegistryKey needs in front.
    std::string hostKey() const { return lumbrel_test::settingsRoot() + "\\" + lumbrel_test::hex8(HostId); }
    std::string defaultsKey() const { return lumbrel_test::settingsRoot() + "\\Defaults"; }

    IDriverControl* client = nullptr;
};

std::atomic<int> callbackCalls{0};
// How many more times countingCallback answers 1, which asks the rescan for another pass. A test
// that sets 1 sees two calls: the first answers 1 and uses it up, the second answers 0 and ends
// the rescan.
std::atomic<int> callbackAnswers{0};
// While this is set, the callback calls back into the interface and leaves the two results in
// nestedRescan and nestedGet. Null turns those nested calls off.
IDriverControl* callbackClient = nullptr;
uint32_t nestedRescan = 0;
uint32_t nestedGet = 0;

uint32_t LUMBREL_CDECL countingCallback(void* context)
{
    ++callbackCalls;
    // The context has to arrive as it was registered, so tests using this callback must register
    // &callbackCalls with it.
    EXPECT_EQ(&callbackCalls, context);
    if (callbackClient != nullptr) {
        nestedRescan = callbackClient->rescanDevices();
        uint32_t flags = 0;
        nestedGet = callbackClient->getDeviceProperty(0, 0, &flags, sizeof flags);
    }
    if (callbackAnswers > 0) {
        --callbackAnswers;
        return 1;
    }
    return 0;
}

} // namespace

// Runs a table of argument sets through the three getters and, where one is refused, through the
// matching setter. The two builds differ in two ways: for a wrong size together with a wrong
// device the 32-bit build reports the size and the 64-bit build the missing node, and a text, read
// as an address, fits in 4 bytes only in the 32-bit build.
TEST_F(ControlTest, TheArgumentsAreCheckedInTheFlavoursOrder)
{
    buildTree();
    struct Case {
        const char* name;
        int level;   // 0 device, 1 filter, 2 pin
        uint32_t property;
        uint32_t filter, pin, device;
        bool nullValue;
        uint32_t size;
        uint32_t result32, result64;
    };
    // The tree has one device, one filter and two pins, so device 1, filter 1 and pin 2 are the
    // nearest indexes that must fail. Likewise the refused properties 14, 4 and 6 come right after
    // the last valid ones: 13 for a device, 3 for a filter and 5 for a pin.
    const Case cases[] = {
        {"size 2, wrong device", 0, 0, 0, 0, 5, false, 2, Bad, NoNode},
        {"size 2", 0, 0, 0, 0, 0, false, 2, Bad, Bad},
        {"wrong device", 0, 0, 0, 0, 1, false, 4, NoNode, NoNode},
        {"device property 14", 0, 14, 0, 0, 0, false, 4, Bad, Bad},
        {"property 14, null value", 0, 14, 0, 0, 0, true, 4, Bad, Bad},
        {"null value", 0, 0, 0, 0, 0, true, 4, Bad, Bad},
        {"text in 4 bytes", 0, 1, 0, 0, 0, false, 4, Ok, Bad},
        {"text in 8 bytes", 0, 1, 0, 0, 0, false, 8, Ok, Ok},
        {"device property 13", 0, 13, 0, 0, 0, false, 4, Ok, Ok},
        {"filter index past the end", 1, 0, 1, 0, 0, false, 4, NoNode, NoNode},
        {"filter property 4", 1, 4, 0, 0, 0, false, 4, Bad, Bad},
        {"filter detail in 4 bytes", 1, 2, 0, 0, 0, false, 4, Ok, Bad},
        {"pin index past the end", 2, 0, 0, 2, 0, false, 4, NoNode, NoNode},
        {"pin property 6", 2, 6, 0, 0, 0, false, 4, Bad, Bad},
        {"pin property 5", 2, 5, 0, 0, 0, false, 4, Ok, Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[16];
        std::memset(buffer, 0xAB, sizeof buffer);
        void* value = c.nullValue ? nullptr : buffer;
        uint32_t result = c.level == 0 ? client->getDeviceProperty(c.property, c.device, value, c.size)
                          : c.level == 1
                              ? client->getFilterProperty(c.property, c.device, c.filter, value, c.size)
                              : client->getPinProperty(c.property, c.device, c.filter, c.pin, value, c.size);
#if LUMBREL_FLAVOUR_64
        EXPECT_EQ(c.result64, result);
#else
        EXPECT_EQ(c.result32, result);
#endif
        // Accepted reads are not repeated as writes, because the answers differ there: a text can
        // be read but a set of it is refused, and an accepted set would change the tree for the
        // cases that follow.
        if (result != Ok) {
            for (uint8_t b : buffer)
                EXPECT_EQ(0xAB, b);   // a failed check changes nothing
            // The same arguments to a set give the same answer.
            uint32_t set = c.level == 0 ? client->setDeviceProperty(c.property, c.device, value, c.size)
                           : c.level == 1
                               ? client->setFilterProperty(c.property, c.device, c.filter, value, c.size)
                               : client->setPinProperty(c.property, c.device, c.filter, c.pin, value, c.size);
            EXPECT_EQ(result, set);
        }
    }
    // Resetting the pool to its start drops the tree, so even device 0, valid in the cases above,
    // is no longer found.
    PoolReset(PoolStart());
    uint32_t value = 0;
    EXPECT_EQ(NoNode, client->getDeviceProperty(0, 0, &value, sizeof value));   // an empty tree
}

// Every property that is not a text, each field with a value of its own, so
// that two fields read through each other's index show.
TEST_F(ControlTest, PropertiesReadTheNodesFields)
{
    // The fields are set straight in the nodes, while a read first reloads what is stored. The
    // expectations therefore hold only as long as nothing is stored for this device.
    DeviceNode* d = buildTree();
    d->Flags = FlagActive | FlagForce16Bit;
    d->KernelBuffers = 3;
    d->BufferPosition = 7;
    d->LtcyIn = 21;
    d->LtcyOut = 33;
    d->BufferSize = 384;
    FilterNode* f = FirstFilter(d);
    f->Flags = FlagActive | FlagRtNotify;
    f->TopologyKinds = TopologyHasAdc | TopologyHasDac;
    PinNode* p = FirstPin(f);
    p->Flags = FlagActive | FlagHalfBuffers;
    p->Bits = 24;
    p->MinRate = 8000;
    p->MaxRate = 96000;
    // Level 0 is a device, 1 a filter and 2 a pin. Device properties 1 to 5 and filter properties
    // 1 and 2 are left out because they are texts, which the next test covers.
    const struct {
        int level;
        uint32_t property;
        uint32_t value;
    } cases[] = {
        {0, 0, FlagActive | FlagForce16Bit},
        {0, 6, 0x00425355},   // "USB" held in the field itself
        {0, 7, 3},
        {0, 8, 7},            // BufferPosition
        {0, 9, 21},           // LtcyIn
        {0, 10, 33},          // LtcyOut
        {0, 11, 384},
        {0, 12, 0x1234ABCD},
        {0, 13, 77},
        {1, 0, FlagActive | FlagRtNotify},
        {1, 3, TopologyHasAdc | TopologyHasDac},
        {2, 0, FlagActive | FlagHalfBuffers},
        {2, 1, 1},            // dataflow of the first pin
        {2, 2, 2},            // channels
        {2, 3, 24},           // bits
        {2, 4, 8000},         // minimum rate
        {2, 5, 96000},        // maximum rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.property));
        // Starting from 0 makes a getter that reports success without writing show up, since the
        // table expects no plain 0.
        uint32_t value = 0;
        uint32_t result = c.level == 0   ? client->getDeviceProperty(c.property, 0, &value, 4)
                          : c.level == 1 ? client->getFilterProperty(c.property, 0, 0, &value, 4)
                                         : client->getPinProperty(c.property, 0, 0, 0, &value, 4);
        EXPECT_EQ(Ok, result);
        EXPECT_EQ(c.value, value);
    }
}

TEST_F(ControlTest, TextPropertiesReadAsTheTextsAddressAndCannotBeWritten)
{
    DeviceNode* d = buildTree();
    uint8_t buffer[16];
    std::memset(buffer, 0xAB, sizeof buffer);
    // The buffer is larger than an address on purpose: the byte right after the address must keep
    // its 0xAB, which shows that the getter writes the width of the property and not the size it
    // was given.
    ASSERT_EQ(Ok, client->getDeviceProperty(1, 0, buffer, sizeof buffer));
    const uintptr_t address = reinterpret_cast<uintptr_t>(d->Name);
#if LUMBREL_FLAVOUR_64
    uint64_t read = 0;
    std::memcpy(&read, buffer, 8);
    EXPECT_EQ(static_cast<uint64_t>(address), read);
    EXPECT_EQ(0xAB, buffer[8]);
#else
    uint32_t read = 0;
    std::memcpy(&read, buffer, 4);
    EXPECT_EQ(static_cast<uint32_t>(address), read);   // the 32-bit build moves 4 bytes
    EXPECT_EQ(0xAB, buffer[4]);
#endif

    // The driver keeps reading its texts, so no client address may land in
    // a node.
    char text[] = "client's text";
    // The setter is handed the address of this pointer with the pointer's own size, 4 or 8 bytes.
    // That size is right for the build, so the refusals below come from the property being a text
    // and not from the size check.
    char* pointer = text;
    for (uint32_t property = 1; property <= 5; ++property)
        EXPECT_EQ(Bad, client->setDeviceProperty(property, 0, &pointer, sizeof pointer)) << property;
    for (uint32_t property = 1; property <= 2; ++property)
        EXPECT_EQ(Bad, client->setFilterProperty(property, 0, 0, &pointer, sizeof pointer)) << property;
    EXPECT_STREQ("Corvane TESSARIL", d->Name);
    EXPECT_STREQ("\\\\?\\usb#vid_4446#global", FirstFilter(d)->InterfaceDetail->DevicePath);
}

// Follows stored values both ways: a set goes to the node and to the registry, and a get brings
// back what the registry holds by then. SysHandle decides which key is used.
TEST_F(ControlTest, WritesLandInTheHostProgramsKeyOrInDefaultsForAConfigurationTool)
{
    DeviceNode* d = buildTree();
    const std::string deviceKey = "\\" + lumbrel_test::hex8(d->DeviceId);
    uint32_t size = 512;
    ASSERT_EQ(Ok, client->setDeviceProperty(11, 0, &size, sizeof size));
    EXPECT_EQ(512u, d->BufferSize);
    EXPECT_EQ(512u, lumbrel_test::getDword(hostKey() + deviceKey, "BufferSize").value_or(0));
    EXPECT_FALSE(lumbrel_test::getDword(defaultsKey() + deviceKey, "BufferSize").has_value());
    uint32_t read = 0;
    ASSERT_EQ(Ok, client->getDeviceProperty(11, 0, &read, sizeof read));
    EXPECT_EQ(512u, read);

    // A read reloads the stored values first: what another program stored
    // since comes back, and for a pin, the opening bits are merged away.
    lumbrel_test::putDword(hostKey() + deviceKey, "BufferSize", 768);
    ASSERT_EQ(Ok, client->getDeviceProperty(11, 0, &read, sizeof read));
    EXPECT_EQ(768u, read);
    EXPECT_EQ(768u, d->BufferSize);
    PinNode* p = FirstPin(FirstFilter(d));
    // A pin's values lie three levels below the host's key: device id, hash of the filter's
    // interface path, then the pin. The last part is 0 for the first pin, whose index and pin id
    // are both 0.
    const std::string pinKey = hostKey() + deviceKey + "\\"
                               + lumbrel_test::hex8(HashName(FirstFilter(d)->InterfaceDetail->DevicePath)) + "\\"
                               + lumbrel_test::hex8(0);
    lumbrel_test::putDword(pinKey, "Flags", FlagActive);
    // The node says opened and not active, the registry says active. The read must give FlagActive
    // alone, so the stored flags replace the node's on this path; a set, by contrast, keeps
    // FlagOpened.
    p->Flags = FlagOpened;
    ASSERT_EQ(Ok, client->getPinProperty(0, 0, 0, 0, &read, sizeof read));
    EXPECT_EQ(FlagActive, read & (FlagActive | FlagOpened));

    // With this marker in SysHandle the process counts as a configuration tool, so the same kind
    // of set now lands under "Defaults". It is put back to null at the end, or later writes would
    // go there too.
    SysHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(ConfigToolMarker));
    uint32_t latency = 64;
    ASSERT_EQ(Ok, client->setDeviceProperty(10, 0, &latency, sizeof latency));
    EXPECT_EQ(64u, lumbrel_test::getDword(defaultsKey() + deviceKey, "LtcyOut").value_or(0));
    // Either a stored 0 or no value passes here, since the earlier set already wrote to this
    // device's key. What must not turn up is the 64.
    EXPECT_EQ(0u, lumbrel_test::getDword(hostKey() + deviceKey, "LtcyOut").value_or(0));
    SysHandle = nullptr;
}

TEST_F(ControlTest, ASetThatCannotBeStoredStillChangesTheNodeAndSucceeds)
{
    DeviceNode* d = buildTree();
    const std::string deviceKey = hostKey() + "\\" + lumbrel_test::hex8(d->DeviceId);
    // The failure is set on the host's key, above the device and pin keys, so both sets below meet
    // it. Neither may report it to the client.
    sim::failRegistryKey("HKEY_CURRENT_USER\\" + hostKey(), ERROR_ACCESS_DENIED);
    uint32_t size = 640;
    EXPECT_EQ(Ok, client->setDeviceProperty(11, 0, &size, sizeof size));
    EXPECT_EQ(640u, d->BufferSize);
    uint32_t flags = FlagActive;
    EXPECT_EQ(Ok, client->setPinProperty(0, 0, 0, 0, &flags, sizeof flags));
    EXPECT_EQ(FlagActive, FirstPin(FirstFilter(d))->Flags & FlagActive);
    // The failure has to be lifted before the lookup. Otherwise the lookup itself could fail, and
    // a missing value would prove nothing about the set.
    sim::clearRegistryKeyFailures();
    EXPECT_FALSE(lumbrel_test::getDword(deviceKey, "BufferSize").has_value());
}

TEST_F(ControlTest, AFlagsWriteIsStoredWithoutTheDriversOwnBitsAndKeepsTheOpeningBits)
{
    DeviceNode* d = buildTree();
    PinNode* p = FirstPin(FirstFilter(d));
    p->Flags = FlagOpened | FlagInstanceFree;   // the pin is open
    // Mixes bits with three fates. FlagActive, FlagRtNotify and FlagForce16Bit reach both the node
    // and the registry, FlagRtAudio reaches the node but is not stored, and FlagOpenFailed reaches
    // neither. FlagOpened, which the client did not send, stays in the node, while
    // FlagInstanceFree is gone from it.
    const uint32_t written = FlagActive | FlagRtNotify | FlagForce16Bit | FlagOpenFailed | FlagRtAudio;
    uint32_t value = written;
    ASSERT_EQ(Ok, client->setPinProperty(0, 0, 0, 0, &value, sizeof value));
    EXPECT_EQ(FlagActive | FlagRtNotify | FlagForce16Bit | FlagRtAudio | FlagOpened, p->Flags);
    const std::string pinKey = hostKey() + "\\" + lumbrel_test::hex8(d->DeviceId) + "\\"
                               + lumbrel_test::hex8(HashName(FirstFilter(d)->InterfaceDetail->DevicePath)) + "\\"
                               + lumbrel_test::hex8(0);
    EXPECT_EQ(FlagActive | FlagRtNotify | FlagForce16Bit, lumbrel_test::getDword(pinKey, "Flags").value_or(0));

    // A node value that is not stored changes the node only.
    uint32_t channels = 8;
    // Forgets the registry writes of the flags set above, so that the count below belongs to the
    // channel set alone.
    sim::clearCalls();
    ASSERT_EQ(Ok, client->setPinProperty(2, 0, 0, 0, &channels, sizeof channels));
    EXPECT_EQ(8u, p->Channels);
    EXPECT_EQ(1u, sim::callsOf("RegSetValueExA").size());   // only "Flags", as for every save
}

TEST_F(ControlTest, RescanIsRefusedWhileBuffersExistAndInsideACallback)
{
    EXPECT_EQ(ControlInterfaceVersion, client->getInterfaceVersion());
    // Both states have buffers that rely on the open pins, so a rescan must answer busy instead of
    // rebuilding the tree beneath them.
    for (uint32_t state : {DriverBuffersCreated, DriverRunning}) {
        DriverState = state;
        EXPECT_EQ(ControlErrorBusy, client->rescanDevices()) << state;
    }
    DriverState = DriverClosed;
    EXPECT_FALSE(GlobalInitDone());
    EXPECT_EQ(Ok, client->rescanDevices());   // the first rescan is the driver-wide set-up
    EXPECT_TRUE(GlobalInitDone());

    callbackCalls = 0;
    callbackClient = client;
    client->setNotificationCallback(countingCallback, &callbackCalls);
    EXPECT_EQ(Ok, client->rescanDevices());
    // One call is enough because callbackAnswers is 0 here: the callback answers 0 and the rescan
    // does not go round again.
    EXPECT_EQ(1, callbackCalls.load());
    EXPECT_EQ(ControlErrorInCallback, nestedRescan);
    // No device was added, so NoNode means the nested read got as far as looking for device 0 in
    // an empty tree. The nested rescan was turned away before that with its own code.
    EXPECT_EQ(NoNode, nestedGet);   // the lock is re-entrant: the callback may read properties
    callbackClient = nullptr;
    client->setNotificationCallback(nullptr, nullptr);
}

TEST_F(ControlTest, ARescanAtStateOneFirstClosesThePinsAndEmptiesTheChannelLists)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("pardolin");
    DriverGlobalInit();
    // In this state pins may be open but no buffers exist, so the rescan is allowed and has to
    // clean up by itself.
    DriverState = DriverInitialised;
    // The pins a host's init opened.
    OpenAllPins();
    BuildChannelLists();
    // Without open pins and a filled list to begin with, the zeros expected after the rescan would
    // hold even if it closed nothing.
    ASSERT_NE(0u, PinList.Count);
    ASSERT_NE(0u, sim::ksOpenPinCount());
    const size_t files = sim::openHandleCount("file");
    EXPECT_EQ(Ok, client->rescanDevices());
    EXPECT_EQ(0u, sim::ksOpenPinCount());   // closed before the tree they live in was rebuilt
    EXPECT_GT(files, sim::openHandleCount("file"));
    EXPECT_EQ(0u, PinList.Count);
    EXPECT_EQ(0u, InputChannelCount);
    EXPECT_EQ(0u, OutputChannelCount);
    EXPECT_EQ(0u, StandardRenderCount);
    EXPECT_NE(nullptr, FirstDeviceNode());
    DriverState = DriverClosed;
}

// The state has to be looked at twice, before and after taking the lock. This test makes it change
// between the two looks, so the refusal can only come from the second.
TEST_F(ControlTest, ARescanWaitingForTheLockWhileTheHostCreatesBuffersIsRefused)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("pardolin");
    DriverGlobalInit();
    DriverState = DriverInitialised;
    PinNode* listed = FirstPin(FirstFilter(FirstDeviceNode()));
    // The list is filled by hand, without opening anything. One pin and two output channels serve
    // as marks: a rescan that emptied the lists before its second look at the state would wipe
    // them.
    PinList.Pins[0] = listed;
    PinList.Count = 1;
    OutputChannelCount = 2;

    // The rescan passes its first look at the state and waits for the lock,
    // which the host holds while it creates its buffers.
    EnterGlobalLock();
    uint32_t result = 0xFFFFFFFF;
    std::thread rescanning([&] { result = client->rescanDevices(); });
    // Once a thread is waiting on the lock, the rescan has got past its first look. Changing the
    // state any earlier could let that first look refuse it, and the second would go untested.
    ASSERT_TRUE(sim::waitForCriticalSectionWaiters(&lumbrel::GlobalLock, 1, 60000));
    DriverState = DriverBuffersCreated;
    // DriverGlobalInit has already enumerated, so its calls are dropped. This happens while the
    // lock is still held, so no enumeration by the waiting rescan could be dropped with them.
    sim::clearCalls();
    LeaveGlobalLock();
    // The other thread writes result, a plain variable, so it may be read only after the join.
    rescanning.join();

    EXPECT_EQ(ControlErrorBusy, result);
    EXPECT_TRUE(sim::callsOf("SetupDiGetClassDevsA").empty());   // the tree was not rebuilt
    EXPECT_EQ(1u, PinList.Count);
    EXPECT_EQ(listed, PinList.Pins[0]);
    EXPECT_EQ(2u, OutputChannelCount);
    DriverState = DriverClosed;
    PinList.Count = 0;
    OutputChannelCount = 0;
}

TEST_F(ControlTest, ACallbackAskingForMoreRescansAgainAndRescansKeepStoredValues)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("pardolin");
    DriverGlobalInit();
    callbackClient = nullptr;
    callbackCalls = 0;
    callbackAnswers = 1;
    // Registering hands back the callback it replaces: the default one the first time, then the
    // one just set.
    EXPECT_EQ(DefaultNotificationCallback, client->setNotificationCallback(countingCallback, &callbackCalls));
    EXPECT_EQ(countingCallback, client->setNotificationCallback(countingCallback, &callbackCalls));
    // The set-up enumerated once already. From here, two enumerations mean two passes of one
    // rescan, one for each callback call.
    sim::clearCalls();
    EXPECT_EQ(Ok, client->rescanDevices());
    EXPECT_EQ(2, callbackCalls.load());
    EXPECT_EQ(2u, sim::callsOf("SetupDiGetClassDevsA").size());

    // A stored value survives the rescan; a node-only one does not.
    uint32_t size = 1024, channels = 6;
    ASSERT_EQ(Ok, client->setDeviceProperty(11, 0, &size, sizeof size));
    ASSERT_EQ(Ok, client->setPinProperty(2, 0, 0, 0, &channels, sizeof channels));
    // The single extra answer is used up by now, so this rescan makes one pass. The nodes are
    // built anew: the buffer size of 1024 comes back from the registry, while the 6 channels give
    // way to the device's own 2.
    ASSERT_EQ(Ok, client->rescanDevices());
    uint32_t read = 0;
    ASSERT_EQ(Ok, client->getDeviceProperty(11, 0, &read, sizeof read));
    EXPECT_EQ(1024u, read);
    ASSERT_EQ(Ok, client->getPinProperty(2, 0, 0, 0, &read, sizeof read));
    EXPECT_EQ(2u, read);
    EXPECT_EQ(countingCallback, client->setNotificationCallback(nullptr, nullptr));
    EXPECT_EQ(DefaultNotificationCallback, NotificationCallback);
}

namespace {
HANDLE callbackEntered = nullptr;
HANDLE callbackMayLeave = nullptr;
// Tells the test that the callback is running and then holds the rescan inside it until the test
// lets go, so the overlap does not depend on timing.
uint32_t LUMBREL_CDECL blockingCallback(void*)
{
    SetEvent(callbackEntered);
    WaitForSingleObject(callbackMayLeave, INFINITE);
    return 0;
}
} // namespace

TEST_F(ControlTest, ARescanFromAnotherThreadWhileACallbackRunsIsRefused)
{
    DriverGlobalInit();
    // Both events reset themselves and start unsignalled, so one SetEvent lets one wait through.
    callbackEntered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    callbackMayLeave = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    client->setNotificationCallback(blockingCallback, nullptr);
    uint32_t first = 0xFFFFFFFF;
    std::thread rescanning([&] { first = client->rescanDevices(); });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(callbackEntered, 60000));
    // This must answer at once. The callback is released only by the next statement, so a call
    // that waited for the first rescan to finish would hang the test.
    EXPECT_EQ(ControlErrorInCallback, client->rescanDevices());
    SetEvent(callbackMayLeave);
    rescanning.join();
    EXPECT_EQ(Ok, first);
    // The callback is taken out before its events are closed, so that a later rescan cannot reach
    // closed handles through it.
    client->setNotificationCallback(nullptr, nullptr);
    CloseHandle(callbackEntered);
    CloseHandle(callbackMayLeave);
}

TEST_F(ControlTest, WhileAClientHoldsTheObjectTheTrayHearsNothing)
{
    lumbrel_test::ConfigPatch patch;
    // The option allows the tray, so the refusals that follow come from the client's reference and
    // not from the configuration.
    patch.set(OemConfigBlock.OptionFlags, OemConfigBlock.OptionFlags | OemFlagTrayAllowed);
    EXPECT_FALSE(TrayNotificationsAllowed());
    // A further reference taken and given back leaves the count at 1, and the fixture's own
    // reference is enough to keep the tray quiet.
    client->AddRef();
    client->Release();
    EXPECT_FALSE(TrayNotificationsAllowed());
    // The count is set directly instead of through client->Release(), since the fixture still uses
    // client in TearDown.
    DriverControl.RefCount = 0;
    EXPECT_TRUE(TrayNotificationsAllowed());
    DriverControl.RefCount = 1;   // for TearDown's release
}
