// The level panel's fixed data and its skin: the process-wide texts, the
// layout numbers, the images compiled into the program and the look-and-feel
// that draws the mute keys and the fader thumbs from them.
#pragma once

#include "JuceIncludes.h"

// ---- fixed texts (built during static initialisation, never changed) ----
extern const juce::String fullProductName;     // "Corvane TESSARIL": the device name
extern const juce::String productName;         // "TESSARIL"
extern const juce::String usbVendorIdText;     // "0x4446"
extern const juce::String usbProductIdText;    // "0x0001"
extern const juce::String downloadsUrl;        // forum host + "/downloads.php?cat=68"
extern const juce::String forumUrlText;        // the maker's forum site
extern const juce::String webUrlText;          // the maker's web site
extern const juce::String inputLevelHelpText;
extern const juce::String outputLevelHelpText;
extern const juce::String inputLevelHelpTextXP;
extern const juce::String outputLevelHelpTextXP;

// ---- skin images held for the whole run (null until the skin is loaded) ----
extern juce::Image panelBackgroundImage;
extern juce::Image aboutBackgroundImage;
extern juce::Image forumButtonImage;
extern juce::Image webButtonImage;
extern juce::Image updateButtonImage;
extern juce::Image sliderThumbImage;
extern juce::Image sliderThumbHotImage;

// ---- layout ----
extern int panelWidth;     // width of the panel face; 0 while it is not loaded
extern int panelHeight;
constexpr int sliderWidth = 82;
constexpr int sliderHeight = 196;
constexpr int sliderTop = 76;
constexpr int inputSliderCentre = 67;
constexpr int outputSliderCentre = 214;
constexpr int muteButtonTop = 282;
constexpr int inputMuteButtonLeft = 30;
constexpr int outputMuteButtonLeft = 177;
constexpr int muteButtonWidth = 74;
constexpr int muteButtonHeight = 26;
extern const juce::Rectangle<int> logoArea;    // (0, 0, 280, 43)

// The embedded PNG files (generated at build time from level_panel/skin/).
struct EmbeddedImage
{
    const unsigned char* data;
    int size;
};
namespace skin_data
{
extern const EmbeddedImage panelBackground, aboutBackground, forumButton, webButton, updateButton,
    trayIcon, sliderThumb, sliderThumbHot, muteOff, muteOffOver, muteOffDown, muteOn, muteOnOver,
    muteOnDown;
}

class VolumeSkinLookAndFeel : public VolumeSkinLookAndFeelBase
{
public:
    VolumeSkinLookAndFeel();
    ~VolumeSkinLookAndFeel() override;

    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool isMouseOverButton, bool isButtonDown) override;
    void drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height,
                           float sliderPos, float minSliderPos, float maxSliderPos,
                           juce::Slider::SliderStyle style, juce::Slider& slider) override;
    int getSliderThumbRadius (juce::Slider& slider) override;

    const juce::Image& chooseMuteImage (bool on, bool over, bool down) const;

private:
    juce::Image muteOffImage, muteOffOverImage, muteOffDownImage;
    juce::Image muteOnImage, muteOnOverImage, muteOnDownImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VolumeSkinLookAndFeel)
};

// Control factory: makes level slider / mute key `index` (0 input, 1 output)
// and stores the bounds the caller is to give it.
juce::Slider* createLevelSlider (int index, juce::Rectangle<int>& bounds);
juce::ToggleButton* createMuteButton (int index, juce::Rectangle<int>& bounds);

bool isInLogoArea (int x, int y);
juce::Rectangle<int> getVersionLabelBounds();
void drawPanelBackground (juce::Graphics& g);

juce::Image getAboutBackgroundImage();
juce::Image getForumButtonImage();
juce::Image getWebButtonImage();
juce::Image getUpdateButtonImage();
juce::Image decodeEmbeddedImage (const EmbeddedImage& image);
