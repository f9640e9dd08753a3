// The settings store: key paths, per-value reads and writes, node loads and
// saves, and thin wrappers over the registry value calls.
#include "module/settings.h"

#include "module/config_block.h"
#include "devices/device_tree.h"
#include "host_interface/driver_object.h"   // SysHandle

#include <cstring>

namespace lumbrel {

// Stores the driver's settings as registry values under the current user, in a tree named after
// the product. Below that root comes a selector, either "Defaults" or the host's id in hex, and
// then one key level each for device, filter and pin. Reads go through "Defaults" first and the
// host's key second, so the host's value wins; writes go to one of the two, depending on
// InConfigToolMode. LoadNodeSettings and SaveNodeSettings move whole nodes through these per-value
// functions, and a null node stands for the driver-wide values. Variables keep their preset value
// when nothing is stored, so they must be initialised before a load.
uint32_t GlobalFlags = 0;
uint32_t StoredSampleRate = DefaultSampleRate;
uint32_t PanelPosition = DefaultPanelPosition;
uint32_t HostId = 0;
volatile uint32_t SuppressSettingsReads = 0;

bool InConfigToolMode()
{
    // Only the low 32 bits of the handle are compared; on a 64-bit build the upper half is
    // ignored.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(SysHandle)) == ConfigToolMarker;
}

// The result becomes part of a stored key path, so changing this arithmetic would orphan settings
// already saved. Each byte is XORed into the low byte, then the word is rotated right by the low
// five bits of (old low byte - character). For "AB": 'A' (0x41) gives a rotation of 31 and h =
// 0x82; 'B' (0x42) gives a rotation of 0 and h = 0xC0.
uint32_t HashName(const char* text)
{
    uint32_t h = 0;
    if (text == nullptr)
        return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        uint32_t c = *p;
        uint32_t n = ((h & 0xFF) - c) & 31;
        h = (h & 0xFFFFFF00u) | ((h & 0xFF) ^ c);
        // A rotation by 0 is skipped because the left shift would then be by 32, which is
        // undefined for a 32-bit value.
        if (n != 0)
            h = (h >> n) | (h << (32 - n));
    }
    return h;
}

// Writes exactly eight digits and no terminator; callers add their own. Rotating left by four
// brings the highest digit into the low bits first, so 0x1A2B comes out as "00001A2B".
void FormatHex32(uint32_t value, char* destination)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
        value = (value << 4) | (value >> 28);
        destination[i] = digits[value & 0xF];
    }
}

namespace {

// Appends text to a bounded path; false (and the path unchanged past
// `length`) when it does not fit with its terminator.
bool append(char* buffer, size_t size, size_t& length, const char* text, size_t textLength)
{
    // The extra 1 is the terminator: with size 10, nine characters fit and ten do not.
    if (length + textLength + 1 > size)
        return false;
    std::memcpy(buffer + length, text, textLength);
    length += textLength;
    buffer[length] = '\0';
    return true;
}

bool appendHex(char* buffer, size_t size, size_t& length, uint32_t value)
{
    // A backslash and eight digits without a terminator, which append supplies: 0x2F is added as
    // "\0000002F".
    char digits[9] = {'\\'};
    FormatHex32(value, digits + 1);
    return append(buffer, size, length, digits, 9);
}

// The full key path for a selector and a node part, in the caller's storage.
bool composeKeyPath(char* buffer, size_t size, const char* selector, const char* nodePart)
{
    size_t length = BuildSettingsRootPath(buffer, size);
    if (length == 0)
        return false;
    // No separator goes between selector and node part, since a node part brings its own leading
    // backslash; an empty one addresses the selector's key itself. On false the buffer may hold a
    // partial path, so callers must not use it.
    return append(buffer, size, length, "\\", 1)
           && append(buffer, size, length, selector, std::strlen(selector))
           && append(buffer, size, length, nodePart, std::strlen(nodePart));
}

void hostSelector(char* selector)
{
    FormatHex32(HostId, selector);
    selector[8] = '\0';
}

} // namespace

size_t BuildSettingsRootPath(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    size_t length = 0;
    buffer[0] = '\0';
    // The whole name names the tree; only getDriverName cuts it short.
    if (!append(buffer, size, length, "SOFTWARE\\", 9)
        || !append(buffer, size, length, OemConfigBlock.DriverName, DriverNameLength())) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

// Each level needs the one above it: a pin without a filter is ignored, and without a device the
// path is empty. A device with id 0x2F, a filter whose path hashes to 0xC0 and pin 1 give
// "\0000002F\000000C0\00000001".
size_t BuildNodeKeyPath(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                        char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    size_t length = 0;
    buffer[0] = '\0';
    if (device == nullptr)
        return 0;
    bool ok = appendHex(buffer, size, length, device->DeviceId);
    if (ok && filter != nullptr) {
        const char* path = filter->InterfaceDetail != nullptr ? filter->InterfaceDetail->DevicePath : "";
        ok = appendHex(buffer, size, length, HashName(path));
        if (ok && pin != nullptr)
            ok = appendHex(buffer, size, length, pin->ConnectRequest.Connect.PinId);
    }
    if (!ok) {
        // A partial path would name the key of a parent node, so a failure leaves an empty string
        // instead.
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

// The caller's variable is overwritten only by values that are found. With 2 preset, 4 under
// "Defaults" and 8 under the host's key the result is 8; without the host's value it is 4, and
// with neither it stays 2. CreateUserKey makes missing keys, so even a read can add empty keys to
// the tree.
void ReadSettingValue(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                      const char* valueName, uint32_t* value)
{
    if (SuppressSettingsReads != 0)
        return;
    char nodePart[SettingsPathCapacity];
    BuildNodeKeyPath(device, filter, pin, nodePart, sizeof nodePart);
    if (device != nullptr && nodePart[0] == '\0')
        return;   // a node path that does not fit would address the root instead
    char path[SettingsPathCapacity];
    if (composeKeyPath(path, sizeof path, "Defaults", nodePart)) {
        HKEY key = CreateUserKey(path);
        if (key != nullptr) {
            RegGetDword(key, valueName, value);
            RegCloseKey(key);
        }
    }
    // The configuration tool works on the defaults themselves, so no host's value may override
    // them here.
    if (InConfigToolMode())
        return;
    char selector[9];
    hostSelector(selector);
    if (composeKeyPath(path, sizeof path, selector, nodePart)) {
        HKEY key = CreateUserKey(path);
        if (key != nullptr) {
            RegGetDword(key, valueName, value);
            RegCloseKey(key);
        }
    }
}

// Writes to a single key: "Defaults" in configuration tool mode, otherwise the host's own.
// SuppressSettingsReads does not hold writes back, and a path that does not fit or a key that
// cannot be opened drops the value silently.
void WriteSettingValue(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                       const char* valueName, const uint32_t* value)
{
    char nodePart[SettingsPathCapacity];
    BuildNodeKeyPath(device, filter, pin, nodePart, sizeof nodePart);
    if (device != nullptr && nodePart[0] == '\0')
        return;
    char selector[9];
    if (InConfigToolMode())
        std::memcpy(selector, "Defaults", 9);
    else
        hostSelector(selector);
    char path[SettingsPathCapacity];
    if (!composeKeyPath(path, sizeof path, selector, nodePart))
        return;
    HKEY key = CreateUserKey(path);
    if (key != nullptr) {
        RegSetDword(key, valueName, value);
        RegCloseKey(key);
    }
}

void LoadNodeSettings(NodeHeader* node)
{
    if (node == nullptr) {
        ReadSettingValue(nullptr, nullptr, nullptr, "Flags", &GlobalFlags);
        ReadSettingValue(nullptr, nullptr, nullptr, "SampleRate", &StoredSampleRate);
        ReadSettingValue(nullptr, nullptr, nullptr, "WndPos", &PanelPosition);
        return;
    }
    if (SuppressSettingsReads != 0)
        return;   // loading changes nothing at all, not even the merge
    NodePath path;
    FindNodePath(node, &path);
    if (path.Device == nullptr)
        return;   // not in the tree: it has no key
    // The stream thread sets the opening bits of the same word, so the merge
    // is one interlocked exchange against the word as last seen.
    volatile LONG* flags = reinterpret_cast<volatile LONG*>(&node->Flags);
    uint32_t old = static_cast<uint32_t>(*flags);
    // Preset to the current word, so that a value found nowhere leaves it equal to old.
    uint32_t stored = old;
    ReadSettingValue(path.Device, path.Filter, path.Pin, "Flags", &stored);
    bool found = stored != old;
    for (;;) {
        uint32_t source = found ? stored : old;   // absent: the word itself
        // Bits under the stored mask come from the registry, those under the kept mask from the
        // live word; a bit in neither mask is cleared.
        LONG merged = static_cast<LONG>((source & NodeFlagsLoadStoredMask) | (old & NodeFlagsLoadKeptMask));
        LONG seen = InterlockedCompareExchange(flags, merged, static_cast<LONG>(old));
        // The exchange returns the word it found. If that is not old, another thread changed it in
        // between and nothing was written, so the merge is redone with the newer word.
        if (seen == static_cast<LONG>(old))
            break;
        old = static_cast<uint32_t>(seen);
    }
    // Only a device has the buffer and latency values; filters and pins store nothing but their
    // flags. The level also makes the downcast valid.
    if (node->Level == LevelDevice) {
        DeviceNode* device = static_cast<DeviceNode*>(node);
        ReadSettingValue(device, nullptr, nullptr, "KernelBuffers", &device->KernelBuffers);
        ReadSettingValue(device, nullptr, nullptr, "BufferPosition", &device->BufferPosition);
        ReadSettingValue(device, nullptr, nullptr, "LtcyIn", &device->LtcyIn);
        ReadSettingValue(device, nullptr, nullptr, "LtcyOut", &device->LtcyOut);
        ReadSettingValue(device, nullptr, nullptr, "BufferSize", &device->BufferSize);
    }
}

void SaveNodeSettings(const NodeHeader* node)
{
    if (node == nullptr) {
        WriteSettingValue(nullptr, nullptr, nullptr, "WndPos", &PanelPosition);
        WriteSettingValue(nullptr, nullptr, nullptr, "Flags", &GlobalFlags);
        WriteSettingValue(nullptr, nullptr, nullptr, "SampleRate", &StoredSampleRate);
        return;
    }
    NodePath path;
    FindNodePath(node, &path);
    if (path.Device == nullptr)
        return;
    // Bits outside the save mask describe the running state and stay out of the registry. The
    // masked copy leaves the node itself unchanged.
    uint32_t flags = node->Flags & NodeFlagsSaveMask;
    WriteSettingValue(path.Device, path.Filter, path.Pin, "Flags", &flags);
    if (node->Level == LevelDevice) {
        const DeviceNode* device = static_cast<const DeviceNode*>(node);
        WriteSettingValue(device, nullptr, nullptr, "KernelBuffers", &device->KernelBuffers);
        WriteSettingValue(device, nullptr, nullptr, "BufferPosition", &device->BufferPosition);
        WriteSettingValue(device, nullptr, nullptr, "LtcyIn", &device->LtcyIn);
        WriteSettingValue(device, nullptr, nullptr, "LtcyOut", &device->LtcyOut);
        WriteSettingValue(device, nullptr, nullptr, "BufferSize", &device->BufferSize);
    }
}

void RegSetDword(HKEY key, const char* valueName, const uint32_t* value)
{
    if (key == nullptr)
        return;
    DWORD data = *value;
    RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

LSTATUS RegSetString(HKEY key, const char* valueName, const char* text)
{
    if (key == nullptr)
        return ERROR_INVALID_HANDLE;
    // The stored size counts the terminator: "abc" is written as 4 bytes. The text must not be
    // null.
    return RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
}

// Leaves *value untouched on any failure, which is what lets ReadSettingValue layer its two
// sources over a preset. The value's type is not checked, only its size: a 2-byte value is read
// successfully but rejected.
void RegGetDword(HKEY key, const char* valueName, uint32_t* value)
{
    if (key == nullptr)
        return;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size)
            == ERROR_SUCCESS
        && size == sizeof data)
        *value = data;
}

// The buffer must hold RegStringBufferSize bytes, and it ends up as an empty string on every
// failure. The value's type is not checked.
void RegGetString(HKEY key, const char* valueName, char* buffer)
{
    buffer[0] = '\0';
    if (key == nullptr)
        return;
    DWORD size = RegStringBufferSize;
    if (RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size)
            != ERROR_SUCCESS
        || size > RegStringBufferSize) {
        buffer[0] = '\0';
        return;
    }
    // A value that fills the buffer fits only with its own terminator.
    if (size == RegStringBufferSize) {
        if (buffer[size - 1] != '\0')
            buffer[0] = '\0';
        return;
    }
    // Registry strings may be stored without a terminator, so one is added behind the data: 5
    // bytes read put it at index 5.
    buffer[size] = '\0';
}

void RegGetWideString(HKEY key, const WCHAR* valueName, WCHAR* buffer)
{
    constexpr DWORD chars = RegStringBufferSize / sizeof(WCHAR);
    buffer[0] = 0;
    if (key == nullptr)
        return;
    DWORD size = RegStringBufferSize;
    if (RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size)
            != ERROR_SUCCESS
        || size > RegStringBufferSize) {
        buffer[0] = 0;
        return;
    }
    // The registry counts bytes, the buffer is indexed in characters. An odd size rounds down: 7
    // bytes give end = 3, and the terminator overwrites the stray half character.
    const DWORD end = size / sizeof(WCHAR);
    // A value that fills the buffer fits only with its own terminator.
    if (end == chars) {
        if (buffer[chars - 1] != 0)
            buffer[0] = 0;
        return;
    }
    buffer[end] = 0;
}

SettingsKeyOpener SelectSettingsKeyOpener(bool forWriting)
{
    // Writers get the function that creates a missing key, readers the one that returns null for
    // it and leaves the registry unchanged.
    return forWriting ? &CreateUserKey : &OpenUserKey;
}

namespace {
HKEY createKey(HKEY root, const char* subKey, LSTATUS* status = nullptr)
{
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it with any missing parents; non-volatile
    // keys survive a restart. The caller must close the returned key.
    LSTATUS result = RegCreateKeyExA(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                     &key, nullptr);
    // The status is stored on success as well, so a caller can tell why it got null.
    if (status != nullptr)
        *status = result;
    if (result != ERROR_SUCCESS)
        return nullptr;
    return key;
}
} // namespace

HKEY CreateUserKey(const char* subKey) { return createKey(HKEY_CURRENT_USER, subKey); }
HKEY CreateMachineKey(const char* subKey, LSTATUS* status) { return createKey(HKEY_LOCAL_MACHINE, subKey, status); }

HKEY OpenUserKey(const char* subKey)
{
    HKEY key = nullptr;
    // Asks for full access although it only opens, so a key that exists but denies that access
    // also yields null.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, subKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

} // namespace lumbrel
