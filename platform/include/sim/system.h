// Settings of the simulated machine that describe the system itself.
#pragma once

namespace sim {

// The operating-system type the level access decides by, in the older
// framework codes (0x4105 2000, 0x4106 XP, 0x4107 Vista, 0x4108 Windows 7
// and later, 0 unknown). Reset gives 0x4108, as on a current Windows.
int operatingSystemType();
void setOperatingSystemType(int code);

} // namespace sim
