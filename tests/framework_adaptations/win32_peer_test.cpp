// The Windows peer's restyling and added message handling, on real native
// windows (run under Wine with a display).
#include "framework_adaptations/main_window_registry.h"

#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace juce;

// Puts small components on the desktop as real native windows and checks the results with Win32
// calls. One GUI session serves the whole suite, while each test creates its own windows and,
// where the behaviour depends on it, registers one peer as the main one. Messages are then sent or
// posted and the dispatch loop is run so that queued work is delivered. The component only records
// wheel events and close requests, which the tests read back afterwards.
class RecordingComponent : public Component
{
public:
    RecordingComponent()
    {
        // JUCE adds a semi-transparent flag to the desktop style of a component that is not
        // opaque, which would upset the exact style flag comparisons below. paint() fills the
        // whole area, as opacity requires.
        setOpaque (true);
        setSize (200, 150);
    }

    void paint (Graphics& g) override { g.fillAll (Colours::darkgrey); }

    void mouseWheelMove (const MouseEvent&, const MouseWheelDetails& wheel) override { wheels.push_back (wheel); }
    void userTriedToCloseWindow() override { ++closeRequests; }

    std::vector<MouseWheelDetails> wheels;
    int closeRequests = 0;
};

struct Win32Peer : ::testing::Test
{
    // One framework session for all tests: the native window class and the
    // message window live as long as it does.
    static inline std::unique_ptr<ScopedJuceInitialiser_GUI> gui;
    // Created here and reset in TearDownTestSuite, so the session ends with the suite and not
    // during static destruction.
    static void SetUpTestSuite() { gui = std::make_unique<ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { gui.reset(); }

    // Runs after the test body, when its local windows are already gone. Clearing the registration
    // keeps one test's main peer out of the next.
    void TearDown() override { setMainPeer (nullptr); }

    // Posted messages and asynchronous updates are delivered only while this loop runs.
    // SendMessageW to a window of the same thread needs no pumping.
    static void pump (int ms = 200) { MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    static HWND hwndOf (Component& c) { return (HWND) c.getWindowHandle(); }
};

TEST_F (Win32Peer, RestyleInPlaceKeepsTheWindowAndItsRegistration)
{
    RecordingComponent window;
    window.setTopLeftPosition (100, 100);
    window.addToDesktop (ComponentPeer::windowAppearsOnTaskbar);
    window.setVisible (true);
    auto* peer = window.getPeer();
    const auto hwnd = hwndOf (window);
    ASSERT_NE (hwnd, nullptr);
    // Registered before the restyle, so that the check of getMainPeer() below shows the
    // registration surviving it.
    setMainPeer (peer);

    window.addToDesktop (0x188);

    EXPECT_EQ (window.getPeer(), peer);
    EXPECT_EQ (hwndOf (window), hwnd);
    EXPECT_EQ (getMainPeer(), peer);
    EXPECT_EQ (peer->getStyleFlags(), 0x188);

    const auto style = (DWORD) GetWindowLongW (hwnd, GWL_STYLE);
    // Bits listed here but absent from the expected value must be clear: WS_POPUP, WS_CHILD, the
    // thick frame and both size buttons. WS_VISIBLE is left out because it is checked separately.
    const DWORD styleMask = WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_POPUP | WS_CHILD
                          | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    EXPECT_EQ (style & styleMask, (DWORD) (WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU));
    EXPECT_NE (style & WS_VISIBLE, 0u) << "visibility is set again after the restyle";

    // Windows adds WS_EX_WINDOWEDGE to captioned windows by itself.
    const auto exStyle = (DWORD) GetWindowLongW (hwnd, GWL_EXSTYLE);
    EXPECT_EQ (exStyle & ~(DWORD) WS_EX_WINDOWEDGE, 0x90u);

    // The drop shadow: one shadower across restyles that keep the flag, none without it.
    pump();
    // The count includes the window's own peer, so anything above 1 comes from the shadow.
    const auto peersWithShadow = ComponentPeer::getNumPeers();
    EXPECT_GT (peersWithShadow, 1) << "the shadower's windows";
    // The style changes while the shadow flag stays. A second shadower, or a lost one, would
    // change the number of peers.
    window.addToDesktop (0x188 | ComponentPeer::windowHasMinimiseButton);
    pump();
    EXPECT_EQ (ComponentPeer::getNumPeers(), peersWithShadow);
    EXPECT_EQ (hwndOf (window), hwnd);

    // Back without a title bar and shadow: still the same window.
    window.addToDesktop (0);
    pump();
    EXPECT_EQ (ComponentPeer::getNumPeers(), 1);
    EXPECT_EQ (hwndOf (window), hwnd);
    EXPECT_EQ ((DWORD) GetWindowLongW (hwnd, GWL_STYLE) & styleMask, (DWORD) (WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_POPUP));

    window.removeFromDesktop();
    // Taking the window off the desktop destroys its peer, so a registration left behind would be
    // a dangling pointer.
    EXPECT_EQ (getMainPeer(), nullptr);
}

TEST_F (Win32Peer, OwnedToolWindowIsOwnedByTheMainWindowWithoutSystemMenu)
{
    RecordingComponent mainWindow, tool;
    mainWindow.addToDesktop (0x188);
    // Has to come before the tool window is created, because the owner is taken from the
    // registered main window.
    setMainPeer (mainWindow.getPeer());

    tool.addToDesktop (ComponentPeer::windowIsOwnedToolWindow | ComponentPeer::windowHasTitleBar
                       | ComponentPeer::windowHasCloseButton | ComponentPeer::windowAppearsOnTaskbar);
    const auto hwnd = hwndOf (tool);
    ASSERT_NE (hwnd, nullptr);
    EXPECT_EQ (GetWindow (hwnd, GW_OWNER), hwndOf (mainWindow));
    // No system menu is expected although a close button was requested.
    EXPECT_EQ ((DWORD) GetWindowLongW (hwnd, GWL_STYLE) & WS_SYSMENU, 0u);
    EXPECT_NE ((DWORD) GetWindowLongW (hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0u);

    // An owned window is re-created on a restyle, and keeps its owner.
    tool.addToDesktop (ComponentPeer::windowIsOwnedToolWindow | ComponentPeer::windowHasTitleBar);
    // The handle is fetched again, since the one stored in hwnd belongs to the window before the
    // restyle.
    ASSERT_NE (hwndOf (tool), nullptr);
    EXPECT_TRUE (IsWindow (hwndOf (tool)));
    EXPECT_EQ (GetWindow (hwndOf (tool), GW_OWNER), hwndOf (mainWindow));
    EXPECT_EQ (tool.getPeer()->getStyleFlags(),
               ComponentPeer::windowIsOwnedToolWindow | ComponentPeer::windowHasTitleBar);
}

// At namespace scope because the callback is a plain function without captures. The user data
// pointer is recorded to show that it is handed back unchanged.
std::vector<std::pair<uint32_t, void*>> powerCalls;
void recordPower (uint32_t wParam, void* userData) { powerCalls.emplace_back (wParam, userData); }

TEST_F (Win32Peer, PowerBroadcastRunsTheMainWindowsCallbacks)
{
    RecordingComponent window;
    window.addToDesktop (0);
    int data = 0;
    // Added while no main peer is registered; setMainPeer() follows, and the broadcast must still
    // reach the callback.
    addPendingPowerCallback (recordPower, &data);
    setMainPeer (window.getPeer());

    powerCalls.clear();
    SendMessageW (hwndOf (window), WM_POWERBROADCAST, 0x12 /* PBT_APMRESUMEAUTOMATIC */, 0);
    ASSERT_EQ (powerCalls.size(), 1u);
    EXPECT_EQ (powerCalls[0].first, 0x12u);
    EXPECT_EQ (powerCalls[0].second, &data);
}

TEST_F (Win32Peer, WindowClassIsNamedCvWithABlackBrush)
{
    RecordingComponent window;
    window.addToDesktop (0);
    WCHAR name[64] = {};
    // GetClassNameW returns the number of characters copied, or 0 on failure. More than 3 means
    // that something follows the prefix.
    ASSERT_GT (GetClassNameW (hwndOf (window), name, 64), 3);
    EXPECT_EQ (std::wstring (name).substr (0, 3), L"CV_");
    EXPECT_GT (std::wstring (name).size(), 3u);

    const auto brush = (HBRUSH) GetClassLongPtrW (hwndOf (window), GCLP_HBRBACKGROUND);
    ASSERT_NE (brush, nullptr);
    LOGBRUSH info {};
    ASSERT_NE (GetObjectW (brush, sizeof (info), &info), 0);
    EXPECT_EQ (info.lbColor, (COLORREF) 0);
}

TEST_F (Win32Peer, LineScrollsArriveAsWheelEventsOfTheWheelMessagesSign)
{
    RecordingComponent window;
    window.setTopLeftPosition (150, 150);
    window.addToDesktop (0);
    window.setVisible (true);
    window.toFront (true);
    pump();
    // The window is 200 by 150 with its corner at 150, 150, so this is its centre at 250, 225.
    // Wheel messages are resolved by pointer position.
    SetCursorPos (150 + 100, 150 + 75);
    pump();
    const auto hwnd = hwndOf (window);

    // Clears the record first, so the returned copy holds only the events caused by this one
    // message.
    auto deliver = [&] (UINT message, WPARAM wParam)
    {
        window.wheels.clear();
        PostMessageW (hwnd, message, wParam, 0);
        pump();
        return window.wheels;
    };

    // The wheel delta sits in the high word. Casting -120 to 16 bits gives 0xFF88, and the shift
    // 0xFF880000, without sign bits spilling above it.
    const auto wheelDown = deliver (WM_MOUSEWHEEL, (WPARAM) (uint16_t) -120 << 16);
    const auto wheelUp = deliver (WM_MOUSEWHEEL, (WPARAM) 120 << 16);
    const auto hwheelLeft = deliver (0x020E /* WM_MOUSEHWHEEL */, (WPARAM) (uint16_t) -120 << 16);
    ASSERT_EQ (wheelDown.size(), 1u) << "the pointer must be over the window for this test";

    const auto lineUp = deliver (WM_VSCROLL, 0);
    const auto lineDown = deliver (WM_VSCROLL, 1);
    const auto lineLeft = deliver (WM_HSCROLL, 0);
    ASSERT_EQ (lineUp.size(), 1u);
    ASSERT_EQ (lineDown.size(), 1u);
    ASSERT_EQ (lineLeft.size(), 1u);

    EXPECT_LT (lineUp[0].deltaY, 0.0f) << "line up carries the sign of a wheel delta of -120";
    EXPECT_EQ (lineUp[0].deltaY, wheelDown[0].deltaY);
    EXPECT_EQ (lineDown[0].deltaY, wheelUp[0].deltaY);
    EXPECT_EQ (lineLeft[0].deltaY, 0.0f) << "horizontal only";
    EXPECT_EQ (lineLeft[0].deltaX, hwheelLeft[0].deltaX);

    EXPECT_TRUE (deliver (WM_VSCROLL, 2).empty()) << "page codes do nothing";
    // The low word alone would be the line down code 1, so the whole wParam has to match.
    EXPECT_TRUE (deliver (WM_VSCROLL, 0x10001).empty()) << "a line code with a high word does nothing";
    EXPECT_EQ (SendMessageW (hwnd, WM_VSCROLL, 5, 0), 0);
}

TEST_F (Win32Peer, AltF4InAnotherWindowClosesTheMainWindow)
{
    RecordingComponent mainWindow, other;
    mainWindow.addToDesktop (0x188);
    other.setTopLeftPosition (400, 100);
    other.addToDesktop (0x188);
    mainWindow.setVisible (true);
    other.setVisible (true);
    setMainPeer (mainWindow.getPeer());

    // Injects real keyboard input, because a sent WM_SYSKEYDOWN does not change the key state that
    // Windows reports for Alt.
    auto key = [] (WORD vk, bool up)
    {
        INPUT input {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        SendInput (1, &input, sizeof (input));
    };

    key (VK_MENU, false);
    pump (50);
    const auto answer = SendMessageW (hwndOf (other), WM_SYSKEYDOWN, VK_F4, 0x20000001);
    // Alt is released before the checks, so that it does not stay pressed for later steps.
    key (VK_MENU, true);
    pump();

    EXPECT_EQ (answer, 0);
    EXPECT_EQ (mainWindow.closeRequests, 1);
    EXPECT_EQ (other.closeRequests, 0);
    EXPECT_TRUE (IsWindow (hwndOf (other)));

    // With no main window the key is swallowed without effect.
    setMainPeer (nullptr);
    key (VK_MENU, false);
    pump (50);
    EXPECT_EQ (SendMessageW (hwndOf (other), WM_SYSKEYDOWN, VK_F4, 0x20000001), 0);
    key (VK_MENU, true);
    pump();
    // Still the one request from the first round.
    EXPECT_EQ (mainWindow.closeRequests, 1);
    EXPECT_EQ (other.closeRequests, 0);
}

} // namespace
