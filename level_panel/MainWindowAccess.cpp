#include "MainWindowAccess.h"

namespace volume_panel
{
#if TESSARIL_PANEL_HAS_MAIN_WINDOW_REGISTRY
juce::ComponentPeer* mainPeer() { return juce::getMainPeer(); }
void registerMainWindow (juce::TopLevelWindow& window) { window.setAsMainWindow (true); }
#else
// Without the framework's registry: remember the window and use its peer.
static juce::Component::SafePointer<juce::TopLevelWindow> mainWindow;
juce::ComponentPeer* mainPeer() { return mainWindow != nullptr ? mainWindow->getPeer() : nullptr; }
void registerMainWindow (juce::TopLevelWindow& window) { mainWindow = &window; }
#endif
} // namespace volume_panel
