// Describing the simulated machine from outside the program, and changing it
// while the program runs.
//
// The description file (named by the environment variable
// TESSARIL_SIM_MACHINE; without it the built-in default: Windows 7 or later,
// one plugged TESSARIL interface beside an onboard audio device) has one
// setting per line, "key = value", '#' starts a comment:
//   os = 0x4108                  operating-system type (0x4105, 0x4106, 0x4107, 0x4108, 0)
//   tessaril = plugged           plugged | unplugged | absent
//   tessaril.input.level = 0.75  0.0 .. 1.0
//   tessaril.output.level = 0.5
//   tessaril.input.mute = off    on | off
//   tessaril.output.mute = off
//   tessaril.usb = opens         opens | in-use | denied
//   other-audio = yes            yes | no: the unrelated onboard device
//   audio-devices = legacy-pci   more kernel-streaming audio devices by their
//                                catalogue names (sim/ks_devices.h), in order
//
// The control channel: a Unix socket in $XDG_RUNTIME_DIR (else /tmp) named
// tessaril-sim-<pid>.sock, or the path in TESSARIL_SIM_CONTROL, that takes
// one command line per connection and answers one line (see
// executeControlCommand); tools/simctl speaks it.
#pragma once

#include <string>

namespace sim {

struct MachineDescription {
    int operatingSystemType = 0x4108;
    enum class Tessaril { plugged, unplugged, absent } tessaril = Tessaril::plugged;
    float inputLevel = 0.75f;
    float outputLevel = 0.5f;
    bool inputMute = false;
    bool outputMute = false;
    unsigned long usbOpenError = 0;   // 0 opens, else the Win32 error
    bool otherAudio = true;
    std::string audioDevices;   // catalogue names of sim/ks_devices.h
};

// Parses a description; on a fault *error names the line and nothing is
// returned half-read (the result is only written on success).
bool parseMachineDescription(const std::string& text, MachineDescription* out, std::string* error);
// Resets the machine and builds it as described.
void applyMachineDescription(const MachineDescription& description);
// Resets the machine and builds it from TESSARIL_SIM_MACHINE's file, or the
// default. A file that cannot be read or parsed gives the default machine,
// false and the reason.
bool loadMachineFromEnvironment(std::string* error = nullptr);

// Runs one control command and returns the answer line:
//   status                         -> "ok plugged=1 input=0.750 input-mute=0 output=0.500 output-mute=0 os=0x4108"
//   plug | unplug
//   level in|out <0.0..1.0>        as another program would set it
//   mute in|out on|off
//   usb opens|in-use|denied
//   fail <FunctionName> [code [skip]]   the next call of the function fails
// Anything else answers "error: ...".
std::string executeControlCommand(const std::string& line);

// The control channel's socket path for this process.
std::string controlSocketPath();
// Starts (once) the thread that serves the control channel; false when the
// socket cannot be made (the reason in *error).
bool startControlChannel(std::string* error = nullptr);
void stopControlChannel();

} // namespace sim
