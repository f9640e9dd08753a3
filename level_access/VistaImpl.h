// The Core Audio endpoint back-end: per direction it keeps the volume
// interface of the active endpoint whose friendly name contains the device
// name, found again by every availability check. Volume notifications from
// any program become the traverser's change messages; arriving endpoints are
// queued and examined on the message thread.
#pragma once

#include "level_access/Traverser.h"
#include "platform/winapi.h"

namespace volume {

struct VistaImpl : Traverser::Impl,
                   IAudioEndpointVolumeCallback,
                   IMMNotificationClient,
                   juce::AsyncUpdater {
    VistaImpl(Traverser* owner, const juce::String& deviceName);
    ~VistaImpl() override;

    // Traverser::Impl
    bool isAvailable(bool isInput) override;
    bool setLevel(float level, bool mute, bool isInput) override;
    float getLevel(bool* mute, bool isInput) override;

    // IUnknown: the object is owned by its traverser, not reference counted.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IAudioEndpointVolumeCallback (a notification thread)
    HRESULT STDMETHODCALLTYPE OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA data) override;

    // IMMNotificationClient (notification threads)
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

    // juce::AsyncUpdater (message thread): examines the queued endpoint ids.
    void handleAsyncUpdate() override;

    // Searches the direction's endpoint when rescan is true, then reads
    // (level < 0) or writes (level >= 0) through the cached interface.
    bool accessEndpoint(float* level, bool* mute, bool isInput, bool rescan);

    // Whether an endpoint friendly name contains the device name.
    bool matchesDeviceName(LPCWSTR friendlyName) const;

    Traverser* owner;
    IAudioEndpointVolume* inputVolume;
    IAudioEndpointVolume* outputVolume;
    juce::StringArray pendingDeviceIds;   // first in, first out
    juce::String deviceName;
    juce::CriticalSection pendingLock;    // guards pendingDeviceIds
    // The enumerator through which the notification client is registered;
    // the destructor unregisters through it and releases it.
    IMMDeviceEnumerator* notificationEnumerator;

private:
    void enqueue(LPCWSTR deviceId);
    void dropVolume(IAudioEndpointVolume*& volume);

    JUCE_DECLARE_NON_COPYABLE(VistaImpl)
};

// An endpoint friendly name as 8-bit text (UTF-8), cut to fit a buffer of
// 1024 bytes with its terminator. A null name gives the empty text.
void friendlyNameToText(LPCWSTR friendlyName, char (&buffer)[1024]);

} // namespace volume
