// Modal dialogs from dialog templates, the dialog manager's default
// handling, the Button and Static controls, and the scripted actions that
// modal loops run (sim/user.h).
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/user.h"
#include "user_internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace sim::detail {
namespace {

// ---------------------------------------------------------------------------
// Templates

struct ItemTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    // Position and size stay in dialog units here; runDialog converts them to pixels when it
    // creates the control.
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::string className;
    std::string text;
};

// The parsed form shared by both template formats, so runDialog need not know which one was read.
// Items keep template order, which becomes the creation order and so decides the first tab stop
// and the radio groups.
struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::string caption;
    std::vector<ItemTemplate> items;
};

// Reads a template as the dialog manager does, within `size` bytes when
// the size is known (0: trusted).
class TemplateReader {
public:
    // The bytes are not copied, so they must outlive the reader.
    TemplateReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }

    // A read that would pass the end returns zero and clears ok_ for good, so every later read
    // returns zero too. Callers can therefore read a run of fields and test ok() once afterwards.
    template <typename T> T get()
    {
        T value{};
        if (!room(sizeof(T)))
            return value;
        // Copied bytewise because a field may lie at an offset that is not aligned for T.
        std::memcpy(&value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }

    // A WORD 0 (none), 0xFFFF and an ordinal, or a NUL-terminated UTF-16 text.
    std::string nameOrOrdinal(WORD* ordinal)
    {
        *ordinal = 0;
        // For example, the words 0xFFFF, 0x0080 set the ordinal to 0x80 and return an empty
        // string, while a single 0 leaves the ordinal 0 and returns an empty string.
        WORD first = get<WORD>();
        if (first == 0)
            return {};
        if (first == 0xFFFF) {
            *ordinal = get<WORD>();
            return {};
        }
        // The first character was already consumed while testing for the markers, so it is put
        // back in front of the rest.
        std::u16string text(1, static_cast<char16_t>(first));
        return toAnsi(text + readText());
    }

    std::u16string readText()
    {
        std::u16string text;
        for (;;) {
            WORD c = get<WORD>();
            // A failed read ends the text as well as a NUL does.
            if (c == 0 || !ok_)
                return text;
            text.push_back(static_cast<char16_t>(c));
        }
    }

    void alignTo4()
    {
        // Rounds the offset from the template's start, not the address: 18 becomes 20, and 20
        // stays 20.
        at_ = (at_ + 3) & ~size_t(3);
    }
    void skip(size_t n)
    {
        if (room(n))
            at_ += n;
    }

private:
    bool room(size_t n)
    {
        // With size 0 the test is off and reading is bounded only by the template's own counts and
        // terminators.
        if (size_ != 0 && at_ + n > size_)
            ok_ = false;
        return ok_;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Maps the predefined class ordinals of dialog templates to class names; an ordinal outside the
// table gives an empty name.
std::string classOfOrdinal(WORD ordinal)
{
    switch (ordinal) {
    case 0x80: return "Button";
    case 0x81: return "Edit";
    case 0x82: return "Static";
    case 0x83: return "ListBox";
    case 0x84: return "ScrollBar";
    case 0x85: return "ComboBox";
    default: return {};
    }
}

// Reads the header and then the items strictly in stream order, so even unused fields must be read
// to keep the offset right. Returns false if any read ran past a known size; out may then be
// partly filled and must not be used.
bool parseTemplate(const void* bytes, size_t size, DialogTemplate* out)
{
    TemplateReader r(static_cast<const uint8_t*>(bytes), size);
    WORD version = r.get<WORD>();
    WORD signature = r.get<WORD>();
    // An extended template starts with these two words; a standard one starts directly with its
    // style.
    bool extended = version == 1 && signature == 0xFFFF;
    WORD count;
    if (extended) {
        r.get<DWORD>();   // help id
        out->exStyle = r.get<DWORD>();
        out->style = r.get<DWORD>();
    } else {
        // The two words already read are the low and high halves of the style: 0x00C0 and 0x80C8
        // give 0x80C800C0.
        out->style = static_cast<DWORD>(version) | (static_cast<DWORD>(signature) << 16);
        out->exStyle = r.get<DWORD>();
    }
    count = r.get<WORD>();
    out->x = r.get<short>();
    out->y = r.get<short>();
    out->cx = r.get<short>();
    out->cy = r.get<short>();
    WORD ordinal;
    r.nameOrOrdinal(&ordinal);   // menu
    r.nameOrOrdinal(&ordinal);   // class
    out->caption = r.nameOrOrdinal(&ordinal);
    if (out->style & (DS_SETFONT | DS_SHELLFONT)) {
        r.get<WORD>();   // point size
        if (extended) {
            r.get<WORD>();   // weight
            r.get<BYTE>();   // italic
            r.get<BYTE>();   // charset
        }
        r.readText();   // typeface
    }
    // Checking ok() stops a truncated template at the first item that fails instead of running
    // through the whole declared count.
    for (WORD i = 0; i < count && r.ok(); ++i) {
        // Each item starts on a 4-byte boundary, and the variable-length texts before it can end
        // off one.
        r.alignTo4();
        ItemTemplate item;
        if (extended) {
            r.get<DWORD>();   // help id
            item.exStyle = r.get<DWORD>();
            item.style = r.get<DWORD>();
        } else {
            // The standard format stores style before extended style; the extended format has them
            // the other way round.
            item.style = r.get<DWORD>();
            item.exStyle = r.get<DWORD>();
        }
        item.x = r.get<short>();
        item.y = r.get<short>();
        item.cx = r.get<short>();
        item.cy = r.get<short>();
        // The control id is 32 bits wide in the extended format and 16 in the standard one;
        // reading the wrong width would shift everything after it.
        item.id = extended ? r.get<DWORD>() : r.get<WORD>();
        item.className = r.nameOrOrdinal(&ordinal);
        // Must come before the item's text is read, because that call overwrites ordinal.
        if (item.className.empty())
            item.className = classOfOrdinal(ordinal);
        item.text = r.nameOrOrdinal(&ordinal);
        WORD extra = r.get<WORD>();
        // Creation data is stepped over, not kept; runDialog passes null to the controls instead.
        r.skip(extra);
        out->items.push_back(item);
    }
    return r.ok();
}

// Dialog units of the dialogs' font ("MS Shell Dlg" 8 point): a quarter of
// the average character width and an eighth of its height.
constexpr int BaseUnitX = 6;
constexpr int BaseUnitY = 13;
// Integer division drops the fraction: 50 horizontal units are 50 * 6 / 4 = 75 pixels, and 14
// vertical units are 14 * 13 / 8 = 22.
int pixelsX(int units) { return units * BaseUnitX / 4; }
int pixelsY(int units) { return units * BaseUnitY / 8; }

// ---------------------------------------------------------------------------
// Scripted actions

struct ActionState {
    // Guards the fields below and is separate from userLock(). No function in this unit holds both
    // at once, which rules out a lock-order deadlock between them; keep it so.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void(HWND)>> actions;
    // Actions taken from the queue but not yet finished. Without this count a waiter would see an
    // empty queue while the last action is still running.
    int running = 0;
    std::vector<std::pair<std::shared_ptr<MessageQueue>, HWND>> loops;   // modal loops, innermost last
    std::vector<sim::ControlColours> colours;
};

ActionState& actions()
{
    // Allocated once and never deleted, so threads that are still running during program exit can
    // use it.
    static ActionState* s = new ActionState;
    return *s;
}

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(actions().lock);
    actions().actions.clear();
    actions().colours.clear();
    actions().loops.clear();
    actions().changed.notify_all();
});

// Copies the queues under the lock and wakes them after releasing it, so no outside code runs with
// the lock held.
void wakeModalLoops()
{
    std::vector<std::shared_ptr<MessageQueue>> queues;
    {
        std::lock_guard<std::mutex> g(actions().lock);
        for (auto& loop : actions().loops)
            queues.push_back(loop.first);
    }
    for (auto& q : queues)
        wakeQueue(q);
}

// The shared pointer keeps the Window object alive after the lock is released, even if the window
// is destroyed meanwhile. Fields that can change still need the lock again.
std::shared_ptr<Window> lockedWindow(HWND handle)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    return windowOf(handle);
}

// Follows parent links starting at the window itself, so a window counts as its own descendant.
// Owner links are not followed, so a dialog owned by another is not its descendant.
bool isDescendant(HWND window, HWND ancestor)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    for (auto w = windowOf(window); w != nullptr; w = windowOf(w->parent))
        if (w->handle == ancestor)
            return true;
    return false;
}

DWORD buttonType(DWORD style) { return style & BS_TYPEMASK; }

bool isPushButton(const Window& w)
{
    return w.className == "Button"
           && (buttonType(w.style) == BS_PUSHBUTTON || buttonType(w.style) == BS_DEFPUSHBUTTON);
}

// The dialog manager's keys: Enter clicks the focused push button or gives
// IDOK, Esc gives IDCANCEL.
bool handleDialogKey(HWND dialog, const MSG& message)
{
    // The dialog itself passes this test too, so keys sent to a dialog without a focused control
    // are handled.
    if (message.message != WM_KEYDOWN || !isDescendant(message.hwnd, dialog))
        return false;
    if (message.wParam != VK_RETURN && message.wParam != VK_ESCAPE)
        return false;
    int id = IDCANCEL;
    // Enter on a focused push button with id 7 sends command 7; on any other control, or on the
    // dialog itself, it sends IDOK.
    if (message.wParam == VK_RETURN) {
        id = IDOK;
        auto focus = lockedWindow(message.hwnd);
        if (focus != nullptr && focus->handle != dialog && isPushButton(*focus))
            id = focus->id;
    }
    SendMessageA(dialog, WM_COMMAND, MAKELONG(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    // True tells the modal loop that the message is used up, so it is neither translated nor
    // dispatched.
    return true;
}

// Sends the colour messages a real paint would send and records what the dialog answers, without
// drawing. The results are gathered in a local list and stored in one step, because the dialog
// procedure must not be called with the actions lock held.
void paintDialog(HWND dialog)
{
    std::vector<sim::ControlColours> colours;
    auto ask = [&](int id, UINT message, HWND control) {
        HDC dc = createPaintDc();
        sim::ControlColours c;
        c.id = id;
        c.message = message;
        c.brush = reinterpret_cast<HBRUSH>(SendMessageA(dialog, message, reinterpret_cast<WPARAM>(dc),
                                                        reinterpret_cast<LPARAM>(control)));
        // Read after the message, since the procedure sets its colours on the device context while
        // handling it.
        c.background = GetBkColor(dc);
        c.text = GetTextColor(dc);
        releasePaintDc(dc);
        colours.push_back(c);
    };
    ask(0, WM_CTLCOLORDLG, dialog);
    std::vector<HWND> children;
    // Works on a copy of the child list, as the procedure may create or destroy controls while it
    // answers.
    if (auto d = lockedWindow(dialog))
        children = d->children;
    for (HWND child : children) {
        auto c = lockedWindow(child);
        if (c == nullptr)
            continue;
        ask(c->id, isPushButton(*c) ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC, child);
    }
    std::lock_guard<std::mutex> g(actions().lock);
    actions().colours = colours;
}

// Checks a clicked auto radio button and unchecks the other auto radio
// buttons of its group: from the nearest control at or before it with
// WS_GROUP up to the next control with WS_GROUP.
void checkRadioInGroup(HWND button)
{
    std::vector<HWND> group;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto b = windowOf(button);
        auto parent = b != nullptr ? windowOf(b->parent) : nullptr;
        if (parent == nullptr) {
            if (b != nullptr)
                b->check = BST_CHECKED;
            return;
        }
        const auto& siblings = parent->children;
        auto at = std::find(siblings.begin(), siblings.end(), button);
        auto start = at;
        // With siblings A (WS_GROUP), B, C, D (WS_GROUP) and C clicked, this walks back to A and
        // the next loop collects A, B and C, stopping at D. With no WS_GROUP before the button,
        // the group starts at the first child.
        while (start != siblings.begin()) {
            auto w = windowOf(*start);
            if (w != nullptr && (w->style & WS_GROUP) != 0)
                break;
            --start;
        }
        for (auto it = start; it != siblings.end(); ++it) {
            auto w = windowOf(*it);
            if (w == nullptr)
                continue;
            // The starting control usually carries WS_GROUP itself, so only a later one ends the
            // group.
            if (it != start && (w->style & WS_GROUP) != 0)
                break;
            if (w->className == "Button" && buttonType(w->style) == BS_AUTORADIOBUTTON)
                group.push_back(*it);
        }
        for (HWND h : group)
            windowOf(h)->check = h == button ? BST_CHECKED : BST_UNCHECKED;
    }
}

} // namespace

// Hands over the oldest action. Removing it and raising the running count happen under one lock,
// so waitForDialogActions cannot see the moment between them. Each successful take must be
// followed by one dialogActionDone.
bool takeDialogAction(std::function<void(HWND)>* action)
{
    std::lock_guard<std::mutex> g(actions().lock);
    if (actions().actions.empty())
        return false;
    *action = std::move(actions().actions.front());
    actions().actions.pop_front();
    ++actions().running;
    return true;
}

void dialogActionDone()
{
    std::lock_guard<std::mutex> g(actions().lock);
    --actions().running;
    actions().changed.notify_all();
}

// Adds or removes a (queue, dialog) pair. The leaving call must pass the same pair as the entering
// one, or the loop stays listed.
void registerModalLoop(const std::shared_ptr<MessageQueue>& queue, HWND dialog, bool entering)
{
    std::lock_guard<std::mutex> g(actions().lock);
    auto& loops = actions().loops;
    if (entering)
        loops.emplace_back(queue, dialog);
    else
        loops.erase(std::remove(loops.begin(), loops.end(), std::make_pair(queue, dialog)), loops.end());
    actions().changed.notify_all();
}

// Offers each message to the program's dialog procedure first and falls back to DefDlgProcA when
// that answers 0 or is not set yet, as while runDialog is still creating the controls. The
// procedure runs without the lock, so it may call back into the window functions.
LRESULT CALLBACK dialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = lockedWindow(window);
    DLGPROC proc = w != nullptr ? w->dialogProc : nullptr;
    if (proc != nullptr) {
        INT_PTR answer = proc(window, message, wParam, lParam);
        switch (message) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
            if (answer != 0)
                return answer;   // the brush itself
            break;
        case WM_INITDIALOG:
            // The answer to WM_INITDIALOG is itself the result, even when it is 0, and never
            // reaches the default handling.
            return answer;
        default:
            if (answer != 0) {
                std::lock_guard<std::recursive_mutex> g(userLock());
                // A nonzero answer only means "handled"; the actual result is what the procedure
                // stored in the message result. The pointer w keeps this readable even if the
                // procedure destroyed the window.
                return w->messageResult;
            }
            break;
        }
    }
    return DefDlgProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK buttonWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = lockedWindow(window);
    if (w == nullptr)
        return 0;
    switch (message) {
    case BM_GETCHECK: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        return w->check;
    }
    case BM_SETCHECK: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        w->check = static_cast<UINT>(wParam);
        return 0;
    }
    case BM_GETSTATE: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        return w->check;
    }
    case BM_SETSTYLE: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        // Only the low word, which holds the button-specific styles, is replaced: 0x50010009 with
        // wParam 0 becomes 0x50010000, so WS_ flags such as WS_DISABLED survive.
        w->style = (w->style & 0xFFFF0000u) | LOWORD(wParam);
        return 0;
    }
    case BM_CLICK:
    case WM_LBUTTONUP: {
        DWORD style;
        HWND parent;
        int id;
        {
            // Copied out so that the parent can be notified below without holding the lock.
            std::lock_guard<std::recursive_mutex> g(userLock());
            style = w->style;
            parent = w->parent;
            id = w->id;
        }
        if ((style & WS_DISABLED) != 0 || buttonType(style) == BS_GROUPBOX)
            return 0;
        // The check state changes before WM_COMMAND is sent, so the parent's handler already reads
        // the new state. Buttons of other types keep their state and only notify.
        if (buttonType(style) == BS_AUTORADIOBUTTON) {
            checkRadioInGroup(window);
        } else if (buttonType(style) == BS_AUTOCHECKBOX) {
            std::lock_guard<std::recursive_mutex> g(userLock());
            w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        }
        if (parent != nullptr)
            SendMessageA(parent, WM_COMMAND, MAKELONG(id, BN_CLICKED), reinterpret_cast<LPARAM>(window));
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

LRESULT CALLBACK staticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = lockedWindow(window);
    if (w == nullptr)
        return 0;
    switch (message) {
    case STM_SETIMAGE: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        // The old image is returned, not released, so the caller can dispose of it.
        HANDLE previous = w->image;
        w->image = reinterpret_cast<HANDLE>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETIMAGE: {
        std::lock_guard<std::recursive_mutex> g(userLock());
        return reinterpret_cast<LRESULT>(w->image);
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace sim::detail

using namespace sim::detail;

// ---------------------------------------------------------------------------
// Dialogs

namespace {

// Climbs to the window without a parent, because a dialog's owner must be top-level even when the
// caller passes a child control. Returns null for an unknown handle.
HWND topLevelOf(HWND window)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(window);
    while (w != nullptr && w->parent != nullptr)
        w = windowOf(w->parent);
    return w != nullptr ? w->handle : nullptr;
}

// Creates the dialog and its controls, sends WM_INITDIALOG, then runs a nested message loop until
// EndDialog marks the window or it disappears. Returns -1 if something could not be created,
// otherwise the value given to EndDialog, or 0 if the loop ended without one. All of it runs on
// the calling thread.
INT_PTR runDialog(HINSTANCE instance, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param)
{
    HWND owner = nullptr;
    if (parent != nullptr) {
        owner = topLevelOf(parent);
        if (owner == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
    }
    int width = pixelsX(t.cx), height = pixelsY(t.cy);
    int x = pixelsX(t.x), y = pixelsY(t.y);
    if (t.style & DS_CENTER) {
        x = (ScreenWidth - width) / 2;
        y = (ScreenHeight - height) / 2;
    }
    // Created without WS_VISIBLE, so the window appears only after WM_INITDIALOG has filled it in.
    HWND dialog = CreateWindowExA(t.exStyle, "#32770", t.caption.c_str(), t.style & ~static_cast<DWORD>(WS_VISIBLE), x,
                                  y, width, height, owner, nullptr, instance, nullptr);
    if (dialog == nullptr)
        return -1;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        windowOf(dialog)->isDialog = true;
    }
    HWND firstTabStop = nullptr;
    for (const ItemTemplate& item : t.items) {
        HWND control = CreateWindowExA(item.exStyle, item.className.c_str(), item.text.c_str(), item.style,
                                       pixelsX(item.x), pixelsY(item.y), pixelsX(item.cx), pixelsY(item.cy), dialog,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.id)), instance, nullptr);
        if (control == nullptr) {
            // Saved across DestroyWindow, which could replace the error the caller needs to see.
            DWORD error = GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return -1;
        }
        if (firstTabStop == nullptr && (item.style & WS_TABSTOP) != 0 && (item.style & WS_DISABLED) == 0)
            firstTabStop = control;
    }
    // Held until the end, so that ended and result can still be read after the window is
    // destroyed.
    std::shared_ptr<Window> w;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        w = windowOf(dialog);
        w->dialogProc = proc;
        w->focus = firstTabStop;
    }
    SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), param);
    if (!IsWindow(dialog))
        return 0;
    if (t.style & WS_VISIBLE) {
        ShowWindow(dialog, SW_SHOW);
        setForeground(dialog);
    }
    // Only an owner that was enabled is disabled and later enabled again; one already disabled,
    // for instance by an outer dialog, is left as it was.
    bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, FALSE);

    auto queue = currentQueue();
    registerModalLoop(queue, dialog, true);
    INT_PTR result = 0;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            // Tested before each message or action, so an EndDialog made during WM_INITDIALOG ends
            // the loop on its first pass.
            if (w->ended || windowOf(dialog) == nullptr) {
                result = w->result;
                break;
            }
        }
        MSG message;
        if (takeMessage(&message, nullptr, 0, 0, true)) {
            if (message.message == WM_QUIT) {
                // Taking WM_QUIT removed it from the queue. Posting it again lets each enclosing
                // loop end in turn; the result here stays 0.
                PostQuitMessage(static_cast<int>(message.wParam));   // for the loop outside
                break;
            }
            if (!handleDialogKey(dialog, message)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            continue;
        }
        std::function<void(HWND)> action;
        // Reached only when no message is waiting, so a scripted action sees the dialog after
        // earlier messages have been handled. One action runs per pass, and its messages go before
        // the next action.
        if (takeDialogAction(&action)) {
            action(dialog);
            dialogActionDone();
            continue;
        }
        waitForMessages(queue);
    }
    registerModalLoop(queue, dialog, false);
    // The owner is enabled while the dialog still exists; on Windows, destroying the dialog first
    // would pass activation to some other window.
    if (ownerWasEnabled)
        EnableWindow(owner, TRUE);
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    return result;
}

} // namespace

INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE hInstance, LPCDLGTEMPLATEA hDialogTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    DialogTemplate t;
    // The caller gives no size, so 0 is passed and the template's end is not checked.
    if (hDialogTemplate == nullptr || !parseTemplate(hDialogTemplate, 0, &t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return runDialog(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    HRSRC resource = FindResourceA(hInstance, lpTemplateName, RT_DIALOG);
    if (resource == nullptr)
        return -1;
    const void* bytes = LockResource(LoadResource(hInstance, resource));
    DialogTemplate t;
    // The resource's size bounds the parse, so a truncated template fails with
    // ERROR_INVALID_PARAMETER before any window is created.
    if (bytes == nullptr || !parseTemplate(bytes, SizeofResource(hInstance, resource), &t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return runDialog(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

// Only marks the dialog as ended and hides it; the window is destroyed by its modal loop. Code
// after this call in the dialog procedure therefore still has a valid handle.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::recursive_mutex> g(userLock());
        auto w = windowOf(hDlg);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w->ended = true;
        w->result = nResult;
        w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        queue = queueOfThread(w->thread);
    }
    // The loop may be waiting for messages and has to wake up to notice the mark.
    wakeQueue(queue);
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto d = windowOf(hDlg);
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Searches direct children in creation order, so the first control wins when ids are repeated.
    for (HWND child : d->children) {
        auto c = windowOf(child);
        if (c != nullptr && c->id == nIDDlgItem)
            return child;
    }
    SetLastError(1421);   // ERROR_CONTROL_ID_NOT_FOUND
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd)
{
    std::lock_guard<std::recursive_mutex> g(userLock());
    auto w = windowOf(hWnd);
    return w != nullptr ? w->id : 0;
}

// GetDlgItem releases the lock before the message is sent, so the control's procedure runs without
// it. A missing control gives 0, which IsDlgButtonChecked then reports as BST_UNCHECKED.
LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SendMessageA(control, Msg, wParam, lParam) : 0;
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck)
{
    HWND control = GetDlgItem(hDlg, nIDButton);
    if (control == nullptr)
        return FALSE;
    // Sets this one button only; unlike a click, it neither clears the other radio buttons of the
    // group nor notifies the dialog.
    SendMessageA(control, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton)
{
    return static_cast<UINT>(SendDlgItemMessageA(hDlg, nIDButton, BM_GETCHECK, 0, 0));
}

LRESULT WINAPI DefDlgProcA(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg) {
    // Posted, not sent, so the dialog procedure sees the command in a later pass of the loop and
    // decides itself whether to call EndDialog.
    case WM_CLOSE:
        // The close box of a dialog is its Cancel button.
        PostMessageA(hDlg, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return 0;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        // Zero means that no brush was chosen, which paintDialog records as a null brush.
        return 0;
    default:
        return DefWindowProcA(hDlg, Msg, wParam, lParam);
    }
}

// Shows nothing and does not wait: the call is recorded as caption|text|type, with null texts as
// empty, and the answer is IDOK whatever buttons were asked for.
int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    sim::recordCall("MessageBoxA", std::string(lpCaption != nullptr ? lpCaption : "") + "|"
                                       + (lpText != nullptr ? lpText : "") + "|" + std::to_string(uType));
    return IDOK;
}

// ---------------------------------------------------------------------------
// The control API

namespace sim {

// Actions may be queued before a dialog opens; they wait until a modal loop is idle. With nested
// dialogs on one thread the innermost loop takes them, since the outer one is blocked inside it.
void queueDialogAction(DialogAction action)
{
    {
        std::lock_guard<std::mutex> g(actions().lock);
        actions().actions.push_back(std::move(action));
    }
    // Called after the lock is released, because wakeModalLoops takes the same non-recursive
    // mutex.
    wakeModalLoops();
}

void queueDialogClick(int controlId)
{
    queueDialogAction([controlId](HWND dialog) { SendDlgItemMessageA(dialog, controlId, BM_CLICK, 0, 0); });
}

void queueDialogClose()
{
    queueDialogAction([](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); });
}

// Posts the key so that it passes through the modal loop and handleDialogKey like typed input. The
// action is finished once the key is posted, so waitForDialogActions can return before the key has
// been handled.
void queueDialogKey(UINT virtualKey)
{
    queueDialogAction([virtualKey](HWND dialog) {
        HWND focus;
        {
            std::lock_guard<std::recursive_mutex> g(userLock());
            auto d = windowOf(dialog);
            // The focus is looked up when the action runs, not when it is queued; without a live
            // focus window the key goes to the dialog.
            focus = d != nullptr && d->focus != nullptr && windowOf(d->focus) != nullptr ? d->focus : dialog;
        }
        PostMessageA(focus, WM_KEYDOWN, virtualKey, 1);
    });
}

void queueDialogMove(int x, int y)
{
    queueDialogAction([x, y](HWND dialog) {
        SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
}

void queueDialogPaint()
{
    queueDialogAction([](HWND dialog) { paintDialog(dialog); });
}

// Returns true once the queue is empty and no taken action is still running, at once if that
// already holds, and false on timeout. Calling it from inside an action can only time out, as that
// action counts as running.
bool waitForDialogActions(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lk(actions().lock);
    return actions().changed.wait_for(lk, std::chrono::milliseconds(milliseconds),
                                      [] { return actions().actions.empty() && actions().running == 0; });
}

// Gives the dialog whose loop was entered last, on whichever thread, or null when no modal loop is
// running.
HWND openDialog()
{
    std::lock_guard<std::mutex> g(actions().lock);
    return actions().loops.empty() ? nullptr : actions().loops.back().second;
}

// Returns a copy of the last recorded paint; it is empty until a queued paint has run and again
// after a reset.
std::vector<ControlColours> dialogColours()
{
    std::lock_guard<std::mutex> g(actions().lock);
    return actions().colours;
}

} // namespace sim
