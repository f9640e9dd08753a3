// Test entry for the level panel tests: the framework's GUI layer is up for
// the whole run, on this (the message) thread.
#include <gtest/gtest.h>

#include "JuceIncludes.h"
#include "VolumeSkinLookAndFeel.h"
#include "platform/winapi.h"

static juce::JUCEApplicationBase* noApplication() { return nullptr; }

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Components on the desktop under a bare X server need the framework to
    // believe it runs a standalone application.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI gui;
    // On Windows the framework initialises COM on the message thread; the
    // simulated machine's COM wants the same.
    CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED);
    const int result = RUN_ALL_TESTS();
    // The skin's global images live until the process ends; drop them here
    // so the framework's leak counters see a clean end of the test run.
    for (auto* image : { &panelBackgroundImage, &aboutBackgroundImage, &forumButtonImage, &webButtonImage,
                         &updateButtonImage, &sliderThumbImage, &sliderThumbHotImage })
        *image = juce::Image();
    juce::ImageCache::releaseUnusedImages();
    return result;
}
