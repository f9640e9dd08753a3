/*
 * Checks how an NT version number becomes an operating system code and which codes select the
 * endpoint back-end, first on plain numbers and then on the running machine.
 */
#include "level_access/OsType.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
    uint32_t major, minor;
    int expected;
};

TEST(OperatingSystemType, NtVersionsMapToTheOlderCodes)
{
    // Everything from 6.1 up shares one code, 5.2 shares that of 5.1, and 4.0 is unknown.
    const VersionCase cases[] = {
        {4, 0, volume::osUnknown},  {5, 0, volume::osWin2000}, {5, 1, volume::osWinXP},
        {5, 2, volume::osWinXP},    {6, 0, volume::osWinVista}, {6, 1, volume::osWin7},
        {6, 2, volume::osWin7},     {6, 3, volume::osWin7},     {10, 0, volume::osWin7},
    };
    for (auto& c : cases)
        EXPECT_EQ(volume::operatingSystemTypeOf(c.major, c.minor), c.expected) << c.major << "." << c.minor;
}

TEST(OperatingSystemType, OnlyVistaAndLaterUseTheEndpointBackEnd)
{
    // Just two codes qualify. 0x4109 is refused, so a simple "0x4107 or higher" test would be
    // wrong.
    EXPECT_FALSE(volume::usesEndpointBackEnd(0));
    EXPECT_FALSE(volume::usesEndpointBackEnd(0x4105));
    EXPECT_FALSE(volume::usesEndpointBackEnd(0x4106));
    EXPECT_TRUE(volume::usesEndpointBackEnd(0x4107));
    EXPECT_TRUE(volume::usesEndpointBackEnd(0x4108));
    EXPECT_FALSE(volume::usesEndpointBackEnd(0x4109));
}

TEST(OperatingSystemType, ThisMachineHasAKnownCode)
{
    // Every machine the program runs on today is NT 6.1 or later (Wine
    // included); the simulated machine says so by default.
    EXPECT_EQ(volume::getOperatingSystemType(), volume::osWin7);
}

} // namespace
