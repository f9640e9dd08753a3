// The application start-up of the level panel's framework layer: the command
// line as an argument list, the single-instance lock "corvaneAppLock_" plus
// the application name, and the hand-over of a second start's arguments to
// the running instance.
//
// The program entry installs the factory in
// juce::JUCEApplicationBase::createInstance and returns
//     tessaril::JUCEApplication::main (tessaril::getProcessArgumentList());
// The framework's own start-up (and its multiple-instance handler) is not used.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tessaril {

// One entry per argument as Windows splits the process's command line, the
// program path first; nothing is trimmed or dropped. Empty when the command
// line cannot be split.
juce::StringArray getProcessArgumentList();

// Prefix of the single-instance lock's name; the application name follows.
extern const char* const appLockPrefix;

class JUCEApplication : public juce::JUCEApplication
{
public:
    JUCEApplication();
    ~JUCEApplication() override;

    // The running application object, if it is one of ours.
    static JUCEApplication* getInstance() noexcept;

    // The whole life of the application; returns the exit code.
    static int main (const juce::StringArray& arguments);

    // Receives the argument list without the program path, each entry trimmed.
    virtual void initialise (const juce::StringArray& arguments) = 0;

    // The arguments handed to initialise.
    const juce::StringArray& getCommandLineArguments() const noexcept  { return commandLineParameters; }

    // False once initialiseApp has succeeded.
    bool isStillInitialising() const noexcept                           { return stillInitialising; }

    // The second-instance message: application name, "/", arguments joined by
    // single blanks.
    juce::String buildSecondInstanceMessage();

private:
    friend juce::InterProcessLock* createAppLock();
    friend void releaseAppLock();
    class AppBroadcastCallback;

    // Called only by main; false when another instance runs and the program
    // is to quit.
    bool initialiseApp (const juce::StringArray& arguments);

    // The framework's string form is never called: start-up goes through main.
    void initialise (const juce::String&) final {}

    juce::StringArray commandLineParameters;
    std::unique_ptr<juce::InterProcessLock> appLock;
    std::unique_ptr<AppBroadcastCallback> broadcastListener;
    bool stillInitialising = true;

    JUCE_DECLARE_NON_COPYABLE (JUCEApplication)
};

// Creates the application's single-instance lock (not entered), replacing a
// different one held before; null without an application object.
juce::InterProcessLock* createAppLock();

// Exits and deletes the application's lock, if it holds one.
void releaseAppLock();

} // namespace tessaril
