// Kernel-streaming audio devices of the simulated machine: devices with
// their SetupAPI registry properties, KSCATEGORY_AUDIO filter interfaces
// (with RENDER / CAPTURE / REALTIME aliases and a "FriendlyName"), the
// filters' pin and topology properties, and pin creation through
// KsCreatePin with a per-pin format acceptor.
//
// A device is described by a KsDeviceDef and plugged with addKsDevice; the
// catalogue holds the devices a real machine has, by name, so a machine
// description can list them ("tessaril", "pardolin", "hda-codec", ...).
#pragma once

#include "platform/winapi.h"
#include "sim/ks_streaming.h"
#include "sim/objects.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// One audio data range a pin announces (KSDATARANGE_AUDIO).
struct KsAudioRange {
    ULONG maxChannels = 2;        // 0xFFFFFFFF: "any"
    ULONG minBits = 16;
    ULONG maxBits = 16;
    ULONG minRate = 44100;
    ULONG maxRate = 48000;
    GUID majorFormat = KSDATAFORMAT_TYPE_AUDIO;
    GUID subFormat = KSDATAFORMAT_SUBTYPE_PCM;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
};

// What KsCreatePin accepts on a pin. Empty lists take what the pin's ranges
// allow.
struct KsFormatAcceptor {
    bool extensible = true;                // WAVE_FORMAT_EXTENSIBLE
    bool pcm = true;                       // WAVE_FORMAT_PCM
    std::vector<unsigned> channels;        // channel counts
    std::vector<unsigned> rates;           // sample rates
    std::vector<unsigned> containers;      // wBitsPerSample: 16, 24, 32
    std::vector<DWORD> channelMasks;       // extensible dwChannelMask values
    bool sampleSizeRequired = false;       // only SampleSize == nBlockAlign
};

struct KsPinDef {
    std::string name;
    ULONG dataflow = KSPIN_DATAFLOW_IN;            // IN: render, OUT: capture
    ULONG communication = KSPIN_COMMUNICATION_SINK;
    std::vector<ULONG> interfaces = {KSINTERFACE_STANDARD_STREAMING};   // of KSINTERFACESETID_Standard
    std::vector<ULONG> mediums = {KSMEDIUM_TYPE_ANYINSTANCE};           // of KSMEDIUMSETID_Standard
    std::vector<KsAudioRange> ranges;
    std::vector<uint8_t> rawRanges;        // not empty: DATARANGES answers these bytes as they are
    ULONG possibleInstances = 1;
    ULONG currentInstances = 0;            // instances other programs hold
    bool globalInstances = true;           // answers GLOBALCINSTANCES (else only CINSTANCES)
    // Data intersection: the driver's preferred format at a requested rate.
    bool intersection = true;
    std::vector<unsigned> intersectionRates;   // rates it finds a format at; empty: the ranges'
    ULONG intersectionSize = 104;          // bytes of the answer (KSDATAFORMAT + wave format)
    ULONG intersectionClaimedSize = 0;     // FormatSize the answer claims; 0: its real size
    unsigned intersectionZeroRateAnswers = 0;  // first answers carry nSamplesPerSec 0
    WORD intersectionBits = 0;             // nonzero: the answer's wBitsPerSample, whatever it is
    KsFormatAcceptor accepts;
    std::vector<ULONG> failingProperties;  // KSPROPSETID_Pin ids that fail on this pin
    KsStreamingDef streaming;             // what its instances answer while they stream
};

struct KsFilterDef {
    std::string reference = "global";      // interface reference string (path tail)
    std::string friendlyName;              // the interface key's "FriendlyName"
    bool render = true;                    // KSCATEGORY_RENDER alias
    bool capture = true;                   // KSCATEGORY_CAPTURE alias
    bool realtime = false;                 // KSCATEGORY_REALTIME alias (WaveRT)
    bool opens = true;                     // CreateFile on the path succeeds
    bool removed = false;                  // SPINT_REMOVED
    bool hasRegistryKey = true;            // SetupDiOpenDeviceInterfaceRegKey succeeds
    bool pendingRequests = false;          // property requests complete later, from another thread
    ULONG claimedPinTypes = 0;             // nonzero: KSPROPERTY_PIN_CTYPES answers this count
    std::vector<GUID> topologyNodes;       // KSPROPERTY_TOPOLOGY_NODES
    std::vector<KsPinDef> pins;
};

struct KsDeviceDef {
    std::string instanceId;                // "USB\VID_4446&PID_0001&MI_00\6&2A1B3C4D&0&0000"
    std::vector<std::string> hardwareIds;  // most specific first
    std::string friendlyName;              // empty: no SPDRP_FRIENDLYNAME
    std::string deviceDesc;
    std::string manufacturer;
    std::string service;
    std::string enumerator;
    std::string location;
    std::vector<KsFilterDef> filters;
    KsDeviceClockDef clock;
};

// Plugs a device; returns its DevInst. Interface paths are built from the
// instance id, KSCATEGORY_AUDIO and each filter's reference string.
DWORD addKsDevice(const KsDeviceDef& desc);
// Unplug / plug again (DIGCF_PRESENT no longer lists it; opens fail).
void setKsDevicePresent(DWORD devInst, bool present);
// The KSCATEGORY_AUDIO interface path of a filter of a plugged device.
std::string ksFilterPath(DWORD devInst, size_t filterIndex);
// Instances of a pin other programs hold (changes the instance counts).
void setKsPinCurrentInstances(DWORD devInst, size_t filterIndex, ULONG pinId, ULONG current);

// The catalogue. Names: "tessaril" (the TESSARIL USB interface), "pardolin"
// (the Lumbrel64 flavour's interface), "hda-codec" (a PCI HD-audio codec:
// an HDMI-only filter, then WaveRT render and capture filters), "legacy-pci"
// (a render pin that refuses extensible formats), "usb-headset-48k" (pins
// that run at 48000 only), "busy-usb" (a pin with no free instance),
// "virtual-cable" (a device that matches no hardware-id pattern).
std::vector<std::string> ksCatalogueNames();
KsDeviceDef ksCatalogueDevice(const std::string& name);   // empty desc for an unknown name
DWORD addKsCatalogueDevice(const std::string& name);      // 0 for an unknown name

// The machine description's list of catalogue devices: names separated by
// commas and/or blanks ("tessaril, hda-codec"). Plugs each in order and
// returns true; an unknown name plugs nothing, names it in *error and
// returns false.
bool addKsCatalogueDevices(const std::string& list, std::string* error = nullptr);
// Whether every name of such a list is in the catalogue.
bool ksCatalogueListValid(const std::string& list);

// The TESSARIL interface's audio function (catalogue "tessaril"), plugged and
// unplugged together with the rest of the simulated interface.
void installTessarilAudioFunction(bool plugged);
void setTessarilAudioFunctionPresent(bool present);

// Registry properties of any device (SetupDiGetDeviceRegistryPropertyA/W).
// REG_SZ texts; a REG_MULTI_SZ list for SPDRP_HARDWAREID.
void setDeviceRegistryProperty(DWORD devInst, DWORD property, const std::string& text);
void setDeviceRegistryPropertyList(DWORD devInst, DWORD property, const std::vector<std::string>& texts);

// Every KsCreatePin call, in order.
struct KsCreateAttempt {
    std::string filterPath;
    ULONG pinId = 0;
    DWORD access = 0;
    ULONG interfaceId = 0;
    ULONG formatSize = 0;
    ULONG sampleSize = 0;
    WORD formatTag = 0;
    WORD channels = 0;
    DWORD rate = 0;
    WORD containerBits = 0;
    WORD validBits = 0;         // extensible only
    DWORD channelMask = 0;      // extensible only
    DWORD result = 0;           // Win32 error, 0 = created
};
std::vector<KsCreateAttempt> ksCreateAttempts();
void clearKsCreateAttempts();
// Pin instances the driver holds open.
size_t ksOpenPinCount();

// Pin instances stream as sim/ks_streaming.h describes.

// Fault injection names: "IOCTL_KS_PROPERTY" fails the next property request
// on a filter (its code is the Win32 error), "KsCreatePin" the next pin
// creation (its code is the result).

} // namespace sim
