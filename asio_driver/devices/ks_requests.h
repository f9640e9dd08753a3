// The kernel-streaming request services that enumeration and pin I/O
// share: synchronous property requests on overlapped handles, the pin
// property request buffer, filter handles and pin instance counts.
#pragma once

#include "devices/device_tree.h"
#include "devices/ks_support.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

// The one property request buffer: a KSP_PIN, then (for a data
// intersection) a KSMULTIPLE_ITEM {96, 1} with one KSDATARANGE_AUDIO.
// Topology requests send its first 24 bytes, pin requests 32, data
// intersections all 128.
struct PinPropertyRequestLayout {
    KSP_PIN Pin;
    KSMULTIPLE_ITEM Item;
    KSDATARANGE_AUDIO Range;
};
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN layout");
static_assert(offsetof(PinPropertyRequestLayout, Item) == 32, "request layout");
static_assert(offsetof(PinPropertyRequestLayout, Range) == 40, "request layout");
static_assert(sizeof(PinPropertyRequestLayout) == 128, "request layout");
static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY layout");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO layout");
static_assert(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) == 82, "plain PCM format size");
static_assert(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE) == 104, "extensible format size");
#ifdef _WIN32
// The interface detail's cbSize that SetupAPI expects in each build.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (LUMBREL_FLAVOUR_64 ? 8 : 5), "detail cbSize");
#endif
extern PinPropertyRequestLayout PinPropertyRequest;

// Fills the request's KSP_PIN for a KSPROPSETID_Pin GET on one pin id.
void FillPinRequest(ULONG pinId, ULONG propertyId);

// One property request on an overlapped handle, waited for. Returns the
// bytes returned; for a size query (no output) the size needed; 0 when the
// request failed. A request the device leaves pending is cancelled and
// waited for before its buffers go, and counts as failed.
DWORD SyncDeviceIoControl(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                          DWORD outputSize);
// A KSPROPSETID_Pin GET for one pin id (32-byte request).
DWORD QueryPinProperty(HANDLE filterHandle, ULONG pinId, ULONG propertyId, void* output, DWORD outputSize);

void OpenFilterHandle(FilterNode* filter);    // FilterHandle, INVALID_HANDLE_VALUE on failure
void CloseFilterHandle(FilterNode* filter);
// PossibleInstances, CurrentInstances and FlagInstanceFree; false when the
// counts cannot be read. The filter's handle must be open.
bool ReadPinInstanceCounts(FilterNode* filter, PinNode* pin);

} // namespace lumbrel
