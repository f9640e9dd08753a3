// The program's main-window registry as the panel uses it.
#pragma once

#include "JuceIncludes.h"

#if __has_include("framework_adaptations/main_window_registry.h")
#include "framework_adaptations/main_window_registry.h"
#define TESSARIL_PANEL_HAS_MAIN_WINDOW_REGISTRY 1
#else
#define TESSARIL_PANEL_HAS_MAIN_WINDOW_REGISTRY 0
#endif

namespace volume_panel
{
// The registered main peer, or null.
juce::ComponentPeer* mainPeer();
// Registers the window's current peer as the main peer.
void registerMainWindow (juce::TopLevelWindow& window);
} // namespace volume_panel
