// A host's view of the driver object on the simulated machine: the driver's
// module-wide state back at its load values (as in a fresh process), the
// product's interface plugged or not, the IASIO methods called the way a
// host calls them, and the tray notifications the methods send, recorded by
// a window of the test's own thread that stands in for the tray window.
#pragma once

#include "ui_fixture.h"

#include "host_interface/driver_shutdown.h"
#include "streaming/pins.h"
#include "registry_helpers.h"

#include "sim/clock.h"
#include "sim/ks_devices.h"
#include "sim/ks_streaming.h"
#include "sim/objects.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumbrel_test {

// The interface the build's configuration block serves.
inline const char* productDeviceName() { return LUMBREL_FLAVOUR_64 ? "pardolin" : "tessaril"; }

// The product's interface with one rate range on its render and capture pins.
inline sim::KsDeviceDef productDevice(ULONG minRate = 44100, ULONG maxRate = 48000)
{
    sim::KsDeviceDef d = sim::ksCatalogueDevice(productDeviceName());
    for (sim::KsFilterDef& f : d.filters)
        for (sim::KsPinDef& p : f.pins)
            for (sim::KsAudioRange& r : p.ranges) {
                r.minRate = minRate;
                r.maxRate = maxRate;
            }
    return d;
}

// The driver's module-wide state as a newly loaded module has it. The
// simulated machine (registry, devices) is left alone, so a test can play a
// second process of the same host program.
inline void resetDriverModule()
{
    using namespace lumbrel;
    StopHeartbeat();
    DeleteGlobalLock();
    for (HANDLE* event : {&StartEvent, &StopEvent, &RestartEvent, &IdleEvent}) {
        if (*event != nullptr)
            CloseHandle(*event);
        *event = nullptr;
    }
    DriverState = DriverClosed;
    SysHandle = nullptr;
    FirstInitFlag = 0;
    HostRate = 44100;
    HostBufferSize = 1024;
    for (size_t i = 0; i < ChannelBitmapWords; ++i)
        InputChannelBitmap[i] = OutputChannelBitmap[i] = 0;
    AsioBufferBlock = nullptr;
    AsioBlockDwords = 0;
    InputBuffersCreated = 0;
    AudioDisabled = 0;
    HostCallbacks = {};
    StreamThread = nullptr;
    StreamRate = 44100;
    DeviceBufferSize = 1024;
    SwitchCounter = 0;
    OutputPending = 0;
    OutputInProgress = 0;
    ClockMasterPin = nullptr;
    LastSwitchTime = 0;
    StreamState = {};
    PinList.Count = 0;
    StandardRenderCount = HalfRenderCount = RtRenderCount = 0;
    StandardCaptureCount = HalfCaptureCount = RtCaptureCount = 0;
    InputChannelCount = OutputChannelCount = 0;
    KernelBufferCount = 2;
    ActiveRateRange = {0, 0xFFFFFFFFu};
    ResampleFlag = 0;
    PreferredBufferSize = 0;
    PacketMemory = {};
    HistoryMemory = {};
    GlobalFlags = 0;
    StoredSampleRate = DefaultSampleRate;
    PanelPosition = DefaultPanelPosition;
    TrayWindow = nullptr;
    TrayThreadId = 0;
    OpenPanelCount = 0;
    PanelRescanRequest = 0;
    TrayTimerWanted = 0;
    DriverControl.RefCount = 0;
    AsioDriver.RefCount = 0;
}

// The host's callbacks: bufferSwitch counts its calls.
struct HostCallbackLog {
    static inline volatile LONG switches = 0;
    static void bufferSwitch(int32_t, ASIOBool) { InterlockedIncrement(&switches); }
    static void sampleRateDidChange(ASIOSampleRate) {}
    static int32_t asioMessage(int32_t, int32_t, void*, double*) { return 0; }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) { return params; }
};
inline ASIOCallbacks hostCallbacks()
{
    return {HostCallbackLog::bufferSwitch, HostCallbackLog::sampleRateDidChange, HostCallbackLog::asioMessage,
            HostCallbackLog::bufferSwitchTimeInfo};
}

// What reached the tray window: (message, wParam) of the state and
// show-icon messages, in order.
using TrayEvent = std::pair<UINT, WPARAM>;
inline std::vector<TrayEvent>& trayLog()
{
    static std::vector<TrayEvent> log;
    return log;
}
inline std::vector<TrayEvent>& panelRequests()
{
    static std::vector<TrayEvent> log;
    return log;
}

inline LRESULT CALLBACK recordingTrayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == lumbrel::TrayStateMessage || message == lumbrel::TrayShowIconMessage)
        trayLog().emplace_back(message, wParam);
    if (message == lumbrel::TrayCallbackMessage && lParam == WM_LBUTTONDOWN)
        panelRequests().emplace_back(message, wParam);
    return DefWindowProcA(window, message, wParam, lParam);
}

constexpr TrayEvent stateSent(uint32_t state) { return {lumbrel::TrayStateMessage, state}; }
constexpr TrayEvent showIconSent() { return {lumbrel::TrayShowIconMessage, 0}; }

class DriverObjectTest : public ::testing::Test {
public:
    void SetUp() override
    {
        resetDriverState();   // a fresh simulated machine
#if !LUMBREL_FLAVOUR_64
        sim::setProcess32Bit(true);
#endif
        sim::setWindowsVersion(6, 1, 7601);
        resetDriverModule();
        trayLog().clear();
        panelRequests().clear();
        trayAllowed_.set(lumbrel::OemConfigBlock.OptionFlags,
                         lumbrel::OemConfigBlock.OptionFlags | lumbrel::OemFlagTrayAllowed);
        committedAtStart_ = sim::virtualCommittedBytes();
    }
    void TearDown() override
    {
        shutDown();
        if (trayWindow_ != nullptr)
            DestroyWindow(trayWindow_);
        trayWindow_ = nullptr;
        resetDriverModule();
        resetDriverState();
    }

    // The driver's first reference: the driver-wide set-up with its first
    // device scan (no UI thread: the test's own window plays the tray).
    void attach()
    {
        lumbrel::DriverGlobalInit();
        if (trayWindow_ == nullptr) {
            WNDCLASSEXA wc = {};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = recordingTrayProc;
            wc.lpszClassName = "DriverObjectTestTray";
            RegisterClassExA(&wc);
            trayWindow_ = CreateWindowExA(0, "DriverObjectTestTray", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                          nullptr, nullptr);
            ASSERT_NE(trayWindow_, nullptr);
        }
        lumbrel::TrayWindow = trayWindow_;
        lumbrel::TrayThreadId = GetCurrentThreadId();
    }

    // The host's last Release, as far as the driver object goes.
    void shutDown()
    {
        lumbrel::StopDriverStream();
        lumbrel::CloseDriver();
        lumbrel::asio::disposeBuffers(&lumbrel::AsioDriver);
        lumbrel::DriverState = lumbrel::DriverClosed;
    }

    // A second process of the same host program: the module state goes, the
    // registry and the devices stay.
    void newProcess()
    {
        // The system takes back what the ended process held.
        lumbrel::StopDriverStream();
        lumbrel::CloseAllPins();
        if (lumbrel::AsioBufferBlock != nullptr)
            VirtualFree(lumbrel::AsioBufferBlock, 0, MEM_RELEASE);
        resetDriverModule();
        attach();
    }

    // The methods through the method table, as a host calls them.
    static const lumbrel::AsioDriverMethods& driver() { return lumbrel::AsioDriverMethodTable; }
    static lumbrel::ComObject* self() { return &lumbrel::AsioDriver; }

    static ASIOBool init(void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10010)))
    {
        return driver().init(self(), handle);
    }
    // Buffers for every reported channel, outputs first as hosts ask.
    ASIOError createAllBuffers(int32_t bufferSize = 256)
    {
        int32_t inputs = 0, outputs = 0;
        driver().getChannels(self(), &inputs, &outputs);
        infos_.clear();
        for (int32_t c = 0; c < outputs; ++c)
            infos_.push_back({ASIOFalse, c, {nullptr, nullptr}});
        for (int32_t c = 0; c < inputs; ++c)
            infos_.push_back({ASIOTrue, c, {nullptr, nullptr}});
        callbacks_ = hostCallbacks();
        return driver().createBuffers(self(), infos_.data(), static_cast<int32_t>(infos_.size()), bufferSize,
                                      &callbacks_);
    }

    // Drives a fresh driver to a DriverState (-1: closed again after init).
    void reachState(int state)
    {
        if (state == -1) {
            init();
            lumbrel::CloseDriver();
            return;
        }
        if (state >= 1)
            init();
        if (state >= 2) {
            ASSERT_EQ(ASE_OK, createAllBuffers());
        }
        if (state >= 3) {
            ASSERT_EQ(ASE_OK, driver().start(self()));
        }
    }

    static std::string channelName(bool input, int32_t channel)
    {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        if (driver().getChannelInfo(self(), &info) != ASE_OK)
            return "(none)";
        return info.name;
    }

    // The driver's settings key of this host program.
    static std::string hostKey() { return settingsRoot() + "\\" + hex8(lumbrel::HostId); }
    static std::string defaultsKey() { return settingsRoot() + "\\Defaults"; }

    std::vector<ASIOBufferInfo> infos_;
    ASIOCallbacks callbacks_ = {};
    ConfigPatch trayAllowed_;
    HWND trayWindow_ = nullptr;
    size_t committedAtStart_ = 0;
};

} // namespace lumbrel_test
