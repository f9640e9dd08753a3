// The level panel on the simulated TESSARIL interface: refresh, writes,
// change broadcasts, the help box, the logo band and the About screen.
#include <gtest/gtest.h>

#include "AboutScreen.h"
#include "VolumeApplication.h"
#include "VolumePanel.h"
#include "VolumeSkinLookAndFeel.h"

#include "platform/winapi.h"
#include "sim/machine.h"
#include "sim/system.h"
#include "sim/tessaril.h"

#include <memory>

using namespace juce;
using volume_panel::AboutScreen;
using volume_panel::VolumePanel;

namespace
{

// Runs the message loop for the given time. Button clicks from triggerClick, change broadcasts and
// timer ticks arrive as messages, so without this they would stay queued and the checks after them
// would see the old state.
void runMessages (int ms)
{
    MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// Fixture for a panel on a freshly reset simulated machine. SetUp makes no panel: the tests first
// choose the system type, USB state and failures, then call makePanel, because the panel already
// reads the device while it is built. Index 0 is the input direction and index 1 the output
// direction throughout.
class PanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim::reset();
        sim::installTessaril (true);
        lookAndFeel = std::make_unique<VolumeSkinLookAndFeel>();
        // Set before a panel exists, so that it is built with this skin.
        LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());
    }

    void TearDown() override
    {
        // The order matters: the panel goes first, then messages still under way are delivered
        // while the simulation and the skin exist. The default look-and-feel is cleared before its
        // object is deleted, so JUCE is not left with a dangling default.
        panel.reset();
        runMessages (10);
        LookAndFeel::setDefaultLookAndFeel (nullptr);
        lookAndFeel.reset();
        sim::reset();
    }

    void makePanel()
    {
        panel = std::make_unique<VolumePanel>();
        // The mouse positions and pixels in the tests are relative to this size.
        panel->setBounds (0, 0, panelWidth, panelHeight);
    }

    // Makes a direction's level controls unreachable for the next refresh:
    // its endpoint search (Vista and later) or its mixer open (older systems)
    // fails. The output direction is always asked first.
    static void failNextAvailability (bool input, bool output, int osType)
    {
        // The failure has to be put on the call that the chosen system type uses, so osType must
        // be the type set in the simulation when the panel refreshes.
        const bool endpoints = osType == 0x4107 || osType == 0x4108;
        const char* call = endpoints ? "IMMDeviceEnumerator::EnumAudioEndpoints" : "mixerOpen";
        const uint32_t code = endpoints ? (uint32_t) E_FAIL : (uint32_t) MMSYSERR_ERROR;
        if (output)
            sim::injectFailure (call, code, 0);
        // The last argument is the number of calls to let pass. For input alone it is 1, since the
        // output direction asks first. When both fail, the output failure takes the first call and
        // this one the next, so nothing is skipped.
        if (input)
            sim::injectFailure (call, code, output ? 0 : 1);
    }

    // The panel is both the event component and the original one, so the points are panel
    // coordinates and makePanel must have run. `down` is where the button was pressed, `now` where
    // the pointer is.
    MouseEvent mouseEventAt (Point<int> down, Point<int> now)
    {
        auto source = Desktop::getInstance().getMainMouseSource();
        return MouseEvent (source, now.toFloat(), ModifierKeys(), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                           panel.get(), panel.get(), Time::getCurrentTime(), down.toFloat(),
                           Time::getCurrentTime(), 1, false);
    }

    float brightnessAt (int x, int y)
    {
        // Drawn at scale 1, so a pixel of the image has the same coordinates as the point on the
        // panel. Child components are part of the picture.
        const Image snapshot = panel->createComponentSnapshot (panel->getLocalBounds(), true, 1.0f);
        return snapshot.getPixelAt (x, y).getBrightness();
    }

    std::unique_ptr<VolumeSkinLookAndFeel> lookAndFeel;
    // Declared after the look-and-feel, so that it is also destroyed before it.
    std::unique_ptr<VolumePanel> panel;
};

// One combination of USB presence and reachable directions on one system type.
struct RefreshCase
{
    bool connected, inputOk, outputOk;
    int osType;
};

TEST_F (PanelTest, RefreshSetsEnableStatesHelpTextsAndVeil)
{
    // One system type for the mixer and one for the endpoint interface, each with all eight
    // combinations.
    for (int osType : { 0x4106, 0x4108 })
        for (int bits = 0; bits < 8; ++bits)
        {
            // Bit 2 is the connection, bit 1 the input, bit 0 the output. For example, 5 (binary
            // 101) is connected, input unreachable, output reachable.
            const RefreshCase c { (bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0, osType };
            SCOPED_TRACE (testing::Message() << "connected=" << c.connected << " input=" << c.inputOk
                                             << " output=" << c.outputOk << " os=0x" << std::hex << c.osType);
            // The previous panel is removed before the failures are set up, so it cannot use them
            // up in place of the new one.
            panel.reset();
            sim::setOperatingSystemType (c.osType);
            // Only the USB open fails; the interface stays installed. This lets the levels be
            // reachable while the panel reports the device as not connected.
            sim::setTessarilUsbOpenError (c.connected ? 0 : ERROR_SHARING_VIOLATION);
            // Comes directly before makePanel, because the failures hit the next matching calls,
            // which have to be those of the new panel's first refresh.
            failNextAvailability (! c.inputOk, ! c.outputOk, c.osType);
            makePanel();

            EXPECT_EQ (panel->isDeviceConnected(), c.connected);
            const bool ok[2] = { c.inputOk, c.outputOk };
            const bool xp = c.osType == 0x4106;
            const String help[2] = { (xp ? inputLevelHelpTextXP : inputLevelHelpText).replace ("%s", "TESSARIL"),
                                     (xp ? outputLevelHelpTextXP : outputLevelHelpText).replace ("%s", "TESSARIL") };
            for (int i = 0; i < 2; ++i)
            {
                bool self = false, children = false;
                // An unreachable control must not take mouse clicks itself; they then fall through
                // to the panel, which opens the help box.
                panel->getSlider (i)->getInterceptsMouseClicks (self, children);
                EXPECT_EQ (panel->getSlider (i)->isEnabled(), ok[i]) << i;
                EXPECT_EQ (panel->getMuteButton (i)->isEnabled(), ok[i]) << i;
                EXPECT_EQ (self, ok[i]) << i;
                EXPECT_EQ (children, ok[i]) << i;
                // help texts only change while the interface is on USB
                const String expected = (c.connected && ! ok[i]) ? help[i] : String();
                EXPECT_EQ (panel->getSlider (i)->getTooltip(), expected) << i;
                EXPECT_EQ (panel->getMuteButton (i)->getTooltip(), expected) << i;
            }
            EXPECT_FALSE (help[0].contains ("%s"));
            // the veil: the dark face turns light
            if (c.connected)
                EXPECT_LT (brightnessAt (5, 200), 0.35f);
            else
                EXPECT_GT (brightnessAt (5, 200), 0.5f);
        }
}

TEST_F (PanelTest, SliderMovesWriteTheLevelWithTheMuteState)
{
    makePanel();
    // Set without a notification, so nothing is written yet. The mute state can only reach the
    // device along with the slider's write below.
    panel->getMuteButton (0)->setToggleState (true, dontSendNotification);
    // The slider runs from 0 to 100 and the device level from 0 to 1, so 37 becomes 0.37.
    panel->getSlider (0)->setValue (37.0, sendNotificationSync);
    EXPECT_NEAR (sim::tessarilLevel (true), 0.37f, 1e-6f);
    EXPECT_TRUE (sim::tessarilMute (true));

    panel->getSlider (1)->setValue (80.0, sendNotificationSync);
    EXPECT_NEAR (sim::tessarilLevel (false), 0.80f, 1e-6f);
    EXPECT_FALSE (sim::tessarilMute (false));
}

TEST_F (PanelTest, RefreshShowsDeviceLevelsAndWritesNothing)
{
    for (int osType : { 0x4106, 0x4108 })
    {
        SCOPED_TRACE (osType);
        panel.reset();
        sim::setOperatingSystemType (osType);
        makePanel();
        // Changed after the panel was built, so the values expected below can only come from the
        // device.
        sim::setTessarilLevel (false, 0.5f);
        sim::setTessarilMute (false, true);
        sim::setTessarilLevel (true, 0.25f);
        // Cleared after the changes above, so that the log holds just what the refresh calls.
        sim::clearCalls();
        panel->refresh();
        EXPECT_EQ (panel->getSlider (1)->getValue(), 50.0);
        EXPECT_TRUE (panel->getMuteButton (1)->getToggleState());
        EXPECT_EQ (panel->getSlider (0)->getValue(), 25.0);
        EXPECT_TRUE (panel->getSlider (1)->isEnabled());   // muted, but available
        // Both back-ends' write calls are checked, since the loop covers both system types. A
        // refresh that wrote back could overwrite a change made by another program.
        EXPECT_TRUE (sim::callsOf ("IAudioEndpointVolume::SetMasterVolumeLevelScalar").empty());
        EXPECT_TRUE (sim::callsOf ("IAudioEndpointVolume::SetMute").empty());
        EXPECT_TRUE (sim::callsOf ("mixerSetControlDetails").empty());
    }
}

TEST_F (PanelTest, MuteDisablesItsSliderAndWrites)
{
    // the mixer back-end: no notification re-enables the fader at once
    sim::setOperatingSystemType (0x4106);
    makePanel();
    sim::setTessarilLevel (true, 0.6f);
    // Brings the fader to 60 before the click, so that muting has the current level to keep; the
    // check for 0.6 below depends on it.
    panel->refresh();
    // triggerClick only posts the click, so the message loop has to run before the result can be
    // seen.
    panel->getMuteButton (0)->triggerClick();
    runMessages (50);
    EXPECT_TRUE (panel->getMuteButton (0)->getToggleState());
    EXPECT_FALSE (panel->getSlider (0)->isEnabled());
    EXPECT_TRUE (panel->getSlider (1)->isEnabled());
    EXPECT_TRUE (sim::tessarilMute (true));
    EXPECT_NEAR (sim::tessarilLevel (true), 0.6f, 1e-6f);

    panel->refresh();   // available, so enabled again although muted
    EXPECT_TRUE (panel->getSlider (0)->isEnabled());

    // The second click toggles back: it unmutes the device and enables the fader.
    panel->getMuteButton (0)->triggerClick();
    runMessages (50);
    EXPECT_FALSE (sim::tessarilMute (true));
    EXPECT_TRUE (panel->getSlider (0)->isEnabled());
}

// A button that is neither mute key, and a slider that is neither fader,
// change nothing.
TEST_F (PanelTest, ForeignControlsAreIgnored)
{
    makePanel();
    const float before = sim::tessarilLevel (true);
    TextButton other ("other");
    Slider foreign;
    // Set without a notification; the panel hears of this slider only through the direct call
    // below.
    foreign.setValue (3.0, dontSendNotification);
    sim::clearCalls();
    panel->buttonClicked (&other);
    panel->sliderValueChanged (&foreign);
    // Valid directions are 0 and 1, so 2 must be ignored rather than used as an index.
    panel->applyLevel (2, 50.0, true);
    EXPECT_EQ (sim::tessarilLevel (true), before);
    EXPECT_TRUE (sim::callsOf ("IAudioEndpointVolume::SetMasterVolumeLevelScalar").empty());
}

TEST_F (PanelTest, ChangesElsewhereReachTheSliders)
{
    makePanel();
    sim::setTessarilLevel (true, 0.2f);   // another program; the endpoint notifies
    // Waits up to 100 rounds of 20 ms but stops as soon as the value arrives. Polling was not
    // started by this test, so the change has to come through the endpoint's notification.
    for (int i = 0; i < 100 && panel->getSlider (0)->getValue() != 20.0; ++i)
        runMessages (20);
    EXPECT_EQ (panel->getSlider (0)->getValue(), 20.0);
}

// While the user holds a fader, change broadcasts are dropped (the fader is
// not moved under the mouse); the timer still refreshes. Needs a display: the
// press goes through a real window.
TEST_F (PanelTest, BroadcastsAreDroppedWhileAFaderIsHeld)
{
    if (SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no X display";
    makePanel();
    // A panel without a window has no peer, and the mouse events below are sent through the peer.
    panel->addToDesktop (0);
    panel->setVisible (true);
    auto* peer = panel->getPeer();
    ASSERT_NE (peer, nullptr);

    const Point<float> onInputFader (67.0f, 174.0f);   // the middle of its travel: value 50
    // Sends one mouse event at the fader with the given buttons. No button means a move or a
    // release, depending on what was held before; the left button means a press.
    const auto press = [&] (ModifierKeys mods)
    {
        peer->handleMouseEvent (MouseInputSource::InputSourceType::mouse, onInputFader, mods,
                                MouseInputSource::defaultPressure, MouseInputSource::defaultOrientation,
                                Time::currentTimeMillis());
    };
    // The pointer first arrives with no button down, so the next event is a fresh press on the
    // fader.
    press (ModifierKeys());
    press (ModifierKeys (ModifierKeys::leftButtonModifier));
    ASSERT_TRUE (panel->getSlider (0)->isMouseButtonDown());
    // The press itself may set a value, so the reference is read after it.
    const double held = panel->getSlider (0)->getValue();

    sim::setTessarilLevel (true, 0.9f);   // another program; the endpoint notifies
    // Long enough for the broadcast to arrive; without the wait, the unchanged value would prove
    // nothing.
    runMessages (300);
    EXPECT_EQ (panel->getSlider (0)->getValue(), held);

    panel->timerCallback();   // the 2000 ms timer is not held back
    EXPECT_EQ (panel->getSlider (0)->getValue(), 90.0);

    // No buttons now, so this is the release. After it, broadcasts must reach the fader again.
    press (ModifierKeys());
    runMessages (20);
    EXPECT_FALSE (panel->getSlider (0)->isMouseButtonDown());
    sim::setTessarilLevel (true, 0.3f);
    for (int i = 0; i < 100 && panel->getSlider (0)->getValue() != 30.0; ++i)
        runMessages (20);
    EXPECT_EQ (panel->getSlider (0)->getValue(), 30.0);
    panel->removeFromDesktop();
}

TEST_F (PanelTest, PollingFollowsTheMixerWhichHasNoNotification)
{
    sim::setOperatingSystemType (0x4106);
    makePanel();
    panel->startPolling();
    sim::setTessarilLevel (false, 0.9f);
    // Up to 150 rounds of 20 ms, about 3 seconds, which covers at least one tick of the 2000 ms
    // timer.
    for (int i = 0; i < 150 && panel->getSlider (1)->getValue() != 90.0; ++i)
        runMessages (20);
    EXPECT_EQ (panel->getSlider (1)->getValue(), 90.0);
    panel->stopPolling();
    EXPECT_FALSE (panel->isTimerRunning());
}

TEST_F (PanelTest, HelpBoxOpensOnAnUnavailableControlAndClosesElsewhere)
{
    // The failure hits one call only: the panel starts with its input unreachable, and the refresh
    // at the end of the test finds it available again.
    failNextAvailability (true, false, 0x4108);
    makePanel();
    const String help = inputLevelHelpText.replace ("%s", "TESSARIL");

    struct Step { Point<int> at; bool open; };
    // The steps build on each other: each starts with the box as the step before left it. The last
    // one shows that a control with an empty tooltip closes the box just as a free spot does.
    const Step steps[] = { { { 67, 150 }, true },    // input fader
                           { { 140, 320 }, false },  // free spot of the face
                           { { 40, 290 }, true },    // input mute key
                           { { 214, 150 }, false } };  // output fader: empty tooltip
    for (const auto& s : steps)
    {
        panel->mouseDown (mouseEventAt (s.at, s.at));
        EXPECT_EQ (panel->getHelpText(), s.open ? help : String()) << s.at.toString();
    }

    // the direction becomes controllable: the next refresh closes its box
    panel->mouseDown (mouseEventAt ({ 67, 150 }, { 67, 150 }));
    // Makes sure the box is open again; otherwise the check after the refresh would pass without
    // the refresh closing anything.
    ASSERT_EQ (panel->getHelpText(), help);
    panel->refresh();
    EXPECT_TRUE (panel->getHelpText().isEmpty());
    EXPECT_TRUE (panel->getSlider (0)->getTooltip().isEmpty());
}

TEST_F (PanelTest, LogoBandOpensTheAboutScreen)
{
    struct Case { Point<int> down, up; bool opens; };
    // The press position decides, not the release. The band reaches from y = 0 to 42: a press at
    // 42 opens the screen even when released at 200, while a press at 43 does not, even when
    // released at 10.
    const Case cases[] = { { { 0, 0 }, { 0, 0 }, true },
                           { { 279, 42 }, { 200, 200 }, true },   // a drag that starts in the band
                           { { 140, 43 }, { 140, 10 }, false },   // starts below it
                           { { 140, 200 }, { 140, 200 }, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.down.toString());
        // A new panel for each case, since the About screen stays a child of the panel once it has
        // been shown.
        panel.reset();
        makePanel();
        panel->mouseUp (mouseEventAt (c.down, c.up));
        auto* about = panel->getAboutScreen();
        // The screen object exists before it is shown, so its parent, not a null check, tells
        // whether it was opened.
        EXPECT_EQ (about->getParentComponent() == panel.get(), c.opens);
        if (c.opens)
        {
            EXPECT_TRUE (about->isVisible());
            EXPECT_EQ (about->getBounds(), Rectangle<int> (8, 30, 264, 300));
        }
    }
}

// Adds a shown About screen to the panel fixture and replaces the browser launcher, so that link
// clicks are collected as text and no browser starts.
class AboutTest : public PanelTest
{
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        makePanel();
        opened.clear();
        // The launcher is static and outlives the test. It is saved here and put back in TearDown,
        // because the replacement captures this fixture and must not be called after it is gone.
        savedLauncher = AboutScreen::openInBrowser;
        // The argument true keeps the query part of the address, such as "?cat=68", which the
        // expected text includes.
        AboutScreen::openInBrowser = [this] (const URL& url) { opened.add (url.toString (true)); };
        about = panel->getAboutScreen();
        about->showOver (panel.get());
        // the buttons learn where their images lie when they are painted
        about->createComponentSnapshot (about->getLocalBounds());
    }
    void TearDown() override
    {
        // Restored before the base class deletes the panel. `about` must not be used after that.
        AboutScreen::openInBrowser = savedLauncher;
        PanelTest::TearDown();
    }

    StringArray opened;
    std::function<void (const URL&)> savedLauncher;
    // Not owned: it comes from the panel and is valid only as long as the panel is.
    AboutScreen* about = nullptr;
};

TEST_F (AboutTest, ShowsVersionAndLinkButtons)
{
    EXPECT_EQ (about->getBounds(), Rectangle<int> (8, 30, 264, 300));
    ASSERT_NE (about->getVersionLabel(), nullptr);
    EXPECT_EQ (about->getVersionLabel()->getText(), "1.0.5");
    EXPECT_EQ (about->getVersionLabel()->getBounds(), Rectangle<int> (0, 0, 254, 30));
    EXPECT_EQ (about->getVersionLabel()->getJustificationType(), Justification (Justification::centredRight));
    EXPECT_TRUE (about->getVersionLabel()->getFont().isBold());
    EXPECT_EQ (about->getForumButton()->getName(), "forumButton");
    EXPECT_EQ (about->getWebButton()->getName(), "cvButton");
    EXPECT_EQ (about->getUpdateButton()->getName(), "updateButton");
    EXPECT_TRUE (about->isAlwaysOnTop());
}

// A click lands on the front-most button that is opaque there; the three
// link areas sit side by side in the bottom band.
TEST_F (AboutTest, EachLinkAreaOpensItsAddress)
{
    // A null `expected` marks a point where no button may be hit, only the screen itself.
    struct Case { Point<int> at; ImageButton* expected; const char* address; };
    const Case cases[] = { { { 44, 258 }, about->getWebButton(), "https://www.corvane.example/" },
                           { { 133, 258 }, about->getUpdateButton(),
                             "https://forum.corvane.example/downloads.php?cat=68" },
                           { { 220, 258 }, about->getForumButton(), "https://forum.corvane.example/" },
                           { { 132, 100 }, nullptr, nullptr } };   // the face itself
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.at.toString());
        // Asks for the front-most component at the point, which needs the image positions set by
        // the painting in SetUp. The click is then passed to the screen directly.
        Component* hit = about->getComponentAt (c.at);
        if (c.expected == nullptr)
        {
            EXPECT_EQ (hit, about);
            continue;
        }
        ASSERT_EQ (hit, c.expected);
        opened.clear();
        about->buttonClicked (c.expected);
        ASSERT_EQ (opened.size(), 1);
        EXPECT_EQ (opened[0], c.address);
        // Following a link leaves the screen open, unlike a click on its face.
        EXPECT_TRUE (about->isVisible());
    }
    opened.clear();
    TextButton stranger;
    about->buttonClicked (&stranger);   // no address: nothing opens
    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (AboutTest, ClickOrKeyHidesAndTheNextShowKeepsPlace)
{
    // An ordinary letter is used because any key should hide the screen, not just Escape or
    // Return.
    about->keyPressed (KeyPress ('a'));
    EXPECT_FALSE (about->isVisible());
    about->showOver (panel.get());
    EXPECT_TRUE (about->isVisible());
    EXPECT_EQ (about->getBounds(), Rectangle<int> (8, 30, 264, 300));
    // Every key must reach the screen: no link button may hold the focus
    // (Return there would open a link instead of hiding the screen).
    EXPECT_TRUE (about->getWantsKeyboardFocus());
    for (auto* b : { about->getForumButton(), about->getWebButton(), about->getUpdateButton() })
    {
        ASSERT_NE (b, nullptr);
        EXPECT_FALSE (b->getWantsKeyboardFocus());
    }

    about->mouseDown (mouseEventAt ({ 140, 100 }, { 140, 100 }));
    EXPECT_FALSE (about->isVisible());
    // Hiding does not detach it from the panel, so a later show finds it already in place.
    EXPECT_EQ (about->getParentComponent(), panel.get());
}

} // namespace
