// Quirk tables of known audio drivers and their look-up.
#include "devices/quirks.h"

#include "module/config_block.h"
#include "devices/device_tree.h"
#include "module/realtime.h"

#include <cstring>

namespace lumbrel {

namespace {
// Finds the latency adjustments and mode that a known audio driver needs, from fixed tables.
// LookupDriverQuirks unpacks the Windows version and passes the configured latencies on;
// LookupQuirksFor searches by service name first and falls back to the enumerator. The result is a
// copy of CurrentQuirksInitial into which only the row's mode and two latency additions go, so a
// row's flags and forced rates do not reach callers this way.
constexpr uint32_t One = QuirkFactorOne;
} // namespace

// Row order matters: the search starts at index 0, 7 or 8 and takes the first match. On Windows
// 6.0 "usbaudio" meets the 5/5 row at index 7, on 6.1 the 4/2 row at index 8. A row added among
// the first eight shifts the start indexes in LookupQuirksFor.
const DriverQuirk QuirkTable[QuirkTableRows] = {
    // Searched only before Windows 6.0.
    {"STHDA", 0, 0, One, One, 0, 0x1, 0, 48000, 48000, 0},
    {"ADIHdAudAddService", 0, 0, One, One, 0, 0x1, 0, 48000, 48000, 0},
    {"VIAHdAudAddService", 0, 0, One, One, 0, 0x1, 0, 48000, 48000, 0},
    {"cmpci", 10, 10, One, One, 2, 0, 0, 0, 0, 0},
    {"CnxtHdAudService", 0, 0, One, One, 0, 0x81, 0, 48000, 48000, 0},
    {"CnxtHdAudAddService", 0, 0, One, One, 0, 0x81, 0, 48000, 48000, 0},
    {"HdAudAddService", 0, 0, One, One, 0, 0x81, 0, 48000, 48000, 0},
    // Searched before Windows 6.1.
    {"usbaudio", 5, 5, One, One, 0, 0, 0, 0, 0, 0},
    // Searched on every version.
    {"usbaudio", 4, 2, One, One, 0, 0, 0, 0, 0, 0},
    {"CnxtHdAudService", 0, 0, One, One, 0, 0x80, 0, 0, 0, 0},
    {"CnxtHdAudAddService", 0, 0, One, One, 0, 0x80, 0, 0, 0, 0},
    {"yswds", 0, 0, One, One, 1, 0x1, 0, 44100, 44100, 0},
    {"ews88mt", 0, 0, One, One, 1, 0, 0, 0, 0, 0},
    {"aliadwdm", 0, 0, One, One, 2, 0, 0, 0, 0, 0},
    {"smwdm", 0, 0, One, One, 0, 0x9, 0, 48000, 48000, 0},
    {"STHDA", 0, 0, One, One, 0, 0x2, 0x20000, 0, 0, 0},
    {"stac97", 0, 0, One, One, 0, 0xA, 0x40000, 0, 0, 0},
    {"cs429x", 0, 0, One, One, 0, 0x2, 0x40000, 0, 0, 0},
    {"STAC97", 0, 0, One, One, 0, 0xA, 0x40000, 0, 0, 0},
    {"ICM2_01", 0, 0, One, One, 1, 0x8, 0, 0, 0, 0},
    {"ctaud2k", 0, 0, One, One, 0, 0x2, 0x20000, 0, 0, 0},
    {"sbusb", 0, 0, One, One, 0, 0x2, 0x40000, 0, 0, 0},
    {"P17", 0, 0, One, One, 0, 0x2, 0x20000, 0, 0, 0},
    {"nvnforce", 0, 0, One, One, 1, 0x8, 0, 0, 0, 0},
    {"AtlsAud", 0, 0, One, One, 0, 0x10, 0, 48000, 48000, 0},
    {"ativraxx", 0, 0, One, One, 0, 0x10, 0, 48000, 48000, 0},
    {"sbpci", 0, 0, One, One, 0, 0x20, 0, 0, 0, 0},
    {"wdm_au8810", 0, 0, One, One, 0, 0x20, 0, 0, 0, 0},
    {"wdm_au8820", 0, 0, One, One, 0, 0x20, 0, 0, 0, 0},
    {"wdm_au8830", 0, 0, One, One, 0, 0x20, 0, 0, 0, 0},
    {"HdAudAddService", 0, 0, One, One, 0, 0x80000080, 0, 0, 0, 0},
};

// The last row doubles as the fallback for an enumerator that no row matches, so new rows belong
// before it.
const EnumeratorQuirk EnumeratorQuirkTable[EnumeratorQuirkTableRows] = {
    {{'P', 'C', 'I', '\0'}, {nullptr, 0, 0, One, One, 0, 0, 0, 0, 0, 0}},
    {{'\0', '\0', '\0', '\0'}, {nullptr, 0, 0, One, One, 0, 0, 0, 0, 0, 0}},
};

const DriverQuirk CurrentQuirksInitial = {nullptr, 0, 0, One, One, 0, 0x80000000u, 0, 0, 0, 0};

DriverQuirk LookupQuirksFor(const char* serviceName, const char enumeratorName[4], uint32_t osMajor,
                            uint32_t osMinor, int32_t inputLatencyMs, int32_t outputLatencyMs)
{
    int start = 8;
    if (osMajor < 6)
        start = 0;
    else if (osMajor == 6 && osMinor < 1)
        start = 7;

    const DriverQuirk* row = nullptr;
    if (serviceName != nullptr) {
        for (int i = start; i < QuirkTableRows; ++i) {
            // The comparison is case-sensitive, which is why "stac97" and "STAC97" each have a
            // row.
            if (std::strcmp(QuirkTable[i].Name, serviceName) == 0) {
                row = &QuirkTable[i];
                break;
            }
        }
    }
    if (row == nullptr) {
        uint32_t name = 0;
        if (enumeratorName != nullptr)
            std::memcpy(&name, enumeratorName, 4);
        row = &EnumeratorQuirkTable[EnumeratorQuirkTableRows - 1].Values;
        for (const EnumeratorQuirk& e : EnumeratorQuirkTable) {
            uint32_t rowName;
            std::memcpy(&rowName, e.EnumeratorName, 4);
            if (rowName == name) {
                row = &e.Values;
                break;
            }
        }
    }

    DriverQuirk result = CurrentQuirksInitial;
    result.Mode = row->Mode;
    // -1 means no override; 0 is a real override and removes the row's addition.
    result.InputLatencyAddition = inputLatencyMs != -1 ? inputLatencyMs : row->InputLatencyAddition;
    result.OutputLatencyAddition = outputLatencyMs != -1 ? outputLatencyMs : row->OutputLatencyAddition;
    return result;
}

} // namespace lumbrel

namespace lumbrel {

DriverQuirk LookupDriverQuirks(const DeviceNode* device)
{
    uint32_t version = GetOsVersion();
    // The major version is in the lowest byte and the minor in the next, so 0x0106 is read as 6.1.
    return LookupQuirksFor(device->ServiceName, device->EnumeratorName, version & 0xFF, (version >> 8) & 0xFF,
                           OemConfigBlock.InputLatencyMs, OemConfigBlock.OutputLatencyMs);
}

} // namespace lumbrel
