// The simulated machine's audio endpoints and its notification thread, as
// the stand-in's Core Audio objects see them (internal to the platform
// library).
#pragma once
#include "platform/winapi.h"
#include "sim/coreaudio.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim::detail {

// The machine's endpoints ----------------------------------------------------
struct VolumeRegistration {
    const void* owner;                     // the IAudioEndpointVolume object
    std::string endpointId;
    IAudioEndpointVolumeCallback* callback;
};

struct Endpoints {
    std::mutex lock;
    std::vector<EndpointDef> list;
    std::vector<VolumeRegistration> volumeCallbacks;
    std::vector<IMMNotificationClient*> clients;
};

Endpoints& endpoints();

// Under endpoints().lock.
EndpointDef* findLocked(const std::string& id);

// Waits out a delivery in progress (not from the notification thread itself).
void waitForDelivery();
// Queue a call to every registered client / volume callback of an endpoint
// on the notification thread.
void notifyClients(std::function<void(IMMNotificationClient*)> call);
void notifyVolume(const std::string& id, GUID context);

} // namespace sim::detail
