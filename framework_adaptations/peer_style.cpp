/*
 * Turns a peer's style flags into the two Win32 style words and decides how the window is owned
 * and whether it must be created anew. The functions hold no state and call no Windows function,
 * so the caller applies the results. The assertions tie the duplicated constants to the
 * framework's and, on Windows, to the SDK's, so a mismatch stops the build instead of yielding
 * wrong window styles.
 */
#include "framework_adaptations/peer_style.h"

#include <juce_gui_basics/juce_gui_basics.h>

#ifdef _WIN32
 #include "platform/winapi.h"
#endif

namespace juce
{

// The flags this logic reads are the framework's own.
static_assert (PeerStyleFlag::appearsOnTaskbar   == ComponentPeer::windowAppearsOnTaskbar);
static_assert (PeerStyleFlag::isTemporary        == ComponentPeer::windowIsTemporary);
static_assert (PeerStyleFlag::ignoresMouseClicks == ComponentPeer::windowIgnoresMouseClicks);
static_assert (PeerStyleFlag::hasTitleBar        == ComponentPeer::windowHasTitleBar);
static_assert (PeerStyleFlag::isResizable        == ComponentPeer::windowIsResizable);
static_assert (PeerStyleFlag::hasMinimiseButton  == ComponentPeer::windowHasMinimiseButton);
static_assert (PeerStyleFlag::hasMaximiseButton  == ComponentPeer::windowHasMaximiseButton);
static_assert (PeerStyleFlag::hasCloseButton     == ComponentPeer::windowHasCloseButton);
static_assert (PeerStyleFlag::hasDropShadow      == ComponentPeer::windowHasDropShadow);
static_assert (PeerStyleFlag::isOwnedToolWindow  == ComponentPeer::windowIsOwnedToolWindow);
static_assert (PeerStyleFlag::isSemiTransparent  == ComponentPeer::windowIsSemiTransparent);

// The added flag shares no bit with a flag of the framework's.
static_assert ((PeerStyleFlag::isOwnedToolWindow
                & (ComponentPeer::windowAppearsOnTaskbar | ComponentPeer::windowIsTemporary
                   | ComponentPeer::windowIgnoresMouseClicks | ComponentPeer::windowHasTitleBar
                   | ComponentPeer::windowIsResizable | ComponentPeer::windowHasMinimiseButton
                   | ComponentPeer::windowHasMaximiseButton | ComponentPeer::windowHasCloseButton
                   | ComponentPeer::windowHasDropShadow | ComponentPeer::windowRepaintedExplictly
                   | ComponentPeer::windowIgnoresKeyPresses
                   | ComponentPeer::windowRequiresSynchronousCoreGraphicsRendering
                   | ComponentPeer::windowIsSemiTransparent)) == 0);

#ifdef _WIN32
// Windows' values, where the SDK is at hand.
static_assert (WindowStyleBit::popup        == WS_POPUP);
static_assert (WindowStyleBit::child        == WS_CHILD);
static_assert (WindowStyleBit::clipSiblings == WS_CLIPSIBLINGS);
static_assert (WindowStyleBit::clipChildren == WS_CLIPCHILDREN);
// WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so a test for it must compare both.
static_assert (WindowStyleBit::caption      == WS_CAPTION);
static_assert (WindowStyleBit::sysMenu      == WS_SYSMENU);
static_assert (WindowStyleBit::thickFrame   == WS_THICKFRAME);
static_assert (WindowStyleBit::minimizeBox  == WS_MINIMIZEBOX);
static_assert (WindowStyleBit::maximizeBox  == WS_MAXIMIZEBOX);
static_assert (WindowStyleBit::exTransparent == WS_EX_TRANSPARENT);
static_assert (WindowStyleBit::exAcceptFiles == WS_EX_ACCEPTFILES);
static_assert (WindowStyleBit::exToolWindow  == WS_EX_TOOLWINDOW);
static_assert (WindowStyleBit::exAppWindow   == WS_EX_APPWINDOW);
static_assert (WindowStyleBit::exLayered     == WS_EX_LAYERED);
// SWP_FRAMECHANGED makes Windows recalculate the frame after the style bits change; the other
// flags keep size, position, order and activation as they were.
static_assert (restyleSetWindowPosFlags
               == (SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_NOOWNERZORDER));
#endif

PeerWindowStyles computePeerWindowStyles (int flags, bool attachedToNativeParent,
                                          bool canUseSemiTransparentWindows)
{
    using namespace WindowStyleBit;
    auto has = [flags] (int flag) { return (flags & flag) != 0; };

    uint32_t style = clipSiblings | clipChildren;

    if (has (PeerStyleFlag::hasTitleBar))
    {
        style |= caption;

        // A titled window that is not temporary gets neither popup nor child, which makes it an
        // overlapped window.
        if (has (PeerStyleFlag::isTemporary))
            style |= popup | sysMenu;

        // An owned tool window gets no system menu for its close button, though one that is also
        // temporary already has it from the step above.
        if (has (PeerStyleFlag::hasCloseButton) && ! has (PeerStyleFlag::isOwnedToolWindow))
            style |= sysMenu;

        // Frame and button bits are added only beside a caption; without a title bar these flags
        // change nothing.
        if (has (PeerStyleFlag::isResizable))       style |= thickFrame;
        if (has (PeerStyleFlag::hasMinimiseButton)) style |= minimizeBox;
        if (has (PeerStyleFlag::hasMaximiseButton)) style |= maximizeBox;
    }
    else
    {
        // The only place the native parent counts: a titled window never becomes a child here.
        style |= attachedToNativeParent ? child : popup;
    }

    uint32_t ex = exAcceptFiles;

    if (has (PeerStyleFlag::isOwnedToolWindow))
        ex |= exToolWindow;

    // An owned tool window that also appears on the taskbar ends up with both extended bits, since
    // this adds to the one set above.
    ex |= has (PeerStyleFlag::appearsOnTaskbar) ? exAppWindow : exToolWindow;

    if (has (PeerStyleFlag::ignoresMouseClicks))
        ex |= exTransparent;

    if (has (PeerStyleFlag::isSemiTransparent) && canUseSemiTransparentWindows)
        ex |= exLayered;

    // Example: title bar, close button and taskbar flags (0x89) give style 0x06C80000 and extended
    // style 0x00040010.
    return { style, ex };
}

void* choosePeerWindowOwner (int styleFlags, void* mainPeerWindow, void* currentOwner)
{
    // An existing owner wins whatever the flags say, so a restyle does not drop it.
    if (currentOwner != nullptr)
        return currentOwner;

    return (styleFlags & PeerStyleFlag::isOwnedToolWindow) != 0 ? mainPeerWindow : nullptr;
}

bool shouldRestylePeerWindowInPlace (bool forceRecreate, bool hasWindow, void* owner)
{
    // Any owner, even an unchanged one, rules out the in-place path.
    return ! forceRecreate && hasWindow && owner == nullptr;
}

} // namespace juce
