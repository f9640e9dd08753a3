// Windows' wide text as the framework's String.
#include "framework_adaptations/wide_text.h"

#include "platform/winapi.h"

#include <gtest/gtest.h>

namespace
{

TEST (WideText, ToTheTerminatorOrToTheEndOfAFullField)
{
    EXPECT_EQ (tessaril::stringFromWide (static_cast<const WCHAR*> (nullptr)), juce::String());

    const WCHAR terminated[] = { 'T', 'E', 'S', 0, 'X' };
    EXPECT_EQ (tessaril::stringFromWide (terminated), "TES");
    EXPECT_EQ (tessaril::stringFromWide (terminated, 2), "TE");

    // A full fixed field: no terminator within its size, nothing read beyond.
    const WCHAR full[] = { 'M', 'I', 'D', 'I' };
    EXPECT_EQ (tessaril::stringFromWide (full, 4), "MIDI");

    // Beyond ASCII: a letter of the first plane and a surrogate pair.
    const WCHAR wide[] = { 0x00e9, 't', 0xd83c, 0xdfb5, 0 };
    EXPECT_EQ (tessaril::stringFromWide (wide), juce::String::fromUTF8 ("\xc3\xa9t\xf0\x9f\x8e\xb5"));
}

} // namespace
