// The simulated TESSARIL interface as a user's Windows shows it: a WinMM
// mixer named "Corvane TESSARIL" (line-in source and speakers destination,
// each with VOLUME and MUTE), a capture and a render endpoint whose friendly
// names contain "Corvane TESSARIL", and a USB device interface with
// vid_4446&pid_0001 that opens for writing. Mixer and endpoints share one
// level and mute per direction. Also an unrelated onboard audio device.
#pragma once

#include "platform/winapi.h"

#include <string>

namespace sim {

extern const char* const kTessarilMixerName;         // "Corvane TESSARIL"
extern const char* const kTessarilCaptureEndpointId;
extern const char* const kTessarilRenderEndpointId;
extern const char* const kTessarilCaptureName;       // "Line In (Corvane TESSARIL)"
extern const char* const kTessarilRenderName;        // "Speakers (Corvane TESSARIL)"
extern const char* const kTessarilUsbPath;           // ...usb#vid_4446&pid_0001#...
extern const char* const kOtherRenderEndpointId;
extern const char* const kOtherCaptureEndpointId;

// Adds the interface to the machine, plugged in or not (once per reset).
void installTessaril(bool plugged = true);
// Adds an unrelated onboard audio device (mixer, two endpoints) and an
// unrelated USB device, listed before the interface.
void installOtherAudioDevice();

// Plugging: endpoints active, mixer and USB interface present. Unplugging:
// endpoints DEVICE_STATE_UNPLUGGED, mixer and USB interface gone.
void plugTessaril();
void unplugTessaril();
bool tessarilInstalled();
bool tessarilPlugged();

// Changes made by another program; they fire the endpoint notifications.
bool setTessarilLevel(bool isInput, float level);
bool setTessarilMute(bool isInput, bool mute);
float tessarilLevel(bool isInput);
bool tessarilMute(bool isInput);

// How the USB interface answers CreateFile: 0 opens; else the Win32 error
// (ERROR_SHARING_VIOLATION: in use, ERROR_ACCESS_DENIED ...).
void setTessarilUsbOpenError(DWORD error);

} // namespace sim
