// Two real processes of a small application start together: exactly one
// takes the single-instance lock and runs; the other hands its arguments to
// the first, shuts down without initialising and exits with code 0.
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void setEnv (const char* name, const juce::String& value)
{
#ifdef _WIN32
    static juce::StringArray keep;   // _putenv keeps the pointer it is given
    keep.add (juce::String (name) + "=" + value);
    _putenv (keep[keep.size() - 1].toRawUTF8());
#else
    setenv (name, value.toRawUTF8(), 1);
#endif
}

class SingleInstance : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("tessaril-single-instance-" + juce::Uuid().toString());
        ASSERT_TRUE (folder.createDirectory());
        // A name of its own, so that other programs' locks never meet this test's.
        appName = "TESSARIL Volume Panel " + juce::Uuid().toString().substring (0, 8);
        setEnv ("TESSARIL_TEST_APP_NAME", appName);
        setEnv ("TESSARIL_TEST_REPORT", folder.getFullPathName());
        setEnv ("TESSARIL_TEST_MULTI", "0");
        setEnv ("TESSARIL_TEST_QUIT_AFTER", "0");
    }
    void TearDown() override { folder.deleteRecursively(); }

    static juce::File app()
    {
        auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        return self.getSiblingFile ("fa_single_instance_app" + self.getFileExtension());
    }

    // Starts two instances together and returns each one's report.
    juce::StringArray runTwo (const juce::StringArray& arguments)
    {
        juce::StringArray command (app().getFullPathName());
        command.addArray (arguments);
        juce::ChildProcess first, second;
        EXPECT_TRUE (first.start (command, 0));
        EXPECT_TRUE (second.start (command, 0));
        EXPECT_TRUE (first.waitForProcessToFinish (60000));
        EXPECT_TRUE (second.waitForProcessToFinish (60000));
        EXPECT_EQ (first.getExitCode(), 0u);
        EXPECT_EQ (second.getExitCode(), 0u);

        juce::StringArray reports;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*.txt"))
            reports.add (f.loadFileAsString().replace ("\r\n", "\n").trimEnd());
        reports.sort (false);
        return reports;
    }

    juce::File folder;
    juce::String appName;
};

TEST_F (SingleInstance, ExactlyOneRunsAndTheOtherHandsOverItsArguments)
{
    const auto reports = runTwo ({ "  -M ", "two words", "x" });
    ASSERT_EQ (reports.size(), 2) << reports.joinIntoString ("\n--\n");
    // Sorted: "initialise..." before "shutdown".
    EXPECT_EQ (reports[0], "initialise -M|two words|x\nanother -M two words x\nshutdown");
    EXPECT_EQ (reports[1], "shutdown") << "the second start shuts down without initialising";
}

TEST_F (SingleInstance, OnlyTheProgramPathSendsTheNameAndSlash)
{
    const auto reports = runTwo ({});
    ASSERT_EQ (reports.size(), 2) << reports.joinIntoString ("\n--\n");
    EXPECT_EQ (reports[0], "initialise \nanother \nshutdown");
    EXPECT_EQ (reports[1], "shutdown");
}

TEST_F (SingleInstance, MoreThanOneInstanceAllowedTakesNoLockAndSendsNothing)
{
    setEnv ("TESSARIL_TEST_MULTI", "1");
    setEnv ("TESSARIL_TEST_QUIT_AFTER", "1500");
    const auto reports = runTwo ({ "-m" });
    ASSERT_EQ (reports.size(), 2);
    EXPECT_EQ (reports[0], "initialise -m\nshutdown");
    EXPECT_EQ (reports[1], "initialise -m\nshutdown");
}

#ifndef _WIN32
// The host's command line is rebuilt from the process arguments: empty
// entries, quotes and trailing backslashes reach the program unchanged.
TEST_F (SingleInstance, ArgumentsArriveAsTheyWereGiven)
{
    setEnv ("TESSARIL_TEST_MULTI", "1");
    setEnv ("TESSARIL_TEST_QUIT_AFTER", "500");
    // juce::ChildProcess drops empty arguments, so the program is started directly.
    const std::string path = app().getFullPathName().toStdString();
    std::vector<std::string> arguments { path, "", "-m", "a\"b", "c\\" };
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    pid_t pid = 0;
    ASSERT_EQ (posix_spawn (&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ (waitpid (pid, &status, 0), pid);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

    const auto reports = folder.findChildFiles (juce::File::findFiles, false, "*.txt");
    ASSERT_EQ (reports.size(), 1);
    EXPECT_EQ (reports[0].loadFileAsString().replace ("\r\n", "\n").trimEnd(), "initialise |-m|a\"b|c\\\nshutdown");
}
#endif

} // namespace
