// UiThread, TrayWindow and the notification-area icon.
#include "ui/ui_thread.h"

#include "module/config_block.h"
#include "ui/control_panel.h"
#include "devices/device_tree.h"
#include "host_interface/driver_object.h"
#include "module/realtime.h"
#include "module/settings.h"
#include "module/shared_words.h"
#include "streaming/stream_engine.h"

#include <cstring>

namespace lumbrel {

// Runs a message loop on a thread of its own and turns the driver's shared state into an icon, a
// tooltip and a balloon. StartUiThread does the set-up and blocks until the window has been tried;
// StopUiThread reverses this. In between, the Notify and timer functions pass small messages
// through deliverToTray to TrayWindowProc, which makes the shell calls on the window's thread. The
// messages are mostly prompts: RefreshTrayIcon reads DriverState, HostBufferSize and StreamRate
// afresh and compares them with what it last put in TrayIconData. The text routines at the end of
// that path build both texts.
volatile DWORD UiThreadId = 0;
HANDLE volatile UiThreadHandle = nullptr;
volatile LONG OpenPanelCount = 0;
HWND volatile TrayWindow = nullptr;
volatile DWORD TrayThreadId = 0;
NOTIFYICONDATAA TrayIconData = {};
uint32_t ShellMajorVersion = 0;
HICON TrayIcons[TrayIconCount] = {};
uint32_t IconShown = 0;
volatile uint32_t RestartTime = 0;
uint32_t TipPrefixLength = 0;
uint32_t LastTipBufferSize = 0xFFFFFFFF;
uint32_t LastTipRate = 0xFFFFFFFF;
volatile LONG TrayTimerWanted = 0;

namespace {

const char TrayClassName[] = "ZelqTray";
// The order is a contract with iconForState, which picks by index: 0 closed, 1 ready, 2 running, 3
// just restarted. Icon id 304 therefore sits at index 3.
const UINT TrayIconIds[TrayIconCount] = {IconClosed, IconReady, IconRunning, IconRestarted};

#if LUMBREL_FLAVOUR_64
constexpr SIZE_T UiThreadStack = 262144;
#else
constexpr SIZE_T UiThreadStack = 65536;
#endif

#if LUMBREL_FLAVOUR_64 == (UINTPTR_MAX > 0xFFFFFFFFu)
// Where the flavour matches the pointer width (the Windows builds and the
// host's 64-bit core), the sizes are the record's own version sizes.
static_assert(offsetof(NOTIFYICONDATAA, szTip) + 64 == TrayRecordSizeV1, "version 1 record");
static_assert(offsetof(NOTIFYICONDATAA, dwInfoFlags) + 4 == TrayRecordSizeV2, "version 2 record");
#endif

bool onTrayThread()
{
    // TrayThreadId is 0 until CreateTrayWindow has run, so before that every caller counts as a
    // foreign thread.
    DWORD thread = LoadShared(TrayThreadId);
    return thread != 0 && GetCurrentThreadId() == thread;
}

// Copies at most size - 1 characters and always terminates; returns the
// number of characters copied.
size_t copyBounded(char* destination, size_t size, const char* source)
{
    if (size == 0)
        return 0;
    size_t length = 0;
    while (length + 1 < size && source[length] != '\0') {
        destination[length] = source[length];
        ++length;
    }
    destination[length] = '\0';
    return length;
}

// A message to TrayWindow: sent on its own thread, posted from any other
// (retried every 100 ms while the window exists).
void deliverToTray(UINT message, WPARAM wParam)
{
    HWND window = LoadShared(TrayWindow);
    if (window == nullptr)
        return;
    if (onTrayThread()) {
        SendMessageA(window, message, wParam, 0);
        return;
    }
    while (!PostMessageA(window, message, wParam, 0)) {
        Sleep(100);
        // The handle is read again after each pause, because DestroyTrayWindow sets it to null.
        // Without this, a caller would go on posting to a dead window and never leave the loop.
        window = LoadShared(TrayWindow);
        if (window == nullptr)
            return;
    }
}

// Arms or kills the refresh timer on the window's own thread.
void requestTrayTimer(bool arm)
{
    HWND window = LoadShared(TrayWindow);
    if (window == nullptr)
        return;
    if (onTrayThread()) {
        if (arm)
            SetTimer(window, TrayRefreshTimerId, TrayRefreshPeriod, nullptr);
        else
            KillTimer(window, TrayRefreshTimerId);
        return;
    }
    deliverToTray(TrayTimerRequest, arm ? 1 : 0);
}

HICON iconForState(uint32_t state)
{
    if (state == DriverClosed)
        return TrayIcons[0];
    if (state == DriverInitialised || state == DriverBuffersCreated)
        return TrayIcons[1];
    // Unsigned subtraction keeps the age right when the millisecond clock wraps. With a restart at
    // 0xFFFFFF00 and the clock now at 0x00000100, the difference is 512, below 1000, so the
    // restart icon still shows.
    if (timeGetTime() - LoadShared(RestartTime) < RestartIconTime)
        return TrayIcons[3];
    return TrayIcons[2];
}

// The first line of the tooltip: "<driver name> - <host program>", at most
// 63 characters. The host program's name is its file name up to the last
// dot, with a lower-case first letter made upper-case.
size_t composeTipFirstLine(char* line)
{
    char text[512];
    char* end = text + CopyDriverName(text, DriverNameMaxLength + 1);
    end = CopyText(end, " - ");

    char path[ModulePathSize];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length >= sizeof path)
        length = sizeof path - 1;   // a truncated path may lack its terminator
    path[length] = '\0';
    const char* nameStart = path + length;
    while (nameStart > path && nameStart[-1] != '\\')
        --nameStart;
    // Starts at the end of the path, so a name without a dot is kept whole. The search runs
    // backwards and stops at the first dot it meets: "C:\Apps\mixer.v2.exe" gives "mixer.v2", and
    // then "Mixer.v2".
    const char* nameEnd = path + length;
    for (const char* p = path + length; p > nameStart;) {
        if (*--p == '.') {
            nameEnd = p;
            break;
        }
    }
    char* hostStart = end;
    std::memcpy(end, nameStart, static_cast<size_t>(nameEnd - nameStart));
    end += nameEnd - nameStart;
    *end = '\0';
    if (*hostStart >= 'a' && *hostStart <= 'z')
        *hostStart = static_cast<char>(*hostStart - 'a' + 'A');

    return copyBounded(line, TrayTipFirstLineMax + 1, text);
}

} // namespace

// ---------------------------------------------------------------------------
// Small text routines

char* FormatDecimal(int32_t value, char* destination)
{
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        *destination++ = '-';
        magnitude = 0u - magnitude;   // also right for -2147483648
    }
    // Ten digits hold the largest magnitude, 2147483648. They are produced lowest first and copied
    // out in reverse; the do loop runs at least once, so 0 gives "0".
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0)
        *destination++ = digits[--count];
    *destination = '\0';
    return destination;
}

WCHAR* FormatDecimalW(int32_t value, WCHAR* destination)
{
    // Twelve bytes hold the longest result: a sign, ten digits and the terminator.
    char narrow[12];
    char* end = FormatDecimal(value, narrow);
    for (const char* p = narrow; p != end; ++p)
        *destination++ = static_cast<WCHAR>(*p);
    *destination = 0;
    return destination;
}

char* CopyText(char* destination, const char* source)
{
    while ((*destination = *source++) != '\0')
        ++destination;
    return destination;
}

// The destination must have ResourceStringArea bytes left, however short the string is. Callers
// chain the returned end into the next append, so a missing string simply adds nothing.
char* LoadResourceString(UINT id, char* destination)
{
    destination[0] = '\0';
    int length = LoadStringA(ModuleHandle, id, destination, static_cast<int>(ResourceStringArea));
    if (length < 0)
        length = 0;
    if (length > static_cast<int>(ResourceStringArea) - 1)
        length = static_cast<int>(ResourceStringArea) - 1;
    destination[length] = '\0';
    return destination + length;
}

// ---------------------------------------------------------------------------
// The thread

namespace {
// Set while StartUiThread runs. The start is decided once, before the
// set-up: the set-up's rescan runs a control client's notification
// callback, and a reference that callback takes comes back here on this
// thread while UiThreadId is still 0.
uint32_t uiThreadStarting = 0;

void createUiThread()
{
    HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (ready == nullptr)
        return;   // the driver runs without a tray window
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, UiThreadStack, UiThreadMain, ready, 0, &id);
    if (thread == nullptr) {
        CloseHandle(ready);   // no thread will ever signal it
        return;
    }
    UiThreadHandle = thread;
    UiThreadId = id;
    // The caller waits here so that TrayWindow and the thread's message queue are in place when
    // StartUiThread returns. UiThread touches the event just once, to set it, so it can be closed
    // right after the wait. The new thread cannot begin while the loader lock is held, so this
    // must not be reached from DllMain.
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
}
} // namespace

void StartUiThread()
{
    if (UiThreadId != 0 || uiThreadStarting != 0)
        return;
    uiThreadStarting = 1;
    LoadMmcss();
    DriverGlobalInit();
    createUiThread();
    uiThreadStarting = 0;
}

DWORD WINAPI UiThreadMain(LPVOID readyEvent)
{
    CreateTrayWindow();
    // The thread's message queue exists before the start returns, even when
    // the tray window could not be made: a last release's WM_QUIT must find
    // it, or the thread would run on.
    MSG message;
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetEvent(static_cast<HANDLE>(readyEvent));
    // GetMessageA gives 0 for WM_QUIT and -1 on an error, and both end the loop. WM_QUIT comes
    // from StopUiThread, or from WM_DESTROY if the window goes first.
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    // Done here because a window can be destroyed only by the thread that created it.
    DestroyTrayWindow();
    return 0;
}

// Must not be called on UiThread, since it waits without limit for that thread to end. The id and
// handle are cleared only after the wait, so a later StartUiThread begins again from nothing.
void StopUiThread()
{
    DWORD id = UiThreadId;
    if (id == 0 || LoadShared(OpenPanelCount) != 0)
        return;
    if (!PostThreadMessageA(id, WM_QUIT, 0, 0))
        return;   // the thread keeps running and its id stays set
    HANDLE thread = UiThreadHandle;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    UiThreadId = 0;
    UiThreadHandle = nullptr;
    // The set-up made by StartUiThread is undone in reverse order, and only once UiThread has
    // ended and can no longer use it.
    EndGlobalSetUp();
    FreeMmcss();
}

// ---------------------------------------------------------------------------
// The window

void CreateTrayWindow()
{
    // Stored before TrayWindow is published at the end, so a thread that sees the window also
    // finds the right owner in onTrayThread.
    StoreShared(TrayThreadId, GetCurrentThreadId());

    DLLVERSIONINFO version;
    // Zeroing matters for the fallback: if the shell library or its DllGetVersion is not found,
    // the major version stays 0 and the version 1 record size is chosen.
    std::memset(&version, 0, sizeof version);
    version.cbSize = sizeof version;
    version.dwMajorVersion = 0;
    HMODULE shell = LoadLibraryA("shell32.dll");
    if (shell != nullptr) {
        auto getVersion = reinterpret_cast<DLLGETVERSIONPROC>(
            reinterpret_cast<void*>(GetProcAddress(shell, "DllGetVersion")));
        if (getVersion != nullptr)
            getVersion(&version);
        FreeLibrary(shell);
    }
    ShellMajorVersion = version.dwMajorVersion;

    TrayIconData.cbSize = ShellMajorVersion < 5 ? TrayRecordSizeV1 : TrayRecordSizeV2;
    TrayIconData.uID = TrayIconId;
    TrayIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    TrayIconData.uCallbackMessage = TrayCallbackMessage;
    if (TrayIcons[0] == nullptr)
        for (size_t i = 0; i < TrayIconCount; ++i)
            TrayIcons[i] = LoadIconA(ModuleHandle, MAKEINTRESOURCEA(TrayIconIds[i]));
    // The record starts with the closed icon. RefreshTrayIcon compares against this handle, so the
    // first refresh in another state finds a difference and sets NIF_ICON.
    TrayIconData.hIcon = TrayIcons[0];

    WNDCLASSEXA windowClass;
    std::memset(&windowClass, 0, sizeof windowClass);
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = 0;
    windowClass.lpfnWndProc = TrayWindowProc;
    windowClass.hInstance = ModuleHandle;
    windowClass.lpszClassName = TrayClassName;
    RegisterClassExA(&windowClass);

    HWND window = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, TrayClassName, nullptr, WS_POPUP, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, ModuleHandle, nullptr);
    TrayIconData.hWnd = window;

    char line[TrayTipFirstLineMax + 1];
    size_t length = composeTipFirstLine(line);
    copyBounded(TrayIconData.szTip, sizeof TrayIconData.szTip, line);
    copyBounded(TrayIconData.szInfoTitle, sizeof TrayIconData.szInfoTitle, line);
    // RefreshTrayIcon writes the second line from this offset, which leaves the first line in
    // szTip untouched.
    TipPrefixLength = static_cast<uint32_t>(length);
    // Published last, because other threads begin posting as soon as this is not null; by now the
    // icon record and the tooltip's first line are complete.
    StoreShared(TrayWindow, window);
}

void DestroyTrayWindow()
{
    HWND window = TrayWindow;
    if (window == nullptr)
        return;
    // The icon goes first, while its window still exists. Clearing IconShown keeps the WM_DESTROY
    // handler, which DestroyWindow runs below, from deleting it a second time.
    if (IconShown != 0) {
        Shell_NotifyIconA(NIM_DELETE, &TrayIconData);
        IconShown = 0;
    }
    StoreShared(TrayWindow, nullptr);
    DestroyWindow(window);
    UnregisterClassA(TrayClassName, ModuleHandle);
    // All ones match no earlier reading, so after the window is created again the first running
    // refresh fills in the tooltip anew.
    LastTipBufferSize = 0xFFFFFFFF;
    LastTipRate = 0xFFFFFFFF;
    TipPrefixLength = 0;
    StoreShared(RestartTime, 0);
    IconShown = 0;
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case TrayCallbackMessage: {
        UINT mouse = LOWORD(lParam);
        // OpenControlPanel is modal, so this call returns only when the panel closes. Meanwhile
        // the dialog's own loop dispatches this window's messages, and the handler is entered
        // again for state changes and timer ticks.
        if (wParam == TrayIconId && (mouse == WM_LBUTTONDOWN || mouse == WM_RBUTTONDOWN))
            OpenControlPanel(window);
        return 0;
    }
    case TrayStateMessage:
        if (IconShown != 0)
            RefreshTrayIcon();
        return 0;
    case TrayShowIconMessage:
        Shell_NotifyIconA(NIM_ADD, &TrayIconData);
        IconShown = 1;
        return 0;
    case TrayTimerRequest:
        // The request may have waited in the queue while the stream stopped, so the flag is read
        // again and an outdated request to arm is dropped.
        if (wParam != 0 && LoadShared(TrayTimerWanted) != 0)
            SetTimer(window, TrayRefreshTimerId, TrayRefreshPeriod, nullptr);
        else if (wParam == 0)
            KillTimer(window, TrayRefreshTimerId);
        return 0;
    case WM_TIMER:
        if (wParam == TrayRefreshTimerId) {
            RefreshTrayIcon();
            // Setting a timer with the same id replaces the old one, so timers do not pile up.
            // Once the flag is clear, the next tick ends the timer even if the request to kill it
            // has not arrived.
            if (LoadShared(TrayTimerWanted) != 0)
                SetTimer(window, TrayRefreshTimerId, TrayRefreshPeriod, nullptr);
            else
                KillTimer(window, TrayRefreshTimerId);
        }
        return 0;
    case WM_DESTROY:
        if (IconShown != 0) {
            Shell_NotifyIconA(NIM_DELETE, &TrayIconData);
            IconShown = 0;
        }
        PostQuitMessage(0);
        return DefWindowProcA(window, message, wParam, lParam);
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

void RefreshTrayIcon()
{
    if (LoadShared(TrayWindow) == nullptr)
        return;
    uint32_t state = LoadShared(DriverState);
    // The flags gather only what changed in this pass. A tick that finds nothing new leaves them
    // at 0 and makes no shell call, which matters at five ticks a second.
    TrayIconData.uFlags = 0;
    HICON icon = iconForState(state);
    if (icon != TrayIconData.hIcon) {
        TrayIconData.hIcon = icon;
        TrayIconData.uFlags |= NIF_ICON;
    }
    // Balloon fields exist only in the version 2 record, so below shell 5 just the icon follows
    // the state.
    if (state == DriverRunning && ShellMajorVersion >= 5) {
        uint32_t bufferSize = LoadShared(HostBufferSize);
        uint32_t rate = LoadShared(StreamRate);
        if (bufferSize != LastTipBufferSize || rate != LastTipRate) {
            LastTipBufferSize = bufferSize;
            LastTipRate = rate;
            TrayIconData.uTimeout = 4000;
            TrayIconData.dwInfoFlags = NIIF_INFO | NIIF_NOSOUND;
            TrayIconData.uFlags |= NIF_TIP;
            // The balloon is left out once GlobalFlagPanelSeen is set; the tooltip is still
            // updated.
            if ((GlobalFlags & GlobalFlagPanelSeen) == 0)
                TrayIconData.uFlags |= NIF_INFO;

            // Room for two decimals and two resource strings of 255 characters.
            char text[1024];
            // With size 256 and rate 48000 this builds "256 Samples   @48000Hz" for the balloon.
            // The tooltip's second line, built next in the same buffer, reads "256 Samples @48000
            // Hz".
            char* end = FormatDecimal(static_cast<int32_t>(bufferSize), text);
            end = LoadResourceString(StringSamples, end);
            end = CopyText(end, "   @");
            end = FormatDecimal(static_cast<int32_t>(rate), end);
            LoadResourceString(StringHertz, end);
            copyBounded(TrayIconData.szInfo, sizeof TrayIconData.szInfo, text);

            end = CopyText(text, "\r\n");
            end = FormatDecimal(static_cast<int32_t>(bufferSize), end);
            end = LoadResourceString(StringSamples, end);
            end = CopyText(end, " @");
            end = FormatDecimal(static_cast<int32_t>(rate), end);
            end = CopyText(end, " ");
            LoadResourceString(StringHertz, end);
            size_t prefix = TipPrefixLength < sizeof TrayIconData.szTip ? TipPrefixLength : 0;
            // The first line takes at most 63 of the 128 bytes, so at least 65 remain: 64
            // characters and the terminator. A longer second line is cut.
            copyBounded(TrayIconData.szTip + prefix, sizeof TrayIconData.szTip - prefix, text);
        }
    }
    // An icon that was never added (tray notifications not allowed) is left
    // alone; the record still follows the state.
    if (TrayIconData.uFlags != 0 && IconShown != 0)
        Shell_NotifyIconA(NIM_MODIFY, &TrayIconData);
}

// ---------------------------------------------------------------------------
// Notifications from the ASIO methods and the stream thread

bool TrayNotificationsAllowed()
{
    return !InConfigToolMode() && (OemConfigBlock.OptionFlags & OemFlagTrayAllowed) != 0
           && LoadShared(DriverControl.RefCount) == 0 && (GlobalFlags & GlobalFlagNoTray) == 0;
}

void NotifyTrayState()
{
    if (TrayNotificationsAllowed())
        deliverToTray(TrayStateMessage, LoadShared(DriverState));
    // Outside the condition, so an open panel is told even when the tray may not be.
    PostPanelFormat();
}

void NotifyTrayShowIcon()
{
    uint32_t state = LoadShared(DriverState);
    // The icon is added only from the closed state, so init has to call this before it changes
    // DriverState.
    if (state == DriverClosed && TrayNotificationsAllowed())
        deliverToTray(TrayShowIconMessage, state);
    PostPanelFormat();
}

void StartTrayTimer()
{
    // The flag is set before the request goes out; in the other order UiThread could handle the
    // request first, read 0 and leave the timer off.
    InterlockedExchange(&TrayTimerWanted, 1);
    requestTrayTimer(true);
}

void StopTrayTimer()
{
    // Cleared first, so that a request to arm still in the queue is ignored.
    InterlockedExchange(&TrayTimerWanted, 0);
    requestTrayTimer(false);
}

// Only the time is stored and no message is sent. The refresh timer picks it up on a later tick,
// and about a second afterwards another tick brings back the running icon.
void MarkStreamRestart() { StoreShared(RestartTime, timeGetTime()); }

#if !LUMBREL_FLAVOUR_64
void PumpMessagesUntil(HANDLE handle, DWORD timeout)
{
    for (;;) {
        // The timeout starts afresh after each batch of messages, so the whole wait can last
        // longer than the value given. Index 0 is the handle; the result one above it means that
        // messages have arrived.
        DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, timeout, QS_ALLINPUT);
        if (result != WAIT_OBJECT_0 + 1)
            return;   // signalled, timed out or failed
        MSG message;
        // The queue is emptied before waiting again, because the wait wakes only for new input and
        // not for messages an earlier peek has already seen.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
}
#endif

} // namespace lumbrel
