/*
 * Holds the skin: texts, embedded images, control positions and the drawing of faders and mute
 * keys. Constructing VolumeSkinLookAndFeel decodes the images into shared globals and derives
 * panelWidth and panelHeight from the background, so it must happen before the window is built or
 * any image getter is used. The panel calls the create functions for its controls, and the
 * framework calls the draw methods when those controls repaint. A missing image is skipped in
 * drawing and counts as size 0.
 */
#include "VolumeSkinLookAndFeel.h"

#include "panel_settings.h"   // the About screen's addresses (build settings)

using namespace juce;

const String fullProductName ("Corvane TESSARIL");
const String productName ("TESSARIL");
const String usbVendorIdText ("0x4446");
const String usbProductIdText ("0x0001");
// The three addresses are macros from the build settings, so they are fixed when the program is
// compiled.
const String downloadsUrl (TESSARIL_DOWNLOADS_URL);
const String forumUrlText (TESSARIL_FORUM_URL);
const String webUrlText (TESSARIL_WEB_URL);

// In all four help texts, VolumePanel::updateHelpText replaces %s with productName, so the line
// reads "select TESSARIL". The line breaks are part of the layout of the help box.
const String inputLevelHelpText ("Unable to control Input Level.\n"
                                 "Please use the Windows Volume\n"
                                 "Panel. In [Start > Control panel >\n"
                                 "Hardware and Sound > Manage\n"
                                 "audio devices > Recording],\n"
                                 "select %s\n"
                                 "and click [Properties > Levels].");
const String outputLevelHelpText ("Unable to control Output Level.\n"
                                  "Please use the Windows Volume\n"
                                  "Panel. In [Start > Control panel >\n"
                                  "Hardware and Sound > Manage\n"
                                  "audio devices > Playback],\n"
                                  "select %s\n"
                                  "and click [Properties > Levels].");
const String inputLevelHelpTextXP ("Unable to control Input Level.\n"
                                   "Please use the Windows Volume\n"
                                   "Panel. Right click on the Volume\n"
                                   "icon in the sytem tray and\n"
                                   "choose 'Show Playback Devices'.\n"
                                   "In [Options > Properties], choose \n"
                                   "%s\n"
                                   "as 'Recording' and click OK.");
const String outputLevelHelpTextXP ("Unable to control Output Level.\n"
                                    "Please use the Windows Volume\n"
                                    "Panel. Right click on the Volume\n"
                                    "icon in the sytem tray and\n"
                                    "choose 'Show Playback Devices'.\n"
                                    "In [Options > Properties], choose \n"
                                    "%s\n"
                                    "as 'Playback' and click OK.");

// These images stay invalid until the look-and-feel is constructed.
Image panelBackgroundImage;
Image aboutBackgroundImage;
Image forumButtonImage;
Image webButtonImage;
Image updateButtonImage;
Image sliderThumbImage;
Image sliderThumbHotImage;

// Both are 0 until the constructor has decoded the panel background.
int panelWidth = 0;
int panelHeight = 0;
// The right and bottom edges are exclusive: x runs from 0 to 279 and y from 0 to 42.
const Rectangle<int> logoArea (0, 0, 280, 43);

// Returns an invalid image for empty or undecodable data, so callers check isValid before drawing.
// The cache lets repeated calls for the same data share one decoded image.
Image decodeEmbeddedImage (const EmbeddedImage& image)
{
    if (image.data == nullptr || image.size <= 0)
        return {};
    return ImageCache::getFromMemory (image.data, image.size);
}

namespace
{
// An overlay must cover the About face exactly; one of another size is
// rescaled once and kept in the image cache.
Image fitToAboutFace (Image overlay)
{
    const int w = aboutBackgroundImage.isValid() ? aboutBackgroundImage.getWidth() : 0;
    const int h = aboutBackgroundImage.isValid() ? aboutBackgroundImage.getHeight() : 0;
    const int ow = overlay.isValid() ? overlay.getWidth() : 0;
    const int oh = overlay.isValid() ? overlay.getHeight() : 0;
    // Two missing images also compare equal here, as 0 by 0, and the invalid overlay is returned
    // as it is.
    if (ow == w && oh == h)
        return overlay;
    if (! overlay.isValid() || w <= 0 || h <= 0)
        return {};   // nothing to scale, or nothing to scale to
    Image copy = overlay.rescaled (w, h, Graphics::mediumResamplingQuality);
    // The key is the address of the copy's pixel data. The data stays alive while it is in use, so
    // no other live image can have the same key.
    const auto hash = (int64) (pointer_sized_int) copy.getPixelData();
    ImageCache::addImageToCache (copy, hash);
    return ImageCache::getFromHashCode (hash);
}

// Both give 0 for a missing image, which lets sizes be computed without a check at each call.
int heightOf (const Image& image) { return image.isValid() ? image.getHeight() : 0; }
int widthOf (const Image& image) { return image.isValid() ? image.getWidth() : 0; }
} // namespace

VolumeSkinLookAndFeel::VolumeSkinLookAndFeel()
{
    panelBackgroundImage = decodeEmbeddedImage (skin_data::panelBackground);
    // Must be decoded before the three overlays: fitToAboutFace reads its size, and with a size of
    // 0 it would return an empty image for each valid overlay.
    aboutBackgroundImage = decodeEmbeddedImage (skin_data::aboutBackground);
    updateButtonImage = fitToAboutFace (decodeEmbeddedImage (skin_data::updateButton));
    webButtonImage = fitToAboutFace (decodeEmbeddedImage (skin_data::webButton));
    forumButtonImage = fitToAboutFace (decodeEmbeddedImage (skin_data::forumButton));
    sliderThumbImage = decodeEmbeddedImage (skin_data::sliderThumb);
    sliderThumbHotImage = decodeEmbeddedImage (skin_data::sliderThumbHot);

    muteOffImage = decodeEmbeddedImage (skin_data::muteOff);
    muteOffOverImage = decodeEmbeddedImage (skin_data::muteOffOver);
    muteOffDownImage = decodeEmbeddedImage (skin_data::muteOffDown);
    muteOnImage = decodeEmbeddedImage (skin_data::muteOn);
    muteOnOverImage = decodeEmbeddedImage (skin_data::muteOnOver);
    muteOnDownImage = decodeEmbeddedImage (skin_data::muteOnDown);

    // The window and its content take their size from the background image, so a new background
    // changes the size of the panel.
    panelWidth = widthOf (panelBackgroundImage);
    panelHeight = heightOf (panelBackgroundImage);

    setColour (Label::textColourId, Colours::white);
}

VolumeSkinLookAndFeel::~VolumeSkinLookAndFeel() = default;

// Pressed wins over hover, and hover over plain. A missing pressed or hover image falls back to
// the next one, so a key with just its plain image still draws.
const Image& VolumeSkinLookAndFeel::chooseMuteImage (bool on, bool over, bool down) const
{
    const Image& plain = on ? muteOnImage : muteOffImage;
    const Image& hot = on ? muteOnOverImage : muteOffOverImage;
    const Image& pressed = on ? muteOnDownImage : muteOffDownImage;
    if (down && pressed.isValid())
        return pressed;
    if (over && hot.isValid())
        return hot;
    return plain;
}

// The image is the whole key: neither the button's text nor a tick box is drawn.
void VolumeSkinLookAndFeel::drawToggleButton (Graphics& g, ToggleButton& button,
                                              bool isMouseOverButton, bool isButtonDown)
{
    const Image& image = chooseMuteImage (button.getToggleState(), isMouseOverButton, isButtonDown);
    if (image.isValid())
        g.drawImageAt (image, 0, 0);
}

// Draws only the thumb, at a position worked out from the slider's value instead of the positions
// passed in. Proportion 1 is at the top.
void VolumeSkinLookAndFeel::drawLinearSlider (Graphics& g, int x, int y, int width, int height,
                                              float, float, float, Slider::SliderStyle,
                                              Slider& slider)
{
    const double p = slider.valueToProportionOfLength (slider.getValue());
    // A disabled fader keeps the plain thumb even under the mouse.
    const Image& image = (slider.isEnabled() && slider.isMouseOverOrDragging()) ? sliderThumbHotImage
                                                                                : sliderThumbImage;
    const int h = heightOf (image);
    const int w = widthOf (image);
    const int half = h / 2;
    // The thumb's centre marks the value: at 75 of 100 with height 200, y 10 and a thumb 20 high,
    // top is 0.25 * 200 + 10 - 10 = 50, which puts the centre at 60.
    const int top = (int) ((1.0 - p) * height + y - half);
    // Centred across the track: width 40 and a thumb 30 wide give an offset of 5. A thumb wider
    // than the track starts at x.
    const int left = x + jmax (0, (width - w) / 2);
    if (image.isValid())
        g.drawImage (image, left, top, w, h, 0, 0, w, h);
}

// The framework keeps this much room free at both ends of the track, so the thumb stays inside the
// component at 0 and at 100. It must match the half height used in drawLinearSlider.
int VolumeSkinLookAndFeel::getSliderThumbRadius (Slider& slider)
{
    const Image& image = slider.isMouseOverOrDragging() ? sliderThumbHotImage : sliderThumbImage;
    return heightOf (image) / 2;
}

// The caller takes ownership. The position is returned through bounds and not applied to the
// slider; index 0 is input and any other index is output.
Slider* createLevelSlider (int index, Rectangle<int>& bounds)
{
    auto* slider = new Slider ("slider" + String (index));
    slider->setSliderStyle (Slider::LinearVertical);
    slider->setRange (0.0, 100.0, 1.0);
    slider->setTextBoxStyle (Slider::NoTextBox, false, 0, 0);
    const int centre = index != 0 ? outputSliderCentre : inputSliderCentre;
    // The constant is the fader's centre line, so half the width is taken off: centre 100 and
    // width 40 give a left edge of 80.
    bounds = Rectangle<int> (centre - sliderWidth / 2, sliderTop, sliderWidth, sliderHeight);
    return slider;
}

// Has the same contract as createLevelSlider, but the horizontal constants here are left edges,
// not centres.
ToggleButton* createMuteButton (int index, Rectangle<int>& bounds)
{
    auto* button = new ToggleButton ("Mute" + String (index));
    button->setName ("Mute" + String (index));
    bounds = Rectangle<int> (index != 0 ? outputMuteButtonLeft : inputMuteButtonLeft, muteButtonTop,
                             muteButtonWidth, muteButtonHeight);
    return button;
}

bool isInLogoArea (int x, int y)
{
    return logoArea.contains (x, y);
}

// Spans the About face from its top left corner and leaves 10 pixels free at the right: a face 300
// wide gives a label 290 wide.
Rectangle<int> getVersionLabelBounds()
{
    return { 0, 0, widthOf (aboutBackgroundImage) - 10, 30 };
}

// Draws unscaled at the origin, which fits because the panel has the size of this image.
void drawPanelBackground (Graphics& g)
{
    if (panelBackgroundImage.isValid())
        g.drawImageAt (panelBackgroundImage, 0, 0);
}

// An Image is a reference-counted handle, so these getters return handles to the shared pixels,
// not copies of them.
Image getAboutBackgroundImage() { return aboutBackgroundImage; }
Image getForumButtonImage() { return forumButtonImage; }
Image getWebButtonImage() { return webButtonImage; }
Image getUpdateButtonImage() { return updateButtonImage; }
