/*
 * Makes new widgets and look-and-feel objects on the heap. A copy made here carries over the
 * colour table alone, not a subclass's drawing overrides.
 */
#include "framework_adaptations/look_and_feel_additions.h"

namespace juce
{

Label* createComboBoxTextLabel()
{
    return new Label ("ComboBox Label", String());
}

TextButton* LookAndFeel::createFileBrowserRefreshButton()
{
    auto* button = new TextButton ("Refresh");
    button->setTooltip (String());
    return button;
}

LookAndFeel* LookAndFeel::createCopy()
{
    auto* copy = new LookAndFeel_V4();
    copy->colours = colours;
    return copy;
}

} // namespace juce
