// The simulated machine's devices (device instances) and their device
// interfaces, and the opener that lets CreateFile reach an interface.
#include "sim/device_model.h"
#include "sim/hooks.h"

namespace sim {
namespace detail {

// Holds the simulated machine's device instances and their interfaces in one table and lets file
// opens reach an interface. addDevice hands out the instance number that addDeviceInterface then
// ties an interface to. The first interface added also registers a file opener, which looks the
// path up on each open, so later changes to the present and removed flags take effect at once.
// Functions that read or change the table hold its recursive lock, and lookups return copies.
DeviceTable& deviceTable()
{
    static DeviceTable t;
    return t;
}

} // namespace detail

namespace {

using namespace detail;

DeviceTable& table() { return deviceTable(); }

// The interface opener: a path of a listed, not removed interface of a
// present device opens through the interface's own opener.
void registerOpener()
{
    // Called by addDeviceInterface with the table lock held; the flag keeps a second interface
    // from registering the opener again.
    auto& t = table();
    if (t.openerRegistered) return;
    t.openerRegistered = true;
    addFileOpener([](const std::string& path, DWORD access, DWORD& error) -> std::shared_ptr<FileObject> {
        // The interface's opener is copied out and called after the lock is released, so it may
        // take other locks without holding this one.
        InterfaceOpener open;
        {
            auto& tab = table();
            std::lock_guard<std::recursive_mutex> g(tab.lock);
            std::string wanted = lowerAscii(path);
            for (auto& i : tab.interfaces) {
                // Paths compare without regard to ASCII case. An entry that is removed or whose
                // device is absent is passed over and the search goes on, so another entry with
                // the same path can still match.
                if (lowerAscii(i.path) != wanted || i.removed) continue;
                auto dev = std::find_if(tab.devices.begin(), tab.devices.end(),
                                        [&](const Device& d) { return d.devInst == i.devInst; });
                if (dev == tab.devices.end() || !dev->present) continue;
                open = i.open;
                break;
            }
        }
        // No match leaves error unset here; the null result alone says that this opener does not
        // serve the path.
        if (!open) return nullptr;
        return open(access, error);
    });
}

const bool registered = addResetHook([] {
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    t.devices.clear();
    t.interfaces.clear();
    // Sets still open belong to code that leaked them; they stay valid
    // memory until destroyed, but list nothing new.
    t.nextDevInst = 1;
    t.nextInterfaceId = 1;
    // With the flag cleared, the next addDeviceInterface registers the opener again.
    t.openerRegistered = false;
});

} // namespace

DWORD addDevice(const std::string& instanceId, const GUID& setupClass, bool present)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    Device d;
    d.devInst = t.nextDevInst++;
    d.instanceId = instanceId;
    d.setupClass = setupClass;
    d.present = present;
    t.devices.push_back(d);
    return d.devInst;
}

void setDevicePresent(DWORD devInst, bool present)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    for (auto& d : t.devices)
        if (d.devInst == devInst) d.present = present;
}

bool deviceByDevInst(DWORD devInst, Device* out)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    return copyFirst(t.devices, [&](const Device& d) { return d.devInst == devInst; }, out);
}

int addDeviceInterface(DWORD devInst, const GUID& interfaceClass, const std::string& path, InterfaceOpener open)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    DeviceInterface i;
    i.id = t.nextInterfaceId++;
    i.devInst = devInst;
    i.interfaceClass = interfaceClass;
    i.path = path;
    i.open = std::move(open);
    t.interfaces.push_back(i);
    registerOpener();
    return i.id;
}

void setDeviceInterfaceRemoved(int id, bool removed)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    for (auto& i : t.interfaces)
        if (i.id == id) i.removed = removed;
}

// Erases the entry for good, unlike setDeviceInterfaceRemoved, which keeps it in the table with a
// flag that can be turned back.
void removeDeviceInterface(int id)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    t.interfaces.erase(std::remove_if(t.interfaces.begin(), t.interfaces.end(),
                                      [&](const DeviceInterface& i) { return i.id == id; }),
                       t.interfaces.end());
}

bool deviceInterfaceById(int id, DeviceInterface* out)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    return copyFirst(t.interfaces, [&](const DeviceInterface& i) { return i.id == id; }, out);
}

std::vector<DeviceInterface> deviceInterfaces()
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    return t.interfaces;
}

std::shared_ptr<FileObject> makePlainDeviceFile()
{
    return std::make_shared<FileObject>();
}

} // namespace sim
