// The main-window registry, power-callback lists and in-place restyling of a
// component already on the desktop, on a stand-in peer that can restyle.
#include "framework_adaptations/main_window_registry.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{
using namespace juce;

// A peer without a native window that records what the desktop layer does to it.
class RecordingPeer final : public ComponentPeer
{
public:
    RecordingPeer (Component& c, int flags) : ComponentPeer (c, flags) {}

    // Lets a test choose between the two paths of addToDesktop: restyling this peer or replacing
    // it.
    bool canRestyleInPlace() const noexcept override { return restylable; }
    // A native restyle loses what the window kept: full screen, minimised
    // and the normal bounds (the desktop layer puts them back).
    void restyleInPlace (int newFlags) override
    {
        // The base class returns this field from getStyleFlags(), which is how the tests see the
        // new style.
        styleFlags = newFlags;
        fullScreen = minimised = false;
        setNonFullScreenBounds ({});
        ++restyles;
    }

    void* getNativeHandle() const override { return nullptr; }
    void setVisible (bool v) override { visible = v; }
    void setTitle (const String&) override {}
    void setBounds (const Rectangle<int>& b, bool) override { bounds = b; }
    Rectangle<int> getBounds() const override { return bounds; }
    // Global positions are local ones moved by the top-left corner of the recorded bounds, without
    // scaling.
    Point<float> localToGlobal (Point<float> p) override { return p + bounds.getPosition().toFloat(); }
    Point<float> globalToLocal (Point<float> p) override { return p - bounds.getPosition().toFloat(); }
    void setMinimised (bool m) override { minimised = m; }
    bool isMinimised() const override { return minimised; }
    void setFullScreen (bool f) override { fullScreen = f; }
    bool isFullScreen() const override { return fullScreen; }
    void setIcon (const Image&) override {}
    bool contains (Point<int>, bool) const override { return false; }
    OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
    BorderSize<int> getFrameSize() const override { return {}; }
    bool setAlwaysOnTop (bool) override { return true; }
    void toFront (bool) override {}
    void toBehind (ComponentPeer*) override {}
    bool isFocused() const override { return false; }
    void grabFocus() override {}
    void repaint (const Rectangle<int>&) override {}
    void performAnyPendingRepaintsNow() override {}
    void setAlpha (float) override {}
    StringArray getAvailableRenderingEngines() override { return {}; }
    void textInputRequired (Point<int>, TextInputTarget&) override {}

    Rectangle<int> bounds;
    bool restylable = true;
    bool visible = false, minimised = false, fullScreen = false;
    int restyles = 0;
};

class RecordingWindow : public TopLevelWindow
{
public:
    // The false keeps the base class from putting the window on the desktop, so it starts without
    // a peer and a test decides when one is made.
    RecordingWindow() : TopLevelWindow ("test window", false) {}

    ComponentPeer* createNewPeer (int flags, void*) override
    {
        ++peersMade;
        // The component takes ownership of the peer and deletes it when it leaves the desktop.
        return new RecordingPeer (*this, flags);
    }

    int peersMade = 0;
};

class RecordingComponent : public Component
{
public:
    explicit RecordingComponent (bool restylablePeers = true) : restylable (restylablePeers) {}

    ComponentPeer* createNewPeer (int flags, void*) override
    {
        ++peersMade;
        auto* peer = new RecordingPeer (*this, flags);
        // Set before the peer is handed over, so the desktop layer gets the right answer the first
        // time it asks.
        peer->restylable = restylable;
        return peer;
    }

    bool restylable;

    int peersMade = 0;
};

struct Registry : ::testing::Test
{
    // As a fixture member it is made before the windows in a test body and outlives them.
    ScopedJuceInitialiser_GUI gui;

    // The registry is shared by the whole process; clearing it keeps a peer from one test out of
    // the next, which may expect null at the start.
    void TearDown() override { setMainPeer (nullptr); }
};

// Global because the callback is a plain function pointer and cannot capture; a test clears it
// before running callbacks.
std::vector<std::pair<uint32_t, void*>> calls;
void recordCall (uint32_t wParam, void* userData) { calls.emplace_back (wParam, userData); }

// Follows the registry through its states: empty, still empty after registering a window without a
// peer, set once the peer exists, and empty again after setAsMainWindow (false).
TEST_F (Registry, NullAtStartSetAndClearedBySetAsMainWindowFalse)
{
    EXPECT_EQ (getMainPeer(), nullptr);

    RecordingWindow window;
    window.setAsMainWindow (true);
    EXPECT_EQ (getMainPeer(), nullptr) << "a window without a peer clears the registry";

    window.addToDesktop();
    window.setAsMainWindow (true);
    ASSERT_NE (window.getPeer(), nullptr);
    EXPECT_EQ (getMainPeer(), window.getPeer());

    window.setAsMainWindow (false);
    EXPECT_EQ (getMainPeer(), nullptr);
}

TEST_F (Registry, ClearedWhenThePeerIsDestroyed)
{
    RecordingWindow window;
    window.addToDesktop();
    window.setAsMainWindow (true);
    ASSERT_NE (getMainPeer(), nullptr);

    // Removing the window deletes its peer, and the registry must not keep the dangling pointer.
    window.removeFromDesktop();
    EXPECT_EQ (getMainPeer(), nullptr);
}

TEST_F (Registry, PendingCallbacksMoveInOrderOnlyIntoANonNullPeer)
{
    int a = 0, b = 0, c = 0;
    addPendingPowerCallback (recordCall, &a);
    // A null callback is still queued and takes index 1, so the nodes after it keep their place in
    // the numbering.
    addPendingPowerCallback (nullptr, &b);
    addPendingPowerCallback (recordCall, &c);

    setMainPeer (nullptr);
    EXPECT_EQ (getNumPendingPowerCallbacks(), 3) << "null peer leaves them pending";

    RecordingWindow window;
    window.addToDesktop();
    window.setAsMainWindow (true);
    EXPECT_EQ (getNumPendingPowerCallbacks(), 0);

    std::vector<std::pair<int, void*>> nodes;
    for (auto* n = getPowerCallbacks (window.getPeer()); n != nullptr; n = n->next)
        nodes.emplace_back (n->index, n->userData);
    EXPECT_EQ (nodes, (std::vector<std::pair<int, void*>> { { 0, &a }, { 1, &b }, { 2, &c } }));

    // A later registration appends behind the nodes already there.
    int d = 0;
    addPendingPowerCallback (recordCall, &d);
    // Setting the peer that is already registered is not a no-op: it still moves the pending
    // callbacks over.
    setMainPeer (window.getPeer());
    // The list is known to hold three nodes here, so last is not null when the loop reads its next
    // pointer.
    auto* last = getPowerCallbacks (window.getPeer());
    while (last->next != nullptr)
        last = last->next;
    EXPECT_EQ (last->index, 3);
    EXPECT_EQ (last->userData, &d);

    calls.clear();
    // The value reaches each callback as wParam along with that node's own userData, so four nodes
    // give three recorded calls.
    runPowerCallbacks (*window.getPeer(), 0x12);
    EXPECT_EQ (calls, (std::vector<std::pair<uint32_t, void*>> { { 0x12u, &a }, { 0x12u, &c }, { 0x12u, &d } }))
        << "null callbacks are skipped, the rest run in list order";
}

// Puts the peer in a state that restyleInPlace wipes, then changes the flags. The state can only
// be there afterwards if the desktop layer saved it before the restyle and set it again after.
TEST_F (Registry, RestyleKeepsPeerAndRegistrationAndRestoresState)
{
    RecordingComponent window;
    window.setBounds (100, 120, 280, 360);
    window.setVisible (true);
    window.addToDesktop (ComponentPeer::windowHasTitleBar);
    setMainPeer (window.getPeer());

    auto* peer = dynamic_cast<RecordingPeer*> (window.getPeer());
    ASSERT_NE (peer, nullptr);
    peer->fullScreen = true;
    peer->minimised = true;
    peer->setNonFullScreenBounds ({ 5, 6, 70, 80 });
    // Hidden behind the component's back: the component still counts as visible, so the restyle
    // has to show the peer again.
    peer->visible = false;

    window.addToDesktop (0x188);

    EXPECT_EQ (window.getPeer(), peer) << "same peer object";
    EXPECT_EQ (window.peersMade, 1);
    EXPECT_EQ (peer->restyles, 1);
    EXPECT_EQ (getMainPeer(), peer);
    EXPECT_EQ (peer->getStyleFlags(), 0x188 | ComponentPeer::windowIsSemiTransparent)
        << "a component that is not opaque asks for semi-transparency";
    EXPECT_TRUE (peer->visible);
    EXPECT_TRUE (peer->fullScreen);
    EXPECT_TRUE (peer->minimised);
    EXPECT_EQ (peer->getNonFullScreenBounds(), Rectangle<int> (5, 6, 70, 80));
    EXPECT_EQ (window.getBounds(), Rectangle<int> (100, 120, 280, 360));

    // The same flags again change nothing.
    window.addToDesktop (0x188);
    // The comparison has to include the semi-transparency bit added to the request. Comparing the
    // bare 0x188 with the peer's flags would find a difference and restyle on every call.
    EXPECT_EQ (peer->restyles, 1);
}

TEST_F (Registry, SetPeerStyleFlagsOnAPeerThatCannotRestyleDoesNothing)
{
    Component plain;
    plain.setPeerStyleFlags (0x188);   // no peer: nothing happens
    EXPECT_EQ (plain.getPeer(), nullptr);

    RecordingComponent window (false);
    // Opaque, so no semi-transparency bit is added and the flags can be compared exactly.
    window.setOpaque (true);
    window.addToDesktop (ComponentPeer::windowHasTitleBar);
    auto* peer = dynamic_cast<RecordingPeer*> (window.getPeer());
    ASSERT_NE (peer, nullptr);
    // Unlike addToDesktop, this call does not fall back to making a new peer, so the pointer taken
    // above stays valid for the checks.
    window.setPeerStyleFlags (0x188);
    EXPECT_EQ (peer->getStyleFlags(), ComponentPeer::windowHasTitleBar);
    EXPECT_EQ (peer->restyles, 0);
}

// Destroying the old peer clears the registry, so the registration has to be carried over to the
// new one. The checks fetch the peer from the window again, because the first one no longer
// exists.
TEST_F (Registry, PeerThatCannotRestyleIsReplacedAndTheRegistrationFollows)
{
    RecordingComponent window (false);
    window.setOpaque (true);
    window.addToDesktop (ComponentPeer::windowHasTitleBar);
    setMainPeer (window.getPeer());

    window.addToDesktop (0x188);
    EXPECT_EQ (window.peersMade, 2);
    ASSERT_NE (window.getPeer(), nullptr);
    EXPECT_EQ (window.getPeer()->getStyleFlags(), 0x188);
    EXPECT_EQ (getMainPeer(), window.getPeer());
}

} // namespace
