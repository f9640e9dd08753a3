// The simulated machine's description file, its control commands, and simctl
// changing a running program's machine from outside, seen through the
// traverser.
#include "level_access/Traverser.h"
#include "level_access/UsbPresence.h"
#include "sim/machine_file.h"
#include "sim_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

// Runs the message loop in slices of 10 ms, so messages posted to this thread are delivered while
// it waits. The condition is tested before each slice and once more at the end, so one met during
// the last slice still counts. The timeout adds up slices, not measured time.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    for (int waited = 0; !done() && waited < timeoutMs; waited += 10)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    return done();
}

TEST(MachineDescription, ParsesEverySettingAndRejectsFaultyLines)
{
    sim::MachineDescription d;
    std::string error;
    // The text also covers the layout rules: comments on their own line and after a value, leading
    // blanks, an equals sign with or without spaces, and an empty line.
    ASSERT_TRUE(sim::parseMachineDescription("# a machine\n"
                                             "os = 0x4106\n"
                                             "  tessaril=unplugged   # later plugged by simctl\n"
                                             "tessaril.input.level = 0.25\n"
                                             "tessaril.output.level = 1\n"
                                             "tessaril.input.mute = on\n"
                                             "tessaril.output.mute = off\n"
                                             "tessaril.usb = in-use\n"
                                             "other-audio = no\n"
                                             "\n",
                                             &d, &error))
        << error;
    EXPECT_EQ(d.operatingSystemType, 0x4106);
    EXPECT_EQ(d.tessaril, sim::MachineDescription::Tessaril::unplugged);
    EXPECT_FLOAT_EQ(d.inputLevel, 0.25f);
    EXPECT_FLOAT_EQ(d.outputLevel, 1.0f);
    EXPECT_TRUE(d.inputMute);
    EXPECT_FALSE(d.outputMute);
    // The word in-use stands for the error that opening the USB device will give.
    EXPECT_EQ(d.usbOpenError, static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(d.otherAudio);

    const struct {
        const char* text;
        const char* error;
    } faulty[] = {
        {"os 0x4108\n", "line 1"},
        {"\nos = 0x4109\n", "line 2"},
        {"tessaril = maybe\n", "line 1"},
        {"tessaril.input.level = 1.5\n", "line 1"},
        {"tessaril.input.level = -0.1\n", "line 1"},
        {"tessaril.output.level = nan\n", "line 1"},
        {"tessaril.output.level = 0.5x\n", "line 1"},
        {"tessaril.input.mute = maybe\n", "line 1"},
        {"speakers = 3\n", "unknown setting"},
        {"tessaril.usb =\n", "line 1"},
    };
    for (auto& f : faulty) {
        sim::MachineDescription untouched;
        // A value put here by the caller must survive a failed parse, so results may be stored
        // only once the whole text is accepted.
        untouched.inputLevel = 0.125f;
        // Otherwise a message left by the previous text could satisfy the check.
        error.clear();
        EXPECT_FALSE(sim::parseMachineDescription(f.text, &untouched, &error)) << f.text;
        EXPECT_NE(error.find(f.error), std::string::npos) << f.text << " -> " << error;
        EXPECT_FLOAT_EQ(untouched.inputLevel, 0.125f) << "nothing half-read";
    }
}

TEST(MachineDescription, TheEnvironmentNamesTheFileAndTheDefaultIsOnePluggedInterface)
{
    // A variable inherited from the shell would otherwise decide which machine is loaded.
    unsetenv("TESSARIL_SIM_MACHINE");
    std::string error;
    EXPECT_TRUE(sim::loadMachineFromEnvironment(&error));
    EXPECT_TRUE(sim::tessarilPlugged());
    EXPECT_EQ(sim::operatingSystemType(), 0x4108);
    EXPECT_TRUE(isUsbDevicePresent("0x4446", "0x0001"));

    const std::string path = ::testing::TempDir() + "tessaril-machine.txt";
    {
        std::ofstream file(path);
        file << "os = 0x4106\ntessaril = unplugged\ntessaril.output.level = 0.125\n";
    }
    setenv("TESSARIL_SIM_MACHINE", path.c_str(), 1);
    EXPECT_TRUE(sim::loadMachineFromEnvironment(&error)) << error;
    EXPECT_FALSE(sim::tessarilPlugged());
    EXPECT_EQ(sim::operatingSystemType(), 0x4106);
    EXPECT_FLOAT_EQ(sim::tessarilLevel(false), 0.125f);
    EXPECT_FALSE(isUsbDevicePresent("0x4446", "0x0001"));

    {
        std::ofstream file(path);
        file << "tessaril = unplugged\nvolume = 11\n";
    }
    EXPECT_FALSE(sim::loadMachineFromEnvironment(&error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    // The valid first line said unplugged, so a plugged interface shows that nothing of the faulty
    // file was applied.
    EXPECT_TRUE(sim::tessarilPlugged()) << "a faulty file gives the default machine";

    setenv("TESSARIL_SIM_MACHINE", (path + ".missing").c_str(), 1);
    EXPECT_FALSE(sim::loadMachineFromEnvironment(&error));
    EXPECT_TRUE(sim::tessarilPlugged());
    // The environment is shared by all tests of this process, so the variable must not outlive
    // this one.
    unsetenv("TESSARIL_SIM_MACHINE");
    std::remove(path.c_str());
    // These tests do not use the SimulatedMachine fixture and have to clean up the machine
    // themselves.
    sim::flushNotifications();
    sim::reset();
}

TEST(ControlCommands, ChangeTheMachineAndRejectBadInput)
{
    // An empty description gives the default machine, whose levels and mutes appear in the status
    // line below.
    sim::applyMachineDescription({});
    EXPECT_EQ(sim::executeControlCommand("status"),
              "ok plugged=1 input=0.750 input-mute=0 output=0.500 output-mute=0 os=0x4108");
    EXPECT_EQ(sim::executeControlCommand("unplug"), "ok");
    EXPECT_FALSE(sim::tessarilPlugged());
    EXPECT_EQ(sim::executeControlCommand("plug"), "ok");
    EXPECT_EQ(sim::executeControlCommand("level out 0.25"), "ok");
    EXPECT_EQ(sim::executeControlCommand("mute in on"), "ok");
    EXPECT_EQ(sim::executeControlCommand("status"),
              "ok plugged=1 input=0.750 input-mute=1 output=0.250 output-mute=0 os=0x4108");
    EXPECT_EQ(sim::executeControlCommand("usb denied"), "ok");
    // The interface is still plugged in, but a USB device that refuses to be opened counts as not
    // present.
    EXPECT_FALSE(isUsbDevicePresent("0x4446", "0x0001"));
    EXPECT_EQ(sim::executeControlCommand("fail mixerOpen 4"), "ok");
    uint32_t code = 0;
    // The command queues a failure just as injectFailure does; taking it out here shows the code
    // that a platform call would have returned.
    EXPECT_TRUE(sim::takeFailure("mixerOpen", &code));
    EXPECT_EQ(code, 4u);

    // Covers missing arguments, levels outside 0 to 1, unknown words, numbers that do not parse,
    // and a surplus word after a valid command.
    const char* const bad[] = {"", "level", "level up 0.5", "level in 2", "level in -1", "mute out maybe",
                               "usb sometimes", "fail", "fail x y", "fail x 1 -3", "reboot", "plug now"};
    for (const char* command : bad)
        EXPECT_EQ(sim::executeControlCommand(command).rfind("error: ", 0), 0u) << command;
    // Compared with the whole status from before the bad commands, so a partly applied one would
    // show.
    EXPECT_EQ(sim::executeControlCommand("status"),
              "ok plugged=1 input=0.750 input-mute=1 output=0.250 output-mute=0 os=0x4108")
        << "bad commands change nothing";
    sim::flushNotifications();
    sim::reset();
}

// simctl run as another process against this one's control channel.
std::string simctl(const std::string& arguments, int* status)
{
    // Error output is merged into the normal output, so refusals also reach the returned text.
    std::string command = std::string(SIMCTL_PATH) + " --socket " + sim::controlSocketPath() + " " + arguments
                        + " 2>&1";
    std::string out;
    // If the process cannot be started, *status keeps the caller's value, which is why the callers
    // begin with -1.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p) != nullptr)
            out += buf;
        // Waits for simctl to end. An exit by signal has no exit code and is reported as -1.
        int rc = pclose(p);
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

TEST(ControlChannel, SimctlPlugsUnplugsAndSetsLevelsOfARunningProgram)
{
    // Set before the channel starts, and removed at the end so that later tests do not inherit it.
    setenv("TESSARIL_SIM_CONTROL", (::testing::TempDir() + "tessaril-sim-test.sock").c_str(), 1);
    sim::applyMachineDescription({});
    std::string error;
    ASSERT_TRUE(sim::startControlChannel(&error)) << error;

    {
        // The inner scope destroys the traverser before the channel is stopped and the machine is
        // reset.
        volume::Traverser traverser("Corvane TESSARIL");
        struct : juce::ChangeListener {
            void changeListenerCallback(juce::ChangeBroadcaster*) override { ++calls; }
            int calls = 0;
        } listener;
        traverser.addChangeListener(&listener);
        bool inputOk = false, outputOk = false;
        ASSERT_TRUE(traverser.checkAvailability(inputOk, outputOk));

        int status = -1;
        // This thread is blocked until simctl ends, so the channel has to answer without help from
        // the message loop.
        EXPECT_EQ(simctl("level out 0.3", &status), "ok\n");
        EXPECT_EQ(status, 0);
        // The listener is called through the message loop, so its count can only rise while the
        // loop is being run here.
        EXPECT_TRUE(pumpUntil([&] { return listener.calls > 0; })) << "the change was announced";
        bool mute = true;
        EXPECT_FLOAT_EQ(traverser.getOutputLevel(&mute), 0.3f);
        EXPECT_FALSE(mute);

        EXPECT_EQ(simctl("unplug", &status), "ok\n");
        EXPECT_FALSE(traverser.checkAvailability(inputOk, outputOk));
        EXPECT_FALSE(isUsbDevicePresent("0x4446", "0x0001"));
        EXPECT_EQ(simctl("plug", &status), "ok\n");
        EXPECT_TRUE(traverser.checkAvailability(inputOk, outputOk));

        std::string answer = simctl("level sideways 3", &status);
        // Exit code 1 means that the program was reached but refused the command; 2, further down,
        // means that no program answered.
        EXPECT_EQ(status, 1) << answer;
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
        answer = simctl("status", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(answer.rfind("ok plugged=1 ", 0), 0u) << answer;
        // The listener is declared after the traverser and is therefore destroyed first, so it
        // must be taken off the list before that.
        traverser.removeChangeListener(&listener);
    }

    sim::stopControlChannel();
    int status = -1;
    simctl("status", &status);
    EXPECT_EQ(status, 2) << "no program to reach";
    unsetenv("TESSARIL_SIM_CONTROL");
    sim::flushNotifications();
    sim::reset();
}

TEST(ControlChannel, SimctlExplainsItselfAndRefusesMissingCommands)
{
    int status = -1;
    // Help has to work with no control channel running, as is the case here.
    std::string help = simctl("--help", &status);
    EXPECT_EQ(status, 0);
    for (const char* word : {"plug", "unplug", "level in|out", "mute in|out", "TESSARIL_SIM_MACHINE", "--pid"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    std::string none = simctl("", &status);
    EXPECT_EQ(status, 2);
}

} // namespace
