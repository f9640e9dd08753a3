/*
 * Stateless helpers that turn raw message values into plain answers; window access goes only
 * through the reader the caller passes in.
 */
#include "framework_adaptations/native_messages.h"

namespace juce
{

std::optional<int> lineScrollWheelDelta (uintptr_t wParam)
{
    if (wParam == 0)
        return -120;

    if (wParam == 1)
        return 120;

    return std::nullopt;
}

uintptr_t wheelWParamForDelta (int delta)
{
    // The int16_t and uint16_t casts stop a negative delta from sign-extending past the high word:
    // -120 becomes 0xFF88, giving 0xFF880000.
    return static_cast<uintptr_t> (static_cast<uint16_t> (static_cast<int16_t> (delta))) << 16;
}

bool isForeignCursorWindow (void* window, ClassNameReader readClassName)
{
    char16_t name[foreignCursorClassBufferSize] = {};

    if (readClassName == nullptr || readClassName (window, name, foreignCursorClassBufferSize) <= 0)
        return false;

    name[foreignCursorClassBufferSize - 1] = 0;
    return std::u16string (name) == foreignCursorWindowClass;
}

bool isAltF4 (int virtualKey, bool altHeld)
{
    return virtualKey == virtualKeyF4 && altHeld;
}

std::u16string windowClassNameForTime (int64_t currentTimeMillis)
{
    // The mask keeps the number non-negative, so no minus sign enters the name.
    const auto number = std::to_string (currentTimeMillis & 0x7fffffff);
    std::u16string name = u"CV_";
    name.append (number.begin(), number.end());
    return name;
}

} // namespace juce
