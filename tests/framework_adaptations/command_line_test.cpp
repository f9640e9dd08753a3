/*
 * Checks how the process command line is split into arguments, using a simulated Windows whose
 * command line and API failures the tests set. The simulated state is shared by the whole process,
 * so each test resets it at the end. Expected values are built from UTF-8 and compared as whole
 * lists, so an argument dropped or trimmed shows up.
 */
#include "framework_adaptations/application.h"
#include "framework_adaptations/wide_text.h"

#include "platform/winapi.h"
#include "sim/machine.h"
#include "sim/process.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase
{
    const char* commandLine;
    std::vector<const char*> expected;
};

class CommandLineArguments : public ::testing::TestWithParam<SplitCase>
{
protected:
    void TearDown() override { sim::reset(); }
};

TEST_P (CommandLineArguments, SplitsAsWindowsDoesWithoutTrimmingOrDropping)
{
    sim::setCommandLine (GetParam().commandLine);
    const auto arguments = tessaril::getProcessArgumentList();
    juce::StringArray expected;
    for (auto* e : GetParam().expected)
        expected.add (juce::String::fromUTF8 (e));
    EXPECT_EQ (arguments, expected) << arguments.joinIntoString ("|");
}

// Backslashes are special only before a quote. In the sixth case three of them and a quote give
// one backslash and a literal quote, c\d stays as it is, and the two before the closing quote give
// one.
INSTANTIATE_TEST_SUITE_P (Table, CommandLineArguments, ::testing::Values (
    SplitCase { "TESSARIL.exe", { "TESSARIL.exe" } },
    SplitCase { "\"C:\\Program Files\\Corvane\\TESSARIL.exe\" -m", { "C:\\Program Files\\Corvane\\TESSARIL.exe", "-m" } },
    SplitCase { "t.exe \"  -m  \"", { "t.exe", "  -m  " } },
    SplitCase { "t.exe \"a b\"   c", { "t.exe", "a b", "c" } },
    SplitCase { "t.exe \"\" -M", { "t.exe", "", "-M" } },
    SplitCase { "t.exe a\\\\\\\"b c\\d \"e\\\\\"", { "t.exe", "a\\\"b", "c\\d", "e\\" } },
    SplitCase { "t.exe \"say \"\"hi\"\"\"", { "t.exe", "say \"hi\"" } },
    SplitCase { "t.exe \xc3\xa9t\xc3\xa9", { "t.exe", "\xc3\xa9t\xc3\xa9" } }));

TEST (CommandLineArgumentsFailure, SplitFailureGivesAnEmptyList)
{
    sim::setCommandLine ("t.exe -m");
    sim::injectFailure ("CommandLineToArgvW", ERROR_NOT_ENOUGH_MEMORY);
    // The injected failure is used up by this call, so the next one splits normally into two
    // arguments.
    EXPECT_TRUE (tessaril::getProcessArgumentList().isEmpty());
    EXPECT_EQ (tessaril::getProcessArgumentList().size(), 2);
    sim::reset();
}

TEST (CommandLineArgumentsQuoting, QuotingRoundTripsThroughTheSplit)
{
    // Covers what quoting can get wrong: an empty argument, outer spaces, an inner quote, a
    // trailing backslash, and backslashes before a quote.
    const std::vector<std::u16string> arguments { u"C:\\x y\\t.exe", u"", u" -m ", u"a\"b", u"c\\", u"d\\\\\"e" };
    const auto line = sim::quoteCommandLine (arguments);
    sim::setCommandLine (tessaril::stringFromWide (line.c_str()).toStdString());
    const auto split = tessaril::getProcessArgumentList();
    // Stops here on a wrong count, since the loop indexes split by the original positions.
    ASSERT_EQ (split.size(), (int) arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ (split[(int) i], tessaril::stringFromWide (arguments[i].c_str()));
    sim::reset();
}

} // namespace
