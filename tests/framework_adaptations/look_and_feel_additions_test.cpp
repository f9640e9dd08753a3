// Look-and-feel additions: combo-box label, refresh button, copies.
#include "framework_adaptations/look_and_feel_additions.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace juce;

struct LookAndFeelAdditions : ::testing::Test
{
    ScopedJuceInitialiser_GUI gui;
};

// A derived look-and-feel, as the level panel's skin is, with colours of its
// own: the light scheme, where a plain LookAndFeel_V4 has the dark one.
struct SkinLike : LookAndFeel_V4
{
    SkinLike() : LookAndFeel_V4 (LookAndFeel_V4::getLightColourScheme()) {}
};

TEST_F (LookAndFeelAdditions, ComboBoxLabelIsFoundByItsName)
{
    SkinLike skin;
    ComboBox box;
    box.setLookAndFeel (&skin);

    std::unique_ptr<Label> label (skin.createComboBoxTextBox (box));
    ASSERT_NE (label, nullptr);
    EXPECT_EQ (label->getName(), "ComboBox Label");
    EXPECT_TRUE (label->getText().isEmpty());

    // The combo box's own text box is made the same way.
    bool found = false;
    for (auto* child : box.getChildren())
        found = found || child->getName() == "ComboBox Label";
    EXPECT_TRUE (found);
    box.setLookAndFeel (nullptr);
}

TEST_F (LookAndFeelAdditions, RefreshButton)
{
    SkinLike skin;
    std::unique_ptr<TextButton> button (skin.createFileBrowserRefreshButton());
    ASSERT_NE (button, nullptr);
    EXPECT_EQ (button->getName(), "Refresh");
    EXPECT_EQ (button->getButtonText(), "Refresh");
    EXPECT_TRUE (button->getTooltip().isEmpty());
}

TEST_F (LookAndFeelAdditions, CopyIsABaseLookAndFeelWithTheSourceColours)
{
    SkinLike source;
    const int changedIds[] = { Label::textColourId, Slider::thumbColourId, TextButton::buttonColourId };
    source.setColour (Label::textColourId, Colours::white);
    source.setColour (Slider::thumbColourId, Colour (0xff123456));
    source.setColour (TextButton::buttonColourId, Colour (0x80abcdef));
    source.setColour (0x7ffff001, Colours::hotpink);   // an id the base does not know

    std::unique_ptr<LookAndFeel> copy (source.createCopy());
    ASSERT_NE (copy, nullptr);
    EXPECT_EQ (dynamic_cast<SkinLike*> (copy.get()), nullptr) << "the copy is of the base class";
    EXPECT_NE (dynamic_cast<LookAndFeel_V4*> (copy.get()), nullptr);

    for (auto id : changedIds)
        EXPECT_EQ (copy->findColour (id), source.findColour (id)) << id;
    EXPECT_EQ (copy->findColour (0x7ffff001), Colours::hotpink);

    // Every id the source holds answers the same in the copy, also those the
    // source did not set one by one (its scheme's colours, not a plain base's).
    const LookAndFeel_V4 plainBase;
    for (int id : { (int) ComboBox::backgroundColourId, (int) PopupMenu::backgroundColourId, (int) TextEditor::textColourId,
                    (int) ResizableWindow::backgroundColourId })
    {
        ASSERT_NE (source.findColour (id), plainBase.findColour (id)) << id << ": the source's own colour";
        EXPECT_EQ (copy->findColour (id), source.findColour (id)) << id;
    }

    // A copy is independent of its source.
    source.setColour (Label::textColourId, Colours::black);
    EXPECT_EQ (copy->findColour (Label::textColourId), Colours::white);
}

} // namespace
