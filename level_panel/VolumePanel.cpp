/*
 * Connects the two faders and mute keys to the level access layer, with index 0 for input and 1
 * for output throughout. refresh pulls the device state into the controls, on the timer, on a
 * change message and when polling starts. User actions go the other way, through
 * sliderValueChanged or buttonClicked to applyLevel and the traverser. Controls that cannot be
 * used let mouse clicks through to the panel, which then shows their help text in a box painted
 * over the children. A press outside the controls drags the main window.
 */
#include "VolumePanel.h"

#include "MainWindowAccess.h"
#include "VolumeSkinLookAndFeel.h"

using namespace juce;

namespace volume_panel
{

VolumePanel::VolumePanel()
{
    traverser = new volume::Traverser (fullProductName);
    aboutScreen = new AboutScreen (downloadsUrl);

    for (int i = 0; i < 2; ++i)
    {
        // The factory stores the position in sliderBounds[i] and does not apply it; resized does
        // that, and controlAt reads it too.
        sliders[i] = createLevelSlider (i, sliderBounds[i]);
        addAndMakeVisible (sliders[i]);
        sliders[i]->addListener (this);

        muteButtons[i] = createMuteButton (i, muteButtonBounds[i]);
        addAndMakeVisible (muteButtons[i]);
        muteButtons[i]->addListener (this);
    }

    traverser->addChangeListener (this);
    // Needs both sliders and both mute keys to exist, so it comes last.
    refresh();
}

VolumePanel::~VolumePanel()
{
    // Stopped first, so that no refresh can reach controls that are being deleted.
    stopTimer();
    // The About screen may be a child at this point. Taking it out keeps deleteAllChildren from
    // deleting it, since it is deleted separately below.
    removeChildComponent (aboutScreen);
    deleteAllChildren();
    for (auto*& s : sliders)
        s = nullptr;
    for (auto*& b : muteButtons)
        b = nullptr;
    delete traverser;   // unregisters its notification callbacks first
    traverser = nullptr;
    delete aboutScreen;
    aboutScreen = nullptr;
}

void VolumePanel::updateHelpText (int index, bool available)
{
    String text;
    if (! available)
    {
        // the older framework codes (0x4106 Windows XP), as the level access has them
        const bool xp = volume::getOperatingSystemType() == volume::osWinXP;
        const String& wording = index == 0 ? (xp ? inputLevelHelpTextXP : inputLevelHelpText)
                                           : (xp ? outputLevelHelpTextXP : outputLevelHelpText);
        // plain text replacement: the product name is never read as a format
        text = wording.replace ("%s", productName, false);
    }

    // When a control becomes available again, an open help box that shows its old text is closed.
    // The comparison must come before setTooltip overwrites that old text.
    if (text.isEmpty() && tooltipText == sliders[index]->getTooltip())
        tooltipText = {};

    sliders[index]->setTooltip (text);
    muteButtons[index]->setTooltip (text);
}

void VolumePanel::refresh()
{
    deviceConnected = isUsbDevicePresent (usbVendorIdText, usbProductIdText);

    bool inputOk = false, outputOk = false;
    traverser->checkAvailability (inputOk, outputOk);
    bool inputMuted = false, outputMuted = false;

    // While the device is unplugged the tooltips keep their last text; paintOverChildren then
    // draws the veil instead of the help box.
    if (deviceConnected)
    {
        updateHelpText (0, inputOk);
        updateHelpText (1, outputOk);
    }

    const bool ok[2] = { inputOk, outputOk };
    for (int i = 0; i < 2; ++i)
    {
        sliders[i]->setEnabled (ok[i]);
        // Without mouse interception, a press on an unavailable control falls through to
        // VolumePanel::mouseDown, which shows the help text for it.
        sliders[i]->setInterceptsMouseClicks (ok[i], ok[i]);
        muteButtons[i]->setEnabled (ok[i]);
        muteButtons[i]->setInterceptsMouseClicks (ok[i], ok[i]);
    }

    if (inputOk)
    {
        const float level = traverser->getInputLevel (&inputMuted);
        // The traverser's level is scaled to the fader's 0 to 100 in steps of 1: 0.25 becomes 25,
        // and 0.256 becomes 26. Without dontSendNotification, sliderValueChanged would write the
        // level just read straight back to the device.
        sliders[0]->setValue ((double) level * 100.0, dontSendNotification);
        muteButtons[0]->setToggleState (inputMuted, dontSendNotification);
    }
    if (outputOk)
    {
        const float level = traverser->getOutputLevel (&outputMuted);
        sliders[1]->setValue ((double) level * 100.0, dontSendNotification);
        muteButtons[1]->setToggleState (outputMuted, dontSendNotification);
    }

    repaint();
}

void VolumePanel::startPolling()
{
    // Refreshes at once, so a window that has just been shown does not wait a full interval for
    // current values.
    refresh();
    startTimer (pollingIntervalMs);
}

void VolumePanel::stopPolling()
{
    stopTimer();
}

void VolumePanel::applyLevel (int index, double value, bool mute)
{
    // Undoes the scaling in refresh: 25 on the fader becomes 0.25. An index other than 0 or 1 is
    // ignored.
    const float level = (float) value / 100.0f;
    if (index == 0)
        traverser->setInputLevel (level, mute);
    else if (index == 1)
        traverser->setOutputLevel (level, mute);
}

void VolumePanel::timerCallback()
{
    refresh();
}

void VolumePanel::changeListenerCallback (ChangeBroadcaster*)
{
    if (sliders[0]->isMouseButtonDown() || sliders[1]->isMouseButtonDown())
        return;   // the user holds a fader: do not move it under the mouse
    refresh();
}

void VolumePanel::sliderValueChanged (Slider* slider)
{
    for (int i = 0; i < 2; ++i)
        if (slider == sliders[i])
            applyLevel (i, slider->getValue(), muteButtons[i]->getToggleState());
}

void VolumePanel::buttonClicked (Button* button)
{
    for (int i = 0; i < 2; ++i)
    {
        if (button != muteButtons[i])
            continue;
        // The key has already toggled when this is called, so this is the new state.
        const bool muted = button->getToggleState();
        sliders[i]->setEnabled (! muted);
        applyLevel (i, sliders[i]->getValue(), muted);
    }
}

void VolumePanel::resized()
{
    for (int i = 0; i < 2; ++i)
    {
        sliders[i]->setBounds (sliderBounds[i]);
        muteButtons[i]->setBounds (muteButtonBounds[i]);
    }
}

void VolumePanel::paint (Graphics& g)
{
    drawPanelBackground (g);
}

void VolumePanel::paintOverChildren (Graphics& g)
{
    // The veil is painted after the children so that it covers them, and it takes precedence over
    // an open help box.
    if (! deviceConnected)
    {
        g.setColour (Colours::white.withAlpha (0.5f));
        g.fillRect (getLocalBounds());
        g.setColour (Colours::white);
        g.setFont (Font (20.0f));
        g.drawText ("Device unplugged.", 0, 0, getWidth(), getHeight(), Justification::centred, false);
        return;
    }

    if (tooltipText.isEmpty())
        return;

    AttributedString text;
    text.setText (tooltipText);
    text.setFont (Font (15.0f, Font::bold));
    text.setColour (findColour (TooltipWindow::textColourId));
    text.setJustification (Justification::centred);
    text.setWordWrap (AttributedString::byWord);

    TextLayout layout;
    layout.createLayoutWithBalancedLineLengths (text, (float) panelWidth);
    // The box takes the size of the laid-out text and is centred: text 200 wide in a panel 300
    // wide starts at x = 50.
    const int w = (int) layout.getWidth();
    const int h = (int) layout.getHeight();
    const int x = (getWidth() - w) / 2;
    const int y = (getHeight() - h) / 2;

    g.setColour (findColour (TooltipWindow::backgroundColourId));
    g.fillRect (x, y, w, h);
    g.setColour (findColour (TooltipWindow::outlineColourId));
    g.drawRect (x, y, w, h, 1);
    layout.draw (g, Rectangle<float> ((float) x, (float) y, (float) w, (float) h));
}

Component* VolumePanel::controlAt (int x, int y) const
{
    // Tests the stored bounds rather than asking the framework for the component under the mouse,
    // because unavailable controls let the mouse through.
    if (sliderBounds[0].contains (x, y)) return sliders[0];
    if (muteButtonBounds[0].contains (x, y)) return muteButtons[0];
    if (sliderBounds[1].contains (x, y)) return sliders[1];
    if (muteButtonBounds[1].contains (x, y)) return muteButtons[1];
    return nullptr;
}

void VolumePanel::mouseDown (const MouseEvent& e)
{
    mouseDownX = e.x;
    mouseDownY = e.y;
    // A press that reaches the panel closes the open help box; a press on a control then sets that
    // control's text, which is empty if the control is available.
    tooltipText = {};

    if (auto* control = controlAt (e.x, e.y))
    {
        if (auto* client = dynamic_cast<SettableTooltipClient*> (control))
            tooltipText = client->getTooltip();
        repaint();
        return;
    }

    if (auto* peer = mainPeer())
    {
        // Drags the component of the main window's peer, not this panel, which is only its
        // content.
        windowDragger.startDraggingComponent (&peer->getComponent(), e);
        draggingWindow = true;
    }
    repaint();
}

void VolumePanel::mouseDrag (const MouseEvent& e)
{
    // A drag that began on a control must not move the window, and the dragger has no start
    // position for it.
    if (! draggingWindow)
        return;
    if (auto* peer = mainPeer())
        windowDragger.dragComponent (&peer->getComponent(), e, &dragConstrainer);
}

void VolumePanel::mouseUp (const MouseEvent& e)
{
    draggingWindow = false;
    // The press position decides, not the release position, so a press begun elsewhere and
    // released on the logo does not open the About screen.
    if (isInLogoArea (e.getMouseDownX(), e.getMouseDownY()))
        aboutScreen->showOver (this);
}

} // namespace volume_panel
