// The program's main-window registry as the panel uses it.
#pragma once

#include "JuceIncludes.h"

#include "framework_adaptations/main_window_registry.h"

namespace volume_panel
{
// The registered main peer, or null.
juce::ComponentPeer* mainPeer();
// Registers the window's current peer as the main peer.
void registerMainWindow (juce::TopLevelWindow& window);
} // namespace volume_panel
