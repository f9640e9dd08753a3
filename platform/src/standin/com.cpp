// COM basics over the simulated machine's class table.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct ComClass {
    GUID clsid;
    sim::ComFactory factory;
};

struct ComState {
    std::mutex lock;
    std::vector<ComClass> classes;
};

ComState& com()
{
    static ComState s;
    return s;
}

thread_local int tlsInitCount = 0;
thread_local DWORD tlsModel = 0;

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(com().lock);
    com().classes.clear();
});

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool parseGuid(const char16_t* s, GUID& out)
{
    // {8-4-4-4-12}
    static const int groups[] = {8, 4, 4, 4, 12};
    if (s == nullptr || s[0] != u'{')
        return false;
    const char16_t* p = s + 1;
    uint64_t values[5] = {};
    for (int g = 0; g < 5; ++g) {
        for (int i = 0; i < groups[g]; ++i, ++p) {
            int v = hexValue(*p);
            if (v < 0)
                return false;
            values[g] = values[g] << 4 | static_cast<uint64_t>(v);
        }
        if (*p++ != (g == 4 ? u'}' : u'-'))
            return false;
    }
    if (*p != 0)
        return false;
    out.Data1 = static_cast<uint32_t>(values[0]);
    out.Data2 = static_cast<uint16_t>(values[1]);
    out.Data3 = static_cast<uint16_t>(values[2]);
    out.Data4[0] = static_cast<uint8_t>(values[3] >> 8);
    out.Data4[1] = static_cast<uint8_t>(values[3]);
    for (int i = 0; i < 6; ++i)
        out.Data4[2 + i] = static_cast<uint8_t>(values[4] >> (8 * (5 - i)));
    return true;
}

// CLSIDFromString and IIDFromString differ only in what a malformed text gives.
HRESULT guidFromString(LPCOLESTR text, GUID* out, HRESULT malformed)
{
    if (out == nullptr)
        return E_INVALIDARG;
    GUID g{};
    if (!parseGuid(text, g))
        return malformed;
    *out = g;
    return S_OK;
}

} // namespace

namespace sim {

void registerComClass(const GUID& clsid, ComFactory factory)
{
    std::lock_guard<std::mutex> g(com().lock);
    for (auto& c : com().classes)
        if (c.clsid == clsid) {
            c.factory = std::move(factory);
            return;
        }
    com().classes.push_back({clsid, std::move(factory)});
}

void unregisterComClass(const GUID& clsid)
{
    std::lock_guard<std::mutex> g(com().lock);
    auto& v = com().classes;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->clsid == clsid) {
            v.erase(it);
            return;
        }
}

} // namespace sim

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    sim::recordCall("CoInitializeEx");
    uint32_t injected = 0;
    if (sim::takeFailure("CoInitializeEx", &injected))
        return static_cast<HRESULT>(injected);
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (tlsInitCount > 0 && tlsModel != model)
        return RPC_E_CHANGED_MODE;
    tlsModel = model;
    return tlsInitCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize()
{
    if (tlsInitCount > 0)
        --tlsInitCount;
}

namespace {
HRESULT findFactory(REFCLSID rclsid, sim::ComFactory& factory)
{
    if (tlsInitCount == 0)
        return CO_E_NOTINITIALIZED;
    std::lock_guard<std::mutex> g(com().lock);
    for (auto& c : com().classes)
        if (c.clsid == rclsid) {
            factory = c.factory;
            return S_OK;
        }
    return REGDB_E_CLASSNOTREG;
}
} // namespace

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    sim::recordCall("CoCreateInstance");
    uint32_t injected = 0;
    if (sim::takeFailure("CoCreateInstance", &injected))
        return static_cast<HRESULT>(injected);
    sim::ComFactory factory;
    HRESULT hr = findFactory(rclsid, factory);
    if (FAILED(hr))
        return hr;
    return factory(pUnkOuter, riid, ppv);
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD, LPVOID, REFIID riid, LPVOID* ppv)
{
    // Classes of the simulated machine are made directly; none hands out a
    // class object.
    if (ppv != nullptr)
        *ppv = nullptr;
    sim::ComFactory factory;
    HRESULT hr = findFactory(rclsid, factory);
    return FAILED(hr) ? hr : CLASS_E_CLASSNOTAVAILABLE;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb)
{
    return std::malloc(cb == 0 ? 1 : cb);
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    return std::realloc(pv, cb == 0 ? 1 : cb);
}

void WINAPI CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < 39)
        return 0;
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid.Data1, rguid.Data2,
                  rguid.Data3, rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3], rguid.Data4[4],
                  rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    for (int i = 0; i < 39; ++i)
        lpsz[i] = static_cast<unsigned char>(text[i]);
    return 39;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (text == nullptr)
        return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, text, 39);
    *lplpsz = text;
    return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    return guidFromString(lpsz, pclsid, CO_E_CLASSSTRING);
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    return guidFromString(lpsz, lpiid, E_INVALIDARG);
}
