// Known audio drivers and what the driver does differently for them.
#pragma once

#include <cstdint>

namespace lumbrel {

struct DeviceNode;

// One row of the quirk tables. The name is the driver service's name in
// QuirkTable; EnumeratorQuirkTable rows use EnumeratorName instead.
struct DriverQuirk {
    const char* Name;
    int32_t InputLatencyAddition;    // ms, added to the reported input latency
    int32_t OutputLatencyAddition;   // ms
    uint32_t InputBufferFactor;      // 8.24 fixed point
    uint32_t OutputBufferFactor;     // 8.24 fixed point
    uint32_t Mode;                   // 1: render pins restart on underrun; 2: extra latency term
    uint32_t QuirkFlags;
    uint32_t OptionFlags;            // FlagForceResample / FlagForce16Bit
    uint32_t ForcedMinRate;
    uint32_t ForcedMaxRate;
    uint32_t Spare;
};

struct EnumeratorQuirk {
    char EnumeratorName[4];          // compared as one 32-bit value; all zero: default row
    DriverQuirk Values;              // Name unused
};

constexpr uint32_t QuirkFactorOne = 0x1000000;
constexpr int QuirkTableRows = 31;
extern const DriverQuirk QuirkTable[QuirkTableRows];
constexpr int EnumeratorQuirkTableRows = 2;
extern const EnumeratorQuirk EnumeratorQuirkTable[EnumeratorQuirkTableRows];
// The record every look-up starts from.
extern const DriverQuirk CurrentQuirksInitial;

// The quirk record for a driver service and enumerator on a Windows version:
// CurrentQuirksInitial with the matching row's mode and latency additions,
// the additions replaced by `inputLatencyMs` / `outputLatencyMs` ($LIM and
// $LOM) unless those are -1. Returned by value, so look-ups on different
// threads never share a record.
DriverQuirk LookupQuirksFor(const char* serviceName, const char enumeratorName[4], uint32_t osMajor,
                            uint32_t osMinor, int32_t inputLatencyMs, int32_t outputLatencyMs);
// The same for a device of the tree, on the running Windows version, with
// the configuration block's $LIM and $LOM.
DriverQuirk LookupDriverQuirks(const DeviceNode* device);

} // namespace lumbrel
