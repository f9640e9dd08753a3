// Decisions the Windows peer takes on the messages it adds to the
// framework's handling: line-scroll messages as wheel turns, the foreign
// cursor window, Alt+F4 and the name of the native window class. Pure logic,
// called from the Windows peer and tested on the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace juce
{

// WM_VSCROLL / WM_HSCROLL: the wheel delta that a line-scroll code stands
// for. The whole wParam counts: exactly 0 (line up / left) gives -120,
// exactly 1 (line down / right) gives +120; anything else gives nothing.
std::optional<int> lineScrollWheelDelta (uintptr_t wParam);

// The wParam of a wheel message carrying delta in its high word, low word 0.
uintptr_t wheelWParamForDelta (int delta);

// The class of a third-party cursor window that counts as part of the window
// under it.
constexpr const char16_t* foreignCursorWindowClass = u"SynTrackCursorWindowClass";
constexpr int foreignCursorClassBufferSize = 26;   // wide characters, terminator included

// Reads a window's class name as GetClassNameW does (at most bufferSize - 1
// characters and a terminator; 0 on failure).
using ClassNameReader = int (*) (void* window, char16_t* buffer, int bufferSize);

// True when window's class name, read into a 26-character buffer, is exactly
// (case-sensitively) the foreign cursor class. A failed read never matches.
bool isForeignCursorWindow (void* window, ClassNameReader readClassName);

// Alt+F4 (virtual key 0x73 with Alt held): the key posts WM_CLOSE to the main
// window when one is registered and is consumed either way.
constexpr int virtualKeyF4 = 0x73;
bool isAltF4 (int virtualKey, bool altHeld);

// "CV_" and the decimal value of the time in milliseconds masked with
// 0x7fffffff: the name of the framework's native window class.
std::u16string windowClassNameForTime (int64_t currentTimeMillis);

} // namespace juce
