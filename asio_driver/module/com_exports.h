// The in-process COM server: three static objects (the ASIO driver, its
// class factory and the private control object), the one QueryInterface,
// AddRef and Release they share, the four exports and the registry entries
// that registration writes and removes.
//
// No COM object is ever allocated: each object is a method-table reference
// followed by a 32-bit reference count, and nothing is freed when a count
// falls to 0. The counts start and stop the driver: the first reference to
// the driver object starts the UI thread and the driver-wide set-up, its
// last release stops the stream, closes the driver and ends the UI thread.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

// A static COM object: what a client's interface pointer points to.
struct ComObject {
    const void* Methods;        // the object's method table
    volatile LONG RefCount;     // starts at 0
};

// Slots 0-2 of every method table; the object pointer is the first argument.
struct UnknownMethods {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ComObject* self, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(ComObject* self);
    ULONG(STDMETHODCALLTYPE* Release)(ComObject* self);
};

struct ClassFactoryMethods {
    UnknownMethods Unknown;
    HRESULT(STDMETHODCALLTYPE* CreateInstance)(ComObject* self, IUnknown* outer, REFIID riid, void** ppv);
    HRESULT(STDMETHODCALLTYPE* LockServer)(ComObject* self, BOOL lock);
};
static_assert(sizeof(ClassFactoryMethods) == 5 * sizeof(void*), "five slots");

extern ComObject AsioDriver;           // driver_object.cpp
extern ComObject DriverClassFactory;
extern ComObject DriverControl;        // control_interface.cpp

// Shared by all three objects. The object pointer is not examined: every
// object answers every identifier of IidTable alike.
HRESULT STDMETHODCALLTYPE QueryInterface(ComObject* self, REFIID riid, void** ppv);
ULONG STDMETHODCALLTYPE AddRef(ComObject* self);
ULONG STDMETHODCALLTYPE Release(ComObject* self);
HRESULT STDMETHODCALLTYPE CreateInstance(ComObject* self, IUnknown* outer, REFIID riid, void** ppv);
HRESULT STDMETHODCALLTYPE LockServer(ComObject* self, BOOL lock);

// The identifiers QueryInterface answers, in search order.
struct IidEntry {
    const GUID* Iid;
    ComObject* Object;
};
constexpr size_t IidTableSize = 4;
extern const IidEntry IidTable[IidTableSize];

// Held while the UI thread is started after an AddRef or ended after a
// Release that left the driver object's count at 0. Each looks at the count
// again under it, so two threads crossing 0 at once act in turn on what the
// count then is. It comes after GlobalLock: no holder waits for GlobalLock
// (the set-up's rescan, the stop and the close run outside it). Made at
// first use; deleted at module unload.
extern CRITICAL_SECTION DriverLifetimeLock;
void EnterDriverLifetimeLock();
void LeaveDriverLifetimeLock();
void DeleteDriverLifetimeLock();

// The exports' bodies.
HRESULT DllGetClassObjectBody(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNowBody();

// Registration under HKEY_LOCAL_MACHINE. Both report the first failing
// registry call's result (as an HRESULT), or SELFREG_E_CLASS when the module
// path does not fit its buffer, after attempting every step; a key that is
// missing on unregistration is no failure.
constexpr size_t AsioKeyPrefixLength = 14;   // "SOFTWARE\ASIO\"
constexpr size_t AsioKeyNameMax = 259;
extern char AsioKeyPath[AsioKeyPrefixLength + AsioKeyNameMax + 1];
void BuildAsioKeyPath();
constexpr size_t ModulePathSize = 264;
HRESULT RegisterDriver();
HRESULT UnregisterDriver();

} // namespace lumbrel
