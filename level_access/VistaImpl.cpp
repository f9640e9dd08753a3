/*
 * Reaches the level and mute of the matching audio endpoint through Core Audio, and listens for
 * volume changes and arriving devices. An availability check searches the endpoints and caches one
 * volume interface per direction; later reads and writes use that cache and fail while it is
 * empty. Notifications come in on system threads, so they do little there: a volume change is
 * posted as a change message, and an arriving device's id is queued under a lock for
 * handleAsyncUpdate to examine on the message thread.
 */
#include "level_access/VistaImpl.h"

#include "framework_adaptations/wide_text.h"

#include <cstring>

namespace volume {

namespace {

// PKEY_Device_FriendlyName, spelled out so that no property-key library is needed.
const PROPERTYKEY friendlyNameKey = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// Clearing the pointer lets cleanup code call this on each path, whether the object was never
// obtained, was already released or was handed on.
template <typename T> void releaseAndClear(T*& object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

HRESULT createEnumerator(IMMDeviceEnumerator** enumerator)
{
    *enumerator = nullptr;
    // COM must already be initialised on the calling thread, otherwise this returns a failure.
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            reinterpret_cast<void**>(enumerator));
}

} // namespace

void friendlyNameToText(LPCWSTR friendlyName, char (&buffer)[1024])
{
    // copyToUTF8 writes at most the buffer's size, terminator included, and
    // never cuts a character in two.
    tessaril::stringFromWide(friendlyName).copyToUTF8(buffer, sizeof(buffer));
}

VistaImpl::VistaImpl(Traverser* traverser, const juce::String& name)
    : owner(traverser),
      inputVolume(nullptr),
      outputVolume(nullptr),
      deviceName(name),
      notificationEnumerator(nullptr)
{
    // If no enumerator can be made, the object still serves levels but hears of no arriving
    // devices.
    if (SUCCEEDED(createEnumerator(&notificationEnumerator)))
        notificationEnumerator->RegisterEndpointNotificationCallback(this);
}

VistaImpl::~VistaImpl()
{
    // No notification may reach this object once its members go: every
    // callback is unregistered first.
    dropVolume(inputVolume);
    dropVolume(outputVolume);
    if (notificationEnumerator != nullptr) {
        notificationEnumerator->UnregisterEndpointNotificationCallback(this);
        releaseAndClear(notificationEnumerator);
    }
    // This comes last because a notification could still trigger an update until the unregistering
    // above.
    cancelPendingUpdate();
}

// Unregisters before releasing, as the interface is needed for both. The reference parameter lets
// the cached member itself become null, which marks the direction as unavailable.
void VistaImpl::dropVolume(IAudioEndpointVolume*& volume)
{
    if (volume != nullptr) {
        volume->UnregisterControlChangeNotify(this);
        releaseAndClear(volume);
    }
}

bool VistaImpl::isAvailable(bool isInput)
{
    // The negative level makes accessEndpoint read, so the check does not alter the endpoint.
    float level = -1.0f;
    bool mute = false;
    return accessEndpoint(&level, &mute, isInput, true);
}

// The level must not be negative, since accessEndpoint would then read instead of write. Without
// an earlier successful isAvailable for the direction there is no cached interface, and the result
// is false.
bool VistaImpl::setLevel(float level, bool mute, bool isInput)
{
    return accessEndpoint(&level, &mute, isInput, false);
}

float VistaImpl::getLevel(bool* mute, bool isInput)
{
    float level = -1.0f;
    bool scratch = false;
    // accessEndpoint dereferences the pointer, so a caller that does not want the mute state gets
    // a local one.
    if (mute == nullptr)
        mute = &scratch;
    if (!accessEndpoint(&level, mute, isInput, false))
        return 0.0f;
    return level;
}

bool VistaImpl::matchesDeviceName(LPCWSTR friendlyName) const
{
    char text[1024];
    friendlyNameToText(friendlyName, text);
    // The comparison is case-sensitive and works on UTF-8 bytes. An empty device name matches
    // every endpoint, as strstr finds the empty text anywhere.
    return std::strstr(text, deviceName.toRawUTF8()) != nullptr;
}

bool VistaImpl::accessEndpoint(float* level, bool* mute, bool isInput, bool rescan)
{
    IAudioEndpointVolume*& cached = isInput ? inputVolume : outputVolume;

    if (rescan) {
        // The old interface goes before the search, so a failed or fruitless search leaves the
        // direction unavailable rather than tied to an earlier endpoint.
        dropVolume(cached);

        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDeviceCollection* collection = nullptr;
        UINT count = 0;
        HRESULT hr = createEnumerator(&enumerator);
        if (SUCCEEDED(hr))
            hr = enumerator->EnumAudioEndpoints(isInput ? eCapture : eRender, DEVICE_STATE_ACTIVE, &collection);
        if (SUCCEEDED(hr))
            hr = collection->GetCount(&count);

        bool failed = FAILED(hr);
        if (!failed && count == 0)
            juce::Logger::outputDebugString("No endpoints found.\n");

        // Ends at the first match or the first failure. Finding no match is not a failure: the
        // cache stays null and the final return reports false.
        for (UINT index = 0; !failed && cached == nullptr && index < count; ++index) {
            IMMDevice* device = nullptr;
            LPWSTR id = nullptr;
            IPropertyStore* properties = nullptr;
            IAudioEndpointVolume* volume = nullptr;
            PROPVARIANT name;
            PropVariantInit(&name);

            hr = collection->Item(index, &device);
            if (SUCCEEDED(hr))
                hr = device->GetId(&id);
            if (SUCCEEDED(hr))
                hr = device->OpenPropertyStore(STGM_READ, &properties);
            if (SUCCEEDED(hr))
                hr = properties->GetValue(friendlyNameKey, &name);

            // A failure on one endpoint ends the whole search; later endpoints are not examined.
            if (FAILED(hr)) {
                failed = true;
            } else if (matchesDeviceName(name.vt == VT_LPWSTR ? name.pwszVal : nullptr)) {
                hr = device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_INPROC_SERVER, nullptr,
                                      reinterpret_cast<void**>(&volume));
                releaseAndClear(device);
                if (SUCCEEDED(hr))
                    hr = volume->RegisterControlChangeNotify(this);
                // An interface enters the cache only once its callback is registered, so
                // dropVolume can unregister whatever it finds there.
                if (SUCCEEDED(hr)) {
                    cached = volume;   // the first match in collection order
                    volume = nullptr;
                } else {
                    failed = true;
                }
            }

            // Still set only when activation succeeded but registration failed; after a match the
            // cache owns the reference.
            releaseAndClear(volume);
            if (id != nullptr)
                CoTaskMemFree(id);
            // This frees the friendly name's text, so it must follow the comparison above.
            PropVariantClear(&name);
            releaseAndClear(properties);
            releaseAndClear(device);
        }

        releaseAndClear(enumerator);
        releaseAndClear(collection);

        if (failed) {
            juce::Logger::outputDebugString("Error!\n");
            return false;
        }
    }

    BOOL muteState = *mute ? TRUE : FALSE;
    if (cached != nullptr) {
        HRESULT hr;
        // The sign selects the operation: -1.0 reads, while 0.0 is a real level and is written.
        if (*level < 0.0f) {
            hr = cached->GetMasterVolumeLevelScalar(level);
            if (SUCCEEDED(hr))
                hr = cached->GetMute(&muteState);
        } else {
            hr = cached->SetMasterVolumeLevelScalar(*level, nullptr);
            if (SUCCEEDED(hr))
                hr = cached->SetMute(muteState, nullptr);
        }
        // Dropping the interface makes further reads and writes fail until the next isAvailable
        // searches again, for example after the device was unplugged.
        if (FAILED(hr))
            dropVolume(cached);
    }
    *mute = muteState == TRUE;
    return cached != nullptr;
}

void VistaImpl::handleAsyncUpdate()
{
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(createEnumerator(&enumerator)))
        return;   // the ids stay queued for the next update

    for (;;) {
        juce::String id;
        {
            // The lock covers only taking one id, so notification threads can queue more while COM
            // calls and listeners run; ids added meanwhile are handled in this same loop.
            const juce::ScopedLock sl(pendingLock);
            if (pendingDeviceIds.isEmpty())
                break;
            id = pendingDeviceIds[0];
            pendingDeviceIds.remove(0);
        }

        IMMDevice* device = nullptr;
        IPropertyStore* properties = nullptr;
        PROPVARIANT name;
        PropVariantInit(&name);
        HRESULT hr = enumerator->GetDevice(reinterpret_cast<LPCWSTR>(id.toUTF16().getAddress()), &device);
        if (SUCCEEDED(hr))
            hr = device->OpenPropertyStore(STGM_READ, &properties);
        if (SUCCEEDED(hr))
            hr = properties->GetValue(friendlyNameKey, &name);
        // The id has already left the queue, so an endpoint that cannot be read or does not match
        // is skipped for good.
        if (SUCCEEDED(hr) && matchesDeviceName(name.vt == VT_LPWSTR ? name.pwszVal : nullptr)) {
            // The size is read again on each pass because a listener may change the array during
            // its call.
            for (int i = 0; i < owner->deviceListeners.size(); ++i)
                if (auto* listener = owner->deviceListeners[i])
                    listener->changeListenerCallback(owner);
        }
        PropVariantClear(&name);
        releaseAndClear(properties);
        releaseAndClear(device);
    }

    releaseAndClear(enumerator);
}

void VistaImpl::enqueue(LPCWSTR deviceId)
{
    {
        const juce::ScopedLock sl(pendingLock);
        // The text is copied because the caller's string need not outlive the notification.
        // Duplicates are kept, and each is examined.
        pendingDeviceIds.add(tessaril::stringFromWide(deviceId));
    }
    triggerAsyncUpdate();
}

HRESULT STDMETHODCALLTYPE VistaImpl::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    // Both callback bases derive from IUnknown, so one is picked for that request; using the same
    // one each time keeps the COM identity constant.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAudioEndpointVolumeCallback)) {
        *object = static_cast<IAudioEndpointVolumeCallback*>(this);
        return S_OK;
    }
    if (iid == __uuidof(IMMNotificationClient)) {
        *object = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE VistaImpl::AddRef()
{
    // With no count kept, a Release from the audio system cannot delete the object.
    return 0;
}

ULONG STDMETHODCALLTYPE VistaImpl::Release()
{
    return 0;
}

HRESULT STDMETHODCALLTYPE VistaImpl::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA)
{
    // sendChangeMessage only posts, so the listeners do not run on the notification thread.
    owner->sendChangeMessage();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VistaImpl::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState)
{
    // Other states, such as unplugged or disabled, queue nothing.
    if (newState == DEVICE_STATE_ACTIVE)
        enqueue(deviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VistaImpl::OnDeviceAdded(LPCWSTR deviceId)
{
    enqueue(deviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VistaImpl::OnDeviceRemoved(LPCWSTR)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VistaImpl::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VistaImpl::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY)
{
    return S_OK;
}

} // namespace volume
