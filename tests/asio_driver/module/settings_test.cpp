// The settings store: hashing and key names, precedence between "Defaults"
// and the host program's key, the flag merge, value order, and the registry
// helpers' handling of odd values.
#include "driver_fixture.h"
#include "registry_helpers.h"
#include "tree_builder.h"

#include <algorithm>
#include <cstring>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

struct HashCase {
    const char* text;
    uint32_t hash;
};

// The values fit a hash that starts at 0, XORs in each byte and rotates the result left by its own
// low five bits. For "abc": 0x61 rotated by 1 is 0xC2; XOR 0x62 gives 0xA0, whose low five bits
// are 0, so it stays; XOR 0x63 gives 0xC3, rotated by 3 is 0x618. In "a\xC2" the XOR gives 0,
// which no rotation changes.
const HashCase hashCases[] = {
    {nullptr, 0},
    {"", 0},
    {"a", 0xC2},
    {"abc", 0x618},
    {"A", 0x82},
    {"\xE9", 0x1D200},   // bytes above 0x7F count unsigned
    {"a\xC2", 0},        // rotation count 0: no rotation
    {"C:\\Program Files\\Host\\host.exe", 0xD0CDA43D},
};

// A fixed id in place of a hashed program path, so the host key has a known name ending in
// "\\1234ABCD".
constexpr uint32_t TestHostId = 0x1234ABCD;

// A 16-bit text of the registry (WCHAR is char16_t in the stand-in and a
// 16-bit wchar_t on Windows).
std::u16string text16(const WCHAR* text) { return reinterpret_cast<const char16_t*>(text); }

std::string defaultsKey() { return settingsRoot() + "\\Defaults"; }
std::string hostKey() { return settingsRoot() + "\\" + hex8(TestHostId); }

// The mode has no flag of its own: it is on while SysHandle holds the marker value. The step
// through uintptr_t widens the number to pointer size before the cast. Nothing here switches it
// back, so a test that goes on in normal mode has to reset the driver state.
void enterConfigToolMode() { SysHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(ConfigToolMarker)); }

#ifndef _WIN32   // the call log exists only on the simulated machine
// Value names in the order the registry saw them for one function.
std::vector<std::string> valueOrder(const std::string& function)
{
    // None of these names is contained in another, so a plain text search finds the right one
    // whatever the array order. Calls that mention none of them are left out of the result.
    static const char* names[] = {"KernelBuffers", "BufferPosition", "LtcyIn", "LtcyOut", "BufferSize",
                                  "SampleRate",    "WndPos",         "Flags"};
    std::vector<std::string> out;
    for (const std::string& call : sim::callsOf(function)) {
        for (const char* name : names) {
            if (call.find(name) != std::string::npos) {
                out.push_back(name);
                break;
            }
        }
    }
    return out;
}
#endif

// Builds on the driver fixture with a known host id and one small node tree. The key helpers take
// the selector key, "Defaults" or the host's, as a parameter, because the same device, filter and
// pin path hangs below both.
class SettingsTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Has to follow the base set-up, which prepares the driver state. For the same reason,
        // tests that call resetDriverState() in a loop assign HostId again after it.
        HostId = TestHostId;
    }

    // A device 0x00C0FFEE with one filter "\\?\usb#tessaril" and one pin 3.
    BuiltDevice tree()
    {
        static const PinDef pins[] = {{3, 2, 1}};
        return buildDevice(nullptr, 0x00C0FFEE, "\\\\?\\usb#tessaril", pins, 1);
    }
    std::string deviceKey(const std::string& selectorKey) { return selectorKey + "\\00C0FFEE"; }
    std::string filterKey(const std::string& selectorKey)
    {
        // The filter level is named by the hash of the filter's path. The path itself contains
        // backslashes, which separate keys in the registry and so cannot be part of one key's
        // name.
        return deviceKey(selectorKey) + "\\" + hex8(HashName("\\\\?\\usb#tessaril"));
    }
    std::string pinKey(const std::string& selectorKey) { return filterKey(selectorKey) + "\\00000003"; }
};

} // namespace

// The hashes become key names in the registry, for host programs and for filters. If one bit of
// the result changed, settings already saved would sit under a name the driver no longer looks up.
TEST(HashName, IsBitExact)
{
    for (const HashCase& c : hashCases)
        EXPECT_EQ(c.hash, HashName(c.text)) << (c.text ? c.text : "(null)");
}

TEST(FormatHex32, WritesEightUppercaseDigitsAndNoTerminator)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "00000000"}, {0xC2, "000000C2"}, {0xDEADBEEF, "DEADBEEF"}, {0xFFFFFFFF, "FFFFFFFF"}, {0x0A0B0C0D, "0A0B0C0D"}};
    for (const auto& c : cases) {
        char buffer[10];
        // The fill makes a stray write visible: buffer[8] must still be 'x' after the eight
        // digits. As no terminator is written, the text is compared with an explicit length of 8.
        std::memset(buffer, 'x', sizeof buffer);
        FormatHex32(c.first, buffer);
        EXPECT_EQ(std::string(c.second), std::string(buffer, 8));
        EXPECT_EQ('x', buffer[8]);
    }
}

TEST_F(SettingsTest, KeyPathsNameDriverSelectorAndNodes)
{
#if LUMBREL_FLAVOUR_64
    EXPECT_EQ("SOFTWARE\\CorvaneAsioPardolin", settingsRoot());
#else
    EXPECT_EQ("SOFTWARE\\Corvane ASIO TESSARIL", settingsRoot());
#endif
    BuiltDevice t = tree();
    ASSERT_NE(nullptr, t.device);
    char part[SettingsPathCapacity];
    // Each level adds a backslash and eight hex digits, 9 characters; a null filter and pin end
    // the path at the device. With a null device the path is empty, which addresses the selector
    // key itself.
    EXPECT_EQ(9u, BuildNodeKeyPath(t.device, nullptr, nullptr, part, sizeof part));
    EXPECT_STREQ("\\00C0FFEE", part);
    BuildNodeKeyPath(t.device, t.filter, t.pin, part, sizeof part);
    EXPECT_EQ("\\00C0FFEE\\" + hex8(HashName("\\\\?\\usb#tessaril")) + "\\00000003", std::string(part));
    EXPECT_EQ(0u, BuildNodeKeyPath(nullptr, nullptr, nullptr, part, sizeof part));
    EXPECT_STREQ("", part);
    // No room: nothing is written beyond the buffer, and the result is empty.
    char tiny[12];
    // The device part alone would fit: 9 characters and a terminator are 10 of the 12 bytes. With
    // the filter it takes 19, and the outcome is an empty string and 0, not a path cut off after
    // the device, which would name the wrong key.
    EXPECT_EQ(0u, BuildNodeKeyPath(t.device, t.filter, nullptr, tiny, sizeof tiny));
    EXPECT_STREQ("", tiny);
}

// A read tries "Defaults" first and the host key second, and each value found overwrites the one
// before, so the host wins: 7 becomes 100, then 200. In configuration tool mode the host key is
// left out. A value found nowhere leaves the caller's variable alone, so callers put their default
// in it beforehand.
TEST_F(SettingsTest, PrecedenceBetweenDefaultsHostKeyAndConfigurationToolMode)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> inDefaults, inHost;
        bool configTool;
        uint32_t expected;   // start value 7
    };
    const Case cases[] = {
        {"nothing stored", {}, {}, false, 7},
        {"defaults only", 100, {}, false, 100},
        {"host overrides", 100, 200, false, 200},
        {"host only", {}, 200, false, 200},
        {"tool: defaults only", 100, {}, true, 100},
        {"tool: host ignored", 100, 200, true, 100},
        {"tool: host only unseen", {}, 200, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stored values and the tool mode of the row before. Without it the last row
        // would find the 100 of an earlier row in "Defaults" instead of keeping 7.
        resetDriverState();
        HostId = TestHostId;
        if (c.inDefaults)
            putDword(defaultsKey(), "BufferSize", *c.inDefaults);
        if (c.inHost)
            putDword(hostKey(), "BufferSize", *c.inHost);
        if (c.configTool)
            enterConfigToolMode();
        uint32_t value = 7;
        ReadSettingValue(nullptr, nullptr, nullptr, "BufferSize", &value);
        EXPECT_EQ(c.expected, value);
    }
}

TEST_F(SettingsTest, WritesGoToHostKeyOrInToolModeToDefaultsOnly)
{
    uint32_t value = 512;
    WriteSettingValue(nullptr, nullptr, nullptr, "SampleRate", &value);
    EXPECT_EQ(512u, getDword(hostKey(), "SampleRate"));
    // getDword gives an optional, so this checks that no such value exists, not that it is zero.
    EXPECT_FALSE(getDword(defaultsKey(), "SampleRate"));

    enterConfigToolMode();
    value = 48000;
    WriteSettingValue(nullptr, nullptr, nullptr, "SampleRate", &value);
    EXPECT_EQ(48000u, getDword(defaultsKey(), "SampleRate"));
    // The host's 512 survives the write made in tool mode: a write goes to one key and does not
    // update or remove the copy in the other.
    EXPECT_EQ(512u, getDword(hostKey(), "SampleRate"));
}

// Saving writes the node's current values to the host key, those taken from "Defaults" included.
// From then on the host's 128 hides the later 1024, as the host key is read last.
TEST_F(SettingsTest, DefaultsFollowUntilTheHostSavesItsOwnCopy)
{
    BuiltDevice t = tree();
    putDword(deviceKey(defaultsKey()), "BufferSize", 128);
    LoadNodeSettings(t.device);
    EXPECT_EQ(128u, t.device->BufferSize);

    SaveNodeSettings(t.device);   // the host key now has the complete set
    putDword(deviceKey(defaultsKey()), "BufferSize", 1024);
    LoadNodeSettings(t.device);
    EXPECT_EQ(128u, t.device->BufferSize);
}

// Loading opens the node's keys for creation, under both selectors, but stores no values in them.
// The fields therefore keep what they held before the load, which is what the second half checks
// for the device and the global values.
TEST_F(SettingsTest, LoadingCreatesKeysAndKeepsDefaults)
{
    BuiltDevice t = tree();   // finishing the nodes loads their settings
    ASSERT_NE(nullptr, t.pin);
    for (const std::string& selector : {defaultsKey(), hostKey()}) {
        EXPECT_TRUE(keyExists(deviceKey(selector))) << selector;
        EXPECT_TRUE(keyExists(filterKey(selector))) << selector;
        EXPECT_TRUE(keyExists(pinKey(selector))) << selector;
    }
    EXPECT_EQ(OemConfigBlock.DefaultBufferSize, t.device->BufferSize);
    EXPECT_EQ(OemConfigBlock.DefaultKernelBuffers, t.device->KernelBuffers);
    EXPECT_EQ(10u, t.device->BufferPosition);

    // A null node stands for the global values, which lie directly in the selector key and not
    // below a device.
    LoadNodeSettings(nullptr);
    EXPECT_EQ(0u, lumbrel::GlobalFlags);
    EXPECT_EQ(44100u, StoredSampleRate);
    EXPECT_EQ(0x00060006u, PanelPosition);
}

// Loading does not simply copy the stored flags. Opened and open-failed are cleared, instance-free
// stays as it is in memory, the WaveRT bit is the OR of both sides, and the other bits come from
// the registry if a value exists. So 0xF0080001 with nothing stored loses 0x30000000 and becomes
// 0xC0080001.
TEST_F(SettingsTest, FlagMergeOnLoad)
{
    struct Case {
        const char* name;
        uint32_t old;
        std::optional<uint32_t> stored;
        uint32_t expected;
    };
    const Case cases[] = {
        {"nothing stored keeps all but opened/open-failed", 0xF0080001, {}, 0xC0080001},
        {"stored replaces option bits", FlagActive | FlagHalfBuffers, 0x00040000, 0x00040000},
        {"stored cannot set instance-free, opened, open-failed", 0, 0x70000000, 0},
        {"instance-free keeps its state", FlagInstanceFree, 0, FlagInstanceFree},
        {"stored WaveRT bit sets it", 0, FlagRtAudio, FlagRtAudio},
        {"current WaveRT bit survives", FlagRtAudio, FlagActive, FlagActive | FlagRtAudio},
        {"unknown bits are kept", 0, 0x00000105, 0x00000105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetDriverState();
        HostId = TestHostId;
        BuiltDevice t = tree();
        if (c.stored)
            putDword(pinKey(hostKey()), "Flags", *c.stored);
        // Set after the tree is built, because building already loads the settings once and would
        // run the merge on these flags too early.
        t.pin->Flags = c.old;
        LoadNodeSettings(t.pin);
        EXPECT_EQ(c.expected, t.pin->Flags);
    }
}

TEST_F(SettingsTest, SaveMasksRuntimeBits)
{
    BuiltDevice t = tree();
    t.filter->Flags = 0xFFFFFFFF;
    SaveNodeSettings(t.filter);
    // The mask takes out 0x70080000, so these bits describe the running state and do not reach the
    // registry. The three at 0x70000000 are the ones a load refuses to take from there as well.
    EXPECT_EQ(0x8FF7FFFFu, getDword(filterKey(hostKey()), "Flags"));
    EXPECT_FALSE(getDword(filterKey(hostKey()), "BufferSize"));   // device values only at device level
}

#ifndef _WIN32   // injected failures and the call log exist only on the simulated machine
TEST_F(SettingsTest, ValueOrderOnLoad)
{
    // Every value stored in the host key only. Reads alternate "Defaults" and
    // the host key, value by value, so failing read 2k+1 leaves exactly the
    // k-th value at what it was.
    const char* order[] = {"Flags", "KernelBuffers", "BufferPosition", "LtcyIn", "LtcyOut", "BufferSize"};
    // Each round breaks one read and starts from a fresh state. For k = 2 the reads numbered 4 and
    // 5, counted from 0, belong to BufferPosition; number 5 is the host key's, so that field keeps
    // 7 while the others get 1000 to 1005.
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(order[k]);
        resetDriverState();
        HostId = TestHostId;
        BuiltDevice t = tree();
        for (int i = 0; i < 6; ++i)
            putDword(deviceKey(hostKey()), order[i], 1000 + i);
        DeviceNode* d = t.device;
        uint32_t* fields[] = {&d->Flags, &d->KernelBuffers, &d->BufferPosition, &d->LtcyIn, &d->LtcyOut, &d->BufferSize};
        // Must come after tree(), whose building loads the fields. The 7 differs from each stored
        // number, so an untouched field can be told from a loaded one.
        for (uint32_t* field : fields)
            *field = 7;
        // Injected last, so that the reads made while the tree was built are over before the
        // counting matters.
        sim::injectFailure("RegQueryValueExA", ERROR_ACCESS_DENIED, 2 * k + 1);
        LoadNodeSettings(d);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(i == k ? 7u : 1000u + i, *fields[i]) << order[i];
    }

    // The same method for the global values. With k = 1 the second host read fails: SampleRate
    // keeps 7, while Flags becomes 2000 and WndPos 2002.
    const char* globalOrder[] = {"Flags", "SampleRate", "WndPos"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(globalOrder[k]);
        resetDriverState();
        HostId = TestHostId;
        for (int i = 0; i < 3; ++i)
            putDword(hostKey(), globalOrder[i], 2000 + i);
        uint32_t* globals[] = {&lumbrel::GlobalFlags, &StoredSampleRate, &PanelPosition};
        for (uint32_t* g : globals)
            *g = 7;
        sim::injectFailure("RegQueryValueExA", ERROR_ACCESS_DENIED, 2 * k + 1);
        LoadNodeSettings(nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(i == k ? 7u : 2000u + i, *globals[i]) << globalOrder[i];
    }
}
#endif

#ifndef _WIN32   // injected failures and the call log exist only on the simulated machine
TEST_F(SettingsTest, ValueOrderOnSave)
{
    BuiltDevice t = tree();
    // Drops the calls made while the tree was built, leaving the log to the save alone.
    sim::clearCalls();
    SaveNodeSettings(t.device);
    EXPECT_EQ((std::vector<std::string>{"Flags", "KernelBuffers", "BufferPosition", "LtcyIn", "LtcyOut",
                                        "BufferSize"}),
              valueOrder("RegSetValueExA"));
    sim::clearCalls();
    SaveNodeSettings(nullptr);
    // Global values are saved in another order than they are loaded: WndPos comes first here and
    // last on load. The device values use one order for both.
    EXPECT_EQ((std::vector<std::string>{"WndPos", "Flags", "SampleRate"}), valueOrder("RegSetValueExA"));
    // Saves touch the host key only.
    for (const std::string& opened : sim::callsOf("RegCreateKeyExA"))
        EXPECT_NE(std::string::npos, opened.find(hex8(TestHostId))) << opened;
}
#endif

TEST_F(SettingsTest, GlobalValuesRoundTrip)
{
    lumbrel::GlobalFlags = GlobalFlagHeartbeat | 0x100;
    StoredSampleRate = 48000;
    PanelPosition = 0xFFF00010;
    SaveNodeSettings(nullptr);
    // The variables are changed between save and load; otherwise a load that did nothing would
    // pass. The panel position has its top bit set, which checks that all 32 bits come back.
    lumbrel::GlobalFlags = 0;
    StoredSampleRate = 1;
    PanelPosition = 2;
    LoadNodeSettings(nullptr);
    EXPECT_EQ(GlobalFlagHeartbeat | 0x100u, lumbrel::GlobalFlags);
    EXPECT_EQ(48000u, StoredSampleRate);
    EXPECT_EQ(0xFFF00010u, PanelPosition);
}

// With reads suppressed a load returns the node as it was, flag merge included: the merge would
// have cleared opened and open-failed, and both are still there. The rate stays 44100 although
// 96000 is stored for this host.
TEST_F(SettingsTest, SuppressedReadsChangeNothing)
{
    BuiltDevice t = tree();
    putDword(pinKey(hostKey()), "Flags", FlagActive);
    putDword(hostKey(), "SampleRate", 96000);
    t.pin->Flags = FlagOpened | FlagOpenFailed;
    SuppressSettingsReads = 1;
    LoadNodeSettings(t.pin);
    LoadNodeSettings(nullptr);
    EXPECT_EQ(FlagOpened | FlagOpenFailed, t.pin->Flags);
    EXPECT_EQ(44100u, StoredSampleRate);
}

#ifndef _WIN32   // injected failures and the call log exist only on the simulated machine
TEST_F(SettingsTest, AKeyThatCannotBeOpenedIsSkippedAndTheNextTried)
{
    putDword(defaultsKey(), "SampleRate", 32000);
    putDword(hostKey(), "SampleRate", 22050);
    sim::failRegistryKey("HKEY_CURRENT_USER\\" + defaultsKey(), ERROR_ACCESS_DENIED);
    uint32_t value = 1;
    ReadSettingValue(nullptr, nullptr, nullptr, "SampleRate", &value);
    EXPECT_EQ(22050u, value);

    // The first failure has to be lifted before the second is set, or both keys would be closed
    // and the read could not fall back to the 32000 in "Defaults".
    sim::clearRegistryKeyFailures();
    sim::failRegistryKey("HKEY_CURRENT_USER\\" + hostKey(), ERROR_ACCESS_DENIED);
    value = 1;
    ReadSettingValue(nullptr, nullptr, nullptr, "SampleRate", &value);
    EXPECT_EQ(32000u, value);
    value = 5;
    WriteSettingValue(nullptr, nullptr, nullptr, "SampleRate", &value);   // skipped, nothing else touched
    // A write that cannot open the host key is dropped. It must not fall back to "Defaults", where
    // the 5 would become the setting of other host programs too.
    EXPECT_EQ(32000u, getDword(defaultsKey(), "SampleRate"));
}
#endif

// The size decides and the type is ignored: four bytes of REG_BINARY are taken as a little-endian
// number, so 1, 2, 0, 0 is 0x0201. With any other tested size the variable keeps its 77, which
// gives callers their default back.
TEST_F(SettingsTest, DwordReadsAcceptOnlyFourByteValues)
{
    struct Case {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
        uint32_t expected;
    };
    const Case cases[] = {
        {"REG_DWORD", REG_DWORD, {1, 2, 0, 0}, 0x0201},
        {"four bytes of another type", REG_BINARY, {5, 0, 0, 0}, 5},
        {"two bytes", REG_BINARY, {9, 9}, 77},
        {"eight bytes", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, 77},
        {"empty", REG_BINARY, {}, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putValue(hostKey(), "Odd", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
        HKEY key = CreateUserKey(hostKey().c_str());
        ASSERT_NE(nullptr, key);
        uint32_t value = 77;
        RegGetDword(key, "Odd", &value);
        RegCloseKey(key);
        EXPECT_EQ(c.expected, value);
    }
    uint32_t value = 77;
    // A null key, as when opening failed, is accepted and leaves the value unchanged, so callers
    // need no check between opening and reading.
    RegGetDword(nullptr, "Odd", &value);
    EXPECT_EQ(77u, value);
}

// The buffer has RegStringBufferSize bytes, terminator included. A text that fits with its
// terminator is returned whole, one stored without a terminator gets one if a byte is left, and in
// the other cases the result is the empty string, never a shortened text.
TEST_F(SettingsTest, StringReadsAreAlwaysTerminated)
{
    const std::string longText(300, 'x');
    putValue(hostKey(), "Long", REG_SZ, longText.c_str(), static_cast<DWORD>(longText.size() + 1));
    const std::string fullText(RegStringBufferSize - 1, 'f');   // with its terminator: the whole buffer
    putValue(hostKey(), "Full", REG_SZ, fullText.c_str(), static_cast<DWORD>(fullText.size() + 1));
    putValue(hostKey(), "FullRaw", REG_BINARY, longText.c_str(), RegStringBufferSize);   // no room for one
    putValue(hostKey(), "Raw", REG_BINARY, "abcdef", 6);   // no terminator stored
    putValue(hostKey(), "Fine", REG_SZ, "Speakers", 9);
    HKEY key = CreateUserKey(hostKey().c_str());
    ASSERT_NE(nullptr, key);
    char buffer[RegStringBufferSize];
    // Filled with 'z' so that a missing terminator shows: without one, the comparison would run on
    // into the fill. The fill is repeated before "Raw", whose six stored bytes bring no
    // terminator.
    std::memset(buffer, 'z', sizeof buffer);
    RegGetString(key, "Long", buffer);
    EXPECT_STREQ("", buffer);
    RegGetString(key, "Full", buffer);
    EXPECT_EQ(fullText, buffer);
    // These bytes fill the buffer exactly, so the query itself has room, but the terminator does
    // not. The result is empty and not the text with its last character replaced.
    RegGetString(key, "FullRaw", buffer);
    EXPECT_STREQ("", buffer);
    std::memset(buffer, 'z', sizeof buffer);
    RegGetString(key, "Raw", buffer);
    EXPECT_STREQ("abcdef", buffer);
    RegGetString(key, "Fine", buffer);
    EXPECT_STREQ("Speakers", buffer);
    // The buffer still holds "Speakers" here. A value that does not exist must clear it, or the
    // caller would take the text of the previous read for this one.
    RegGetString(key, "Missing", buffer);
    EXPECT_STREQ("", buffer);
    RegCloseKey(key);

    // Strings are written with their terminator counted.
    key = CreateUserKey(hostKey().c_str());
    RegSetString(key, "Name", "Lumbrel");
    DWORD size = 0;
    // With no data buffer the query only reports the stored size: seven letters and the terminator
    // make 8.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Name", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(8u, size);
    RegCloseKey(key);
}

// The same rules for 16-bit text. Registry sizes count bytes, so lengths are doubled when storing,
// and the 264 bytes hold 132 characters: 131 of text and the terminator in the "Full" case.
TEST_F(SettingsTest, WideStringReadsAreAlwaysTerminated)
{
    const std::u16string longText(200, u'x');   // 400 bytes: does not fit 264
    const std::u16string fullText(RegStringBufferSize / 2 - 1, u'f');   // with its terminator: 264 bytes
    const std::u16string fine = u"Speakers";
    HKEY key = CreateUserKey(hostKey().c_str());
    ASSERT_NE(nullptr, key);
    RegSetValueExW(key, WSTR("Long"), 0, REG_SZ, reinterpret_cast<const BYTE*>(longText.c_str()),
                   static_cast<DWORD>((longText.size() + 1) * 2));
    RegSetValueExW(key, WSTR("Fine"), 0, REG_SZ, reinterpret_cast<const BYTE*>(fine.c_str()),
                   static_cast<DWORD>((fine.size() + 1) * 2));
    // Three characters in 6 bytes, without the terminator that the literal has. The reader has to
    // add a whole 16-bit zero, not a single byte.
    RegSetValueExW(key, WSTR("Raw"), 0, REG_BINARY, reinterpret_cast<const BYTE*>(u"abc"), 6);
    RegSetValueExW(key, WSTR("Full"), 0, REG_SZ, reinterpret_cast<const BYTE*>(fullText.c_str()),
                   static_cast<DWORD>((fullText.size() + 1) * 2));
    // The element count is the byte size divided by the character size, so the buffer is as large
    // in bytes as the one for 8-bit strings.
    WCHAR buffer[RegStringBufferSize / sizeof(WCHAR)];
    std::fill(std::begin(buffer), std::end(buffer), u'z');
    RegGetWideString(key, WSTR("Long"), buffer);
    EXPECT_EQ(std::u16string(), text16(buffer));
    std::fill(std::begin(buffer), std::end(buffer), u'z');
    RegGetWideString(key, WSTR("Raw"), buffer);
    EXPECT_EQ(u"abc", text16(buffer));
    RegGetWideString(key, WSTR("Full"), buffer);
    EXPECT_EQ(fullText, text16(buffer));
    RegGetWideString(key, WSTR("Fine"), buffer);
    EXPECT_EQ(fine, text16(buffer));
    RegGetWideString(key, WSTR("Missing"), buffer);
    EXPECT_EQ(std::u16string(), text16(buffer));
    RegCloseKey(key);
}

// The selector returns a function, which is then called with the path. The one for reading gives
// null for a missing key and does not create it; the one for writing creates it.
TEST_F(SettingsTest, KeyOpenerCreatesOnlyForWriting)
{
    const std::string path = hostKey() + "\\Fresh";
    EXPECT_EQ(nullptr, SelectSettingsKeyOpener(false)(path.c_str()));
    HKEY key = SelectSettingsKeyOpener(true)(path.c_str());
    ASSERT_NE(nullptr, key);
    RegCloseKey(key);
    // Opens the same path with the reading function again. Now that the key exists it succeeds, so
    // the null at the start was due to the missing key.
    key = SelectSettingsKeyOpener(false)(path.c_str());
    EXPECT_NE(nullptr, key);
    RegCloseKey(key);
}
