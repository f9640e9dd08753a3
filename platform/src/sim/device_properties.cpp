// The simulated machine's device registry properties (friendly name,
// description, hardware ids ...), set when a device is added.
#include "sim/device_properties_model.h"
#include "sim/devices.h"
#include "sim/hooks.h"

#include <map>
#include <mutex>

namespace sim {
namespace {

using detail::Property;

// Keeps the registry properties of the simulated devices as typed byte buffers in one table, keyed
// first by device instance and then by property code. The set functions turn text, raw bytes or a
// list of strings into the stored form, and findProperty hands back a copy, so no caller holds a
// pointer into the maps. Each access takes the store's mutex, and the reset hook empties the
// table.
struct PropertyStore {
    std::mutex lock;
    std::map<DWORD, std::map<DWORD, Property>> byDevice;
};

PropertyStore& store()
{
    static PropertyStore s;
    return s;
}

const bool registered = addResetHook([] {
    std::lock_guard<std::mutex> g(store().lock);
    store().byDevice.clear();
});

} // namespace

namespace detail {

// Leaves *out untouched when the device or the property is unknown. The lookup uses find, so
// asking never creates an empty entry.
bool findProperty(DWORD devInst, DWORD property, Property* out)
{
    std::lock_guard<std::mutex> g(store().lock);
    auto d = store().byDevice.find(devInst);
    if (d == store().byDevice.end())
        return false;
    auto p = d->second.find(property);
    if (p == d->second.end())
        return false;
    *out = p->second;
    return true;
}

} // namespace detail

void setDeviceRegistryProperty(DWORD devInst, DWORD property, const std::string& text)
{
    Property p;
    p.type = REG_SZ;
    p.bytes.assign(text.begin(), text.end());
    // The terminator counts as part of the data: "USB" is stored as 4 bytes.
    p.bytes.push_back(0);
    std::lock_guard<std::mutex> g(store().lock);
    store().byDevice[devInst][property] = p;
}

void setDeviceRegistryPropertyBytes(DWORD devInst, DWORD property, DWORD type, const std::vector<uint8_t>& bytes)
{
    Property p;
    p.type = type;
    p.bytes = bytes;
    std::lock_guard<std::mutex> g(store().lock);
    store().byDevice[devInst][property] = p;
}

void setDeviceRegistryPropertyList(DWORD devInst, DWORD property, const std::vector<std::string>& texts)
{
    Property p;
    p.type = REG_MULTI_SZ;
    for (auto& t : texts) {
        p.bytes.insert(p.bytes.end(), t.begin(), t.end());
        p.bytes.push_back(0);
    }
    // The extra zero closes the list after the last string's own: "A" and "BC" become A 0 B C 0 0,
    // 6 bytes.
    p.bytes.push_back(0);
    std::lock_guard<std::mutex> g(store().lock);
    store().byDevice[devInst][property] = p;
}

// Called by addKsDevice.
void ksRegisterDeviceProperties(const KsDeviceDef& desc, DWORD devInst)
{
    // An empty field stores nothing, so findProperty reports that property as absent, not as an
    // empty string.
    if (!desc.friendlyName.empty())
        setDeviceRegistryProperty(devInst, SPDRP_FRIENDLYNAME, desc.friendlyName);
    if (!desc.deviceDesc.empty())
        setDeviceRegistryProperty(devInst, SPDRP_DEVICEDESC, desc.deviceDesc);
    if (!desc.hardwareIds.empty())
        setDeviceRegistryPropertyList(devInst, SPDRP_HARDWAREID, desc.hardwareIds);
    if (!desc.manufacturer.empty())
        setDeviceRegistryProperty(devInst, SPDRP_MFG, desc.manufacturer);
    if (!desc.service.empty())
        setDeviceRegistryProperty(devInst, SPDRP_SERVICE, desc.service);
    if (!desc.enumerator.empty())
        setDeviceRegistryProperty(devInst, SPDRP_ENUMERATOR_NAME, desc.enumerator);
    if (!desc.location.empty())
        setDeviceRegistryProperty(devInst, SPDRP_LOCATION_INFORMATION, desc.location);
}

} // namespace sim
