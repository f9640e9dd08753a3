// The COM server: the three static objects, QueryInterface, the reference
// counts that start and stop the driver, the exports, and registration.
#include "driver_object_fixture.h"

#include "module/realtime.h"
#include "sim/critical_sections.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

using namespace lumbrel;
using lumbrel_test::UiTest;

namespace {

const GUID OtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

#if LUMBREL_FLAVOUR_64
const char* const DriverName = "CorvaneAsioPardolin";
const char* const ClassIdText = "{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}";
#else
const char* const DriverName = "Corvane ASIO TESSARIL";
const char* const ClassIdText = "{3B044C5C-8A96-4F5F-993B-33254E117467}";
#endif

HRESULT query(ComObject* object, const GUID& iid, void** result)
{
    auto* methods = static_cast<const UnknownMethods*>(object->Methods);
    return methods->QueryInterface(object, iid, result);
}

ULONG release(void* object)
{
    auto* com = static_cast<ComObject*>(object);
    return static_cast<const UnknownMethods*>(com->Methods)->Release(com);
}

struct MachineValue {
    DWORD type = 0;
    std::string data;   // the bytes, with the terminating NUL of a string
    bool found = false;
};

MachineValue machineValue(const std::string& path, const char* name)
{
    MachineValue v;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return v;
    char data[512];
    DWORD size = sizeof data;
    v.found = RegQueryValueExA(key, name, nullptr, &v.type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS;
    if (v.found)
        v.data.assign(data, size);
    RegCloseKey(key);
    return v;
}

bool machineKeyExists(const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

class ComTest : public UiTest {};

} // namespace

TEST_F(ComTest, QueryInterfaceAnswersTheTableAlikeOnEveryObject)
{
    const struct {
        const GUID* iid;
        ComObject* object;
        HRESULT result;
    } cases[] = {
        {&IID_IUnknown, &DriverClassFactory, S_OK},   // IUnknown gives the class factory
        {&DriverClsid, &AsioDriver, S_OK},
        {&ControlIid, &DriverControl, S_OK},
        {&IID_IClassFactory, &DriverClassFactory, S_OK},
        {&OtherIid, nullptr, E_NOINTERFACE},
    };
    for (ComObject* asked : {&AsioDriver, &DriverClassFactory, &DriverControl}) {
        for (const auto& c : cases) {
            void* result = reinterpret_cast<void*>(1);
            LONG before = c.object != nullptr ? c.object->RefCount : 0;
            EXPECT_EQ(c.result, query(asked, *c.iid, &result));
            EXPECT_EQ(static_cast<void*>(c.object), result);
            if (c.object == nullptr)
                continue;
            EXPECT_EQ(before + 1, c.object->RefCount);
            release(result);
        }
    }
    EXPECT_EQ(0, AsioDriver.RefCount);
    EXPECT_EQ(0, DriverClassFactory.RefCount);
    EXPECT_EQ(0, DriverControl.RefCount);
    EXPECT_EQ(E_POINTER, query(&AsioDriver, IID_IUnknown, nullptr));
}

TEST_F(ComTest, DllGetClassObjectGivesTheFactoryForAnyClass)
{
    void* result = nullptr;
    EXPECT_EQ(S_OK, DllGetClassObjectBody(OtherIid, IID_IClassFactory, &result));
    EXPECT_EQ(static_cast<void*>(&DriverClassFactory), result);
    EXPECT_EQ(1, DriverClassFactory.RefCount);
    release(result);

    result = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObjectBody(DriverClsid, OtherIid, &result));
    EXPECT_EQ(nullptr, result);
}

TEST_F(ComTest, TheHostsRoadStartsAndEndsTheDriver)
{
    void* factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObjectBody(DriverClsid, IID_IClassFactory, &factory));
    // A host calls the factory through its interface.
    auto* classFactory = static_cast<IClassFactory*>(factory);
    void* driver = nullptr;
    ASSERT_EQ(S_OK, classFactory->CreateInstance(nullptr, DriverClsid, &driver));
    EXPECT_EQ(static_cast<void*>(&AsioDriver), driver);
    EXPECT_NE(0u, UiThreadId);   // the first reference started the UI thread
    EXPECT_NE(nullptr, TrayWindow);
    EXPECT_TRUE(GlobalInitDone());
    EXPECT_EQ(S_OK, classFactory->LockServer(TRUE));   // keeps nothing loaded
    EXPECT_EQ(0u, classFactory->Release());
    EXPECT_EQ(S_FALSE, DllCanUnloadNowBody());   // the driver is still referenced

    // The IASIO table is what a host calls through.
    auto* asio = static_cast<IASIO*>(driver);
    EXPECT_EQ(ASE_NotPresent, asio->future(1, nullptr));
    EXPECT_EQ(2u, asio->AddRef());
    EXPECT_EQ(1u, asio->Release());
    EXPECT_NE(0u, UiThreadId);

    EXPECT_EQ(0u, asio->Release());
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(nullptr, TrayWindow);
    EXPECT_FALSE(GlobalInitDone());
    EXPECT_EQ(0u, sim::windowCount());
    EXPECT_EQ(S_OK, DllCanUnloadNowBody());

    // A later first reference starts it all again.
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    EXPECT_NE(0u, UiThreadId);
    EXPECT_TRUE(GlobalInitDone());
    release(driver);
    EXPECT_EQ(0u, UiThreadId);
}

TEST_F(ComTest, ALastReleaseWithAPanelCountedOpenLeavesTheUiThread)
{
    void* driver = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    DWORD thread = UiThreadId;
    OpenPanelCount = 1;   // as after a host's controlPanel request
    release(driver);
    EXPECT_EQ(thread, UiThreadId);
    EXPECT_EQ(S_FALSE, DllCanUnloadNowBody());
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));   // starts nothing new
    EXPECT_EQ(thread, UiThreadId);
    OpenPanelCount = 0;
    release(driver);
    EXPECT_EQ(0u, UiThreadId);
}

TEST_F(ComTest, DllCanUnloadNowOnlyWithoutReferencesOrAnOpenPanelOrARunningUiThread)
{
    const struct {
        LONG driver, factory, control, panels;
        DWORD uiThread;
        HRESULT result;
    } cases[] = {
        {0, 0, 0, 0, 0, S_OK}, {1, 0, 0, 0, 0, S_FALSE}, {0, 1, 0, 0, 0, S_FALSE},
        {0, 0, 1, 0, 0, S_FALSE}, {0, 0, 0, 1, 0, S_FALSE},
        // The thread still runs after the last release (a panel kept it).
        {0, 0, 0, 0, 1234, S_FALSE},
    };
    for (const auto& c : cases) {
        AsioDriver.RefCount = c.driver;
        DriverClassFactory.RefCount = c.factory;
        DriverControl.RefCount = c.control;
        OpenPanelCount = c.panels;
        UiThreadId = c.uiThread;
        EXPECT_EQ(c.result, DllCanUnloadNowBody());
    }
    AsioDriver.RefCount = DriverClassFactory.RefCount = DriverControl.RefCount = OpenPanelCount = 0;
    UiThreadId = 0;
}

uint32_t LUMBREL_CDECL clientCallback(void*) { return 0; }

TEST_F(ComTest, TheControlObjectsLastReleaseRestoresTheDefaultCallback)
{
    void* control = nullptr;
    ASSERT_EQ(S_OK, query(&AsioDriver, ControlIid, &control));
    auto* client = static_cast<IDriverControl*>(control);
    int context = 0;
    client->setNotificationCallback(clientCallback, &context);
    EXPECT_EQ(clientCallback, NotificationCallback);
    client->AddRef();
    client->Release();
    EXPECT_EQ(clientCallback, NotificationCallback);
    EXPECT_EQ(0u, client->Release());
    EXPECT_EQ(DefaultNotificationCallback, NotificationCallback);
    EXPECT_EQ(nullptr, NotificationContext);
}

TEST_F(ComTest, RegistrationWritesTheKeysAndValuesInOrder)
{
    ASSERT_EQ(0u, sim::openHandleCount("key"));
    sim::clearCalls();
    EXPECT_EQ(S_OK, RegisterDriver());
    const std::string classKey = std::string("SOFTWARE\\Classes\\CLSID\\") + ClassIdText;
    const std::string inprocKey = classKey + "\\InprocServer32";
    const std::string asioKey = std::string("SOFTWARE\\ASIO\\") + DriverName;
    EXPECT_STREQ(asioKey.c_str(), AsioKeyPath);

    const struct {
        std::string key;
        const char* name;
        std::string data;
    } values[] = {
        {classKey, nullptr, sz(DriverName)},
        {inprocKey, "ThreadingModel", sz("Apartment")},
        {inprocKey, nullptr, sz(lumbrel_test::DriverModulePath)},
        {asioKey, "CLSID", sz(ClassIdText)},
        {asioKey, "Description", sz(DriverName)},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.key + " " + (v.name != nullptr ? v.name : "(default)"));
        MachineValue found = machineValue(v.key, v.name);
        ASSERT_TRUE(found.found);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), found.type);
        EXPECT_EQ(v.data, found.data);   // the size counts the terminating NUL
    }
    const std::vector<std::string> created = {
        "RegCreateKeyExA " + classKey, "RegCreateKeyExA " + inprocKey, "RegCreateKeyExA " + asioKey};
    EXPECT_EQ(created, sim::callsOf("RegCreateKeyExA"));
    const std::vector<std::string> set = {"RegSetValueExA", "RegSetValueExA ThreadingModel", "RegSetValueExA",
                                          "RegSetValueExA CLSID", "RegSetValueExA Description"};
    EXPECT_EQ(set, sim::callsOf("RegSetValueExA"));
    EXPECT_EQ(0u, sim::openHandleCount("key"));   // every key was closed

    // Again: the keys are opened and their values overwritten.
    EXPECT_EQ(S_OK, RegisterDriver());
    EXPECT_EQ(sz(DriverName), machineValue(asioKey, "Description").data);
}

TEST_F(ComTest, UnregistrationDeletesTheSubkeyBeforeItsParentAndAMissingKeyIsNoFailure)
{
    EXPECT_EQ(S_OK, UnregisterDriver());   // never registered
    ASSERT_EQ(S_OK, RegisterDriver());
    sim::clearCalls();
    EXPECT_EQ(S_OK, UnregisterDriver());
    const std::string classKey = std::string("SOFTWARE\\Classes\\CLSID\\") + ClassIdText;
    const std::vector<std::string> deleted = {
        std::string("RegDeleteKeyA SOFTWARE\\ASIO\\") + DriverName,
        "RegDeleteKeyA " + classKey + "\\InprocServer32",
        "RegDeleteKeyA " + classKey,
    };
    EXPECT_EQ(deleted, sim::callsOf("RegDeleteKeyA"));
    EXPECT_FALSE(machineKeyExists(classKey));
    EXPECT_TRUE(machineKeyExists("SOFTWARE\\ASIO"));   // only the driver's own key goes
}

TEST_F(ComTest, UnregistrationInAFreshProcessRemovesTheDriversAsioKey)
{
    ASSERT_EQ(S_OK, RegisterDriver());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    RegCloseKey(key);
    std::memcpy(AsioKeyPath, "SOFTWARE\\ASIO\\", AsioKeyPrefixLength + 1);   // as at load
    EXPECT_EQ(S_OK, UnregisterDriver());
    EXPECT_TRUE(machineKeyExists("SOFTWARE\\ASIO"));
    EXPECT_FALSE(machineKeyExists(std::string("SOFTWARE\\ASIO\\") + DriverName));
}

TEST_F(ComTest, RegistrationFailuresAreReportedAfterEveryStepWasTried)
{
    sim::setMachineHiveWritable(false);   // not an administrator
    sim::clearCalls();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), RegisterDriver());
    EXPECT_EQ(3u, sim::callsOf("RegCreateKeyExA").size());
    EXPECT_TRUE(sim::callsOf("RegSetValueExA").empty());
    sim::setMachineHiveWritable(true);
    ASSERT_EQ(S_OK, RegisterDriver());
    sim::setMachineHiveWritable(false);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), UnregisterDriver());
    EXPECT_TRUE(machineKeyExists(std::string("SOFTWARE\\ASIO\\") + DriverName));
    sim::setMachineHiveWritable(true);

    // A value that cannot be set: the first failure is the answer, the rest
    // is still written.
    sim::injectFailure("RegSetValueExA", ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), RegisterDriver());
    EXPECT_TRUE(machineValue(std::string("SOFTWARE\\ASIO\\") + DriverName, "CLSID").found);
}

TEST_F(ComTest, AModulePathThatDoesNotFitIsNotRegistered)
{
    const std::string longPath = "C:\\" + std::string(270, 'p') + "\\Lumbrel.dll";
    sim::registerModule("Lumbrel", {}, longPath);
    EXPECT_EQ(SELFREG_E_CLASS, RegisterDriver());
    const std::string inprocKey =
        std::string("SOFTWARE\\Classes\\CLSID\\") + ClassIdText + "\\InprocServer32";
    EXPECT_FALSE(machineValue(inprocKey, nullptr).found);
    EXPECT_TRUE(machineValue(inprocKey, "ThreadingModel").found);
    EXPECT_TRUE(machineValue(std::string("SOFTWARE\\ASIO\\") + DriverName, "Description").found);
}

TEST_F(ComTest, AHostSessionThroughTheInterfaceEndsWithTheDriverClosedAndTheTrayIconGone)
{
    lumbrel_test::resetDriverModule();   // no init has run in this process yet
    lumbrel_test::ConfigPatch tray;
    tray.set(OemConfigBlock.OptionFlags, OemConfigBlock.OptionFlags | OemFlagTrayAllowed);
    void* factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObjectBody(DriverClsid, IID_IClassFactory, &factory));
    void* object = nullptr;
    ASSERT_EQ(S_OK, static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, DriverClsid, &object));
    static_cast<IClassFactory*>(factory)->Release();
    auto* asio = static_cast<IASIO*>(object);

    ASSERT_EQ(ASIOTrue, asio->init(nullptr));
    EXPECT_TRUE(lumbrel_test::eventually([] { return sim::notifyIcons().size() == 1; }));
    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(ASE_OK, asio->getChannels(&inputs, &outputs));
    ASSERT_EQ(2, inputs);
    ASSERT_EQ(2, outputs);
    ASIOBufferInfo infos[4] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}};
    ASIOCallbacks callbacks = lumbrel_test::hostCallbacks();
    ASSERT_EQ(ASE_OK, asio->createBuffers(infos, 4, 256, &callbacks));
    ASSERT_EQ(ASE_OK, asio->start());
    EXPECT_EQ(DriverRunning, DriverState);
    EXPECT_EQ(ASE_OK, asio->stop());
    EXPECT_EQ(ASE_OK, asio->disposeBuffers());

    EXPECT_EQ(0u, asio->Release());
    EXPECT_EQ(DriverClosed, DriverState);
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_TRUE(sim::notifyIcons().empty());
    EXPECT_EQ(S_OK, DllCanUnloadNowBody());
    lumbrel_test::resetDriverModule();
}

// ---------------------------------------------------------------------------
// Threads that cross the driver's last reference while others are inside it.

namespace {

HANDLE callbackInside = nullptr;
HANDLE callbackMayReturn = nullptr;   // manual reset: every later rescan passes

// Once set, the next callback takes a reference to the driver object, as a
// configuration tool that also plays host may, and keeps it.
std::atomic<bool> callbackTakesReference{false};
void* callbackReference = nullptr;
std::atomic<bool> callbackFoundUiThread{false};

void takeReferenceIfAsked()
{
    if (!callbackTakesReference.exchange(false))
        return;
    void* driver = nullptr;
    EXPECT_EQ(S_OK, query(&DriverControl, DriverClsid, &driver));
    callbackReference = driver;
    callbackFoundUiThread = LoadShared(UiThreadId) != 0 && LoadShared(TrayWindow) != nullptr;
}

uint32_t LUMBREL_CDECL holdingCallback(void*)
{
    SetEvent(callbackInside);
    WaitForSingleObject(callbackMayReturn, INFINITE);
    takeReferenceIfAsked();
    return 0;
}

uint32_t LUMBREL_CDECL referenceTakingCallback(void*)
{
    takeReferenceIfAsked();
    return 0;
}

// Waits in real time, far longer than any run needs, for a call on another
// thread to end. A lock-order deadlock never ends: the test then fails, and
// the program ends at once, since its threads can neither be joined nor
// their locks undone.
void requireEnds(const std::atomic<bool>& ended, const char* what)
{
    if (lumbrel_test::eventually([&] { return ended.load(); }, 60000))
        return;
    ADD_FAILURE() << what << " never ended: its thread waits for a lock that a waiting thread holds";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// A configuration tool's thread that sits inside GlobalLock: its rescan's
// notification callback waits until it is let go.
class ClientInsideTheLock {
public:
    ClientInsideTheLock()
    {
        callbackTakesReference = false;
        callbackReference = nullptr;
        callbackFoundUiThread = false;
        callbackInside = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        callbackMayReturn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        void* object = nullptr;
        EXPECT_EQ(S_OK, query(&DriverClassFactory, ControlIid, &object));
        client_ = static_cast<IDriverControl*>(object);
        client_->setNotificationCallback(holdingCallback, nullptr);
        thread_ = std::thread([this] {
            rescan_ = client_->rescanDevices();
            ended_ = true;
        });
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(callbackInside, 60000));
    }
    ~ClientInsideTheLock()
    {
        letGo();
        client_->Release();
        CloseHandle(callbackInside);
        CloseHandle(callbackMayReturn);
    }
    void letGo()
    {
        SetEvent(callbackMayReturn);
        if (!thread_.joinable())
            return;
        requireEnds(ended_, "the client's rescan");
        thread_.join();
    }
    IDriverControl* client() const { return client_; }
    uint32_t rescanResult() const { return rescan_; }

private:
    IDriverControl* client_ = nullptr;
    std::thread thread_;
    uint32_t rescan_ = 0xFFFFFFFF;
    std::atomic<bool> ended_{false};
};

// Runs `call` on a thread of its own and returns once the call has either
// ended or waits for `lock` (at once without a lock).
class CallOnAThread {
public:
    CallOnAThread(const CRITICAL_SECTION* lock, std::function<void()> call)
        : thread_([this, call] {
              call();
              done_ = true;
          })
    {
        for (int i = 0; lock != nullptr && i < 600000 && !done_; ++i)
            if (sim::waitForCriticalSectionWaiters(lock, 1, 1))
                break;
    }
    ~CallOnAThread() { join(); }
    bool ended() const { return done_; }
    void join()
    {
        if (!thread_.joinable())
            return;
        requireEnds(done_, "a call on another thread");
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

TEST_F(ComTest, TheUiThreadsEndKeepsTheLockForAControlClientInsideIt)
{
    StartUiThread();
    ASSERT_TRUE(GlobalInitDone());
    ClientInsideTheLock inside;

    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_FALSE(GlobalInitDone());   // the next start runs the set-up afresh

    // The lock still keeps another caller out while the client is inside it.
    uint32_t flags = 0;
    uint32_t result = 0xFFFFFFFF;
    CallOnAThread reader(&lumbrel::GlobalLock,
                         [&] { result = inside.client()->getDeviceProperty(0, 0, &flags, sizeof flags); });
    EXPECT_FALSE(reader.ended());
    inside.letGo();
    reader.join();
    EXPECT_EQ(ControlErrorNoNode, result);
    EXPECT_EQ(ControlSuccess, inside.rescanResult());

    // And it is free again: a later start and stop take it as usual.
    StartUiThread();
    EXPECT_TRUE(GlobalInitDone());
    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
}

TEST_F(ComTest, AReferenceTakenWhileTheLastReleaseShutsDownFindsTheUiThreadRunning)
{
    void* driver = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    DWORD first = UiThreadId;
    ASSERT_NE(0u, first);
    {
        ClientInsideTheLock inside;
        // The host's last Release waits for the lock in its stop.
        CallOnAThread lastRelease(&lumbrel::GlobalLock, [driver] { release(driver); });
        ASSERT_FALSE(lastRelease.ended());
        EXPECT_EQ(0, AsioDriver.RefCount);
        // Another thread of the host takes a new reference meanwhile.
        CallOnAThread newReference(&DriverLifetimeLock, [] { AddRef(&AsioDriver); });
        inside.letGo();
        lastRelease.join();
        newReference.join();
    }
    EXPECT_EQ(1, AsioDriver.RefCount);
    // The release found the new reference before it ended anything.
    EXPECT_EQ(first, UiThreadId);
    EXPECT_NE(nullptr, TrayWindow);
    EXPECT_TRUE(GlobalInitDone());
    release(driver);
    EXPECT_EQ(0u, UiThreadId);
}

TEST_F(ComTest, ReferencesTakenAndDroppedOnTwoThreadsAlwaysFindTheUiThread)
{
    std::atomic<int> withoutThread{0};
    auto host = [&] {
        for (int i = 0; i < 40; ++i) {
            AddRef(&AsioDriver);
            if (LoadShared(UiThreadId) == 0 || !GlobalInitDone())
                ++withoutThread;
            Release(&AsioDriver);
        }
    };
    std::thread a(host), b(host);
    a.join();
    b.join();
    EXPECT_EQ(0, withoutThread.load());
    EXPECT_EQ(0, AsioDriver.RefCount);
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(S_OK, DllCanUnloadNowBody());
}

TEST_F(ComTest, TheLastReleaseOfARunningDriverStopsTheStreamAndClosesIt)
{
    lumbrel_test::resetDriverModule();   // no init has run in this process yet
    lumbrel_test::putDword(lumbrel_test::settingsRoot() + "\\Defaults", "Flags", GlobalFlagHeartbeat);
    void* object = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &object));
    auto* asio = static_cast<IASIO*>(object);
    ASSERT_EQ(ASIOTrue, asio->init(nullptr));
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}};
    ASIOCallbacks callbacks = lumbrel_test::hostCallbacks();
    ASSERT_EQ(ASE_OK, asio->createBuffers(infos, 2, 256, &callbacks));
    ASSERT_EQ(ASE_OK, asio->start());
    ASSERT_EQ(DriverRunning, DriverState);
    ASSERT_TRUE(HeartbeatRunning());

    EXPECT_EQ(0u, asio->Release());   // no stop first
    EXPECT_EQ(DriverClosed, DriverState);
    EXPECT_FALSE(HeartbeatRunning());
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(0u, sim::runningThreadCount());   // stream, heartbeat and UI thread ended
    EXPECT_EQ(S_OK, DllCanUnloadNowBody());
    lumbrel_test::resetDriverModule();
}

// A control client's notification callback runs inside GlobalLock. A
// reference it takes there must not wait for a last release that itself
// waits for that lock, nor for a first reference whose set-up rescans.
TEST_F(ComTest, ACallbackTakesAReferenceWhileTheLastReleaseWaitsForTheLock)
{
    void* driver = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    const DWORD first = UiThreadId;
    ASSERT_NE(0u, first);
    {
        ClientInsideTheLock inside;
        callbackTakesReference = true;
        CallOnAThread lastRelease(&lumbrel::GlobalLock, [driver] { release(driver); });
        ASSERT_FALSE(lastRelease.ended());
        inside.letGo();
        lastRelease.join();
    }
    // The callback's reference came before the release closed anything: the
    // driver stays as it was.
    ASSERT_NE(nullptr, callbackReference);
    EXPECT_TRUE(callbackFoundUiThread.load());
    EXPECT_EQ(1, AsioDriver.RefCount);
    EXPECT_EQ(first, UiThreadId);
    EXPECT_NE(nullptr, TrayWindow);
    EXPECT_TRUE(GlobalInitDone());
    release(callbackReference);
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(S_OK, DllCanUnloadNowBody());
}

TEST_F(ComTest, ACallbackTakesAReferenceWhileAFirstReferenceWaitsToRescan)
{
    StartUiThread();
    ClientInsideTheLock inside;
    StopUiThread();   // the set-up ends while the client is inside the lock
    ASSERT_FALSE(GlobalInitDone());
    callbackTakesReference = true;
    // The host's first reference runs the set-up afresh; its rescan waits for
    // the client.
    CallOnAThread firstReference(&lumbrel::GlobalLock, [] { AddRef(&AsioDriver); });
    ASSERT_FALSE(firstReference.ended());
    inside.letGo();
    firstReference.join();

    ASSERT_NE(nullptr, callbackReference);
    EXPECT_TRUE(callbackFoundUiThread.load());
    EXPECT_EQ(2, AsioDriver.RefCount);
    EXPECT_NE(0u, UiThreadId);
    EXPECT_TRUE(GlobalInitDone());
    EXPECT_EQ(1u, sim::windowCount());   // one tray window
    release(callbackReference);
    Release(&AsioDriver);
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(0u, sim::windowCount());
    EXPECT_EQ(0u, sim::runningThreadCount());
}

// A callback installed before the first reference runs inside that
// reference's first rescan, on its thread, before the UI thread exists.
TEST_F(ComTest, AReferenceTakenInTheFirstRescanFindsTheOneUiThread)
{
    void* control = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, ControlIid, &control));
    auto* client = static_cast<IDriverControl*>(control);
    client->setNotificationCallback(referenceTakingCallback, nullptr);
    callbackReference = nullptr;
    callbackFoundUiThread = false;
    callbackTakesReference = true;

    void* driver = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    ASSERT_NE(nullptr, callbackReference);
    EXPECT_TRUE(callbackFoundUiThread.load());
    EXPECT_EQ(2, AsioDriver.RefCount);
    EXPECT_EQ(1u, sim::windowCount());   // one thread, one tray window
    EXPECT_EQ(1u, sim::runningThreadCount());

    release(callbackReference);
    release(driver);
    client->Release();
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(0u, sim::windowCount());
    EXPECT_EQ(0u, sim::runningThreadCount());   // no thread left behind
    EXPECT_EQ(S_OK, DllCanUnloadNowBody());
}

// The last release decides twice, each time by the count it finds under the
// lock it then works in: GlobalLock for the stop and close, the lifetime
// lock for the UI thread's end. A reference taken while the releasing thread
// waits for either keeps the driver as it is.
TEST_F(ComTest, AReferenceTakenWhileTheLastReleaseWaitsForGlobalLockKeepsTheDriverOpen)
{
    void* driver = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    const DWORD first = UiThreadId;
    ASSERT_EQ(ASIOTrue, static_cast<IASIO*>(driver)->init(nullptr));
    ASSERT_EQ(DriverInitialised, DriverState);

    EnterGlobalLock();   // as a host call on another thread holds it
    CallOnAThread lastRelease(&lumbrel::GlobalLock, [driver] { release(driver); });
    ASSERT_FALSE(lastRelease.ended());
    std::atomic<bool> referenced{false};
    std::thread newReference([&] {
        AddRef(&AsioDriver);
        referenced = true;
    });
    // Taking a reference waits for no lock that a releasing thread may hold
    // while it waits for this one.
    const bool tookIt = lumbrel_test::eventually([&] { return referenced.load(); }, 60000);
    LeaveGlobalLock();
    newReference.join();
    lastRelease.join();
    EXPECT_TRUE(tookIt);

    EXPECT_EQ(1, AsioDriver.RefCount);
    EXPECT_EQ(DriverInitialised, DriverState);   // not closed under the new reference
    EXPECT_EQ(first, UiThreadId);
    EXPECT_TRUE(GlobalInitDone());
    Release(&AsioDriver);
    EXPECT_EQ(DriverClosed, DriverState);
    EXPECT_EQ(0u, UiThreadId);
}

TEST_F(ComTest, AReferenceTakenWhileTheLastReleaseWaitsForTheLifetimeLockKeepsTheUiThread)
{
    void* driver = nullptr;
    ASSERT_EQ(S_OK, query(&DriverClassFactory, DriverClsid, &driver));
    const DWORD first = UiThreadId;

    EnterDriverLifetimeLock();   // as another thread's AddRef holds it
    CallOnAThread lastRelease(&DriverLifetimeLock, [driver] { release(driver); });
    ASSERT_FALSE(lastRelease.ended());
    AddRef(&AsioDriver);   // the lock is re-entrant: this thread takes a new reference
    LeaveDriverLifetimeLock();
    lastRelease.join();

    EXPECT_EQ(1, AsioDriver.RefCount);
    EXPECT_EQ(first, UiThreadId);   // not ended under the new reference
    EXPECT_NE(nullptr, TrayWindow);
    EXPECT_TRUE(GlobalInitDone());
    Release(&AsioDriver);
    EXPECT_EQ(0u, UiThreadId);
}

namespace {

// A UI thread whose end the test decides: it makes its message queue, then
// takes no message until it is let go, so that a StopUiThread waits for it
// with the lifetime lock held.
class UiThreadThatEndsLate {
public:
    UiThreadThatEndsLate()
    {
        ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        mayEnd_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD id = 0;
        UiThreadHandle = CreateThread(nullptr, 0, main, this, 0, &id);
        UiThreadId = id;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready_, 60000));
    }
    ~UiThreadThatEndsLate()
    {
        letGo();
        CloseHandle(ready_);
        CloseHandle(mayEnd_);
    }
    void letGo() { SetEvent(mayEnd_); }

private:
    static DWORD WINAPI main(LPVOID self)
    {
        auto* thread = static_cast<UiThreadThatEndsLate*>(self);
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(thread->ready_);
        WaitForSingleObject(thread->mayEnd_, INFINITE);
        while (GetMessageA(&message, nullptr, 0, 0) > 0)
            DispatchMessageA(&message);
        return 0;
    }
    HANDLE ready_ = nullptr;
    HANDLE mayEnd_ = nullptr;
};

bool heldByAnotherThread(CRITICAL_SECTION* lock)
{
    if (TryEnterCriticalSection(lock) == FALSE)
        return true;
    LeaveCriticalSection(lock);
    return false;
}

} // namespace

// A reference taken while a last release ends the set-up runs the set-up
// again. Its rescan, which a client inside GlobalLock holds up, must not run
// under the lifetime lock: the client's callback may take a reference too.
TEST_F(ComTest, AReferenceThatFindsTheSetUpEndedRescansOutsideTheLifetimeLock)
{
    UiThreadThatEndsLate uiThread;
    DriverGlobalInit();
    AddRef(&AsioDriver);   // the host's reference; the UI thread runs

    // The host's last release waits, with the lifetime lock, for the UI thread.
    CallOnAThread lastRelease(nullptr, [] { Release(&AsioDriver); });
    ASSERT_TRUE(lumbrel_test::eventually([] { return heldByAnotherThread(&DriverLifetimeLock); }, 60000));
    ClientInsideTheLock inside;
    callbackTakesReference = true;
    // Another thread of the host takes a reference; the set-up is still on.
    CallOnAThread newReference(&DriverLifetimeLock, [] { AddRef(&AsioDriver); });
    ASSERT_FALSE(newReference.ended());
    // The UI thread ends, and with it the set-up: the new reference runs it
    // again, and its rescan waits for the client.
    uiThread.letGo();
    lastRelease.join();
    ASSERT_TRUE(sim::waitForCriticalSectionWaiters(&lumbrel::GlobalLock, 1, 60000));
    inside.letGo();
    newReference.join();

    ASSERT_NE(nullptr, callbackReference);
    EXPECT_TRUE(callbackFoundUiThread.load());
    EXPECT_EQ(2, AsioDriver.RefCount);
    EXPECT_NE(0u, UiThreadId);
    EXPECT_TRUE(GlobalInitDone());
    EXPECT_EQ(1u, sim::windowCount());
    release(callbackReference);
    Release(&AsioDriver);
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(0u, sim::runningThreadCount());
}
