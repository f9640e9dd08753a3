/*
 * Checks that the basic types, result codes and structures have the widths and values Windows code
 * depends on. Plain integers are compared with fixed byte counts and pointer-like types with the
 * size of a pointer. Structures go through a table with one expected size for each pointer width.
 * The tests share no state and call no system function, so they can run in any order.
 */
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <cstddef>

TEST(WindowsTypes, KeepWindowsWidths)
{
    EXPECT_EQ(4u, sizeof(DWORD));
    EXPECT_EQ(4u, sizeof(LONG));
    EXPECT_EQ(4u, sizeof(ULONG));
    EXPECT_EQ(2u, sizeof(WORD));
    EXPECT_EQ(2u, sizeof(WCHAR));
    EXPECT_EQ(16u, sizeof(GUID));
    EXPECT_EQ(sizeof(void*), sizeof(HANDLE));
    EXPECT_EQ(sizeof(void*), sizeof(LPARAM));
}

TEST(WindowsTypes, HresultMacros)
{
    // The sign bit alone decides: S_FALSE is 1, not negative, and so counts as success.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
    // A nonzero code gets the failure bit and facility 7 in front: 2 becomes 0x80070002. Zero must
    // stay S_OK.
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), HRESULT_FROM_WIN32(2));
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(0));
}

// The structure sizes the level access and the driver hand to Windows, in
// the program's own width: the 32-bit numbers are those of 32-bit Windows
// (64-bit members on 8-byte boundaries, SetupAPI byte-packed; WinMM is
// byte-packed in both widths), whatever the
// build runs on.
TEST(WindowsTypes, StructureLayoutsOfThisWidth)
{
    const bool x86 = sizeof(void*) == 4;
    // The two size columns differ where a structure holds pointers or handles. KSPIN_CONNECT, for
    // example, grows from 64 to 72: its handle takes 8 bytes instead of 4, with 4 bytes of padding
    // before it.
    struct Case {
        const char* name;
        size_t size, x86Size, x64Size;
    } cases[] = {
        {"LARGE_INTEGER alignment", alignof(LARGE_INTEGER), 8, 8},
        {"KSPROPERTY", sizeof(KSPROPERTY), 24, 24},
        {"KSP_PIN", sizeof(KSP_PIN), 32, 32},
        {"KSDATAFORMAT", sizeof(KSDATAFORMAT), 64, 64},
        {"KSDATARANGE_AUDIO", sizeof(KSDATARANGE_AUDIO), 88, 88},
        {"KSDATARANGE_AUDIO.MaximumChannels", offsetof(KSDATARANGE_AUDIO, MaximumChannels), 64, 64},
        {"KSPIN_CONNECT", sizeof(KSPIN_CONNECT), 64, 72},
        {"KSSTREAM_HEADER", sizeof(KSSTREAM_HEADER), 48, 56},
        {"WAVEFORMATEXTENSIBLE", sizeof(WAVEFORMATEXTENSIBLE), 40, 40},
        {"SP_DEVINFO_DATA", sizeof(SP_DEVINFO_DATA), 28, 32},
        {"SP_DEVICE_INTERFACE_DATA", sizeof(SP_DEVICE_INTERFACE_DATA), 28, 32},
        {"SP_DEVICE_INTERFACE_DETAIL_DATA_A", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), 5, 8},
        {"SP_DEVICE_INTERFACE_DETAIL_DATA_W", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 6, 8},
        {"MIXERCAPSA", sizeof(MIXERCAPSA), 48, 48},
        {"MIXERLINEA", sizeof(MIXERLINEA), 168, 172},
        {"MIXERCONTROLA", sizeof(MIXERCONTROLA), 148, 148},
        {"MIXERLINECONTROLSA", sizeof(MIXERLINECONTROLSA), 24, 28},
        {"MIXERCONTROLDETAILS", sizeof(MIXERCONTROLDETAILS), 24, 32},
        {"OVERLAPPED", sizeof(OVERLAPPED), 20, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(x86 ? c.x86Size : c.x64Size, c.size) << c.name;
}
