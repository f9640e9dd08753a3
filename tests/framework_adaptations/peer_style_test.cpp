// Window styles of the framework's native windows from the peer style flags.
#include "framework_adaptations/peer_style.h"

#include <gtest/gtest.h>

namespace
{
using namespace juce;
namespace F = PeerStyleFlag;
namespace W = WindowStyleBit;

// One row of the table: the three arguments of computePeerWindowStyles, then the two style words
// expected from them.
struct StyleCase
{
    const char* what;
    int flags;
    bool attached;
    bool layeredAvailable;
    uint32_t style;
    uint32_t extendedStyle;
};

// Expected in every row, whatever the flags.
constexpr uint32_t clip = W::clipSiblings | W::clipChildren;

// The rows show how the flags combine. Without a title bar the window is a popup, or a child when
// attached, and loses its buttons and frame. Appearing on the taskbar gives exAppWindow and
// otherwise exToolWindow, but an owned tool window on the taskbar gets both and has no system
// menu. The layered bit needs the flag and the system's support together.
const StyleCase styleCases[] = {
    { "level panel window 0x188", 0x188, false, true,
      clip | W::caption | W::sysMenu, W::exAcceptFiles | W::exToolWindow },
    { "taskbar window with every button", F::appearsOnTaskbar | F::hasTitleBar | F::isResizable
          | F::hasMinimiseButton | F::hasMaximiseButton | F::hasCloseButton, false, true,
      clip | W::caption | W::sysMenu | W::thickFrame | W::minimizeBox | W::maximizeBox,
      W::exAcceptFiles | W::exAppWindow },
    { "temporary captioned window", F::isTemporary | F::hasTitleBar, false, true,
      clip | W::caption | W::popup | W::sysMenu, W::exAcceptFiles | W::exToolWindow },
    { "owned tool window with a close button", F::isOwnedToolWindow | F::hasTitleBar | F::hasCloseButton
          | F::appearsOnTaskbar, false, true,
      clip | W::caption, W::exAcceptFiles | W::exToolWindow | W::exAppWindow },
    { "no title bar, not attached: buttons and frame dropped", F::hasCloseButton | F::isResizable
          | F::hasMinimiseButton | F::hasMaximiseButton, false, true,
      clip | W::popup, W::exAcceptFiles | W::exToolWindow },
    { "no title bar, attached to a native parent", 0, true, true,
      clip | W::child, W::exAcceptFiles | W::exToolWindow },
    { "click-through", F::ignoresMouseClicks | F::isTemporary, false, true,
      clip | W::popup, W::exAcceptFiles | W::exToolWindow | W::exTransparent },
    { "semi-transparent", F::isSemiTransparent | F::appearsOnTaskbar, false, true,
      clip | W::popup, W::exAcceptFiles | W::exAppWindow | W::exLayered },
    { "semi-transparent without layered windows", F::isSemiTransparent | F::appearsOnTaskbar, false, false,
      clip | W::popup, W::exAcceptFiles | W::exAppWindow },
};

TEST (PeerWindowStyles, TableOfFlagWords)
{
    for (const auto& c : styleCases)
    {
        const auto s = computePeerWindowStyles (c.flags, c.attached, c.layeredAvailable);
        EXPECT_EQ (s.style, c.style) << c.what;
        EXPECT_EQ (s.extendedStyle, c.extendedStyle) << c.what;
    }
}

TEST (PeerWindowStyles, LevelPanelWindowHasTheWindowsValues)
{
    // Compared with plain numbers because the table uses the same named bits that the code does
    // and could not reveal a wrong bit value. The style is 0x04000000 + 0x02000000 + 0x00C00000 +
    // 0x00080000.
    const auto s = computePeerWindowStyles (0x188, false, true);
    EXPECT_EQ (s.style, 0x06C80000u);   // WS_CLIPSIBLINGS|WS_CLIPCHILDREN|WS_CAPTION|WS_SYSMENU
    // WS_EX_ACCEPTFILES (0x10) and WS_EX_TOOLWINDOW (0x80).
    EXPECT_EQ (s.extendedStyle, 0x90u);
}

TEST (PeerWindowOwner, CurrentOwnerWinsThenMainWindowForOwnedToolWindows)
{
    int mainWindow = 0, otherOwner = 0;

    EXPECT_EQ (choosePeerWindowOwner (F::isOwnedToolWindow, &mainWindow, nullptr), &mainWindow);
    EXPECT_EQ (choosePeerWindowOwner (F::isOwnedToolWindow, nullptr, nullptr), nullptr);
    // A main window alone is not enough: without the owned tool window flag the window stays
    // unowned.
    EXPECT_EQ (choosePeerWindowOwner (F::hasTitleBar, &mainWindow, nullptr), nullptr);
    EXPECT_EQ (choosePeerWindowOwner (F::isOwnedToolWindow, &mainWindow, &otherOwner), &otherOwner);
    // An owner already set is kept even when no flag asks for one.
    EXPECT_EQ (choosePeerWindowOwner (0, &mainWindow, &otherOwner), &otherOwner);
}

TEST (PeerWindowOwner, RestyleInPlaceOnlyForAnUnownedExistingWindow)
{
    int owner = 0;
    // The one combination here that allows it. Each line below changes a single argument, so each
    // of the three conditions is seen to forbid restyling by itself.
    EXPECT_TRUE (shouldRestylePeerWindowInPlace (false, true, nullptr));
    EXPECT_FALSE (shouldRestylePeerWindowInPlace (true, true, nullptr));
    EXPECT_FALSE (shouldRestylePeerWindowInPlace (false, false, nullptr));
    EXPECT_FALSE (shouldRestylePeerWindowInPlace (false, true, &owner));
}

} // namespace
