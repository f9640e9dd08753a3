// A small application for the two-process start-up test. Settings come from
// the environment: TESSARIL_TEST_APP_NAME (application and lock name),
// TESSARIL_TEST_REPORT (a folder; each process writes its own file there),
// TESSARIL_TEST_MULTI=1 (more than one instance allowed) and
// TESSARIL_TEST_QUIT_AFTER (ms after initialise; otherwise it quits when
// another instance's arguments arrive, or after 30 s).
#include "framework_adaptations/application.h"

namespace {

juce::String env (const char* name)
{
    return juce::SystemStats::getEnvironmentVariable (name, {});
}

class SingleInstanceTestApp : public tessaril::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return env ("TESSARIL_TEST_APP_NAME"); }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override          { return env ("TESSARIL_TEST_MULTI") == "1"; }

    void initialise (const juce::StringArray& arguments) override
    {
        report ("initialise " + arguments.joinIntoString ("|"));
        const int quitAfter = env ("TESSARIL_TEST_QUIT_AFTER").getIntValue();
        quitTimer.startTimer (quitAfter > 0 ? quitAfter : 30000);
    }

    void anotherInstanceStarted (const juce::String& commandLine) override
    {
        report ("another " + commandLine);
        quit();
    }

    void shutdown() override { report ("shutdown"); }

private:
    struct QuitTimer : juce::Timer
    {
        void timerCallback() override { stopTimer(); quit(); }
    } quitTimer;

    static void report (const juce::String& line)
    {
        static const juce::String fileName = juce::Uuid().toString() + ".txt";   // one file per process
        juce::File (env ("TESSARIL_TEST_REPORT")).getChildFile (fileName).appendText (line + "\n");
    }
};

} // namespace

int main (int, char**)
{
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return new SingleInstanceTestApp(); };
    return tessaril::JUCEApplication::main (tessaril::getProcessArgumentList());
}
