// IDriverControl: the driver's private COM interface for a configuration
// tool in the same process. Through the static DriverControl object a client
// asks for the interface version, has the driver rescan its devices,
// installs a callback that runs after every rescan, and reads and writes the
// properties of every device, filter and pin, addressed by index paths.
// Every write is stored in the settings at once. While a client holds a
// reference, the tray hears nothing of the driver.
#pragma once

#include "host_interface/asio.h"
#include "module/com_exports.h"
#include "devices/device_tree.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

constexpr uint32_t ControlInterfaceVersion = 0x20001;

constexpr uint32_t ControlSuccess = 0;
constexpr uint32_t ControlErrorInCallback = 0x7B1F0001;   // rescan asked for while a callback runs
constexpr uint32_t ControlErrorBusy = 0x7B1F0002;         // rescan while buffers exist or the stream runs
constexpr uint32_t ControlErrorNoNode = 0x7B1F1001;       // nothing at the index path
constexpr uint32_t ControlErrorBadArgument = 0x7B1F2001;  // size, property index, value pointer or a text write

// The interface as a client sees it: IUnknown's three methods, then these
// nine, called as member functions like the IASIO methods.
struct IDriverControl : IUnknown {
    virtual uint32_t getInterfaceVersion() = 0;
    virtual uint32_t rescanDevices() = 0;
    virtual NotificationCallbackFn setNotificationCallback(NotificationCallbackFn function, void* context) = 0;
    virtual uint32_t getDeviceProperty(uint32_t propertyIndex, uint32_t deviceIndex, void* value, uint32_t size) = 0;
    virtual uint32_t setDeviceProperty(uint32_t propertyIndex, uint32_t deviceIndex, void* value, uint32_t size) = 0;
    virtual uint32_t getFilterProperty(uint32_t propertyIndex, uint32_t deviceIndex, uint32_t filterIndex, void* value,
                                       uint32_t size) = 0;
    virtual uint32_t setFilterProperty(uint32_t propertyIndex, uint32_t deviceIndex, uint32_t filterIndex, void* value,
                                       uint32_t size) = 0;
    virtual uint32_t getPinProperty(uint32_t propertyIndex, uint32_t deviceIndex, uint32_t filterIndex,
                                    uint32_t pinIndex, void* value, uint32_t size) = 0;
    virtual uint32_t setPinProperty(uint32_t propertyIndex, uint32_t deviceIndex, uint32_t filterIndex,
                                    uint32_t pinIndex, void* value, uint32_t size) = 0;

protected:
    ~IDriverControl() = default;
};

struct DriverControlMethods {
    UnknownMethods Unknown;
    uint32_t(LUMBREL_THISCALL* getInterfaceVersion)(ComObject* self);
    uint32_t(LUMBREL_THISCALL* rescanDevices)(ComObject* self);
    NotificationCallbackFn(LUMBREL_THISCALL* setNotificationCallback)(ComObject* self, NotificationCallbackFn function,
                                                                       void* context);
    uint32_t(LUMBREL_THISCALL* getDeviceProperty)(ComObject* self, uint32_t propertyIndex, uint32_t deviceIndex,
                                                   void* value, uint32_t size);
    uint32_t(LUMBREL_THISCALL* setDeviceProperty)(ComObject* self, uint32_t propertyIndex, uint32_t deviceIndex,
                                                   void* value, uint32_t size);
    uint32_t(LUMBREL_THISCALL* getFilterProperty)(ComObject* self, uint32_t propertyIndex, uint32_t deviceIndex,
                                                   uint32_t filterIndex, void* value, uint32_t size);
    uint32_t(LUMBREL_THISCALL* setFilterProperty)(ComObject* self, uint32_t propertyIndex, uint32_t deviceIndex,
                                                   uint32_t filterIndex, void* value, uint32_t size);
    uint32_t(LUMBREL_THISCALL* getPinProperty)(ComObject* self, uint32_t propertyIndex, uint32_t deviceIndex,
                                                uint32_t filterIndex, uint32_t pinIndex, void* value, uint32_t size);
    uint32_t(LUMBREL_THISCALL* setPinProperty)(ComObject* self, uint32_t propertyIndex, uint32_t deviceIndex,
                                                uint32_t filterIndex, uint32_t pinIndex, void* value, uint32_t size);
};
static_assert(sizeof(DriverControlMethods) == 12 * sizeof(void*), "12 slots");
extern const DriverControlMethods DriverControlMethodTable;

// Property tables: the byte offset of each property's field in its node.
constexpr size_t DevicePropertyCount = 14;
constexpr size_t FilterPropertyCount = 4;
constexpr size_t PinPropertyCount = 6;
extern const uint32_t DevicePropertyOffsets[DevicePropertyCount];
extern const uint32_t FilterPropertyOffsets[FilterPropertyCount];
extern const uint32_t PinPropertyOffsets[PinPropertyCount];
#if LUMBREL_FLAVOUR_64
// Bytes moved per property, in the order of the three tables: 8 for the
// text-valued ones (addresses), else 4.
extern const uint32_t PropertySizeTable[DevicePropertyCount + FilterPropertyCount + PinPropertyCount];
#endif

DeviceNode* FindDeviceByIndex(uint32_t deviceIndex);
FilterNode* FindFilterByIndex(uint32_t deviceIndex, uint32_t filterIndex);
PinNode* FindPinByIndex(uint32_t deviceIndex, uint32_t filterIndex, uint32_t pinIndex);

// Stores the context, installs the function (the default one for null) by
// one atomic exchange and returns the function installed before.
NotificationCallbackFn SetNotificationCallbackBody(NotificationCallbackFn function, void* context);

} // namespace lumbrel
