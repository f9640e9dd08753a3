// Core Audio endpoint objects over the simulated machine's endpoints
// (sim/coreaudio.h).
#include "platform/winapi.h"
#include "sim/coreaudio.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/objects.h"
#include "sim/endpoint_model.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

namespace sim {
namespace {

using namespace detail;

std::atomic<long> liveObjects{0};

bool failed(const char* name, HRESULT* hr)
{
    uint32_t code = 0;
    recordCall(name);
    if (!takeFailure(name, &code)) return false;
    *hr = static_cast<HRESULT>(code);
    return true;
}

LPWSTR taskString(const std::string& utf8)
{
    std::u16string w = toUtf16(utf8);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
    if (out != nullptr) std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return out;
}

// COM objects ------------------------------------------------------------------
template <typename Interface>
class Object : public Interface {
public:
    Object() { ++liveObjects; }
    virtual ~Object() { --liveObjects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        long left = --refs_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

private:
    std::atomic<long> refs_{1};
};

class PropertyStore : public Object<IPropertyStore> {
public:
    explicit PropertyStore(std::string id) : id_(std::move(id)) {}

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override
    {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override
    {
        if (key == nullptr) return E_POINTER;
        if (index != 0) return E_INVALIDARG;
        *key = PKEY_Device_FriendlyName;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override
    {
        HRESULT hr = S_OK;
        if (failed("IPropertyStore::GetValue", &hr)) return hr;
        if (pv == nullptr) return E_POINTER;
        PropVariantInit(pv);
        if (key.fmtid != PKEY_Device_FriendlyName.fmtid
            || (key.pid != PKEY_Device_FriendlyName.pid && key.pid != PKEY_Device_DeviceDesc.pid))
            return S_OK;   // VT_EMPTY, as for any property the store lacks
        std::string name;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            EndpointDef* e = findLocked(id_);
            if (e == nullptr) return E_NOTFOUND;
            name = e->friendlyName;
        }
        pv->pwszVal = taskString(name);
        if (pv->pwszVal == nullptr) return E_OUTOFMEMORY;
        pv->vt = VT_LPWSTR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_ACCESSDENIED; }

private:
    std::string id_;
};

class EndpointVolume : public Object<IAudioEndpointVolume> {
public:
    explicit EndpointVolume(std::string id) : id_(std::move(id)) {}
    ~EndpointVolume() override
    {
        // A volume object that goes away takes its registrations with it.
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            auto& vc = endpoints().volumeCallbacks;
            vc.erase(std::remove_if(vc.begin(), vc.end(),
                                    [this](const VolumeRegistration& r) { return r.owner == this; }),
                     vc.end());
        }
        waitForDelivery();
    }

    HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override
    {
        HRESULT hr = S_OK;
        if (failed("IAudioEndpointVolume::RegisterControlChangeNotify", &hr)) return hr;
        if (cb == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> g(endpoints().lock);
        endpoints().volumeCallbacks.push_back({this, id_, cb});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* cb) override
    {
        HRESULT hr = S_OK;
        if (failed("IAudioEndpointVolume::UnregisterControlChangeNotify", &hr)) return hr;
        if (cb == nullptr) return E_POINTER;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            auto& vc = endpoints().volumeCallbacks;
            auto it = std::find_if(vc.begin(), vc.end(), [&](const VolumeRegistration& r) {
                return r.owner == this && r.callback == cb;
            });
            if (it != vc.end()) {
                vc.erase(it);
                found = true;
            }
        }
        waitForDelivery();
        return found ? S_OK : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* n) override
    {
        if (n == nullptr) return E_POINTER;
        *n = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level, LPCGUID context) override
    {
        HRESULT hr = S_OK;
        if (failed("IAudioEndpointVolume::SetMasterVolumeLevelScalar", &hr)) return hr;
        if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
        return change(context, [level](EndpointDef& e) { e.level = level; });
    }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) override
    {
        HRESULT hr = S_OK;
        if (failed("IAudioEndpointVolume::GetMasterVolumeLevelScalar", &hr)) return hr;
        if (level == nullptr) return E_POINTER;
        return read([level](const EndpointDef& e) { *level = e.level; });
    }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, float, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID context) override
    {
        HRESULT hr = S_OK;
        if (failed("IAudioEndpointVolume::SetMute", &hr)) return hr;
        return change(context, [mute](EndpointDef& e) { e.mute = mute != FALSE; });
    }
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override
    {
        HRESULT hr = S_OK;
        if (failed("IAudioEndpointVolume::GetMute", &hr)) return hr;
        if (mute == nullptr) return E_POINTER;
        return read([mute](const EndpointDef& e) { *mute = e.mute ? TRUE : FALSE; });
    }
    HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT*, UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) override
    {
        if (mask == nullptr) return E_POINTER;
        *mask = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolumeRange(float* mn, float* mx, float* inc) override
    {
        if (mn == nullptr || mx == nullptr || inc == nullptr) return E_POINTER;
        *mn = -65.25f;
        *mx = 0.0f;
        *inc = 0.03125f;
        return S_OK;
    }

private:
    // An endpoint that is gone or no longer active invalidates its interfaces.
    template <typename F> HRESULT read(F f)
    {
        std::lock_guard<std::mutex> g(endpoints().lock);
        EndpointDef* e = findLocked(id_);
        if (e == nullptr || e->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
        f(*e);
        return S_OK;
    }
    template <typename F> HRESULT change(LPCGUID context, F f)
    {
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            EndpointDef* e = findLocked(id_);
            if (e == nullptr || e->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
            f(*e);
        }
        notifyVolume(id_, context ? *context : GUID{});
        return S_OK;
    }

    std::string id_;
};

class Device : public Object<IMMDevice> {
public:
    explicit Device(std::string id) : id_(std::move(id)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDevice::Activate", &hr)) return hr;
        if (out == nullptr) return E_POINTER;
        if (iid != IID_IAudioEndpointVolume) return E_NOINTERFACE;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            EndpointDef* e = findLocked(id_);
            if (e == nullptr || e->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *out = static_cast<IAudioEndpointVolume*>(new EndpointVolume(id_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDevice::OpenPropertyStore", &hr)) return hr;
        if (out == nullptr) return E_POINTER;
        if (access != STGM_READ) return E_ACCESSDENIED;
        *out = new PropertyStore(id_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDevice::GetId", &hr)) return hr;
        if (out == nullptr) return E_POINTER;
        *out = taskString(id_);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override
    {
        if (state == nullptr) return E_POINTER;
        return endpointState(id_, state) ? S_OK : E_NOTFOUND;
    }

private:
    std::string id_;
};

class Collection : public Object<IMMDeviceCollection> {
public:
    explicit Collection(std::vector<std::string> ids) : ids_(std::move(ids)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override
    {
        HRESULT hr = S_OK;
        if (failed("IMMDeviceCollection::GetCount", &hr)) return hr;
        if (count == nullptr) return E_POINTER;
        *count = static_cast<UINT>(ids_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDeviceCollection::Item", &hr)) return hr;
        if (out == nullptr) return E_POINTER;
        if (index >= ids_.size()) return E_INVALIDARG;
        *out = new Device(ids_[index]);
        return S_OK;
    }

private:
    std::vector<std::string> ids_;
};

class Enumerator : public Object<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDeviceEnumerator::EnumAudioEndpoints", &hr)) return hr;
        if (out == nullptr) return E_POINTER;
        if (flow < eRender || flow > eAll || (mask & ~static_cast<DWORD>(DEVICE_STATEMASK_ALL)) != 0)
            return E_INVALIDARG;
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            for (auto& e : endpoints().list)
                if ((flow == eAll || e.flow == flow) && (e.state & mask) != 0) ids.push_back(e.id);
        }
        *out = new Collection(std::move(ids));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDeviceEnumerator::GetDefaultAudioEndpoint", &hr)) return hr;
        if (out == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> g(endpoints().lock);
        for (auto& e : endpoints().list)
            if (e.flow == flow && e.state == DEVICE_STATE_ACTIVE) {
                *out = new Device(e.id);
                return S_OK;
            }
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override
    {
        HRESULT hr = S_OK;
        if (out != nullptr) *out = nullptr;
        if (failed("IMMDeviceEnumerator::GetDevice", &hr)) return hr;
        if (out == nullptr || id == nullptr) return E_POINTER;
        std::string wanted = toUtf8(id);
        std::lock_guard<std::mutex> g(endpoints().lock);
        if (findLocked(wanted) == nullptr) return E_NOTFOUND;
        *out = new Device(wanted);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        HRESULT hr = S_OK;
        if (failed("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", &hr)) return hr;
        if (client == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> g(endpoints().lock);
        endpoints().clients.push_back(client);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        HRESULT hr = S_OK;
        if (failed("IMMDeviceEnumerator::UnregisterEndpointNotificationCallback", &hr)) return hr;
        if (client == nullptr) return E_POINTER;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            auto& cl = endpoints().clients;
            auto it = std::find(cl.begin(), cl.end(), client);
            if (it != cl.end()) {
                cl.erase(it);
                found = true;
            }
        }
        waitForDelivery();
        return found ? S_OK : E_NOTFOUND;
    }
};

} // namespace

size_t liveCoreAudioObjects() { return static_cast<size_t>(liveObjects.load()); }

HRESULT createDeviceEnumerator(REFIID iid, void** out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto* e = new Enumerator;
    HRESULT hr = e->QueryInterface(iid, out);
    e->Release();
    return hr;
}

namespace {
// The device enumerator is part of the system: its class is there from the
// start and after every reset.
void registerEnumeratorClass()
{
    registerComClass(CLSID_MMDeviceEnumerator, [](IUnknown* outer, const GUID& iid, void** out) -> int32_t {
        if (out != nullptr) *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return createDeviceEnumerator(iid, out);
    });
}
const bool enumeratorClassRegistered = (registerEnumeratorClass(), addAfterResetHook(registerEnumeratorClass));
} // namespace

} // namespace sim

HRESULT WINAPI PropVariantClear(PROPVARIANT* pv)
{
    if (pv == nullptr) return S_OK;
    switch (pv->vt) {
    case VT_EMPTY: case VT_NULL: case VT_I4: case VT_BOOL: case VT_UI4:
        break;
    case VT_LPWSTR:
        CoTaskMemFree(pv->pwszVal);
        break;
    case VT_LPSTR:
        CoTaskMemFree(pv->pszVal);
        break;
    case VT_CLSID:
        CoTaskMemFree(pv->puuid);
        break;
    default:
        return E_INVALIDARG;   // DISP_E_BADVARTYPE on Windows; nothing else is made here
    }
    PropVariantInit(pv);
    return S_OK;
}
