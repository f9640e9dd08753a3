// Level access to the audio interface: the input and output level (0.0 to
// 1.0) and mute state, through the Core Audio endpoint back-end on Windows
// Vista and later or the WinMM mixer back-end elsewhere. Listeners added with
// addChangeListener hear, on the message thread, that a level or mute state
// changed somewhere.
#pragma once

#include <juce_events/juce_events.h>

namespace volume {

class Traverser : public juce::ChangeBroadcaster {
public:
    // The back-end. isInput true: the recording direction; false: playback.
    struct Impl {
        virtual ~Impl() = default;
        // The level controls of the direction can be reached now.
        virtual bool isAvailable(bool isInput) = 0;
        // Sets level and mute of the direction; true on success.
        virtual bool setLevel(float level, bool mute, bool isInput) = 0;
        // Reads the level and stores the mute state; 0.0 when nothing is read.
        virtual float getLevel(bool* mute, bool isInput) = 0;
    };

    explicit Traverser(const juce::String& deviceName);
    ~Traverser() override;

    // Output is asked first, then input; true when either is available.
    bool checkAvailability(bool& inputOk, bool& outputOk);
    bool setInputLevel(float level, bool mute);
    bool setOutputLevel(float level, bool mute);
    float getInputLevel(bool* mute);
    float getOutputLevel(bool* mute);

    // Called synchronously, with this traverser as the source, when an
    // endpoint whose name contains the device name arrives. Not owned.
    juce::Array<juce::ChangeListener*> deviceListeners;

private:
    Impl* impl;   // owned; chosen once by the constructor

    JUCE_DECLARE_NON_COPYABLE(Traverser)
};

} // namespace volume
