/*
 * Splits the wide process command line with the shell's parser and copies each piece into a
 * framework string; a failed split gives an empty array.
 */
#include "framework_adaptations/application.h"
#include "framework_adaptations/wide_text.h"

#include "platform/winapi.h"

namespace tessaril {

juce::StringArray getProcessArgumentList()
{
    juce::StringArray arguments;

    int count = 0;
    LPWSTR* argv = CommandLineToArgvW (GetCommandLineW(), &count);
    if (argv == nullptr)
        return arguments;

    for (int i = 0; i < count; ++i)
        arguments.add (stringFromWide (argv[i]));

    LocalFree (argv);
    return arguments;
}

} // namespace tessaril
