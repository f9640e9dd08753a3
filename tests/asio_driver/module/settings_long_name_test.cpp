// A product whose driver name is longer than getDriverName's 31 characters:
// the settings tree takes the whole name. This program links a configuration
// block of its own in place of the build's.
#include "driver_fixture.h"
#include "registry_helpers.h"

#include <cstring>
#include <string>

namespace lumbrel {

#define LONG_NAME "Corvane ASIO TESSARIL Studio Monitor Edition 2"
static_assert(sizeof(LONG_NAME) - 1 > DriverNameMaxLength, "the name must not fit getDriverName");

const OemConfigBlockImage OemConfigBlock = {
    {'o', 'E', 'm', 'C', 'o', 'N', 'f', 'G'},
    {{'$', 'H', 'I', 'D'}, 264}, "USB\\VID_4446&PID_0001",
    {{'$', 'O', 'E', 'M'}, 264}, LONG_NAME,
    {{'$', 'L', 'I', 'S'}, 8}, 0,
    {{'$', 'L', 'O', 'S'}, 8}, 0,
    {{'$', 'L', 'I', 'M'}, 8}, -1,
    {{'$', 'L', 'O', 'M'}, 8}, -1,
    {{'$', 'B', 'S', 'K'}, 8}, 2,
    {{'$', 'D', 'F', 'L'}, 8}, 0,
    {{'$', 'I', 'N', 'S'}, 8}, 0,
    {{'$', 'B', 'S', 'Z'}, 8}, 256,
    {{'$', 'C', 'P', 'L'}, 8}, 1200,
    {{'$', 'C', 'L', 'S'}, 42}, {},
    {0, 0, 0, 0},
};

} // namespace lumbrel

using namespace lumbrel;
using namespace lumbrel_test;

class LongDriverName : public DriverTest {};

TEST_F(LongDriverName, NamesTheSettingsTreeWholeAndGetDriverNameShort)
{
    EXPECT_EQ(std::string("SOFTWARE\\") + LONG_NAME, settingsRoot());

    char name[32];
    EXPECT_EQ(DriverNameMaxLength, CopyDriverName(name, sizeof name));
    EXPECT_EQ(std::string(LONG_NAME, DriverNameMaxLength), name);

    // A value written for this host lands under the whole name, and no key
    // is made under the shortened one.
    uint32_t rate = 96000;
    WriteSettingValue(nullptr, nullptr, nullptr, "SampleRate", &rate);
    std::string host = std::string("SOFTWARE\\") + LONG_NAME + "\\" + hex8(HostId);
    EXPECT_EQ(96000u, getDword(host, "SampleRate"));
    EXPECT_FALSE(keyExists(std::string("SOFTWARE\\") + std::string(LONG_NAME, DriverNameMaxLength)));

    StoredSampleRate = 0;
    LoadNodeSettings(nullptr);
    EXPECT_EQ(96000u, StoredSampleRate);
}
