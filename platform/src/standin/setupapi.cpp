// SetupAPI device information sets over the simulated machine's devices and
// device interfaces (sim/devices.h).
#include "platform/winapi.h"
#include "sim/devices.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/device_model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

namespace sim {
namespace detail {

// Holds copies of the devices and interfaces chosen when the set was made, so later changes to the
// machine's table don't show in an open set. The HDEVINFO given to callers is this object's
// address, and it stays listed in the table's sets until SetupDiDestroyDeviceInfoList deletes it.
struct InfoSet {
    uint32_t magic = 0x53455444;   // "SETD"
    std::vector<Device> devices;
    std::vector<DeviceInterface> interfaces;   // of the set's devices, in machine order
};

} // namespace detail

namespace {

using namespace detail;

DeviceTable& table() { return deviceTable(); }

// Calling rfind with position 0 can only match at the very start, so this tests the prefix without
// scanning the rest of the text.
bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    return lowerAscii(text).rfind(lowerAscii(prefix), 0) == 0;
}

// The handle counts as valid only if its address is in the table's sets; the object itself is not
// read, so a destroyed or made-up handle gives nullptr without being dereferenced. The lock covers
// just this lookup, and the pointer stays usable until the set is destroyed.
InfoSet* setOf(HDEVINFO h)
{
    auto* s = static_cast<InfoSet*>(h);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    return t.sets.count(s) ? s : nullptr;
}

// A structure can have one size in the host build and another in a 32-bit x86 layout, so a caller
// may pass either.
bool cbSizeIs(DWORD cb, size_t host, DWORD i686) { return cb == host || cb == i686; }

// Failure is INVALID_HANDLE_VALUE rather than null, with the reason in the last error. A filter
// that matches nothing is not a failure: the caller gets a valid handle to an empty set.
HDEVINFO makeSet(const GUID* classGuid, const std::string& enumerator, DWORD flags, const char* name)
{
    uint32_t fault = 0;
    if (takeFailure(name, &fault)) {
        SetLastError(fault);
        return INVALID_HANDLE_VALUE;
    }
    bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    bool all = (flags & DIGCF_ALLCLASSES) != 0;
    // A null class is allowed only with DIGCF_ALLCLASSES, because the loop below dereferences
    // classGuid whenever that flag is off.
    if (classGuid == nullptr && !all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto& t = table();
    // Held from the first copy to the insertion, so the set shows the table at one moment.
    std::lock_guard<std::recursive_mutex> g(t.lock);
    auto* s = new InfoSet;
    for (auto& d : t.devices) {
        if ((flags & DIGCF_PRESENT) && !d.present) continue;
        // The enumerator is compared as a prefix of the instance ID with case ignored, so "pci"
        // takes a device whose ID starts with "PCI\".
        if (!enumerator.empty() && !startsWithNoCase(d.instanceId, enumerator)) continue;
        bool take = all;
        if (!take && !interfaces) take = d.setupClass == *classGuid;
        // With DIGCF_DEVICEINTERFACE the GUID names an interface class, not a setup class. One
        // matching interface is enough to take the device, and with DIGCF_PRESENT a removed
        // interface doesn't count.
        if (!take && interfaces)
            for (auto& i : t.interfaces)
                if (i.devInst == d.devInst && i.interfaceClass == *classGuid
                    && !((flags & DIGCF_PRESENT) && i.removed))
                    take = true;
        if (!take) continue;
        s->devices.push_back(d);
    }
    // Interfaces of every class are kept for the chosen devices, and SetupDiEnumDeviceInterfaces
    // later filters them by class. Looping over the table's interfaces on the outside keeps the
    // machine order. Without DIGCF_DEVICEINTERFACE the list stays empty, so interface enumeration
    // ends at index 0.
    if (interfaces)
        for (auto& i : t.interfaces) {
            if ((flags & DIGCF_PRESENT) && i.removed) continue;
            for (auto& d : s->devices)
                if (d.devInst == i.devInst) s->interfaces.push_back(i);
        }
    t.sets.insert(s);
    SetLastError(0);
    return s;
}

} // namespace

size_t openDeviceInfoSetCount()
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    return t.sets.size();
}

// Reserved carries the interface's id, put there by SetupDiEnumDeviceInterfaces, and is the only
// member read. The search is limited to this set's interfaces, so a record whose interface isn't
// in the set is refused.
bool interfaceOfData(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data, DeviceInterface* out)
{
    InfoSet* s = setOf(set);
    if (s == nullptr || data == nullptr) return false;
    return copyFirst(s->interfaces,
                     [&](const DeviceInterface& i) { return static_cast<ULONG_PTR>(i.id) == data->Reserved; }, out);
}

// Returns a copy of the list. A bad handle and an empty set both give an empty vector, so a caller
// that must tell them apart has to check the handle another way.
std::vector<Device> devicesOfSet(HDEVINFO set)
{
    InfoSet* s = setOf(set);
    return s ? s->devices : std::vector<Device>{};
}

} // namespace sim

using namespace sim;

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags)
{
    recordCall("SetupDiGetClassDevsA");
    return makeSet(ClassGuid, Enumerator ? Enumerator : "", Flags, "SetupDiGetClassDevsA");
}

// The enumerator is converted to UTF-8 so that both forms share makeSet's prefix test. Each form
// passes its own function name, which is the name takeFailure is asked about.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags)
{
    recordCall("SetupDiGetClassDevsW");
    return makeSet(ClassGuid, Enumerator ? toUtf8(Enumerator) : "", Flags, "SetupDiGetClassDevsW");
}

// Leaves cbSize as the caller set it; callers check that size before they get here.
static void fillDevInfo(const Device& d, PSP_DEVINFO_DATA out)
{
    out->ClassGuid = d.setupClass;
    out->DevInst = d.devInst;
    out->Reserved = d.devInst;
}

// The handle is checked first, then the caller's record, then the index. With two devices, indexes
// 0 and 1 succeed and 2 fails with ERROR_NO_MORE_ITEMS, which is how a caller's loop learns to
// stop.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    recordCall("SetupDiEnumDeviceInfo");
    uint32_t fault = 0;
    if (takeFailure("SetupDiEnumDeviceInfo", &fault)) { SetLastError(fault); return FALSE; }
    InfoSet* s = setOf(DeviceInfoSet);
    if (s == nullptr) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (DeviceInfoData == nullptr
        || !cbSizeIs(DeviceInfoData->cbSize, sizeof(SP_DEVINFO_DATA), STANDIN_CBSIZE_I686_SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= s->devices.size()) { SetLastError(ERROR_NO_MORE_ITEMS); return FALSE; }
    fillDevInfo(s->devices[MemberIndex], DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    recordCall("SetupDiEnumDeviceInterfaces", "index=" + std::to_string(MemberIndex));
    uint32_t fault = 0;
    if (takeFailure("SetupDiEnumDeviceInterfaces", &fault)) { SetLastError(fault); return FALSE; }
    InfoSet* s = setOf(DeviceInfoSet);
    if (s == nullptr) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (InterfaceClassGuid == nullptr) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    // A wrong cbSize here is an invalid parameter (as Wine shows), unlike the
    // detail and device information calls' ERROR_INVALID_USER_BUFFER.
    if (DeviceInterfaceData == nullptr
        || !cbSizeIs(DeviceInterfaceData->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA),
                     STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD n = 0;
    for (auto& i : s->interfaces) {
        if (i.interfaceClass != *InterfaceClassGuid) continue;
        // A null DeviceInfoData lists the interfaces of the whole set; otherwise only those of the
        // device with that DevInst.
        if (DeviceInfoData != nullptr && DeviceInfoData->DevInst != i.devInst) continue;
        // n counts matches, not list positions. For MemberIndex 1 the first match compares 0 and
        // is skipped, and the second compares 1 and is returned. Every call counts again from the
        // start.
        if (n++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = i.interfaceClass;
        DeviceInterfaceData->Flags = (i.removed ? SPINT_REMOVED : SPINT_ACTIVE) | (i.isDefault ? SPINT_DEFAULT : 0);
        DeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(i.id);
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

namespace {

// Both detail forms: the required size is the fixed part plus the path with
// its terminator, in the form's characters.
template <typename Detail, typename Char>
BOOL interfaceDetail(const char* name, HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, Detail* detail,
                     DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA devInfo, DWORD i686Size,
                     const std::basic_string<Char>& (*convert)(const std::string&, std::basic_string<Char>&))
{
    recordCall(name);
    uint32_t fault = 0;
    if (takeFailure(name, &fault)) { SetLastError(fault); return FALSE; }
    InfoSet* s = setOf(set);
    if (s == nullptr) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    DeviceInterface iface;
    // A record that doesn't belong to the set is a parameter error; the handle itself was already
    // accepted above.
    if (data == nullptr || !interfaceOfData(set, data, &iface)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::basic_string<Char> path;
    convert(iface.path, path);
    // The offset of DevicePath is used instead of sizeof, which would also count the array's
    // declared element and any padding. With an offset of 4, a path of 10 characters needs 4 + 11
    // = 15 bytes in the narrow form and 4 + 22 = 26 in the wide one.
    DWORD fixed = static_cast<DWORD>(offsetof(Detail, DevicePath));
    DWORD needed = fixed + static_cast<DWORD>((path.size() + 1) * sizeof(Char));
    // Checked ahead of the size query, so a bad devInfo fails even when the caller only asks for
    // the size.
    if (devInfo != nullptr
        && !cbSizeIs(devInfo->cbSize, sizeof(SP_DEVINFO_DATA), STANDIN_CBSIZE_I686_SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // This is the size query: a null buffer must come with size 0. The call returns FALSE with
    // ERROR_INSUFFICIENT_BUFFER even though requiredSize is filled in, and callers then repeat it
    // with a buffer.
    if (detail == nullptr) {
        if (detailSize != 0) { SetLastError(ERROR_INVALID_USER_BUFFER); return FALSE; }
        if (requiredSize) *requiredSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize states the size of the fixed structure, while detailSize is the size of the whole
    // buffer, path included.
    if (!cbSizeIs(detail->cbSize, sizeof(Detail), i686Size)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        if (requiredSize) *requiredSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Char));
    if (requiredSize) *requiredSize = needed;
    if (devInfo != nullptr) {
        Device d;
        // The device is looked up by its DevInst, not in the set's copies. If it isn't found,
        // devInfo keeps its contents and the call still succeeds.
        if (deviceByDevInst(iface.devInst, &d)) fillDevInfo(d, devInfo);
    }
    return TRUE;
}

// These two share one signature so that interfaceDetail can take either as convert; it reads the
// result from out and ignores the returned reference.
const std::string& narrowPath(const std::string& in, std::string& out) { out = in; return out; }
const std::u16string& widePath(const std::string& in, std::u16string& out) { out = toUtf16(in); return out; }

} // namespace

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    return interfaceDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, char>(
        "SetupDiGetDeviceInterfaceDetailA", DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
        DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData,
        STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DETAIL_DATA_A, &narrowPath);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    return interfaceDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, char16_t>(
        "SetupDiGetDeviceInterfaceDetailW", DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
        DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData,
        STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DETAIL_DATA_W, &widePath);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    recordCall("SetupDiDestroyDeviceInfoList");
    auto& t = table();
    // One lock spans the check, the erase and the delete, so of two calls with the same handle
    // just one deletes the set and the other gets ERROR_INVALID_HANDLE.
    std::lock_guard<std::recursive_mutex> g(t.lock);
    auto* s = static_cast<InfoSet*>(DeviceInfoSet);
    if (DeviceInfoSet == nullptr || DeviceInfoSet == INVALID_HANDLE_VALUE || !t.sets.count(s)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t.sets.erase(s);
    delete s;
    return TRUE;
}
