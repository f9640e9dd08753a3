// Conformance of strings, memory, modules, time, debugger output, COM
// helpers and file errors: builds against the stand-in and against Windows.
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Strings, Utf8AndAnsiConversions)
{
    // "Grün€" in UTF-8: 5 characters, the NUL makes 6.
    const char utf8[] = "Gr\xC3\xBCn\xE2\x82\xAC";
    // With -1 as the source length the terminating NUL is converted and counted too. A destination
    // size of 0 only asks for the size needed and writes nothing.
    EXPECT_EQ(6, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0));
    WCHAR wide[8] = {};
    ASSERT_EQ(6, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 8));
    EXPECT_EQ(WCHAR(0xFC), wide[2]);
    // The three UTF-8 bytes of the euro sign become one unit: G, r, ü, n, € sit at indexes 0 to 4
    // and the NUL at 5.
    EXPECT_EQ(WCHAR(0x20AC), wide[4]);
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    char back[16] = {};
    // Back in UTF-8 the count is in bytes: 1 + 1 + 2 + 1 + 3 for the letters and 1 for the NUL
    // give 9. The last two arguments have to be null for CP_UTF8.
    EXPECT_EQ(9, WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(9, WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, sizeof(back), nullptr, nullptr));
    EXPECT_STREQ(utf8, back);
    // Invalid UTF-8 fails only when asked to.
    const char bad[] = "a\xFF";
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, wide, 8));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());

    // Plain ASCII through the ANSI code page, with a length and no NUL.
    WCHAR ascii[4] = {};
    // With an explicit length no NUL is added, so the result is 3; ascii is terminated only
    // because it started zeroed.
    ASSERT_EQ(3, MultiByteToWideChar(CP_ACP, 0, "Hz!", 3, ascii, 4));
    EXPECT_EQ(WCHAR('z'), ascii[1]);
    BOOL usedDefault = FALSE;
    const WCHAR cyrillic[] = {0x0416, 'x', 0};
    char narrow[4] = {};
    // The Cyrillic letter has no place in a Western ANSI code page, so the default character
    // replaces it and the flag is set. The count of 3 is '?', 'x' and the NUL.
    ASSERT_EQ(3, WideCharToMultiByte(CP_ACP, 0, cyrillic, -1, narrow, 4, nullptr, &usedDefault));
    EXPECT_EQ('?', narrow[0]);
    EXPECT_TRUE(usedDefault);
}

TEST(Strings, LstrFunctions)
{
    EXPECT_EQ(5, lstrlenA("Hello"));
    EXPECT_EQ(3, lstrlenW(WSTR("abc")));
    char out[4];
    lstrcpynA(out, "Samples", sizeof(out));   // truncated, always terminated
    EXPECT_STREQ("Sam", out);
}

// Windows answers 0 for no string; its lstrlenA catches the access fault
// (the stand-in checks for null).
TEST(Strings, LstrlenOfNoStringIsZero)
{
    EXPECT_EQ(0, lstrlenA(nullptr));
}

TEST(Memory, VirtualAllocReserveCommitLock)
{
    // Reservations cover whole pages: 12388 bytes round up to four pages, 16384 bytes.
    const SIZE_T size = 3 * 4096 + 100;
    BYTE* reserved = static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, reserved);
    // Clearing the last error first shows that the code read afterwards was set by the failing
    // call and is not left over from an earlier one.
    SetLastError(0);
    EXPECT_FALSE(VirtualLock(reserved, 4096));   // not committed yet
    EXPECT_NE(0u, GetLastError());
    // Commits the second page alone, inside the range reserved above; the answer is the address of
    // that page, not of the reservation.
    BYTE* page = static_cast<BYTE*>(VirtualAlloc(reserved + 4096, 4096, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_EQ(reserved + 4096, page);
    EXPECT_EQ(0, page[100]);   // committed memory is zeroed
    page[100] = 7;
    EXPECT_TRUE(VirtualLock(page, 4096));
    EXPECT_TRUE(VirtualUnlock(page, 4096));
    SetLastError(0);
    // The refused release has to leave the reservation in place, because the next release, with
    // size 0, must still succeed.
    EXPECT_FALSE(VirtualFree(reserved, size, MEM_RELEASE));   // release needs size 0
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(VirtualFree(reserved, 0, MEM_RELEASE));

    BYTE* both = static_cast<BYTE*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE | PAGE_NOCACHE));
    ASSERT_NE(nullptr, both);
    // Writing the last of the 65536 bytes touches the last page, so it would fault if the commit
    // had stopped short.
    both[65535] = 1;
    EXPECT_TRUE(VirtualFree(both, 0, MEM_RELEASE));

    // GPTR asks for fixed, zeroed memory, so the handle is itself the address and can be cast
    // without GlobalLock. GlobalFree answers null on success.
    HGLOBAL block = GlobalAlloc(GPTR, 64);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0, static_cast<BYTE*>(block)[63]);
    EXPECT_EQ(nullptr, GlobalFree(block));
}

TEST(Modules, LoadLibraryAndGetProcAddress)
{
    HMODULE program = GetModuleHandleA(nullptr);
    ASSERT_NE(nullptr, program);
    char path[264] = {};
    DWORD length = GetModuleFileNameA(program, path, sizeof(path));
    ASSERT_GT(length, 0u);
    EXPECT_EQ(static_cast<DWORD>(std::strlen(path)), length);
    // Too small a buffer: truncated, the buffer's size returned.
    char tiny[4];
    SetLastError(0);
    EXPECT_EQ(4u, GetModuleFileNameA(nullptr, tiny, sizeof(tiny)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    // A name without an extension gets ".dll" added, and the match ignores case, so the
    // LoadLibraryA call below finds the same module. Only that call takes a reference, which is
    // why FreeLibrary is called once.
    HMODULE kernel = GetModuleHandleA("kernel32");
    ASSERT_NE(nullptr, kernel);
    EXPECT_NE(nullptr, GetProcAddress(kernel, "IsWow64Process"));
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(kernel, "NoSuchFunctionAnywhere"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    HMODULE loaded = LoadLibraryA("KERNEL32.DLL");
    EXPECT_EQ(kernel, loaded);
    EXPECT_TRUE(FreeLibrary(loaded));

    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA("tessaril_no_such_module.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    char system[MAX_PATH] = {};
    UINT n = GetSystemDirectoryA(system, MAX_PATH);
    EXPECT_EQ(static_cast<UINT>(std::strlen(system)), n);
    // On success the length leaves out the NUL, but a short buffer gets the size to allocate: a
    // path of 19 characters answers 19, then 20.
    EXPECT_EQ(n + 1, GetSystemDirectoryA(system, 2));   // the size needed, with the NUL

    BOOL wow = TRUE;
    // Only the success of the call is checked, since the value of wow depends on the build and the
    // system it runs on.
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_GT(lstrlenW(GetCommandLineW()), 0);
}

TEST(System, VersionAndClocks)
{
    DWORD version = GetVersion();
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    // GetVersion packs the major number in the lowest byte and the minor in the next: version 6.2
    // has the low word 0x0206.
    EXPECT_EQ(info.dwMajorVersion, LOBYTE(LOWORD(version)));
    EXPECT_EQ(info.dwMinorVersion, HIBYTE(LOWORD(version)));
    // The size field tells the call which record it was given; 10 fits none, so it is refused.
    info.dwOSVersionInfoSize = 10;
    EXPECT_FALSE(GetVersionExA(&info));

    DWORD t0 = timeGetTime();
    EXPECT_EQ(static_cast<MMRESULT>(TIMERR_NOERROR), timeBeginPeriod(1));
    Sleep(30);
    // For example, from 0xFFFFFFF0 to 0x00000010 the difference is 0x20, 32 ms.
    DWORD elapsed = timeGetTime() - t0;   // unsigned difference survives a wrap
    // The lower bound is below the 30 ms slept to allow for clock granularity; the upper one is
    // wide enough for a busy machine.
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 10000u);
    EXPECT_EQ(static_cast<MMRESULT>(TIMERR_NOERROR), timeEndPeriod(1));

    LARGE_INTEGER f, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    Sleep(5);
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    EXPECT_GT(f.QuadPart, 0);
    EXPECT_GT(b.QuadPart, a.QuadPart);
}

TEST(Com, GuidStringsAndUnknownClasses)
{
    const GUID g = {0x4E73C07F, 0x23CC, 0x4955, {0xA7, 0xEA, 0x3D, 0xA5, 0x02, 0x49, 0x62, 0x90}};
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, and the NUL makes 39.
    WCHAR text[39];
    ASSERT_EQ(39, StringFromGUID2(g, text, 39));
    // One unit too few gives 0. The comparison of text further down also needs this failed call to
    // leave the buffer as it was.
    EXPECT_EQ(0, StringFromGUID2(g, text, 38));
    GUID parsed = {};
    ASSERT_EQ(S_OK, CLSIDFromString(WSTR("{4e73c07f-23cc-4955-a7ea-3da502496290}"), &parsed));
    EXPECT_TRUE(IsEqualGUID(g, parsed));
    WCHAR expected[] = WSTR("{4E73C07F-23CC-4955-A7EA-3DA502496290}");
    EXPECT_EQ(0, std::memcmp(expected, text, sizeof(expected)));
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(WSTR("{4E73C07F-23CC-4955-A7EA}"), &parsed));

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // A repeated initialisation with the same model answers S_FALSE but still counts, so it needs
    // its own CoUninitialize. The refused change of model does not count, hence two calls at the
    // end.
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // Starting from a non-null pointer shows that the failing call itself clears the result.
    void* object = &parsed;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(g, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    CoUninitialize();
    CoUninitialize();

    void* memory = CoTaskMemAlloc(16);
    ASSERT_NE(nullptr, memory);
    CoTaskMemFree(memory);
}

TEST(Files, UnknownPathsAndHandles)
{
    SetLastError(0);
    HANDLE h = CreateFileW(WSTR("\\\\?\\tessaril#no#such#device"), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Failure is INVALID_HANDLE_VALUE, not null, so a null test would miss it.
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_NE(0u, GetLastError());
    DWORD returned = 0;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    // An event is a valid handle but no device, so the control request has to fail.
    EXPECT_FALSE(DeviceIoControl(event, 0x2F0003, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_NE(0u, GetLastError());
    CloseHandle(event);
}

// MFENCE and CLFLUSH are SSE2 instructions, which the x86 build enables only
// where it uses them.
#if defined(__GNUC__) && defined(__i386__) && defined(_WIN32)
__attribute__((target("sse2")))
#endif
static void fenceAndFlush(const volatile void* address)
{
    // The fence completes earlier stores before the line is flushed.
    _mm_mfence();
    _mm_clflush(const_cast<const void*>(address));
}

// CPUID leaf 1 as the driver reads it: an x86 processor (and the stand-in's
// default) has CLFLUSH with a nonzero line size, and flushing a line of
// ordinary memory after a fence leaves its contents alone.
TEST(Processor, CpuidLeaf1ReportsClflushAndItsLineSize)
{
    int regs[4] = {-1, -1, -1, -1};
    // Leaf 0 puts the highest supported leaf in EAX, which must be at least 1 before leaf 1 means
    // anything. The -1 start values would fail this check if nothing were written.
    __cpuid(regs, 0);
    EXPECT_GE(regs[0], 1);
    __cpuid(regs, 1);
    const unsigned edx = static_cast<unsigned>(regs[3]);
    // The registers come in the order EAX, EBX, ECX, EDX. Bits 8 to 15 of EBX hold the line size
    // in units of 8 bytes, so 8 means 64 bytes; bit 19 of EDX, tested below, reports CLFLUSH.
    const unsigned lineUnits = (static_cast<unsigned>(regs[1]) >> 8) & 0xFF;
    EXPECT_NE(0u, edx & (1u << 19));
    EXPECT_GE(lineUnits, 4u);   // 32 bytes or more

    // Volatile makes the final check read memory again instead of reusing the known value 1234.
    alignas(64) volatile int data[32] = {};
    data[5] = 1234;
    fenceAndFlush(&data[5]);
    EXPECT_EQ(1234, data[5]);
}
