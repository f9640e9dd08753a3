// A fixture for the driver's user-interface side: the module attached as a
// host loads it (with its resources in the simulated machine), every
// module-wide value of the UI thread, tray, panel and COM objects back at
// its start, and values of the configuration block patched in place the way
// a patching tool rewrites a built module.
#pragma once

#include "module/com_exports.h"
#include "ui/control_interface.h"
#include "samples/channel_lists.h"
#include "ui/control_panel.h"
#include "driver_fixture.h"
#include "driver_resources.h"
#include "module/shared_words.h"
#include "streaming/stream_engine.h"
#include "ui/ui_thread.h"

#include "sim/clock.h"
#include "sim/lockstep.h"
#include "sim/objects.h"
#include "sim/user.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace lumbrel_test {

constexpr const char* DriverModulePath = "C:\\Program Files\\Corvane\\Lumbrel.dll";

inline HINSTANCE driverModule() { return reinterpret_cast<HINSTANCE>(sim::moduleHandle("Lumbrel")); }

// Writes values into the configuration block and puts the old bytes back
// when it goes.
class ConfigPatch {
public:
    ConfigPatch() = default;
    ConfigPatch(const ConfigPatch&) = delete;
    ConfigPatch& operator=(const ConfigPatch&) = delete;
    ~ConfigPatch()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            write(it->first, it->second.data(), it->second.size());
    }

    template <typename T> void set(const T& field, const T& value)
    {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(&field);
        saved_.emplace_back(at, std::vector<uint8_t>(at, at + sizeof(T)));
        write(at, &value, sizeof(T));
    }

private:
    static void write(const uint8_t* at, const void* bytes, size_t size)
    {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        uintptr_t start = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(at) + size + page - 1) & ~(page - 1);
        void* region = reinterpret_cast<void*>(start);
        ASSERT_EQ(0, mprotect(region, end - start, PROT_READ | PROT_WRITE));
        std::memcpy(const_cast<uint8_t*>(at), bytes, size);
        ASSERT_EQ(0, mprotect(region, end - start, PROT_READ));
    }
    std::vector<std::pair<const uint8_t*, std::vector<uint8_t>>> saved_;
};

// Polls a condition for up to `milliseconds` (real time, a bound only a
// hang exceeds).
inline bool eventually(const std::function<bool()>& condition, int milliseconds = 60000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Moves a manual clock in lockstep with every thread made by CreateThread
// (sim/lockstep.h) until `done` holds or `limitMs` of machine time have
// passed: each step waits until every thread is blocked, then goes to the
// next moment something is due. True when done; a thread that never blocks
// is a failure.
inline bool stepUntil(const std::function<bool()>& done, uint32_t limitMs)
{
    constexpr uint32_t RealMs = 60000;   // generous for a busy machine under a sanitizer
    const uint64_t end = sim::clockMicroseconds() + uint64_t(limitMs) * 1000;
    for (;;) {
        if (!sim::waitUntilEveryThreadBlocked(RealMs)) {
            ADD_FAILURE() << "a thread neither waits nor ends (a hang or a busy loop)";
            return false;
        }
        if (done())
            return true;
        if (sim::clockMicroseconds() >= end)
            return false;
        if (!sim::stepToNextDue(end, RealMs)) {
            ADD_FAILURE() << "a thread neither waits nor ends (a hang or a busy loop)";
            return false;
        }
    }
}

inline void resetUiState()
{
    using namespace lumbrel;
    // A UI thread of an earlier test ends first (a panel of it is closed).
    if (UiThreadId != 0) {
        while (sim::openDialog() != nullptr) {
            sim::queueDialogClose();
            sim::waitForDialogActions(5000);
        }
        OpenPanelCount = 0;
        StopUiThread();
    }
    if (TrayWindow != nullptr && TrayThreadId == GetCurrentThreadId())
        DestroyTrayWindow();
    TrayWindow = nullptr;
    TrayThreadId = 0;
    UiThreadId = 0;
    UiThreadHandle = nullptr;
    OpenPanelCount = 0;
    TrayIconData = {};
    ShellMajorVersion = 0;
    for (HICON& icon : TrayIcons)
        icon = nullptr;
    IconShown = 0;
    RestartTime = 0;
    TipPrefixLength = 0;
    LastTipBufferSize = 0xFFFFFFFF;
    LastTipRate = 0xFFFFFFFF;
    TrayTimerWanted = 0;
    PanelSlot = 1;
    PanelWindow = nullptr;
    PanelTextColour = 0x000000;
    PanelBackColour = 0xFFFFFF;
    PanelBackBrush = nullptr;
    PanelBitmap = nullptr;
    RadioUpdateGuard = 0;
    PanelRescanRequest = 0;
    AsioDriver.RefCount = 0;
    DriverClassFactory.RefCount = 0;
    DriverControl.RefCount = 0;
    HostCallbacks = {};
    DriverState = DriverClosed;
    AudioDisabled = 0;
    HostBufferSize = 1024;
    StreamRate = 44100;
    PinList.Count = 0;
    resetDriverState();
    sim::registerModule("Lumbrel", {}, DriverModulePath);
    ModuleProcessAttach(driverModule());
    installDriverResources(driverModule());
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override { resetUiState(); }
    void TearDown() override { resetUiState(); }
};

} // namespace lumbrel_test
