// The UI thread, the tray window and its icon, the state notifications and
// the small text routines.
#include "ui_fixture.h"

#include <climits>
#include <string>

using namespace lumbrel;
using lumbrel_test::ConfigPatch;
using lumbrel_test::UiTest;
using lumbrel_test::eventually;
using lumbrel_test::stepUntil;

namespace {

// Every use also checks that the returned pointer stands on the terminator. The longest result,
// "-2147483648", takes 11 characters and the terminator, so 16 are enough.
std::string decimal(int32_t value)
{
    char text[16];
    char* end = FormatDecimal(value, text);
    EXPECT_EQ(end, text + std::strlen(text));
    return text;
}

// The tray window made on the test's own thread: messages to it are sent
// directly, as on the UI thread.
struct LocalTray {
    // The shell version has to be set first, because CreateTrayWindow chooses the size of the icon
    // record by it.
    explicit LocalTray(uint32_t shellMajor = 6)
    {
        sim::setShellVersion(shellMajor);
        CreateTrayWindow();
    }
    // Runs also when an ASSERT leaves the test early, so that no window or window class stays for
    // the next test.
    ~LocalTray() { DestroyTrayWindow(); }
};

// Turns the icon handle of a recorded call back into its resource number, which is what the tables
// below list.
uint32_t iconOf(const sim::NotifyIconCall& call) { return sim::iconResourceId(call.hIcon); }

// Picks the calls of one kind and keeps their order, so back() is the latest. The counts are
// totals since the last clearing, not the calls of a single step.
std::vector<sim::NotifyIconCall> callsOf(DWORD message)
{
    std::vector<sim::NotifyIconCall> out;
    for (auto& c : sim::notifyIconCalls())
        if (c.message == message)
            out.push_back(c);
    return out;
}

// Uses the length the driver keeps for itself instead of looking for a line break, so a wrong
// TipPrefixLength shows up as a wrong text.
std::string firstLine()
{
    return std::string(TrayIconData.szTip, TipPrefixLength);
}

// Adds the one flag and keeps the other options. The caller owns the patch and must keep it for as
// long as the tray is to be allowed.
void allowTray(ConfigPatch& patch)
{
    patch.set(OemConfigBlock.OptionFlags, OemConfigBlock.OptionFlags | OemFlagTrayAllowed);
}

// Returns 0 before the first change, which is no icon's number, so a waiting loop can call it at
// any time.
uint32_t lastModifyIcon()
{
    auto modify = callsOf(NIM_MODIFY);
    return modify.empty() ? 0u : iconOf(modify.back());
}

} // namespace

// INT32_MIN is in the table because its positive counterpart does not fit into 32 bits, so simply
// changing the sign would overflow.
TEST(FormatDecimal, WritesSignedValuesAndReturnsTheEnd)
{
    const struct {
        int32_t value;
        const char* text;
    } cases[] = {
        {0, "0"},          {7, "7"},          {10, "10"},
        {44100, "44100"},  {-1, "-1"},        {-256, "-256"},
        {INT32_MAX, "2147483647"},            {INT32_MIN, "-2147483648"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, decimal(c.value)) << c.value;

    WCHAR wide[16];
    WCHAR* end = FormatDecimalW(-2048, wide);
    EXPECT_EQ(5, end - wide);
    EXPECT_EQ(u"-2048", std::u16string(wide));

    char text[32];
    // The returned end is where the next piece goes: 3 digits and the 8 characters of " Samples"
    // put it at text + 11.
    char* after = CopyText(FormatDecimal(512, text), " Samples");
    EXPECT_STREQ("512 Samples", text);
    EXPECT_EQ(after, text + 11);
}

TEST_F(UiTest, LoadResourceStringReadsTheTableAndLeavesMissingOnesEmpty)
{
    char text[ResourceStringArea];
    char* end = LoadResourceString(StringSamples, text);
    EXPECT_STREQ(" Samples", text);
    EXPECT_EQ(end, text + 8);
    // Fills the buffer with other characters, so that the empty string expected next must have
    // been written by the call itself.
    std::memset(text, 'x', sizeof text);
    end = LoadResourceString(4711, text);
    EXPECT_STREQ("", text);
    // The end is the start of the buffer, so a text chained behind a missing string begins where
    // that string would have been.
    EXPECT_EQ(end, text);
}

// The line is the driver's name and the program's file name without directory and extension, its
// first letter raised if it is a letter: my.host.exe becomes "My.host" and 1st.exe stays "1st".
// The whole is cut to 63 characters, which with the terminator fills the 64 of szInfoTitle.
TEST_F(UiTest, TooltipFirstLineNamesTheDriverAndTheHostProgram)
{
#if LUMBREL_FLAVOUR_64
    const std::string driver = "CorvaneAsioPardolin - ";
#else
    const std::string driver = "Corvane ASIO TESSARIL - ";
#endif
    const std::string longName(80, 'q');
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"C:\\Program Files\\Steinberg\\Cubase5.exe", driver + "Cubase5"},
        {"C:\\hosts\\my.host.exe", driver + "My.host"},       // only the last dot ends the name
        {"C:\\dir.with.dots\\reaper", driver + "Reaper"},     // no dot in the file name
        {"C:\\x\\Already.exe", driver + "Already"},
        {"C:\\x\\1st.exe", driver + "1st"},
        {"plain.exe", driver + "Plain"},
        {"C:\\x\\" + longName + ".exe", (driver + "Q" + longName).substr(0, 63)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Must come before the tray is made, since the first line is built together with the
        // window.
        sim::setProgramPath(c.path);
        LocalTray tray;
        EXPECT_EQ(c.line, firstLine());
        EXPECT_STREQ(c.line.c_str(), TrayIconData.szTip);
        EXPECT_STREQ(c.line.c_str(), TrayIconData.szInfoTitle);
    }
}

// The record is completely filled in when the window is made, yet nothing is shown at that point.
// NIF_INFO is not among its flags, so adding the icon does not bring up a balloon.
TEST_F(UiTest, TheTrayWindowIsAHiddenTopmostToolWindowWithTheRecordSetUp)
{
    LocalTray tray;
    ASSERT_NE(nullptr, TrayWindow);
    char name[32];
    ASSERT_GT(GetClassNameA(TrayWindow, name, sizeof name), 0);
    EXPECT_STREQ("ZelqTray", name);
    EXPECT_EQ(static_cast<LONG>(WS_EX_TOPMOST | WS_EX_TOOLWINDOW), GetWindowLongA(TrayWindow, GWL_EXSTYLE));
    EXPECT_EQ(static_cast<LONG>(WS_POPUP), GetWindowLongA(TrayWindow, GWL_STYLE));
    EXPECT_FALSE(IsWindowVisible(TrayWindow));
    // A window belongs to the thread that made it, and only that thread can receive its messages
    // and destroy it.
    EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(TrayWindow, nullptr));
    EXPECT_EQ(TrayWindow, TrayIconData.hWnd);
    EXPECT_EQ(1325u, TrayIconData.uID);
    EXPECT_EQ(1325u, TrayIconData.uCallbackMessage);
    EXPECT_EQ(static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP), TrayIconData.uFlags);
    EXPECT_EQ(300u, sim::iconResourceId(TrayIconData.hIcon));
    EXPECT_EQ(6u, ShellMajorVersion);
    EXPECT_EQ(TrayRecordSizeV2, TrayIconData.cbSize);
    // The positions in TrayIcons follow this list, which passes over 303; an index is therefore
    // not simply the number minus 300.
    const uint32_t ids[] = {300, 301, 302, 304};
    for (size_t i = 0; i < TrayIconCount; ++i)
        EXPECT_EQ(ids[i], sim::iconResourceId(TrayIcons[i]));
}

TEST_F(UiTest, DestroyingTheTrayWindowRemovesItAndItsClassAndResetsTheTipValues)
{
    {
        // The inner scope ends the tray, so everything after it looks at what the destructor left.
        LocalTray tray;
        IconShown = 1;   // as after TrayShowIconMessage
        LastTipBufferSize = 256;
        LastTipRate = 48000;
        RestartTime = 5;
    }
    EXPECT_EQ(nullptr, TrayWindow);
    EXPECT_EQ(0u, sim::windowCount());
    EXPECT_EQ(0u, IconShown);
    // A value that no real buffer size or rate equals, so the first refresh of a later tray finds
    // a difference and writes its second line.
    EXPECT_EQ(0xFFFFFFFFu, LastTipBufferSize);
    EXPECT_EQ(0xFFFFFFFFu, LastTipRate);
    EXPECT_EQ(0u, TipPrefixLength);
    EXPECT_EQ(0u, RestartTime);
    // The class went too: registering it again works.
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = ModuleHandle;
    wc.lpszClassName = "ZelqTray";
    EXPECT_NE(0, RegisterClassExA(&wc));
    UnregisterClassA("ZelqTray", ModuleHandle);
}

// The restart icon replaces the running one while the restart is less than 1000 ms old: 999 still
// gives 304, 1000 gives 302. A RestartTime of 0 means that there was none.
TEST_F(UiTest, TheIconFollowsTheStateWithTheRestartIconForOneSecond)
{
    // The clock stands still: the rows' ages are exact however slow the
    // machine.
    sim::setClockManual();
    LocalTray tray;
    // Marks the icon as shown without the message that would add it, so that RefreshTrayIcon has
    // something to refresh.
    IconShown = 1;
    const DWORD now = timeGetTime();
    const struct {
        uint32_t state;
        uint32_t restartTime;
        uint32_t icon;
    } cases[] = {
        {DriverClosed, 0, 300},
        {DriverInitialised, 0, 301},
        {DriverBuffersCreated, 0, 301},
        {DriverRunning, 0, 302},                // no restart yet
        {DriverRunning, now, 304},              // a restart just now
        {DriverRunning, now - 999, 304},
        {DriverRunning, now - 1000, 302},       // a second later
        {DriverRunning, now - 5000, 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon);
        DriverState = c.state;
        RestartTime = c.restartTime;
        RefreshTrayIcon();
        EXPECT_EQ(c.icon, sim::iconResourceId(TrayIconData.hIcon));
    }
}

// Follows the flags through five refreshes. The first sends icon, tip and balloon, and an
// unchanged one sends nothing. A new size with the same icon sends tip and balloon, after the
// panel was seen the tip alone, and stopping the stream the icon alone.
TEST_F(UiTest, RunningShowsBufferSizeAndRateInBalloonAndSecondTooltipLineOnce)
{
    LocalTray tray;
    IconShown = 1;
    // Kept from before the first refresh, to show that the second line is added to it and does not
    // change it.
    const std::string line = firstLine();
    DriverState = DriverRunning;
    HostBufferSize = 256;
    StreamRate = 44100;
    sim::clearNotifyIconCalls();
    RefreshTrayIcon();
    auto modify = callsOf(NIM_MODIFY);
    ASSERT_EQ(1u, modify.size());
    EXPECT_EQ(static_cast<UINT>(NIF_ICON | NIF_TIP | NIF_INFO), modify[0].uFlags);
    // The balloon and the tooltip are worded apart: three blanks and no gap before Hz here, one
    // blank and a gap in the tip.
    EXPECT_EQ("256 Samples   @44100Hz", modify[0].info);
    EXPECT_EQ(line + "\r\n256 Samples @44100 Hz", modify[0].tip);
    EXPECT_EQ(line, modify[0].infoTitle);
    EXPECT_EQ(4000u, modify[0].timeout);
    EXPECT_EQ(static_cast<DWORD>(NIIF_INFO | NIIF_NOSOUND), modify[0].infoFlags);
    EXPECT_EQ(302u, iconOf(modify[0]));

    // Nothing changed: no call. A new size: tooltip and balloon again.
    RefreshTrayIcon();
    // Still the one call from before, since callsOf counts everything since the clearing.
    EXPECT_EQ(1u, callsOf(NIM_MODIFY).size());
    HostBufferSize = 2048;
    StreamRate = 192000;
    RefreshTrayIcon();
    modify = callsOf(NIM_MODIFY);
    ASSERT_EQ(2u, modify.size());
    EXPECT_EQ(static_cast<UINT>(NIF_TIP | NIF_INFO), modify[1].uFlags);
    EXPECT_EQ(line + "\r\n2048 Samples @192000 Hz", modify[1].tip);

    // Once the panel was seen, the tooltip changes without a balloon; the
    // second line stays after the stream stops.
    GlobalFlags |= GlobalFlagPanelSeen;
    HostBufferSize = 512;
    RefreshTrayIcon();
    modify = callsOf(NIM_MODIFY);
    ASSERT_EQ(3u, modify.size());
    EXPECT_EQ(static_cast<UINT>(NIF_TIP), modify[2].uFlags);
    // The icon goes from 302 to 301. Size and rate are not cleared, so the tip has no reason to
    // change.
    DriverState = DriverBuffersCreated;
    RefreshTrayIcon();
    modify = callsOf(NIM_MODIFY);
    ASSERT_EQ(4u, modify.size());
    EXPECT_EQ(static_cast<UINT>(NIF_ICON), modify[3].uFlags);
    EXPECT_EQ(line + "\r\n512 Samples @192000 Hz", modify[3].tip);
}

// The shorter record of the old shell has no balloon fields, so a refresh with a new buffer size
// changes the icon alone and leaves the tip at its first line.
TEST_F(UiTest, BelowShellFiveTheRecordIsVersionOneWithoutSecondLineOrBalloon)
{
    LocalTray tray(4);
    IconShown = 1;
    EXPECT_EQ(TrayRecordSizeV1, TrayIconData.cbSize);
    DriverState = DriverRunning;
    HostBufferSize = 256;
    sim::clearNotifyIconCalls();
    RefreshTrayIcon();
    auto modify = callsOf(NIM_MODIFY);
    ASSERT_EQ(1u, modify.size());
    EXPECT_EQ(static_cast<UINT>(NIF_ICON), modify[0].uFlags);
    EXPECT_EQ(302u, iconOf(modify[0]));
    EXPECT_EQ(firstLine(), modify[0].tip);
    EXPECT_EQ("", modify[0].info);
}

// The second line is written at TipPrefixLength, over the terminator of the first. 63 characters,
// the line break and the 22 of "1024 Samples @48000 Hz" make 87, which fits into the 128 of the
// larger record's tip.
TEST_F(UiTest, TheFirstLineCutAt63IsFollowedDirectlyByTheSecond)
{
    sim::setProgramPath("C:\\x\\" + std::string(70, 'h') + ".exe");
    LocalTray tray;
    IconShown = 1;
    ASSERT_EQ(63u, TipPrefixLength);
    DriverState = DriverRunning;
    HostBufferSize = 1024;
    StreamRate = 48000;
    RefreshTrayIcon();
    EXPECT_EQ(firstLine() + "\r\n1024 Samples @48000 Hz", std::string(TrayIconData.szTip));
}

// The first row meets every condition, and each other row breaks exactly one, so a silent tray can
// be put down to that one. The conditions are the option flag, no configuration tool, no control
// client and no GlobalFlagNoTray.
TEST_F(UiTest, TheTrayHearsOfTheStateOnlyWhenAllFourConditionsHold)
{
    const struct {
        const char* name;
        bool trayFlag;
        bool configTool;
        bool controlClient;
        bool noTrayFlag;
        bool shown;
    } cases[] = {
        {"all hold", true, false, false, false, true},
        {"shipped $DFL", false, false, false, false, false},
        {"configuration tool", true, true, false, false, false},
        {"control client", true, false, true, false, false},
        {"GlobalFlagNoTray", true, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes first in each row, because the conditions and the tray of the row are set up on top
        // of the cleared state.
        lumbrel_test::resetUiState();
        ConfigPatch patch;
        if (c.trayFlag)
            allowTray(patch);
        SysHandle = c.configTool ? reinterpret_cast<void*>(static_cast<uintptr_t>(ConfigToolMarker)) : nullptr;
        DriverControl.RefCount = c.controlClient ? 1 : 0;
        GlobalFlags = c.noTrayFlag ? GlobalFlagNoTray : 0;
        LocalTray tray;
        // The icon can be added only from the closed state. Adding it gives 300, and the change of
        // state after it gives 301 in a second call.
        DriverState = DriverClosed;
        NotifyTrayShowIcon();
        DriverState = DriverInitialised;
        NotifyTrayState();
        auto calls = sim::notifyIconCalls();
        if (c.shown) {
            ASSERT_EQ(2u, calls.size());
            EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[0].message);
            EXPECT_EQ(300u, iconOf(calls[0]));
            EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), calls[1].message);
            EXPECT_EQ(301u, iconOf(calls[1]));
            EXPECT_EQ(1u, sim::notifyIcons().size());
        } else {
            EXPECT_TRUE(calls.empty());
        }
        // Takes back the made-up client and handle by hand, so that nothing later counts a control
        // client that does not exist.
        DriverControl.RefCount = 0;
        SysHandle = nullptr;
    }
}

// The tray is allowed here, so the state alone is what keeps the icon from being added.
TEST_F(UiTest, ShowIconOnlyFromTheClosedState)
{
    ConfigPatch patch;
    allowTray(patch);
    LocalTray tray;
    DriverState = DriverInitialised;
    NotifyTrayShowIcon();
    EXPECT_TRUE(sim::notifyIconCalls().empty());
    EXPECT_EQ(0u, IconShown);
}

// Goes through start, a second start, stop and a new start. Handles are compared with the number
// before the first start, so other handles in the process do not matter.
TEST_F(UiTest, UiThreadStartsOnceOwnsTheTrayWindowAndStopsCompletely)
{
    size_t threadHandles = sim::openHandleCount("thread");
    StartUiThread();
    DWORD id = UiThreadId;
    ASSERT_NE(0u, id);
    ASSERT_NE(nullptr, TrayWindow);   // the start returns once the window exists
    EXPECT_EQ(id, GetWindowThreadProcessId(TrayWindow, nullptr));
    EXPECT_TRUE(GlobalInitDone());
    EXPECT_EQ(threadHandles + 1, sim::openHandleCount("thread"));

    StartUiThread();   // running already: nothing new
    EXPECT_EQ(id, UiThreadId);
    EXPECT_EQ(threadHandles + 1, sim::openHandleCount("thread"));

    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(nullptr, UiThreadHandle);
    EXPECT_EQ(nullptr, TrayWindow);
    EXPECT_EQ(0u, sim::windowCount());
    // A message queue lives as long as its thread, so this shows that the thread has ended and not
    // merely lost its window.
    EXPECT_FALSE(sim::hasMessageQueue(id));
    EXPECT_FALSE(GlobalInitDone());
    EXPECT_EQ(threadHandles, sim::openHandleCount("thread"));   // the handle was closed

    StartUiThread();   // and again, with a new driver-wide set-up
    EXPECT_NE(0u, UiThreadId);
    EXPECT_TRUE(GlobalInitDone());
    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
}

namespace {
int startsFromTheRescan = 0;
// A control client's callback that comes back to the start once, as a
// reference it takes in the set-up's first rescan does.
uint32_t LUMBREL_CDECL startingCallback(void*)
{
    // The count goes up before the nested start, so a callback that is entered again returns at
    // once instead of starting without end.
    if (startsFromTheRescan++ == 0)
        StartUiThread();
    return 0;
}
} // namespace

// The callback calls StartUiThread while the outer start is still in its set-up. The two together
// must make one thread, one handle and one window.
TEST_F(UiTest, AStartEnteredAgainFromItsOwnRescanMakesOneThread)
{
    size_t threadHandles = sim::openHandleCount("thread");
    startsFromTheRescan = 0;
    // Set before the start, because the rescan that calls it is part of the start's set-up.
    NotificationCallback = startingCallback;
    StartUiThread();
    // A second set-up run by the nested start would have called back again and made this 2.
    EXPECT_EQ(1, startsFromTheRescan);
    ASSERT_NE(0u, UiThreadId);
    EXPECT_EQ(threadHandles + 1, sim::openHandleCount("thread"));
    EXPECT_EQ(1u, sim::windowCount());
    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(0u, sim::windowCount());
    EXPECT_EQ(0u, sim::runningThreadCount());   // none left behind
    StartUiThread();   // the next start decides afresh
    EXPECT_NE(0u, UiThreadId);
    StopUiThread();
}

// In both cases the stop gives up as a whole: the thread, its window and the set-up all stay
// usable, and a later stop succeeds once the obstacle is gone.
TEST_F(UiTest, StopLeavesTheThreadWhileAPanelIsCountedOpenOrTheQuitCannotBePosted)
{
    StartUiThread();
    DWORD id = UiThreadId;
    ASSERT_NE(0u, id);

    // Set by hand in place of a real panel; it must go back to 0, or the later stops would be
    // refused for the same reason.
    OpenPanelCount = 1;
    StopUiThread();
    EXPECT_EQ(id, UiThreadId);
    EXPECT_TRUE(IsWindow(TrayWindow));
    OpenPanelCount = 0;

    // The failure is used up by one call, so the next StopUiThread gets its message through.
    sim::injectFailure("PostThreadMessageA", ERROR_NOT_ENOUGH_QUOTA);
    StopUiThread();
    EXPECT_EQ(id, UiThreadId);
    EXPECT_TRUE(IsWindow(TrayWindow));
    EXPECT_TRUE(GlobalInitDone());

    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
}

TEST_F(UiTest, AThreadThatCannotBeMadeLeavesTheDriverWithoutATrayWindow)
{
    // Counted to show that the event used to wait for the thread is closed on the failing path as
    // well.
    size_t events = sim::openHandleCount("event");
    sim::injectFailure("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    StartUiThread();   // returns without waiting for a thread that does not exist
    EXPECT_EQ(0u, UiThreadId);
    EXPECT_EQ(nullptr, TrayWindow);
    EXPECT_EQ(events, sim::openHandleCount("event"));
    StopUiThread();   // nothing to stop
    EXPECT_EQ(0u, UiThreadId);
}

// A call that opens the panel returns only after the panel has closed, so the count can be read
// straight after SendMessageA.
TEST_F(UiTest, TheTrayCallbackOpensThePanelOnlyForItsIconAndAButtonPress)
{
    LocalTray tray;
    const struct {
        WPARAM icon;
        LPARAM mouse;
        bool opens;
    } cases[] = {
        {1325, WM_LBUTTONDOWN, true},
        {1325, WM_RBUTTONDOWN, true},
        {1325, 0x00010000 | WM_LBUTTONDOWN, true},   // only the low 16 bits count
        {1325, WM_LBUTTONUP, false},
        {1325, WM_MOUSEMOVE, false},
        {1324, WM_LBUTTONDOWN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mouse);
        // The queued action keeps a reference to this variable, which ends with the row. An action
        // that no panel took must therefore still be run before the row is over, or it would write
        // to a variable that no longer exists.
        int opened = 0;
        sim::queueDialogAction([&](HWND dialog) {
            ++opened;
            // Closing from within the action keeps it to one queue entry per row, so a row that
            // opens nothing leaves just that one behind.
            PostMessageA(dialog, WM_CLOSE, 0, 0);
        });
        EXPECT_EQ(0, SendMessageA(TrayWindow, TrayCallbackMessage, c.icon, c.mouse));
        EXPECT_EQ(c.opens ? 1 : 0, opened);
        if (!c.opens) {
            // The queued action is still waiting; let a dialog take it.
            OpenControlPanel(TrayWindow);
            EXPECT_EQ(1, opened);
        }
    }
}

// The tray is not allowed here, which silences the icon but not the tray window: a click message
// posted to it still opens the panel.
TEST_F(UiTest, OnTheUiThreadDollarDflZeroStillOpensThePanelButNeverCallsTheShell)
{
    StartUiThread();
    ASSERT_NE(nullptr, TrayWindow);
    DriverState = DriverClosed;
    NotifyTrayShowIcon();
    DriverState = DriverInitialised;
    NotifyTrayState();

    HWND seen = nullptr;
    sim::queueDialogAction([&](HWND dialog) { seen = dialog; });
    sim::queueDialogClose();
    ASSERT_TRUE(PostMessageA(TrayWindow, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN));
    ASSERT_TRUE(sim::waitForDialogActions(60000));
    // Waited for because StopUiThread would leave the thread running as long as the panel is
    // counted as open.
    ASSERT_TRUE(eventually([] { return LoadShared(OpenPanelCount) == 0 && sim::openDialog() == nullptr; }));
    EXPECT_NE(nullptr, seen);
    StopUiThread();
    // Checked after the stop, so that a late call by the UI thread or one made while it ends would
    // be seen too.
    EXPECT_TRUE(sim::notifyIconCalls().empty());
}

// The test's thread is not the tray's, so the notifications travel as posted messages and their
// effect shows only later; hence the waiting after each.
TEST_F(UiTest, StateNotificationsFromAHostThreadArePostedAndRetriedUntilTheyGetThrough)
{
    ConfigPatch patch;
    allowTray(patch);
    StartUiThread();
    DriverState = DriverClosed;
    // Each injected failure is taken by one PostMessageA, so two of them make the third attempt
    // the first that can succeed.
    sim::injectFailure("PostMessageA", ERROR_NOT_ENOUGH_QUOTA);
    sim::injectFailure("PostMessageA", ERROR_NOT_ENOUGH_QUOTA);
    NotifyTrayShowIcon();   // two failed posts, then it gets through
    ASSERT_TRUE(eventually([] { return sim::notifyIcons().size() == 1; }));
    DriverState = DriverInitialised;
    NotifyTrayState();
    ASSERT_TRUE(eventually([] { return callsOf(NIM_MODIFY).size() == 1; }));
    EXPECT_EQ(301u, iconOf(callsOf(NIM_MODIFY)[0]));
    StopUiThread();
    // Needs no waiting, because StopUiThread has returned only after the thread was done and its
    // window, with the icon, was gone.
    auto deletes = callsOf(NIM_DELETE);
    EXPECT_EQ(1u, deletes.size());
    EXPECT_TRUE(sim::notifyIcons().empty());
}

// The icon must change to 304 within the first second and return to 302 no earlier than 1000 ms
// after the restart, all of it driven by the timer alone, without a further notification.
TEST_F(UiTest, WhileRunningTheTimerRefreshesOnTheUiThreadAndShowsARestartForASecond)
{
    // The clock moves only in lockstep with the UI thread: the restart's
    // second is machine time, however late the thread gets to run.
    sim::setClockManual();
    ConfigPatch patch;
    allowTray(patch);
    StartUiThread();
    DriverState = DriverClosed;
    NotifyTrayShowIcon();
    DriverState = DriverRunning;
    NotifyTrayState();
    ASSERT_TRUE(eventually([] { return !callsOf(NIM_MODIFY).empty(); }));
    ASSERT_EQ(302u, lastModifyIcon());

    StartTrayTimer();   // from this (host) thread; the timer is the UI thread's
    // Read just before the restart is marked. The clock does not move between the two lines, so
    // both stand for the same moment.
    const DWORD restart = timeGetTime();
    MarkStreamRestart();
    // The limit stays below one second, since after that a refresh would no longer show the
    // restart.
    EXPECT_TRUE(stepUntil([] { return lastModifyIcon() == 304; }, 999)) << "no refresh showed the restart";
    EXPECT_TRUE(stepUntil([] { return lastModifyIcon() == 302; }, 2000)) << "the restart icon stayed";
    EXPECT_GE(timeGetTime() - restart, 1000u) << "the restart icon went before a second";

    StopTrayTimer();
    MarkStreamRestart();   // no refresh any more: the restart is not shown
    // The condition is never true, so this only moves the clock on by 600 ms. That is three
    // periods of the timer, in which a timer still running would have shown icon 304.
    stepUntil([] { return false; }, 600);
    EXPECT_EQ(302u, lastModifyIcon());
    StopUiThread();
}

// Refreshes without news make no shell call and could not be counted. The test therefore changes
// the buffer size after each one and measures the time between the calls that result.
TEST_F(UiTest, WhileRunningTheTrayRefreshesEveryFifthOfASecond)
{
    sim::setClockManual();
    ConfigPatch patch;
    allowTray(patch);
    StartUiThread();
    DriverState = DriverClosed;
    NotifyTrayShowIcon();
    DriverState = DriverRunning;
    // Stored through StoreShared because the UI thread reads the value at the same time.
    StoreShared(HostBufferSize, 100u);
    NotifyTrayState();
    ASSERT_TRUE(eventually([] { return !callsOf(NIM_MODIFY).empty(); }));

    // Each refresh shows the buffer size that is new since the last one: a
    // change made after every shown refresh makes every refresh show. The
    // timer is set anew after each refresh, so they come a fifth of a second
    // apart in machine time.
    constexpr int Refreshes = 5;
    const size_t shownBefore = callsOf(NIM_MODIFY).size();
    uint32_t size = 101;
    StoreShared(HostBufferSize, size);
    // Read before the timer starts, so that the first period is measured from its beginning.
    DWORD last = timeGetTime();
    StartTrayTimer();
    for (int i = 0; i < Refreshes; ++i) {
        // Refresh i is the call that raises the count from shownBefore + i to one more.
        ASSERT_TRUE(stepUntil([&] { return callsOf(NIM_MODIFY).size() > shownBefore + i; }, 1000))
            << "refresh " << i;
        const DWORD now = timeGetTime();
        // An exact figure is possible only because the clock is moved by the test; with the real
        // clock the thread's delays would be in it.
        EXPECT_EQ(200u, now - last) << "refresh " << i;
        last = now;
        // Has to be done before the next period is over, otherwise that refresh finds nothing new
        // and stays unseen.
        StoreShared(HostBufferSize, ++size);
    }
    StopTrayTimer();
    StopUiThread();

    const auto shown = callsOf(NIM_MODIFY);
    for (size_t i = shownBefore; i < shown.size(); ++i)
        EXPECT_NE(std::string::npos, shown[i].tip.find(" Samples @")) << i;
}

#if !LUMBREL_FLAVOUR_64
// While it waits for the handle, the function has to keep the thread's own windows served. The
// message posted to the tray window adds the icon only if it is dispatched during the wait.
TEST_F(UiTest, PumpingWhileWaitingDispatchesMessagesUntilTheHandleOrATimeOut)
{
    ConfigPatch patch;
    allowTray(patch);
    LocalTray tray;
    // A manual-reset event that starts unsignalled: the first wait has to run into its time limit,
    // and once set the event stays set for the second.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(PostMessageA(TrayWindow, TrayShowIconMessage, 0, 0));
    PumpMessagesUntil(event, 50);   // dispatches the message, then times out
    EXPECT_EQ(1u, sim::notifyIcons().size());
    SetEvent(event);
    // With no time limit this would hang if a signalled handle were not noticed.
    PumpMessagesUntil(event, INFINITE);   // returns at once
    CloseHandle(event);
}
#endif
