// Simulated system modules and system settings for the driver's tests:
// AVRT and DWMAPI with fake functions that log their calls, kernel32 with or
// without IsWow64Process, the reported Windows version, the host program.
#pragma once

#include "platform/winapi.h"
#include "sim/machine.h"

#include <set>
#include <string>

namespace lumbrel_test {

// Describes one of three states: whole, absent, or present with a single function nulled. When
// exists is false, setSystemModule returns before it reads missing.
struct ModuleSetup {
    bool exists = true;
    std::string missing;   // one function left out

    static ModuleSetup present() { return {}; }
    static ModuleSetup absent() { return {false, {}}; }
    static ModuleSetup without(const std::string& function) { return {true, function}; }
};

namespace fakes {
inline HANDLE WINAPI avSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex)
{
    // Logged before the write below, so the entry shows the index the caller passed in. A null
    // pointer is logged as 99.
    sim::recordCall("AvSetMmThreadCharacteristicsA",
                    std::string(taskName ? taskName : "") + " index=" + std::to_string(taskIndex ? *taskIndex : 99));
    // A caller that keeps its index variable passes 1 next time: starting from 0, two calls log
    // index=0 and then index=1.
    if (taskIndex != nullptr)
        *taskIndex = 1;
    // The other AVRT fakes log this handle in decimal, so expect 23130 in their entries.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A));
}
inline BOOL WINAPI avRevertMmThreadCharacteristics(HANDLE task)
{
    sim::recordCall("AvRevertMmThreadCharacteristics", std::to_string(reinterpret_cast<uintptr_t>(task)));
    return TRUE;
}
inline BOOL WINAPI avSetMmThreadPriority(HANDLE task, int priority)
{
    sim::recordCall("AvSetMmThreadPriority", std::to_string(reinterpret_cast<uintptr_t>(task)) + " priority="
                                                 + std::to_string(priority));
    return TRUE;
}
inline HRESULT WINAPI dwmEnableMMCSS(BOOL enable)
{
    sim::recordCall("DwmEnableMMCSS", enable ? "TRUE" : "FALSE");
    return S_OK;
}
} // namespace fakes

// Builds the function table afresh on each call, so nothing carries over from an earlier setup.
// Names match exactly, case included; an unrecognised name starts with an empty table.
inline void setSystemModule(const std::string& name, const ModuleSetup& setup)
{
    if (!setup.exists) {
        sim::unregisterModule(name);
        return;
    }
    sim::ModuleFunctions functions;
    if (name == "AVRT") {
        functions["AvSetMmThreadCharacteristicsA"] = sim::moduleFunction(&fakes::avSetMmThreadCharacteristicsA);
        functions["AvRevertMmThreadCharacteristics"] = sim::moduleFunction(&fakes::avRevertMmThreadCharacteristics);
        functions["AvSetMmThreadPriority"] = sim::moduleFunction(&fakes::avSetMmThreadPriority);
    } else if (name == "DWMAPI") {
        functions["DwmEnableMMCSS"] = sim::moduleFunction(&fakes::dwmEnableMMCSS);
    } else if (name == "kernel32") {
        functions["IsWow64Process"] = sim::moduleFunction(&IsWow64Process);
        functions["GetTickCount64"] = sim::moduleFunction(&GetTickCount64);
    }
    // Must follow the filling above, which would otherwise overwrite the null. The entry stays in
    // the table as a null pointer instead of being erased, and a name not listed above is added as
    // one.
    if (!setup.missing.empty())
        functions[setup.missing] = nullptr;
    sim::registerModule(name, functions);
}

// Both libraries present with every function.
inline void installMmcssModules()
{
    setSystemModule("AVRT", ModuleSetup::present());
    setSystemModule("DWMAPI", ModuleSetup::present());
}

inline int moduleLoadCount(const std::string& name)
{
    // A negative count becomes 0, so callers can't tell it from a count of zero.
    int n = sim::moduleReferences(name);
    return n < 0 ? 0 : n;
}

inline std::string systemDirectory()
{
    // Zero-filled so that a call that writes nothing gives an empty string.
    char buffer[MAX_PATH] = {};
    GetSystemDirectoryA(buffer, MAX_PATH);
    return buffer;
}

// A GetVersion word: major in the low byte, minor in the next, build above.
inline void setReportedVersion(uint32_t version)
{
    // For example, 0x1DB10106 gives major 6, minor 1, build 7601.
    sim::setWindowsVersion(version & 0xFF, (version >> 8) & 0xFF, version >> 16);
}

inline void setWow64(bool wow64) { sim::setWow64(wow64); }
inline void setHostProgramPath(const std::string& path) { sim::setProgramPath(path); }

} // namespace lumbrel_test
