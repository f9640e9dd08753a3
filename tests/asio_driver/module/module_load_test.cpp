// The built driver module under the real Windows loader: it loads (process
// attach), exports the COM server entry points by their plain names, carries
// its resources exactly as the resource table lays them out, serves a host's
// first reference (UI thread and tray window) and last release, and unloads
// (process detach with the whole shut-down). A host's ASIO calls go through
// the module's method table as this build's compiler calls IASIO.
#include "platform/winapi.h"

#include "host_interface/asio.h"
#include "driver_resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Resource types by number (the SDK's RT_ names follow UNICODE).
const LPCSTR DialogType = MAKEINTRESOURCEA(5);
const LPCSTR BitmapType = MAKEINTRESOURCEA(2);
const LPCSTR IconGroupType = MAKEINTRESOURCEA(14);

std::string windowsPath(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path.size() > 1 && path[1] == ':' ? path : "Z:" + path;
}

template <typename F> F entry(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Module {
    HMODULE handle = LoadLibraryA(windowsPath(LUMBREL_MODULE_FILE).c_str());
    ~Module()
    {
        if (handle != nullptr)
            FreeLibrary(handle);
    }
};

#ifdef _WIN64
const GUID DriverClass = {0xDF83B1FC, 0x6DE1, 0x4072, {0xB9, 0x7B, 0xC8, 0x0B, 0x98, 0xAB, 0x62, 0xCF}};
#else
const GUID DriverClass = {0x3B044C5C, 0x8A96, 0x4F5F, {0x99, 0x3B, 0x33, 0x25, 0x4E, 0x11, 0x74, 0x67}};
#endif

// The window of class "ZelqTray" of this process, if any.
BOOL CALLBACK findTray(HWND window, LPARAM found)
{
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (std::strcmp(name, "ZelqTray") == 0 && process == GetCurrentProcessId()) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

HWND trayWindow()
{
    HWND found = nullptr;
    EnumWindows(findTray, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The control panel of this process: a dialog captioned "ASIO Settings".
BOOL CALLBACK findPanel(HWND window, LPARAM found)
{
    char name[32] = {}, caption[32] = {};
    GetClassNameA(window, name, sizeof name);
    GetWindowTextA(window, caption, sizeof caption);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (std::strcmp(name, "#32770") == 0 && std::strcmp(caption, "ASIO Settings") == 0
        && process == GetCurrentProcessId()) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

HWND panelWindow()
{
    HWND found = nullptr;
    EnumWindows(findPanel, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Polls every 10 ms for up to a minute: a bound only a hang exceeds, also
// under Wine on an emulated, busy machine.
template <typename F> bool eventually(F condition)
{
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        Sleep(10);
    }
    return false;
}

} // namespace

TEST(ModuleLoad, LoadsExportsTheServerAndUnloads)
{
    Module module;
    ASSERT_NE(nullptr, module.handle) << LUMBREL_MODULE_FILE << " error " << GetLastError();
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(module.handle, name))) << name;
    // No decorated names: a 32-bit stdcall export would otherwise be _Name@n.
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(module.handle, "_DllGetClassObject@12")));

    auto canUnloadNow = entry<HRESULT(STDAPICALLTYPE*)()>(module.handle, "DllCanUnloadNow");
    ASSERT_NE(nullptr, canUnloadNow);
    EXPECT_EQ(S_OK, canUnloadNow());
}

TEST(ModuleLoad, CarriesTheDialogTemplatesAsTheTableLaysThemOut)
{
    Module module;
    ASSERT_NE(nullptr, module.handle);
    for (const auto& layout : lumbrel_test::dialogLayouts()) {
        SCOPED_TRACE(layout.id);
        HRSRC resource = FindResourceA(module.handle, MAKEINTRESOURCEA(layout.id), DialogType);
        ASSERT_NE(nullptr, resource);
        const uint8_t* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module.handle, resource)));
        std::vector<uint8_t> carried(bytes, bytes + SizeofResource(module.handle, resource));
        EXPECT_EQ(lumbrel_test::dialogTemplateBytes(layout), carried);
    }
}

TEST(ModuleLoad, CarriesTheStringsBitmapsAndIcons)
{
    Module module;
    ASSERT_NE(nullptr, module.handle);
    for (const auto& s : lumbrel_test::stringResources()) {
        char text[256];
        EXPECT_EQ(static_cast<int>(s.text.size()), LoadStringA(module.handle, s.id, text, sizeof text)) << s.id;
        EXPECT_EQ(s.text, text) << s.id;
    }
    for (uint32_t id : lumbrel_test::bitmapIds()) {
        HBITMAP bitmap = LoadBitmapA(module.handle, MAKEINTRESOURCEA(id));
        ASSERT_NE(nullptr, bitmap) << id;
        // The resource itself: 152 x 120 at 8 bits per pixel.
        HRSRC resource = FindResourceA(module.handle, MAKEINTRESOURCEA(id), BitmapType);
        ASSERT_NE(nullptr, resource);
        BITMAPINFOHEADER header;
        std::memcpy(&header, LockResource(LoadResource(module.handle, resource)), sizeof header);
        EXPECT_EQ(152, header.biWidth) << id;
        EXPECT_EQ(120, header.biHeight) << id;
        EXPECT_EQ(8, header.biBitCount) << id;
        DeleteObject(bitmap);
    }
    for (uint32_t id : lumbrel_test::iconIds()) {
        EXPECT_NE(nullptr, LoadIconA(module.handle, MAKEINTRESOURCEA(id))) << id;
        // The group's one image: 16 x 16 with 16 colours (4 bits per pixel).
        HRSRC resource = FindResourceA(module.handle, MAKEINTRESOURCEA(id), IconGroupType);
        ASSERT_NE(nullptr, resource);
        const uint8_t* group = static_cast<const uint8_t*>(LockResource(LoadResource(module.handle, resource)));
        EXPECT_EQ(1, group[4] | group[5] << 8) << id;   // one image
        EXPECT_EQ(16, group[6]) << id;                   // width
        EXPECT_EQ(16, group[7]) << id;                   // height
        EXPECT_EQ(16, group[8]) << id;                   // colours
        EXPECT_EQ(4, group[12] | group[13] << 8) << id;  // bits per pixel
    }
}

TEST(ModuleLoad, AHostsFirstReferenceMakesTheTrayWindowAndItsLastReleaseEndsIt)
{
    Module module;
    ASSERT_NE(nullptr, module.handle);
    auto getClassObject = entry<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(module.handle, "DllGetClassObject");
    auto canUnloadNow = entry<HRESULT(STDAPICALLTYPE*)()>(module.handle, "DllCanUnloadNow");
    ASSERT_NE(nullptr, getClassObject);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(DriverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    IUnknown* driver = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, DriverClass, reinterpret_cast<void**>(&driver)));
    factory->Release();
    HWND tray = trayWindow();
    ASSERT_NE(nullptr, tray);
    EXPECT_NE(GetCurrentThreadId(), GetWindowThreadProcessId(tray, nullptr));   // the UI thread's
    EXPECT_FALSE(IsWindowVisible(tray));
    EXPECT_EQ(S_FALSE, canUnloadNow());

    // A click on the tray's icon opens the panel on the UI thread, from
    // template 1200 with its picture, at the stored position.
    ASSERT_TRUE(PostMessageA(tray, 1325, 1325, WM_LBUTTONDOWN));
    ASSERT_TRUE(eventually([] { return panelWindow() != nullptr; }));
    HWND panel = panelWindow();
    EXPECT_EQ(GetWindowThreadProcessId(tray, nullptr), GetWindowThreadProcessId(panel, nullptr));
    EXPECT_EQ(tray, GetWindow(panel, GW_OWNER));
    for (int id : {1004, 1005, 1021, 1006, 1020, 1007, 1008, 1009, 1010, 1013, 1003})
        EXPECT_NE(nullptr, GetDlgItem(panel, id)) << id;
    EXPECT_NE(0, SendDlgItemMessageA(panel, 1004, STM_GETIMAGE, IMAGE_BITMAP, 0));
    int checked = 0;
    for (int id : {1021, 1006, 1020, 1007, 1008, 1009, 1010})
        checked += SendDlgItemMessageA(panel, id, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
    EXPECT_EQ(0, checked);   // no interface here: no active device
    SendMessageA(panel, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([] { return panelWindow() == nullptr; }));

    EXPECT_EQ(0u, driver->Release());
    EXPECT_EQ(nullptr, trayWindow());
    EXPECT_EQ(S_OK, canUnloadNow());
}

namespace {
int32_t hostMessage(int32_t, int32_t, void*, double*) { return 0; }
volatile LONG hostSwitches = 0;
volatile LONG wrongIndexes = 0;
void hostSwitch(int32_t index, ASIOBool directProcess)
{
    // The index alternates from 0, and the driver always processes directly.
    LONG n = InterlockedIncrement(&hostSwitches);
    if (index != ((n - 1) & 1) || directProcess != ASIOTrue)
        InterlockedIncrement(&wrongIndexes);
}
void hostRateChanged(ASIOSampleRate) {}
ASIOTime* hostSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) { return params; }
} // namespace

TEST(ModuleLoad, AHostsAsioCallsReachEveryMethodWithItsArgumentsAndResults)
{
    Module module;
    ASSERT_NE(nullptr, module.handle);
    auto getClassObject = entry<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(module.handle, "DllGetClassObject");
    ASSERT_NE(nullptr, getClassObject);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, getClassObject(DriverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    IASIO* asio = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, DriverClass, reinterpret_cast<void**>(&asio)));
    factory->Release();

    // No interface in this machine: the driver runs on its own clock.
    ASSERT_EQ(ASIOTrue, asio->init(nullptr));
    char name[32] = {};
    asio->getDriverName(name);
#ifdef _WIN64
    EXPECT_STREQ("CorvaneAsioPardolin", name);
#else
    EXPECT_STREQ("Corvane ASIO TESSARIL", name);
#endif
    EXPECT_EQ(2, asio->getDriverVersion());
    char message[124] = {};
    asio->getErrorMessage(message);
    EXPECT_STREQ("No error information available!", message);
    int32_t a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(ASE_OK, asio->getChannels(&a, &b));
    EXPECT_EQ(2, a);
    EXPECT_EQ(2, b);
    EXPECT_EQ(ASE_OK, asio->getLatencies(&a, &b));
    EXPECT_EQ(256, a);
    EXPECT_EQ(256, b);
    EXPECT_EQ(ASE_OK, asio->getBufferSize(&a, &b, &c, &d));
    EXPECT_EQ(64, a);
    EXPECT_EQ(2048, b);
    EXPECT_EQ(256, c);
    EXPECT_EQ(8, d);
    // The rate is a double on the stack of a member call.
    EXPECT_EQ(ASE_OK, asio->canSampleRate(96000.0));
    EXPECT_EQ(ASE_NoClock, asio->canSampleRate(37800.0));
    EXPECT_EQ(ASE_OK, asio->setSampleRate(48000.0));
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASE_OK, asio->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
    ASIOClockSource clock = {};
    a = 1;
    EXPECT_EQ(ASE_OK, asio->getClockSources(&clock, &a));
    EXPECT_STREQ("Default", clock.name);
    EXPECT_EQ(ASE_OK, asio->setClockSource(0));
    EXPECT_EQ(ASE_NoClock, asio->setClockSource(3));
    ASIOChannelInfo info = {};
    info.channel = 1;
    info.isInput = ASIOTrue;
    EXPECT_EQ(ASE_OK, asio->getChannelInfo(&info));
    EXPECT_STREQ("Not Connected 2", info.name);
    EXPECT_EQ(ASIOSTInt32LSB, info.type);

    ASIOBufferInfo infos[3] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOTrue, 1, {}}};
    ASIOCallbacks callbacks = {hostSwitch, hostRateChanged, hostMessage, hostSwitchTimeInfo};
    EXPECT_EQ(ASE_InvalidMode, asio->createBuffers(infos, 3, 0, &callbacks));
    ASSERT_EQ(ASE_OK, asio->createBuffers(infos, 3, 128, &callbacks));
    EXPECT_EQ(static_cast<int32_t*>(infos[0].buffers[0]) + 128, infos[1].buffers[0]);
    EXPECT_EQ(static_cast<int32_t*>(infos[0].buffers[0]) + 3 * 128, infos[2].buffers[1]);
    static_cast<int32_t*>(infos[2].buffers[0])[127] = 1;
    EXPECT_EQ(ASE_OK, asio->start());
    // The stream thread's own clock: a switch every 2 ms at 128 frames and 48 kHz.
    EXPECT_TRUE(eventually([] { return InterlockedCompareExchange(&hostSwitches, 0, 0) >= 5; }));
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    EXPECT_EQ(ASE_OK, asio->getSamplePosition(&position, &stamp));
    EXPECT_EQ(0u, position.hi);
    EXPECT_EQ(0u, position.lo % 128);
    EXPECT_GE(position.lo, 4u * 128);
    EXPECT_EQ(ASE_NotPresent, asio->outputReady());
    EXPECT_EQ(ASE_NotPresent, asio->future(1, nullptr));
    EXPECT_EQ(ASE_OK, asio->stop());
    EXPECT_EQ(0, InterlockedCompareExchange(&wrongIndexes, 0, 0));
    EXPECT_EQ(ASE_OK, asio->disposeBuffers());
    EXPECT_EQ(0u, asio->Release());

    // The rate went to this host program's settings.
    char root[300] = "SOFTWARE\\";
    std::strcat(root, name);
    RegDeleteTreeA(HKEY_CURRENT_USER, root);
}
