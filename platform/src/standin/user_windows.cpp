// Window classes, windows, per-thread message queues, posted and sent
// messages, WM_QUIT and window timers.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/user.h"
#include "user_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace sim::detail {
namespace {

// One registered class. The instance decides who sees it: findClass matches a module's class by
// instance and name, and falls back on null-instance classes when asked to.
struct WindowClass {
    std::string name;
    HINSTANCE instance = nullptr;   // null for the system classes
    WNDPROC proc = nullptr;
    ATOM atom = 0;
};

// The tables for windows, classes and queues, all guarded by userLock(). `queues` is keyed by
// thread id and filled by currentQueue when a thread first needs one. The handle, atom and timer
// counters survive a reset, so an old window handle does not come to mean a new window.
struct UserState {
    std::map<uintptr_t, std::shared_ptr<Window>> windows;
    std::vector<WindowClass> classes;
    std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
    uintptr_t nextWindow = 0x00010010;
    ATOM nextAtom = 0xC000;
    UINT_PTR nextThreadTimer = 0x7FF0;
    HWND foreground = nullptr;
};

// Never destroyed: queues of threads that outlive static destruction.
UserState& user()
{
    static UserState* s = new UserState;
    return *s;
}

constexpr size_t PostedMessageLimit = 10000;   // Windows' default quota per queue

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 127 may be.
bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

void addSystemClasses()
{
    UserState& s = user();
    s.classes.push_back({"#32770", nullptr, dialogWindowProc, 0x8002});
    s.classes.push_back({"Button", nullptr, buttonWindowProc, 0xC017});
    s.classes.push_back({"Static", nullptr, staticWindowProc, 0xC019});
}

const bool registered = sim::addResetHook([] {
    // Declared outside the locked block so that the queues outlive it: clearing the map drops the
    // table's references, and the last ones go after the lock is released.
    std::vector<std::shared_ptr<MessageQueue>> queues;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        UserState& s = user();
        for (auto& q : s.queues)
            queues.push_back(q.second);
        s.windows.clear();
        s.classes.clear();
        s.queues.clear();
        s.foreground = nullptr;
        // The system classes were cleared with the rest, so they have to be put back before the
        // lock is released, or a later CreateWindowExA for a "Button" would find no class.
        addSystemClasses();
    }
    (void)queues;   // their wake events went with the handle table
});

const bool classesMade = [] {
    std::lock_guard<std::recursive_mutex> g(userLock());
    // The check keeps the system classes from being entered twice if the table has already been
    // filled.
    if (user().classes.empty())
        addSystemClasses();
    return true;
}();

// Under the lock. A class by name for an instance: the module's own first,
// then the system classes.
WindowClass* findClass(const std::string& name, HINSTANCE instance, bool systemToo)
{
    // The result points into the `classes` vector, so it holds only while the lock is kept and
    // until a class is added or removed.
    for (auto& c : user().classes)
        if (c.instance != nullptr && c.instance == instance && sameName(c.name, name))
            return &c;
    if (systemToo)
        for (auto& c : user().classes)
            if (c.instance == nullptr && sameName(c.name, name))
                return &c;
    return nullptr;
}

// Turns a class argument, either a string or an atom in the low 16 bits, into a name. An atom that
// no class has gives an empty name. It takes the lock itself, so callers need not hold it.
std::string className(LPCSTR name)
{
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        std::lock_guard<std::recursive_mutex> g(userLock());
        for (auto& c : user().classes)
            if (c.atom == atom)
                return c.name;
        return {};
    }
    return name;
}

// Clears the thread's queue and windows when a thread that never went
// through CreateThread ends.
struct QueueOwner {
    DWORD thread = 0;
    ~QueueOwner()
    {
        // For a thread that also runs the exit hook, whichever call comes second finds no windows
        // and no queue left and does nothing.
        if (thread != 0)
            userThreadExit(thread);
    }
};
thread_local QueueOwner queueOwner;

// Covers threads that do end through the simulated thread exit; QueueOwner covers the others.
const bool exitHookRegistered = [] {
    addThreadExitHook(userThreadExit);
    return true;
}();

// Removes a window and its children from the tables; under the lock.
void forget(HWND handle, std::vector<std::shared_ptr<Window>>& gone)
{
    // An unknown handle is simply skipped, which happens when a handler has already destroyed the
    // window while its own destruction was under way.
    auto w = windowOf(handle);
    if (w == nullptr)
        return;
    // Iterating over a copy is necessary because the recursive call erases the child from
    // w->children.
    const std::vector<HWND> children = w->children;   // each child takes itself out of the list
    for (HWND child : children)
        forget(child, gone);
    user().windows.erase(reinterpret_cast<uintptr_t>(handle));
    if (auto parent = windowOf(w->parent))
        parent->children.erase(std::remove(parent->children.begin(), parent->children.end(), handle),
                               parent->children.end());
    // A timer left behind would make takeMessage produce WM_TIMER for a window that no longer
    // exists.
    if (auto q = queueOfThread(w->thread))
        q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                       [&](const Timer& t) { return t.window == handle; }),
                        q->timers.end());
    if (user().foreground == handle)
        user().foreground = nullptr;
    // Passing the record to the caller's list postpones its destruction until the caller has
    // released the lock.
    gone.push_back(w);
}

// Announces the destruction from the top down and completes it from the bottom up: a parent gets
// WM_DESTROY before its children and WM_NCDESTROY after them. The windows are still in the table
// meanwhile, so handlers can use their handles. Must be called without the lock, since window
// procedures run here.
void sendDestroy(const std::shared_ptr<Window>& w)
{
    callWindowProc(w, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        // The list is copied after WM_DESTROY has run, so children the handler destroyed are
        // already missing from it.
        children = w->children;
    }
    for (HWND child : children) {
        std::shared_ptr<Window> c;
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            // Looked up anew for each child, because a sibling's handler may have destroyed it
            // since the list was copied.
            c = windowOf(child);
        }
        if (c != nullptr)
            sendDestroy(c);
    }
    callWindowProc(w, WM_NCDESTROY, 0, 0);
}

// Applies the filter of GetMessage and PeekMessage. The window value -1 accepts just messages
// without a window, null accepts whatever window, and another handle must match exactly. The range
// is inclusive, and 0 with 0 switches it off; a range of 0 to 5 does filter.
bool matches(const MSG& m, HWND window, UINT first, UINT last)
{
    if (window == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        if (m.hwnd != nullptr)
            return false;
    } else if (window != nullptr && m.hwnd != window) {
        return false;
    }
    if (first == 0 && last == 0)
        return true;
    return m.message >= first && m.message <= last;
}

BOOL postTo(const std::shared_ptr<MessageQueue>& queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        // A full queue refuses the new message and keeps the old ones: with 10000 waiting, the
        // next post fails.
        if (queue->posted.size() >= PostedMessageLimit) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        MSG m = {};
        m.hwnd = window;
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        m.time = GetTickCount();
        queue->posted.push_back(m);
        // Set together with the message under the lock, so MsgWaitForMultipleObjects cannot see
        // one without the other.
        queue->newInput = true;
    }
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    wakeQueue(queue);
    return TRUE;
}

// Signed distance from now to a due time.
LONG untilDue(DWORD due) { return static_cast<LONG>(due - GetTickCount()); }

} // namespace

// Recursive, so a function holding it may call others that lock again. The code here lets go of it
// before running a window procedure or waiting, since either may depend on another thread that
// needs the lock. The mutex is not destroyed, for the sake of threads that end late.
std::recursive_mutex& userLock()
{
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

// The caller must hold the lock. The shared pointer keeps the record alive afterwards, even when
// the window is destroyed, but does not keep the window in the table.
std::shared_ptr<Window> windowOf(HWND handle)
{
    if (handle == nullptr)
        return nullptr;
    auto it = user().windows.find(reinterpret_cast<uintptr_t>(handle));
    return it == user().windows.end() ? nullptr : it->second;
}

// Needs the lock held, and does not create a queue: null means that the thread has not used one
// yet or has ended.
std::shared_ptr<MessageQueue> queueOfThread(DWORD thread)
{
    auto it = user().queues.find(thread);
    return it == user().queues.end() ? nullptr : it->second;
}

// Gets the calling thread's queue and makes it on first use. This is the place where a thread
// becomes able to receive messages; PostThreadMessageA refuses threads that have not been through
// here.
std::shared_ptr<MessageQueue> currentQueue()
{
    DWORD thread = currentThreadId();
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto q = queueOfThread(thread);
    if (q == nullptr) {
        q = std::make_shared<MessageQueue>();
        q->thread = thread;
        q->wake = createSystemEvent(FALSE, FALSE);
        user().queues[thread] = q;
        // Arms the thread-local owner, whose destructor calls userThreadExit when the thread ends.
        queueOwner.thread = thread;
    }
    return q;
}

void wakeQueue(const std::shared_ptr<MessageQueue>& queue)
{
    if (queue != nullptr && queue->wake != nullptr)
        SetEvent(queue->wake);
}

// Unlike SetForegroundWindow, this neither checks the handle nor records a call.
void setForeground(HWND window)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    user().foreground = window;
}

// Reads the procedure under the lock but calls it without, so it may create, destroy or send
// freely. The caller's shared pointer keeps the record alive if the procedure destroys its own
// window. A window without a procedure answers 0.
LRESULT callWindowProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        proc = window->proc;
    }
    return proc != nullptr ? proc(window->handle, message, wParam, lParam) : 0;
}

// Runs the messages other threads have sent to this queue's windows, on the thread that owns the
// queue. They are taken one at a time with the lock released during the handler, so a handler may
// send messages itself and re-enter this function.
void processIncomingSent(const std::shared_ptr<MessageQueue>& queue)
{
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        std::shared_ptr<Window> window;
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            if (queue->incoming.empty())
                return;
            sent = queue->incoming.front();
            queue->incoming.pop_front();
            window = windowOf(sent->window);
        }
        // If the window has gone since the message was sent, the sender still gets an answer, 0;
        // otherwise it would wait forever.
        LRESULT result = window != nullptr ? callWindowProc(window, sent->message, sent->wParam, sent->lParam) : 0;
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            // Result and flag change under one lock, so a sender that sees `done` also sees the
            // result.
            sent->result = result;
            sent->done = true;
        }
        wakeQueue(sent->sender);
    }
}

// Finds the next message in a fixed order: sent messages are run first, then comes the oldest
// matching posted message, then quit, then a due timer. A steady stream of posted messages
// therefore holds back both WM_QUIT and WM_TIMER. With `remove` false the found message stays for
// the next call.
bool takeMessage(MSG* message, HWND window, UINT first, UINT last, bool remove)
{
    auto queue = currentQueue();
    processIncomingSent(queue);
    std::lock_guard<std::recursive_mutex> g(userLock());
    // Cleared even if the filter then rejects what is queued: messages that have been looked at no
    // longer count as new for MsgWaitForMultipleObjects.
    queue->newInput = false;
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
        if (!matches(*it, window, first, last))
            continue;
        *message = *it;
        if (remove)
            queue->posted.erase(it);
        return true;
    }
    // Quit belongs to the thread, not to a window, so a call that asks for one particular window
    // does not get it. The message range applies as well: it must contain WM_QUIT or be 0 with 0.
    if (queue->quit && (window == nullptr || window == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)))
        && matches(MSG{nullptr, WM_QUIT, 0, 0, 0, {}}, window, first, last)) {
        std::memset(message, 0, sizeof *message);
        message->message = WM_QUIT;
        message->wParam = static_cast<WPARAM>(queue->quitCode);
        message->time = GetTickCount();
        if (remove)
            queue->quit = false;
        return true;
    }
    for (Timer& t : queue->timers) {
        // WM_TIMER is made up on demand and not stored in the queue. Its lParam carries the
        // callback, which DispatchMessageA later calls.
        MSG m = {t.window, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {}};
        if (untilDue(t.due) > 0 || !matches(m, window, first, last))
            continue;
        *message = m;
        // The next due time counts from now, so missed ticks do not pile up. A 100 ms timer due at
        // 1000 but taken at 1350 yields one message and is next due at 1450.
        if (remove)
            t.due = GetTickCount() + t.elapse;
        return true;
    }
    return false;
}

// Waits until the queue is signalled or its earliest timer falls due. Returning does not promise a
// message, so GetMessageA calls takeMessage again afterwards.
void waitForMessages(const std::shared_ptr<MessageQueue>& queue)
{
    DWORD timeout = INFINITE;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        for (const Timer& t : queue->timers) {
            LONG left = untilDue(t.due);
            // An overdue timer gives a negative distance, which as a DWORD would become a very
            // long wait; it is turned into 0. INFINITE is the largest DWORD, so a real wait wins
            // the minimum below.
            DWORD wait = left <= 0 ? 0 : static_cast<DWORD>(left);
            timeout = std::min(timeout, wait);
        }
    }
    WaitForSingleObject(queue->wake, timeout);
}

// Clears what a thread leaves behind: its windows, its queue and the senders waiting on it. The
// windows get no WM_DESTROY here; they are just taken out of the tables. A second call for the
// same thread does nothing.
void userThreadExit(DWORD thread)
{
    std::shared_ptr<MessageQueue> queue;
    std::vector<std::shared_ptr<Window>> gone;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        queue = queueOfThread(thread);
        // Handles are collected first because forget erases from the map being walked. Windows
        // with a living parent are left out, since forget takes children along with their parent.
        std::vector<HWND> owned;
        for (auto& w : user().windows)
            if (w.second->thread == thread && windowOf(w.second->parent) == nullptr)
                owned.push_back(w.second->handle);
        for (HWND h : owned)
            forget(h, gone);
        if (queue == nullptr)
            return;
        user().queues.erase(thread);
        // Senders blocked in SendMessageA would otherwise wait for a thread that no longer
        // answers.
        for (auto& sent : queue->incoming)
            sent->done = true;
    }
    // The list can be read without the lock: the queue has left the table, and SendMessageA checks
    // the table under the lock before it adds to `incoming`.
    for (auto& sent : queue->incoming)
        wakeQueue(sent->sender);
    CloseHandle(queue->wake);
}

} // namespace sim::detail

using namespace sim::detail;

// ---------------------------------------------------------------------------
// Window classes

namespace {
// Logs a call; true (and the last error set) when a fault was injected.
bool loggedCallFails(const char* function, const std::string& details)
{
    // Recorded before the failure is decided, so the log also shows calls that were made to fail.
    sim::recordCall(function, details);
    uint32_t injected = 0;
    if (!sim::takeFailure(function, &injected))
        return false;
    SetLastError(injected);
    return true;
}
} // namespace

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* lpwcx)
{
    // The name is logged only if it is a real string; a null pointer or an atom must not be read
    // as text.
    if (loggedCallFails("RegisterClassExA", lpwcx != nullptr && lpwcx->lpszClassName != nullptr
                                                    && !IS_INTRESOURCE(lpwcx->lpszClassName)
                                                ? lpwcx->lpszClassName
                                                : ""))
        return 0;
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXA) || lpwcx->lpszClassName == nullptr
        || IS_INTRESOURCE(lpwcx->lpszClassName) || lpwcx->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(userLock());
    // The system classes are left out of the search, so a module may register its own "Button".
    // findClass then prefers it for that module's windows.
    if (findClass(lpwcx->lpszClassName, lpwcx->hInstance, false) != nullptr) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass c;
    c.name = lpwcx->lpszClassName;
    c.instance = lpwcx->hInstance != nullptr ? lpwcx->hInstance : reinterpret_cast<HINSTANCE>(sim::moduleHandle(""));
    c.proc = lpwcx->lpfnWndProc;
    c.atom = user().nextAtom++;
    user().classes.push_back(c);
    return c.atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance)
{
    std::string name = className(lpClassName);
    std::lock_guard<std::recursive_mutex> g(userLock());
    // Registration replaced a null instance with this same handle, so the lookup has to do it too.
    if (hInstance == nullptr)
        hInstance = reinterpret_cast<HINSTANCE>(sim::moduleHandle(""));
    // Searching without the system classes also means that they cannot be unregistered.
    WindowClass* c = findClass(name, hInstance, false);
    if (c == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Refused while a window of the class exists, hidden or not.
    for (auto& w : user().windows)
        if (sameName(w.second->className, c->name) && w.second->instance == hInstance) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    auto& classes = user().classes;
    // findClass returns a pointer into the vector; its distance from the start is the index to
    // erase.
    classes.erase(classes.begin() + (c - classes.data()));
    return TRUE;
}

// ---------------------------------------------------------------------------
// Windows

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
    std::string name = className(lpClassName);
    if (loggedCallFails("CreateWindowExA", name))
        return nullptr;
    // Makes sure that the thread has a queue before its window exists; PostMessageA fails for a
    // window whose thread has none.
    auto queue = currentQueue();
    (void)queue;
    auto w = std::make_shared<Window>();
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        HINSTANCE instance = hInstance != nullptr ? hInstance : reinterpret_cast<HINSTANCE>(sim::moduleHandle(""));
        WindowClass* c = findClass(name, instance, true);
        if (c == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        auto parent = windowOf(hWndParent);
        // HWND_MESSAGE is a special value with no record in the table, so it is let through. Such
        // a window ends up with neither parent nor owner.
        if (hWndParent != nullptr && hWndParent != HWND_MESSAGE && parent == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        w->handle = reinterpret_cast<HWND>(user().nextWindow);
        user().nextWindow += 4;
        w->thread = currentThreadId();
        w->className = c->name;
        w->proc = c->proc;
        w->instance = instance;
        w->style = dwStyle;
        w->exStyle = dwExStyle;
        w->text = lpWindowName != nullptr ? lpWindowName : "";
        // WS_CHILD alone is not enough: without a parent record the window is treated as
        // top-level. For a child, hMenu carries the control id; otherwise a given parent becomes
        // the owner.
        bool child = (dwStyle & WS_CHILD) != 0 && parent != nullptr;
        if (child) {
            w->parent = hWndParent;
            w->id = static_cast<int>(reinterpret_cast<INT_PTR>(hMenu));
        } else if (parent != nullptr) {
            w->owner = hWndParent;
        }
        // CW_USEDEFAULT in X decides for both coordinates, and in nWidth for both sizes, so Y and
        // nHeight are ignored in that case. The simulated default is 0.
        int x = X == CW_USEDEFAULT ? 0 : X, y = X == CW_USEDEFAULT ? 0 : Y;
        int cx = nWidth == CW_USEDEFAULT ? 0 : nWidth, cy = nWidth == CW_USEDEFAULT ? 0 : nHeight;
        // Rectangles are stored in screen coordinates: a child created at X = 10 in a parent whose
        // left edge is 100 gets a left edge of 110.
        if (child) {   // child positions are relative to the parent's client area
            x += parent->rect.left;
            y += parent->rect.top;
        }
        w->rect = {x, y, x + cx, y + cy};
        // Entered before the creation messages are sent, so that the procedure can already use its
        // handle.
        user().windows[reinterpret_cast<uintptr_t>(w->handle)] = w;
        if (child)
            parent->children.push_back(w->handle);
    }
    // The fields follow the order of CREATESTRUCTA, which puts height before width and Y before X.
    // They hold the caller's own values, including CW_USEDEFAULT.
    CREATESTRUCTA create = {lpParam, w->instance, hMenu, hWndParent, nHeight, nWidth, Y, X,
                            static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
    // The procedure can veto the window by answering 0 to WM_NCCREATE or -1 to WM_CREATE; after a
    // refused WM_NCCREATE the second message is not sent.
    if (!callWindowProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))
        || callWindowProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(w->handle);
        // Set after DestroyWindow, because that call and the handlers it runs may change the last
        // error.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return w->handle;
}

// Works in two steps: the messages go out while the window is still in the table, then forget
// removes it with its children and timers. The lock is not held between the two. Only the thread
// that created the window may destroy it.
BOOL WINAPI DestroyWindow(HWND hWnd)
{
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        w = windowOf(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->thread != currentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    sendDestroy(w);
    // Declared before the guard, so it is destroyed after it, and the records are released with
    // the lock already free.
    std::vector<std::shared_ptr<Window>> gone;
    std::lock_guard<std::recursive_mutex> g(userLock());
    forget(hWnd, gone);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    return windowOf(hWnd) != nullptr;
}

BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    // A window counts as visible only if its parents are too, so the loop climbs to the top and
    // stops at the first one without WS_VISIBLE. An unknown handle skips the loop and gets FALSE
    // from the last line.
    for (auto w = windowOf(hWnd); w != nullptr; w = windowOf(w->parent))
        if ((w->style & WS_VISIBLE) == 0)
            return FALSE;
    return windowOf(hWnd) != nullptr;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    return w != nullptr && (w->style & WS_DISABLED) == 0;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The result is the former state, not success: nonzero means that the window was disabled. An
    // unknown handle also gives FALSE, with the last error set.
    BOOL wasDisabled = (w->style & WS_DISABLED) != 0;
    if (bEnable)
        w->style &= ~static_cast<DWORD>(WS_DISABLED);
    else
        w->style |= WS_DISABLED;
    return wasDisabled;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    BOOL wasVisible = (w->style & WS_VISIBLE) != 0;
    // Every command other than SW_HIDE just makes the window visible; minimized and maximized
    // states are not kept. As with EnableWindow, the former state is returned.
    if (nCmdShow == SW_HIDE)
        w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    else
        w->style |= WS_VISIBLE;
    return wasVisible;
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg) {
    // CreateWindowExA takes 0 here as a refusal, so procedures that pass this message on depend on
    // TRUE. WM_CREATE can fall to the default, as 0 is not -1.
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of wParam are used by the system and must be masked off: 0xF063
        // becomes 0xF060, which is SC_CLOSE. The request then goes out as WM_CLOSE, so the
        // window's procedure can still decline it.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageA(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SETTEXT: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto w = windowOf(hWnd);
        if (w != nullptr)
            w->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
        return TRUE;
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto w = windowOf(hWnd);
        return w != nullptr ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto w = windowOf(hWnd);
        if (w == nullptr || wParam == 0 || lParam == 0)
            return 0;
        // wParam counts the terminator: for a text of 5 characters and a wParam of 4, three
        // characters are copied and 3 is returned.
        size_t n = std::min<size_t>(w->text.size(), wParam - 1);
        std::memcpy(reinterpret_cast<char*>(lParam), w->text.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    default:
        return 0;
    }
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId != nullptr)
        *lpdwProcessId = GetCurrentProcessId();
    return w->thread;
}

int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr || lpClassName == nullptr || nMaxCount <= 0) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Gives the name as registered, whatever letter case CreateWindowExA was called with. It is
    // cut to leave space for the terminator.
    size_t n = std::min<size_t>(w->className.size(), static_cast<size_t>(nMaxCount - 1));
    std::memcpy(lpClassName, w->className.data(), n);
    lpClassName[n] = '\0';
    return static_cast<int>(n);
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
    // The cast to LONG makes the value sign-extend as the 32-bit call would: a style with
    // WS_POPUP, the top bit, comes back negative.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    // Available only for dialogs; for other windows this index would mean extra bytes, which are
    // not kept.
    case DWLP_MSGRESULT:
        if (w->isDialog)
            return w->messageResult;
        break;
    default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);   // no window extra bytes
    return 0;
}

// Cuts the value to 32 bits, so a pointer kept as user data has to be read through
// GetWindowLongPtrA in a 64-bit program.
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrA(hWnd, nIndex)); }

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Each supported index returns the value it replaces. This is a plain store: changing the
    // style sends no messages. The window procedure is not among the supported indexes. Since the
    // old value may be 0, the result alone does not tell failure from success.
    LONG_PTR old = 0;
    switch (nIndex) {
    case GWL_STYLE: old = static_cast<LONG>(w->style); w->style = static_cast<DWORD>(dwNewLong); return old;
    case GWL_EXSTYLE: old = static_cast<LONG>(w->exStyle); w->exStyle = static_cast<DWORD>(dwNewLong); return old;
    case GWLP_ID: old = w->id; w->id = static_cast<int>(dwNewLong); return old;
    case GWLP_USERDATA: old = w->userData; w->userData = dwNewLong; return old;
    case DWLP_MSGRESULT:
        if (w->isDialog) {
            old = w->messageResult;
            w->messageResult = dwNewLong;
            return old;
        }
        break;
    default:
        break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount)
{
    if (lpString == nullptr || nMaxCount <= 0)
        return 0;
    // Asks through a message, so a procedure with its own WM_GETTEXT handling decides the text,
    // and a window of another thread is read on that thread.
    return static_cast<int>(SendMessageA(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount),
                                         reinterpret_cast<LPARAM>(lpString)));
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString)
{
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return static_cast<BOOL>(SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)));
}

HWND WINAPI GetParent(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A child reports its parent, while a top-level window reports its owner, or null if it has
    // none.
    return w->parent != nullptr ? w->parent : w->owner;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    // The owner is the one relation supported; other commands fail with ERROR_INVALID_PARAMETER.
    if (w == nullptr || uCmd != GW_OWNER) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return w->owner;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    if (w == nullptr || lpRect == nullptr) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpRect = w->rect;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    RECT r;
    if (!GetWindowRect(hWnd, &r))
        return FALSE;
    *lpRect = {0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags)
{
    std::shared_ptr<Window> w;
    bool moved = false;
    int dx = 0, dy = 0;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        w = windowOf(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        RECT r = w->rect;
        int width = (uFlags & SWP_NOSIZE) ? r.right - r.left : cx;
        int height = (uFlags & SWP_NOSIZE) ? r.bottom - r.top : cy;
        int left = r.left, top = r.top;
        // X and Y are relative to the parent for a child, whereas r already holds screen
        // coordinates. The parent's offset is therefore added only to new positions; adding it
        // under SWP_NOMOVE would shift the window.
        if ((uFlags & SWP_NOMOVE) == 0) {
            left = X;
            top = Y;
            if (auto parent = windowOf(w->parent)) {
                left += parent->rect.left;
                top += parent->rect.top;
            }
        }
        moved = left != r.left || top != r.top;
        dx = left - r.left;
        dy = top - r.top;
        w->rect = {left, top, left + width, top + height};
        if (uFlags & SWP_SHOWWINDOW)
            w->style |= WS_VISIBLE;
        if (uFlags & SWP_HIDEWINDOW)
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        // Children move with their parent.
        std::vector<HWND> pending = w->children;
        // Children are stored in screen coordinates too, so the whole subtree shifts by the same
        // distance. If a parent's left edge goes from 100 to 130, a child at 110 goes to 140 and
        // stays 10 inside. Resizing alone leaves children where they are.
        while (moved && !pending.empty()) {
            auto c = windowOf(pending.back());
            pending.pop_back();
            if (c == nullptr)
                continue;
            c->rect.left += dx;
            c->rect.right += dx;
            c->rect.top += dy;
            c->rect.bottom += dy;
            pending.insert(pending.end(), c->children.begin(), c->children.end());
        }
    }
    // Sent after the lock is released, since the procedure runs here, and only for a real change
    // of position.
    if (moved)
        SendMessageA(hWnd, WM_MOVE, 0, MAKELONG(static_cast<WORD>(w->rect.left), static_cast<WORD>(w->rect.top)));
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    // Neither SWP_NOMOVE nor SWP_NOSIZE is passed, so position and size both take effect.
    // SetWindowPos does not act on the two flags given here.
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | (bRepaint ? 0 : SWP_NOREDRAW));
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    // Recorded before the handle is checked, so attempts on unknown windows show up in the log as
    // well.
    sim::recordCall("SetForegroundWindow", std::to_string(reinterpret_cast<uintptr_t>(hWnd)));
    std::lock_guard<std::recursive_mutex> g(userLock());
    if (windowOf(hWnd) == nullptr)
        return FALSE;
    user().foreground = hWnd;
    return TRUE;
}

HWND WINAPI GetForegroundWindow()
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    return user().foreground;
}

int WINAPI GetSystemMetrics(int nIndex)
{
    switch (nIndex) {
    case SM_CXSCREEN: return ScreenWidth;
    case SM_CYSCREEN: return ScreenHeight;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    // An unsupported index gives 0 and sets no error.
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Messages

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // Nonzero although the call failed, so a loop that merely tests for nonzero would carry
        // on; callers have to check for -1.
        return -1;
    }
    auto queue = currentQueue();
    // The loop is needed because a wake-up may be for a sent message, which takeMessage runs
    // without returning it, or for something the filter rejects.
    while (!takeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true))
        waitForMessages(queue);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Even without PM_REMOVE this runs the waiting sent messages and clears the queue's new-input
    // mark.
    return takeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg)
{
    // Reports whether the message was a key press; no WM_CHAR is posted.
    return lpMsg != nullptr && lpMsg->message == WM_KEYDOWN ? TRUE : FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* lpMsg)
{
    if (lpMsg == nullptr)
        return 0;
    // takeMessage put the timer's callback in lParam. It is called directly, before the window
    // checks, so timers without a window work too.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
        return 0;
    }
    if (lpMsg->hwnd == nullptr)
        return 0;
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        w = windowOf(lpMsg->hwnd);
    }
    // Can happen in normal use: messages already posted stay in the queue when their window is
    // destroyed.
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->thread != currentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return callWindowProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    uint32_t injected = 0;
    if (sim::takeFailure("PostMessageA", &injected)) {
        SetLastError(injected);
        return FALSE;
    }
    // With no window the message goes to the calling thread's own queue, which is created if need
    // be.
    if (hWnd == nullptr)
        return postTo(currentQueue(), nullptr, Msg, wParam, lParam);
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto w = windowOf(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = queueOfThread(w->thread);
    }
    if (queue == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return postTo(queue, hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    uint32_t injected = 0;
    if (sim::takeFailure("PostThreadMessageA", &injected)) {
        SetLastError(injected);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        queue = queueOfThread(idThread);
    }
    // A thread without a queue cannot be posted to; it must first have made a call that goes
    // through currentQueue. hasMessageQueue lets a caller find out.
    if (queue == nullptr) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return postTo(queue, nullptr, Msg, wParam, lParam);
}

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Window> w;
    std::shared_ptr<MessageQueue> target;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        w = windowOf(hWnd);
        if (w != nullptr)
            target = queueOfThread(w->thread);
    }
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // On the window's own thread this is a direct call that bypasses the queue, so it overtakes
    // messages posted earlier.
    if (w->thread == currentThreadId())
        return callWindowProc(w, Msg, wParam, lParam);
    if (target == nullptr)
        return 0;
    // Another thread's window: its thread runs the message when it next
    // looks at its queue; meanwhile this thread still answers what is sent
    // to it.
    auto own = currentQueue();
    auto sent = std::make_shared<SentMessage>();
    sent->window = hWnd;
    sent->message = Msg;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->sender = own;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        // The lock was released after the first lookup. Adding to a queue that userThreadExit has
        // already emptied would leave this thread waiting for an answer that cannot come.
        if (queueOfThread(w->thread) != target)
            return 0;   // the thread ended meanwhile
        target->incoming.push_back(sent);
        target->newInput = true;
    }
    wakeQueue(target);
    // The wake event serves for posts, sends and answers alike, so waking up does not mean that
    // the answer is there; `done` decides. Running incoming messages in between prevents a
    // deadlock when two threads send to each other.
    for (;;) {
        processIncomingSent(own);
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            if (sent->done)
                return sent->result;
        }
        WaitForSingleObject(own->wake, INFINITE);
    }
}

void WINAPI PostQuitMessage(int nExitCode)
{
    auto queue = currentQueue();
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        // Kept as a flag and not as a posted message, which is why takeMessage can deliver it
        // after the messages already waiting. A second call before then replaces the exit code.
        queue->quit = true;
        queue->quitCode = nExitCode;
        queue->newInput = true;
    }
    wakeQueue(queue);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask)
{
    // One place is needed for the queue's own event, so the caller may pass at most
    // MAXIMUM_WAIT_OBJECTS - 1 handles.
    if (nCount + 1 > MAXIMUM_WAIT_OBJECTS || (nCount > 0 && pHandles == nullptr) || fWaitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);   // waiting for all of them is not simulated
        return WAIT_FAILED;
    }
    auto queue = currentQueue();
    std::vector<HANDLE> handles(pHandles, pHandles + nCount);
    // The queue's event comes last: with two caller handles, results 0 and 1 are theirs and 2
    // stands for the queue, which is also the value returned for input.
    handles.push_back(queue->wake);
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            bool timerDue = std::any_of(queue->timers.begin(), queue->timers.end(),
                                        [](const Timer& t) { return untilDue(t.due) <= 0; });
            // `newInput` is left set here; takeMessage clears it. Calling again without reading
            // the queue therefore returns at once.
            bool input = queue->newInput || !queue->incoming.empty();
            if (((dwWakeMask & (QS_POSTMESSAGE | QS_SENDMESSAGE | QS_ALLPOSTMESSAGE)) != 0 && input)
                || ((dwWakeMask & QS_TIMER) != 0 && timerDue))
                return WAIT_OBJECT_0 + nCount;
        }
        DWORD left = INFINITE;
        if (dwMilliseconds != INFINITE) {
            // Unsigned subtraction stays right when the tick count wraps between start and now.
            DWORD elapsed = GetTickCount() - start;
            left = elapsed >= dwMilliseconds ? 0 : dwMilliseconds - elapsed;
        }
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            for (const Timer& t : queue->timers) {
                LONG due = untilDue(t.due);
                // A timer may cut the wait short: with a limit of 500 ms and a timer due in 200,
                // this waits 200 and then looks again.
                left = std::min<DWORD>(left, due <= 0 ? 0 : static_cast<DWORD>(due));
            }
        }
        DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, left);
        // The caller's handles and failures are passed on. The queue's own event is not: the loop
        // goes round and checks whether the input fits the wake mask.
        if (result < WAIT_OBJECT_0 + nCount || result == WAIT_FAILED)
            return result;
        // A wait that was shortened for a timer also ends in WAIT_TIMEOUT, so the caller's limit
        // is checked against the clock.
        if (result == WAIT_TIMEOUT && dwMilliseconds != INFINITE && GetTickCount() - start >= dwMilliseconds)
            return WAIT_TIMEOUT;
    }
}

// ---------------------------------------------------------------------------
// Timers

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    std::shared_ptr<MessageQueue> queue;
    UINT_PTR id = nIDEvent;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        if (hWnd != nullptr) {
            auto w = windowOf(hWnd);
            if (w == nullptr) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return 0;
            }
            // Timers live in the queue of the calling thread, so a window of another thread is
            // refused.
            if (w->thread != currentThreadId()) {
                SetLastError(ERROR_ACCESS_DENIED);
                return 0;
            }
        }
    }
    queue = currentQueue();
    // Keeps the period within the limits, so 1 becomes 10 ms. The upper limit also fits a signed
    // LONG, which untilDue needs to tell future from past.
    uElapse = std::max<UINT>(uElapse, USER_TIMER_MINIMUM);
    uElapse = std::min<UINT>(uElapse, USER_TIMER_MAXIMUM);
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto existing = std::find_if(queue->timers.begin(), queue->timers.end(), [&](const Timer& t) {
            // The same window and id restart the existing timer with new settings. Without a
            // window, id 0 matches nothing and so makes a new timer each time.
            return t.window == hWnd && (hWnd != nullptr || nIDEvent != 0) && t.id == nIDEvent;
        });
        if (existing == queue->timers.end()) {
            // A new timer without a window ignores the requested id and gets the next number, so
            // the caller has to keep the returned value for KillTimer.
            if (hWnd == nullptr)
                id = user().nextThreadTimer++;
            Timer t;
            t.window = hWnd;
            t.id = id;
            queue->timers.push_back(t);
            existing = queue->timers.end() - 1;
        }
        existing->elapse = uElapse;
        existing->proc = lpTimerFunc;
        existing->due = GetTickCount() + uElapse;
    }
    wakeQueue(queue);
    // 0 would read as failure, so a window timer whose id is 0 reports 1; its stored id is still
    // 0.
    return hWnd != nullptr && id == 0 ? 1 : id;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    if (hWnd != nullptr) {
        auto w = windowOf(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->thread != currentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Looks the queue up without creating one: a thread without a queue has no timers.
    auto queue = queueOfThread(currentThreadId());
    if (queue != nullptr) {
        auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                               [&](const Timer& t) { return t.window == hWnd && t.id == uIDEvent; });
        if (it != queue->timers.end()) {
            // No WM_TIMER is left over in the queue after this, as takeMessage makes them from
            // this list when asked.
            queue->timers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// ---------------------------------------------------------------------------
// The control API's views

namespace sim {

size_t windowCount()
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    // Child windows are counted too.
    return user().windows.size();
}

std::vector<HWND> threadWindows(DWORD threadId)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    std::vector<HWND> out;
    // Walks the map in handle order, which is the order of creation because handles count upwards.
    // Children are included.
    for (auto& w : user().windows)
        if (w.second->thread == threadId)
            out.push_back(w.second->handle);
    return out;
}

bool hasMessageQueue(DWORD threadId)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    return queueOfThread(threadId) != nullptr;
}

} // namespace sim
