/*
 * Shows an about picture over a parent component, with up to three image links and the version
 * text. The first showOver loads the images, creates the children and then sizes the screen, which
 * lays the children out. A click on the screen or a key press only hides it, and a later showOver
 * makes the same screen visible again.
 */
#include "AboutScreen.h"

#include "VolumeApplication.h"
#include "VolumeSkinLookAndFeel.h"

using namespace juce;

namespace volume_panel
{

// Link clicks go through this replaceable function; setting it to an empty one turns opening off.
std::function<void (const URL&)> AboutScreen::openInBrowser = [] (const URL& url)
{
    url.launchInDefaultBrowser();
};

Point<float> getComponentCentre (Component* c)
{
    const auto b = c->getBounds();
    return { (float) b.getX() + (float) b.getWidth() * 0.5f, (float) b.getY() + (float) b.getHeight() * 0.5f };
}

AboutScreen::AboutScreen (const String& updateAddress)
    : Component ("AboutScreen"),
      forumUrl (forumUrlText),
      webUrl (webUrlText),
      updateUrl (updateAddress)
{
    // Keys go to the screen itself, which hides on any key; a focused link
    // button would take Return or Space as a click instead.
    setWantsKeyboardFocus (true);
}

AboutScreen::~AboutScreen()
{
    // The link buttons were created with new and added as children, so they are deleted here.
    deleteAllChildren();
}

void AboutScreen::mouseDown (const MouseEvent&)
{
    setVisible (false);
}

bool AboutScreen::keyPressed (const KeyPress&)
{
    setVisible (false);
    // Reporting the key as used keeps it from reaching the parent as well.
    return true;
}

void AboutScreen::buttonClicked (Button* button)
{
    const URL none;
    const URL* address = &none;
    // The null test matters because a link without an image has no button: a null argument would
    // otherwise equal that null member. A button that matches none leaves the empty address, which
    // is not opened.
    if (button != nullptr && button == forumButton)
        address = &forumUrl;
    else if (button != nullptr && button == webButton)
        address = &webUrl;
    else if (button != nullptr && button == updateButton)
        address = &updateUrl;

    if (address->isWellFormed() && openInBrowser)
        openInBrowser (*address);
}

void AboutScreen::paint (Graphics& g)
{
    g.setOpacity (1.0f);
    if (backgroundImage.isValid())
        g.drawImage (backgroundImage, 0, 0, getWidth(), getHeight(),
                     0, 0, backgroundImage.getWidth(), backgroundImage.getHeight());
}

void AboutScreen::resized()
{
    // The buttons overlap completely; the alpha threshold given in addLinkButton decides which one
    // takes a click.
    for (auto* button : { forumButton, webButton, updateButton })
        if (button != nullptr)
            button->setBounds (0, 0, getWidth(), getHeight());
    if (versionLabel != nullptr)
        versionLabel->setBounds (getVersionLabelBounds());
}

void AboutScreen::addLinkButton (Image& image, const Image& source, const char* name,
                                 ImageButton*& button)
{
    if (! image.isValid() && source.isValid())
        image = source;
    // Without an image no button is made and the pointer stays as it was, so resized and
    // buttonClicked test for null.
    if (! image.isValid())
        return;

    button = new ImageButton (name);
    button->setWantsKeyboardFocus (false);
    addAndMakeVisible (button);
    button->addListener (this);
    // The last argument limits clicks to pixels more than about half opaque; elsewhere they pass
    // to a button beneath or to the screen, which hides. The image is drawn at opacity 0.8, at 1.0
    // under the mouse and at 0.95 while pressed.
    button->setImages (false, false, true,
                       image, 0.8f, Colours::transparentBlack,
                       image, 1.0f, Colours::transparentBlack,
                       image, 0.95f, Colours::transparentBlack,
                       0.5f);
    button->setMouseCursor (MouseCursor::PointingHandCursor);
}

void AboutScreen::showOver (Component* parent)
{
    if (getParentComponent() != nullptr)
    {
        // The screen keeps its first parent and position; a different parent passed later is
        // ignored.
        setVisible (true);
        return;
    }

    if (! backgroundImage.isValid())
        backgroundImage = getAboutBackgroundImage();

    addLinkButton (forumImage, getForumButtonImage(), "forumButton", forumButton);
    addLinkButton (webImage, getWebButtonImage(), "cvButton", webButton);
    addLinkButton (updateImage, getUpdateButtonImage(), "updateButton", updateButton);

    if (versionLabel == nullptr)
    {
        versionLabel = new Label ("version", JUCEApplicationBase::getInstance() != nullptr
                                                 ? JUCEApplicationBase::getInstance()->getApplicationVersion()
                                                 : applicationVersionText);
        addAndMakeVisible (versionLabel);
        versionLabel->setJustificationType (Justification::centredRight);
        versionLabel->setFont (versionLabel->getFont().boldened());
    }

    const auto centre = getComponentCentre (parent);
    const auto background = getAboutBackgroundImage();
    // The change of size calls resized, so the buttons and the label must exist by now. Without a
    // background the screen is 0 by 0.
    setBounds (0, 0, background.isValid() ? background.getWidth() : 0,
               background.isValid() ? background.getHeight() : 0);
    setCentrePosition ((int) centre.x, (int) centre.y);

    parent->addAndMakeVisible (this);
    toFront (true);
    setAlwaysOnTop (true);
}

} // namespace volume_panel
