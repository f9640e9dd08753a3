// The simulated machine's desktop side, for the stand-in's User32, GDI,
// Shell32 and resource functions: the resources of each module, the shell
// library's version, the notification area with a log of every
// Shell_NotifyIconA call, a queue of scripted actions that modal dialog
// loops run, and views of the windows, brushes and bitmaps that exist.
// Reset empties all of it (the shell version goes back to 6.1).
#pragma once

#include "platform/winapi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Resources of a module, as the resource compiler lays them out in a
// module: dialog templates (DLGTEMPLATEEX or DLGTEMPLATE bytes), bitmaps
// (the .bmp file without its 14-byte file header), icons (the .ico file;
// LoadIconA takes its first image), strings (ANSI text).
struct ModuleResources {
    std::map<uint32_t, std::vector<uint8_t>> dialogs;
    std::map<uint32_t, std::vector<uint8_t>> bitmaps;
    std::map<uint32_t, std::vector<uint8_t>> icons;
    std::map<uint32_t, std::string> strings;
};
// Gives the module with this instance handle these resources (replacing any).
void setModuleResources(HINSTANCE module, ModuleResources resources);

// Shell32: DllGetVersion's major and minor version (reset: 6.1). The module
// "shell32" with DllGetVersion is present after every reset.
void setShellVersion(uint32_t major, uint32_t minor = 0);

// Every Shell_NotifyIconA call with the members its cbSize covers (a record
// of version 1 has no balloon members and 64 tooltip characters).
struct NotifyIconCall {
    DWORD message = 0;        // NIM_ADD, NIM_MODIFY, NIM_DELETE ...
    DWORD cbSize = 0;
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;
    std::string tip;
    std::string info;
    UINT timeout = 0;
    std::string infoTitle;
    DWORD infoFlags = 0;
    bool result = false;      // what the call returned
};
std::vector<NotifyIconCall> notifyIconCalls();
void clearNotifyIconCalls();
// The icons in the notification area now, by (window, id).
struct NotifyIcon {
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;
    std::string tip;
};
std::vector<NotifyIcon> notifyIcons();

// The resource behind a handle that LoadIconA or LoadBitmapA gave: the
// module and the resource id; 0 for other handles.
uint32_t iconResourceId(HICON icon);
uint32_t bitmapResourceId(HBITMAP bitmap);
// GDI objects alive now (brushes and bitmaps), by kind: "brush", "bitmap".
size_t gdiObjectCount(const char* kind);
// The colour of a brush from CreateSolidBrush; CLR_INVALID for others.
COLORREF brushColour(HBRUSH brush);

// Windows alive now, and the windows of one thread.
size_t windowCount();
std::vector<HWND> threadWindows(DWORD threadId);
// Whether a thread has a message queue (made at its first message call).
bool hasMessageQueue(DWORD threadId);

// Scripted actions for modal dialog loops. Each action runs inside the
// modal loop of whichever dialog is open, on the dialog's thread, when its
// queue is empty; the loop then handles what the action caused before it
// takes the next. Actions wait in order until a dialog takes them.
using DialogAction = std::function<void(HWND dialog)>;
void queueDialogAction(DialogAction action);
// Ready-made actions, each done the way the user's input would reach the
// dialog: a click on a control (BM_CLICK), the caption's close box
// (WM_SYSCOMMAND SC_CLOSE), a key on the dialog (WM_KEYDOWN posted to the
// control that has the focus), a drag to a screen position (SetWindowPos),
// a repaint (each control and the dialog ask for their colours:
// WM_CTLCOLORBTN for push buttons, WM_CTLCOLORSTATIC for the other buttons
// and statics, WM_CTLCOLORDLG for the dialog; see dialogColours).
void queueDialogClick(int controlId);
void queueDialogClose();
void queueDialogKey(UINT virtualKey);
void queueDialogMove(int x, int y);
void queueDialogPaint();
// Waits until no action is queued or running; false on time-out.
bool waitForDialogActions(DWORD milliseconds);
// Whether a modal dialog loop runs now, and the dialog it runs.
HWND openDialog();

// What the last repaint of a dialog asked: per control id (0 for the dialog
// itself) the message sent, the brush answered and the colours the device
// context held afterwards.
struct ControlColours {
    int id = 0;
    UINT message = 0;
    HBRUSH brush = nullptr;
    COLORREF background = CLR_INVALID;
    COLORREF text = CLR_INVALID;
};
std::vector<ControlColours> dialogColours();

} // namespace sim
