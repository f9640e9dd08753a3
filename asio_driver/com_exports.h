// The COM server's exported entry points.
#pragma once
#include "platform/winapi.h"

namespace lumbrel {
HRESULT getClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT canUnloadNow();
HRESULT registerServer();
HRESULT unregisterServer();
} // namespace lumbrel
