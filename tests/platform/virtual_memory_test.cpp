// Conformance of VirtualAlloc, VirtualQuery, VirtualLock and VirtualFree:
// reserving, committing page by page with a protection (uncached too),
// locking only committed pages, decommitting and releasing. Builds against
// the stand-in and against Windows itself.
#include "platform/winapi.h"

#include <gtest/gtest.h>

namespace {

constexpr SIZE_T kPage = 4096;

// Wine 8 keeps no cache modifier: VirtualQuery answers PAGE_READWRITE for a
// page committed uncached (Windows answers PAGE_READWRITE | PAGE_NOCACHE).
bool runningOnWine()
{
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

MEMORY_BASIC_INFORMATION query(const void* address)
{
    MEMORY_BASIC_INFORMATION info = {};
    EXPECT_EQ(sizeof info, VirtualQuery(address, &info, sizeof info));
    return info;
}

} // namespace

TEST(VirtualMemory, QueryShowsReservedAndCommittedPagesWithTheirProtection)
{
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 4 * kPage, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, base);
    MEMORY_BASIC_INFORMATION info = query(base + 100);
    EXPECT_EQ(static_cast<void*>(base), info.BaseAddress);
    EXPECT_EQ(static_cast<void*>(base), info.AllocationBase);
    EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE), info.AllocationProtect);
    EXPECT_EQ(4 * kPage, info.RegionSize);
    EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), info.State);
    EXPECT_EQ(0u, info.Protect);
    EXPECT_EQ(static_cast<DWORD>(MEM_PRIVATE), info.Type);

    // Page by page: the second uncached, the third cached.
    ASSERT_EQ(base + kPage, VirtualAlloc(base + kPage + 12, 1, MEM_COMMIT, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_EQ(base + 2 * kPage, VirtualAlloc(base + 2 * kPage, kPage, MEM_COMMIT, PAGE_READWRITE));
    info = query(base);
    EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), info.State);
    EXPECT_EQ(kPage, info.RegionSize);
    info = query(base + kPage);
    EXPECT_EQ(static_cast<DWORD>(MEM_COMMIT), info.State);
    if (!runningOnWine()) {
        EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE | PAGE_NOCACHE), info.Protect);
        EXPECT_EQ(kPage, info.RegionSize);
    }
    info = query(base + 2 * kPage + 5);
    EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE), info.Protect);
    EXPECT_EQ(static_cast<void*>(base + 2 * kPage), info.BaseAddress);
    EXPECT_EQ(kPage, info.RegionSize);
    base[kPage] = 1;
    base[2 * kPage + kPage - 1] = 2;

    // Committing past the reservation fails.
    SetLastError(0);
    EXPECT_EQ(nullptr, VirtualAlloc(base + 3 * kPage, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ADDRESS), GetLastError());

    // Decommitting returns the page to the reservation; committing again gives zeros.
    EXPECT_TRUE(VirtualFree(base + kPage, kPage, MEM_DECOMMIT));
    EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), query(base + kPage).State);
    ASSERT_EQ(base + kPage, VirtualAlloc(base + kPage, kPage, MEM_COMMIT, PAGE_READWRITE));
    EXPECT_EQ(0, base[kPage]);

    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    EXPECT_EQ(static_cast<DWORD>(MEM_FREE), query(base).State);
}

TEST(VirtualMemory, ProtectionsWindowsRefuses)
{
    const DWORD refused[] = {PAGE_READWRITE | PAGE_READONLY, 0, 0x8000};
    for (DWORD protect : refused) {
        SetLastError(0);
        EXPECT_EQ(nullptr, VirtualAlloc(nullptr, kPage, MEM_RESERVE | MEM_COMMIT, protect)) << protect;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << protect;
    }
}

TEST(VirtualMemory, OnlyCommittedPagesLock)
{
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, base);
    ASSERT_NE(nullptr, VirtualAlloc(base, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
    SetLastError(0);
    EXPECT_FALSE(VirtualLock(base, 3 * kPage));   // the third page is only reserved
    EXPECT_NE(0u, GetLastError());
    EXPECT_TRUE(VirtualLock(base, 2 * kPage));
    EXPECT_TRUE(VirtualUnlock(base, 2 * kPage));
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

#ifndef _WIN32
// Windows raises an access violation there; the host's process dies the
// same way, so a test can catch a write outside committed pages.
TEST(VirtualMemoryDeathTest, WritingAReservedPageFaults)
{
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, base);
    ASSERT_NE(nullptr, VirtualAlloc(base, kPage, MEM_COMMIT, PAGE_READWRITE));
    base[kPage - 1] = 1;
    EXPECT_DEATH({ base[kPage] = 1; }, "");
    VirtualFree(base, 0, MEM_RELEASE);
}
#endif
