// The level panel: two faders and two mute keys for the interface's input
// and output, the "Device unplugged." veil, the help box and the logo band
// that opens the About screen.
#pragma once

#include "AboutScreen.h"
#include "JuceIncludes.h"
#include "LevelAccess.h"

namespace volume_panel
{

// Shows and changes the input and output level of one interface. The window calls startPolling
// when it is shown and stopPolling when it is hidden; change messages from the traverser cause a
// refresh in either state. Arrays use index 0 for input and 1 for output.
class VolumePanel : public juce::Component,
                    public juce::Slider::Listener,
                    public juce::Button::Listener,
                    public juce::Timer,
                    public juce::ChangeListener
{
public:
    VolumePanel();
    ~VolumePanel() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void paintOverChildren (juce::Graphics& g) override;
    void resized() override;
    void sliderValueChanged (juce::Slider* slider) override;
    void buttonClicked (juce::Button* button) override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    // Reads the device state into the controls without writing anything back to the device.
    void refresh();
    void startPolling();
    void stopPolling();
    // Takes the value on the fader's scale of 0 to 100, not as a fraction.
    void applyLevel (int index, double value, bool mute);

    static constexpr int pollingIntervalMs = 2000;

    // Read access for the window and for tests.
    juce::Slider* getSlider (int index) const { return sliders[index]; }
    juce::ToggleButton* getMuteButton (int index) const { return muteButtons[index]; }
    AboutScreen* getAboutScreen() const { return aboutScreen; }
    volume::Traverser* getTraverser() const { return traverser; }
    bool isDeviceConnected() const { return deviceConnected; }
    const juce::String& getHelpText() const { return tooltipText; }

private:
    void updateHelpText (int index, bool available);
    juce::Component* controlAt (int x, int y) const;

    // Owned by the panel and deleted in its destructor.
    volume::Traverser* traverser = nullptr;
    // Owned too, and deleted separately from the child components.
    AboutScreen* aboutScreen = nullptr;
    // Updated by refresh; false makes paintOverChildren draw the veil.
    bool deviceConnected = true;
    juce::Slider* sliders[2] = { nullptr, nullptr };
    // Filled by the create functions and read by both resized and controlAt, so layout and hit
    // test agree.
    juce::Rectangle<int> sliderBounds[2];
    juce::ToggleButton* muteButtons[2] = { nullptr, nullptr };
    juce::Rectangle<int> muteButtonBounds[2];
    juce::ComponentDragger windowDragger;
    juce::ComponentBoundsConstrainer dragConstrainer;
    int mouseDownX = 0;
    int mouseDownY = 0;
    // Text of the open help box; empty means that no box is drawn.
    juce::String tooltipText;
    // True from a press outside the controls until the button is released.
    bool draggingWindow = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VolumePanel)
};

} // namespace volume_panel
