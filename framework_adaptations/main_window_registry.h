// The program's main-window registry, the per-window power-broadcast
// callback lists and in-place restyling of a window that is already on the
// desktop.
//
// Members that the framework's own classes gain (declared in our patched
// JUCE headers, defined in main_window_registry.cpp):
//   void TopLevelWindow::setAsMainWindow (bool isMain);
//       true registers the window's current peer (none yet: clears the
//       registry); false clears the registry.
//   virtual void Component::setPeerStyleFlags (int newStyleFlags);
//       gives the component's own peer new style flags and restyles its
//       native window in place, keeping the peer, the native window and the
//       main-window registration; does nothing on a peer that cannot
//       restyle in place (every peer but the Windows one).
//   ComponentPeer::powerCallbacks, ComponentPeer::restoreWindow(),
//   ComponentPeer::windowIsOwnedToolWindow (a style flag, 1 << 20).
// Component::addToDesktop with other flags on a component whose peer can
// restyle in place restyles it instead of making a new peer; elsewhere the
// peer is re-created as the framework publishes it and the main-window
// registration moves to the new peer.
//
// Everything here runs on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace juce
{

// A power-broadcast callback: the message's wParam and the user data given
// at registration.
using PowerCallback = void (*) (uint32_t wParam, void* userData);

struct PowerCallbackNode
{
    int32_t index;              // nodes ahead of this one when it was appended
    PowerCallback callback;     // may be null
    void* userData;
    PowerCallbackNode* next;    // null at the tail
};

// The registered main peer, or null.
ComponentPeer* getMainPeer();

// Registers peer as the main peer (null clears the registry). A non-null peer
// also receives the pending power callbacks, in order, at the tail of its list.
void setMainPeer (ComponentPeer* peer);

// The head of peer's power-callback list (null when empty).
PowerCallbackNode* getPowerCallbacks (ComponentPeer* peer);

// Queues a power callback for the next main peer that setMainPeer registers.
void addPendingPowerCallback (PowerCallback callback, void* userData);
int getNumPendingPowerCallbacks();

// Calls every non-null callback of peer's list in list order with
// (wParam, user data). The Windows peer runs it for WM_POWERBROADCAST.
void runPowerCallbacks (ComponentPeer& peer, uint32_t wParam);

// The peer's destructor: clears the registry if it holds peer and frees
// peer's power-callback list.
void forgetMainPeerAndPowerCallbacks (ComponentPeer& peer);

// Component::addToDesktop for a component whose own peer can restyle in place.
void restyleDesktopComponentInPlace (Component& component, ComponentPeer& peer, int newStyleFlags);

} // namespace juce
