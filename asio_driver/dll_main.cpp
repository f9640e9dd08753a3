// The driver module's exports.
#include "com_exports.h"

#ifdef _WIN32
// Passes the standard COM server entry points straight to their lumbrel counterparts and returns
// the results unchanged; C linkage keeps the exported names undecorated, because COM looks them up
// by exact name.
#  define LUMBREL_EXPORT extern "C" // exported by name through the .def file
#else
#  define LUMBREL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return lumbrel::getClassObject(rclsid, riid, ppv);
}

LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return lumbrel::canUnloadNow(); }
LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() { return lumbrel::registerServer(); }
LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() { return lumbrel::unregisterServer(); }
