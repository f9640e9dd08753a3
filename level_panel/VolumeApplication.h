// The level panel's shell: the application object, the main window with its
// content and the tray icon through which the window is shown again.
#pragma once

#include "JuceIncludes.h"
#include "VolumePanel.h"

#include "framework_adaptations/application.h"

class VolumeSkinLookAndFeel;

namespace volume_panel
{

// Whether the window starts shown; set by the start-up options.
extern bool startVisible;

// The start-up options: the arguments up to the first empty one are read;
// the first "-m" (start hidden) or "-M" (start shown) decides, exact and
// case-sensitive; without either the window starts shown.
bool scanStartVisible (const juce::StringArray& arguments);

extern const juce::String applicationVersionText;   // "1.0.5"

class VolumePanelWindow;

// On the framework layer's application (argument list, single-instance lock
// "corvaneAppLock_" + the application name, second-start hand-over).
class VolumeApplication : public tessaril::JUCEApplication
{
public:
    VolumeApplication() = default;
    ~VolumeApplication() override;

    void initialise (const juce::StringArray& arguments) override;
    void shutdown() override;
    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;

    VolumePanelWindow* getWindow() const { return window; }

private:
    VolumePanelWindow* window = nullptr;
    VolumeSkinLookAndFeel* lookAndFeel = nullptr;

    JUCE_DECLARE_NON_COPYABLE (VolumeApplication)
};

juce::JUCEApplicationBase* createApplicationInstance();

class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;
    void resized() override;

    void startPolling();
    void stopPolling();
    VolumePanel* getPanel() const { return panel; }

private:
    VolumePanel* panel = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};

class VolumeSystemTray;

class VolumePanelWindow : public juce::DocumentWindow
{
public:
    VolumePanelWindow (const juce::String& title, const juce::String& trayTooltip);
    ~VolumePanelWindow() override;

    void visibilityChanged() override;
    bool keyPressed (const juce::KeyPress& key) override;
    int getDesktopWindowStyleFlags() const override;
    void closeButtonPressed() override;
    void parentHierarchyChanged() override;

    void setShown (bool show);

    MainComponent* getMainComponent() const { return mainComponent; }
    VolumeSystemTray* getSystemTray() const { return systemTray; }

    static constexpr int styleFlags = 0x188;   // title bar, close button, drop shadow

private:
    MainComponent* mainComponent = nullptr;
    VolumeSystemTray* systemTray = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VolumePanelWindow)
};

class VolumeSystemTray : public juce::SystemTrayIconComponent
{
public:
    VolumeSystemTray (VolumePanelWindow* window, const juce::String& tooltip);
    ~VolumeSystemTray() override;

    void mouseUp (const juce::MouseEvent& e) override;

    void setWindowShown (bool show);
    void toggleWindow();
    bool isWindowShown() const { return windowShown; }

    static constexpr int quitItemId = 2;

private:
    juce::PopupMenu menu;
    bool windowShown;
    VolumePanelWindow* window;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VolumeSystemTray)
};

} // namespace volume_panel
