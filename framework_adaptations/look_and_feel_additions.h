// Look-and-feel additions, as members of the framework's LookAndFeel
// (declared in our patched JUCE headers, defined in
// look_and_feel_additions.cpp):
//   LookAndFeel_V2::createComboBoxTextBox (and so every look-and-feel built
//       on it) gives an empty Label named "ComboBox Label";
//   virtual TextButton* LookAndFeel::createFileBrowserRefreshButton();
//       a new TextButton named (and labelled) "Refresh", no tooltip;
//   virtual LookAndFeel* LookAndFeel::createCopy();
//       a new base look-and-feel (LookAndFeel_V4, the framework's default)
//       whose colour table holds this one's colours in place of its own.
// The caller owns every object these return.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
