// Decisions of the Windows peer's added message handling.
#include "framework_adaptations/native_messages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{
using namespace juce;

TEST (LineScroll, OnlyTheWholeLineCodesBecomeWheelTurns)
{
    const struct { uintptr_t wParam; std::optional<int> delta; } cases[] = {
        { 0, -120 },                 // SB_LINEUP / SB_LINELEFT: the sign of a wheel turned towards the user
        { 1, 120 },                  // SB_LINEDOWN / SB_LINERIGHT
        { 2, std::nullopt },         // page up
        { 3, std::nullopt },         // page down
        { 4, std::nullopt },         // thumb position
        { 5, std::nullopt },         // thumb track
        { 6, std::nullopt },         // top
        { 7, std::nullopt },         // bottom
        { 8, std::nullopt },         // end scroll
        { 0x10000, std::nullopt },   // line up with a non-zero high word
        { 0x50001, std::nullopt },   // line down with a non-zero high word
    };

    for (const auto& c : cases)
        EXPECT_EQ (lineScrollWheelDelta (c.wParam), c.delta) << "wParam " << c.wParam;
}

TEST (LineScroll, WheelWParamCarriesTheDeltaInItsHighWord)
{
    EXPECT_EQ (wheelWParamForDelta (120), uintptr_t { 0x00780000 });
    EXPECT_EQ (wheelWParamForDelta (-120), uintptr_t { 0xFF880000 });
    EXPECT_EQ ((short) ((wheelWParamForDelta (-120) >> 16) & 0xffff), -120);
    EXPECT_EQ (wheelWParamForDelta (-120) & 0xffff, 0u);
}

// A window table standing in for GetClassNameW: copies at most size - 1
// characters and a terminator; an unknown window fails with 0.
std::map<int, std::u16string> windowClasses;

int readClassName (void* window, char16_t* buffer, int size)
{
    const auto it = windowClasses.find ((int) (intptr_t) window);
    if (it == windowClasses.end() || size <= 0)
        return 0;

    const auto n = std::min<size_t> (it->second.size(), (size_t) size - 1);
    it->second.copy (buffer, n);
    buffer[n] = 0;
    return (int) n;
}

TEST (ForeignCursorWindow, ClassNameReadIntoATwentySixCharacterBuffer)
{
    windowClasses = {
        { 1, u"SynTrackCursorWindowClass" },
        { 2, u"syntrackcursorwindowclass" },            // case matters
        { 3, u"SynTrackCursorWindowClas" },             // one short
        { 4, u"SynTrackCursorWindowClassExtra" },       // cut to its first 25 characters
        { 5, u"CV_12345" },
        { 6, u"" },
    };

    const struct { int window; bool foreign; } cases[] = {
        { 1, true }, { 2, false }, { 3, false }, { 4, true }, { 5, false }, { 6, false },
        { 99, false },   // no window under the point: the read fails, the name stays empty
    };

    for (const auto& c : cases)
        EXPECT_EQ (isForeignCursorWindow ((void*) (intptr_t) c.window, readClassName), c.foreign)
            << "window " << c.window;

    EXPECT_FALSE (isForeignCursorWindow ((void*) 1, nullptr));
}

TEST (AltF4, OnlyF4WithAltClosesTheMainWindow)
{
    const struct { int key; bool alt; bool closes; } cases[] = {
        { virtualKeyF4, true, true },
        { virtualKeyF4, false, false },   // F4 alone is an ordinary function key
        { 0x72, true, false },            // Alt+F3
        { 0x73 + 1, true, false },        // Alt+F5
    };

    for (const auto& c : cases)
        EXPECT_EQ (isAltF4 (c.key, c.alt), c.closes) << c.key << " alt " << c.alt;
}

TEST (WindowClassName, CvAndTheMaskedMillisecondTime)
{
    EXPECT_EQ (windowClassNameForTime (0), u"CV_0");
    EXPECT_EQ (windowClassNameForTime (1234567), u"CV_1234567");
    EXPECT_EQ (windowClassNameForTime (0x7fffffff), u"CV_2147483647");
    EXPECT_EQ (windowClassNameForTime (0x180000005LL), u"CV_5") << "only the low 31 bits count";
}

} // namespace
