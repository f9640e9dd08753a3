// The level access layer as the panel uses it: volume::Traverser, the USB
// presence test and the operating-system type.
#pragma once

#include "level_access/OsType.h"
#include "level_access/Traverser.h"
#include "level_access/UsbPresence.h"
