#include "framework_adaptations/application.h"

#include "platform/winapi.h"

namespace tessaril {

juce::StringArray getCommandLineArguments()
{
    juce::StringArray arguments;

    int count = 0;
    LPWSTR* argv = CommandLineToArgvW (GetCommandLineW(), &count);
    if (argv == nullptr)
        return arguments;

    for (int i = 0; i < count; ++i)
    {
       #ifdef _WIN32
        arguments.add (juce::String (argv[i]));
       #else
        arguments.add (juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (argv[i]))));
       #endif
    }

    LocalFree (argv);
    return arguments;
}

} // namespace tessaril
