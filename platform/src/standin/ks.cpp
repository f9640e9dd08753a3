// KsCreatePin: a pin-create request sent to an open KS filter.
#include "platform/winapi.h"
#include "sim/ks_model.h"
#include "sim/machine.h"

DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, DWORD DesiredAccess, PHANDLE ConnectionHandle)
{
    sim::recordCall("KsCreatePin");
    if (ConnectionHandle != nullptr)
        *ConnectionHandle = nullptr;
    if (!sim::detail::ksIsFilter(FilterHandle))
        return ERROR_INVALID_HANDLE;
    if (Connect == nullptr || ConnectionHandle == nullptr)
        return ERROR_INVALID_PARAMETER;
    return sim::detail::ksConnectPin(FilterHandle, Connect, DesiredAccess, ConnectionHandle);
}
