// Windows' wide text (UTF-16: WCHAR is wchar_t on Windows, char16_t in the
// stand-in) as the framework's String. The one conversion the level panel
// and its framework layer use for names, paths and arguments from Windows.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <limits>

namespace tessaril {

// The text up to its terminator, or up to maxUnits UTF-16 code units when no
// terminator comes first (a fixed field that may be full). Null gives the
// empty string.
template <typename WideChar>
juce::String stringFromWide (const WideChar* text, std::size_t maxUnits = std::numeric_limits<std::size_t>::max())
{
    static_assert (sizeof (WideChar) == 2, "Windows' wide characters are UTF-16 code units");

    if (text == nullptr)
        return {};

    std::size_t length = 0;
    while (length < maxUnits && text[length] != 0)
        ++length;

    using Unit = juce::CharPointer_UTF16::CharType;
    const auto* start = reinterpret_cast<const Unit*> (text);
    return juce::String (juce::CharPointer_UTF16 (start), juce::CharPointer_UTF16 (start + length));
}

} // namespace tessaril
