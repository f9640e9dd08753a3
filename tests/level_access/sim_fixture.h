// A fresh simulated machine for every test.
#pragma once

#include "platform/winapi.h"
#include "sim/coreaudio.h"
#include "sim/devices.h"
#include "sim/machine.h"
#include "sim/mixer.h"
#include "sim/system.h"
#include "sim/tessaril.h"

#include <gtest/gtest.h>

// A derived fixture that overrides SetUp or TearDown must call the one here, or its tests start on
// a machine already changed.
class SimulatedMachine : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override
    {
        sim::flushNotifications();
        sim::reset();
    }
};
