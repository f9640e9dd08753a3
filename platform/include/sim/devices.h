// Devices and device interfaces of the simulated machine, as SetupAPI lists
// them. Generic: USB devices, kernel-streaming audio filters and any other
// interface class are added the same way; units that add properties or
// aliases (setupapi_properties) find the owning device through its DevInst.
#pragma once

#include "platform/winapi.h"
#include "sim/objects.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <cstdint>

namespace sim {

// A device node. instanceId is its device instance id ("USB\\VID_4446&PID_0001\\5&1A2B&0&2").
struct Device {
    DWORD devInst = 0;           // given by addDevice, never 0
    std::string instanceId;
    GUID setupClass{};           // SP_DEVINFO_DATA::ClassGuid
    bool present = true;         // DIGCF_PRESENT lists only present devices
};

// Opens a device interface for CreateFileA/W. Returns the object, or nullptr
// with `error` set (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION ...).
using InterfaceOpener = std::function<std::shared_ptr<FileObject>(DWORD access, DWORD& error)>;

struct DeviceInterface {
    int id = 0;                  // given by addDeviceInterface
    DWORD devInst = 0;           // owning device
    GUID interfaceClass{};
    std::string path;            // UTF-8; compared without regard to letter case
    bool removed = false;        // SPINT_REMOVED; not listed with DIGCF_PRESENT
    bool isDefault = false;      // SPINT_DEFAULT
    InterfaceOpener open;        // empty: the path does not open (ERROR_FILE_NOT_FOUND)
};

// Adds a device; returns its DevInst.
DWORD addDevice(const std::string& instanceId, const GUID& setupClass, bool present = true);
void setDevicePresent(DWORD devInst, bool present);
bool deviceByDevInst(DWORD devInst, Device* out);

// Adds an interface to a device (devInst from addDevice); returns its id.
int addDeviceInterface(DWORD devInst, const GUID& interfaceClass, const std::string& path,
                       InterfaceOpener open = {});
void setDeviceInterfaceRemoved(int id, bool removed);
void removeDeviceInterface(int id);   // gone altogether
bool deviceInterfaceById(int id, DeviceInterface* out);
std::vector<DeviceInterface> deviceInterfaces();

// A FileObject that accepts every access mode and answers nothing else;
// for interfaces that only need to open (USB presence tests).
std::shared_ptr<FileObject> makePlainDeviceFile();

// A registry property of any device with bytes of its own (SetupDiGet-
// DeviceRegistryPropertyA/W answer them as they are): a text without its
// terminator, a list without its closing empty text, another type. The
// text forms are in sim/ks_devices.h.
void setDeviceRegistryPropertyBytes(DWORD devInst, DWORD property, DWORD type, const std::vector<uint8_t>& bytes);

// Open SetupAPI device information sets, for leak checks.
size_t openDeviceInfoSetCount();

// For units that extend SetupAPI: the interface behind an element of a set,
// as SetupDiEnumDeviceInterfaces filled it in (Reserved names it).
bool interfaceOfData(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data, DeviceInterface* out);
// The devices of a set, in set order (as SetupDiEnumDeviceInfo lists them).
std::vector<Device> devicesOfSet(HDEVINFO set);

} // namespace sim
