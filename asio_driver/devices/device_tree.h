// The device tree: DeviceNode -> FilterNode -> PinNode, all living in one
// fixed 1 MiB pool inside the module (no heap), rebuilt at every rescan.
// Also the driver-wide set-up around it: the one global lock, the first
// scan, and the notification callback a control client hears rescans by.
//
// No node pointer survives a rescan.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

// ---------------------------------------------------------------------------
// Node flags (the Flags word of every node)
constexpr uint32_t FlagActive = 0x80000000;        // selected to stream; stored
constexpr uint32_t FlagInstanceFree = 0x40000000;  // pin: an instance can be made; kept over loads
constexpr uint32_t FlagOpenFailed = 0x20000000;    // opening failed; cleared by loads
constexpr uint32_t FlagOpened = 0x10000000;        // opened; cleared by loads
constexpr uint32_t FlagRtNotify = 0x200000;        // option: WaveRT event mode
constexpr uint32_t FlagRtAudio = 0x80000;          // filter/device: WaveRT; never stored
constexpr uint32_t FlagForce16Bit = 0x40000;       // option
constexpr uint32_t FlagForceResample = 0x20000;    // option
constexpr uint32_t FlagHalfBuffers = 0x10000;      // option
// Streaming-only bits of a pin's StreamFlags (never in a node's Flags).
constexpr uint32_t FlagRtBarrier = 0x100000;
constexpr uint32_t FlagDriftMeasured = 0x1000000;
constexpr uint32_t FlagUnderrunTolerant = 0x2000000;

// What a save stores of a node's Flags, and how a load merges them.
constexpr uint32_t NodeFlagsSaveMask = 0x8FF7FFFF;
constexpr uint32_t NodeFlagsLoadStoredMask = 0x8FFFFFFF;
constexpr uint32_t NodeFlagsLoadKeptMask = 0x40080000;

enum NodeLevel : uint32_t { LevelDevice = 0, LevelFilter = 1, LevelPin = 2 };

// ---------------------------------------------------------------------------
// Nodes. Every node begins with NodeHeader. Texts are NUL-terminated 8-bit
// strings in the pool; a text that could not be read is empty, never null.
struct NodeHeader {
    NodeHeader* PrevSibling;
    NodeHeader* NextSibling;
    NodeHeader* FirstChild;   // first filter of a device, first pin of a filter
    uint32_t Level;           // NodeLevel
    uint32_t Flags;
};

struct DeviceNode : NodeHeader {
    SP_DEVINFO_DATA DevInfoData;
    char* Name;
    char* Manufacturer;
    char* ServiceName;
    char* LocationInfo;
    char* HardwareId;
    char EnumeratorName[4];   // "PCI", "USB" ... when it fits, else zero
    uint32_t KernelBuffers;   // "KernelBuffers"
    uint32_t BufferPosition;  // "BufferPosition", ms
    uint32_t LtcyIn;          // "LtcyIn", samples
    uint32_t LtcyOut;         // "LtcyOut", samples
    uint32_t BufferSize;      // "BufferSize", samples
    uint32_t DeviceId;        // names the device's settings key
};

struct FilterNode : NodeHeader {
    SP_DEVICE_INTERFACE_DATA InterfaceData;
    SP_DEVICE_INTERFACE_DATA AliasData;
    char* FriendlyName;
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* InterfaceDetail;   // in the pool
    HANDLE FilterHandle;      // INVALID_HANDLE_VALUE when closed
    uint32_t PinTypeCount;
    uint32_t TopologyKinds;   // TopologyHasAdc | TopologyHasDac | TopologyHasDigital
};
constexpr uint32_t TopologyHasAdc = 1;
constexpr uint32_t TopologyHasDac = 2;
constexpr uint32_t TopologyHasDigital = 4;   // S/PDIF or HDMI interface node

// The connect request every pin carries: a KSPIN_CONNECT directly followed
// by the KSDATAFORMAT and the WAVEFORMATEXTENSIBLE (FormatSize 104). Its
// address is KsCreatePin's Connect argument.
struct PinConnectRequest {
    KSPIN_CONNECT Connect;
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE Format;
};
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT layout");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE layout");
static_assert(offsetof(PinConnectRequest, DataFormat) == sizeof(KSPIN_CONNECT), "in a row");
static_assert(offsetof(PinConnectRequest, Format) == sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT),
              "in a row");
#if LUMBREL_FLAVOUR_64 == (UINTPTR_MAX > 0xFFFFFFFFu)
// Checked where the flavour matches the pointer width (the Windows builds and
// the host's 64-bit core).
static_assert(sizeof(KSPIN_CONNECT) == (sizeof(void*) == 8 ? 72 : 64), "KSPIN_CONNECT layout");
#endif

extern const PinConnectRequest PinConnectTemplate;

// A pointer or handle inside the kernel-streaming structures the driver
// builds itself: as wide as the build's pointers (4 bytes in the 32-bit
// build, 8 in the 64-bit build).
#if LUMBREL_FLAVOUR_64
typedef uint64_t FlavourPointer;
#else
typedef uint32_t FlavourPointer;
#endif

// KSSTREAM_HEADER in the build's layout: 48 bytes in the 32-bit build, 56 in
// the 64-bit build.
struct alignas(8) PacketStreamHeader {
    ULONG Size;
    ULONG TypeSpecificFlags;
    LONGLONG PresentationTime;
    ULONG PresentationNumerator;
    ULONG PresentationDenominator;
    LONGLONG Duration;
    ULONG FrameExtent;
    ULONG DataUsed;
    FlavourPointer Data;
    ULONG OptionsFlags;
#if LUMBREL_FLAVOUR_64
    ULONG Reserved;
#endif
};
static_assert(sizeof(PacketStreamHeader) == (LUMBREL_FLAVOUR_64 ? 56 : 48), "stream header layout");
static_assert(offsetof(PacketStreamHeader, Data) == 40, "stream header layout");
#if LUMBREL_FLAVOUR_64 == (UINTPTR_MAX > 0xFFFFFFFFu)
static_assert(sizeof(PacketStreamHeader) == sizeof(KSSTREAM_HEADER), "the platform's stream header");
static_assert(offsetof(PacketStreamHeader, FrameExtent) == offsetof(KSSTREAM_HEADER, FrameExtent), "layout");
static_assert(offsetof(PacketStreamHeader, Data) == offsetof(KSSTREAM_HEADER, Data), "layout");
static_assert(offsetof(PacketStreamHeader, OptionsFlags) == offsetof(KSSTREAM_HEADER, OptionsFlags), "layout");
#endif

constexpr int PacketSlots = 8;
constexpr size_t PinDisplayNameSize = 28;   // 27 characters and a terminator

struct PinNode : NodeHeader {
    PinConnectRequest ConnectRequest;   // PinId = the pin's kernel-streaming pin id

    // Streaming state (pin I/O), from PropertyOverlapped through KsState.
    OVERLAPPED PropertyOverlapped;      // its hEvent is the pin's PropertyEvent
    OVERLAPPED PacketOverlapped[PacketSlots];
    PacketStreamHeader PacketHeader[PacketSlots];
    void* PacketData[PacketSlots];
    DeviceNode* PinDevice;
    FilterNode* PinFilter;
    HANDLE PinHandle;                   // INVALID_HANDLE_VALUE when not open
    uint32_t* BufferPositionRef;
    uint32_t* PinHistory;
    volatile uint32_t* PositionRegister;
    HANDLE NotifyEvent;
    uint32_t KsState;

    // Probing results (enumeration).
    uint32_t PossibleInstances;         // all ones = unlimited
    uint32_t CurrentInstances;
    uint32_t Dataflow;                  // 1 render (host output), 2 capture (host input)
    uint32_t Channels;                  // 0: unusable, the pin is dropped
    uint32_t Bits;
    uint32_t MinRate;
    uint32_t MaxRate;

    // Streaming state, continued.
    uint32_t LastCompletionTime;
    uint32_t MasterTimeSeen;
    uint32_t MasterCountSeen;
    int32_t DriftOffset;
    uint32_t StreamFlags;
    uint32_t KernelBufferDepth;
    uint32_t QueuedCount;
    uint32_t StreamPosition;
    uint32_t CompletedCount;
    uint32_t ResampleDevicePhase;
    uint32_t ResampleHostPhase;
    uint32_t CoefficientCursor;
    uint32_t HistoryCursor;
    uint32_t CadenceIndex;
    int32_t RenderOutstanding;
    uint32_t OverrunCount;
    uint32_t FifoFrames;
    uint32_t FifoBytes;
    uint32_t ChipsetDelay;
    uint32_t CodecDelay;
    uint16_t CreateError;
    uint8_t LadderFormat;               // 1: created with a format of the ladder

    // Channel lists.
    uint32_t ChannelBase;
    char PinDisplayName[PinDisplayNameSize];

    // What PinHistory and the packet area were sized for when the pin was
    // first created; a reopen never streams a larger format.
    uint16_t SizedChannels;
    uint16_t SizedBlockAlign;

    // Room for further per-pin state, zero in new nodes.
    uint32_t Reserved[15];
};

// A pin's direction from its Dataflow. Probing keeps any value with bit 0 or
// bit 1 set; bit 0 (KSPIN_DATAFLOW_IN) makes a render pin, the host's output,
// even when bit 1 is set too; otherwise bit 1 (KSPIN_DATAFLOW_OUT) makes a
// capture pin, the host's input. Every unit decides the direction here.
constexpr uint32_t DataflowRender = 1;    // KSPIN_DATAFLOW_IN
constexpr uint32_t DataflowCapture = 2;   // KSPIN_DATAFLOW_OUT
inline bool IsRenderPin(const PinNode* pin) { return (pin->Dataflow & DataflowRender) != 0; }
inline bool IsCapturePin(const PinNode* pin) { return !IsRenderPin(pin) && (pin->Dataflow & DataflowCapture) != 0; }

// ---------------------------------------------------------------------------
// Node pool
constexpr size_t NodePoolSize = 1048576;
#if LUMBREL_FLAVOUR_64
constexpr size_t PoolAlignment = 16;
#else
constexpr size_t PoolAlignment = 4;
#endif
constexpr size_t PoolTextRoom = 260;              // room a text built at the top needs
constexpr size_t PoolRegistryTextRoom = 264;      // ... a registry text
constexpr size_t PoolInterfaceDetailRoom = 265;   // ... an interface detail

extern uint8_t NodePool[NodePoolSize];
extern uint8_t* PoolTop;

inline uint8_t* PoolStart() { return NodePool; }
inline uint8_t* PoolEnd() { return NodePool + NodePoolSize; }

// n bytes rounded up to PoolAlignment, zero-filled; null when they do not
// end strictly before the pool end.
void* PoolAlloc(size_t n);
// The same, first moving PoolTop up to `alignment` (a power of two) so that
// the object's fields are naturally aligned.
void* PoolAllocAligned(size_t n, size_t alignment);
// PoolTop := position (the pool start empties the tree; a node discards it
// and everything allocated after it).
void PoolReset(void* position);
// Bytes free at the top (0 when full).
size_t PoolRoom();
// Writes an empty text at PoolTop and returns it for the caller to build a
// text in place; null when fewer than `room` bytes are left (the text must
// not then be started).
char* PoolTopString(size_t room = PoolTextRoom);
// Moves PoolTop past the text's terminator, rounded up to PoolAlignment.
// Never moves it beyond the pool end.
void CommitPoolString(const char* text);

// ---------------------------------------------------------------------------
// Node building blocks (enumeration). Each takes the parent and the previous
// node of its level and returns the current node of the level; null from a
// New* means "not made" (pool exhausted), and the Finish* accept it.
DeviceNode* NewDeviceNode(DeviceNode* previousDevice);
FilterNode* NewFilterNode(DeviceNode* device, FilterNode* previousFilter);
PinNode* NewPinNode(FilterNode* filter, PinNode* previousPin);
PinNode* FinishPinNode(FilterNode* filter, PinNode* pin);
FilterNode* FinishFilterNode(DeviceNode* device, FilterNode* filter);
DeviceNode* FinishDeviceNode(DeviceNode* device);

// ---------------------------------------------------------------------------
// Tree access
typedef void (*DeviceTreeVisit)(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context);
// Calls visit once for every pin of every filter of every device, in list
// order. A visit must not change the lists.
void WalkDeviceTree(DeviceTreeVisit visit, void* context);
DeviceNode* FirstDeviceNode();
struct NodePath {
    DeviceNode* Device;
    FilterNode* Filter;
    PinNode* Pin;
};
// The node and its ancestors, null below its level; all null when the node
// is not in the tree.
void FindNodePath(const NodeHeader* node, NodePath* path);

inline DeviceNode* NextDevice(const DeviceNode* d) { return static_cast<DeviceNode*>(d->NextSibling); }
inline FilterNode* FirstFilter(const DeviceNode* d) { return static_cast<FilterNode*>(d->FirstChild); }
inline FilterNode* NextFilter(const FilterNode* f) { return static_cast<FilterNode*>(f->NextSibling); }
inline PinNode* FirstPin(const FilterNode* f) { return static_cast<PinNode*>(f->FirstChild); }
inline PinNode* NextPin(const PinNode* p) { return static_cast<PinNode*>(p->NextSibling); }

// ---------------------------------------------------------------------------
// Driver-wide set-up
#ifdef _WIN32
#  define LUMBREL_CDECL __cdecl
#else
#  define LUMBREL_CDECL
#endif
// The callback gets NotificationContext and returns nonzero to ask for one
// more enumeration and selection. It runs with GlobalLock held.
typedef uint32_t(LUMBREL_CDECL* NotificationCallbackFn)(void* context);

extern volatile LONG GlobalInitGuard;   // GlobalInitReady while the driver-wide set-up is in force
extern CRITICAL_SECTION GlobalLock;
extern NotificationCallbackFn NotificationCallback;
extern void* NotificationContext;
extern volatile LONG NotificationNesting;   // interlocked: read from any thread

// GlobalInitGuard states.
constexpr LONG GlobalInitClear = 0;
constexpr LONG GlobalInitStarting = 1;
constexpr LONG GlobalInitReady = 2;

// Host hash, GlobalLock, WOW64 flag (x86), first rescan. Runs once until
// EndGlobalSetUp or DeleteGlobalLock.
void DriverGlobalInit();
// Ends the set-up, so that the next DriverGlobalInit runs it afresh. The lock
// stays: a control-interface client may be inside it on another thread.
void EndGlobalSetUp();
// Ends the set-up and deletes the lock: at module unload only, when no
// thread can be inside it.
void DeleteGlobalLock();
bool GlobalInitDone();   // true while the set-up exists
// GlobalLock is made at its first use and lives until DeleteGlobalLock.
void EnterGlobalLock();
void LeaveGlobalLock();
// Rebuilds the tree: enumeration, global settings, selection, then once more
// while the notification callback asks for it; all under GlobalLock.
void RescanDevices();
uint32_t CallNotificationCallback();
uint32_t LUMBREL_CDECL DefaultNotificationCallback(void* context);

// Counts the channels of the pins under (device, filter, pin) (null matches
// any) whose flags and their filter's and device's (masked by 0x8FF7FFFF)
// match `value` under `mask`, per direction.
struct PinStatisticsRecord {
    uint32_t Channels;
};
void CollectPinStatistics(const DeviceNode* device, const FilterNode* filter, const PinNode* pin,
                          uint32_t mask, uint32_t value, PinStatisticsRecord* render,
                          PinStatisticsRecord* capture);

} // namespace lumbrel
