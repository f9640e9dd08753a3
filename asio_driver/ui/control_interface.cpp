// The private control interface.
#include "ui/control_interface.h"

#include "samples/channel_lists.h"
#include "host_interface/driver_object.h"
#include "host_interface/driver_shutdown.h"
#include "module/settings.h"
#include "module/shared_words.h"

#include <cstring>

namespace lumbrel {

namespace {

// Byte offsets of fields, taken from a sample node (the node types are not
// standard-layout, so offsetof cannot name them).
template <typename Node, typename Field> uint32_t offsetIn(const Node& sample, const Field& field)
{
    // The result is a distance from the start of the node. accessProperty later adds it to a
    // NodeHeader address, so the header must stay at the very start of each node type.
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(&field) - reinterpret_cast<const uint8_t*>(&sample));
}

// Only the addresses of these three samples and of their fields are used, never their contents.
const DeviceNode deviceSample = {};
const FilterNode filterSample = {};
const PinNode pinSample = {};

// Text-valued properties: what the client reads is an address in the pool.
constexpr uint32_t DeviceTextFirst = 1, DeviceTextLast = 5;
// Both ranges are inclusive property numbers and follow the order of the offset tables: device 1
// to 5 is Name to HardwareId, filter 1 and 2 are FriendlyName and InterfaceDetail. Moving an entry
// in those tables means moving these bounds too.
constexpr uint32_t FilterTextFirst = 1, FilterTextLast = 2;

// The numeric values index propertyTables, so the order here and the rows there must agree.
enum class Level { Device, Filter, Pin };

struct PropertyTable {
    const uint32_t* Offsets;
    uint32_t Count;
    uint32_t SizeBase;   // first entry in PropertySizeTable
};

} // namespace

// An entry's position is the property number a client passes, so reordering entries changes the
// interface. Entry 0 must stay Flags in each of the three tables, because accessProperty writes
// property 0 through writeFlags.
const uint32_t DevicePropertyOffsets[DevicePropertyCount] = {
    offsetIn(deviceSample, deviceSample.Flags),
    offsetIn(deviceSample, deviceSample.Name),
    offsetIn(deviceSample, deviceSample.Manufacturer),
    offsetIn(deviceSample, deviceSample.ServiceName),
    offsetIn(deviceSample, deviceSample.LocationInfo),
    offsetIn(deviceSample, deviceSample.HardwareId),
    offsetIn(deviceSample, deviceSample.EnumeratorName),
    offsetIn(deviceSample, deviceSample.KernelBuffers),
    offsetIn(deviceSample, deviceSample.BufferPosition),
    offsetIn(deviceSample, deviceSample.LtcyIn),
    offsetIn(deviceSample, deviceSample.LtcyOut),
    offsetIn(deviceSample, deviceSample.BufferSize),
    offsetIn(deviceSample, deviceSample.DeviceId),
    offsetIn(deviceSample, deviceSample.DevInfoData.DevInst),
};

const uint32_t FilterPropertyOffsets[FilterPropertyCount] = {
    offsetIn(filterSample, filterSample.Flags),
    offsetIn(filterSample, filterSample.FriendlyName),
    offsetIn(filterSample, filterSample.InterfaceDetail),
    offsetIn(filterSample, filterSample.TopologyKinds),
};

const uint32_t PinPropertyOffsets[PinPropertyCount] = {
    offsetIn(pinSample, pinSample.Flags),    offsetIn(pinSample, pinSample.Dataflow),
    offsetIn(pinSample, pinSample.Channels), offsetIn(pinSample, pinSample.Bits),
    offsetIn(pinSample, pinSample.MinRate),  offsetIn(pinSample, pinSample.MaxRate),
};

#if LUMBREL_FLAVOUR_64
// One run for all three tables, indexed by SizeBase plus the property number. Filter property 2 is
// entry 14 + 2 = 16, the 8 of InterfaceDetail. A property added to an offset table needs its size
// at the same place here.
const uint32_t PropertySizeTable[DevicePropertyCount + FilterPropertyCount + PinPropertyCount] = {
    4, 8, 8, 8, 8, 8, 4, 4, 4, 4, 4, 4, 4, 4,   // device
    4, 8, 8, 4,                                 // filter
    4, 4, 4, 4, 4, 4,                           // pin
};
#endif

namespace {

// The last column is the running total of the counts before it: 0, 14, 18. Pin property 5 thus
// reads size entry 23, the last of the 24.
const PropertyTable propertyTables[3] = {
    {DevicePropertyOffsets, DevicePropertyCount, 0},
    {FilterPropertyOffsets, FilterPropertyCount, DevicePropertyCount},
    {PinPropertyOffsets, PinPropertyCount, DevicePropertyCount + FilterPropertyCount},
};

// Index 0 is the node passed in. In a list of three, index 2 gives the last node, and index 3 runs
// off the end and gives null, as does an empty list.
NodeHeader* nthSibling(NodeHeader* node, uint32_t index)
{
    while (node != nullptr && index-- > 0)
        node = node->NextSibling;
    return node;
}

bool isTextProperty(Level level, uint32_t property)
{
    if (level == Level::Device)
        return property >= DeviceTextFirst && property <= DeviceTextLast;
    if (level == Level::Filter)
        return property >= FilterTextFirst && property <= FilterTextLast;
    return false;
}

// Bytes a property moves in this flavour.
uint32_t propertySize(const PropertyTable& table, uint32_t property)
{
#if LUMBREL_FLAVOUR_64
    // Whatever the table holds, a copy moves either 4 or 8 bytes.
    return PropertySizeTable[table.SizeBase + property] == 8 ? 8 : 4;
#else
    (void)table;
    (void)property;
    return 4;
#endif
}

// The level decides how many path entries are read; the callers fill the others with zero. The
// node found may be discarded by a rescan, so the global lock has to be held for as long as it is
// used.
NodeHeader* findNode(Level level, const uint32_t* path)
{
    switch (level) {
    case Level::Device:
        return FindDeviceByIndex(path[0]);
    case Level::Filter:
        return FindFilterByIndex(path[0], path[1]);
    case Level::Pin:
        return FindPinByIndex(path[0], path[1], path[2]);
    }
    return nullptr;
}

// The bits of a node's Flags that opening and closing its pins change, which
// a client's write leaves as they are.
constexpr uint32_t DriverOwnedFlags = FlagOpened | FlagOpenFailed;

// Merges by compare-and-exchange, so a change made to the driver's own bits between the read and
// the store is not overwritten.
void writeFlags(NodeHeader* node, uint32_t value)
{
    volatile LONG* flags = reinterpret_cast<volatile LONG*>(&node->Flags);
    LONG seen = *flags;
    for (;;) {
        // Driver-owned bits come from the value last seen, the other bits from the client. A
        // client that writes 0 therefore clears everything except FlagOpened and FlagOpenFailed.
        LONG merged = static_cast<LONG>((value & ~DriverOwnedFlags) | (static_cast<uint32_t>(seen) & DriverOwnedFlags));
        LONG found = InterlockedCompareExchange(flags, merged, seen);
        if (found == seen)
            return;
        // The exchange failed and returned the current value; the next round merges with that one.
        seen = found;
    }
}

// Shared body of the six property methods. On any error neither the client's memory nor the node
// is touched.
uint32_t accessProperty(Level level, bool write, uint32_t property, const uint32_t* path, void* value, uint32_t size)
{
    const PropertyTable& table = propertyTables[static_cast<int>(level)];
#if !LUMBREL_FLAVOUR_64
    // This test comes before the node lookup, so in this flavour a short size is reported as a bad
    // argument even when the path leads nowhere. In the 64-bit flavour the missing node is
    // reported first.
    if (size < 4)
        return ControlErrorBadArgument;
#endif
    // Held from the lookup to the end of the copy, so that rescanDevices cannot discard the node
    // in between.
    EnterGlobalLock();
    uint32_t result = ControlSuccess;
    NodeHeader* node = findNode(level, path);
    // The order of the tests matters: the property number must be known to be below Count before
    // it indexes the size table.
    if (node == nullptr)
        result = ControlErrorNoNode;
    else if (property >= table.Count)
        result = ControlErrorBadArgument;
    else if (value == nullptr)
        result = ControlErrorBadArgument;
#if LUMBREL_FLAVOUR_64
    else if (size < PropertySizeTable[table.SizeBase + property])
        result = ControlErrorBadArgument;
#endif
    // The driver keeps reading its texts; a client's address must never land
    // in a node, so text-valued properties are read-only.
    else if (write && isTextProperty(level, property))
        result = ControlErrorBadArgument;

    if (result == ControlSuccess) {
        uint8_t* field = reinterpret_cast<uint8_t*>(node) + table.Offsets[property];
        uint32_t bytes = propertySize(table, property);
        if (write) {
            // Flags cannot be copied in like the other fields, since that would overwrite the bits
            // that belong to the driver.
            if (property == 0) {
                uint32_t flags;
                // Copied bytewise because the client's pointer need not be aligned.
                std::memcpy(&flags, value, sizeof flags);
                writeFlags(node, flags);
            } else {
                std::memcpy(field, value, bytes);
            }
            SaveNodeSettings(node);
        } else {
            // The load comes before the copy, so the client receives the field as the load leaves
            // it.
            LoadNodeSettings(node);
            std::memcpy(value, field, bytes);
        }
    }
    LeaveGlobalLock();
    return result;
}

// ---------------------------------------------------------------------------
// The methods

uint32_t LUMBREL_THISCALL getInterfaceVersion(ComObject*) { return ControlInterfaceVersion; }

// Refuses while a callback runs or the driver state is beyond DriverInitialised. Before the global
// initialisation has been done, that initialisation runs in place of a rescan.
uint32_t LUMBREL_THISCALL rescanDevices(ComObject*)
{
    // Exchanging 0 for 0 changes nothing; it serves as an atomic read.
    if (InterlockedCompareExchange(&NotificationNesting, 0, 0) != 0)
        return ControlErrorInCallback;
    if (LoadShared(DriverState) > DriverInitialised)
        return ControlErrorBusy;
    if (!GlobalInitDone()) {
        DriverGlobalInit();
        return ControlSuccess;
    }
    EnterGlobalLock();
    // A host's createBuffers or start may have come between the look above
    // and the lock.
    if (LoadShared(DriverState) > DriverInitialised) {
        LeaveGlobalLock();
        return ControlErrorBusy;
    }
    // In lower states this step is skipped and the rescan starts directly.
    if (LoadShared(DriverState) == DriverInitialised) {
        // The open pins and the channel lists point into the tree that the
        // rescan is about to discard.
        ClosePinsBeforeRescan();
        // With every count at zero, no list entry that points into the old tree is reached through
        // the counts.
        PinList.Count = 0;
        StandardRenderCount = HalfRenderCount = RtRenderCount = 0;
        StandardCaptureCount = HalfCaptureCount = RtCaptureCount = 0;
        InputChannelCount = OutputChannelCount = 0;
    }
    RescanDevices();
    LeaveGlobalLock();
    return ControlSuccess;
}

NotificationCallbackFn LUMBREL_THISCALL setNotificationCallback(ComObject*, NotificationCallbackFn function,
                                                                  void* context)
{
    return SetNotificationCallbackBody(function, context);
}

uint32_t LUMBREL_THISCALL getDeviceProperty(ComObject*, uint32_t property, uint32_t device, void* value, uint32_t size)
{
    // A device path uses only the first entry; findNode does not read the zeros.
    const uint32_t path[3] = {device, 0, 0};
    return accessProperty(Level::Device, false, property, path, value, size);
}

uint32_t LUMBREL_THISCALL setDeviceProperty(ComObject*, uint32_t property, uint32_t device, void* value, uint32_t size)
{
    const uint32_t path[3] = {device, 0, 0};
    return accessProperty(Level::Device, true, property, path, value, size);
}

uint32_t LUMBREL_THISCALL getFilterProperty(ComObject*, uint32_t property, uint32_t device, uint32_t filter,
                                            void* value, uint32_t size)
{
    const uint32_t path[3] = {device, filter, 0};
    return accessProperty(Level::Filter, false, property, path, value, size);
}

uint32_t LUMBREL_THISCALL setFilterProperty(ComObject*, uint32_t property, uint32_t device, uint32_t filter,
                                            void* value, uint32_t size)
{
    const uint32_t path[3] = {device, filter, 0};
    return accessProperty(Level::Filter, true, property, path, value, size);
}

uint32_t LUMBREL_THISCALL getPinProperty(ComObject*, uint32_t property, uint32_t device, uint32_t filter,
                                         uint32_t pin, void* value, uint32_t size)
{
    const uint32_t path[3] = {device, filter, pin};
    return accessProperty(Level::Pin, false, property, path, value, size);
}

uint32_t LUMBREL_THISCALL setPinProperty(ComObject*, uint32_t property, uint32_t device, uint32_t filter,
                                         uint32_t pin, void* value, uint32_t size)
{
    const uint32_t path[3] = {device, filter, pin};
    return accessProperty(Level::Pin, true, property, path, value, size);
}

} // namespace

// Clients call by slot, so the order must match the virtual functions of IDriverControl: three
// IUnknown methods, then nine more, 12 in all.
const DriverControlMethods DriverControlMethodTable = {
    {QueryInterface, AddRef, Release},
    getInterfaceVersion,
    rescanDevices,
    setNotificationCallback,
    getDeviceProperty,
    setDeviceProperty,
    getFilterProperty,
    setFilterProperty,
    getPinProperty,
    setPinProperty,
};

// The method table's address comes first, where a virtual call through the interface pointer looks
// for it.
ComObject DriverControl = {&DriverControlMethodTable, 0};

// Counts from 0 along the current device list at each call, so the same index can mean another
// device after a rescan.
DeviceNode* FindDeviceByIndex(uint32_t deviceIndex)
{
    return static_cast<DeviceNode*>(nthSibling(FirstDeviceNode(), deviceIndex));
}

FilterNode* FindFilterByIndex(uint32_t deviceIndex, uint32_t filterIndex)
{
    DeviceNode* device = FindDeviceByIndex(deviceIndex);
    return device == nullptr ? nullptr : static_cast<FilterNode*>(nthSibling(device->FirstChild, filterIndex));
}

PinNode* FindPinByIndex(uint32_t deviceIndex, uint32_t filterIndex, uint32_t pinIndex)
{
    FilterNode* filter = FindFilterByIndex(deviceIndex, filterIndex);
    // A missing device gives a null filter, which ends here as a null pin, so callers need only
    // one test for the whole path.
    return filter == nullptr ? nullptr : static_cast<PinNode*>(nthSibling(filter->FirstChild, pinIndex));
}

NotificationCallbackFn SetNotificationCallbackBody(NotificationCallbackFn function, void* context)
{
    // Stored before the function is exchanged, so a thread that sees the new function also finds
    // its context in place.
    NotificationContext = context;
    NotificationCallbackFn installed = function != nullptr ? function : DefaultNotificationCallback;
    return __atomic_exchange_n(&NotificationCallback, installed, __ATOMIC_SEQ_CST);
}

} // namespace lumbrel
