/*
 * Answers COM's entry points without offering a class: lookups fail, unloading is permitted and
 * registration reports not implemented.
 */
#include "com_exports.h"

namespace lumbrel {

HRESULT getClassObject(REFCLSID, REFIID, void** ppv)
{
    if (ppv != nullptr)
        *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT canUnloadNow() { return S_OK; }
HRESULT registerServer() { return E_NOTIMPL; }
HRESULT unregisterServer() { return E_NOTIMPL; }

} // namespace lumbrel
