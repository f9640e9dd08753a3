#include "framework_adaptations/peer_style.h"

namespace juce
{

PeerWindowStyles computePeerWindowStyles (int flags, bool attachedToNativeParent,
                                          bool canUseSemiTransparentWindows)
{
    using namespace WindowStyleBit;
    auto has = [flags] (int flag) { return (flags & flag) != 0; };

    uint32_t style = clipSiblings | clipChildren;

    if (has (PeerStyleFlag::hasTitleBar))
    {
        style |= caption;

        if (has (PeerStyleFlag::isTemporary))
            style |= popup | sysMenu;

        if (has (PeerStyleFlag::hasCloseButton) && ! has (PeerStyleFlag::isOwnedToolWindow))
            style |= sysMenu;

        if (has (PeerStyleFlag::isResizable))       style |= thickFrame;
        if (has (PeerStyleFlag::hasMinimiseButton)) style |= minimizeBox;
        if (has (PeerStyleFlag::hasMaximiseButton)) style |= maximizeBox;
    }
    else
    {
        style |= attachedToNativeParent ? child : popup;
    }

    uint32_t ex = exAcceptFiles;

    if (has (PeerStyleFlag::isOwnedToolWindow))
        ex |= exToolWindow;

    ex |= has (PeerStyleFlag::appearsOnTaskbar) ? exAppWindow : exToolWindow;

    if (has (PeerStyleFlag::ignoresMouseClicks))
        ex |= exTransparent;

    if (has (PeerStyleFlag::isSemiTransparent) && canUseSemiTransparentWindows)
        ex |= exLayered;

    return { style, ex };
}

void* choosePeerWindowOwner (int styleFlags, void* mainPeerWindow, void* currentOwner)
{
    if (currentOwner != nullptr)
        return currentOwner;

    return (styleFlags & PeerStyleFlag::isOwnedToolWindow) != 0 ? mainPeerWindow : nullptr;
}

bool shouldRestylePeerWindowInPlace (bool forceRecreate, bool hasWindow, void* owner)
{
    return ! forceRecreate && hasWindow && owner == nullptr;
}

} // namespace juce
