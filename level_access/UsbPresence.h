// Whether a USB device is on the bus: the vendor and product ids of the
// present USB device interfaces that open for writing.
#pragma once

#include <juce_core/juce_core.h>

// One entry per present USB device interface that opens for writing, in the
// platform's order: "0x" + the four characters after "vid_" + ":0x" + the
// four after "pid_" in the interface path, in the path's own letter case.
juce::StringArray scanUsbDevices();

// True when an entry of a fresh scan contains "0x<vendor>:0x<product>",
// ignoring letter case; "0x" is put before an id that does not start with it.
bool isUsbDevicePresent(juce::String vendorId, juce::String productId);
