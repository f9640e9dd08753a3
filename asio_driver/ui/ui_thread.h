// The driver's user-interface thread and its hidden tray window.
//
// UiThread lives from the first reference to the driver object until the
// last release (unless a control panel is counted open) and runs a plain
// message loop around TrayWindow, of class "ZelqTray". The window carries
// the optional notification-area icon (state, buffer size, rate, host
// program), opens the control panel on this thread (a click on the icon, or
// the host's controlPanel posting the same click), and takes the state
// notifications the ASIO methods send after every change of DriverState.
//
// Host threads only post to TrayWindow; only on UiThread itself is the
// state message sent directly. Window timers belong to the window's thread,
// so the refresh timer is armed and killed on UiThread through a private
// request message.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

extern volatile DWORD UiThreadId;        // nonzero exactly while the thread exists
extern HANDLE volatile UiThreadHandle;
extern volatile LONG OpenPanelCount;     // panels counted open; keeps the thread and the module
extern HWND volatile TrayWindow;
extern volatile DWORD TrayThreadId;      // the thread that created TrayWindow
extern NOTIFYICONDATAA TrayIconData;     // the one icon record, kept between calls
extern uint32_t ShellMajorVersion;       // from the shell library's DllGetVersion
constexpr size_t TrayIconCount = 4;
extern HICON TrayIcons[TrayIconCount];   // 300, 301, 302, 304; loaded once, never freed
extern uint32_t IconShown;
extern volatile uint32_t RestartTime;    // timeGetTime of the last stream restart
extern uint32_t TipPrefixLength;         // length of the tooltip's first line
extern uint32_t LastTipBufferSize;       // HostBufferSize as last shown (all ones: none)
extern uint32_t LastTipRate;             // StreamRate as last shown (all ones: none)
extern volatile LONG TrayTimerWanted;    // the refresh timer should run (from start until the stream stops)

// Window messages of TrayWindow; wParam and lParam are part of the contract.
constexpr UINT TrayCallbackMessage = 1325;   // icon id 1325; mouse message in lParam
constexpr UINT TrayStateMessage = 1326;      // DriverState, 0
constexpr UINT TrayShowIconMessage = 1327;   // DriverState, 0
constexpr UINT TrayTimerRequest = 1328;      // private: 1 arms the refresh timer, 0 kills it
constexpr UINT TrayIconId = 1325;
constexpr UINT_PTR TrayRefreshTimerId = 1;
constexpr UINT TrayRefreshPeriod = 200;      // ms
constexpr DWORD RestartIconTime = 1000;      // ms the restart icon shows

// Resources.
constexpr UINT IconClosed = 300;        // DriverState 0
constexpr UINT IconReady = 301;         // DriverState 1 or 2
constexpr UINT IconRunning = 302;       // DriverState 3
constexpr UINT IconRestarted = 304;     // DriverState 3, a restart less than a second ago
constexpr UINT StringSamples = 1104;    // " Samples"
constexpr UINT StringHertz = 1110;      // "Hz"

// The record's size by shell version and flavour: version 1 below shell 5.
#if LUMBREL_FLAVOUR_64
constexpr DWORD TrayRecordSizeV1 = 104;
constexpr DWORD TrayRecordSizeV2 = 504;
#else
constexpr DWORD TrayRecordSizeV1 = 88;
constexpr DWORD TrayRecordSizeV2 = 488;
#endif
constexpr size_t TrayTipFirstLineMax = 63;

// Called at the driver object's first reference: driver-wide set-up, then
// the thread, returning once the tray window exists. Does nothing while the
// thread exists or is being started (also when the set-up's rescan comes
// back here on the same thread).
void StartUiThread();
DWORD WINAPI UiThreadMain(LPVOID readyEvent);
// Called at the driver object's last release: ends the thread unless a
// panel is counted open or the quit cannot be posted; then deletes the
// driver-wide set-up.
void StopUiThread();

void CreateTrayWindow();    // on UiThread
void DestroyTrayWindow();   // also at module detach
LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void RefreshTrayIcon();     // on UiThread

// The four conditions under which the tray hears of the driver's state.
bool TrayNotificationsAllowed();
void NotifyTrayState();      // after every change of DriverState
void NotifyTrayShowIcon();   // by init starting from DriverState 0
void StartTrayTimer();       // by start, once running
void StopTrayTimer();        // by the stream thread's stop
void MarkStreamRestart();    // by the stream thread at each restart

// Writes a signed 32-bit value in decimal with a terminating NUL (at most 12
// bytes) and returns the position of the NUL.
char* FormatDecimal(int32_t value, char* destination);
WCHAR* FormatDecimalW(int32_t value, WCHAR* destination);
// Copies a text with its terminator; returns the position of the NUL.
char* CopyText(char* destination, const char* source);
// The module's string `id` into a 256-character area (empty when missing);
// returns the position of the terminating NUL.
constexpr size_t ResourceStringArea = 256;
char* LoadResourceString(UINT id, char* destination);

#if !LUMBREL_FLAVOUR_64
// Waits for the handle while pumping this thread's messages, until it is
// signalled or one wait times out.
void PumpMessagesUntil(HANDLE handle, DWORD timeout);
#endif

} // namespace lumbrel
