// TESSARIL, the level panel: the program entry.
#include "VolumeApplication.h"

#if ! JUCE_WINDOWS
#include "platform/winapi.h"
#include "sim/machine_file.h"

#include <cstdio>

// On Linux the panel runs on the simulated machine: built from
// $TESSARIL_SIM_MACHINE (or the default of one plugged interface), and
// changed from outside through the control channel (tools/simctl).
static void startSimulatedMachine()
{
    std::string error;
    if (! sim::loadMachineFromEnvironment (&error))
        std::fprintf (stderr, "TESSARIL: simulated machine: %s (using the default)\n", error.c_str());
    if (! sim::startControlChannel (&error))
        std::fprintf (stderr, "TESSARIL: no control channel: %s\n", error.c_str());
    // On Windows the framework initialises COM on the message thread (this
    // one); the simulated machine's COM needs the same.
    CoInitializeEx (nullptr, COINIT_APARTMENTTHREADED);
}
#endif

#if JUCE_WINDOWS
extern "C" int __stdcall WinMain (struct HINSTANCE__*, struct HINSTANCE__*, char*, int)
#else
int main (int, char**)
#endif
{
#if ! JUCE_WINDOWS
    startSimulatedMachine();
#endif
    juce::JUCEApplicationBase::createInstance = &volume_panel::createApplicationInstance;
    return tessaril::JUCEApplication::main (tessaril::getProcessArgumentList());
}
