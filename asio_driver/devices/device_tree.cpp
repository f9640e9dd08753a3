// Node pool, node building blocks, tree walks and the driver-wide set-up.
#include "devices/device_tree.h"

#include "module/config_block.h"
#include "devices/device_scan.h"
#include "devices/ks_support.h"
#include "module/settings.h"

#include <cstring>

namespace lumbrel {

// With the pool itself aligned to 16, an offset aligned to 16 or less is also an aligned address,
// and the first device can sit at offset 0.
alignas(16) uint8_t NodePool[NodePoolSize];
uint8_t* PoolTop = NodePool;

volatile LONG GlobalInitGuard = GlobalInitClear;
CRITICAL_SECTION GlobalLock;
NotificationCallbackFn NotificationCallback = DefaultNotificationCallback;
void* NotificationContext = nullptr;
volatile LONG NotificationNesting = 0;

// Every new pin's connect request: standard streaming interface, any-instance
// medium, normal priority, and an empty extensible wave format of 104 bytes
// that format selection fills.
namespace {

PinConnectRequest makePinConnectTemplate()
{
    PinConnectRequest r;
    std::memset(&r, 0, sizeof r);
    r.Connect.Interface.Set = GuidKsInterfaceSetStandard;
    r.Connect.Medium.Set = GuidKsMediumSetStandard;
    r.Connect.Priority.PriorityClass = 0x40000000;   // KSPRIORITY_NORMAL
    r.Connect.Priority.PrioritySubClass = 1;
    r.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
    // The bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX: 40 - 18 = 22.
    r.Format.Format.cbSize = 22;
    r.Format.SubFormat = GuidKsSubtypePcm;
    return r;
}
} // namespace

const PinConnectRequest PinConnectTemplate = makePinConnectTemplate();

// ---------------------------------------------------------------------------
// Pool

namespace {
// Needs a power of two: 20 rounded to 16 gives (20 + 15) & ~15 = 32. Near the top of size_t the
// sum wraps to a small value, which PoolAlloc tests for.
size_t roundUp(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }
} // namespace

size_t PoolRoom() { return static_cast<size_t>(PoolEnd() - PoolTop); }

void* PoolAlloc(size_t n)
{
    size_t size = roundUp(n, PoolAlignment);
    if (size < n || size >= PoolRoom())
        return nullptr;   // the request must end strictly before the pool end
    uint8_t* result = PoolTop;
    PoolTop += size;
    // PoolReset leaves old bytes behind, so this clearing is what gives a node in a reused place
    // zero links, flags and counts.
    std::memset(result, 0, size);
    return result;
}

void* PoolAllocAligned(size_t n, size_t alignment)
{
    size_t offset = static_cast<size_t>(PoolTop - NodePool);
    // At offset 20 with alignment 8 the pad is 24 - 20 = 4.
    size_t pad = roundUp(offset, alignment) - offset;
    if (pad >= PoolRoom())
        return nullptr;
    uint8_t* saved = PoolTop;
    PoolTop += pad;
    void* result = PoolAlloc(n);
    // A failed request takes nothing, not even its padding.
    if (result == nullptr)
        PoolTop = saved;
    return result;
}

void PoolReset(void* position)
{
    uint8_t* p = static_cast<uint8_t*>(position);
    // A position outside the pool is ignored. Nothing is cleared; the bytes above the new top
    // merely count as free.
    if (p >= NodePool && p <= PoolEnd())
        PoolTop = p;
}

char* PoolTopString(size_t room)
{
    // Nothing is reserved here: until CommitPoolString moves the top, the next allocation would
    // land on the same bytes.
    if (room == 0 || PoolRoom() < room)
        return nullptr;
    char* text = reinterpret_cast<char*>(PoolTop);
    text[0] = '\0';
    return text;
}

void CommitPoolString(const char* text)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    if (p < NodePool || p >= PoolEnd())
        return;
    size_t limit = static_cast<size_t>(PoolEnd() - p);
    const void* nul = std::memchr(p, 0, limit);
    if (nul == nullptr)
        return;   // unterminated: leave the top where it is
    // With PoolAlignment 16, a five-character text at offset 32 has its terminator at 37, so `end`
    // is 38 and rounds up to 48.
    size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - NodePool) + 1;
    end = roundUp(end, PoolAlignment);
    if (end > NodePoolSize)
        end = NodePoolSize;
    // The top only moves up here, so committing an older text cannot free what was allocated after
    // it.
    if (NodePool + end > PoolTop)
        PoolTop = NodePool + end;
}

// ---------------------------------------------------------------------------
// Node building blocks

namespace {

// Links a zeroed block into the tree without running a constructor. Only the first node of a level
// hangs on the parent; later ones hang on their previous sibling, so a null `previous` passed too
// late would cut the earlier nodes off.
template <typename T> T* newNode(uint32_t level, NodeHeader* parent, NodeHeader* previous)
{
    T* node = static_cast<T*>(PoolAllocAligned(sizeof(T), alignof(T)));
    if (node == nullptr)
        return nullptr;
    node->Level = level;
    node->PrevSibling = previous;
    if (previous != nullptr)
        previous->NextSibling = node;
    else if (parent != nullptr)
        parent->FirstChild = node;
    return node;
}

// Discards the node with its texts and children; returns the node that is
// now current on its level (its previous sibling, or null).
NodeHeader* dropNode(NodeHeader* parent, NodeHeader* node)
{
    NodeHeader* previous = node->PrevSibling;
    // Everything allocated after the node goes too, so only the newest node of a level may be
    // dropped. The links to it are cut below, because the next allocation reuses its place.
    PoolReset(node);
    if (previous != nullptr)
        previous->NextSibling = nullptr;
    else if (parent != nullptr)
        parent->FirstChild = nullptr;
    return previous;
}

} // namespace

// A device has no parent to hang on; FirstDeviceNode finds the first one by its place at the pool
// start.
DeviceNode* NewDeviceNode(DeviceNode* previousDevice)
{
    return newNode<DeviceNode>(LevelDevice, nullptr, previousDevice);
}

FilterNode* NewFilterNode(DeviceNode* device, FilterNode* previousFilter)
{
    FilterNode* filter = newNode<FilterNode>(LevelFilter, device, previousFilter);
    // The zero left by the pool does not mean closed, so the handle needs its closed value from
    // the start.
    if (filter != nullptr)
        filter->FilterHandle = INVALID_HANDLE_VALUE;
    return filter;
}

PinNode* NewPinNode(FilterNode* filter, PinNode* previousPin)
{
    PinNode* pin = newNode<PinNode>(LevelPin, filter, previousPin);
    if (pin != nullptr) {
        pin->ConnectRequest = PinConnectTemplate;
        pin->PinHandle = INVALID_HANDLE_VALUE;
    }
    return pin;
}

// Nodes are finished from the bottom up, pins, then their filter, then the device, since a filter
// or device is kept only if it still has children. A null pin empties the filter's list, so a
// caller that wants to keep the earlier pins must not pass one.
PinNode* FinishPinNode(FilterNode* filter, PinNode* pin)
{
    if (pin == nullptr) {
        if (filter != nullptr)
            filter->FirstChild = nullptr;
        return nullptr;
    }
    // The result is then the previous pin, which the caller hands to NewPinNode next, so the list
    // has no gap.
    if (pin->Channels == 0)
        return static_cast<PinNode*>(dropNode(filter, pin));
    LoadNodeSettings(pin);
    return pin;
}

FilterNode* FinishFilterNode(DeviceNode* device, FilterNode* filter)
{
    if (filter == nullptr) {
        if (device != nullptr)
            device->FirstChild = nullptr;
        return nullptr;
    }
    if (filter->FirstChild == nullptr)
        return static_cast<FilterNode*>(dropNode(device, filter));
    // Passed up while the device is still unfinished, because FinishDeviceNode chooses its
    // defaults by this flag.
    if ((filter->Flags & FlagRtAudio) != 0 && device != nullptr)
        device->Flags |= FlagRtAudio;
    LoadNodeSettings(filter);
    return filter;
}

DeviceNode* FinishDeviceNode(DeviceNode* device)
{
    if (device == nullptr)
        return nullptr;
    if (device->FirstChild == nullptr)
        return static_cast<DeviceNode*>(dropNode(nullptr, device));
    const OemConfigBlockImage& oem = OemConfigBlock;
    device->LtcyIn = oem.DefaultLtcyIn;
    device->LtcyOut = oem.DefaultLtcyOut;
    device->BufferSize = oem.DefaultBufferSize;
    device->KernelBuffers = oem.DefaultKernelBuffers;
    device->BufferPosition = 10;
    // FlagRtAudio is kept whatever the OEM flags say, as the next test relies on it.
    device->Flags &= (oem.OptionFlags & OemFlagsKeptOnNewDevice) | FlagRtAudio;
    // One kept WaveRT filter is enough to replace the OEM latencies and buffer size for the whole
    // device; KernelBuffers keeps its OEM value.
    if ((device->Flags & FlagRtAudio) != 0) {
        device->LtcyIn = 0;
        device->LtcyOut = 0;
        device->BufferSize = 512;
        device->BufferPosition = 4;
    }
    // Loading follows the defaults, so the assignments above cannot overwrite what it sets.
    LoadNodeSettings(device);
    return device;
}

// ---------------------------------------------------------------------------
// Tree access

DeviceNode* FirstDeviceNode()
{
    // Dropping the only device moves the top back to the pool start, so this also covers a scan
    // that kept nothing.
    if (PoolTop == NodePool)
        return nullptr;
    static_assert(alignof(DeviceNode) <= 16, "the first device sits at the pool start");
    return reinterpret_cast<DeviceNode*>(NodePool);
}

// Devices and filters are reached only through their pins, so one without pins is not visited.
// Finishing drops such nodes, but a device still being built may be missed.
void WalkDeviceTree(DeviceTreeVisit visit, void* context)
{
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f))
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
                visit(d, f, p, context);
}

namespace {
struct FindContext {
    const NodeHeader* node;
    NodePath* path;
};

void findVisit(DeviceNode* d, FilterNode* f, PinNode* p, void* context)
{
    FindContext* c = static_cast<FindContext*>(context);
    // The node is compared by address and not read. A device or filter matches once for each of
    // its pins and writes the same path again.
    if (c->node == d) {
        c->path->Device = d;
    } else if (c->node == f) {
        c->path->Device = d;
        c->path->Filter = f;
    } else if (c->node == p) {
        c->path->Device = d;
        c->path->Filter = f;
        c->path->Pin = p;
    }
}
} // namespace

void FindNodePath(const NodeHeader* node, NodePath* path)
{
    path->Device = nullptr;
    path->Filter = nullptr;
    path->Pin = nullptr;
    if (node == nullptr)
        return;
    FindContext context = {node, path};
    WalkDeviceTree(findVisit, &context);
}

namespace {
struct StatisticsContext {
    const DeviceNode* device;
    const FilterNode* filter;
    const PinNode* pin;
    uint32_t mask;
    uint32_t value;
    PinStatisticsRecord* render;
    PinStatisticsRecord* capture;
};

void statisticsVisit(DeviceNode* d, FilterNode* f, PinNode* p, void* context)
{
    StatisticsContext* c = static_cast<StatisticsContext*>(context);
    if ((c->device != nullptr && c->device != d) || (c->filter != nullptr && c->filter != f)
        || (c->pin != nullptr && c->pin != p))
        return;
    // Bits outside the save mask are tested on the pin alone. A mask of FlagActive |
    // FlagInstanceFree, 0xC0000000, becomes 0x80000000 here, so filter and device are tested for
    // FlagActive only.
    uint32_t upperMask = c->mask & NodeFlagsSaveMask;
    uint32_t upperValue = c->value & NodeFlagsSaveMask;
    if ((p->Flags & c->mask) != c->value || (f->Flags & upperMask) != upperValue
        || (d->Flags & upperMask) != upperValue)
        return;
    // A null record means the caller does not want that direction.
    PinStatisticsRecord* record = IsRenderPin(p) ? c->render : IsCapturePin(p) ? c->capture : nullptr;
    if (record != nullptr)
        record->Channels += p->Channels;
}
} // namespace

void CollectPinStatistics(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                          uint32_t mask, uint32_t value, PinStatisticsRecord* render,
                          PinStatisticsRecord* capture)
{
    // Channels are added to what the records already hold, so the caller must zero them first.
    StatisticsContext context = {device, filter, pin, mask, value, render, capture};
    WalkDeviceTree(statisticsVisit, &context);
}

// ---------------------------------------------------------------------------
// Driver-wide set-up

uint32_t LUMBREL_CDECL DefaultNotificationCallback(void*) { return 0; }

namespace {
// The lock itself: made at its first use and kept until the module unloads,
// so that no caller can be inside it, or waiting for it, when it goes.
constexpr LONG GlobalLockNone = 0;
// Also the state during deletion: one thread owns the change and the others wait in
// createGlobalLock.
constexpr LONG GlobalLockCreating = 1;
constexpr LONG GlobalLockReady = 2;
volatile LONG GlobalLockState = GlobalLockNone;

void createGlobalLock()
{
    for (;;) {
        // Only the thread that finds GlobalLockNone gets to make the lock; the exchange claims it
        // in the same step.
        LONG found = InterlockedCompareExchange(&GlobalLockState, GlobalLockCreating, GlobalLockNone);
        if (found == GlobalLockReady)
            return;
        if (found == GlobalLockNone) {
            InitializeCriticalSection(&GlobalLock);
            // Published after the initialization, so no thread that sees GlobalLockReady can enter
            // a half-made lock.
            InterlockedExchange(&GlobalLockState, GlobalLockReady);
            return;
        }
        Sleep(0);   // being made, or deleted, on another thread
    }
}
} // namespace

bool GlobalInitDone()
{
    // Exchanging a value for itself changes nothing: this is an atomic read with a full barrier.
    return InterlockedCompareExchange(&GlobalInitGuard, GlobalInitReady, GlobalInitReady) == GlobalInitReady;
}

void DriverGlobalInit()
{
    LONG found = InterlockedCompareExchange(&GlobalInitGuard, GlobalInitStarting, GlobalInitClear);
    if (found != GlobalInitClear) {
        // Done already, or being done on another thread: then wait until its
        // lock exists, so that no caller pairs a skipped enter with a leave.
        while (InterlockedCompareExchange(&GlobalInitGuard, GlobalInitStarting, GlobalInitStarting)
               == GlobalInitStarting)
            Sleep(0);
        return;
    }

    char path[264];
    DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof path);
    // On failure the length is 0 and the empty path is hashed.
    if (length >= sizeof path)
        length = sizeof path - 1;   // a truncated path may lack its terminator
    path[length] = '\0';
    HostId = HashName(path);

    createGlobalLock();
#if !LUMBREL_FLAVOUR_64
    Wow64Flag = QueryWow64();
#endif
    // Set before the scan, so a notification callback that calls DriverGlobalInit on this thread
    // returns at once and does not wait for itself. Other threads may therefore return while the
    // first scan is still running under GlobalLock.
    InterlockedExchange(&GlobalInitGuard, GlobalInitReady);
    RescanDevices();
}

void EndGlobalSetUp()
{
    // Only a finished set-up is cleared; one still in GlobalInitStarting is left to its own
    // thread.
    InterlockedCompareExchange(&GlobalInitGuard, GlobalInitClear, GlobalInitReady);
}

void DeleteGlobalLock()
{
    EndGlobalSetUp();
    // Claiming the state first lets just one caller delete the lock, and a second call finds
    // nothing to do.
    if (InterlockedCompareExchange(&GlobalLockState, GlobalLockCreating, GlobalLockReady) == GlobalLockReady) {
        DeleteCriticalSection(&GlobalLock);
        InterlockedExchange(&GlobalLockState, GlobalLockNone);
    }
}

void EnterGlobalLock()
{
    // Makes the lock usable even before DriverGlobalInit has run.
    createGlobalLock();
    EnterCriticalSection(&GlobalLock);
}

void LeaveGlobalLock()
{
    // Without a lock there is nothing to leave, so the call does nothing.
    if (InterlockedCompareExchange(&GlobalLockState, GlobalLockReady, GlobalLockReady) == GlobalLockReady)
        LeaveCriticalSection(&GlobalLock);
}

uint32_t CallNotificationCallback()
{
    // Above zero while a callback runs; a callback that triggers another rescan raises it further.
    InterlockedIncrement(&NotificationNesting);
    uint32_t result = NotificationCallback(NotificationContext);
    InterlockedDecrement(&NotificationNesting);
    return result;
}

void RescanDevices()
{
    EnterGlobalLock();
    // The callback sees a finished tree, and nonzero discards that tree and builds a new one. It
    // must return 0 in the end, or the loop goes on with the lock held. A critical section can be
    // entered again by its owner, so the callback may itself call EnterGlobalLock.
    do {
        EnumerateDevices();
        LoadNodeSettings(nullptr);
        SelectActivePins();
    } while (CallNotificationCallback() != 0);
    LeaveGlobalLock();
}

} // namespace lumbrel
