// The driver module's entry point and exports.
#include "module/com_exports.h"
#include "module/config_block.h"

#ifdef _WIN32
#  define LUMBREL_EXPORT extern "C" // exported by name through the .def file
#else
#  define LUMBREL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifndef DLL_PROCESS_ATTACH
#  define DLL_PROCESS_DETACH 0
#  define DLL_PROCESS_ATTACH 1
#endif

// The module entry point. On the host nothing loads the shared library as
// Windows would; tests call the attach and detach work directly.
LUMBREL_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        lumbrel::ModuleProcessAttach(instance);
        break;
    case DLL_PROCESS_DETACH:
        // A non-null reserved argument: the process is terminating.
        lumbrel::ModuleProcessDetach(reserved != nullptr);
        break;
    default:
        break;   // thread attach and detach do nothing
    }
    return TRUE;
}

LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return lumbrel::DllGetClassObjectBody(rclsid, riid, ppv);
}

LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return lumbrel::DllCanUnloadNowBody(); }
LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() { return lumbrel::RegisterDriver(); }
LUMBREL_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() { return lumbrel::UnregisterDriver(); }
