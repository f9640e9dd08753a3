/*
 * Maps two booleans to two steps: raise follows nativeWindowShown alone, showAndFocus needs both.
 */
#include "framework_adaptations/window_front.h"

namespace tessaril {

BringToFrontSteps bringToFrontSteps (bool nativeWindowShown, bool makeActive) noexcept
{
    if (! nativeWindowShown)
        return { false, false };

    return { makeActive, true };
}

} // namespace tessaril
