// The framework modules the level panel uses.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

// The classic look-and-feel of the framework: every operation the skin does
// not draw itself (the tray menu, the help box colours) keeps its look.
using VolumeSkinLookAndFeelBase = juce::LookAndFeel_V2;
