// Shared internals of the stand-in's User32 units: windows, classes and the
// per-thread message queues (not for system code).
#pragma once
#include "platform/winapi.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::detail {

struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    std::string className;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    HWND parent = nullptr;   // for child windows
    HWND owner = nullptr;    // for owned top-level windows
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    std::string text;
    RECT rect = {};          // screen coordinates
    LONG_PTR userData = 0;
    std::vector<HWND> children;   // in creation order

    // Dialogs.
    bool isDialog = false;
    DLGPROC dialogProc = nullptr;
    LONG_PTR messageResult = 0;   // DWLP_MSGRESULT
    bool ended = false;
    INT_PTR result = 0;
    HWND focus = nullptr;

    // Buttons and statics.
    UINT check = BST_UNCHECKED;
    HANDLE image = nullptr;
};

struct SentMessage;

struct Timer {
    HWND window = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    TIMERPROC proc = nullptr;
    DWORD due = 0;
};

struct MessageQueue {
    DWORD thread = 0;
    HANDLE wake = nullptr;   // auto-reset event: something arrived
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> incoming;
    bool quit = false;
    int quitCode = 0;
    bool newInput = false;   // arrived since the thread last looked (MsgWaitForMultipleObjects)
    std::vector<Timer> timers;
    std::vector<HWND> modalDialogs;   // running modal loops, innermost last
};

struct SentMessage {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<MessageQueue> sender;
};

// The one lock of the User32 tables. Window procedures are never called
// while it is held.
std::recursive_mutex& userLock();

// Under the lock.
std::shared_ptr<Window> windowOf(HWND handle);
std::shared_ptr<MessageQueue> queueOfThread(DWORD thread);
// The calling thread's queue, made on first use.
std::shared_ptr<MessageQueue> currentQueue();

// Calls the window's procedure on the calling thread.
LRESULT callWindowProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the messages other threads sent to this thread.
void processIncomingSent(const std::shared_ptr<MessageQueue>& queue);
// Takes the next message for (window, range) without waiting: sent ones
// are run first; false when there is none.
bool takeMessage(MSG* message, HWND window, UINT first, UINT last, bool remove);
// Wakes a thread's message loop.
void wakeQueue(const std::shared_ptr<MessageQueue>& queue);
// Waits until something arrives for the calling thread or its next timer is due.
void waitForMessages(const std::shared_ptr<MessageQueue>& queue);

// The system window classes' procedures (dialogs, buttons, statics).
LRESULT CALLBACK dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK buttonWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The foreground window, set without a call of SetForegroundWindow (a shown
// modal dialog becomes the active window).
void setForeground(HWND window);

// Device contexts for painting (gdi.cpp): default colours black on white.
HDC createPaintDc();
void releasePaintDc(HDC dc);
// A bitmap made from a module's bitmap resource; its resource id for the
// control API (0 for other handles).
HBITMAP createResourceBitmap(LONG width, LONG height, WORD bitsPerPixel, uint32_t resourceId);
uint32_t resourceOfBitmap(HBITMAP bitmap);

// The screen the stand-in shows windows on.
constexpr int ScreenWidth = 1024;
constexpr int ScreenHeight = 768;

// Actions for modal loops (sim/user.h); the loop takes one when idle.
bool takeDialogAction(std::function<void(HWND)>* action);
void dialogActionDone();
void registerModalLoop(const std::shared_ptr<MessageQueue>& queue, HWND dialog, bool entering);

// Thread exit: the thread's windows and queue go, and threads waiting for
// a message it was sent are released.
void userThreadExit(DWORD thread);

} // namespace sim::detail
