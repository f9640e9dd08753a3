// Helpers of the tests that drive the built driver module in a real Windows
// process (under Wine): the module's path and identity, loading a module by
// path, finding the driver's windows, and waiting for a condition.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumbrel_wine {

// What each flavour registers under.
#ifdef _WIN64
constexpr char DriverName[] = "CorvaneAsioPardolin";
constexpr char ClassIdText[] = "{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}";
const GUID DriverClass = {0xDF83B1FC, 0x6DE1, 0x4072, {0xB9, 0x7B, 0xC8, 0x0B, 0x98, 0xAB, 0x62, 0xCF}};
// The registry view this process's own keys live in.
constexpr REGSAM OwnView = KEY_WOW64_64KEY;
constexpr REGSAM OtherView = KEY_WOW64_32KEY;
#else
constexpr char DriverName[] = "Corvane ASIO TESSARIL";
constexpr char ClassIdText[] = "{3B044C5C-8A96-4F5F-993B-33254E117467}";
const GUID DriverClass = {0x3B044C5C, 0x8A96, 0x4F5F, {0x99, 0x3B, 0x33, 0x25, 0x4E, 0x11, 0x74, 0x67}};
constexpr REGSAM OwnView = KEY_WOW64_32KEY;
constexpr REGSAM OtherView = KEY_WOW64_64KEY;
#endif

// Wine hands the test Unix paths; Wine maps / to drive Z:.
inline std::string windowsPath(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path.size() > 1 && path[1] == ':' ? path : "Z:" + path;
}

// The driver module of this build (LUMBREL_MODULE_FILE, set by the build).
inline std::string moduleFile() { return windowsPath(LUMBREL_MODULE_FILE); }

// The folder of this test program, with a trailing backslash.
inline std::string programFolder()
{
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

template <typename F> F entry(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A loaded driver module and its four exports.
struct DriverModule {
    explicit DriverModule(const std::string& path) : handle(LoadLibraryA(path.c_str()))
    {
        if (handle == nullptr)
            return;
        getClassObject = entry<decltype(getClassObject)>(handle, "DllGetClassObject");
        canUnloadNow = entry<decltype(canUnloadNow)>(handle, "DllCanUnloadNow");
        registerServer = entry<decltype(registerServer)>(handle, "DllRegisterServer");
        unregisterServer = entry<decltype(unregisterServer)>(handle, "DllUnregisterServer");
    }
    ~DriverModule()
    {
        if (handle != nullptr && keepLoaded == false)
            FreeLibrary(handle);
    }
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    // The driver object, as COM gets it for a host: the class factory, then
    // CreateInstance with the class identifier, then the factory released.
    IUnknown* createDriver() const
    {
        IClassFactory* factory = nullptr;
        if (getClassObject(DriverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
            return nullptr;
        IUnknown* driver = nullptr;
        HRESULT created = factory->CreateInstance(nullptr, DriverClass, reinterpret_cast<void**>(&driver));
        factory->Release();
        return created == S_OK ? driver : nullptr;
    }

    HMODULE handle;
    bool keepLoaded = false;   // a module that may not unload (DllCanUnloadNow S_FALSE) stays
    HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;
};

struct WindowSearch {
    const char* className;
    const char* caption;
    HWND found;
};

inline BOOL CALLBACK matchWindow(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<WindowSearch*>(param);
    char name[64] = {}, text[64] = {};
    GetClassNameA(window, name, sizeof name);
    GetWindowTextA(window, text, sizeof text);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() && std::strcmp(name, search->className) == 0
        && (search->caption == nullptr || std::strcmp(text, search->caption) == 0)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The first top-level window of this process with the class (and, when
// given, the caption).
inline HWND ownWindow(const char* className, const char* caption = nullptr)
{
    WindowSearch search = {className, caption, nullptr};
    EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline HWND trayWindow() { return ownWindow("ZelqTray"); }

// The open control panel: a dialog of this process (any caption).
inline HWND panelWindow() { return ownWindow("#32770"); }

// Polls the condition every 10 ms for up to `seconds` (generous: a loaded
// machine under Wine can take seconds to show a first window).
template <typename F> bool eventually(F condition, int seconds = 30)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (condition())
            return true;
        Sleep(10);
    }
    return condition();
}

// The centre of a window, in screen coordinates.
inline POINT centreOf(HWND window)
{
    RECT rect = {};
    GetWindowRect(window, &rect);
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// Waits until a control can take the mouse: it and its top-level window are
// shown, enabled and drawn (nothing waits to be painted), and the thread
// that owns them answers messages, so it is back in its message loop.
inline bool readyForInput(HWND control, int seconds = 60)
{
    HWND top = GetAncestor(control, GA_ROOT);
    return eventually(
        [&] {
            RECT pending = {};
            DWORD_PTR answer = 0;
            return IsWindowVisible(control) && IsWindowEnabled(control) && IsWindowEnabled(top)
                   && SendMessageTimeoutA(top, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &answer) != 0
                   && !GetUpdateRect(top, &pending, FALSE) && !GetUpdateRect(control, &pending, FALSE);
        },
        seconds);
}

// Puts the mouse pointer on the point and waits until it has stayed there
// for a moment. A busy window thread may still be working through the
// display's older pointer events, which move the pointer back.
inline bool pointerAt(POINT target, int seconds = 60)
{
    int steady = 0;
    return eventually(
        [&] {
            POINT now = {};
            GetCursorPos(&now);
            if (now.x != target.x || now.y != target.y) {
                SetCursorPos(target.x, target.y);
                steady = 0;
                return false;
            }
            return ++steady >= 20;
        },
        seconds);
}

// A left click at the centre of the control, as the mouse gives it, once
// the control is ready for it. The press and the release each carry the
// position, so a late pointer event cannot move them off the control.
inline void click(HWND control)
{
    readyForInput(control);
    POINT at = centreOf(control);
    pointerAt(at);
    // Absolute positions are in 1/65536 of the screen.
    LONGLONG width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT input[2] = {};
    for (INPUT& event : input) {
        event.type = INPUT_MOUSE;
        event.mi.dx = static_cast<LONG>((at.x * 65536LL + width - 1) / width);
        event.mi.dy = static_cast<LONG>((at.y * 65536LL + height - 1) / height);
    }
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTUP;
    SendInput(2, input, sizeof(INPUT));
}

// Clicks the control until `done` holds, waiting `perClick` seconds for each
// click's effect, for at most `seconds` in all. Only for a click that changes
// nothing more once it has had its effect (a radio that is checked, a dialog
// that has gone): on a busy display an injected click can still go astray.
template <typename F> bool clickUntil(HWND control, F done, int perClick = 10, int seconds = 120)
{
    const DWORD start = GetTickCount();
    do {
        click(control);
        if (eventually(done, perClick))
            return true;
    } while (GetTickCount() - start < static_cast<DWORD>(seconds) * 1000u);
    return done();
}

// The tray window's message for a click on the icon: wParam the icon id,
// lParam the mouse message.
constexpr UINT TrayCallbackMessage = 1325;
constexpr WPARAM TrayIconId = 1325;

// The control panel's controls.
constexpr int PanelPictureId = 1004;
constexpr int PanelGroupId = 1005;
constexpr int PanelResetId = 1013;
constexpr int PanelExitId = 1003;
struct Radio {
    int id;
    int size;
};
constexpr Radio Radios[] = {{1021, 80}, {1006, 128}, {1020, 192}, {1007, 256},
                            {1008, 512}, {1009, 1024}, {1010, 2048}};

} // namespace lumbrel_wine
