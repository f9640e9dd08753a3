// Conformance of windows, message queues, timers, modal dialogs, button
// controls, device-context colours and the shell's notification area and
// version: builds against the stand-in and against Windows itself (run under
// Wine), so the stand-in answers as the system does.
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Filled by recordingProc on whichever thread owns the window. No lock guards it, so a test may
// read it only while no other thread dispatches recorded messages. Tests clear it after making
// their window, which drops anything recorded during creation.
std::vector<std::pair<UINT, WPARAM>> seenMessages;

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_USER || message == WM_TIMER || message == WM_MOVE)
        seenMessages.emplace_back(message, wParam);
    // Gives sent messages an answer that depends on their argument, so the sender can tell that
    // this procedure really ran.
    if (message == WM_USER + 50)
        return static_cast<LRESULT>(wParam * 2);
    return DefWindowProcA(window, message, wParam, lParam);
}

const char* const TestClass = "TessarilConformanceWindow";

// Keeps the class registered for the length of a scope. It must be declared before a WindowThread:
// destruction runs in reverse, and the class can be unregistered only once its windows are gone.
struct TestWindowClass {
    TestWindowClass()
    {
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = recordingProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = TestClass;
        // Failure is not asserted here: atom stays 0, and the test can look at it and at the last
        // error.
        atom = RegisterClassExA(&wc);
    }
    ~TestWindowClass() { UnregisterClassA(TestClass, GetModuleHandleA(nullptr)); }
    ATOM atom;
};

// Makes a small top-level window that is never shown. It belongs to the calling thread, so that
// same thread has to destroy it.
HWND makeWindow()
{
    return CreateWindowExA(WS_EX_TOOLWINDOW, TestClass, nullptr, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// A thread that owns a window and pumps its messages when told.
struct WindowThread {
    // Both events are manual-reset and stay set, so the destructor can set pump again after a test
    // has done so.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE pump = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> id{0};
    std::thread thread;

    WindowThread()
    {
        thread = std::thread([this] {
            id = GetCurrentThreadId();
            // The window is made on this thread, which makes it the owner. Both id and window are
            // stored before ready is set, so the constructor's caller can use them at once.
            window = makeWindow();
            SetEvent(ready);
            // While it waits here the thread does not look at its queue, so a message sent to its
            // window from another thread stays unanswered.
            WaitForSingleObject(pump, INFINITE);
            MSG message;
            // GetMessageA answers 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the
            // loop on both.
            while (GetMessageA(&message, nullptr, 0, 0) > 0)
                DispatchMessageA(&message);
            DestroyWindow(window);
        });
        WaitForSingleObject(ready, INFINITE);
    }
    // The order matters: the thread is let into its loop, told to quit and joined before the
    // handles it waits on are closed. A quit posted before the loop starts just waits in the queue
    // that came with the window.
    ~WindowThread()
    {
        SetEvent(pump);
        PostThreadMessageA(id, WM_QUIT, 0, 0);
        thread.join();
        CloseHandle(ready);
        CloseHandle(pump);
    }
};

// Writes an extended dialog template: a caption, "MS Shell Dlg" 8, and the
// given controls (class, text, id, style).
struct ControlDef {
    const char* className;
    const char* text;
    WORD id;
    DWORD style;
};

// Builds the template as 16-bit words in the order the extended format prescribes. Field order,
// widths and padding all count, since the dialog manager reads the items one after another.
std::vector<WORD> dialogTemplate(DWORD style, const std::vector<ControlDef>& controls)
{
    std::vector<WORD> t;
    auto put32 = [&](DWORD v) {
        // Low word first, as a DWORD lies in little-endian memory: 0x00010002 is pushed as 2, then
        // 1.
        t.push_back(static_cast<WORD>(v));
        t.push_back(static_cast<WORD>(v >> 16));
    };
    auto text = [&](const char* s) {
        for (; *s != 0; ++s)
            t.push_back(static_cast<unsigned char>(*s));
        t.push_back(0);
    };
    // Version 1 followed by 0xFFFF marks the extended format; without the mark the data would be
    // read as the older layout.
    t.push_back(1);
    t.push_back(0xFFFF);
    put32(0);
    put32(WS_EX_DLGMODALFRAME);
    // DS_SETFONT promises the font fields after the caption, so it is added whatever style the
    // caller passes.
    put32(style | DS_SETFONT);
    // The count has to match the number of items the loop below writes.
    t.push_back(static_cast<WORD>(controls.size()));
    t.push_back(6);
    t.push_back(6);
    t.push_back(150);
    t.push_back(80);
    // Two zero words: no menu, and the standard dialog class.
    t.push_back(0);
    t.push_back(0);
    text("Conformance");
    t.push_back(8);
    t.push_back(0);
    t.push_back(0x0100);   // not italic, DEFAULT_CHARSET
    text("MS Shell Dlg");
    WORD y = 4;
    for (const ControlDef& c : controls) {
        // Each item must start on a 4-byte boundary. An odd number of words so far means it would
        // start 2 bytes off, so one word of padding goes in.
        if (t.size() % 2 != 0)
            t.push_back(0);
        put32(0);
        put32(0);
        put32(WS_CHILD | WS_VISIBLE | c.style);
        t.push_back(4);
        t.push_back(y);
        t.push_back(60);
        t.push_back(10);
        // Rows are 10 units high and 12 apart, so the controls start at 4, 16, 28 and so on.
        y = static_cast<WORD>(y + 12);
        put32(c.id);
        text(c.className);
        text(c.text);
        // No creation data follows the control's text.
        t.push_back(0);
    }
    return t;
}

// What one dialog run records and how a test steers it: conformanceDialog appends to events, and
// the two hooks let the test act at the start and on commands. An empty hook is skipped.
struct DialogRun {
    std::vector<std::string> events;
    std::function<void(HWND)> atInit;
    std::function<bool(HWND, WPARAM)> atCommand;   // true: handled
    HBRUSH brush = nullptr;
};
// Leads the dialog procedure to its DialogRun, leaving the init parameter free to be tested. It is
// set only while runDialog is active, so one run must not start inside another.
DialogRun* currentRun = nullptr;

INT_PTR CALLBACK conformanceDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    DialogRun* run = currentRun;
    switch (message) {
    case WM_INITDIALOG:
        run->events.push_back("init " + std::to_string(lParam));
        if (run->atInit)
            run->atInit(dialog);
        // FALSE tells the dialog manager not to set the default focus itself.
        return FALSE;
    case WM_COMMAND: {
        WORD id = LOWORD(wParam);
        // The check state is read before the test's hook runs, so the log shows how the button
        // stood when the command arrived. An id without a control gives 0.
        run->events.push_back("command " + std::to_string(id) + " " + std::to_string(HIWORD(wParam)) + " checked="
                              + std::to_string(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0)));
        return run->atCommand && run->atCommand(dialog, wParam) ? TRUE : FALSE;
    }
    case WM_CTLCOLORBTN:
        // For colour messages the dialog procedure's return value is itself the answer, so the
        // brush goes back directly. A null brush means not handled.
        return reinterpret_cast<INT_PTR>(run->brush);
    case WM_CLOSE:
        run->events.push_back("close");
        return FALSE;   // the dialog manager's own answer: Cancel
    default:
        return FALSE;
    }
}

// Blocks until the dialog ends and answers the value given to EndDialog, or -1 if the dialog could
// not be created.
INT_PTR runDialog(DialogRun& run, const std::vector<WORD>& t, HWND parent = nullptr, LPARAM param = 0)
{
    currentRun = &run;
    INT_PTR result = DialogBoxIndirectParamA(GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(t.data()),
                                             parent, conformanceDialog, param);
    currentRun = nullptr;
    return result;
}

// WS_GROUP starts a new group that runs to the next control with that style: 101 to 104 form the
// first and 105 begins the second. Only the radio buttons of a group exclude each other.
const std::vector<ControlDef> radioGroup = {
    {"Button", "A", 101, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {"Button", "B", 102, BS_AUTORADIOBUTTON},
    {"Button", "C", 103, BS_AUTORADIOBUTTON},
    {"Button", "Push", 104, BS_PUSHBUTTON | WS_TABSTOP},
    {"Button", "Other group", 105, BS_AUTORADIOBUTTON | WS_GROUP},
};

} // namespace

TEST(Windows, BelongToTheThreadThatMadeThemAndOnlyItDestroysThem)
{
    TestWindowClass windowClass;
    ASSERT_NE(0, windowClass.atom);
    WindowThread other;
    HWND window = other.window;
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(other.id.load(), GetWindowThreadProcessId(window, nullptr));
    // The call comes from the test's thread, not the owner's, so it is refused and the window
    // lives on.
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_TRUE(IsWindow(window));
    char name[64] = {};
    EXPECT_EQ(static_cast<int>(std::strlen(TestClass)), GetClassNameA(window, name, sizeof name));
    EXPECT_STREQ(TestClass, name);
}

TEST(Windows, AClassWithWindowsCannotBeUnregisteredNorRegisteredTwice)
{
    TestWindowClass windowClass;
    TestWindowClass again;
    EXPECT_EQ(0, again.atom);
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
    HWND window = makeWindow();
    ASSERT_NE(nullptr, window);
    // Refused while a window of the class exists; the window is destroyed below, after which the
    // class can go when the scope ends.
    EXPECT_FALSE(UnregisterClassA(TestClass, GetModuleHandleA(nullptr)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS), GetLastError());
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
}

TEST(Messages, PostedMessagesComeInOrderAndQuitEndsTheLoop)
{
    TestWindowClass windowClass;
    HWND window = makeWindow();
    seenMessages.clear();
    ASSERT_TRUE(PostMessageA(window, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 2, 0));
    // A WM_QUIT posted like this is an ordinary queue entry and keeps its place, so message 3
    // stays behind it when the loop ends.
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0));
    ASSERT_TRUE(PostMessageA(window, WM_USER + 3, 3, 0));   // after the quit: not taken
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    EXPECT_EQ(static_cast<UINT>(WM_QUIT), message.message);
    const std::vector<std::pair<UINT, WPARAM>> expected = {{WM_USER + 1, 1}, {WM_USER + 2, 2}};
    EXPECT_EQ(expected, seenMessages);

    // PostQuitMessage, by contrast, only notes the wish to quit, and WM_QUIT is made once no
    // posted message is left. Message 3 can therefore still be taken first, and the exit code 5
    // then arrives in wParam.
    PostQuitMessage(5);
    EXPECT_TRUE(PeekMessageA(&message, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));   // still there
    EXPECT_FALSE(GetMessageA(&message, nullptr, 0, 0));
    EXPECT_EQ(5u, message.wParam);
    DestroyWindow(window);
}

TEST(Messages, AThreadWithoutAQueueTakesNoThreadMessages)
{
    std::atomic<DWORD> id{0};
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hasQueue = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> useQueue{false};
    std::thread t([&] {
        id = GetCurrentThreadId();
        // At this point the event says only that id is stored; the thread still has no queue, so
        // posting to it must fail.
        SetEvent(hasQueue);   // no message call yet
        WaitForSingleObject(go, INFINITE);
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);   // this makes the queue
        useQueue = true;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        }
    });
    WaitForSingleObject(hasQueue, INFINITE);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
    SetEvent(go);
    // The quit can be posted only after the peek has made the queue; sent earlier it would be lost
    // and join would never return.
    while (!useQueue)
        Sleep(1);
    EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
    t.join();
    CloseHandle(go);
    CloseHandle(hasQueue);
}

TEST(Messages, SendingToAnotherThreadsWindowWaitsUntilThatThreadPumps)
{
    TestWindowClass windowClass;
    WindowThread other;
    std::atomic<bool> answered{false};
    std::atomic<LRESULT> result{0};
    // The send blocks its caller, so it needs a thread of its own; otherwise the test could never
    // set pump.
    std::thread sender([&] {
        result = SendMessageA(other.window, WM_USER + 50, 21, 0);
        answered = true;
    });
    // A slow start of the sender cannot break the check, since answered is false in that case too.
    Sleep(200);
    EXPECT_FALSE(answered.load());   // the owner has not looked at its queue yet
    SetEvent(other.pump);
    sender.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(42, result.load());
}

TEST(Timers, ATimerOfTheThreadsOwnWindowArrivesUntilItIsKilled)
{
    TestWindowClass windowClass;
#ifndef _WIN32
    // Windows documents that the window must be the calling thread's own;
    // Wine accepts any window of the process here, so Windows' refusal
    // cannot be observed under Wine.
    WindowThread other;
    EXPECT_EQ(0u, SetTimer(other.window, 7, 50, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_FALSE(KillTimer(other.window, 7));
#endif

    HWND window = makeWindow();
    seenMessages.clear();
    ASSERT_NE(0u, SetTimer(window, 9, 20, nullptr));
    MSG message;
    DWORD start = GetTickCount();
    // Peeking instead of blocking lets the loop give up after 10 seconds if no timer message
    // comes.
    while (seenMessages.empty() && GetTickCount() - start < 10000) {
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        else
            Sleep(5);
    }
    ASSERT_FALSE(seenMessages.empty());
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), seenMessages[0].first);
    EXPECT_EQ(9u, seenMessages[0].second);
    EXPECT_TRUE(KillTimer(window, 9));
    EXPECT_FALSE(KillTimer(window, 9));
    seenMessages.clear();
    // 100 ms is five periods of the 20 ms timer, so one still running would show up in the loop
    // below.
    Sleep(100);
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
    EXPECT_TRUE(seenMessages.empty());
    DestroyWindow(window);
}

TEST(Messages, MsgWaitReturnsForAPostedMessageOrTheHandle)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    MSG message;
    // Makes the thread's queue before the first wait.
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(1, &event, FALSE, 20, QS_ALLINPUT));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 7, 0, 0));
    // With one handle, index 0 stands for the handle and index 1, the handle count, for input in
    // the queue.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT));
    // Taking the message out leaves the handle as the only reason for the last wait to return.
    EXPECT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    SetEvent(event);
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT));
    CloseHandle(event);
}

TEST(Dialogs, AutoRadiosKeepOneCheckedPerGroupAndAreCheckedBeforeTheCommand)
{
    DialogRun run;
    run.atInit = [](HWND dialog) {
        char name[32] = {};
        GetClassNameA(GetDlgItem(dialog, 101), name, sizeof name);
        EXPECT_STREQ("Button", name);
        EXPECT_EQ(101, GetDlgCtrlID(GetDlgItem(dialog, 101)));
        // BM_SETCHECK checks one button and leaves the others alone.
        SendDlgItemMessageA(dialog, 101, BM_SETCHECK, BST_CHECKED, 0);
        SendDlgItemMessageA(dialog, 105, BM_SETCHECK, BST_CHECKED, 0);
        SendDlgItemMessageA(dialog, 102, BM_SETCHECK, BST_CHECKED, 0);
        EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(dialog, 101));
        SendDlgItemMessageA(dialog, 102, BM_SETCHECK, BST_UNCHECKED, 0);
        // Posted, not sent: the click is handled once the dialog runs its loop, after this hook
        // has returned. By then 101 and 105 are checked and 102 is not.
        PostMessageA(GetDlgItem(dialog, 103), BM_CLICK, 0, 0);
    };
    run.atCommand = [](HWND dialog, WPARAM wParam) {
        if (LOWORD(wParam) != 103)
            return false;
        EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(dialog, 101));
        EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(dialog, 105)) << "another group";
        EndDialog(dialog, 77);
        return true;
    };
    auto t = dialogTemplate(WS_CAPTION | WS_SYSMENU, radioGroup);
    EXPECT_EQ(77, runDialog(run, t, nullptr, 1234));
    ASSERT_EQ(2u, run.events.size());
    EXPECT_EQ("init 1234", run.events[0]);
    // checked=1 shows that the button was already checked when its command arrived; the 0 before
    // it is BN_CLICKED.
    EXPECT_EQ("command 103 0 checked=1", run.events[1]);
}

TEST(Dialogs, TheCloseBoxIsCancelAndEnterIsOk)
{
    DialogRun run;
    run.atInit = [](HWND dialog) {
        // The template has no default button, so Enter becomes command 1, IDOK. The close request
        // is posted behind it and handled second.
        PostMessageA(GetDlgItem(dialog, 101), WM_KEYDOWN, VK_RETURN, 1);
        PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    };
    run.atCommand = [](HWND dialog, WPARAM wParam) {
        if (LOWORD(wParam) == IDCANCEL)
            EndDialog(dialog, 5);
        // IDOK is accepted without ending the dialog, so the run goes on to the close box; its
        // WM_CLOSE, left unhandled, turns into command 2, IDCANCEL.
        return true;
    };
    auto t = dialogTemplate(WS_CAPTION | WS_SYSMENU, radioGroup);
    EXPECT_EQ(5, runDialog(run, t));
    const std::vector<std::string> expected = {"init 0", "command 1 0 checked=0", "close", "command 2 0 checked=0"};
    EXPECT_EQ(expected, run.events);
}

TEST(Dialogs, TheOwnerIsDisabledWhileTheDialogRunsAndTheBrushOfAColourAnswerIsTheResult)
{
    TestWindowClass windowClass;
    HWND owner = makeWindow();
    DialogRun run;
    run.brush = CreateSolidBrush(RGB(1, 2, 3));
    bool ownerEnabledInside = true;
    LRESULT colourAnswer = 0;
    RECT moved = {};
    // The lambda holds references to the locals above, which is fine because runDialog returns
    // before they go out of scope.
    run.atCommand = [&](HWND dialog, WPARAM wParam) {
        if (LOWORD(wParam) != 104)
            return false;
        // Has to be read in here, since the owner is enabled again by the time runDialog returns.
        ownerEnabledInside = IsWindowEnabled(owner) != FALSE;
        HDC dc = GetDC(dialog);
        colourAnswer = SendMessageA(dialog, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                    reinterpret_cast<LPARAM>(GetDlgItem(dialog, 104)));
        ReleaseDC(dialog, dc);
        // SWP_NOSIZE makes the two zero sizes count for nothing. The negative x checks that a
        // position left of the screen origin comes back unchanged.
        SetWindowPos(dialog, nullptr, -20, 35, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(dialog, &moved);
        EXPECT_EQ(owner, GetWindow(dialog, GW_OWNER));
        EndDialog(dialog, 1);
        return true;
    };
    run.atInit = [](HWND dialog) { PostMessageA(GetDlgItem(dialog, 104), BM_CLICK, 0, 0); };
    auto t = dialogTemplate(WS_CAPTION | WS_SYSMENU, radioGroup);
    EXPECT_EQ(1, runDialog(run, t, owner));
    EXPECT_FALSE(ownerEnabledInside);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(reinterpret_cast<LRESULT>(run.brush), colourAnswer);
    EXPECT_EQ(-20, moved.left);
    EXPECT_EQ(35, moved.top);
    EXPECT_TRUE(DeleteObject(run.brush));
    DestroyWindow(owner);
}

TEST(Dialogs, ADialogWithAnUnknownControlClassFails)
{
    DialogRun run;
    auto t = dialogTemplate(WS_CAPTION, {{"NoSuchControlClass", "", 1, 0}});
    // Creation fails at the unknown class, before WM_INITDIALOG, so no event is logged either.
    EXPECT_EQ(-1, runDialog(run, t));
    EXPECT_TRUE(run.events.empty());
}

TEST(Gdi, DeviceContextColoursAnswerTheirPreviousValues)
{
    HDC dc = GetDC(nullptr);
    ASSERT_NE(nullptr, dc);
    // Each setter answers the colour it replaces, so setting the saved one again both restores it
    // and reveals the value set here: RGB(10, 20, 30) is 0x001E140A.
    COLORREF first = SetBkColor(dc, RGB(10, 20, 30));
    EXPECT_NE(CLR_INVALID, first);
    EXPECT_EQ(RGB(10, 20, 30), SetBkColor(dc, first));
    COLORREF text = SetTextColor(dc, RGB(255, 0, 0));
    EXPECT_EQ(RGB(255, 0, 0), SetTextColor(dc, text));
    EXPECT_EQ(RGB(255, 0, 0), static_cast<COLORREF>(0x0000FF));   // a COLORREF holds red in its low byte
    ReleaseDC(nullptr, dc);
    HBRUSH brush = CreateSolidBrush(RGB(0, 0, 255));
    EXPECT_TRUE(DeleteObject(brush));
}

TEST(Shell, TheLibraryReportsItsVersionForATwentyByteRecord)
{
    HMODULE shell = LoadLibraryA("shell32.dll");
    ASSERT_NE(nullptr, shell);
    auto getVersion = reinterpret_cast<DLLGETVERSIONPROC>(reinterpret_cast<void*>(GetProcAddress(shell, "DllGetVersion")));
    ASSERT_NE(nullptr, getVersion);
    DLLVERSIONINFO info = {};
    // Five 4-byte fields make 20 bytes. The library goes by this size, so the 12 set below is
    // refused.
    info.cbSize = sizeof info;
    EXPECT_EQ(S_OK, getVersion(&info));
    EXPECT_GE(info.dwMajorVersion, 5u);
    info.cbSize = 12;
    EXPECT_EQ(E_INVALIDARG, getVersion(&info));
    FreeLibrary(shell);
}

TEST(Shell, AnIconIsAddedOnceAndOnlyAnAddedIconIsChangedOrDeleted)
{
    TestWindowClass windowClass;
    HWND window = makeWindow();
    NOTIFYICONDATAA data = {};
    // The size tells the shell which version of the record it gets. The window and uID together
    // identify the icon in all the calls below.
    data.cbSize = NOTIFYICONDATAA_V2_SIZE;
    data.hWnd = window;
    data.uID = 1325;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_USER + 1;
    data.hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(32512));   // the application icon
    std::strcpy(data.szTip, "Conformance");
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &data));
    // Only the members named in uFlags are taken over, so this changes the tip and leaves icon and
    // callback message as they were.
    data.uFlags = NIF_TIP;
    std::strcpy(data.szTip, "Changed");
    EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &data));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &data));
    DestroyWindow(window);
}
