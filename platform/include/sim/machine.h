// Control API of the simulated machine behind the Windows stand-in (host
// builds only). Tests and the Linux programs use it to plug and unplug the
// TESSARIL interface, change levels "from another program", inject faults
// into the next call of a named function and read what was called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Puts the whole machine back to its start state: no handles, empty
// registry (in memory), no devices, no injected faults, empty logs.
void reset();

// Fault injection: the next call of `function` (its Windows name, e.g.
// "mixerOpen", "RegOpenKeyExA") fails with `result` (the function's own
// failure code: an MMRESULT, a Win32 error, an HRESULT ...). `skip` calls
// succeed first. Several faults on one name are taken in order.
void injectFailure(const std::string& function, uint32_t result, int skip = 0);
// Used by the stand-in's functions: true and the code when a fault is due.
bool takeFailure(const std::string& function, uint32_t* result);

// Call log: every stand-in function records its name (and, where useful,
// a short text of its arguments: "mixerSetControlDetails id=3 value=32768").
void recordCall(const std::string& function, const std::string& details = {});
std::vector<std::string> calls();          // "name" or "name details"
std::vector<std::string> callsOf(const std::string& function);
void clearCalls();

// Text written with OutputDebugStringA/W (UTF-8), in order.
std::vector<std::string> debugOutput();
void clearDebugOutput();

// Clock: GetTickCount and timeGetTime read `milliseconds` now and count on
// from there (32-bit, wrapping). Reset gives a start far from the wrap.
void setTimeBase(uint32_t milliseconds);

} // namespace sim
