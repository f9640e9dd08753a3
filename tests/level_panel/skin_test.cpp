// The skin: the embedded images, the look-and-feel's drawing choices, the
// layout numbers and the fixed texts.
#include <gtest/gtest.h>

#include "VolumeSkinLookAndFeel.h"

#include <memory>

using namespace juce;

namespace
{

// Pins the skin down by comparing its pixels, rectangles and strings with fixed numbers.
// GoogleTest builds a new fixture for each TEST_F, so those bodies run with their own
// look-and-feel, constructed before them and destroyed after. The decoded images and the panel
// size are globals outside the fixture, and the tests read them only once SetUp has run. Most
// checks walk a table of cases inside one test, with a trace or message naming the failing row.
// The layout and text tests at the end use plain TEST, as they need no look-and-feel.
class SkinTest : public ::testing::Test
{
protected:
    void SetUp() override { lookAndFeel = std::make_unique<VolumeSkinLookAndFeel>(); }
    void TearDown() override { lookAndFeel.reset(); }
    std::unique_ptr<VolumeSkinLookAndFeel> lookAndFeel;
};

struct ImageCase
{
    const char* name;
    const EmbeddedImage* data;
    int width, height;
    bool alpha;
};

TEST_F (SkinTest, EveryImageDecodesAtItsSizeAndAlpha)
{
    const ImageCase cases[] = {
        { "panel", &skin_data::panelBackground, 280, 360, false },
        { "about", &skin_data::aboutBackground, 264, 300, false },
        { "forum", &skin_data::forumButton, 264, 300, true },
        { "web", &skin_data::webButton, 264, 300, true },
        { "update", &skin_data::updateButton, 264, 300, true },
        { "tray", &skin_data::trayIcon, 16, 16, true },
        { "thumb", &skin_data::sliderThumb, 72, 38, true },
        { "thumbHot", &skin_data::sliderThumbHot, 72, 38, true },
        { "muteOff", &skin_data::muteOff, 74, 26, true },
        { "muteOffOver", &skin_data::muteOffOver, 74, 26, true },
        { "muteOffDown", &skin_data::muteOffDown, 74, 26, true },
        { "muteOn", &skin_data::muteOn, 74, 26, true },
        { "muteOnOver", &skin_data::muteOnOver, 74, 26, true },
        { "muteOnDown", &skin_data::muteOnDown, 74, 26, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const Image image = decodeEmbeddedImage (*c.data);
        // An ASSERT leaves the whole test, not just this row, so the images after a broken one go
        // unchecked in that run.
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), c.width);
        EXPECT_EQ (image.getHeight(), c.height);
        EXPECT_EQ (image.hasAlphaChannel(), c.alpha);
        if (c.alpha)   // transparency kept: a corner is see-through
        {
            EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 128);
        }
    }
}

TEST_F (SkinTest, LoadingFixesThePanelSizeAndTheGlobalImages)
{
    EXPECT_EQ (panelWidth, 280);
    EXPECT_EQ (panelHeight, 360);
    // The About face is 264 wide against the panel's 280, so positions on one do not carry over to
    // the other.
    EXPECT_EQ (getAboutBackgroundImage().getBounds(), Rectangle<int> (0, 0, 264, 300));
    EXPECT_TRUE (sliderThumbImage.isValid());
    EXPECT_TRUE (sliderThumbHotImage.isValid());
    EXPECT_EQ (getVersionLabelBounds(), Rectangle<int> (0, 0, 254, 30));
    EXPECT_EQ (lookAndFeel->findColour (Label::textColourId), Colours::white);
    // The overlays already have the About face's size: used as decoded.
    EXPECT_EQ (getForumButtonImage().getBounds(), getAboutBackgroundImage().getBounds());
}

// The face is printed artwork that stays the same in every state, also under
// the "Device unplugged." veil: its footer carries grey print only, no lamp or
// coloured mark that would read as a state of the device.
TEST_F (SkinTest, TheFooterShowsNoLampOrColouredMark)
{
    const Image face = decodeEmbeddedImage (skin_data::panelBackground);
    // Must hold before the scan: getPixelAt gives transparent black outside the image, so a
    // shorter face would yield a spread of 0 there and pass unseen.
    ASSERT_EQ (face.getHeight(), 360);
    int worst = 0, worstX = 0, worstY = 0;
    for (int y = 326; y < 360; ++y)
        for (int x = 0; x < face.getWidth(); ++x)
        {
            const auto c = face.getPixelAt (x, y);
            // Distance from grey: (120, 120, 120) gives 0, while (200, 150, 150) gives 50 and
            // would break the limit of 40.
            const int spread = jmax (c.getRed(), c.getGreen(), c.getBlue()) - jmin (c.getRed(), c.getGreen(), c.getBlue());
            // Keeps only the worst pixel, so a failure prints one position instead of one message
            // for each pixel.
            if (spread > worst)
                worst = spread, worstX = x, worstY = y;
        }
    EXPECT_LE (worst, 40) << "a coloured pixel at (" << worstX << ", " << worstY << ")";
}

// Each link overlay is opaque over its own link area in the bottom band and
// transparent elsewhere, so only clicks there reach its button.
TEST_F (SkinTest, LinkOverlaysAreOpaqueOnlyOverTheirArea)
{
    // x0 and x1 are the left and right columns of a link's area, within the 264 pixel width of the
    // overlays.
    struct Area { const char* name; Image image; int x0, x1; };
    const Area areas[] = { { "web", getWebButtonImage(), 0, 88 },
                           { "update", getUpdateButtonImage(), 90, 176 },
                           { "forum", getForumButtonImage(), 178, 263 } };
    for (const auto& a : areas)
    {
        SCOPED_TRACE (a.name);
        // Gives column 44 for web, 133 for update and 220 for forum; the integer division drops
        // the half.
        const int cx = (a.x0 + a.x1) / 2;
        EXPECT_GE (a.image.getPixelAt (cx, 258).getAlpha(), 128);   // centre of its area
        EXPECT_LT (a.image.getPixelAt (cx, 150).getAlpha(), 128);   // the About face above
        for (const auto& other : areas)
        {
            // Compares addresses, which works because both loops take references into the same
            // array; with copies, an area would be tested against itself and fail.
            if (&other != &a)
            {
                EXPECT_LT (a.image.getPixelAt ((other.x0 + other.x1) / 2, 258).getAlpha(), 128);
            }
        }
    }
}

TEST_F (SkinTest, MuteImageChoice)
{
    // on, over, down -> the image drawn (pressed wins over mouse-over)
    struct Case { bool on, over, down; const EmbeddedImage* expected; };
    const Case cases[] = {
        { false, false, false, &skin_data::muteOff },     { false, true, false, &skin_data::muteOffOver },
        { false, false, true, &skin_data::muteOffDown },  { false, true, true, &skin_data::muteOffDown },
        { true, false, false, &skin_data::muteOn },       { true, true, false, &skin_data::muteOnOver },
        { true, false, true, &skin_data::muteOnDown },    { true, true, true, &skin_data::muteOnDown },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "on=" << c.on << " over=" << c.over << " down=" << c.down);
        const Image expected = decodeEmbeddedImage (*c.expected);
        // Compares the shared pixel objects, not the colours: it holds only while decoding the
        // same embedded data twice yields the same underlying image. A decoder that made a fresh
        // copy each time would fail here even with identical pixels.
        EXPECT_EQ (lookAndFeel->chooseMuteImage (c.on, c.over, c.down).getPixelData(), expected.getPixelData());
    }
}

// Finds the rows and columns where a drawn thumb is (alpha > 0).
Rectangle<int> opaqueBounds (const Image& image)
{
    // The minimums start past the far edge and the maximums at -1, so the first visible pixel
    // replaces all four, and maxX still at -1 means nothing was drawn.
    int minX = image.getWidth(), minY = image.getHeight(), maxX = -1, maxY = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0)
            {
                minX = jmin (minX, x); minY = jmin (minY, y);
                maxX = jmax (maxX, x); maxY = jmax (maxY, y);
            }
    // Both ends are inclusive, hence the + 1: a single pixel at x = 5 has width 1.
    return maxX < 0 ? Rectangle<int>() : Rectangle<int> (minX, minY, maxX - minX + 1, maxY - minY + 1);
}

TEST_F (SkinTest, ThumbPlacement)
{
    // The thumb image may have transparent margins. Subtracting its own visible offset from the
    // drawn one leaves the position where the image itself was placed.
    const Rectangle<int> thumbOpaque = opaqueBounds (sliderThumbImage);
    struct Case { double value; int x, y, width, height; int expectedLeft, expectedTop; };
    // The thumb is 72 by 38. In a width of 82 it is centred: 10 + (82 - 72) / 2 = 15. Its middle
    // follows the value, so 50 gives 100 + 79 - 19 = 160. Centring in a width of 40 would give 30
    // - 16 = 14, but the left edge stays at 30.
    const Case cases[] = {
        { 0.0, 10, 100, 82, 158, 15, 100 + 158 - 19 },   // bottom: top edge at y + height - 19
        { 100.0, 10, 100, 82, 158, 15, 100 - 19 },       // top: top edge at y - 19
        { 50.0, 10, 100, 82, 158, 15, 100 + 79 - 19 },
        { 100.0, 30, 100, 40, 158, 30, 100 - 19 },       // narrower than the thumb: at x
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        Slider slider;
        slider.setSliderStyle (Slider::LinearVertical);
        slider.setRange (0.0, 100.0, 1.0);
        slider.setValue (c.value, dontSendNotification);
        // Starts fully transparent, as opaqueBounds needs, and is large enough that no case is
        // clipped: the lowest thumb ends at 239 + 38 = 277.
        Image canvas (Image::ARGB, 200, 400, true);
        {
            // The inner scope ends the Graphics object before the canvas is read, so the drawing
            // is complete by then.
            Graphics g (canvas);
            // The three slider positions are 0 in every case, yet the expected tops differ, so the
            // placement must come from the slider's value and the given rectangle.
            lookAndFeel->drawLinearSlider (g, c.x, c.y, c.width, c.height, 0.0f, 0.0f, 0.0f,
                                           Slider::LinearVertical, slider);
        }
        const auto drawn = opaqueBounds (canvas);
        EXPECT_EQ (drawn.getX() - thumbOpaque.getX(), c.expectedLeft);
        EXPECT_EQ (drawn.getY() - thumbOpaque.getY(), c.expectedTop);
    }
    Slider slider;
    // Half of the thumb's height of 38, the same 19 as in the expected tops above.
    EXPECT_EQ (lookAndFeel->getSliderThumbRadius (slider), 19);
}

TEST (SkinLayout, ControlFactoryBounds)
{
    struct Case { int index; Rectangle<int> slider, mute; };
    // The second column is the first moved right by 147. Each mute button has the size of its
    // images, 74 by 26, and is centred under its slider: 26 + (82 - 74) / 2 = 30.
    const Case cases[] = { { 0, { 26, 76, 82, 196 }, { 30, 282, 74, 26 } },
                           { 1, { 173, 76, 82, 196 }, { 177, 282, 74, 26 } } };
    for (const auto& c : cases)
    {
        Rectangle<int> sliderBounds, muteBounds;
        // The factory returns the control and writes its rectangle into the second argument; the
        // test takes ownership of the control and deletes it.
        std::unique_ptr<Slider> slider (createLevelSlider (c.index, sliderBounds));
        std::unique_ptr<ToggleButton> mute (createMuteButton (c.index, muteBounds));
        EXPECT_EQ (sliderBounds, c.slider);
        EXPECT_EQ (muteBounds, c.mute);
        EXPECT_EQ (slider->getName(), "slider" + String (c.index));
        EXPECT_EQ (mute->getButtonText(), "Mute" + String (c.index));
        EXPECT_EQ (slider->getSliderStyle(), Slider::LinearVertical);
        EXPECT_EQ (slider->getMaximum(), 100.0);
        EXPECT_EQ (slider->getInterval(), 1.0);
    }
}

TEST (SkinLayout, LogoAreaEdges)
{
    struct Case { int x, y; bool inside; };
    // The area covers x from 0 to 279 and y from 0 to 42: the far edges 280 and 43 are already
    // outside, as are negative coordinates.
    const Case cases[] = { { 0, 0, true }, { 279, 42, true }, { 280, 0, false }, { 0, 43, false },
                           { 140, 20, true }, { -1, 10, false }, { 10, -1, false } };
    for (const auto& c : cases)
        EXPECT_EQ (isInLogoArea (c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST (SkinTexts, FixedTexts)
{
    EXPECT_EQ (fullProductName, "Corvane TESSARIL");
    EXPECT_EQ (productName, "TESSARIL");
    EXPECT_EQ (usbVendorIdText, "0x4446");
    EXPECT_EQ (usbProductIdText, "0x0001");
    // Only the path and query are fixed here; the host may change without failing the test.
    EXPECT_TRUE (downloadsUrl.endsWith ("/downloads.php?cat=68"));

    StringArray lines;
    lines.addTokens (inputLevelHelpTextXP, "\n", "");
    // Eight lines mean seven line breaks. The ASSERT also guards the indexing below, which would
    // otherwise compare against empty strings.
    ASSERT_EQ (lines.size(), 8);
    EXPECT_EQ (lines[3], "icon in the sytem tray and");
    EXPECT_EQ (lines[4], "choose 'Show Playback Devices'.");
    // The comparison is exact, so the blank at the end of this line counts.
    EXPECT_EQ (lines[5], "In [Options > Properties], choose ");
    EXPECT_EQ (lines[7], "as 'Recording' and click OK.");
    EXPECT_TRUE (outputLevelHelpTextXP.endsWith ("\nas 'Playback' and click OK."));

    // addTokens appends, so without this the old eight lines would stay in front and shift every
    // index.
    lines.clear();
    lines.addTokens (outputLevelHelpText, "\n", "");
    ASSERT_EQ (lines.size(), 7);
    EXPECT_EQ (lines[0], "Unable to control Output Level.");
    EXPECT_EQ (lines[4], "audio devices > Playback],");
    // The constant is a template: its %s is still unfilled at this point and has to survive any
    // edit of the text.
    EXPECT_EQ (lines[5], "select %s");
    EXPECT_TRUE (inputLevelHelpText.contains ("audio devices > Recording],\nselect %s\n"));
    EXPECT_FALSE (inputLevelHelpText.endsWith ("\n"));
}

} // namespace
