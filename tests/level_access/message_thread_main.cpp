// Test main for programs that need the framework's message thread: the
// thread running the tests is the message thread, with COM initialised on
// it as the framework does on Windows.
#include "platform/winapi.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        result = RUN_ALL_TESTS();
    }
    CoUninitialize();
    return result;
}
