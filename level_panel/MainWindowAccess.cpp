/*
 * Forwards the panel's main-window lookups and registration to the framework's main-window
 * registry.
 */
#include "MainWindowAccess.h"

namespace volume_panel
{
juce::ComponentPeer* mainPeer() { return juce::getMainPeer(); }
void registerMainWindow (juce::TopLevelWindow& window) { window.setAsMainWindow (true); }
} // namespace volume_panel
