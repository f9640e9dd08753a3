// Bringing a native window to the front, the same on every platform: a
// window whose native window is hidden stays hidden and is neither raised
// nor activated (the Windows peer behaves so by itself); a shown window is
// raised, and with activation also restored and given the keyboard focus.
// The Linux peer asks this before it maps, focuses or raises its window.
#pragma once

namespace tessaril {

struct BringToFrontSteps
{
    bool showAndFocus;   // map (restore) the window and grab the keyboard focus
    bool raise;          // ask the window manager to raise (and activate) it
};

BringToFrontSteps bringToFrontSteps (bool nativeWindowShown, bool makeActive) noexcept;

} // namespace tessaril
