// The COM server: shared IUnknown methods, the class factory, the exports'
// bodies and self-registration.
#include "module/com_exports.h"

#include "module/config_block.h"
#include "ui/control_interface.h"
#include "host_interface/driver_object.h"
#include "host_interface/driver_shutdown.h"
#include "module/settings.h"
#include "module/shared_words.h"
#include "ui/ui_thread.h"

#include <cstring>

namespace lumbrel {

namespace {
const ClassFactoryMethods classFactoryMethods = {
    {QueryInterface, AddRef, Release},
    CreateInstance,
    LockServer,
};
} // namespace

ComObject DriverClassFactory = {&classFactoryMethods, 0};

// IUnknown first: asked of any object, it gives the class factory.
const IidEntry IidTable[IidTableSize] = {
    {&IID_IUnknown, &DriverClassFactory},
    {&DriverClsid, &AsioDriver},
    {&ControlIid, &DriverControl},
    {&IID_IClassFactory, &DriverClassFactory},
};

HRESULT STDMETHODCALLTYPE QueryInterface(ComObject*, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    for (const IidEntry& entry : IidTable) {
        if (std::memcmp(&riid, entry.Iid, sizeof(GUID)) == 0) {
            *ppv = entry.Object;
            AddRef(entry.Object);
            return S_OK;
        }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

CRITICAL_SECTION DriverLifetimeLock;

namespace {
constexpr LONG LifetimeLockNone = 0;
constexpr LONG LifetimeLockCreating = 1;
constexpr LONG LifetimeLockReady = 2;
volatile LONG lifetimeLockState = LifetimeLockNone;
} // namespace

void EnterDriverLifetimeLock()
{
    for (;;) {
        LONG found = InterlockedCompareExchange(&lifetimeLockState, LifetimeLockCreating, LifetimeLockNone);
        if (found == LifetimeLockReady)
            break;
        if (found == LifetimeLockNone) {
            InitializeCriticalSection(&DriverLifetimeLock);
            InterlockedExchange(&lifetimeLockState, LifetimeLockReady);
            break;
        }
        Sleep(0);
    }
    EnterCriticalSection(&DriverLifetimeLock);
}

void LeaveDriverLifetimeLock() { LeaveCriticalSection(&DriverLifetimeLock); }

void DeleteDriverLifetimeLock()
{
    if (InterlockedCompareExchange(&lifetimeLockState, LifetimeLockCreating, LifetimeLockReady)
        == LifetimeLockReady) {
        DeleteCriticalSection(&DriverLifetimeLock);
        InterlockedExchange(&lifetimeLockState, LifetimeLockNone);
    }
}

// Lock order: GlobalLock before DriverLifetimeLock. A control client's
// notification callback runs inside GlobalLock and may take or drop a
// reference, so whoever holds the lifetime lock never waits for GlobalLock:
// the set-up's rescan and the driver's stop and close run outside it. The
// lifetime lock covers only the UI thread's start and end and the count
// they are decided by.

// The first reference runs the driver-wide set-up and starts the UI thread,
// and a reference taken while a last Release on another thread was ending
// them starts them again: whoever holds a reference finds both once AddRef
// returns.
ULONG STDMETHODCALLTYPE AddRef(ComObject* self)
{
    LONG count = InterlockedIncrement(&self->RefCount);
    if (self == &AsioDriver) {
        for (;;) {
            // Its rescan runs the notification callback, which may take a
            // reference on this thread: that reference then starts the UI
            // thread, and this one finds it running.
            DriverGlobalInit();
            EnterDriverLifetimeLock();
            if (LoadShared(AsioDriver.RefCount) <= 0 || GlobalInitDone())
                break;
            // A last Release on another thread ended the set-up meanwhile.
            LeaveDriverLifetimeLock();
        }
        if (LoadShared(AsioDriver.RefCount) > 0 && LoadShared(UiThreadId) == 0)
            StartUiThread();
        LeaveDriverLifetimeLock();
    }
    return static_cast<ULONG>(count);
}

// The last Release shuts the driver down, unless another thread took a new
// reference meanwhile: each step looks at the count again under the lock it
// runs in.
ULONG STDMETHODCALLTYPE Release(ComObject* self)
{
    LONG count = InterlockedDecrement(&self->RefCount);
    if (count == 0) {
        if (self == &DriverControl) {
            SetNotificationCallbackBody(nullptr, nullptr);
        } else if (self == &AsioDriver) {
            EnterGlobalLock();
            if (LoadShared(AsioDriver.RefCount) == 0) {
                asio::stop(&AsioDriver);
                CloseDriver();
            }
            LeaveGlobalLock();
            EnterDriverLifetimeLock();
            if (LoadShared(AsioDriver.RefCount) == 0)
                StopUiThread();
            LeaveDriverLifetimeLock();
        }
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CreateInstance(ComObject* self, IUnknown*, REFIID riid, void** ppv)
{
    return QueryInterface(self, riid, ppv);
}

HRESULT STDMETHODCALLTYPE LockServer(ComObject*, BOOL) { return S_OK; }

HRESULT DllGetClassObjectBody(REFCLSID, REFIID riid, void** ppv)
{
    HRESULT result = QueryInterface(&DriverClassFactory, riid, ppv);
    if (result == S_OK)
        return S_OK;
    if (ppv != nullptr)
        *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// A UI thread that runs on for a panel the user opened from the icon, after
// the host's last release, still executes the module's code: the module
// must stay until that thread has ended.
HRESULT DllCanUnloadNowBody()
{
    bool idle = LoadShared(AsioDriver.RefCount) == 0 && LoadShared(DriverClassFactory.RefCount) == 0
                && LoadShared(DriverControl.RefCount) == 0 && LoadShared(OpenPanelCount) == 0
                && LoadShared(UiThreadId) == 0;
    return idle ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// Registration

char AsioKeyPath[AsioKeyPrefixLength + AsioKeyNameMax + 1] = "SOFTWARE\\ASIO\\";

namespace {

// The $OEM text as registration uses it: up to its terminator, at most the
// 259 characters its key name may have.
size_t driverNameLength()
{
    const char* name = OemConfigBlock.DriverName;
    size_t length = 0;
    while (length < AsioKeyNameMax && name[length] != '\0')
        ++length;
    return length;
}

void driverName(char* buffer)
{
    size_t length = driverNameLength();
    std::memcpy(buffer, OemConfigBlock.DriverName, length);
    buffer[length] = '\0';
}

// The $CLS text with its braces and a terminator.
void classIdText(char* buffer)
{
    std::memcpy(buffer, OemConfigBlock.ClassIdText, OemGuidTextLength);
    buffer[OemGuidTextLength] = '\0';
}

// Keeps the first failure of a sequence of registry calls.
struct FirstFailure {
    HRESULT result = S_OK;
    void note(LSTATUS status)
    {
        if (status != ERROR_SUCCESS && result == S_OK)
            result = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
    }
    void note(HRESULT failure, bool failed)
    {
        if (failed && result == S_OK)
            result = failure;
    }
};

void closeKey(HKEY key, FirstFailure& failure)
{
    if (key != nullptr)
        failure.note(RegCloseKey(key));
}

// A key that is already gone is no failure of an unregistration.
void deleteMachineKey(const char* path, FirstFailure& failure)
{
    LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    if (status != ERROR_FILE_NOT_FOUND)
        failure.note(status);
}

constexpr size_t InprocKeySize = sizeof ClassKeyPath + 16;   // + "\InprocServer32"

void inprocKeyPath(char* buffer)
{
    size_t length = std::strlen(ClassKeyPath);
    std::memcpy(buffer, ClassKeyPath, length);
    std::memcpy(buffer + length, "\\InprocServer32", 16);
}

} // namespace

void BuildAsioKeyPath()
{
    size_t length = driverNameLength();
    std::memcpy(AsioKeyPath + AsioKeyPrefixLength, OemConfigBlock.DriverName, length);
    AsioKeyPath[AsioKeyPrefixLength + length] = '\0';
}

HRESULT RegisterDriver()
{
    FirstFailure failure;
    LSTATUS status = ERROR_SUCCESS;
    char name[AsioKeyNameMax + 1];
    driverName(name);

    HKEY classKey = CreateMachineKey(ClassKeyPath, &status);
    failure.note(status);
    if (classKey != nullptr)
        failure.note(RegSetString(classKey, nullptr, name));
    closeKey(classKey, failure);

    // The module's own path; one that does not fit is not registered.
    char modulePath[ModulePathSize];
    DWORD length = GetModuleFileNameA(ModuleHandle, modulePath, sizeof modulePath);
    bool pathFits = length > 0 && length < sizeof modulePath;
    modulePath[pathFits ? length : 0] = '\0';
    failure.note(SELFREG_E_CLASS, !pathFits);

    char inprocPath[InprocKeySize];
    inprocKeyPath(inprocPath);
    HKEY inprocKey = CreateMachineKey(inprocPath, &status);
    failure.note(status);
    if (inprocKey != nullptr) {
        failure.note(RegSetString(inprocKey, "ThreadingModel", "Apartment"));
        if (pathFits)
            failure.note(RegSetString(inprocKey, nullptr, modulePath));
    }
    closeKey(inprocKey, failure);

    BuildAsioKeyPath();
    HKEY asioKey = CreateMachineKey(AsioKeyPath, &status);
    failure.note(status);
    if (asioKey != nullptr) {
        char clsid[OemGuidTextLength + 1];
        classIdText(clsid);
        failure.note(RegSetString(asioKey, "CLSID", clsid));
        failure.note(RegSetString(asioKey, "Description", name));
    }
    closeKey(asioKey, failure);
    return failure.result;
}

HRESULT UnregisterDriver()
{
    FirstFailure failure;
    BuildAsioKeyPath();
    deleteMachineKey(AsioKeyPath, failure);
    char inprocPath[InprocKeySize];
    inprocKeyPath(inprocPath);
    deleteMachineKey(inprocPath, failure);   // before its parent, which must have no subkeys
    deleteMachineKey(ClassKeyPath, failure);
    return failure.result;
}

} // namespace lumbrel
