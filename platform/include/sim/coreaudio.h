// Core Audio endpoints of the simulated machine. Notifications (volume and
// mute changes, device arrival, state changes, removal) are delivered on the
// machine's notification thread, never on the thread that caused them, as
// Windows does. Fault names for injectFailure are "Interface::Method", e.g.
// "IMMDevice::Activate", "IAudioEndpointVolume::SetMute".
#pragma once

#include "platform/winapi.h"

#include <string>

namespace sim {

struct EndpointDef {
    std::string id;              // e.g. "{0.0.1.00000000}.{6c1f...}"
    std::string friendlyName;    // UTF-8
    EDataFlow flow = eRender;
    DWORD state = DEVICE_STATE_ACTIVE;
    float level = 1.0f;          // master volume scalar 0..1
    bool mute = false;
};

// Adding tells the notification clients OnDeviceAdded; removing OnDeviceRemoved.
void addEndpoint(const EndpointDef& desc);
void removeEndpoint(const std::string& id);
// OnDeviceStateChanged to the clients when the state changes.
void setEndpointState(const std::string& id, DWORD state);
void setEndpointFriendlyName(const std::string& id, const std::string& name);
// A change made "by another program": OnNotify to the endpoint's volume callbacks.
bool setEndpointVolume(const std::string& id, float level);
bool setEndpointMute(const std::string& id, bool mute);
bool endpointVolume(const std::string& id, float* level, bool* mute);
bool endpointState(const std::string& id, DWORD* state);

// Lifetimes, for leak checks: Core Audio objects alive now (enumerators,
// collections, devices, property stores, endpoint volumes), volume callbacks
// and notification clients registered now.
size_t liveCoreAudioObjects();
size_t volumeCallbackCount();
size_t notificationClientCount();

// Waits until every notification queued so far has been delivered (returns
// at once on the notification thread itself).
void flushNotifications();
// True on the simulated machine's notification thread.
bool onNotificationThread();

// The object behind CoCreateInstance(CLSID_MMDeviceEnumerator).
HRESULT createDeviceEnumerator(REFIID iid, void** out);

} // namespace sim
