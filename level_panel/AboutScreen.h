// The About overlay: version, and three links opened in the default browser.
#pragma once

#include "JuceIncludes.h"

#include <functional>

namespace volume_panel
{

class AboutScreen : public juce::Component,
                    public juce::Button::Listener
{
public:
    explicit AboutScreen (const juce::String& updateAddress);
    ~AboutScreen() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    void showOver (juce::Component* parent);

    juce::ImageButton* getForumButton() const { return forumButton; }
    juce::ImageButton* getWebButton() const { return webButton; }
    juce::ImageButton* getUpdateButton() const { return updateButton; }
    juce::Label* getVersionLabel() const { return versionLabel; }

    // Opens an address in the default browser; replaceable so a test can
    // see what would be opened without starting a browser.
    static std::function<void (const juce::URL&)> openInBrowser;

private:
    void addLinkButton (juce::Image& image, const juce::Image& source, const char* name,
                        juce::ImageButton*& button);

    juce::Image backgroundImage;
    juce::URL forumUrl;
    juce::URL webUrl;
    juce::URL updateUrl;
    juce::Image forumImage, webImage, updateImage;
    juce::ImageButton* forumButton = nullptr;
    juce::ImageButton* webButton = nullptr;
    juce::ImageButton* updateButton = nullptr;
    juce::Label* versionLabel = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutScreen)
};

juce::Point<float> getComponentCentre (juce::Component* c);

} // namespace volume_panel
