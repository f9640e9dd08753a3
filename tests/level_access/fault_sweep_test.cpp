// The level access against a misbehaving machine: what the level panel
// does with it (a refresh, a level write in each direction, a refresh
// again), once per platform call with that call failing, through both
// back-ends. Every run must end with defined levels, give back its Core
// Audio objects, callbacks, mixer handles, device sets and handles, and not
// hang (tests/platform/fault_sweep.h).
#include "fault_sweep.h"
#include "level_access/Traverser.h"
#include "level_access/UsbPresence.h"
#include "sim/system.h"
#include "sim/tessaril.h"

#include <cmath>
#include <memory>
#include <string>

namespace {

const char* const kDevice = "Corvane TESSARIL";

void pumpFor(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

// One refresh as the level panel makes it: presence, availability, levels.
std::string refresh(volume::Traverser& t)
{
    bool present = isUsbDevicePresent("4446", "0001");
    bool inputOk = false, outputOk = false;
    t.checkAvailability(inputOk, outputOk);
    std::string outcome = std::string(present ? "usb " : "no-usb ") + (inputOk ? "in " : "") + (outputOk ? "out " : "");
    for (bool input : {true, false}) {
        if (!(input ? inputOk : outputOk))
            continue;
        bool mute = false;
        float level = input ? t.getInputLevel(&mute) : t.getOutputLevel(&mute);
        if (!(level >= 0.0f && level <= 1.0f))   // also catches a NaN
            outcome += "BAD-LEVEL ";
        outcome += std::to_string(static_cast<int>(std::lround(level * 100))) + (mute ? "m " : " ");
    }
    return outcome;
}

fault_sweep::Scenario panelScenario(const std::string& name, int osType)
{
    fault_sweep::Scenario s;
    s.name = name;
    s.prepare = [osType] {
        sim::flushNotifications();
        pumpFor(5);
        sim::reset();
        sim::setOperatingSystemType(osType);
        sim::installOtherAudioDevice();
        sim::installTessaril();
        sim::setTessarilLevel(true, 0.8f);
        sim::setTessarilLevel(false, 0.6f);
        sim::flushNotifications();
    };
    s.run = [] {
        auto t = std::make_unique<volume::Traverser>(kDevice);
        std::string outcome = "refresh: " + refresh(*t);
        bool in = t->setInputLevel(0.5f, false);
        bool out = t->setOutputLevel(0.25f, true);
        outcome += std::string("| write: ") + (in ? "in " : "") + (out ? "out " : "");
        outcome += "| refresh: " + refresh(*t);
        t.reset();
        sim::flushNotifications();
        pumpFor(5);   // no change message may reach the destroyed traverser
        return outcome;
    };
    s.cleanOutcome = [](const std::string& outcome) {
        return outcome == "refresh: usb in out 80 60 | write: in out | refresh: usb in out 50 25m ";
    };
    s.defined = [](const std::string& outcome) { return outcome.find("BAD-LEVEL") == std::string::npos; };
    // Calls that give something back or cannot fail. Unregistering a
    // callback fails only for a null or unknown one, which cannot happen
    // for a callback this back-end registered.
    s.notFailed = {"RegCloseKey",
                   "SetupDiDestroyDeviceInfoList",
                   "mixerGetNumDevs",
                   "mixerClose",
                   "IMMDeviceEnumerator::UnregisterEndpointNotificationCallback",
                   "IAudioEndpointVolume::UnregisterControlChangeNotify"};
    return s;
}

class LevelAccessFaultSweep : public ::testing::Test {
protected:
    void TearDown() override
    {
        sim::flushNotifications();
        sim::reset();
    }
};

} // namespace

TEST_F(LevelAccessFaultSweep, CoreAudioBackEnd)
{
    auto report = fault_sweep::sweep(panelScenario("Core Audio", 0x4108));
    fault_sweep::expectSeveralOutcomes(report);
}

TEST_F(LevelAccessFaultSweep, WinMmMixerBackEnd)
{
    auto report = fault_sweep::sweep(panelScenario("WinMM mixer", 0x4106));
    fault_sweep::expectSeveralOutcomes(report);
}
