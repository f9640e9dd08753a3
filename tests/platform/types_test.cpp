#include "platform/winapi.h"

#include <gtest/gtest.h>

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
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), HRESULT_FROM_WIN32(2));
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(0));
}
