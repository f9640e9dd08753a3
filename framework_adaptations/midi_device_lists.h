// Process-wide descriptions of the system's MIDI output and input devices
// through WinMM: count, display name and identifying GUID per device. The
// display name prefers the name Windows registers for the device's media
// category (HKEY_LOCAL_MACHINE ...\MediaCategories\{guid} "Name").
#pragma once

#include <juce_core/juce_core.h>

#include "platform/winapi.h"

#include <cstdint>

namespace juce
{

// One entry of a device list: text, number, text.
struct DeviceEntry
{
    String name;
    int32_t value = 0;
    String text;
};

class DevicesInfos
{
public:
    virtual String getName() = 0;
    virtual String getDeviceName (int deviceId) = 0;
    virtual GUID getDeviceGuid (int deviceId) = 0;
    virtual uint32_t getNumDevices() = 0;

    // Empty at start; nothing in the program adds entries. Freed at exit.
    Array<DeviceEntry> entries;

protected:
    ~DevicesInfos() = default;   // the two lists live for the whole process
};

class OutputDevicesInfos final : public DevicesInfos
{
public:
    String getName() override;                  // "Output Midi Devices"
    String getDeviceName (int deviceId) override;
    GUID getDeviceGuid (int deviceId) override;
    uint32_t getNumDevices() override;          // midiOutGetNumDevs
};

class InputDevicesInfos final : public DevicesInfos
{
public:
    String getName() override;                  // "Input Midi Devices"
    String getDeviceName (int deviceId) override;
    GUID getDeviceGuid (int deviceId) override;
    uint32_t getNumDevices() override;          // midiInGetNumDevs
};

// The process's two lists.
DevicesInfos& getOutputDevicesInfos();
DevicesInfos& getInputDevicesInfos();

// Frees the entries of a list with both strings of every entry (run at exit).
void destroyDeviceEntryList (Array<DeviceEntry>& entries);

// The display name Windows keeps for a media category, or an empty string.
String getMediaCategoryName (const GUID& category);

// A GUID in registry form: braces, upper-case hexadecimal, 38 characters.
String guidToRegistryForm (const GUID& guid);

} // namespace juce
