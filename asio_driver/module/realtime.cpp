// MMCSS binding, heartbeat thread and the driver's view of the system version.
#include "module/realtime.h"

#include "module/settings.h"

#include <cstring>

namespace lumbrel {

namespace {

// Binds the stream thread to the MMCSS task "Pro Audio" and runs a second thread that keeps a time
// stamp fresh. LoadMmcss fills the module handles and function pointers; the entry and leave
// functions test those and skip the MMCSS part when the libraries are absent. Start and stop own
// the heartbeat's thread and event, while the stamp and a running flag are shared with other
// threads through atomic operations. FreeMmcss belongs after the stream has stopped, because
// LeaveProAudioPriority reverts nothing once the AVRT handle is gone.
typedef HANDLE(WINAPI* AvSetMmThreadCharacteristicsAFn)(LPCSTR taskName, LPDWORD taskIndex);
typedef BOOL(WINAPI* AvRevertMmThreadCharacteristicsFn)(HANDLE avrtHandle);
typedef BOOL(WINAPI* AvSetMmThreadPriorityFn)(HANDLE avrtHandle, int priority);
typedef HRESULT(WINAPI* DwmEnableMMCSSFn)(BOOL enable);

// A non-null avrtModule means that its three function pointers are set too, so callers test only
// the module. dwmEnableMMCSS has to be tested by itself: it can be null although DWMAPI is loaded.
HMODULE avrtModule = nullptr;
AvSetMmThreadCharacteristicsAFn avSetMmThreadCharacteristicsA = nullptr;
AvRevertMmThreadCharacteristicsFn avRevertMmThreadCharacteristics = nullptr;
AvSetMmThreadPriorityFn avSetMmThreadPriority = nullptr;
HMODULE dwmapiModule = nullptr;
DwmEnableMMCSSFn dwmEnableMMCSS = nullptr;
DWORD mmcssTaskIndex = 0;

// Both handles are set or both are null once StartHeartbeat or StopHeartbeat has returned.
HANDLE HeartbeatThread = nullptr;
HANDLE HeartbeatEvent = nullptr;
bool heartbeatRunning = false;   // read by the stream thread

constexpr int AvrtPriorityNormal = 0;   // AVRT_PRIORITY_NORMAL

template <typename T> T lookUp(HMODULE module, const char* name)
{
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loads a system library from the system directory only, never from the
// host program's folder or the current directory.
HMODULE loadSystemLibrary(const char* fileName)
{
    char path[MAX_PATH + 16];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed, hence the test against MAX_PATH.
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    size_t nameLength = std::strlen(fileName);
    // One byte for the backslash and one for the terminator: a 19-character directory and
    // "AVRT.dll" need 19 + 1 + 8 + 1 = 29 bytes.
    if (length + 1 + nameLength + 1 > sizeof path)
        return nullptr;
    path[length] = '\\';
    std::memcpy(path + length + 1, fileName, nameLength + 1);
    return LoadLibraryA(path);
}

} // namespace

HANDLE MmcssTask = nullptr;
volatile uint32_t HeartbeatTime = 0;

bool MmcssLoaded() { return avrtModule != nullptr; }

void LoadMmcss()
{
    // Loading again would add a library reference that the single FreeLibrary in FreeMmcss could
    // not balance.
    if (avrtModule != nullptr)
        return;
    HMODULE avrt = loadSystemLibrary("AVRT.dll");
    if (avrt == nullptr)
        return;
    auto setCharacteristics = lookUp<AvSetMmThreadCharacteristicsAFn>(avrt, "AvSetMmThreadCharacteristicsA");
    auto revert = lookUp<AvRevertMmThreadCharacteristicsFn>(avrt, "AvRevertMmThreadCharacteristics");
    auto setPriority = lookUp<AvSetMmThreadPriorityFn>(avrt, "AvSetMmThreadPriority");
    // All three or nothing: the globals are assigned only after this test, so no caller meets a
    // half-filled set.
    if (setCharacteristics == nullptr || revert == nullptr || setPriority == nullptr) {
        FreeLibrary(avrt);
        return;
    }
    avrtModule = avrt;
    avSetMmThreadCharacteristicsA = setCharacteristics;
    avRevertMmThreadCharacteristics = revert;
    avSetMmThreadPriority = setPriority;

    HMODULE dwmapi = loadSystemLibrary("DWMAPI.dll");
    if (dwmapi != nullptr) {
        dwmapiModule = dwmapi;
        dwmEnableMMCSS = lookUp<DwmEnableMMCSSFn>(dwmapi, "DwmEnableMMCSS");
    }
}

void FreeMmcss()
{
    // Clearing the pointers along with the handles keeps later calls out of unloaded code and lets
    // LoadMmcss start afresh.
    if (avrtModule != nullptr)
        FreeLibrary(avrtModule);
    avrtModule = nullptr;
    avSetMmThreadCharacteristicsA = nullptr;
    avRevertMmThreadCharacteristics = nullptr;
    avSetMmThreadPriority = nullptr;
    if (dwmapiModule != nullptr)
        FreeLibrary(dwmapiModule);
    dwmapiModule = nullptr;
    dwmEnableMMCSS = nullptr;
}

void DisableDwmMmcss()
{
    if (dwmEnableMMCSS != nullptr)
        dwmEnableMMCSS(FALSE);
}

void EnterProAudioPriority()
{
    DisableDwmMmcss();
    if (avrtModule != nullptr) {
        // The index is both input and output; 0 asks for a new task group instead of joining an
        // earlier one.
        mmcssTaskIndex = 0;
        HANDLE task = avSetMmThreadCharacteristicsA("Pro Audio", &mmcssTaskIndex);
        if (task != nullptr) {
            MmcssTask = task;
            avSetMmThreadPriority(MmcssTask, AvrtPriorityNormal);
        }
    }
    // Runs whether or not the MMCSS binding succeeded, so the thread is raised even without AVRT.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

void LeaveProAudioPriority()
{
    if (avrtModule != nullptr && MmcssTask != nullptr)
        avRevertMmThreadCharacteristics(MmcssTask);
    MmcssTask = nullptr;
}

DWORD WINAPI HeartbeatThreadMain(LPVOID)
{
    // The wait is both the 200 ms timer and the stop signal: a timeout stamps the time, and any
    // other result, a failed wait included, ends the thread.
    while (WaitForSingleObject(HeartbeatEvent, 200) == WAIT_TIMEOUT)
        __atomic_store_n(&HeartbeatTime, timeGetTime(), __ATOMIC_RELAXED);
    return 0;
}

void StartHeartbeat()
{
    if ((GlobalFlags & GlobalFlagHeartbeat) == 0)
        return;
    if (HeartbeatThread == nullptr) {
        HeartbeatEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (HeartbeatEvent != nullptr) {
            HeartbeatThread = CreateThread(nullptr, 4096, HeartbeatThreadMain, nullptr, 0, nullptr);
            if (HeartbeatThread == nullptr) {
                // Dropping the event here leaves both handles null, so a later call can try again
                // from the beginning.
                CloseHandle(HeartbeatEvent);
                HeartbeatEvent = nullptr;
            } else {
                SetThreadPriority(HeartbeatThread, HeartbeatThreadPriority);
                __atomic_store_n(&heartbeatRunning, true, __ATOMIC_RELEASE);
            }
        }
    }
    __atomic_store_n(&HeartbeatTime, timeGetTime(), __ATOMIC_RELAXED);
}

void StopHeartbeat()
{
    if (HeartbeatThread == nullptr)
        return;
    // Cleared before the thread is told to stop, so that a stamp which no longer advances is not
    // taken for a stall.
    __atomic_store_n(&heartbeatRunning, false, __ATOMIC_RELEASE);
    SetEvent(HeartbeatEvent);
    // The thread waits on HeartbeatEvent, so it must have ended before that handle is closed.
    WaitForSingleObject(HeartbeatThread, INFINITE);
    CloseHandle(HeartbeatThread);
    HeartbeatThread = nullptr;
    CloseHandle(HeartbeatEvent);
    HeartbeatEvent = nullptr;
}

bool HeartbeatRunning() { return __atomic_load_n(&heartbeatRunning, __ATOMIC_ACQUIRE); }

HANDLE HeartbeatThreadHandle() { return HeartbeatThread; }

uint32_t GetOsVersion()
{
    // The low byte is the major version and the next one the minor. With AVRT loaded, 0x0A280105
    // (5.1) becomes 0x0A280106, which reads as 6.1: only the major byte changes.
    uint32_t version = GetVersion();
    if (avrtModule != nullptr && (version & 0xFF) < 6)
        version = (version & 0xFFFFFF00u) | 6u;
    return version;
}

} // namespace lumbrel
