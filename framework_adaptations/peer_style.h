// Window styles of the framework's native windows on Windows, computed from
// the peer's style flags. Pure logic: the Windows peer calls it when it
// creates or restyles a window; the host tests check the tables.
#pragma once

#include <cstdint>

namespace juce
{

// The peer style flags this logic reads (ComponentPeer::StyleFlags).
namespace PeerStyleFlag
{
    constexpr int appearsOnTaskbar     = 1 << 0;
    constexpr int isTemporary          = 1 << 1;
    constexpr int ignoresMouseClicks   = 1 << 2;
    constexpr int hasTitleBar          = 1 << 3;
    constexpr int isResizable          = 1 << 4;
    constexpr int hasMinimiseButton    = 1 << 5;
    constexpr int hasMaximiseButton    = 1 << 6;
    constexpr int hasCloseButton       = 1 << 7;
    constexpr int hasDropShadow        = 1 << 8;
    constexpr int isOwnedToolWindow    = 1 << 20;   // clear of every flag the framework uses
    constexpr int isSemiTransparent    = 1 << 30;
}

// Windows' style bits, under our own names (the host has no SDK).
namespace WindowStyleBit
{
    constexpr uint32_t popup        = 0x80000000u;
    constexpr uint32_t child        = 0x40000000u;
    constexpr uint32_t clipSiblings = 0x04000000u;
    constexpr uint32_t clipChildren = 0x02000000u;
    constexpr uint32_t caption      = 0x00C00000u;
    constexpr uint32_t sysMenu      = 0x00080000u;
    constexpr uint32_t thickFrame   = 0x00040000u;
    constexpr uint32_t minimizeBox  = 0x00020000u;
    constexpr uint32_t maximizeBox  = 0x00010000u;

    constexpr uint32_t exTransparent = 0x00000020u;
    constexpr uint32_t exAcceptFiles = 0x00000010u;
    constexpr uint32_t exToolWindow  = 0x00000080u;
    constexpr uint32_t exAppWindow   = 0x00040000u;
    constexpr uint32_t exLayered     = 0x00080000u;
}

// SetWindowPos flags of an in-place restyle: SWP_NOSIZE | SWP_NOMOVE |
// SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_NOOWNERZORDER.
constexpr uint32_t restyleSetWindowPosFlags = 0x237u;

struct PeerWindowStyles
{
    uint32_t style;
    uint32_t extendedStyle;
};

// The window style and extended style for a peer's style flags.
PeerWindowStyles computePeerWindowStyles (int styleFlags, bool attachedToNativeParent,
                                          bool canUseSemiTransparentWindows);

// The owner of a window being created or restyled: the window's current
// owner when it has one, else the main peer's window for an owned tool
// window, else none. Handles are opaque here.
void* choosePeerWindowOwner (int styleFlags, void* mainPeerWindow, void* currentOwner);

// True when the existing native window is restyled in place (no forced
// re-creation, a window exists and it has or gets no owner); false when it
// is (re-)created.
bool shouldRestylePeerWindowInPlace (bool forceRecreate, bool hasWindow, void* owner);

} // namespace juce
