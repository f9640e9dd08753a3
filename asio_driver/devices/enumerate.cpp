// Device enumeration: every present KSCATEGORY_AUDIO device whose first
// hardware id matches the pattern becomes a DeviceNode, its render and
// capture filters FilterNodes, and the pins a client can stream PCM through
// PinNodes. Each filter is opened only while it is probed.
#include "devices/enumerate.h"

#include "module/config_block.h"
#include "devices/device_names.h"
#include "devices/pin_format.h"
#include "module/realtime.h"
#include "module/settings.h"

#include <cstring>

namespace lumbrel {

HDEVINFO DeviceInfoSet = INVALID_HANDLE_VALUE;

namespace {

// Texts that could not be read point here: empty, never null.
char EmptyText[1] = {0};

// Room at the pool top for a variable-length answer; it is used and
// forgotten before anything else is allocated. Null when it does not fit.
void* PoolScratch(DWORD size)
{
    uintptr_t top = reinterpret_cast<uintptr_t>(PoolTop);
    uintptr_t aligned = (top + (PoolAlignment - 1)) & ~uintptr_t(PoolAlignment - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(PoolEnd());
    if (aligned >= end || size >= end - aligned)
        return nullptr;
    return reinterpret_cast<void*>(aligned);
}

// The data-intersection request for a pin at one rate.
void FillIntersectionRequest(PinNode* pin, ULONG rate)
{
    FillPinRequest(pin->ConnectRequest.Connect.PinId, KsPinDataIntersection);
    PinPropertyRequest.Item.Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO);
    PinPropertyRequest.Item.Count = 1;
    KSDATARANGE_AUDIO& r = PinPropertyRequest.Range;
    std::memset(&r, 0, sizeof r);
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    CopyGuid(&r.DataRange.MajorFormat, &pin->ConnectRequest.DataFormat.MajorFormat);
    CopyGuid(&r.DataRange.SubFormat, &pin->ConnectRequest.DataFormat.SubFormat);
    CopyGuid(&r.DataRange.Specifier, &pin->ConnectRequest.DataFormat.Specifier);
    r.MaximumChannels = pin->Channels;
    r.MinimumBitsPerSample = 16;
    r.MaximumBitsPerSample = pin->Bits;
    r.MinimumSampleFrequency = rate;
    r.MaximumSampleFrequency = rate;
}

// A variable-length pin property (KSMULTIPLE_ITEM answer) into pool
// scratch: size query, then value. Returns the bytes received, 0 on failure.
DWORD QueryPinList(HANDLE handle, ULONG pinId, ULONG propertyId, uint8_t** answer)
{
    DWORD size = QueryPinProperty(handle, pinId, propertyId, nullptr, 0);
    if (size < sizeof(KSMULTIPLE_ITEM))
        return 0;
    void* buffer = PoolScratch(size);
    if (buffer == nullptr)
        return 0;
    DWORD got = QueryPinProperty(handle, pinId, propertyId, buffer, size);
    if (got < sizeof(KSMULTIPLE_ITEM) || got > size)
        return 0;
    *answer = static_cast<uint8_t*>(buffer);
    return got;
}

// Whether a KSMULTIPLE_ITEM of KSIDENTIFIERs lists {set, id} (or {set,
// alternativeId} when that is not all ones).
bool ListHasIdentifier(HANDLE handle, ULONG pinId, ULONG propertyId, const GUID& set, ULONG id,
                       ULONG alternativeId)
{
    uint8_t* answer = nullptr;
    DWORD got = QueryPinList(handle, pinId, propertyId, &answer);
    if (got == 0)
        return false;
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, answer, sizeof head);
    DWORD offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < head.Count; ++i) {
        if (got - offset < sizeof(KSIDENTIFIER))
            break;   // only items inside the returned bytes are read
        KSIDENTIFIER item;
        std::memcpy(&item, answer + offset, sizeof item);
        if (CompareGuid(&item.Set, &set) && (item.Id == id || (alternativeId != ~0u && item.Id == alternativeId)))
            return true;
        offset += sizeof(KSIDENTIFIER);
    }
    return false;
}

// Reads the data ranges and merges those that pass `accept`. The walk stops
// at a range that does not lie inside the answer or whose FormatSize cannot
// be a data range.
template <typename Accept> void MergeDataRanges(PinNode* pin, const uint8_t* answer, DWORD got, Accept accept)
{
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, answer, sizeof head);
    DWORD offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < head.Count; ++i) {
        if (got - offset < sizeof(KSDATARANGE))
            break;
        KSDATARANGE header;
        std::memcpy(&header, answer + offset, sizeof header);
        if (header.FormatSize < sizeof(KSDATARANGE) || header.FormatSize > got - offset)
            break;
        if (header.FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
            KSDATARANGE_AUDIO range;
            std::memcpy(&range, answer + offset, sizeof range);
            if (CompareGuid(&range.DataRange.MajorFormat, &GuidKsFormatTypeAudio) && range.MaximumBitsPerSample >= 16
                && accept(range))
                MergeDataRange(pin, &range);
        }
        offset += header.FormatSize;
    }
}

void ProbePin(FilterNode* filter, PinNode* pin)
{
    HANDLE handle = filter->FilterHandle;
    ULONG id = pin->ConnectRequest.Connect.PinId;
    pin->Channels = 0;

    ULONG communication = 0;
    if (QueryPinProperty(handle, id, KsPinCommunication, &communication, 4) != 4 || (communication & 1) == 0)
        return;
    if (!ReadPinInstanceCounts(filter, pin))
        return;
    bool waveRt = (filter->Flags & FlagRtAudio) != 0;
    if (!ListHasIdentifier(handle, id, KsPinInterfaces, GuidKsInterfaceSetStandard, KsInterfaceStandardStreaming,
                           waveRt ? KsInterfaceStandardLoopedStreaming : ~0u))
        return;
    if (!ListHasIdentifier(handle, id, KsPinMediums, GuidKsMediumSetStandard, 0, ~0u))
        return;
    ULONG dataflow = 0;
    if (QueryPinProperty(handle, id, KsPinDataflow, &dataflow, 4) != 4 || (dataflow & (DataflowRender | DataflowCapture)) == 0)
        return;
    pin->Dataflow = dataflow;

    uint8_t* answer = nullptr;
    DWORD got = QueryPinList(handle, id, KsPinDataRanges, &answer);
    if (got == 0)
        return;
    MergeDataRanges(pin, answer, got, [](const KSDATARANGE_AUDIO& r) {
        return CompareGuid(&r.DataRange.SubFormat, &GuidKsSubtypePcm)
               && CompareGuid(&r.DataRange.Specifier, &GuidKsSpecifierWaveFormatEx);
    });
    if (pin->Channels == 0)
        MergeDataRanges(pin, answer, got, [](const KSDATARANGE_AUDIO& r) {
            return CompareGuid(&r.DataRange.SubFormat, &GuidKsSubtypeWildcard);
        });
    if (pin->Channels >= 1 && pin->PossibleInstances > pin->CurrentInstances)
        VerifyMinimumRate(filter, pin);
}

uint32_t ReadTopologyKinds(HANDLE handle)
{
    KSPROPERTY request;
    std::memset(&request, 0, sizeof request);
    CopyGuid(&request.Set, &GuidKsPropsetTopology);
    request.Id = KsTopologyNodes;
    request.Flags = KsPropertyTypeGet;
    DWORD size = SyncDeviceIoControl(handle, KsIoctlProperty, &request, sizeof request, nullptr, 0);
    if (size < sizeof(KSMULTIPLE_ITEM))
        return 0;
    uint8_t* answer = static_cast<uint8_t*>(PoolScratch(size));
    if (answer == nullptr)
        return 0;
    DWORD got = SyncDeviceIoControl(handle, KsIoctlProperty, &request, sizeof request, answer, size);
    if (got < sizeof(KSMULTIPLE_ITEM) || got > size)
        return 0;
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, answer, sizeof head);
    uint32_t kinds = 0;
    DWORD offset = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < head.Count && got - offset >= sizeof(GUID); ++i, offset += sizeof(GUID)) {
        GUID node;
        std::memcpy(&node, answer + offset, sizeof node);
        if (CompareGuid(&node, &GuidKsNodeAdc))
            kinds |= TopologyHasAdc;
        else if (CompareGuid(&node, &GuidKsNodeDac))
            kinds |= TopologyHasDac;
        else if (CompareGuid(&node, &GuidKsNodeSpdifInterface) || CompareGuid(&node, &GuidKsNodeHdmiInterface))
            kinds |= TopologyHasDigital;
    }
    return kinds;
}

// Probes a filter; false when it is given up (its handle is then closed).
bool ProbeFilter(FilterNode* filter)
{
    DWORD flags = filter->InterfaceData.Flags;
    if ((flags & SPINT_REMOVED) != 0 || flags == 0)
        return false;

    char* detailText = PoolTopString(PoolInterfaceDetailRoom);
    if (detailText == nullptr)
        return false;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailText);
#if LUMBREL_FLAVOUR_64
    detail->cbSize = 8;
#else
    detail->cbSize = 5;
#endif
    if (!SetupDiGetDeviceInterfaceDetailA(DeviceInfoSet, &filter->InterfaceData, detail,
                                          static_cast<DWORD>(PoolInterfaceDetailRoom), nullptr, nullptr))
        return false;
    detailText[PoolInterfaceDetailRoom - 1] = '\0';
    CommitPoolString(detail->DevicePath);
    filter->InterfaceDetail = detail;

    filter->AliasData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!SetupDiGetDeviceInterfaceAlias(DeviceInfoSet, &filter->InterfaceData, &GuidKsCategoryRender,
                                        &filter->AliasData)
        && !SetupDiGetDeviceInterfaceAlias(DeviceInfoSet, &filter->InterfaceData, &GuidKsCategoryCapture,
                                           &filter->AliasData))
        return false;
    if ((GetOsVersion() & 0xFF) >= 6
        && SetupDiGetDeviceInterfaceAlias(DeviceInfoSet, &filter->InterfaceData, &GuidKsCategoryRealtime,
                                          &filter->AliasData))
        filter->Flags |= FlagRtAudio;

    OpenFilterHandle(filter);
    if (filter->FilterHandle == INVALID_HANDLE_VALUE)
        return false;

    HKEY key = SetupDiOpenDeviceInterfaceRegKey(DeviceInfoSet, &filter->InterfaceData, 0, KEY_READ);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) || key == nullptr) {
        CloseFilterHandle(filter);
        return false;
    }
    char* name = PoolTopString(PoolRegistryTextRoom);
    if (name != nullptr) {
        RegGetString(key, "FriendlyName", name);
        CommitPoolString(name);
        filter->FriendlyName = name;
    } else {
        filter->FriendlyName = EmptyText;
    }
    RegCloseKey(key);

    filter->TopologyKinds = ReadTopologyKinds(filter->FilterHandle);

    ULONG count = 0;
    if (QueryPinProperty(filter->FilterHandle, 0, KsPinCTypes, &count, 4) != 4) {
        CloseFilterHandle(filter);
        return false;
    }
    filter->PinTypeCount = count;

    // Pins that fail their probe give their room back, so the pool alone
    // would not end a filter that claims billions of pin types: no more are
    // probed than the pool could ever hold.
    const ULONG probed = count < MaxProbedPinTypes ? count : MaxProbedPinTypes;
    PinNode* last = nullptr;
    for (ULONG id = 0; id < probed; ++id) {
        PinNode* pin = NewPinNode(filter, last);
        if (pin == nullptr)
            break;   // pool exhausted: keep the pins made so far
        pin->ConnectRequest.Connect.PinId = id;
        ProbePin(filter, pin);
        last = FinishPinNode(filter, pin);
    }
    CloseFilterHandle(filter);
    return true;
}

// A device registry text built at the pool top (260 bytes at most; empty
// when it cannot be read). Not yet committed; see KeepText.
void ReadDeviceText(DeviceNode* device, DWORD property, char** field)
{
    char* text = PoolTopString(PoolTextRoom);
    if (text == nullptr) {
        *field = EmptyText;
        return;
    }
    if (!SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, &device->DevInfoData, property, nullptr,
                                           reinterpret_cast<BYTE*>(text), static_cast<DWORD>(PoolTextRoom), nullptr))
        text[0] = '\0';
    text[PoolTextRoom - 1] = '\0';
    *field = text;
}

void KeepText(char* text)
{
    if (text != EmptyText)
        CommitPoolString(text);
}

void ProbeDevice(DeviceNode* device, const char* pattern, size_t patternLength)
{
    // Name: the friendly name, else the device description, shortened.
    char* name = PoolTopString(PoolTextRoom);
    if (name != nullptr) {
        BYTE* buffer = reinterpret_cast<BYTE*>(name);
        if (!SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, &device->DevInfoData, SPDRP_FRIENDLYNAME, nullptr,
                                               buffer, static_cast<DWORD>(PoolTextRoom), nullptr)
            && !SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, &device->DevInfoData, SPDRP_DEVICEDESC, nullptr,
                                                  buffer, static_cast<DWORD>(PoolTextRoom), nullptr))
            name[0] = '\0';
        name[PoolTextRoom - 1] = '\0';
        ShortenDeviceName(name);
        CommitPoolString(name);
        device->Name = name;
    } else {
        device->Name = EmptyText;
    }

    // The first (most specific) hardware id of the list.
    ReadDeviceText(device, SPDRP_HARDWAREID, &device->HardwareId);
    KeepText(device->HardwareId);
    if (!MatchHardwareId(pattern, patternLength, device->HardwareId))
        return;   // no filters: finishing drops the device with its texts

    uint32_t id = HashName(device->HardwareId);
    for (;;) {
        bool taken = false;
        for (DeviceNode* d = FirstDeviceNode(); d != nullptr && d != device; d = NextDevice(d))
            if (d->DeviceId == id)
                taken = true;
        if (!taken)
            break;
        ++id;
    }
    device->DeviceId = id;

    if (!SetupDiGetDeviceRegistryPropertyA(DeviceInfoSet, &device->DevInfoData, SPDRP_ENUMERATOR_NAME, nullptr,
                                           reinterpret_cast<BYTE*>(device->EnumeratorName),
                                           sizeof device->EnumeratorName, nullptr))
        std::memset(device->EnumeratorName, 0, sizeof device->EnumeratorName);

    ReadDeviceText(device, SPDRP_MFG, &device->Manufacturer);
    KeepText(device->Manufacturer);
    ReadDeviceText(device, SPDRP_SERVICE, &device->ServiceName);
    KeepText(device->ServiceName);
    ReadDeviceText(device, SPDRP_LOCATION_INFORMATION, &device->LocationInfo);
    if (device->LocationInfo[0] >= '0' && device->LocationInfo[0] <= '9')
        device->LocationInfo[0] = '\0';
    KeepText(device->LocationInfo);

    FilterNode* last = nullptr;
    for (DWORD index = 0;; ++index) {
        FilterNode* filter = NewFilterNode(device, last);
        if (filter == nullptr)
            break;   // pool exhausted: keep the filters made so far
        filter->InterfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        filter->FilterHandle = INVALID_HANDLE_VALUE;
        if (!SetupDiEnumDeviceInterfaces(DeviceInfoSet, &device->DevInfoData, &GuidKsCategoryAudio, index,
                                         &filter->InterfaceData)) {
            FinishFilterNode(device, filter);
            break;
        }
        if (!ProbeFilter(filter))
            filter->FirstChild = nullptr;
        last = FinishFilterNode(device, filter);
    }
}

// Moves leading qualifying filters of one device to the end of its list,
// never moving the same filter twice.
template <typename Qualifies> void ReorderPass(DeviceNode* device, Qualifies qualifies)
{
    FilterNode* firstMoved = nullptr;
    for (;;) {
        FilterNode* head = FirstFilter(device);
        if (head == nullptr || head->NextSibling == nullptr || !qualifies(head) || head == firstMoved)
            return;
        if (firstMoved == nullptr)
            firstMoved = head;
        FilterNode* next = NextFilter(head);
        next->PrevSibling = nullptr;
        device->FirstChild = next;
        FilterNode* last = next;
        while (last->NextSibling != nullptr)
            last = NextFilter(last);
        last->NextSibling = head;
        head->PrevSibling = last;
        head->NextSibling = nullptr;
    }
}

} // namespace

void MergeDataRange(PinNode* pin, const KSDATARANGE_AUDIO* range)
{
    uint32_t c = range->MaximumChannels == 0xFFFFFFFFu ? 2 : range->MaximumChannels;
    uint32_t b = range->MaximumBitsPerSample;
    if (c > pin->Channels || (c == pin->Channels && b > pin->Bits)) {
        pin->Channels = c;
        pin->Bits = b;
        pin->MinRate = range->MinimumSampleFrequency;
        pin->MaxRate = range->MaximumSampleFrequency;
        CopyGuid(&pin->ConnectRequest.DataFormat.MajorFormat, &range->DataRange.MajorFormat);
        CopyGuid(&pin->ConnectRequest.DataFormat.SubFormat, &range->DataRange.SubFormat);
        CopyGuid(&pin->ConnectRequest.DataFormat.Specifier, &range->DataRange.Specifier);
    } else if (c == pin->Channels && b == pin->Bits) {
        if (range->MinimumSampleFrequency < pin->MinRate)
            pin->MinRate = range->MinimumSampleFrequency;
        if (range->MaximumSampleFrequency > pin->MaxRate)
            pin->MaxRate = range->MaximumSampleFrequency;
    }
}

void VerifyMinimumRate(FilterNode* filter, PinNode* pin)
{
    if (pin->MaxRate < 48000 || pin->MinRate > 44100)
        return;
    FillIntersectionRequest(pin, 44100);
    if (SyncDeviceIoControl(filter->FilterHandle, KsIoctlProperty, &PinPropertyRequest, sizeof PinPropertyRequest,
                            nullptr, 0)
        == 0)
        pin->MinRate = 48000;
}

DWORD QueryPreferredFormat(PinNode* pin)
{
    FilterNode* filter = pin->PinFilter;
    if (filter == nullptr)
        return 0;
    ULONG rate = ChoosePinRate(pin);
    FillIntersectionRequest(pin, rate);
    DWORD size = SyncDeviceIoControl(filter->FilterHandle, KsIoctlProperty, &PinPropertyRequest,
                                     sizeof PinPropertyRequest, nullptr, 0);
    if (size < 16 || size > PinFormatArea)
        return 0;
    WAVEFORMATEX& wave = pin->ConnectRequest.Format.Format;
    wave.nSamplesPerSec = 0;
    DWORD got = 0;
    for (int attempt = 0; attempt < PreferredFormatRetries && wave.nSamplesPerSec == 0; ++attempt) {
        got = SyncDeviceIoControl(filter->FilterHandle, KsIoctlProperty, &PinPropertyRequest,
                                  sizeof PinPropertyRequest, &pin->ConnectRequest.DataFormat, size);
        if (got == 0)
            return 0;
    }
    if (wave.nSamplesPerSec == 0)
        return 0;   // a driver that keeps answering rate 0 refuses
    // The pin is later created with FormatSize bytes of this area: an answer
    // shorter than a wave format, or one whose own size claims more than was
    // received, is no format.
    const DWORD claimed = pin->ConnectRequest.DataFormat.FormatSize;
    if (got < MinimumWaveFormatSize || claimed < MinimumWaveFormatSize || claimed > got)
        return 0;
    wave.nSamplesPerSec = rate;
    // Unsigned: a driver's channels times its bits may not fit an int.
    wave.nBlockAlign = static_cast<WORD>(uint32_t(wave.nChannels) * wave.wBitsPerSample / 8);
    wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
    return got;
}

void EnumerateDevices() { EnumerateDevicesWith(OemConfigBlock.HidPattern, HidPatternLength()); }

void EnumerateDevicesWith(const char* pattern, size_t patternLength)
{
    PoolReset(PoolStart());
    DeviceInfoSet = SetupDiGetClassDevsA(&GuidKsCategoryAudio, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (DeviceInfoSet == INVALID_HANDLE_VALUE || DeviceInfoSet == nullptr) {
        DeviceInfoSet = INVALID_HANDLE_VALUE;
        return;
    }
    DeviceNode* last = nullptr;
    for (DWORD index = 0;; ++index) {
        DeviceNode* device = NewDeviceNode(last);
        if (device == nullptr)
            break;   // pool exhausted: keep the devices made so far
        device->DevInfoData.cbSize = sizeof(SP_DEVINFO_DATA);
        if (!SetupDiEnumDeviceInfo(DeviceInfoSet, index, &device->DevInfoData)) {
            FinishDeviceNode(device);
            break;
        }
        ProbeDevice(device, pattern, patternLength);
        last = FinishDeviceNode(device);
    }
    SetupDiDestroyDeviceInfoList(DeviceInfoSet);
    DeviceInfoSet = INVALID_HANDLE_VALUE;
    ReorderFilters();
}

void ReorderFilters()
{
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
        ReorderPass(d, [](const FilterNode* f) { return (f->TopologyKinds & TopologyHasDigital) != 0; });
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
        ReorderPass(d, [](const FilterNode* f) { return (f->TopologyKinds & 7) == TopologyHasDigital; });
}

} // namespace lumbrel
