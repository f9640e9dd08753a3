// MIDI device information lists on the simulated machine's MIDI devices and
// registry.
#include "framework_adaptations/midi_device_lists.h"

#include "sim/machine.h"
#include "sim/objects.h"
#include "sim/midi.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace juce;

// The fields hold different digits and some leading zeros, so a swapped byte or a dropped zero
// shows up in the registry form.
const GUID nameGuid { 0x1a2b3c4d, 0x0e0f, 0xabcd, { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef } };
// No test registers a category name for this one, so it also serves as the GUID whose look-up
// finds nothing.
const GUID productGuid { 0x00000042, 0x0001, 0x0002, { 0, 0, 0, 0, 0, 0, 0, 7 } };
const GUID noGuid {};

// The key as the look-up opens it: doubled backslashes between the parts.
const char16_t* categoriesPath = u"SYSTEM\\\\CurrentControlSet\\\\Control\\\\MediaCategories";

// The simulated machine is shared by all tests, so it is reset on both sides of each one. Devices,
// registry keys or injected failures left behind would change the next test's results.
struct MidiLists : ::testing::Test
{
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }

    // Stores "Name" under the category's key; withTerminator false stores
    // the characters only.
    void registerCategoryName (const GUID& category, const std::u16string& name, bool withTerminator = true)
    {
        // Creates the key in one call, whereas the look-up opens the categories key first and then
        // the braced subkey below it.
        const auto subkey = std::u16string (categoriesPath) + u"\\" + toU16 (guidToRegistryForm (category));
        HKEY key = nullptr;
        ASSERT_EQ (RegCreateKeyExW (HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &key, nullptr), ERROR_SUCCESS);
        // The registry counts bytes, not characters: "No Terminator" has 13 characters, which
        // makes 26 bytes as stored without its terminator and 28 with it.
        const auto bytes = (DWORD) ((name.size() + (withTerminator ? 1 : 0)) * sizeof (char16_t));
        ASSERT_EQ (RegSetValueExW (key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*> (name.c_str()), bytes),
                   ERROR_SUCCESS);
        RegCloseKey (key);
        // Drops the calls made here from the log, so a test that lists the registry calls sees
        // only those of the look-up.
        sim::clearCalls();
    }

    static std::u16string toU16 (const String& s)
    {
        std::u16string out;
        // Turns each character into a single UTF-16 unit, which is enough for the braces, dashes
        // and hex digits of a registry key.
        for (auto c : s)
            out.push_back ((char16_t) c);
        return out;
    }
};

TEST_F (MidiLists, NamesAndCounts)
{
    sim::addMidiOutputDevice ({ u"Out A" });
    sim::addMidiOutputDevice ({ u"Out B" });
    sim::addMidiInputDevice ({ u"In A" });

    auto& out = getOutputDevicesInfos();
    auto& in = getInputDevicesInfos();
    EXPECT_EQ (out.getName(), "Output Midi Devices");
    EXPECT_EQ (in.getName(), "Input Midi Devices");
    EXPECT_EQ (out.getNumDevices(), 2u);
    EXPECT_EQ (in.getNumDevices(), 1u);
    EXPECT_EQ (out.getDeviceName (1), "Out B");
    EXPECT_EQ (in.getDeviceName (0), "In A");
    // Counting the devices and reading their names must not fill the entries.
    EXPECT_TRUE (out.entries.isEmpty());
}

TEST_F (MidiLists, NamePrecedence)
{
    registerCategoryName (nameGuid, u"Registered Name");

    // In a device the product GUID comes before the name GUID, and the last flag says whether it
    // offers extended capabilities. The fourth case gives a name GUID that has no key, so the
    // look-up fails and the product name is used.
    const struct { const char* what; sim::MidiDeviceDef device; const char* expected; } cases[] = {
        { "registered category name wins", { u"Product", {}, {}, nameGuid, true }, "Registered Name" },
        { "no extended capabilities", { u"Product", {}, {}, nameGuid, false }, "Product" },
        { "zero name GUID", { u"Product", {}, productGuid, noGuid, true }, "Product" },
        { "name GUID without a registry entry", { u"Product", {}, {}, productGuid, true }, "Product" },
    };

    for (const auto& c : cases)
    {
        // Removes the previous case's device, so that the new one gets id 0. This wipes the
        // registry as well, which is why the category name is registered again for each case.
        sim::reset();
        registerCategoryName (nameGuid, u"Registered Name");
        sim::addMidiOutputDevice (c.device);
        sim::addMidiInputDevice (c.device);
        EXPECT_EQ (getOutputDevicesInfos().getDeviceName (0), c.expected) << c.what;
        EXPECT_EQ (getInputDevicesInfos().getDeviceName (0), c.expected) << c.what;
    }
}

TEST_F (MidiLists, FailuresGiveEmptyNames)
{
    sim::addMidiOutputDevice ({ u"Product", {}, {}, nameGuid, true });
    EXPECT_EQ (getOutputDevicesInfos().getDeviceName (5), String()) << "invalid id";

    // Extended call fails, plain call succeeds: the product name.
    sim::injectFailure ("midiOutGetDevCapsW", MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ (getOutputDevicesInfos().getDeviceName (0), "Product");

    // Both fail: empty.
    sim::injectFailure ("midiOutGetDevCapsW", MMSYSERR_ERROR);
    // An injected failure is used up by one call, so it takes two: the first meets the extended
    // call, the second the plain call that follows it.
    sim::injectFailure ("midiOutGetDevCapsW", MMSYSERR_ERROR);
    EXPECT_EQ (getOutputDevicesInfos().getDeviceName (0), String());
}

TEST_F (MidiLists, GuidPrecedence)
{
    // Unlike names, GUIDs have no fallback to the plain call: in the last case both GUIDs are set,
    // yet without extended capabilities the result is the zero GUID.
    const struct { const char* what; sim::MidiDeviceDef device; GUID expected; } cases[] = {
        { "name GUID first", { u"P", {}, productGuid, nameGuid, true }, nameGuid },
        { "product GUID when the name GUID is zero", { u"P", {}, productGuid, noGuid, true }, productGuid },
        { "both zero", { u"P", {}, noGuid, noGuid, true }, noGuid },
        { "no extended capabilities", { u"P", {}, productGuid, nameGuid, false }, noGuid },
    };

    for (const auto& c : cases)
    {
        sim::reset();
        sim::addMidiInputDevice (c.device);
        EXPECT_TRUE (getInputDevicesInfos().getDeviceGuid (0) == c.expected) << c.what;
    }

    EXPECT_TRUE (getInputDevicesInfos().getDeviceGuid (7) == noGuid) << "invalid id";
    sim::injectFailure ("midiInGetDevCapsW", MMSYSERR_ERROR);
    EXPECT_TRUE (getInputDevicesInfos().getDeviceGuid (0) == noGuid) << "failed call";
}

TEST_F (MidiLists, CategorySubkeyIsBracedUpperCase)
{
    // The first three groups are the numeric fields, padded with zeros, so 0x0e0f becomes 0E0F.
    // The first two of the eight trailing bytes form the group 0123 and the other six the last
    // group.
    EXPECT_EQ (guidToRegistryForm (nameGuid), "{1A2B3C4D-0E0F-ABCD-0123-456789ABCDEF}");
    // 32 hex digits, 4 dashes and 2 braces.
    EXPECT_EQ (guidToRegistryForm (nameGuid).length(), 38);
    EXPECT_EQ (guidToRegistryForm (noGuid), "{00000000-0000-0000-0000-000000000000}");
}

TEST_F (MidiLists, CategoryNameReadsUnterminatedValuesAndClosesEveryKey)
{
    registerCategoryName (nameGuid, u"No Terminator", false);
    // Taken after the registration has closed its own key, so any later difference comes from the
    // look-up.
    const auto handlesBefore = sim::openHandleCount();

    EXPECT_EQ (getMediaCategoryName (nameGuid), "No Terminator");
    const auto opens = sim::callsOf ("RegOpenKeyExW");
    ASSERT_EQ (opens.size(), 2u);
    EXPECT_EQ (opens[0], "RegOpenKeyExW SYSTEM\\\\CurrentControlSet\\\\Control\\\\MediaCategories")
        << "the path goes out with doubled backslashes";
    EXPECT_EQ (opens[1], "RegOpenKeyExW {1A2B3C4D-0E0F-ABCD-0123-456789ABCDEF}");
    EXPECT_EQ (sim::openHandleCount(), handlesBefore) << "both keys closed";

    // Missing category, failing value query, failing open: empty, nothing left open.
    EXPECT_EQ (getMediaCategoryName (productGuid), String());
    EXPECT_EQ (sim::openHandleCount(), handlesBefore);

    // The same name was read successfully above, so an empty result now comes from the injected
    // failure. The handle count is compared after each one, because leaving early is where an
    // opened key could be forgotten.
    sim::injectFailure ("RegQueryValueExW", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ (getMediaCategoryName (nameGuid), String());
    EXPECT_EQ (sim::openHandleCount(), handlesBefore);

    sim::injectFailure ("RegQueryValueExW", ERROR_MORE_DATA, 1);
    EXPECT_EQ (getMediaCategoryName (nameGuid), String());
    EXPECT_EQ (sim::openHandleCount(), handlesBefore);

    sim::injectFailure ("RegOpenKeyExW", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ (getMediaCategoryName (nameGuid), String());
    EXPECT_EQ (sim::openHandleCount(), handlesBefore);
}

TEST_F (MidiLists, CategoryNameWithATerminatorKeepsOnlyTheText)
{
    // Here the stored size includes the terminator, 11 characters or 22 bytes for this name, and
    // the result must still be the 10 characters of text.
    registerCategoryName (nameGuid, u"Synth Port", true);
    EXPECT_EQ (getMediaCategoryName (nameGuid), "Synth Port");
}

} // namespace
