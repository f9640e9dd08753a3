// The level access layer as the panel sees it: volume::Traverser and the USB
// presence test.
#pragma once

#include "JuceIncludes.h"

#if __has_include("level_access/traverser.h")
#include "level_access/traverser.h"
#include "level_access/usb_presence.h"
#define TESSARIL_PANEL_LEVEL_ACCESS_STUB 0
#else
// The level access library is not in this tree yet: a traverser that finds
// no device, so the panel builds and shows its "unplugged" state.
#define TESSARIL_PANEL_LEVEL_ACCESS_STUB 1
namespace volume
{
class Traverser : public juce::ChangeBroadcaster
{
public:
    explicit Traverser (const juce::String&) {}
    virtual ~Traverser() = default;
    bool checkAvailability (bool& inputOk, bool& outputOk) { inputOk = outputOk = false; return false; }
    bool setInputLevel (float, bool) { return false; }
    bool setOutputLevel (float, bool) { return false; }
    float getInputLevel (bool*) { return 0.0f; }
    float getOutputLevel (bool*) { return 0.0f; }
};
} // namespace volume
inline bool isUsbDevicePresent (juce::String, juce::String) { return false; }
#endif
