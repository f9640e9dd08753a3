// Pin creation on the simulated machine's KS filters, for the stand-in's
// KsCreatePin (internal to the platform library).
#pragma once
#include "platform/winapi.h"

namespace sim::detail {

// Whether a handle is an open KS filter of the machine.
bool ksIsFilter(HANDLE handle);

// Creates a pin on an open filter as its driver would: checks the pin id,
// instance count, interface, medium and data format; on success stores the
// new pin's handle. Returns a Win32 error code.
DWORD ksConnectPin(HANDLE filter, const KSPIN_CONNECT* connect, DWORD access, HANDLE* pin);

} // namespace sim::detail
