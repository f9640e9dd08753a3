/*
 * Keeps one global main-window peer, and on each peer a linked list of power callbacks. Callbacks
 * registered ahead of a main peer wait in two parallel vectors; registering a peer moves them to
 * its list, which the power broadcast walks and the peer's teardown frees. The restyling functions
 * keep the existing peer: they change its style flags on the message thread, then put back
 * position, visibility and window state.
 */
#include "framework_adaptations/main_window_registry.h"

#include <vector>

namespace juce
{

namespace
{
ComponentPeer* mainPeer = nullptr;

// Callbacks waiting for a main peer, parallel by index.
std::vector<PowerCallback>& pendingPowerCallbacks()
{
    static std::vector<PowerCallback> callbacks;
    return callbacks;
}

std::vector<void*>& pendingPowerCallbackUserData()
{
    static std::vector<void*> userData;
    return userData;
}

void appendPowerCallback (ComponentPeer& peer, PowerCallback callback, void* userData)
{
    int32_t count = 0;
    // tail points at the link to fill, first the list head and then each node's next, so an empty
    // list needs no special case. With two nodes present the loop ends with count at 2, which
    // becomes the new node's index.
    PowerCallbackNode** tail = &peer.powerCallbacks;

    while (*tail != nullptr)
    {
        ++count;
        tail = &(*tail)->next;
    }

    *tail = new PowerCallbackNode { count, callback, userData, nullptr };
}
} // namespace

ComponentPeer* getMainPeer()
{
    return mainPeer;
}

void setMainPeer (ComponentPeer* peer)
{
    mainPeer = peer;

    auto& callbacks = pendingPowerCallbacks();
    auto& userData = pendingPowerCallbackUserData();

    // Clearing the registry leaves queued callbacks waiting for the next non-null peer.
    if (peer == nullptr || callbacks.empty())
        return;

    for (size_t i = 0; i < callbacks.size(); ++i)
        appendPowerCallback (*peer, callbacks[i], i < userData.size() ? userData[i] : nullptr);

    // Swapping with empty temporaries drops both queues and their storage; left filled, they would
    // be appended again at the next registration.
    std::vector<PowerCallback>().swap (callbacks);
    std::vector<void*>().swap (userData);
}

PowerCallbackNode* getPowerCallbacks (ComponentPeer* peer)
{
    return peer != nullptr ? peer->powerCallbacks : nullptr;
}

void addPendingPowerCallback (PowerCallback callback, void* userData)
{
    pendingPowerCallbacks().push_back (callback);
    pendingPowerCallbackUserData().push_back (userData);
}

int getNumPendingPowerCallbacks()
{
    return (int) pendingPowerCallbacks().size();
}

void runPowerCallbacks (ComponentPeer& peer, uint32_t wParam)
{
    for (auto* node = peer.powerCallbacks; node != nullptr; node = node->next)
        if (node->callback != nullptr)
            node->callback (wParam, node->userData);
}

void forgetMainPeerAndPowerCallbacks (ComponentPeer& peer)
{
    // Destroying a peer that is not the registered one leaves the registration alone.
    if (mainPeer == &peer)
        mainPeer = nullptr;

    auto* node = peer.powerCallbacks;
    peer.powerCallbacks = nullptr;

    while (node != nullptr)
    {
        // The link has to be read before its node is deleted.
        auto* next = node->next;
        delete node;
        node = next;
    }
}

void TopLevelWindow::setAsMainWindow (bool isMain)
{
    setMainPeer (isMain ? getPeer() : nullptr);
}

void Component::setPeerStyleFlags (int newStyleFlags)
{
    auto* peer = ComponentPeer::getPeerFor (this);

    if (peer == nullptr || ! peer->canRestyleInPlace())
        return;

    auto* mm = MessageManager::getInstance();

    if (mm->isThisTheMessageThread())
    {
        peer->restyleInPlace (newStyleFlags);
        return;
    }

    // The request can live on this stack because callFunctionOnMessageThread blocks until the
    // function has run.
    struct Request { ComponentPeer* peer; int flags; } request { peer, newStyleFlags };

    mm->callFunctionOnMessageThread ([] (void* data) -> void*
                                     {
                                         auto* r = static_cast<Request*> (data);
                                         r->peer->restyleInPlace (r->flags);
                                         return nullptr;
                                     },
                                     &request);
}

void restyleDesktopComponentInPlace (Component& component, ComponentPeer& peer, int newStyleFlags)
{
    // Position and window state are read before the restyle, since they are reapplied from these
    // copies afterwards.
    const auto topLeft = component.getScreenPosition();

    const bool wasFullScreen = peer.isFullScreen();
    const bool wasMinimised = peer.isMinimised();
    const auto oldNonFullScreenBounds = peer.getNonFullScreenBounds();

    component.setPeerStyleFlags (newStyleFlags);

    component.setTopLeftPosition (topLeft);
    peer.setBounds (Rectangle<int> (topLeft.x, topLeft.y, component.getWidth(), component.getHeight()), false);
    peer.setVisible (component.isVisible());

    if (wasFullScreen)
    {
        peer.setFullScreen (true);
        // Set after setBounds and setFullScreen, so the saved restore bounds replace whatever
        // those calls left as the size to return to.
        peer.setNonFullScreenBounds (oldNonFullScreenBounds);
    }

    if (wasMinimised)
        peer.setMinimised (true);

    if (component.isAlwaysOnTop())
        peer.setAlwaysOnTop (true);

    component.repaint();
    component.setBounds (topLeft.x, topLeft.y, component.getWidth(), component.getHeight());
}

} // namespace juce
