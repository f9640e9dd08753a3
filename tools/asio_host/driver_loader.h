// Finding and loading an ASIO driver as a host program does: the driver's
// class identifier from HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<name>, then
// CoCreateInstance. On Windows COM loads the registered module. On the Linux
// build the host first loads the driver's shared library itself, attaches
// it, lets it register on the simulated machine and offers its class
// factory (DllGetClassObject) to the simulated COM.
#pragma once

#include "host_interface/asio.h"
#include "host_logic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace asio_host {

// Prepares the process: COM, and on Linux the simulated machine and the
// driver module. False with the reason when the driver cannot be loaded.
bool prepareHost(const Options& options, std::string* error);
void finishHost();

std::vector<std::string> registeredDrivers();
std::string defaultDriverName();

// The driver object of the registered driver `name`, with one reference.
bool createDriver(const std::string& name, IASIO** driver, std::string* error);

// The driver module's DllCanUnloadNow: "ok" (S_OK), "busy" (S_FALSE),
// "unloaded" when the module is no longer loaded, "unknown" otherwise.
std::string moduleUnloadAnswer(const std::string& name);

// The simulated device's loopback cable (Linux build): the first render pin
// the driver streams to is played back into its first capture pin.
bool connectLoopback(uint32_t delayUs, std::string* error);
void disconnectLoopback();
bool loopbackAvailable();

// The manual clock (Linux build, --manual-clock): the simulated clock moves
// only when stepClock moves it, in lockstep with every thread made by
// CreateThread (sim/lockstep.h): it moves once each one waits, and stepClock
// returns once they wait again, so the driver has done all it does at that
// time before the clock moves on.
bool clockIsManual();
void stepClock(uint32_t milliseconds);

// Kernel-streaming pin instances the driver has made so far (Linux build;
// -1 elsewhere). Each restart of the stream makes its pins anew.
int64_t pinInstancesMade();
int64_t pinInstancesOpen();
// Frames the device played from the driver's first render pin, over all its
// instances (Linux build; -1 elsewhere).
int64_t renderedFrames();

} // namespace asio_host
