// USB presence: the id list of the present, writable USB device interfaces.
#include "level_access/UsbPresence.h"
#include "sim/objects.h"
#include "sim_fixture.h"

namespace {

// The interface class the scan is expected to enumerate; addUsb registers its interfaces under it.
const GUID kUsbInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// A second interface class. An interface registered under it must stay out of the list even when
// its path carries matching ids.
const GUID kOtherInterfaceClass = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Fixture on the simulated machine. Each interface added through addUsb notes the access it was
// opened with and then either yields a plain file object or fails with the chosen error, so a test
// can check both the resulting list and how each path was tried.
class UsbPresence : public SimulatedMachine {
protected:
    // Adds a present device with one USB interface; `openError` 0 opens.
    int addUsb(const std::string& path, DWORD openError = 0, bool present = true)
    {
        // The counter goes up before use, so each device gets its own instance id (1, 2, ...) even
        // when two interface paths carry the same vendor and product.
        DWORD dev = sim::addDevice("USB\\DEVICE\\" + std::to_string(++devices), kUsbSetupClass, present);
        return sim::addDeviceInterface(dev, kUsbInterfaceClass, path,
                                       [this, openError](DWORD access, DWORD& error) -> std::shared_ptr<sim::FileObject> {
                                           // Noted before the error is decided, so refused opens
                                           // count as well.
                                           accesses.push_back(access);
                                           if (openError != 0) {
                                               error = openError;
                                               return nullptr;
                                           }
                                           return sim::makePlainDeviceFile();
                                       });
    }
    void TearDown() override
    {
        // Checked before the base class tears the machine down. It holds for the tests with
        // injected failures too: device information sets and file handles must be released on
        // those paths as well.
        EXPECT_EQ(sim::openDeviceInfoSetCount(), 0u);
        EXPECT_EQ(sim::openHandleCount("file"), 0u);
        SimulatedMachine::TearDown();
    }
    // The opens of interface paths (the call log has them with their path).
    static std::vector<std::string> opens()
    {
        std::vector<std::string> out;
        // The prefix keeps paths that begin with two backslashes. An open with an empty path is
        // therefore not in this list and has to be counted from the call log directly.
        for (auto& c : sim::callsOf("CreateFileW"))
            if (c.rfind("CreateFileW \\\\", 0) == 0)
                out.push_back(c);
        return out;
    }
    int devices = 0;
    std::vector<DWORD> accesses;   // the access each open asked for
};

TEST_F(UsbPresence, EntriesComeFromThePathInItsOwnLetterCase)
{
    const struct {
        const char* path;
        const char* entry;
    } cases[] = {
        {"\\\\?\\usb#vid_4446&pid_0001#tsl01#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "0x4446:0x0001"},
        {"\\\\?\\USB#VID_0E0F&PID_00AB#5&1C#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "0x0E0F:0x00AB"},
        {"\\\\?\\usb#Vid_abcd&Pid_Ef01#x", "0xabcd:0xEf01"},
        // Without "vid_" the four characters come from index 3 of the path.
        {"\\\\?\\usb#root_hub&pid_0002#1", "0x\\usb:0x0002"},
        // A range past the end is cut there.
        {"\\\\?\\usb#vid_1234&pid_12", "0x1234:0x12"},
    };
    for (auto& c : cases)
        addUsb(c.path);
    auto list = scanUsbDevices();
    ASSERT_EQ(list.size(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i], juce::String(cases[i].entry)) << cases[i].path;
}

TEST_F(UsbPresence, OnlyPresentInterfacesThatOpenForWritingAreListed)
{
    // These two are present but cannot be opened, so they are tried and left out. The next two and
    // the audio one must not be opened at all.
    addUsb("\\\\?\\usb#vid_4446&pid_0001#in-use", ERROR_SHARING_VIOLATION);
    addUsb("\\\\?\\usb#vid_4446&pid_0001#refused", ERROR_ACCESS_DENIED);
    addUsb("\\\\?\\usb#vid_4446&pid_0001#gone", 0, false);
    int removed = addUsb("\\\\?\\usb#vid_4446&pid_0001#removed");
    sim::setDeviceInterfaceRemoved(removed, true);
    DWORD audio = sim::addDevice("SWD\\AUDIO\\1", kUsbSetupClass);
    sim::addDeviceInterface(audio, kOtherInterfaceClass, "\\\\?\\swd#vid_4446&pid_0001#audio",
                            [](DWORD, DWORD&) { return sim::makePlainDeviceFile(); });
    addUsb("\\\\?\\usb#vid_0e0f&pid_0003#ok");
    addUsb("\\\\?\\usb#vid_0e0f&pid_0003#ok2");   // duplicates stay

    EXPECT_EQ(scanUsbDevices(), juce::StringArray({"0x0e0f:0x0003", "0x0e0f:0x0003"}));
    // Two refused opens and two successful ones.
    EXPECT_EQ(opens().size(), 4u) << "every present interface is tried";
    EXPECT_EQ(accesses, std::vector<DWORD>(4, GENERIC_WRITE)) << "opened for writing only";
    for (auto& open : opens())   // shared for writing, an existing device, no flags
        EXPECT_NE(open.find(" access=0x40000000 share=2 disposition=3 flags=0x0"), std::string::npos) << open;
    // Five paths above carry these ids, yet none was listed, so the device counts as absent.
    EXPECT_FALSE(isUsbDevicePresent("0x4446", "0x0001"));
}

TEST_F(UsbPresence, TargetsAreNormalisedAndMatchedByContainment)
{
    addUsb("\\\\?\\USB#VID_4446&PID_0001#TSL01");
    // The entry is "0x4446:0x0001". A product of "0x00" still matches because "0x4446:0x00" is a
    // part of it, and a missing "0x" makes no difference, but "0X" is not taken for that prefix.
    const struct {
        const char *vendor, *product;
        bool present;
    } cases[] = {
        {"0x4446", "0x0001", true},  {"4446", "0001", true},     {"0x4446", "0001", true},
        {"0X4446", "0x0001", false}, {"0x4446", "0x00", true},   {"0x4447", "0x0001", false},
        {"0x4446", "0x0002", false}, {"", "", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(isUsbDevicePresent(c.vendor, c.product), c.present) << c.vendor << ":" << c.product;
}

TEST_F(UsbPresence, TheSimulatedInterfaceIsFoundUntilUnplugged)
{
    // Installed so that one entry remains after the unplugging; an empty list would not show that
    // only the right device went.
    sim::installOtherAudioDevice();
    sim::installTessaril();
    EXPECT_TRUE(isUsbDevicePresent("0x4446", "0x0001"));
    sim::unplugTessaril();
    EXPECT_FALSE(isUsbDevicePresent("0x4446", "0x0001"));
    EXPECT_EQ(scanUsbDevices().size(), 1) << "the unrelated device stays";
    sim::plugTessaril();
    EXPECT_TRUE(isUsbDevicePresent("4446", "0001"));
    // The interface is still plugged in here; the failing open alone makes it count as absent.
    sim::setTessarilUsbOpenError(ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(isUsbDevicePresent("4446", "0001"));
}

TEST_F(UsbPresence, AnInterfaceWhoseDetailCannotBeHadIsSkipped)
{
    addUsb("\\\\?\\usb#vid_1111&pid_0001#a");
    addUsb("\\\\?\\usb#vid_2222&pid_0002#b");
    addUsb("\\\\?\\usb#vid_3333&pid_0003#c");
    // The size query of the first fails (the size stays 0); the buffer of
    // the second cannot be allocated.
    sim::injectFailure("SetupDiGetDeviceInterfaceDetailW", ERROR_INVALID_PARAMETER);
    // The first interface must not get as far as allocating. If it did, it would use up this
    // failure, and the second one would be listed.
    sim::injectFailure("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(scanUsbDevices(), juce::StringArray({"0x3333:0x0003"}));
    EXPECT_EQ(opens().size(), 1u);
}

TEST_F(UsbPresence, AFailedDetailReadLeavesAnEmptyPathThatDoesNotOpen)
{
    addUsb("\\\\?\\usb#vid_4446&pid_0001#a");
    // The 1 lets one call pass: the size query succeeds and the following call, which reads the
    // path, fails.
    sim::injectFailure("SetupDiGetDeviceInterfaceDetailW", ERROR_INVALID_USER_BUFFER, 1);
    EXPECT_TRUE(scanUsbDevices().isEmpty());
    EXPECT_EQ(sim::callsOf("CreateFileW").size(), 1u) << "the empty path was tried";
}

TEST_F(UsbPresence, NoDeviceInformationSetMeansNoDevices)
{
    addUsb("\\\\?\\usb#vid_4446&pid_0001#a");
    sim::injectFailure("SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(scanUsbDevices().isEmpty());
    // The injected failure was used up by the scan above. This call finds the device, so the
    // earlier empty result was not kept.
    EXPECT_TRUE(isUsbDevicePresent("0x4446", "0x0001"));
}

} // namespace
