/*
 * Finds the names and GUIDs of MIDI devices through WinMM, for output and input alike. Two small
 * structs wrap the calls of each direction, and shared templates use them to ask for the extended
 * capabilities first. A name comes from the registry's media categories if the device's name GUID
 * leads to one there, otherwise from the plain capabilities. One static object per direction
 * serves callers, and the entries of both are released at exit.
 */
#include "framework_adaptations/midi_device_lists.h"
#include "framework_adaptations/wide_text.h"

#include <cstdio>
#include <vector>

namespace juce
{

namespace
{
const GUID nullGuid {};

bool isNullGuid (const GUID& guid)
{
    // A GUID is 16 bytes without padding, so comparing raw memory is exact.
    return std::memcmp (&guid, &nullGuid, sizeof (GUID)) == 0;
}

std::vector<WCHAR> toWide (const String& text)
{
    std::vector<WCHAR> wide;
    for (auto p = text.toUTF16(); ! p.isEmpty(); )
        wide.push_back (static_cast<WCHAR> (*reinterpret_cast<const uint16_t*> (p.getAddress()))), ++p;
    // The terminator lets data() go straight to registry calls that expect a C string.
    wide.push_back (0);
    return wide;
}

// The WinMM calls of one direction.
struct OutputCalls
{
    using Caps = MIDIOUTCAPSW;
    using Caps2 = MIDIOUTCAPS2W;
    static UINT numDevices() { return midiOutGetNumDevs(); }
    // The size tells WinMM which structure caps points to, so this one function serves both the
    // plain and the extended form.
    static MMRESULT getCaps (UINT_PTR id, void* caps, UINT size)
    {
        return midiOutGetDevCapsW (id, static_cast<LPMIDIOUTCAPSW> (caps), size);
    }
};

struct InputCalls
{
    using Caps = MIDIINCAPSW;
    using Caps2 = MIDIINCAPS2W;
    static UINT numDevices() { return midiInGetNumDevs(); }
    static MMRESULT getCaps (UINT_PTR id, void* caps, UINT size)
    {
        return midiInGetDevCapsW (id, static_cast<LPMIDIINCAPSW> (caps), size);
    }
};

template <typename Calls>
String deviceName (int deviceId)
{
    typename Calls::Caps2 extended {};

    // If this request fails, or the GUID yields no category name, control falls through to the
    // plain request below.
    if (Calls::getCaps ((UINT_PTR) deviceId, &extended, sizeof (extended)) == MMSYSERR_NOERROR)
    {
        auto name = getMediaCategoryName (extended.NameGuid);

        if (name.isNotEmpty())
            return name;
    }

    typename Calls::Caps plain {};

    if (Calls::getCaps ((UINT_PTR) deviceId, &plain, sizeof (plain)) == MMSYSERR_NOERROR)
        return tessaril::stringFromWide (plain.szPname, MAXPNAMELEN);

    return {};
}

template <typename Calls>
GUID deviceGuid (int deviceId)
{
    typename Calls::Caps2 extended {};

    if (Calls::getCaps ((UINT_PTR) deviceId, &extended, sizeof (extended)) == MMSYSERR_NOERROR)
    {
        // The name GUID wins over the product GUID. The null GUID returned at the end means that
        // neither was set or that the query failed, for instance on an invalid id.
        if (! isNullGuid (extended.NameGuid))
            return extended.NameGuid;

        if (! isNullGuid (extended.ProductGuid))
            return extended.ProductGuid;
    }

    return nullGuid;
}

OutputDevicesInfos outputDevicesInfos;
InputDevicesInfos inputDevicesInfos;

// Frees both lists' entries at process exit.
struct EntryListsAtExit
{
    // Statics of one source file are destroyed in reverse order of definition. This object is
    // defined after the two lists, so they still exist when it runs; moving it above them would
    // break that.
    ~EntryListsAtExit()
    {
        destroyDeviceEntryList (outputDevicesInfos.entries);
        destroyDeviceEntryList (inputDevicesInfos.entries);
    }
} entryListsAtExit;

} // namespace

String OutputDevicesInfos::getName()                { return "Output Midi Devices"; }
String OutputDevicesInfos::getDeviceName (int id)   { return deviceName<OutputCalls> (id); }
GUID OutputDevicesInfos::getDeviceGuid (int id)     { return deviceGuid<OutputCalls> (id); }
uint32_t OutputDevicesInfos::getNumDevices()        { return OutputCalls::numDevices(); }

String InputDevicesInfos::getName()                 { return "Input Midi Devices"; }
String InputDevicesInfos::getDeviceName (int id)    { return deviceName<InputCalls> (id); }
GUID InputDevicesInfos::getDeviceGuid (int id)      { return deviceGuid<InputCalls> (id); }
uint32_t InputDevicesInfos::getNumDevices()         { return InputCalls::numDevices(); }

DevicesInfos& getOutputDevicesInfos()   { return outputDevicesInfos; }
DevicesInfos& getInputDevicesInfos()    { return inputDevicesInfos; }

void destroyDeviceEntryList (Array<DeviceEntry>& entries)
{
    entries.clear();
    entries.minimiseStorageOverheads();
}

String guidToRegistryForm (const GUID& g)
{
    // The text is 38 characters long: 32 hex digits, four hyphens and two braces. With its
    // terminator it fits in 40 bytes. Fields are zero-padded, so a Data1 of 0x1A prints as
    // 0000001A.
    char text[40] = {};
    std::snprintf (text, sizeof (text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                   (unsigned) g.Data1, (unsigned) g.Data2, (unsigned) g.Data3,
                   g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                   g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return String (text);
}

String getMediaCategoryName (const GUID& category)
{
    // The path as the media-category look-up has always passed it: doubled
    // backslashes between its parts.
    HKEY categories = nullptr;

    if (RegOpenKeyExW (HKEY_LOCAL_MACHINE, WSTR ("SYSTEM\\\\CurrentControlSet\\\\Control\\\\MediaCategories"),
                       0, KEY_READ, &categories) != ERROR_SUCCESS)
        return {};

    String result;
    HKEY category_ = nullptr;
    const auto subkey = toWide (guidToRegistryForm (category));

    if (RegOpenKeyExW (categories, subkey.data(), 0, KEY_READ, &category_) == ERROR_SUCCESS)
    {
        DWORD type = 0, size = 0;

        // With no buffer, this call reports only the value's size in bytes. A missing or empty
        // value leaves the result empty.
        if (RegQueryValueExW (category_, WSTR ("Name"), nullptr, &type, nullptr, &size) == ERROR_SUCCESS
             && size > 0)
        {
            // Doubling the reported size leaves room for a value that grows between the two calls.
            // read goes in as the buffer's capacity and comes back as the bytes stored; if the
            // value still does not fit, the call fails and the result stays empty.
            std::vector<BYTE> buffer ((size_t) size * 2, 0);
            DWORD read = (DWORD) buffer.size();

            if (RegQueryValueExW (category_, WSTR ("Name"), nullptr, &type, buffer.data(), &read) == ERROR_SUCCESS)
            {
                // Built from the byte count returned: a value stored without
                // a terminator reads no further than its own bytes.
                const size_t chars = std::min<size_t> (read, buffer.size()) / sizeof (WCHAR);
                // The extra element stays zero and ends the text. For example, 10 bytes holding
                // five characters without a terminator give chars = 5 and a vector of six; with 11
                // bytes the division drops the odd one.
                std::vector<WCHAR> text (chars + 1, 0);
                std::memcpy (text.data(), buffer.data(), chars * sizeof (WCHAR));
                result = tessaril::stringFromWide (text.data(), chars);
            }
        }

        RegCloseKey (category_);
    }

    // Reached whether or not the subkey or its value was found, so the parent key is closed on
    // each path that opened it.
    RegCloseKey (categories);
    return result;
}

} // namespace juce
