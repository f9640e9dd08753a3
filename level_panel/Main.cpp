// TESSARIL, the level panel: the program entry.
#include "VolumeApplication.h"

#if TESSARIL_JUCE_ARGUMENT_LIST
#if JUCE_WINDOWS
int __stdcall WinMain (struct HINSTANCE__*, struct HINSTANCE__*, char*, int)
#else
int main (int, char**)
#endif
{
    juce::JUCEApplicationBase::createInstance = &volume_panel::createApplicationInstance;
    return juce::JUCEApplication::main (juce::getCommandLineArguments());
}
#else
juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return volume_panel::createApplicationInstance(); }
JUCE_MAIN_FUNCTION_DEFINITION
#endif
