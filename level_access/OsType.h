// The operating-system type in the older framework codes that the level
// access and the level panel decide by: 0x4105 Windows 2000, 0x4106 XP,
// 0x4107 Vista, 0x4108 Windows 7 and every later NT version, 0 unknown.
#pragma once

#include <cstdint>

namespace volume {

enum OperatingSystemType : int {
    osUnknown = 0,
    osWin2000 = 0x4105,
    osWinXP = 0x4106,
    osWinVista = 0x4107,
    osWin7 = 0x4108,
};

// The code of an NT version number (5.0 -> 2000, 5.1 and 5.2 -> XP,
// 6.0 -> Vista, 6.1 and later, 10.x included -> 0x4108; anything older 0).
int operatingSystemTypeOf(uint32_t majorVersion, uint32_t minorVersion);

// This machine's code: on Windows from the real version (RtlGetVersion,
// else GetVersionEx); on the simulated machine from its setting.
int getOperatingSystemType();

// True when the Core Audio endpoint back-end serves this code.
bool usesEndpointBackEnd(int operatingSystemType);

} // namespace volume
