/*
 * Runs an application from its argument list to its exit code and lets a second start pass its
 * arguments to the first. The application object is created in main, then initialiseApp tries the
 * named lock: the holder initialises and begins listening for broadcasts, while a later start
 * broadcasts its arguments and quits. Lock and listener belong to the application object, which
 * the free functions reach through getInstance.
 */
#include "framework_adaptations/application.h"

namespace tessaril {

const char* const appLockPrefix = "corvaneAppLock_";

//==============================================================================
// Hands broadcasts of the form "<application name>/<arguments>" to the
// application's anotherInstanceStarted, on the message thread.
class JUCEApplication::AppBroadcastCallback : public juce::ActionListener
{
public:
    AppBroadcastCallback()   { juce::MessageManager::getInstance()->registerBroadcastListener (this); }
    ~AppBroadcastCallback() override
    {
        // Must not create a new message manager just to deregister when the old one is already
        // gone.
        if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
            manager->deregisterBroadcastListener (this);
    }

    void actionListenerCallback (const juce::String& message) override
    {
        if (auto* app = JUCEApplication::getInstance())
        {
            // The prefix filters out messages meant for others: for an application named Panel,
            // "Panel/a b" is passed on as "a b" and "Other/a b" is ignored.
            const auto prefix = app->getApplicationName() + "/";
            if (message.startsWith (prefix))
                app->anotherInstanceStarted (message.substring (prefix.length()));
        }
    }
};

//==============================================================================
JUCEApplication::JUCEApplication() = default;

JUCEApplication::~JUCEApplication()
{
    if (appLock != nullptr)
    {
        appLock->exit();
        appLock.reset();
    }
    broadcastListener.reset();
}

JUCEApplication* JUCEApplication::getInstance() noexcept
{
    return dynamic_cast<JUCEApplication*> (juce::JUCEApplicationBase::getInstance());
}

juce::String JUCEApplication::buildSecondInstanceMessage()
{
    return getApplicationName() + "/" + commandLineParameters.joinIntoString (" ");
}

bool JUCEApplication::initialiseApp (const juce::StringArray& arguments)
{
    commandLineParameters = arguments;
    commandLineParameters.remove (0);
    commandLineParameters.trim();

    if (! moreThanOneInstanceAllowed())
    {
        auto* lock = createAppLock();

        // A timeout of 0 tries the lock once without waiting, so a second start is not held up.
        if (! lock->enter (0))
        {
            // Deletes the object that lock points to, so lock must not be used from here on;
            // releaseAppLock below then finds nothing to exit.
            appLock.reset();
            juce::MessageManager::broadcastMessage (buildSecondInstanceMessage());
            releaseAppLock();
            shutdown();
            return false;
        }
    }

    initialise (commandLineParameters);

    // Registered only once initialise has returned, so that anotherInstanceStarted is not called
    // on a half-initialised application.
    broadcastListener = std::make_unique<AppBroadcastCallback>();
    stillInitialising = false;
    return true;
}

int JUCEApplication::main (const juce::StringArray& arguments)
{
    // Declared first so that it runs last, also when an exception passes:
    // the application object goes before the GUI layer.
    struct GuiLayer
    {
        GuiLayer()  { juce::initialiseJuce_GUI(); }
        ~GuiLayer() { juce::shutdownJuce_GUI(); }
    } guiLayer;

    std::unique_ptr<juce::JUCEApplicationBase> created (juce::JUCEApplicationBase::createInstance != nullptr
                                                            ? juce::JUCEApplicationBase::createInstance()
                                                            : nullptr);
    auto* app = dynamic_cast<JUCEApplication*> (created.get());
    if (app == nullptr)
        return 1;   // no factory, or not an application of this kind

    // On this path initialiseApp has already called shutdown, so main must not call it again.
    if (! app->initialiseApp (arguments))
        return 0;

    juce::MessageManager::getInstance()->runDispatchLoop();

    // Goes before shutdown, so that no late broadcast reaches an application being taken down. The
    // return value is read before the object is deleted.
    app->broadcastListener.reset();
    app->shutdown();
    const int result = app->getApplicationReturnValue();
    created.reset();
    return result;
}

//==============================================================================
juce::InterProcessLock* createAppLock()
{
    auto* app = JUCEApplication::getInstance();
    if (app == nullptr)
        return nullptr;

    app->appLock = std::make_unique<juce::InterProcessLock> (appLockPrefix + app->getApplicationName());
    // The application keeps ownership; the pointer is valid only until appLock is reset or
    // replaced.
    return app->appLock.get();
}

void releaseAppLock()
{
    auto* app = JUCEApplication::getInstance();
    if (app == nullptr || app->appLock == nullptr)
        return;

    app->appLock->exit();
    app->appLock.reset();
}

} // namespace tessaril
