/*
 * Runs the panel's life cycle: it reads the start-up option, installs the look-and-feel, builds
 * the window with its content and tray icon, and deletes the window before the look-and-feel at
 * shutdown. After start-up, showing and hiding goes through VolumeSystemTray::setWindowShown,
 * which Escape, the close button, a tray click and a second start all reach. The window's
 * visibilityChanged then starts or stops the panel's polling timer. startVisible must be set
 * before the window is built, because the tray icon copies it.
 */
#include "VolumeApplication.h"

#include "MainWindowAccess.h"
#include "VolumeSkinLookAndFeel.h"

using namespace juce;

namespace volume_panel
{

bool startVisible = true;
const String applicationVersionText ("1.0.5");

bool scanStartVisible (const StringArray& arguments)
{
    for (const auto& argument : arguments)
    {
        // An empty argument ends the scan, so { "", "-m" } still starts the window shown.
        if (argument.isEmpty())
            break;
        if (argument == "-m")
            return false;
        if (argument == "-M")
            return true;
    }
    return true;
}

// ---------------------------------------------------------------- application

JUCEApplicationBase* createApplicationInstance()
{
    return new VolumeApplication();
}

VolumeApplication::~VolumeApplication() = default;

void VolumeApplication::initialise (const StringArray& arguments)
{
    startVisible = scanStartVisible (arguments);

    // The look-and-feel comes first: its constructor decodes the background image and sets
    // panelWidth and panelHeight, which are 0 until then and which the window is sized from.
    lookAndFeel = new VolumeSkinLookAndFeel();
    LookAndFeel::setDefaultLookAndFeel (lookAndFeel);

    window = new VolumePanelWindow (productName, getApplicationName());
    window->setSize (panelWidth, panelHeight);
    window->centreAroundComponent (nullptr, panelWidth, panelHeight);
    window->setResizable (false, false);

    window->setVisible (startVisible);
    if (auto* peer = mainPeer())
    {
        peer->setVisible (startVisible);
        peer->toFront (true);
    }
}

void VolumeApplication::shutdown()
{
    // On a second start the framework calls this without initialise.
    delete window;
    window = nullptr;
    // Goes after the window, whose components draw with it for as long as they exist.
    delete lookAndFeel;
    lookAndFeel = nullptr;
}

const String VolumeApplication::getApplicationName()
{
    // This text is also the tray tooltip and part of the single-instance lock name, so changing it
    // affects both.
    return productName + " Volume Panel";
}

const String VolumeApplication::getApplicationVersion()
{
    return applicationVersionText;
}

bool VolumeApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void VolumeApplication::anotherInstanceStarted (const String&)
{
    // The window exists only between initialise and shutdown. Going through setShown keeps the
    // tray icon's own record of the visibility in step.
    if (window != nullptr)
        window->setShown (true);
}

// ---------------------------------------------------------------- content

MainComponent::MainComponent()
    : Component ("MainComponent")
{
    panel = new VolumePanel();
    addAndMakeVisible (panel);
}

MainComponent::~MainComponent()
{
    // Deletes the panel, which is a child of this component.
    deleteAllChildren();
    panel = nullptr;
}

void MainComponent::resized()
{
    panel->setBounds (0, 0, getWidth(), getHeight());
}

void MainComponent::startPolling() { panel->startPolling(); }
void MainComponent::stopPolling() { panel->stopPolling(); }

// ---------------------------------------------------------------- window

static_assert (VolumePanelWindow::styleFlags
               == (ComponentPeer::windowHasTitleBar | ComponentPeer::windowHasCloseButton
                   | ComponentPeer::windowHasDropShadow));

VolumePanelWindow::VolumePanelWindow (const String& title, const String& trayTooltip)
    : DocumentWindow (title, Colours::darkgrey.darker (0.4f), DocumentWindow::closeButton, true)
{
    registerMainWindow (*this);

    mainComponent = new MainComponent();
    // Sized before the hand-over below, because the window then fits itself to its content. From
    // there on the window owns the content, so the destructor deletes only the tray icon.
    mainComponent->setBounds (0, 0, panelWidth, panelHeight);

    setUsingNativeTitleBar (true);
    setDropShadowEnabled (true);
    setContentOwned (mainComponent, true);

    systemTray = new VolumeSystemTray (this, trayTooltip);

    Component::addToDesktop (getDesktopWindowStyleFlags(), nullptr);
}

VolumePanelWindow::~VolumePanelWindow()
{
    delete systemTray;
    systemTray = nullptr;
}

void VolumePanelWindow::visibilityChanged()
{
    // The content does not exist yet during the first part of the constructor.
    if (mainComponent == nullptr)
        return;
    if (isVisible())
        mainComponent->startPolling();
    else
        mainComponent->stopPolling();
}

bool VolumePanelWindow::keyPressed (const KeyPress& key)
{
    // Escape without modifier keys acts like the close button; a mouse button held at the same
    // time does not count as a modifier.
    if (key.getKeyCode() == KeyPress::escapeKey && key.getModifiers().withoutMouseButtons() == ModifierKeys())
    {
        closeButtonPressed();
        return true;
    }
    return false;
}

int VolumePanelWindow::getDesktopWindowStyleFlags() const
{
    // Gives 0x188 while hidden, as during construction, and 0x189 once visible.
    return styleFlags | (isVisible() ? ComponentPeer::windowAppearsOnTaskbar : 0);
}

void VolumePanelWindow::closeButtonPressed()
{
    // Closing does not end the program: it hides the window, and the tray icon can bring it back.
    if (systemTray != nullptr)
        systemTray->toggleWindow();
}

// The framework's top-level window re-applies its drop shadow, and with it
// the window's style flags, on every hierarchy change, which includes every
// show and hide. The window's style is settled while it is built hidden; a
// restyle after showing would give it the taskbar flag (0x1).
void VolumePanelWindow::parentHierarchyChanged()
{
}

void VolumePanelWindow::setShown (bool show)
{
    if (systemTray != nullptr)
        systemTray->setWindowShown (show);
}

// ---------------------------------------------------------------- tray icon

VolumeSystemTray::VolumeSystemTray (VolumePanelWindow* w, const String& tooltip)
    : windowShown (startVisible), window (w)
{
    // windowShown starts as a copy of startVisible, so after a start with "-m" the first toggle
    // shows the window rather than hiding it.
    const Image icon = decodeEmbeddedImage (skin_data::trayIcon);
    setIconImage (icon, icon);
    setIconTooltip (tooltip);
}

VolumeSystemTray::~VolumeSystemTray() = default;

void VolumeSystemTray::setWindowShown (bool show)
{
    if (auto* peer = mainPeer())
        peer->setVisible (show);
    // This triggers the window's visibilityChanged, which starts or stops the polling.
    window->setVisible (show);
    if (show)
        if (auto* peer = mainPeer())
            peer->toFront (true);
    windowShown = show;
}

void VolumeSystemTray::toggleWindow()
{
    setWindowShown (! windowShown);
}

void VolumeSystemTray::mouseUp (const MouseEvent& e)
{
    if (e.mods.isRightButtonDown())
    {
        menu.clear();
        menu.addItem (quitItemId, "Quit", true, false);
        // show() blocks until the menu closes and returns 0 when it is dismissed, so an item id
        // must not be 0.
        if (menu.show() == quitItemId)
            if (auto* app = JUCEApplication::getInstance())
                app->systemRequestedQuit();
        return;
    }
    // Any other button shows the window and brings it to the front; it never hides it.
    setWindowShown (true);
}

} // namespace volume_panel
