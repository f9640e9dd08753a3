// The settings store: 32-bit values under HKEY_CURRENT_USER
// "SOFTWARE\<driver name>\<selector>[\<device>[\<filter>[\<pin>]]]", where the
// selector is "Defaults" (shared by all host programs) or the host program's
// HostId in 8 hex digits. Reads take "Defaults" and then the host's key;
// writes go to the host's key only. In configuration-tool mode "Defaults"
// alone is read and written. Every access opens and closes its keys, and no
// failure is reported: a missing value leaves the value in memory as it was.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

struct NodeHeader;
struct DeviceNode;
struct FilterNode;
struct PinNode;

// Global settings ("Flags", "SampleRate", "WndPos" at each settings root).
extern uint32_t GlobalFlags;
extern uint32_t StoredSampleRate;        // 44100 at load
extern uint32_t PanelPosition;           // x low 16 bits, y high 16 bits, signed; 0x00060006 at load
extern uint32_t HostId;                  // HashName of the host program's module path
extern volatile uint32_t SuppressSettingsReads;   // nonzero: reads change nothing

constexpr uint32_t GlobalFlagHeartbeat = 0x1;
constexpr uint32_t GlobalFlagCrashDetect = 0x2;
constexpr uint32_t GlobalFlagNoTray = 0x4;
constexpr uint32_t GlobalFlagNoInputs = 0x2000;
constexpr uint32_t GlobalFlagRunningMark = 0x4000;
constexpr uint32_t GlobalFlagPanelSeen = 0x8000;

constexpr uint32_t DefaultSampleRate = 44100;
constexpr uint32_t DefaultPanelPosition = 0x00060006;

// Configuration-tool mode: the handle given to init is ConfigToolMarker
// (the 64-bit build compares the low 32 bits of the handle).
constexpr uint32_t ConfigToolMarker = 0x0C0F1600;
// SysHandle (driver_object.h) is the handle given to the last init.
bool InConfigToolMode();

// 32-bit text hash naming host programs, devices and interfaces in key
// names. Null or empty text gives 0.
uint32_t HashName(const char* text);
// Exactly 8 uppercase hex digits, no terminator.
void FormatHex32(uint32_t value, char* destination);

constexpr size_t SettingsPathCapacity = 305;   // 304 characters and a terminator
// "SOFTWARE\" + driver name; returns the length, 0 when it does not fit.
size_t BuildSettingsRootPath(char* buffer, size_t size);
// The node part ("\dddddddd" per level, ending at the first null); returns
// the length, 0 for the global values or when it does not fit.
size_t BuildNodeKeyPath(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                        char* buffer, size_t size);

void ReadSettingValue(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                      const char* valueName, uint32_t* value);
void WriteSettingValue(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                       const char* valueName, const uint32_t* value);

// Null node: the three global values. Otherwise that node's values.
void LoadNodeSettings(NodeHeader* node);
void SaveNodeSettings(const NodeHeader* node);

// Registry helpers; each does nothing for a null key.
void RegSetDword(HKEY key, const char* valueName, const uint32_t* value);
// Returns the registry call's result (ERROR_INVALID_HANDLE for a null key).
LSTATUS RegSetString(HKEY key, const char* valueName, const char* text);
// Leaves *value unchanged unless the value is exactly 4 bytes.
void RegGetDword(HKEY key, const char* valueName, uint32_t* value);
constexpr size_t RegStringBufferSize = 264;
// Always leaves a terminated text in the 264-byte buffer; empty when the
// value is missing or does not fit.
void RegGetString(HKEY key, const char* valueName, char* buffer);
HKEY CreateUserKey(const char* subKey);      // null on failure
HKEY CreateMachineKey(const char* subKey, LSTATUS* status = nullptr);   // null on failure
HKEY OpenUserKey(const char* subKey);        // null on failure

// Kept for callers that want them; the settings paths read through
// CreateUserKey. The wide read clears the first character, then queries into
// the 264-byte buffer; the result is always terminated (empty when missing or
// too long).
void RegGetWideString(HKEY key, const WCHAR* valueName, WCHAR* buffer);
// Opens without creating for reads, creates for writes.
using SettingsKeyOpener = HKEY (*)(const char* subKey);
SettingsKeyOpener SelectSettingsKeyOpener(bool forWriting);

} // namespace lumbrel
