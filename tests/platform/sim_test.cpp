// The simulated machine's own controls (host only): clock wrap, registry
// file persistence and failure injection, debugger output, modules, COM
// classes, device files with overlapped I/O, reset.
#include "platform/winapi.h"
#include "sim/cpu.h"
#include "sim/machine.h"
#include "sim/objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// The simulated machine is shared by the whole process, so it is reset on both sides of each test:
// clock, registry, modules, logs and injected faults must not reach the next one.
class Sim : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

// The process id in the directory name keeps test runs that go on at the same time out of each
// other's files.
std::string tempPath(const char* name)
{
    return std::string(::testing::TempDir()) + "tessaril-" + std::to_string(getpid()) + "/" + name;
}

// Returns 0 when the key or the value cannot be read; a caller that must tell this from a stored 0
// passes status. A successful open makes exactly three registry calls (open, query, close), and
// the call log test depends on that sequence.
DWORD readDword(HKEY root, const char* path, const char* name, LSTATUS* status = nullptr)
{
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof(value);
    LSTATUS s = RegOpenKeyExA(root, path, 0, KEY_READ, &key);
    if (s == ERROR_SUCCESS) {
        s = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        // The result of the close is dropped so that s still holds what the query returned.
        RegCloseKey(key);
    }
    if (status != nullptr)
        *status = s;
    return value;
}

// Creates the missing keys of the path as well. An ASSERT that fails here leaves only this helper,
// not the test that called it.
void writeDword(HKEY root, const char* path, const char* name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
    RegCloseKey(key);
}

} // namespace

TEST_F(Sim, TimeGetTimeWrapsAtThirtyTwoBits)
{
    // This is 16 ms before the 32-bit wrap, so the 40 ms sleep below is sure to cross it.
    sim::setTimeBase(0xFFFFFFF0u);
    DWORD before = timeGetTime();
    // Holds only if the clock is read within those 16 ms, so nothing slow belongs between the two
    // lines.
    EXPECT_GE(before, 0xFFFFFFF0u);
    Sleep(40);
    DWORD after = timeGetTime();
    EXPECT_LT(after, before);   // wrapped
    // Unsigned subtraction gives the elapsed time across the wrap: a reading of 24 minus
    // 0xFFFFFFF0 is 40. The lower bound allows for coarse timing, and the upper one for a busy
    // host.
    EXPECT_GE(static_cast<DWORD>(after - before), 35u);
    EXPECT_LT(static_cast<DWORD>(after - before), 10000u);
    EXPECT_LT(static_cast<DWORD>(GetTickCount() - after), 10000u);   // one clock
}

TEST_F(Sim, RegistrySurvivesAReloadFromItsFile)
{
    const std::string file = tempPath("registry");
    std::remove(file.c_str());
    // The call returns false because there is no file to load, but it still selects the file: the
    // writes below are found in it after the reset.
    EXPECT_FALSE(sim::useRegistryFile(file));   // none yet: empty
    writeDword(HKEY_CURRENT_USER, "Software\\Lumbrel\\Defaults", "BufferSize", 256);
    // The key and value names hold =, brackets, % and a backslash, which a text file could take
    // for its own syntax. They must come back unchanged.
    writeDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Odd=[Key]%\\Sub", "Name=With[Odd]%\\Chars", 7);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software\\Lumbrel"), 0, KEY_ALL_ACCESS, &key));
    // The euro sign lies outside Latin-1, so the text survives only if the file keeps full UTF-16
    // values. The empty name below is the key's default value.
    const WCHAR text[] = {0x20AC, 'x', 0};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, WSTR(""), 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)));
    RegCloseKey(key);

    sim::reset();   // a new process: nothing in memory
    LSTATUS status = 0;
    // Shows that the reset emptied the registry in memory; otherwise the reads after the reload
    // would prove nothing about the file.
    readDword(HKEY_CURRENT_USER, "Software\\Lumbrel\\Defaults", "BufferSize", &status);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, status);

    // A damaged line in the file loses only itself.
    { std::ofstream(file, std::ios::app) << "garbage without structure\n=4:zz\n"; }
    // Returns true now that the file exists, in spite of the two bad lines just added.
    ASSERT_TRUE(sim::useRegistryFile(file));
    // Read in another case than it was written, so names are still matched without regard to case
    // after a reload.
    EXPECT_EQ(256u, readDword(HKEY_CURRENT_USER, "software\\lumbrel\\defaults", "buffersize"));
    EXPECT_EQ(7u, readDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Odd=[Key]%\\Sub", "Name=With[Odd]%\\Chars"));
    WCHAR read[8] = {};
    DWORD size = sizeof(read), type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, WSTR("Software\\Lumbrel"), 0, KEY_READ, &key));
    // A null name means the default value, the same one that was written under the empty name.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(read), &size));
    RegCloseKey(key);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(sizeof(text), size);
    EXPECT_EQ(WCHAR(0x20AC), read[0]);

    // The default file lives under XDG_DATA_HOME.
    setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
    // The variable gives only the base directory; the program's own directory and the file name
    // are added to it.
    EXPECT_EQ("/tmp/xdg-test/tessaril/registry", sim::defaultRegistryFile());
    unsetenv("XDG_DATA_HOME");
    std::remove(file.c_str());
}

TEST_F(Sim, RegistryFailuresByFunctionAndByKey)
{
    writeDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags", 1);
    // Drops the calls made by writeDword, so that the log compared below holds just those of one
    // readDword.
    sim::clearCalls();
    readDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags");
    // Each entry is the function's name followed by the key path or value name it was given; the
    // close has no such argument.
    EXPECT_EQ((std::vector<std::string>{"RegOpenKeyExA Software\\Lumbrel", "RegQueryValueExA Flags", "RegCloseKey"}),
              sim::calls());
    // The failure is tied to a function name and used up by the next call to it, so the second
    // read below works again.
    sim::injectFailure("RegOpenKeyExA", ERROR_ACCESS_DENIED);
    LSTATUS status = 0;
    readDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags", &status);
    EXPECT_EQ(ERROR_ACCESS_DENIED, status);
    EXPECT_EQ(1u, readDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags", &status));   // only the next call
    EXPECT_EQ(ERROR_SUCCESS, status);

    // Unlike the one above, this failure stays until it is cleared and is tied to a key. It is
    // matched without regard to case and covers everything below the key, such as Sub, but not its
    // parent Software.
    sim::failRegistryKey("HKEY_CURRENT_USER\\SOFTWARE\\lumbrel", ERROR_ACCESS_DENIED);
    readDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags", &status);
    EXPECT_EQ(ERROR_ACCESS_DENIED, status);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Lumbrel\\Sub", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key));
    RegCloseKey(key);

    // HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes, for failures too.
    sim::failRegistryKey("HKEY_CLASSES_ROOT\\CLSID", ERROR_ACCESS_DENIED);
    // The failure was set through HKEY_CLASSES_ROOT and is met through HKEY_LOCAL_MACHINE, so both
    // names must be resolved to one path before they are compared.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{X}", 0, nullptr, 0,
                                                   KEY_WRITE, nullptr, &key, nullptr));
    sim::clearRegistryKeyFailures();
    // The same alias holds for data: written through one root and read through the other.
    writeDword(HKEY_CLASSES_ROOT, "CLSID\\{X}", "Probe", 3);
    EXPECT_EQ(3u, readDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{X}", "Probe"));
}

// The Wine prefix's user is an administrator, so a user without those rights
// cannot be observed there; this is the machine as such a user sees it.
TEST_F(Sim, AMachineHiveWithoutAdministratorRightsIsReadOnly)
{
    // Must be written before the hive is made read-only, as there would be no way to create it
    // afterwards.
    writeDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Existing", "Value", 5);
    sim::setMachineHiveWritable(false);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\New", 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // The refusal comes when the key is opened with a right to write, not later at the first
    // write.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Existing", 0, KEY_SET_VALUE, &key));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Existing"));
    // A missing key is reported as missing, not as denied, so the lookup comes before the check of
    // rights.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Missing"));
    EXPECT_EQ(5u, readDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Existing", "Value"));   // reading works
    writeDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags", 1);   // the user's own hive is not touched
    EXPECT_EQ(1u, readDword(HKEY_CURRENT_USER, "Software\\Lumbrel", "Flags"));
    sim::setMachineHiveWritable(true);
    // Succeeds once the hive is writable again, which also shows that the refused delete had left
    // the key in place.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Existing"));
}

TEST_F(Sim, DebugOutputIsCapturedAsUtf8)
{
    // The A call takes each byte as a Latin-1 character: 0xE9 becomes the two UTF-8 bytes C3 A9.
    OutputDebugStringA("caf\xE9\n");   // Latin-1 e-acute
    OutputDebugStringW(WSTR("No endpoints found.\n"));
    const WCHAR euro[] = {0x20AC, 0};
    OutputDebugStringW(euro);
    auto out = sim::debugOutput();
    // Each call makes one entry, with its line end kept as it was given.
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ("caf\xC3\xA9\n", out[0]);
    EXPECT_EQ("No endpoints found.\n", out[1]);
    // U+20AC takes three bytes in UTF-8.
    EXPECT_EQ("\xE2\x82\xAC", out[2]);
}

TEST_F(Sim, VirtualMemoryCountsCommittedAndLockedPages)
{
    // The counts cover the whole process, so the test checks differences from these starting
    // values and not absolute numbers.
    const size_t committed = sim::virtualCommittedBytes();
    const size_t locked = sim::virtualLockedBytes();
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, base);
    // Of the three reserved pages, the second and third are committed; the first stays reserved
    // only. The count grows by two pages, so reserving alone adds nothing.
    ASSERT_EQ(base + 4096, VirtualAlloc(base + 4096, 2 * 4096, MEM_COMMIT, PAGE_READWRITE));
    EXPECT_EQ(committed + 2 * 4096, sim::virtualCommittedBytes());

    SetLastError(0);
    EXPECT_FALSE(VirtualUnlock(base + 4096, 4096));   // committed, never locked
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_LOCKED), GetLastError());
    // The range takes in the reserved first page and the committed second one. The call fails as a
    // whole: the locked count below is unchanged, so the second page was not locked either.
    EXPECT_FALSE(VirtualLock(base, 2 * 4096));         // its first page is only reserved
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOACCESS), GetLastError());
    EXPECT_EQ(locked, sim::virtualLockedBytes());

    EXPECT_TRUE(VirtualLock(base + 4096, 2 * 4096));
    EXPECT_EQ(locked + 2 * 4096, sim::virtualLockedBytes());
    // Unlocks the third page alone; locks are kept per page, so the second one stays locked.
    EXPECT_TRUE(VirtualUnlock(base + 2 * 4096, 4096));
    EXPECT_EQ(locked + 4096, sim::virtualLockedBytes());
    // Releasing the region drops its two committed pages and the page that is still locked,
    // without an unlock first.
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    EXPECT_EQ(committed, sim::virtualCommittedBytes());
    EXPECT_EQ(locked, sim::virtualLockedBytes());
}

namespace {
// Does nothing but return TRUE, which shows the test below that its call through the looked-up
// pointer got here.
BOOL WINAPI fakeAvRevert(HANDLE)
{
    return TRUE;
}
} // namespace

TEST_F(Sim, RegisteredModulesLoadAndUnload)
{
    EXPECT_EQ(nullptr, LoadLibraryA("avrt.dll"));
    // Registering only makes the module available to load. A null function stands for an export
    // that this version of the module lacks.
    sim::registerModule("AVRT", {{"AvRevertMmThreadCharacteristics", sim::moduleFunction(&fakeAvRevert)},
                                 {"AvSetMmThreadCharacteristicsA", nullptr}});
    EXPECT_EQ(nullptr, GetModuleHandleA("avrt.dll"));   // not loaded yet
    // The full path, the mixed case and the extension must all lead to the module registered as
    // "AVRT".
    HMODULE avrt = LoadLibraryExA("C:\\Windows\\system32\\Avrt.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, avrt);
    EXPECT_EQ(avrt, GetModuleHandleA("avrt"));
    // Still 1 after GetModuleHandleA, which looks a module up without taking a reference.
    EXPECT_EQ(1, sim::moduleReferences("avrt"));
    auto revert = reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(
        reinterpret_cast<void (*)()>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
    ASSERT_NE(nullptr, revert);
    EXPECT_TRUE(revert(nullptr));
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));   // registered absent
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    // This gives back the only reference, so the module is unloaded and its handle can no longer
    // be looked up.
    EXPECT_TRUE(FreeLibrary(avrt));
    EXPECT_EQ(0, sim::moduleReferences("avrt"));
    EXPECT_EQ(nullptr, GetModuleHandleA("avrt"));

    // Acts as a Windows that does not know the search flags: the load fails over the flag itself,
    // although the module is still registered.
    sim::setLoadLibrarySearchFlagsSupported(false);
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryExA("avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    sim::setProgramPath("C:\\Program Files\\Host\\cubase.exe");
    char path[264];
    // The 32 characters of the path, without the NUL.
    EXPECT_EQ(32u, GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof(path)));
    EXPECT_STREQ("C:\\Program Files\\Host\\cubase.exe", path);

    sim::setWindowsVersion(5, 1, 2600, "Service Pack 3");
    // The major version is in the lowest byte, the minor in the next and the build in the high
    // word: 5, 1 and 0x0A28, which is 2600.
    EXPECT_EQ(0x0A280105u, GetVersion());
    OSVERSIONINFOEXA ex = {};
    // The size is what tells the call that the longer structure was passed, since the pointer is
    // cast to the shorter type.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)));
    EXPECT_EQ(2600u, ex.dwBuildNumber);
    // Only the text "Service Pack 3" was set, so this number is taken from it.
    EXPECT_EQ(3, ex.wServicePackMajor);
    EXPECT_STREQ("Service Pack 3", ex.szCSDVersion);

    sim::setCommandLine("\"C:\\Program Files\\TESSARIL\\TESSARIL.exe\" -m");
    EXPECT_EQ(u"\"C:\\Program Files\\TESSARIL\\TESSARIL.exe\" -m", std::u16string(GetCommandLineW()));
    sim::setWow64(true);
    BOOL wow = FALSE;
    EXPECT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_TRUE(wow);

    sim::reset();
    EXPECT_EQ(nullptr, LoadLibraryA("avrt.dll"));
    // Packed as above: 0x1DB1 is 7601, with minor version 1 and major version 6 below it.
    EXPECT_EQ(0x1DB10106u, GetVersion());   // 6.1.7601
}

namespace {
// Lives on the test's stack, so Release only counts and never deletes. QueryInterface hands out
// the object itself for any interface id, which is enough for a test that asks only for IUnknown.
struct Counted : IUnknown {
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = this;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};
} // namespace

TEST_F(Sim, ComClassesComeFromTheMachine)
{
    const GUID clsid = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
    Counted object;
    // The factory refers to object on the stack, so the class must not stay registered beyond this
    // test; the reset further down removes it while object still exists.
    sim::registerComClass(clsid, [&](IUnknown*, REFIID iid, void** out) { return object.QueryInterface(iid, out); });
    void* out = nullptr;
    // The class is registered, so the failure can only come from COM not being initialised on this
    // thread.
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out));
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out));
    // The cast gives the address of the IUnknown part, which is what QueryInterface hands out.
    EXPECT_EQ(static_cast<IUnknown*>(&object), out);
    sim::injectFailure("CoCreateInstance", static_cast<uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(E_OUTOFMEMORY, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out));
    sim::reset();
    // The answer is "not registered", not "not initialised": the reset removes classes but leaves
    // this thread's COM initialised, so CoUninitialize still has its counterpart.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out));
    CoUninitialize();
}

namespace {
// A device that answers reads at once without OVERLAPPED and later, from
// another thread, with one.
struct FakeDevice : sim::FileObject {
    std::atomic<int> closedCount{0};
    std::atomic<bool> cancelled{false};
    // The request that deviceIoControl left open, kept so that cancelIo can end it. There is room
    // for one: a second request would replace the first.
    OVERLAPPED* pending = nullptr;
    std::thread worker;
    ~FakeDevice() override
    {
        // Destroying a std::thread that is still joinable ends the program. Joining also keeps
        // this object alive until the worker is done.
        if (worker.joinable())
            worker.join();
    }
    BOOL readFile(void* buffer, DWORD size, DWORD* read, OVERLAPPED* ov) override
    {
        if (ov == nullptr) {
            // The synchronous path fills with 0x5A and the overlapped one with 0x11, so a test can
            // tell from the buffer which path served it.
            std::memset(buffer, 0x5A, size);
            *read = size;
            return TRUE;
        }
        // The worker uses the caller's buffer and OVERLAPPED after readFile has returned, so both
        // must stay in place until the request ends. A device can serve one overlapped read, since
        // assigning over a joinable thread ends the program.
        worker = std::thread([this, buffer, size, ov] {
            Sleep(20);
            std::memset(buffer, 0x11, size);
            // Must come after the buffer is filled: a waiter may read the data as soon as the
            // request counts as complete.
            sim::completeOverlapped(ov, 0, size);
        });
        // The last error belongs to a thread, so it is set here on the caller's and not in the
        // worker.
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    BOOL deviceIoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED* ov) override
    {
        pending = ov;   // never completes by itself
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    BOOL cancelIo() override
    {
        cancelled = true;
        // Ends the request on the calling thread, so its event is signalled before CancelIo
        // returns. The status is what GetOverlappedResult later turns into
        // ERROR_OPERATION_ABORTED.
        sim::completeOverlapped(pending, sim::kStatusCancelled, 0);
        return TRUE;
    }
    void closed() override { ++closedCount; }
};
} // namespace

TEST_F(Sim, DeviceFilesDispatchIoAndOverlappedResults)
{
    // The test keeps its own share in the device, so the close count can still be read after the
    // last handle is gone.
    auto device = std::make_shared<FakeDevice>();
    // The opener decides by path: it returns the device, or null with an error of its own for the
    // busy path. For any other path it leaves error alone, and the caller then sees
    // ERROR_FILE_NOT_FOUND.
    sim::addFileOpener([&](const std::string& path, DWORD, DWORD& error) -> std::shared_ptr<sim::FileObject> {
        if (path == "\\\\?\\usb#vid_4446&pid_0001#busy")
            error = ERROR_ACCESS_DENIED;
        return path == "\\\\?\\usb#vid_4446&pid_0001#1" ? device : nullptr;
    });
    HANDLE h = CreateFileA("\\\\?\\usb#vid_4446&pid_0001#1", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("\\\\?\\usb#vid_4446&pid_0001#busy", GENERIC_READ, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(WSTR("\\\\?\\other"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    BYTE buffer[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(8u, read);
    EXPECT_EQ(0x5A, buffer[7]);

    OVERLAPPED ov = {};
    // Manual-reset, so the event stays signalled once the read has ended, however often it is
    // waited on.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(h, buffer, sizeof(buffer), nullptr, &ov));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    DWORD transferred = 0;
    SetLastError(0);
    // Asks without waiting, about 20 ms before the worker ends the request. A slow host may find
    // it finished already, so both answers are accepted and only the error of the unfinished case
    // is checked.
    BOOL done = GetOverlappedResult(h, &ov, &transferred, FALSE);
    if (!done) {   // still running (nearly always)
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    }
    // Waits for the worker, after which the byte count and the buffer contents are final.
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &transferred, TRUE));
    EXPECT_EQ(8u, transferred);
    EXPECT_EQ(0x11, buffer[0]);

    OVERLAPPED ioctl = {};
    ioctl.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(h, 0x2F0003, nullptr, 0, nullptr, 0, nullptr, &ioctl));
    EXPECT_FALSE(HasOverlappedIoCompleted(&ioctl));
    EXPECT_TRUE(CancelIo(h));
    EXPECT_TRUE(device->cancelled);
    // No time is allowed because the device completes the request inside CancelIo. The wait
    // consumes this auto-reset event, and the waiting call below still returns, as the request is
    // no longer pending.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ioctl.hEvent, 0));
    EXPECT_FALSE(GetOverlappedResult(h, &ioctl, &transferred, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());

    // The device itself would have answered ERROR_IO_PENDING, so the different error shows that
    // the injected one is taken before the call reaches the device.
    sim::injectFailure("DeviceIoControl", ERROR_GEN_FAILURE);
    EXPECT_FALSE(DeviceIoControl(h, 0x2F0003, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());

    // The device hears of the close when its last handle goes.
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // With the duplicate still open this close must not reach the device; closing the copy does,
    // and exactly once.
    CloseHandle(h);
    EXPECT_EQ(0, device->closedCount);
    CloseHandle(copy);
    EXPECT_EQ(1, device->closedCount);
    CloseHandle(ov.hEvent);
    CloseHandle(ioctl.hEvent);
    // The device handles and both events are closed by now, so any handle still counted would be a
    // leak.
    EXPECT_EQ(0u, sim::openHandleCount());
}

TEST_F(Sim, PrioritiesAndThreadsAreLogged)
{
    sim::clearCalls();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    auto calls = sim::callsOf("SetThreadPriority");
    ASSERT_EQ(1u, calls.size());
    // THREAD_PRIORITY_TIME_CRITICAL has the value 15, and the log holds the number.
    EXPECT_NE(std::string::npos, calls[0].find("priority=15"));
    // The priority was changed on the thread that runs the tests, so it is put back for those that
    // follow.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);

    sim::injectFailure("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
}

TEST_F(Sim, ThreadsCountWhileTheyRunAndTheirCreationIsLogged)
{
    // Serves as the thread's parameter: the body waits on it, so the thread runs until the test
    // says otherwise.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const size_t before = sim::runningThreadCount();
    sim::clearCalls();
    auto body = [](LPVOID p) -> DWORD {
        WaitForSingleObject(p, INFINITE);
        return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, body, stop, 0, nullptr);
    ASSERT_NE(nullptr, t);
    // The thread counts as soon as CreateThread has returned, whether or not its body has begun.
    EXPECT_EQ(before + 1, sim::runningThreadCount());
    EXPECT_EQ(1u, sim::callsOf("CreateThread").size());
    SetEvent(stop);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
    EXPECT_EQ(before, sim::runningThreadCount());   // down once the handle is signalled
    CloseHandle(t);
    CloseHandle(stop);
}

TEST_F(Sim, EventCreationIsLoggedAndCanFail)
{
    sim::clearCalls();
    sim::injectFailure("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(nullptr, e);
    CloseHandle(e);
    // The call that failed is logged as well as the one that worked.
    EXPECT_EQ(2u, sim::callsOf("CreateEventA").size());
}

TEST_F(Sim, InjectedFaultsCountUntilTaken)
{
    // The last argument is the number of calls to let pass first, so the first open goes through
    // and the second one fails.
    sim::injectFailure("RegOpenKeyExA", ERROR_ACCESS_DENIED, 1);
    sim::injectFailure("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(2u, sim::pendingFailureCount());
    LSTATUS status = 0;
    readDword(HKEY_CURRENT_USER, "Software", "None", &status);   // skipped
    // Letting a call pass does not use up the fault; it leaves the count only when it has actually
    // failed a call.
    EXPECT_EQ(2u, sim::pendingFailureCount());
    readDword(HKEY_CURRENT_USER, "Software", "None", &status);
    EXPECT_EQ(ERROR_ACCESS_DENIED, status);
    EXPECT_EQ(1u, sim::pendingFailureCount());
    // The CreateThread fault was never met. The reset must drop it, or it would strike in a later
    // test.
    sim::reset();
    EXPECT_EQ(0u, sim::pendingFailureCount());
}

TEST_F(Sim, TerminateThreadSignalsTheHandleWithItsCode)
{
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto body = [](LPVOID p) -> DWORD {
        WaitForSingleObject(p, INFINITE);
        // Differs from the code given to TerminateThread, so the checks below can tell which of
        // the two the handle reports.
        return 1;
    };
    HANDLE t = CreateThread(nullptr, 0, body, stop, 0, nullptr);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 10));
    ASSERT_TRUE(TerminateThread(t, 0xBAADF00D));
    // The handle is signalled at once, though the body is still waiting on stop.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(0xBAADF00Du, code);
    SetEvent(stop);   // the host thread still ends by itself
    ASSERT_TRUE(sim::waitUntilTerminatedThreadsStopped(60000));
    // The body has ended by now, and its own result must not have replaced the code set by
    // TerminateThread.
    GetExitCodeThread(t, &code);
    EXPECT_EQ(0xBAADF00Du, code);
    CloseHandle(t);
    CloseHandle(stop);
}

// A thread ended while it runs stops at its next wait or sleep: it never
// touches what its owner frees after TerminateThread, and no longer counts
// as running.
TEST_F(Sim, ATerminatedThreadStopsForGoodAtItsNextWait)
{
    struct Shared {
        std::atomic<bool> started{false};
        std::atomic<bool> go{false};
        std::atomic<int> passes{0};
    };
    // Static because the thread's lambda must convert to a plain function pointer and so can
    // capture nothing. The fields are set again below in case the test is repeated in one process.
    static Shared shared;
    shared.started = false;
    shared.go = false;
    shared.passes = 0;
    const size_t running = sim::runningThreadCount();
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        shared.started = true;
        for (;;) {
            // Spinning with yield is not one of the simulated waits, so a terminated thread goes
            // on here until go is set.
            while (!shared.go)
                std::this_thread::yield();
            ++shared.passes;
            Sleep(1);
        }
    }, nullptr, 0, nullptr);
    // Terminating before the body has begun would be a different case, so the test waits until the
    // thread is in its loop.
    while (!shared.started)
        std::this_thread::yield();
    EXPECT_EQ(sim::runningThreadCount(), running + 1);
    EXPECT_EQ(0u, sim::terminatedThreadsStillRunning());
    ASSERT_TRUE(TerminateThread(t, 0xBAADF00D));
    // The thread leaves the running count when it is terminated, not when it really stops; the
    // separate count below covers the time between.
    EXPECT_EQ(sim::runningThreadCount(), running);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));
    // It still runs its own code until it reaches the sleep.
    EXPECT_EQ(1u, sim::terminatedThreadsStillRunning());
    // Must time out: the thread is spinning and has met no wait at which it could stop.
    EXPECT_FALSE(sim::waitUntilTerminatedThreadsStopped(20));
    EXPECT_EQ(shared.passes.load(), 0);
    shared.go = true;   // one pass up to its sleep, then nothing more
    ASSERT_TRUE(sim::waitUntilTerminatedThreadsStopped(60000));
    EXPECT_EQ(0u, sim::terminatedThreadsStillRunning());
    // The thread counted one pass, went into Sleep and did not come back; otherwise the loop would
    // have gone on counting.
    EXPECT_EQ(shared.passes.load(), 1);
    CloseHandle(t);
}

// A terminated thread that returns before any wait has stopped too, and one
// terminated while suspended never ran.
TEST_F(Sim, ATerminatedThreadThatReturnsOrNeverRanRunsNoMore)
{
    static std::atomic<bool> started, leave;
    // Static for the same reason as above: the lambdas capture nothing. Both are set here so that
    // a repeated run starts afresh.
    started = leave = false;
    HANDLE returning = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        started = true;
        while (!leave)
            std::this_thread::yield();
        return 0;
    }, nullptr, 0, nullptr);
    HANDLE suspended = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
    // Makes sure that the first thread is inside its loop; the suspended one never sets anything.
    while (!started)
        std::this_thread::yield();
    ASSERT_TRUE(TerminateThread(suspended, 1));
    ASSERT_TRUE(TerminateThread(returning, 2));
    // The spinning thread must be counted. The suspended one may or may not be, depending on how
    // soon its host thread has gone, hence a range and not a number.
    EXPECT_LE(sim::terminatedThreadsStillRunning(), 2u);
    EXPECT_GE(sim::terminatedThreadsStillRunning(), 1u);   // the one that runs
    // Lets the first thread leave its loop and return without ever reaching a wait, which must
    // count as stopped too.
    leave = true;
    EXPECT_TRUE(sim::waitUntilTerminatedThreadsStopped(60000));
    EXPECT_EQ(0u, sim::terminatedThreadsStillRunning());
    CloseHandle(returning);
    CloseHandle(suspended);
}

TEST(SimProcessor, InjectedCpuidAndRecordedCacheOps)
{
    // This test does not use the fixture, so it resets the machine itself, here and once more
    // before its last checks.
    sim::reset();
    int regs[4] = {};
    // The two values are returned in EBX and EDX, which __cpuid stores at indexes 1 and 3. An EDX
    // of 0 describes a processor without CLFLUSH.
    sim::setCpuIdLeaf1(0x1000, 0);
    __cpuid(regs, 1);
    EXPECT_EQ(0x1000, regs[1]);
    EXPECT_EQ(0, regs[3]);

    sim::recordCacheOps(true);
    // Aligned to 64 bytes, so the address that is flushed is also the start of its cache line.
    alignas(64) static int line[16];
    _mm_mfence();
    _mm_clflush(&line[0]);
    EXPECT_EQ(1u, sim::fenceCount());
    ASSERT_EQ(1u, sim::flushedAddresses().size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&line[0]), sim::flushedAddresses()[0]);

    sim::reset();   // back to a processor with CLFLUSH, nothing recorded
    __cpuid(regs, 1);
    EXPECT_EQ(static_cast<int>(sim::CpuLeaf1EdxDefault), regs[3]);
    // The reset turned recording off as well as clearing it, so this fence is not counted.
    _mm_mfence();
    EXPECT_EQ(0u, sim::fenceCount());
}
