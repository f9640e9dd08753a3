// Kernel-streaming request services.
#include "devices/ks_requests.h"

#include <cstring>

namespace lumbrel {

// Sends synchronous property requests to filter handles and reads pin instance counts with them. A
// pin query passes from QueryPinProperty through FillPinRequest, which writes the head of the one
// shared request buffer, to SyncDeviceIoControl, which sends it and waits. Since all pin queries
// share that buffer, a fill and its send must not interleave with another thread's.
PinPropertyRequestLayout PinPropertyRequest;

// Rewrites only the leading KSP_PIN; Item and Range behind it keep their contents.
void FillPinRequest(ULONG pinId, ULONG propertyId)
{
    std::memset(&PinPropertyRequest.Pin, 0, sizeof PinPropertyRequest.Pin);
    CopyGuid(&PinPropertyRequest.Pin.Property.Set, &GuidKsPropsetPin);
    PinPropertyRequest.Pin.Property.Id = propertyId;
    PinPropertyRequest.Pin.Property.Flags = KsPropertyTypeGet;
    PinPropertyRequest.Pin.PinId = pinId;
    PinPropertyRequest.Pin.Reserved = 0;
}

DWORD SyncDeviceIoControl(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
        return 0;
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    // The low-order bit keeps the completion off any completion port.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    DWORD returned = 0;
    if (DeviceIoControl(handle, code, input, inputSize, output, outputSize, &returned, &overlapped)) {
        // An overlapped handle signals the event even when the call completes at once, so this
        // wait ends.
        WaitForSingleObject(event, INFINITE);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        // The request still owns the OVERLAPPED and the buffers: cancel it
        // and wait for its completion before they go. It counts as failed.
        CancelIo(handle);
        WaitForSingleObject(event, INFINITE);
        // Drops the count even if the request finished before the cancel reached it.
        returned = 0;
    }
    CloseHandle(event);
    // Other errors leave the count as DeviceIoControl stored it, so a size query that fails for
    // want of a buffer still yields the size needed.
    return returned;
}

DWORD QueryPinProperty(HANDLE filterHandle, ULONG pinId, ULONG propertyId, void* output, DWORD outputSize)
{
    FillPinRequest(pinId, propertyId);
    return SyncDeviceIoControl(filterHandle, KsIoctlProperty, &PinPropertyRequest, sizeof(KSP_PIN), output,
                               outputSize);
}

void OpenFilterHandle(FilterNode* filter)
{
    if (filter->InterfaceDetail == nullptr) {
        filter->FilterHandle = INVALID_HANDLE_VALUE;
        return;
    }
    // FILE_FLAG_OVERLAPPED is required because SyncDeviceIoControl passes an OVERLAPPED and
    // handles pending requests.
    filter->FilterHandle = CreateFileA(filter->InterfaceDetail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (filter->FilterHandle == nullptr)
        filter->FilterHandle = INVALID_HANDLE_VALUE;
}

void CloseFilterHandle(FilterNode* filter)
{
    if (filter->FilterHandle != INVALID_HANDLE_VALUE && filter->FilterHandle != nullptr)
        CloseHandle(filter->FilterHandle);
    // The reset makes a second close do nothing.
    filter->FilterHandle = INVALID_HANDLE_VALUE;
}

bool ReadPinInstanceCounts(FilterNode* filter, PinNode* pin)
{
    // Cleared first, so a failed read leaves the pin marked as having no free instance.
    pin->Flags &= ~FlagInstanceFree;
    ULONG pinId = pin->ConnectRequest.Connect.PinId;
    KSPIN_CINSTANCES counts{1, 0};
    // Both counts are 4 bytes, so only an answer of exactly 8 is accepted; otherwise the
    // per-filter counts are asked for.
    if (QueryPinProperty(filter->FilterHandle, pinId, KsPinGlobalCInstances, &counts, sizeof counts) != 8) {
        counts = {1, 0};
        if (QueryPinProperty(filter->FilterHandle, pinId, KsPinCInstances, &counts, sizeof counts) != 8)
            return false;
    }
    pin->PossibleInstances = counts.PossibleCount;
    pin->CurrentInstances = counts.CurrentCount;
    if (counts.CurrentCount < counts.PossibleCount)
        pin->Flags |= FlagInstanceFree;
    return true;
}

} // namespace lumbrel
