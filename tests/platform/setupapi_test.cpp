// Conformance of SetupAPI device information sets on a class without
// devices: builds against the stand-in (an empty simulated machine) and
// against Windows (run under Wine). The USB presence test and the driver's
// enumeration rest on these answers.
#include "platform/winapi.h"

#ifndef _WIN32
#include "sim/machine.h"
#endif

#include <gtest/gtest.h>

namespace {

// An invented class id, so that no device is found under it on a real system either.
const GUID kNoSuchClass = {0x1234ABCD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class SetupApiSets : public ::testing::Test {
protected:
#ifndef _WIN32
    // The simulated machine is emptied around each test; on Windows the fixture has nothing to
    // prepare.
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
#endif
};

} // namespace

TEST_F(SetupApiSets, AnEmptyClassGivesASetWithNoMembers)
{
    // A class without devices still yields a valid set that must be destroyed; its emptiness shows
    // only when it is enumerated.
    HDEVINFO set = SetupDiGetClassDevsW(&kNoSuchClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);

    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kNoSuchClass, 0, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // None of these is the structure's size. The set is empty, so getting ERROR_INVALID_PARAMETER
    // and not ERROR_NO_MORE_ITEMS shows that cbSize is checked before any member is looked for.
    for (DWORD cb : {0u, 16u, 36u}) {
        data.cbSize = cb;
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kNoSuchClass, 0, &data)) << cb;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << cb;
    }

    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // The same order of checks holds here, but this call reports a wrong size with a different
    // error.
    device.cbSize = 8;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), GetLastError());

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiSets, NoClassWithoutAllClassesAndNoSetToDestroy)
{
    SetLastError(0);
    // A null class is accepted only together with DIGCF_ALLCLASSES, which is left out here.
    EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // The failed call above returned this very value, so destroying it must fail cleanly with an
    // error.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}
