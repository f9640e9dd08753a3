// The simulated TESSARIL interface and an unrelated onboard audio device.
#include "platform/winapi.h"
#include "sim/coreaudio.h"
#include "sim/devices.h"
#include "sim/hooks.h"
#include "sim/mixer.h"
#include "sim/system.h"
#include "sim/tessaril.h"
#include "sim/ks_devices.h"

#include <cmath>
#include <mutex>

namespace sim {

const char* const kTessarilMixerName = "Corvane TESSARIL";
const char* const kTessarilCaptureEndpointId = "{0.0.1.00000000}.{4446a001-0001-4c7e-9a31-7e55a21c0001}";
const char* const kTessarilRenderEndpointId = "{0.0.0.00000000}.{4446a001-0001-4c7e-9a31-7e55a21c0002}";
const char* const kTessarilCaptureName = "Line In (Corvane TESSARIL)";
const char* const kTessarilRenderName = "Speakers (Corvane TESSARIL)";
const char* const kTessarilUsbPath =
    "\\\\?\\usb#vid_4446&pid_0001#tsl0001a7#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const char* const kOtherRenderEndpointId = "{0.0.0.00000000}.{0b3e5f10-7a2d-4e61-8c07-5d1f3a9e0001}";
const char* const kOtherCaptureEndpointId = "{0.0.1.00000000}.{0b3e5f10-7a2d-4e61-8c07-5d1f3a9e0002}";

namespace {

const GUID kUsbInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

struct TessarilState {
    std::recursive_mutex lock;
    bool installed = false;
    bool plugged = false;
    int mixerKey = 0;          // 0 while unplugged
    DWORD devInst = 0;
    DWORD usbOpenError = 0;
    int operatingSystemType = 0x4108;
};

TessarilState& state()
{
    static TessarilState s;
    return s;
}

const bool registered = addResetHook([] {
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.installed = false;
    s.plugged = false;
    s.mixerKey = 0;
    s.devInst = 0;
    s.usbOpenError = 0;
    s.operatingSystemType = 0x4108;
});

const char* endpointOf(bool isInput) { return isInput ? kTessarilCaptureEndpointId : kTessarilRenderEndpointId; }

// A mixer control whose value is the endpoint's level (VOLUME) or mute (MUTE).
MixerControlDef volumeControl(const char* endpoint)
{
    MixerControlDef c;
    c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    std::string id = endpoint;
    c.get = [id] {
        float level = 0.0f;
        endpointVolume(id, &level, nullptr);
        return static_cast<DWORD>(std::lround(static_cast<double>(level) * 65535.0));
    };
    c.set = [id](DWORD value) { setEndpointVolume(id, static_cast<float>(value / 65535.0)); };
    return c;
}

MixerControlDef muteControl(const char* endpoint)
{
    MixerControlDef c;
    c.type = MIXERCONTROL_CONTROLTYPE_MUTE;
    std::string id = endpoint;
    c.get = [id] {
        bool mute = false;
        endpointVolume(id, nullptr, &mute);
        return static_cast<DWORD>(mute ? 1 : 0);
    };
    c.set = [id](DWORD value) { setEndpointMute(id, value != 0); };
    return c;
}

int addTessarilMixer()
{
    MixerDef desc;
    desc.name = kTessarilMixerName;
    MixerLineDef speakers;
    speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.name = "Speakers";
    speakers.controls = {volumeControl(kTessarilRenderEndpointId), muteControl(kTessarilRenderEndpointId)};
    MixerLineDef lineIn;
    lineIn.componentType = MIXERLINE_COMPONENTTYPE_SRC_LINE;
    lineIn.name = "Line In";
    lineIn.controls = {volumeControl(kTessarilCaptureEndpointId), muteControl(kTessarilCaptureEndpointId)};
    desc.lines = {speakers, lineIn};
    return addMixer(desc);
}

} // namespace

int operatingSystemType()
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    return state().operatingSystemType;
}

void setOperatingSystemType(int code)
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    state().operatingSystemType = code;
}

void installTessaril(bool plugged)
{
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.installed) return;
    s.installed = true;
    s.plugged = plugged;

    EndpointDef capture;
    capture.id = kTessarilCaptureEndpointId;
    capture.friendlyName = kTessarilCaptureName;
    capture.flow = eCapture;
    capture.state = plugged ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED;
    capture.level = 0.75f;
    addEndpoint(capture);
    EndpointDef render;
    render.id = kTessarilRenderEndpointId;
    render.friendlyName = kTessarilRenderName;
    render.flow = eRender;
    render.state = capture.state;
    render.level = 0.5f;
    addEndpoint(render);

    s.devInst = addDevice("USB\\VID_4446&PID_0001\\TSL0001A7", kUsbSetupClass, plugged);
    addDeviceInterface(s.devInst, kUsbInterfaceClass, kTessarilUsbPath,
                       [](DWORD access, DWORD& error) -> std::shared_ptr<FileObject> {
                           DWORD refused = 0;
                           {
                               std::lock_guard<std::recursive_mutex> lock(state().lock);
                               refused = state().usbOpenError;
                           }
                           if (refused != 0) {
                               error = refused;
                               return nullptr;
                           }
                           return makePlainDeviceFile();
                       });
    if (plugged) s.mixerKey = addTessarilMixer();
    installTessarilAudioFunction(plugged);
}

void installOtherAudioDevice()
{
    MixerDef desc;
    desc.name = "Onboard HD Audio";
    MixerLineDef speakers;
    speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.name = "Speakers";
    speakers.controls = {{MIXERCONTROL_CONTROLTYPE_VOLUME, 40000, {}, {}}, {MIXERCONTROL_CONTROLTYPE_MUTE, 0, {}, {}}};
    MixerLineDef mic;
    mic.componentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
    mic.name = "Microphone";
    mic.controls = speakers.controls;
    desc.lines = {speakers, mic};
    addMixer(desc);

    EndpointDef render;
    render.id = kOtherRenderEndpointId;
    render.friendlyName = "Speakers (Onboard HD Audio)";
    render.flow = eRender;
    render.level = 0.6f;
    addEndpoint(render);
    EndpointDef capture;
    capture.id = kOtherCaptureEndpointId;
    capture.friendlyName = "Microphone (Onboard HD Audio)";
    capture.flow = eCapture;
    capture.level = 0.3f;
    addEndpoint(capture);

    DWORD hub = addDevice("USB\\VID_0E0F&PID_0003\\5&1C2D3E&0&1", kUsbSetupClass, true);
    addDeviceInterface(hub, kUsbInterfaceClass,
                       "\\\\?\\usb#vid_0e0f&pid_0003#5&1c2d3e&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                       [](DWORD, DWORD&) { return makePlainDeviceFile(); });
    addKsCatalogueDevice("hda-codec");   // its kernel-streaming audio filters
}

void plugTessaril()
{
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.installed) {
        installTessaril(true);
        return;
    }
    if (s.plugged) return;
    s.plugged = true;
    setDevicePresent(s.devInst, true);
    setTessarilAudioFunctionPresent(true);
    s.mixerKey = addTessarilMixer();
    setEndpointState(kTessarilCaptureEndpointId, DEVICE_STATE_ACTIVE);
    setEndpointState(kTessarilRenderEndpointId, DEVICE_STATE_ACTIVE);
}

void unplugTessaril()
{
    auto& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.installed || !s.plugged) return;
    s.plugged = false;
    setEndpointState(kTessarilCaptureEndpointId, DEVICE_STATE_UNPLUGGED);
    setEndpointState(kTessarilRenderEndpointId, DEVICE_STATE_UNPLUGGED);
    removeMixer(s.mixerKey);
    s.mixerKey = 0;
    setDevicePresent(s.devInst, false);
    setTessarilAudioFunctionPresent(false);
}

bool tessarilInstalled()
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    return state().installed;
}

bool tessarilPlugged()
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    return state().plugged;
}

bool setTessarilLevel(bool isInput, float level)
{
    return setEndpointVolume(endpointOf(isInput), level);
}

bool setTessarilMute(bool isInput, bool mute)
{
    return setEndpointMute(endpointOf(isInput), mute);
}

float tessarilLevel(bool isInput)
{
    float level = 0.0f;
    endpointVolume(endpointOf(isInput), &level, nullptr);
    return level;
}

bool tessarilMute(bool isInput)
{
    bool mute = false;
    endpointVolume(endpointOf(isInput), nullptr, &mute);
    return mute;
}

void setTessarilUsbOpenError(DWORD error)
{
    std::lock_guard<std::recursive_mutex> g(state().lock);
    state().usbOpenError = error;
}

} // namespace sim
