// Puts the driver's module-wide state and the simulated machine back to
// their start before each test, so tests of one program are independent.
#pragma once

#include "config_block.h"
#include "device_tree.h"
#include "realtime.h"
#include "settings.h"

#include "sim/machine.h"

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
    sim::reset();
    PoolReset(PoolStart());
    GlobalFlags = 0;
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
