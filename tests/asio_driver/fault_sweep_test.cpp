// The driver against a misbehaving machine: each scenario runs once per
// platform call it makes, with that call failing, and must end with a
// defined result, give back every handle, thread, page and window, and not
// hang (tests/platform/fault_sweep.h).
#include "fault_sweep.h"
#include "sim_asio_host.h"
#include "ui_fixture.h"

#include "devices/enumerate.h"
#include "sim/ks_devices.h"

#include <string>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// The devices of the simulated catalogue, all plugged.
void plugCatalogue()
{
    for (const std::string& name : sim::ksCatalogueNames())
        sim::addKsCatalogueDevice(name);
}

// The tree in a few words: devices, filters, pins, and the active pins.
std::string treeSummary()
{
    int devices = 0, filters = 0, pins = 0, active = 0;
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        ++devices;
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            ++filters;
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p)) {
                ++pins;
                if ((d->Flags & f->Flags & p->Flags & FlagActive) != 0)
                    ++active;
            }
        }
    }
    return "devices=" + std::to_string(devices) + " filters=" + std::to_string(filters) + " pins="
           + std::to_string(pins) + " active=" + std::to_string(active);
}

// Checks the tree the way the rest of the driver walks it: every node's
// links agree, every text is a text, every pin has channels.
bool treeIsSound()
{
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        if (d->Level != LevelDevice || d->Name == nullptr || d->HardwareId == nullptr || d->FirstChild == nullptr)
            return false;
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            if (f->Level != LevelFilter || f->FriendlyName == nullptr || f->InterfaceDetail == nullptr
                || f->FilterHandle != INVALID_HANDLE_VALUE || f->FirstChild == nullptr)
                return false;
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
                if (p->Level != LevelPin || p->Channels == 0)
                    return false;
        }
    }
    return true;
}

// Calls that give something back, and calls that cannot fail here.
const std::set<std::string> ReleasesAndQueries = {
    "RegCloseKey",    "SetupDiDestroyDeviceInfoList", "FreeLibrary", "VirtualFree", "VirtualUnlock",
    "timeBeginPeriod", "timeEndPeriod",              "SetThreadPriority", "GetModuleHandleA",
};

class FaultSweep : public UiTest {};

fault_sweep::Scenario rescanScenario(const std::string& name)
{
    fault_sweep::Scenario s;
    s.name = name;
    s.notFailed = ReleasesAndQueries;
    s.run = [] {
        DriverGlobalInit();   // host hash, GlobalLock, the first rescan
        std::string outcome = treeSummary() + (treeIsSound() ? "" : " UNSOUND");
        DeleteGlobalLock();
        return outcome;
    };
    s.defined = [](const std::string& outcome) { return outcome.find("UNSOUND") == std::string::npos; };
    return s;
}

} // namespace

// The driver's own configuration block: its product's device among the
// catalogue's, the others dropped by the hardware-id pattern.
TEST_F(FaultSweep, ARescanWithTheCataloguesDevices)
{
    auto s = rescanScenario("rescan");
    s.prepare = [] {
        resetUiState();
        plugCatalogue();
    };
    s.cleanOutcome = [](const std::string& outcome) { return outcome.rfind("devices=1 ", 0) == 0; };
    auto report = fault_sweep::sweep(s);
    fault_sweep::expectSeveralOutcomes(report);
}

// A product whose empty pattern serves every audio device: every catalogue
// device is probed, its filters opened and its pins asked.
TEST_F(FaultSweep, ARescanThatProbesEveryCatalogueDevice)
{
    auto s = rescanScenario("rescan, every device");
    ConfigPatch patch;
    char empty[OemTextFieldSize] = {};
    patch.set(OemConfigBlock.HidPattern, empty);
    s.prepare = [] {
        resetUiState();
        plugCatalogue();
    };
    s.cleanOutcome = [](const std::string& outcome) { return outcome.rfind("devices=0 ", 0) != 0; };
    auto report = fault_sweep::sweep(s);
    fault_sweep::expectSeveralOutcomes(report);
}

// What a host and a configuration tool do with the module: register it,
// get the class factory, create the driver (UI thread, global set-up, first
// scan), reach the control interface, rescan and read a property through it,
// release everything, ask whether the module may unload, unregister.
TEST_F(FaultSweep, TheComAndRegistrationRoad)
{
    fault_sweep::Scenario s;
    s.name = "COM road";
    s.notFailed = ReleasesAndQueries;
    s.prepare = [] {
        resetUiState();
        plugCatalogue();
    };
    s.run = [] {
        std::string outcome;
        auto note = [&](const char* step, long value) {
            char text[48];
            std::snprintf(text, sizeof text, "%s=%lX ", step, static_cast<unsigned long>(value));
            outcome += text;
        };
        note("register", RegisterDriver());
        void* factory = nullptr;
        HRESULT got = DllGetClassObjectBody(DriverClsid, IID_IClassFactory, &factory);
        note("factory", got);
        if (got == S_OK) {
            auto* classFactory = static_cast<IClassFactory*>(factory);
            void* driver = nullptr;
            got = classFactory->CreateInstance(nullptr, DriverClsid, &driver);
            note("create", got);
            if (got == S_OK) {
                auto* unknown = static_cast<IUnknown*>(driver);
                void* control = nullptr;
                got = unknown->QueryInterface(ControlIid, &control);
                note("control", got);
                if (got == S_OK) {
                    auto* client = static_cast<IDriverControl*>(control);
                    note("rescan", static_cast<long>(client->rescanDevices()));
                    uint32_t flags = 0;
                    note("property", static_cast<long>(client->getDeviceProperty(0, 0, &flags, sizeof flags)));
                    client->Release();
                }
                unknown->Release();
            }
            classFactory->Release();
        }
        note("unload", DllCanUnloadNowBody());
        note("unregister", UnregisterDriver());
        return outcome;
    };
    s.cleanOutcome = [](const std::string& outcome) {
        return outcome == "register=0 factory=0 create=0 control=0 rescan=0 property=0 unload=0 unregister=0 ";
    };
    // A failed post of the UI thread's quit message leaves the thread
    // running, to be ended by the next last release.
    s.keepsOnFailure = {"PostThreadMessageA"};
    s.giveBack = [] { StopUiThread(); };
    s.defined = [](const std::string& outcome) {
        // Every step answers with one of its own results, and a run that got
        // its references gave them all back.
        return outcome.find("unload=0 ") != std::string::npos || outcome.find("create=") == std::string::npos
               || outcome.find("unload=1 ") != std::string::npos;
    };
    fault_sweep::sweep(s);
}

namespace {

// A host's road through the driver, in a few words: each call's result, the
// switches seen, and "STUCK" when the driver's threads stopped waiting for
// the clock (a hang or a busy loop).
std::string hostRoad()
{
    SimAsioHost host;
    std::string outcome;
    auto note = [&](const char* step, long value) {
        char text[48];
        std::snprintf(text, sizeof text, "%s=%lX ", step, static_cast<unsigned long>(value));
        outcome += text;
    };
    HRESULT loaded = host.load();
    note("load", loaded);
    if (loaded != S_OK)
        return outcome;
    note("init", host.init());
    const ASIOError created = host.createBuffers(256);
    note("createBuffers", created);
    note("start", host.start());
    bool settled = host.run(400);
    const uint64_t before = host.switches;
    note("setSampleRate", host.setSampleRate(48000));
    settled = settled && host.run(400);
    outcome += std::string("switches=") + (host.switches == 0 ? "0" : host.switches > before ? "both" : "first") + " ";
    if (!settled)
        outcome += "STUCK ";
    note("stop", host.stop());
    note("disposeBuffers", host.disposeBuffers());
    note("release", static_cast<long>(host.release()));
    endModuleLifetime();
    return outcome;
}

} // namespace

// A host streams: the driver through the class factory, init, createBuffers,
// start, a little streaming on the stepped clock, setSampleRate while
// running, more streaming, stop, disposeBuffers, release.
TEST_F(FaultSweep, AHostStreamsThroughTheDriver)
{
    fault_sweep::Scenario s;
    s.name = "host streaming";
    s.notFailed = ReleasesAndQueries;
    // The MMCSS functions are the test's own stand-ins for the system
    // libraries, and a thread that would not end is ended by force.
    for (const char* function : {"AvSetMmThreadCharacteristicsA", "AvRevertMmThreadCharacteristics",
                                 "AvSetMmThreadPriority", "DwmEnableMMCSS", "TerminateThread"})
        s.notFailed.insert(function);
    s.prepare = [] {
        LoopMachine m;
        m.build();
    };
    s.run = hostRoad;
    s.cleanOutcome = [](const std::string& outcome) {
        return outcome == "load=0 init=1 createBuffers=0 start=0 setSampleRate=0 switches=both stop=0 "
                          "disposeBuffers=0 release=0 ";
    };
    // A failed post of the UI thread's quit message leaves the thread
    // running, to be ended by the next last release.
    s.keepsOnFailure = {"PostThreadMessageA"};
    s.giveBack = [] { StopUiThread(); };
    s.defined = [](const std::string& outcome) {
        // Never stuck, and a host that got the driver gave it back.
        return outcome.find("STUCK") == std::string::npos
               && (outcome.find("load=0 ") != 0 || outcome.find("release=0 ") != std::string::npos);
    };
    s.timeoutMs = 120000;
    auto report = fault_sweep::sweep(s);
    fault_sweep::expectSeveralOutcomes(report);
}
