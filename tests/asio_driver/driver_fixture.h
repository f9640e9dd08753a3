// Puts the driver's module-wide state and the simulated machine back to
// their start before each test, so tests of one program are independent.
#pragma once

#include "module/config_block.h"
#include "devices/device_tree.h"
#include "host_interface/driver_object.h"
#include "module/realtime.h"
#include "module/settings.h"

#ifndef _WIN32
#include "sim/machine.h"
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbrel_test {

inline void resetDriverState()
{
    using namespace lumbrel;
    StopHeartbeat();
    FreeMmcss();
    DeleteGlobalLock();
#ifdef _WIN32
    // A real process (under Wine): the driver's settings tree goes instead
    // of the whole simulated machine.
    char root[SettingsPathCapacity];
    if (BuildSettingsRootPath(root, sizeof root) != 0)
        RegDeleteTreeA(HKEY_CURRENT_USER, root);
#else
    sim::reset();
#  if !LUMBREL_FLAVOUR_64
    // The 32-bit driver builds its own kernel-streaming structures with
    // 32-bit pointers, as in a 32-bit process.
    sim::setProcess32Bit(true);
#  endif
#endif
    PoolReset(PoolStart());
    lumbrel::GlobalFlags = 0;
    StoredSampleRate = DefaultSampleRate;
    PanelPosition = DefaultPanelPosition;
    HostId = 0;
    SuppressSettingsReads = 0;
    SysHandle = nullptr;
    NotificationCallback = DefaultNotificationCallback;
    NotificationContext = nullptr;
    NotificationNesting = 0;
    MmcssTask = nullptr;
    HeartbeatTime = 0;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { resetDriverState(); }
    void TearDown() override { resetDriverState(); }
};

// The settings root of this build's driver name.
inline std::string settingsRoot()
{
    char buffer[lumbrel::SettingsPathCapacity];
    lumbrel::BuildSettingsRootPath(buffer, sizeof buffer);
    return buffer;
}

inline std::string hex8(uint32_t value)
{
    char digits[9] = {};
    lumbrel::FormatHex32(value, digits);
    return digits;
}

} // namespace lumbrel_test
