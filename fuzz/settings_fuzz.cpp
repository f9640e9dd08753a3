// Stored settings as another program (or an older version, or a damaged
// hive) may have left them: values of any type, size and content, and keys
// where values belong, anywhere in the driver's settings tree: the root and
// every device, filter and pin key, under "Defaults" and the host's key.
// Then the driver reads them: a rescan (node flags merged, device values,
// selection), the global values, every property through the control
// interface, and the saves that write them back.
//
// Input: a mode byte (bit 0: configuration-tool mode), then entries of
//   {key index u8, name index u8, [name text], type u32, data text, flags u8}.
#include "fuzz_support.h"

#include "devices/select.h"

#include <memory>

using namespace lumbrel;

namespace {

const char* const ValueNames[] = {
    "Flags", "SampleRate", "WndPos", "KernelBuffers", "BufferPosition", "LtcyIn", "LtcyOut", "BufferSize", "",
};
constexpr size_t ValueNameCount = sizeof ValueNames / sizeof ValueNames[0];

// Every key path the driver reads, from a scan of the machine as it is.
std::vector<std::string> settingsKeys()
{
    std::vector<std::string> parts = {""};
    char part[SettingsPathCapacity];
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        BuildNodeKeyPath(d, nullptr, nullptr, part, sizeof part);
        parts.push_back(part);
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            BuildNodeKeyPath(d, f, nullptr, part, sizeof part);
            parts.push_back(part);
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p)) {
                BuildNodeKeyPath(d, f, p, part, sizeof part);
                parts.push_back(part);
            }
        }
    }
    char root[SettingsPathCapacity];
    BuildSettingsRootPath(root, sizeof root);
    char host[9] = {};
    FormatHex32(HostId, host);
    std::vector<std::string> keys;
    for (const char* selector : {"Defaults", static_cast<const char*>(host)})
        for (const std::string& p : parts)
            keys.push_back(std::string(root) + "\\" + selector + p);
    return keys;
}

void plugDevices()
{
    for (const char* device : {"tessaril", "pardolin", "hda-codec"})
        sim::addKsCatalogueDevice(device);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ByteReader in(data, size);
    fuzz::resetDriver();
    plugDevices();

    // The keys as a clean machine has them.
    DriverGlobalInit();
    const std::vector<std::string> keys = settingsKeys();
    DeleteGlobalLock();
    PoolReset(PoolStart());

    const uint8_t mode = in.u8();
    for (int entries = 0; entries < 64 && !in.empty(); ++entries) {
        const std::string& key = keys[in.u8() % keys.size()];
        uint8_t nameIndex = in.u8();
        std::string name = nameIndex < 0xF0 ? ValueNames[nameIndex % ValueNameCount] : in.text();
        DWORD type = in.u32() % 12;   // REG_NONE .. REG_QWORD, and a few the driver never writes
        std::string value = in.text();
        uint8_t flags = in.u8();
        HKEY handle = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr)
            != ERROR_SUCCESS)
            continue;
        if (flags & 1) {
            // A key where a value belongs.
            HKEY sub = nullptr;
            if (!name.empty()
                && RegCreateKeyExA(handle, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr)
                       == ERROR_SUCCESS)
                RegCloseKey(sub);
        } else {
            RegSetValueExA(handle, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size()));
        }
        RegCloseKey(handle);
        if (flags & 2)
            sim::failRegistryKey("HKEY_CURRENT_USER\\" + key, ERROR_ACCESS_DENIED);
    }
    if (mode & 1)
        SysHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(ConfigToolMarker));

    // What the driver does with them.
    DriverGlobalInit();
    fuzz::walkTree();
    LoadNodeSettings(nullptr);
    const auto* control = static_cast<const DriverControlMethods*>(DriverControl.Methods);
    for (uint32_t d = 0; d < 4; ++d) {
        for (uint32_t p = 0; p < DevicePropertyCount; ++p) {
            uint64_t v = 0;
            control->getDeviceProperty(&DriverControl, p, d, &v, sizeof v);
        }
        for (uint32_t f = 0; f < 4; ++f) {
            for (uint32_t p = 0; p < FilterPropertyCount; ++p) {
                uint64_t v = 0;
                control->getFilterProperty(&DriverControl, p, d, f, &v, sizeof v);
            }
            for (uint32_t pin = 0; pin < 4; ++pin)
                for (uint32_t p = 0; p < PinPropertyCount; ++p) {
                    uint32_t v = 0;
                    control->getPinProperty(&DriverControl, p, d, f, pin, &v, sizeof v);
                }
        }
    }
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
        SaveNodeSettings(d);
    SaveNodeSettings(nullptr);
    RescanDevices();
    fuzz::walkTree();
    DeleteGlobalLock();
    return 0;
}
