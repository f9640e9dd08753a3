// The stand-in's SetupAPI device-interface sets, which the USB presence test
// and the driver's device enumeration stand on.
#include "sim/objects.h"
#include "sim_fixture.h"

#include <cstring>
#include <vector>

namespace {

const GUID kUsbClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kAudioClass = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The setup class belongs to the device and comes back in SP_DEVINFO_DATA::ClassGuid. The two
// above are interface classes, by which paths are listed; one device can have interfaces of
// several.
const GUID kSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

class SetupApi : public SimulatedMachine {
protected:
    void TearDown() override
    {
        // Both counts are taken before the base TearDown resets the machine, so each test must
        // destroy its sets and close its files itself.
        EXPECT_EQ(sim::openDeviceInfoSetCount(), 0u);
        EXPECT_EQ(sim::openHandleCount("file"), 0u);
        SimulatedMachine::TearDown();
    }

    // The paths listed for a class, with their SPINT flags.
    std::vector<std::pair<std::string, DWORD>> list(const GUID& cls, DWORD flags)
    {
        // Walks the set by index until the enumeration fails, fetching the path of each interface
        // on the way. Callers pass DIGCF_PRESENT or 0; the interface flag is added here.
        std::vector<std::pair<std::string, DWORD>> out;
        HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, flags | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data = {};
        // Has to be set before the first enumeration call, which refuses a structure of unknown
        // size.
        data.cbSize = sizeof(data);
        DWORD index = 0;
        for (; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data); ++index) {
            char buffer[512] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
            // The size of the fixed structure, not of the buffer; the real room for the path is
            // passed separately in the call below.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer), nullptr, nullptr));
            out.emplace_back(detail->DevicePath, data.Flags);
        }
        // Tells a list that simply ended from one cut short by an error. It is read before the
        // destroy call, which could change the last error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return out;
    }
};

TEST_F(SetupApi, ListsTheInterfacesOfTheAskedClassThatArePresent)
{
    DWORD usb = sim::addDevice("USB\\VID_4446&PID_0001\\1", kSetupClass);
    // The last argument makes this device absent from the start, while its interface can still be
    // registered.
    DWORD gone = sim::addDevice("USB\\VID_4446&PID_0002\\2", kSetupClass, false);
    sim::addDeviceInterface(usb, kUsbClass, "\\\\?\\usb#one");
    sim::addDeviceInterface(usb, kAudioClass, "\\\\?\\usb#one#audio");
    int removed = sim::addDeviceInterface(usb, kUsbClass, "\\\\?\\usb#removed");
    sim::setDeviceInterfaceRemoved(removed, true);
    sim::addDeviceInterface(gone, kUsbClass, "\\\\?\\usb#gone");

    using Listed = std::vector<std::pair<std::string, DWORD>>;
    // Of the three interfaces of this class, the removed one and the one on the absent device drop
    // out; the audio path is left out for its class.
    EXPECT_EQ(list(kUsbClass, DIGCF_PRESENT), (Listed{{"\\\\?\\usb#one", SPINT_ACTIVE}}));
    EXPECT_EQ(list(kAudioClass, DIGCF_PRESENT), (Listed{{"\\\\?\\usb#one#audio", SPINT_ACTIVE}}));
    // Without DIGCF_PRESENT all three come back in the order they were added. Only the removed
    // interface is flagged as such; the one on the absent device still reads SPINT_ACTIVE.
    EXPECT_EQ(list(kUsbClass, 0), (Listed{{"\\\\?\\usb#one", SPINT_ACTIVE},
                                          {"\\\\?\\usb#removed", SPINT_REMOVED},
                                          {"\\\\?\\usb#gone", SPINT_ACTIVE}}));
}

TEST_F(SetupApi, StructureSizesAreCheckedAsWindowsDoes)
{
    DWORD dev = sim::addDevice("USB\\X\\1", kSetupClass);
    sim::addDeviceInterface(dev, kUsbClass, "\\\\?\\usb#vid_4446&pid_0001#x");
    const size_t pathLength = std::strlen("\\\\?\\usb#vid_4446&pid_0001#x");
    HDEVINFO set = SetupDiGetClassDevsW(&kUsbClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVICE_INTERFACE_DATA data = {};
    for (DWORD cb : {0u, 16u, 36u}) {
        data.cbSize = cb;
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbClass, 0, &data)) << cb;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << cb;
    }
    for (DWORD cb : {static_cast<DWORD>(sizeof(data)), 28u}) {   // x86-64 and i686
        // The last accepted call also leaves data filled in for the detail queries that follow.
        data.cbSize = cb;
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbClass, 0, &data)) << cb;
    }

    // The size query: fixed part plus the path and its terminator.
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The path has 27 characters, so the wide form needs 4 + 28 * 2 = 60 bytes and the narrow form
    // 4 + 28 = 32.
    EXPECT_EQ(size, 4 + (pathLength + 1) * 2);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(size, 4 + pathLength + 1);

    std::vector<char> buffer(512);
    auto* wide = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    // 5 and 7 are the direct neighbours of the 6 accepted below. A wrong cbSize has its own error
    // code, distinct from that of a short buffer.
    for (DWORD cb : {4u, 5u, 7u}) {
        wide->cbSize = cb;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, wide, 512, nullptr, nullptr)) << cb;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER)) << cb;
    }
    wide->cbSize = 6;   // i686
    // The structure size is accepted now, so the call gets as far as the room for the path: 20
    // bytes against the 60 needed.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, wide, 20, &size, nullptr)) << "too small";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, wide, 512, nullptr, &device));
    EXPECT_EQ(sim::toUtf8(wide->DevicePath), "\\\\?\\usb#vid_4446&pid_0001#x");
    EXPECT_EQ(device.DevInst, dev);
    EXPECT_TRUE(device.ClassGuid == kSetupClass);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set)) << "destroyed already";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SetupApi, InterfacePathsOpenThroughTheirOpenerWhilePresent)
{
    DWORD dev = sim::addDevice("USB\\X\\1", kSetupClass);
    // The callback supplies the handle when the path is opened. An interface added without one can
    // be listed but not opened.
    int id = sim::addDeviceInterface(dev, kUsbClass, "\\\\?\\usb#vid_4446&pid_0001#x",
                                     [](DWORD, DWORD&) { return sim::makePlainDeviceFile(); });
    sim::addDeviceInterface(dev, kAudioClass, "\\\\?\\usb#no-opener");

    HANDLE h = CreateFileA("\\\\?\\USB#VID_4446&PID_0001#X", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "paths compare without regard to case";
    // Needed for the open file count that TearDown checks.
    EXPECT_TRUE(CloseHandle(h));

    h = CreateFileA("\\\\?\\usb#no-opener", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    sim::setDeviceInterfaceRemoved(id, true);
    h = CreateFileA("\\\\?\\usb#vid_4446&pid_0001#x", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // Puts the interface back, so that the next failure to open comes from the absent device
    // alone.
    sim::setDeviceInterfaceRemoved(id, false);
    sim::setDevicePresent(dev, false);
    h = CreateFileA("\\\\?\\usb#vid_4446&pid_0001#x", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

} // namespace
