// The application object: the start-up options and shutdown without
// initialise (a second start).
#include <gtest/gtest.h>

#include "VolumeApplication.h"

using namespace juce;

namespace
{

TEST (StartOptions, FirstMatchUpToTheFirstEmptyArgumentWins)
{
    struct Case { StringArray arguments; bool visible; };
    const Case cases[] = {
        { {}, true },
        { { "-M" }, true },
        { { "-m" }, false },
        { { "-m", "-M" }, false },
        { { "-M", "-m" }, true },
        { { "other", "-m" }, false },
        { { "", "-m" }, true },
        { { "/m" }, true },
        { { "-min" }, true },
        { { "-m " }, true },   // the framework trims before; here the text is compared as given
        { { "x", "", "-m" }, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (volume_panel::scanStartVisible (c.arguments), c.visible) << c.arguments.joinIntoString ("|").toStdString();
}

// A second start calls shutdown although initialise never ran.
TEST (Application, ShutdownWithoutInitialiseDeletesNothing)
{
    volume_panel::VolumeApplication app;
    app.shutdown();
    EXPECT_EQ (app.getWindow(), nullptr);
    app.shutdown();
    EXPECT_EQ (app.getApplicationName(), "TESSARIL Volume Panel");
    EXPECT_EQ (app.getApplicationVersion(), "1.0.5");
    EXPECT_FALSE (app.moreThanOneInstanceAllowed());
}

} // namespace
