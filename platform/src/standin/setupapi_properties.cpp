// SetupAPI device registry properties, interface aliases and interface
// registry keys of the simulated machine.
#include "platform/winapi.h"

#include "sim/devices.h"
#include "sim/hooks.h"
#include "sim/ks_devices.h"
#include "sim/machine.h"
#include "sim/device_properties_model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace sim {
namespace {

using detail::findProperty;
using detail::Property;

// A bad handle gives an empty device list and so false, which means callers report it the same way
// as a device that isn't in the set.
bool deviceInSet(HDEVINFO set, DWORD devInst)
{
    for (auto& d : devicesOfSet(set))
        if (d.devInst == devInst)
            return true;
    return false;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can have.
std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The reference string of an interface path: what follows its class GUID.
std::string referenceOf(const std::string& path)
{
    // The last brace is used because the class GUID closes just before the reference string. A
    // path ending in "}\Wave" gives "\wave", with the backslash kept and the case folded for
    // comparison. A path that ends at the brace, or has none, gives an empty string, so two such
    // paths compare as equal.
    size_t brace = path.rfind('}');
    return brace == std::string::npos ? std::string() : lower(path.substr(brace + 1));
}

} // namespace
} // namespace sim

namespace {

// Both forms of SetupDiGetDeviceRegistryProperty; the W form widens each
// 8-bit character of the property's text.
BOOL getDeviceRegistryProperty(const char* function, bool wide, HDEVINFO DeviceInfoSet,
                               PSP_DEVINFO_DATA DeviceInfoData, DWORD Property, PDWORD PropertyRegDataType,
                               PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    sim::recordCall(function, "property=" + std::to_string(Property));
    uint32_t fault = 0;
    if (sim::takeFailure(function, &fault)) {
        SetLastError(fault);
        return FALSE;
    }
    // The device must belong to this set, not merely exist in the machine.
    if (DeviceInfoData == nullptr || !sim::deviceInSet(DeviceInfoSet, DeviceInfoData->DevInst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    sim::Property p;
    // The device is known but has no such property, which gets its own error so that callers can
    // tell it from a bad argument.
    if (!sim::findProperty(DeviceInfoData->DevInst, Property, &p)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Texts are kept as 8-bit characters (ASCII here).
    std::vector<uint8_t> bytes;
    if (wide) {
        // Each character is followed by a zero byte, giving little-endian UTF-16. The text "AB"
        // with its terminator, 41 42 00, becomes 41 00 42 00 00 00, so the size reported below
        // doubles.
        for (uint8_t c : p.bytes) {
            bytes.push_back(c);
            bytes.push_back(0);
        }
    } else {
        bytes = p.bytes;
    }
    DWORD size = static_cast<DWORD>(bytes.size());
    // Size and type are written before the buffer is checked, so a call that fails for want of
    // space still tells the caller both.
    if (RequiredSize != nullptr)
        *RequiredSize = size;
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = p.type;
    // A null buffer ends here whatever size came with it, which makes it the usual way to ask for
    // the size.
    if (PropertyBuffer == nullptr || PropertyBufferSize < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (size != 0)
        std::memcpy(PropertyBuffer, bytes.data(), size);
    return TRUE;
}

} // namespace

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    return getDeviceRegistryProperty("SetupDiGetDeviceRegistryPropertyA", false, DeviceInfoSet, DeviceInfoData,
                                     Property, PropertyRegDataType, PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    return getDeviceRegistryProperty("SetupDiGetDeviceRegistryPropertyW", true, DeviceInfoSet, DeviceInfoData,
                                     Property, PropertyRegDataType, PropertyBuffer, PropertyBufferSize, RequiredSize);
}

// Finds the interface of the same device that has the wanted class and the same reference string.
// If a device has interfaces ending in "\wave" and "\topology", an alias of the first can only be
// one that also ends in "\wave".
BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                           const GUID* AliasInterfaceClassGuid,
                                           PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData)
{
    sim::recordCall("SetupDiGetDeviceInterfaceAlias");
    uint32_t fault = 0;
    if (sim::takeFailure("SetupDiGetDeviceInterfaceAlias", &fault)) {
        SetLastError(fault);
        return FALSE;
    }
    sim::DeviceInterface iface;
    if (DeviceInterfaceData == nullptr || AliasInterfaceClassGuid == nullptr || AliasDeviceInterfaceData == nullptr
        || !sim::interfaceOfData(DeviceInfoSet, DeviceInterfaceData, &iface)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string reference = sim::referenceOf(iface.path);
    // The search covers the machine's interfaces, not just the set's, so the alias may be missing
    // from DeviceInfoSet. In that case interfaceOfData refuses the returned record when it is used
    // with this set.
    for (auto& other : sim::deviceInterfaces()) {
        if (other.devInst != iface.devInst || other.interfaceClass != *AliasInterfaceClassGuid
            || sim::referenceOf(other.path) != reference)
            continue;
        AliasDeviceInterfaceData->InterfaceClassGuid = other.interfaceClass;
        AliasDeviceInterfaceData->Flags = other.removed ? SPINT_REMOVED : SPINT_ACTIVE;
        AliasDeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(other.id);
        return TRUE;
    }
    SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
    return FALSE;
}

// Failure is INVALID_HANDLE_VALUE cast to HKEY, not null, so callers must compare with that. The
// key is created and filled on demand, then opened again for the caller, who must close it.
HKEY WINAPI SetupDiOpenDeviceInterfaceRegKey(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             DWORD Reserved, DWORD samDesired)
{
    sim::recordCall("SetupDiOpenDeviceInterfaceRegKey");
    HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    uint32_t fault = 0;
    if (sim::takeFailure("SetupDiOpenDeviceInterfaceRegKey", &fault)) {
        SetLastError(fault);
        return invalid;
    }
    sim::DeviceInterface iface;
    if (DeviceInterfaceData == nullptr || !sim::interfaceOfData(DeviceInfoSet, DeviceInterfaceData, &iface)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return invalid;
    }
    sim::KsFilterDef filter;
    // Only an interface that belongs to a filter marked hasRegistryKey has a key; for the rest the
    // key is reported as not found.
    if (!sim::ksFilterOfInterface(iface.id, &filter) || !filter.hasRegistryKey) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return invalid;
    }
    // The key lives where Windows keeps it, under the interface class.
    std::string path = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
    for (char c : iface.path)
        path += c == '\\' ? '#' : c;
    path += "\\#\\Device Parameters";
    HKEY key = nullptr;
    // RegCreateKeyExA opens the key if it already exists, so repeated calls work and simply write
    // the name again.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr)
        != ERROR_SUCCESS) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return invalid;
    }
    // The + 1 counts the terminator, which REG_SZ data is expected to include.
    RegSetValueExA(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(filter.friendlyName.c_str()),
                   static_cast<DWORD>(filter.friendlyName.size() + 1));
    // The handle above was opened with KEY_WRITE. Closing it and opening the key again gives the
    // caller a handle with the access asked for in samDesired.
    RegCloseKey(key);
    key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (result != ERROR_SUCCESS) {
        // The registry's own error code is passed on here, unlike the fixed code used when
        // creating the key fails.
        SetLastError(static_cast<DWORD>(result));
        return invalid;
    }
    return key;
}
