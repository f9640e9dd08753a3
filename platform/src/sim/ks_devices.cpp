// Kernel-streaming audio devices of the simulated machine: filters that
// answer pin and topology properties, pins made by KsCreatePin, and the
// catalogue of devices.
#include "sim/ks_devices.h"

#include "sim/devices.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/clock_model.h"
#include "sim/ks_model.h"
#include "sim/ks_stream_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace sim {

// Simulates kernel-streaming audio devices, from a catalogue of descriptions to the answers of
// their filters. addKsDevice turns a description into a device instance, its interfaces and a
// state entry; opening an interface yields a filter object that names its state by device number
// and filter index and looks it up again for each request. Property requests are answered at once
// or, for filters set to pend, by a later clock event. ksConnectPin checks a requested format
// against the pin and counts the instance until the pin closes. The shared state sits under one
// recursive lock.
void ksRegisterDeviceProperties(const KsDeviceDef& desc, DWORD devInst);   // setupapi_properties.cpp
void ksClearInterfaceKeys();

namespace {

constexpr DWORD ErrorNoMatch = 1169;   // ERROR_NO_MATCH
constexpr DWORD StatusSuccess = 0;
constexpr DWORD StatusPending = 0x103;
constexpr DWORD StatusBufferOverflow = 0x80000005;
constexpr DWORD StatusUnsuccessful = 0xC0000001;
constexpr uint64_t kPendingUs = 5000;   // a pending filter request ends this much later

// One filter's live state. desc is a copy that setKsPinStreaming and setKsPinCurrentInstances
// change while the machine runs. held and zeroRateLeft run parallel to desc.pins, so code that has
// checked a pin id against desc.pins may index all three.
struct FilterState {
    KsFilterDef desc;
    std::string path;
    // Id of the KSCATEGORY_AUDIO interface alone. The render, capture and realtime ids are not
    // kept, so ksFilterOfInterface does not find a filter by them.
    int audioInterface = 0;
    std::vector<ULONG> held;          // pin instances the driver holds, per pin id
    // Real format reads per pin that still get a rate of 0; intersect counts it down.
    std::vector<unsigned> zeroRateLeft;
};

struct DeviceState {
    KsDeviceDef desc;
    // Follows the flag in the device table; setKsDevicePresent sets both. This one decides what
    // handles that are already open get.
    bool present = true;
    std::vector<FilterState> filters;
};

// The map keeps a DeviceState at a stable address while others are added, but references into it
// are used only under the lock, which is recursive so that a holder can enter functions that lock
// again.
struct KsMachine {
    std::recursive_mutex lock;
    std::map<DWORD, DeviceState> devices;
    std::vector<KsCreateAttempt> attempts;
    size_t openPins = 0;
};

KsMachine& machine()
{
    static KsMachine m;
    return m;
}

const bool registered = addResetHook([] {
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().devices.clear();
    machine().attempts.clear();
    machine().openPins = 0;
});

std::string guidText(const GUID& g)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}

// Builds the path in the form Windows uses for device interfaces: ROOT\MEDIA\0000 becomes
// \\?\root#media#0000#{category}, and a reference string such as wave is added after a further
// backslash. Backslashes in the instance id are replaced, as they would read as path separators.
std::string interfacePath(const std::string& instanceId, const GUID& category, const std::string& reference)
{
    std::string path = "\\\\?\\";
    for (char c : instanceId)
        path += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    path += "#" + guidText(category);
    if (!reference.empty())
        path += "\\" + reference;
    return path;
}

void signal(OVERLAPPED* ov, DWORD status, DWORD bytes)
{
    // Sets Internal/InternalHigh and the event (an hEvent with its low-order
    // bit set still names the event).
    completeOverlapped(ov, status, bytes);
}

// A request left pending: completed once, by the device or by CancelIo.
struct PendingRequest {
    // Tested and set under machine().lock by both cancelIo and the clock event, so whichever comes
    // first completes the request and the other leaves it alone.
    bool completed = false;
    OVERLAPPED* ov = nullptr;
};

// A property answer: the bytes of the value, or an error.
struct Answer {
    DWORD error = 0;
    std::vector<uint8_t> value;
};

template <typename T> void append(std::vector<uint8_t>& v, const T& item)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&item);
    v.insert(v.end(), p, p + sizeof(T));
}

// Puts the KSMULTIPLE_ITEM header in front of items already laid end to end. Its Size includes the
// header: two 24-byte identifiers give 8 + 48 = 56 with a count of 2, and an empty list still
// gives the 8-byte header.
std::vector<uint8_t> multipleItem(const std::vector<uint8_t>& items, ULONG count)
{
    std::vector<uint8_t> v;
    KSMULTIPLE_ITEM head{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + items.size()), count};
    append(v, head);
    v.insert(v.end(), items.begin(), items.end());
    return v;
}

std::vector<uint8_t> identifiers(const GUID& set, const std::vector<ULONG>& ids)
{
    std::vector<uint8_t> items;
    for (ULONG id : ids) {
        KSIDENTIFIER k{};
        k.Set = set;
        k.Id = id;
        k.Flags = 0;
        append(items, k);
    }
    return multipleItem(items, static_cast<ULONG>(ids.size()));
}

// Both ends count as inside. A pin with the ranges 44100..44100 and 48000..48000 takes those two
// rates and refuses 46000.
bool rateInRanges(const KsPinDef& pin, unsigned rate)
{
    for (auto& r : pin.ranges)
        if (rate >= r.minRate && rate <= r.maxRate)
            return true;
    return false;
}

// A range that announces 0xFFFFFFFF, meaning no channel limit, is treated as stereo here.
unsigned rangeChannels(const KsAudioRange& r) { return r.maxChannels == 0xFFFFFFFFu ? 2 : r.maxChannels; }

// Proposes one format for the range in the request. Channels and bits are the highest over the
// pin's audio ranges taken together, not per rate, cut down to what was asked. The caller has
// checked pinId. With 2 channels, 24 bits and 48000 Hz asked of a pin with 2-channel 24-bit
// ranges, it works out a 32-bit container, a block align of 32 / 8 * 2 = 8 and 384000 bytes per
// second.
Answer intersect(FilterState& f, ULONG pinId, const uint8_t* in, DWORD inSize, bool sizeQuery)
{
    Answer a;
    const KsPinDef& pin = f.desc.pins[pinId];
    // The request must carry the pin header, a KSMULTIPLE_ITEM and at least one audio range; only
    // the first range is read.
    if (!pin.intersection || inSize < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO)) {
        a.error = ErrorNoMatch;
        return a;
    }
    KSDATARANGE_AUDIO wanted;
    std::memcpy(&wanted, in + sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), sizeof wanted);
    unsigned rate = wanted.MinimumSampleFrequency;
    // A list of intersection rates, when given, replaces the ranges, so a pin can propose fewer or
    // other rates than it announces.
    bool rateOk = pin.intersectionRates.empty()
                      ? rateInRanges(pin, rate)
                      : std::find(pin.intersectionRates.begin(), pin.intersectionRates.end(), rate)
                            != pin.intersectionRates.end();
    unsigned channels = 0, bits = 0;
    for (auto& r : pin.ranges) {
        if (r.majorFormat != KSDATAFORMAT_TYPE_AUDIO)
            continue;
        channels = std::max(channels, rangeChannels(r));
        bits = std::max(bits, static_cast<unsigned>(r.maxBits));
    }
    channels = std::min(channels, static_cast<unsigned>(wanted.MaximumChannels));
    bits = std::min(bits, static_cast<unsigned>(wanted.MaximumBitsPerSample));
    if (!rateOk || channels == 0 || bits < 8) {
        a.error = ErrorNoMatch;
        return a;
    }
    // Valid bits above 16 sit in a 32-bit container: 24 valid bits use 32, and 8 to 16 use 16.
    unsigned container = bits <= 16 ? 16 : 32;
    struct {
        KSDATAFORMAT format;
        WAVEFORMATEXTENSIBLE wave;
    } answer{};
    // 64 bytes of KSDATAFORMAT plus 40 of WAVEFORMATEXTENSIBLE. The value's length or the pin's
    // claimed size replaces it below when the value has room for the header.
    answer.format.FormatSize = 104;
    answer.format.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    answer.format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    answer.format.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    answer.wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    answer.wave.Format.nChannels = static_cast<WORD>(channels);
    answer.wave.Format.nSamplesPerSec = rate;
    // intersectionBits changes only this field; block align and byte rate still follow the
    // computed container.
    answer.wave.Format.wBitsPerSample = pin.intersectionBits != 0 ? pin.intersectionBits : static_cast<WORD>(container);
    answer.wave.Format.nBlockAlign = static_cast<WORD>(container / 8 * channels);
    answer.wave.Format.nAvgBytesPerSec = rate * answer.wave.Format.nBlockAlign;
    answer.wave.Format.cbSize = 22;
    answer.wave.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    // One bit per channel from the lowest up: 2 channels give 3, 8 give 255. Shifting a 32-bit
    // value by 32 is undefined, hence the separate case.
    answer.wave.dwChannelMask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
    answer.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // Only a read that wants the data uses up one of the zero-rate answers; a size query leaves
    // the count alone.
    if (!sizeQuery && f.zeroRateLeft[pinId] > 0) {
        --f.zeroRateLeft[pinId];
        answer.wave.Format.nSamplesPerSec = 0;
    }
    // The pin sets how long the answer is. A size below 104 cuts the format short, a larger one is
    // padded with zeros, and at least 16 bytes are returned.
    a.value.resize(std::max<ULONG>(pin.intersectionSize, 16));
    std::memcpy(a.value.data(), &answer, std::min(a.value.size(), sizeof answer));
    // FormatSize is the first field, so the first 4 bytes are overwritten with the claimed size if
    // there is one, or else the true length.
    if (a.value.size() >= sizeof(KSDATAFORMAT)) {
        ULONG size = pin.intersectionClaimedSize != 0 ? pin.intersectionClaimedSize
                                                      : static_cast<ULONG>(a.value.size());
        std::memcpy(a.value.data(), &size, 4);
    }
    return a;
}

// Instances in use: those the description says others hold plus those opened through ksConnectPin.
// With currentInstances at 1 and one pin open the result is 2.
ULONG heldOrCurrent(const FilterState& f, ULONG pinId)
{
    return f.desc.pins[pinId].currentInstances + f.held[pinId];
}

// Runs under machine().lock with the property set already matched. The checks go from the
// request's size to the pin id to the pin's list of failing properties, so a listed property fails
// before its value is worked out.
Answer pinProperty(FilterState& f, const KSPROPERTY& prop, const uint8_t* in, DWORD inSize, bool sizeQuery)
{
    Answer a;
    auto& pins = f.desc.pins;
    if (prop.Id == KSPROPERTY_PIN_CTYPES) {
        // claimedPinTypes changes only the reported count. Pin ids are still checked against the
        // real pins, so ids past them get ERROR_NOT_FOUND.
        append(a.value, f.desc.claimedPinTypes != 0 ? f.desc.claimedPinTypes : static_cast<ULONG>(pins.size()));
        return a;
    }
    if (inSize < sizeof(KSP_PIN)) {
        a.error = ERROR_INVALID_PARAMETER;
        return a;
    }
    KSP_PIN request;
    std::memcpy(&request, in, sizeof request);
    if (request.PinId >= pins.size()) {
        a.error = ERROR_NOT_FOUND;
        return a;
    }
    const KsPinDef& pin = pins[request.PinId];
    if (std::find(pin.failingProperties.begin(), pin.failingProperties.end(), prop.Id)
        != pin.failingProperties.end()) {
        a.error = ERROR_GEN_FAILURE;
        return a;
    }
    switch (prop.Id) {
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
        // Without globalInstances the property counts as unsupported; with it, the answer is the
        // same pair as for KSPROPERTY_PIN_CINSTANCES.
        if (!pin.globalInstances) {
            a.error = ERROR_NOT_FOUND;
            return a;
        }
        [[fallthrough]];
    case KSPROPERTY_PIN_CINSTANCES: {
        KSPIN_CINSTANCES c{pin.possibleInstances, heldOrCurrent(f, request.PinId)};
        append(a.value, c);
        return a;
    }
    case KSPROPERTY_PIN_DATAFLOW:
        append(a.value, pin.dataflow);
        return a;
    case KSPROPERTY_PIN_COMMUNICATION:
        append(a.value, pin.communication);
        return a;
    case KSPROPERTY_PIN_INTERFACES:
        a.value = identifiers(KSINTERFACESETID_Standard, pin.interfaces);
        return a;
    case KSPROPERTY_PIN_MEDIUMS:
        a.value = identifiers(KSMEDIUMSETID_Standard, pin.mediums);
        return a;
    case KSPROPERTY_PIN_DATARANGES: {
        // Raw ranges go out byte for byte with nothing added, so the description supplies the
        // whole answer, header included.
        if (!pin.rawRanges.empty()) {
            a.value = pin.rawRanges;
            return a;
        }
        std::vector<uint8_t> items;
        for (auto& r : pin.ranges) {
            KSDATARANGE_AUDIO range{};
            range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            range.DataRange.MajorFormat = r.majorFormat;
            range.DataRange.SubFormat = r.subFormat;
            range.DataRange.Specifier = r.specifier;
            range.MaximumChannels = r.maxChannels;
            range.MinimumBitsPerSample = r.minBits;
            range.MaximumBitsPerSample = r.maxBits;
            range.MinimumSampleFrequency = r.minRate;
            range.MaximumSampleFrequency = r.maxRate;
            append(items, range);
        }
        a.value = multipleItem(items, static_cast<ULONG>(pin.ranges.size()));
        return a;
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return intersect(f, request.PinId, in, inSize, sizeQuery);
    default:
        a.error = ERROR_NOT_FOUND;
        return a;
    }
}

// Expects machine().lock to be held. The device is looked up on each call, so a handle opened
// before an unplug starts to get ERROR_DEVICE_NOT_CONNECTED and works again when the device
// returns.
Answer filterProperty(DWORD devInst, size_t filterIndex, const uint8_t* in, DWORD inSize, bool sizeQuery)
{
    Answer a;
    auto& m = machine();
    auto it = m.devices.find(devInst);
    if (it == m.devices.end() || !it->second.present || filterIndex >= it->second.filters.size()) {
        a.error = ERROR_DEVICE_NOT_CONNECTED;
        return a;
    }
    FilterState& f = it->second.filters[filterIndex];
    if (inSize < sizeof(KSPROPERTY)) {
        a.error = ERROR_INVALID_PARAMETER;
        return a;
    }
    KSPROPERTY prop;
    std::memcpy(&prop, in, sizeof prop);
    // The flags must be exactly GET; a set request, or GET with further flags, is treated as an
    // unknown property.
    if (prop.Flags != KSPROPERTY_TYPE_GET) {
        a.error = ERROR_NOT_FOUND;
        return a;
    }
    if (prop.Set == KSPROPSETID_Topology && prop.Id == KSPROPERTY_TOPOLOGY_NODES) {
        std::vector<uint8_t> items;
        for (auto& g : f.desc.topologyNodes)
            append(items, g);
        a.value = multipleItem(items, static_cast<ULONG>(f.desc.topologyNodes.size()));
        return a;
    }
    if (prop.Set == KSPROPSETID_Pin)
        return pinProperty(f, prop, in, inSize, sizeQuery);
    a.error = ERROR_NOT_FOUND;
    return a;
}

// Copies an answer the way a KS property GET reports it: the needed size
// with ERROR_MORE_DATA for a zero-length buffer, ERROR_INSUFFICIENT_BUFFER
// for one too small.
DWORD deliver(const Answer& a, void* out, DWORD outSize, DWORD* returned)
{
    *returned = 0;
    if (a.error != 0)
        return a.error;
    // For a 56-byte value, a buffer of 0 gives ERROR_MORE_DATA and 56, a buffer of 40 gives
    // ERROR_INSUFFICIENT_BUFFER and 0, and a buffer of 64 gets 56 bytes and success.
    DWORD needed = static_cast<DWORD>(a.value.size());
    if (outSize == 0 && needed > 0) {
        *returned = needed;
        return ERROR_MORE_DATA;
    }
    if (outSize < needed)
        return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, a.value.data(), needed);
    *returned = needed;
    return 0;
}

// Turns the Win32 result into the NTSTATUS that goes into the OVERLAPPED; errors other than
// ERROR_MORE_DATA all become StatusUnsuccessful.
DWORD statusOf(DWORD error)
{
    if (error == 0)
        return StatusSuccess;
    if (error == ERROR_MORE_DATA)
        return StatusBufferOverflow;
    return StatusUnsuccessful;
}

// "Pin <id> pin=<pin id> in=<bytes> out=<bytes>", "Topology <id> in=... out=...".
std::string describeRequest(const void* in, DWORD inSize, DWORD outSize)
{
    std::string text = "?";
    if (inSize >= sizeof(KSPROPERTY)) {
        KSPROPERTY prop;
        std::memcpy(&prop, in, sizeof prop);
        text = prop.Set == KSPROPSETID_Pin ? "Pin" : prop.Set == KSPROPSETID_Topology ? "Topology" : "Other";
        text += " " + std::to_string(prop.Id);
        if (prop.Set == KSPROPSETID_Pin && inSize >= sizeof(KSP_PIN)) {
            KSP_PIN pin;
            std::memcpy(&pin, in, sizeof pin);
            text += " pin=" + std::to_string(pin.PinId);
        }
    }
    return text + " in=" + std::to_string(inSize) + " out=" + std::to_string(outSize);
}

// An open handle on a filter. It holds numbers, not a pointer to the state, since the device entry
// can be cleared while the handle lives.
struct KsFilterObject : FileObject {
    DWORD devInst = 0;
    size_t filterIndex = 0;
    std::vector<std::shared_ptr<PendingRequest>> pendingRequests;   // under machine().lock

    // Completes every request still pending as cancelled; the device then
    // writes nothing more into their buffers.
    BOOL cancelIo() override
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        for (auto& p : pendingRequests)
            if (!p->completed) {
                // Set so that the clock event, which still fires later, finds the request done and
                // leaves the caller's buffers alone.
                p->completed = true;
                signal(p->ov, kStatusCancelled, 0);
            }
        pendingRequests.clear();
        return TRUE;
    }

    BOOL deviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         OVERLAPPED* ov) override
    {
        DWORD ignored = 0;
        if (returned == nullptr)
            returned = &ignored;
        *returned = 0;
        if (code != IOCTL_KS_PROPERTY || in == nullptr) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        // Recorded before takeFailure is asked, so a request made to fail still shows in the call
        // record.
        recordCall("IOCTL_KS_PROPERTY", describeRequest(in, inSize, outSize));
        uint32_t fault = 0;
        if (takeFailure("IOCTL_KS_PROPERTY", &fault)) {
            SetLastError(fault);
            return FALSE;
        }
        // Copied because a pending request is answered after this call has returned, when the
        // input buffer may be gone. The output buffer is not copied: it must stay valid until the
        // request completes or is cancelled.
        std::vector<uint8_t> request(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
        bool sizeQuery = out == nullptr || outSize == 0;
        bool pending;
        {
            std::lock_guard<std::recursive_mutex> g(machine().lock);
            auto it = machine().devices.find(devInst);
            // Without an OVERLAPPED there is nothing to complete later, so even a filter set to
            // pend then answers at once.
            pending = it != machine().devices.end() && filterIndex < it->second.filters.size()
                      && it->second.filters[filterIndex].desc.pendingRequests && ov != nullptr;
            if (!pending) {
                Answer a = filterProperty(devInst, filterIndex, request.data(), inSize, sizeQuery);
                DWORD error = deliver(a, out, outSize, returned);
                // A size query counts as a completed request, with the needed size as its byte
                // count; other errors do not touch the OVERLAPPED.
                if (error == 0 || error == ERROR_MORE_DATA)
                    signal(ov, statusOf(error), *returned);
                if (error != 0) {
                    SetLastError(error);
                    return FALSE;
                }
                return TRUE;
            }
            // Completes a little later on the machine clock, into the caller's
            // buffers (unless CancelIo comes first).
            ov->Internal = StatusPending;
            ov->InternalHigh = 0;
            auto record = std::make_shared<PendingRequest>();
            record->ov = ov;
            // Finished records are dropped here, so the list does not grow with each request.
            pendingRequests.erase(std::remove_if(pendingRequests.begin(), pendingRequests.end(),
                                                 [](const std::shared_ptr<PendingRequest>& p) { return p->completed; }),
                                  pendingRequests.end());
            pendingRequests.push_back(record);
            DWORD dev = devInst;
            size_t index = filterIndex;
            // Captures plain values and the shared record, not this object, so the event can run
            // after the handle is closed. The property is looked up when the event fires: a device
            // unplugged in the 5 ms between gives ERROR_DEVICE_NOT_CONNECTED, which reaches the
            // OVERLAPPED as StatusUnsuccessful.
            detail::scheduleEvent(detail::nowUs() + kPendingUs, [dev, index, request, out, outSize, sizeQuery, record] {
                std::lock_guard<std::recursive_mutex> g2(machine().lock);
                if (record->completed)
                    return;   // cancelled
                Answer a = filterProperty(dev, index, request.data(), static_cast<DWORD>(request.size()),
                                          sizeQuery);
                DWORD bytes = 0;
                DWORD error = deliver(a, out, outSize, &bytes);
                record->completed = true;
                signal(record->ov, statusOf(error), bytes);
            });
        }
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
};

std::shared_ptr<FileObject> openFilter(DWORD devInst, size_t filterIndex, DWORD access, DWORD& error)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto it = machine().devices.find(devInst);
    if (it == machine().devices.end() || !it->second.present || filterIndex >= it->second.filters.size()) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (!it->second.filters[filterIndex].desc.opens) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    auto object = std::make_shared<KsFilterObject>();
    object->devInst = devInst;
    object->filterIndex = filterIndex;
    return object;
}

// An empty list sets no limit.
bool contains(const std::vector<unsigned>& list, unsigned value)
{
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

// Whether a pin takes the format; the reason is only for the attempt log.
bool acceptsFormat(const KsPinDef& pin, const KSPIN_CONNECT* connect, KsCreateAttempt& at)
{
    // The format lies right behind the KSPIN_CONNECT and the wave format behind that. FormatSize
    // is the only length to go by, so it is checked before the wave fields are read.
    const KSDATAFORMAT* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
    const WAVEFORMATEX* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    at.formatSize = format->FormatSize;
    at.sampleSize = format->SampleSize;
    if (format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
        return false;
    // The log fields are filled before the tests that follow, so a refused attempt still shows
    // what was asked for.
    at.formatTag = wave->wFormatTag;
    at.channels = wave->nChannels;
    at.rate = wave->nSamplesPerSec;
    at.containerBits = wave->wBitsPerSample;
    const KsFormatAcceptor& acc = pin.accepts;
    // Plain PCM has no separate count of valid bits, so the container size stands for it.
    unsigned validBits = wave->wBitsPerSample;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE))
            return false;
        const WAVEFORMATEXTENSIBLE* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        at.validBits = ext->Samples.wValidBitsPerSample;
        at.channelMask = ext->dwChannelMask;
        validBits = ext->Samples.wValidBitsPerSample;
        if (!acc.extensible || ext->SubFormat != KSDATAFORMAT_SUBTYPE_PCM || wave->cbSize < 22)
            return false;
        if (!acc.channelMasks.empty()
            && std::find(acc.channelMasks.begin(), acc.channelMasks.end(), ext->dwChannelMask)
                   == acc.channelMasks.end())
            return false;
    } else if (wave->wFormatTag == WAVE_FORMAT_PCM) {
        if (!acc.pcm)
            return false;
    } else {
        return false;
    }
    if (format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO)
        return false;
    if (acc.sampleSizeRequired && format->SampleSize != wave->nBlockAlign)
        return false;
    unsigned container = wave->wBitsPerSample;
    if (container != 16 && container != 24 && container != 32)
        return false;
    // The derived fields must agree: 2 channels in a 24-bit container need a block align of 24 / 8
    // * 2 = 6 and, at 48000 Hz, 288000 bytes per second.
    if (validBits > container || wave->nChannels == 0
        || wave->nBlockAlign != container / 8 * wave->nChannels
        || wave->nAvgBytesPerSec != wave->nBlockAlign * wave->nSamplesPerSec)
        return false;
    if (!contains(acc.channels, wave->nChannels) || !contains(acc.rates, wave->nSamplesPerSec)
        || !contains(acc.containers, container))
        return false;
    // Within one of the announced ranges.
    for (auto& r : pin.ranges) {
        if (wave->nChannels > rangeChannels(r))
            continue;
        // The lower bound is never above 16: a range of 24..24 bits also takes 16 valid bits,
        // while one of 8..16 goes down to 8.
        if (validBits > r.maxBits || validBits < std::min<ULONG>(r.minBits, 16))
            continue;
        if (wave->nSamplesPerSec < r.minRate || wave->nSamplesPerSec > r.maxRate)
            continue;
        return true;
    }
    // A pin that announces no ranges takes whatever has passed the checks so far.
    return pin.ranges.empty();
}

} // namespace

DWORD addKsDevice(const KsDeviceDef& desc)
{
    // Sound, video and game controllers: the MEDIA setup class.
    const GUID media = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    DWORD devInst = addDevice(desc.instanceId, media);
    DeviceState state;
    state.desc = desc;
    for (size_t i = 0; i < desc.filters.size(); ++i) {
        const KsFilterDef& fs = desc.filters[i];
        FilterState f;
        f.desc = fs;
        f.path = interfacePath(desc.instanceId, KSCATEGORY_AUDIO, fs.reference);
        f.held.assign(fs.pins.size(), 0);
        for (auto& p : fs.pins)
            f.zeroRateLeft.push_back(p.intersectionZeroRateAnswers);
        // Holds the number and the index, so each open consults the current state. The index must
        // be the filter's position in state.filters, which the push_back at the end of the loop
        // keeps.
        auto opener = [devInst, i](DWORD access, DWORD& error) { return openFilter(devInst, i, access, error); };
        f.audioInterface = addDeviceInterface(devInst, KSCATEGORY_AUDIO, f.path, opener);
        if (fs.removed)
            setDeviceInterfaceRemoved(f.audioInterface, true);
        if (fs.render)
            addDeviceInterface(devInst, KSCATEGORY_RENDER, interfacePath(desc.instanceId, KSCATEGORY_RENDER, fs.reference),
                               opener);
        if (fs.capture)
            addDeviceInterface(devInst, KSCATEGORY_CAPTURE,
                               interfacePath(desc.instanceId, KSCATEGORY_CAPTURE, fs.reference), opener);
        if (fs.realtime)
            addDeviceInterface(devInst, KSCATEGORY_REALTIME,
                               interfacePath(desc.instanceId, KSCATEGORY_REALTIME, fs.reference), opener);
        state.filters.push_back(std::move(f));
    }
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        // Stored after its interfaces were added; an open that comes in between finds no entry and
        // gets ERROR_FILE_NOT_FOUND.
        machine().devices[devInst] = std::move(state);
    }
    ksRegisterDeviceProperties(desc, devInst);
    setKsDeviceClock(devInst, desc.clock);
    return devInst;
}

void setKsPinStreaming(const KsPinKey& pin, const KsStreamingDef& def)
{
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        auto it = machine().devices.find(pin.devInst);
        if (it == machine().devices.end() || pin.filterIndex >= it->second.filters.size())
            return;
        auto& pins = it->second.filters[pin.filterIndex].desc.pins;
        if (pin.pinId >= pins.size())
            return;
        pins[pin.pinId].streaming = def;
    }
    // Called outside the lock, and reached only for a pin that exists. The copy stored above
    // serves pins created later.
    detail::ksUpdatePinDef(pin, def);
}

// Both tables are changed: the device table stops new opens by path, and the state here also stops
// requests on handles that are already open.
void setKsDevicePresent(DWORD devInst, bool present)
{
    setDevicePresent(devInst, present);
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto it = machine().devices.find(devInst);
    if (it != machine().devices.end())
        it->second.present = present;
}

// Gives the path of the KSCATEGORY_AUDIO interface, or an empty string when the device or filter
// is unknown. An absent device still has one.
std::string ksFilterPath(DWORD devInst, size_t filterIndex)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto it = machine().devices.find(devInst);
    if (it == machine().devices.end() || filterIndex >= it->second.filters.size())
        return {};
    return it->second.filters[filterIndex].path;
}

// Sets how many instances count as held by others. Open pins are counted on top of it and stay
// open even if the sum passes possibleInstances; only new ones are refused.
void setKsPinCurrentInstances(DWORD devInst, size_t filterIndex, ULONG pinId, ULONG current)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto it = machine().devices.find(devInst);
    if (it == machine().devices.end() || filterIndex >= it->second.filters.size())
        return;
    auto& f = it->second.filters[filterIndex];
    if (pinId < f.desc.pins.size())
        f.desc.pins[pinId].currentInstances = current;
}

// Looked up by the registry-key and alias functions of SetupAPI.
bool ksFilterOfInterface(int interfaceId, KsFilterDef* out)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    for (auto& d : machine().devices)
        for (auto& f : d.second.filters)
            if (f.audioInterface == interfaceId) {
                *out = f.desc;
                return true;
            }
    return false;
}

std::vector<KsCreateAttempt> ksCreateAttempts()
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    return machine().attempts;
}

void clearKsCreateAttempts()
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().attempts.clear();
}

size_t ksOpenPinCount()
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    return machine().openPins;
}

// ---------------------------------------------------------------------------
// Catalogue

namespace {

KsAudioRange range(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate)
{
    KsAudioRange r;
    r.maxChannels = channels;
    r.minBits = minBits;
    r.maxBits = maxBits;
    r.minRate = minRate;
    r.maxRate = maxRate;
    return r;
}

KsPinDef streamingPin(ULONG dataflow, std::vector<KsAudioRange> ranges)
{
    KsPinDef p;
    p.dataflow = dataflow;
    p.ranges = std::move(ranges);
    return p;
}

// The analog bridge pin of an audio filter: it connects to the topology,
// not to a client (communication NONE), so no client instantiates it.
KsPinDef bridgePin(ULONG dataflow)
{
    KsPinDef p;
    p.dataflow = dataflow;
    p.communication = KSPIN_COMMUNICATION_NONE;
    p.possibleInstances = 0;
    KsAudioRange analog;
    analog.subFormat = KSDATAFORMAT_SUBTYPE_WILDCARD;
    analog.specifier = KSDATAFORMAT_SUBTYPE_WILDCARD;
    p.ranges = {analog};
    return p;
}

// A one-filter USB device with the same ranges both ways. Clients use pin 0 (into the filter,
// playback) and pin 3 (out of it, recording); pins 1 and 2 are bridges. The order matters, as pin
// ids are positions in this list: ksCatalogueDevice changes pin 0 of busy-usb by index.
KsDeviceDef usbInterface(const std::string& vidPid, const std::string& rev, const std::string& serial,
                          const std::string& name, std::vector<KsAudioRange> ranges)
{
    KsDeviceDef d;
    d.instanceId = "USB\\" + vidPid + "&MI_00\\" + serial;
    d.hardwareIds = {"USB\\" + vidPid + "&REV_" + rev + "&MI_00", "USB\\" + vidPid + "&MI_00"};
    d.friendlyName = name;
    d.deviceDesc = "USB Audio Device";
    d.manufacturer = "(Generic USB Audio)";
    d.service = "usbaudio";
    d.enumerator = "USB";
    d.location = "0000.001d.0000.001.002.000.000.000.000";
    KsFilterDef f;
    f.friendlyName = name;
    f.topologyNodes = {KSNODETYPE_ADC, KSNODETYPE_VOLUME, KSNODETYPE_DAC, KSNODETYPE_VOLUME};
    f.pins = {streamingPin(KSPIN_DATAFLOW_IN, ranges), bridgePin(KSPIN_DATAFLOW_OUT), bridgePin(KSPIN_DATAFLOW_IN),
              streamingPin(KSPIN_DATAFLOW_OUT, ranges)};
    d.filters = {f};
    return d;
}

} // namespace

// Kept apart from the chain of names in ksCatalogueDevice, so a new device has to be added in both
// places.
std::vector<std::string> ksCatalogueNames()
{
    return {"tessaril", "pardolin", "hda-codec", "legacy-pci", "usb-headset-48k", "busy-usb", "virtual-cable"};
}

// An unknown name gives a description with an empty instanceId, which is how the callers tell; a
// catalogue device therefore needs one.
KsDeviceDef ksCatalogueDevice(const std::string& name)
{
    if (name == "tessaril") {
        // 2 in / 2 out, 16 and 24 bit, 44100 and 48000 Hz.
        return usbInterface("VID_4446&PID_0001", "0202", "6&2A1B3C4D&0&0000", "Corvane TESSARIL",
                            {range(2, 16, 16, 44100, 44100), range(2, 16, 16, 48000, 48000),
                             range(2, 24, 24, 44100, 44100), range(2, 24, 24, 48000, 48000)});
    }
    if (name == "pardolin") {
        return usbInterface("VID_200C&PID_1002", "0100", "6&3C4D5E6F&0&0000", "Corvane Pardolin",
                            {range(2, 16, 24, 44100, 96000)});
    }
    if (name == "hda-codec") {
        KsDeviceDef d;
        d.instanceId = "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0888&SUBSYS_1043836C&REV_1000\\4&1C2F4A3&0&0001";
        d.hardwareIds = {"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0888&SUBSYS_1043836C&REV_1000",
                         "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0888&SUBSYS_1043836C"};
        d.friendlyName = "Realtek High Definition Audio";
        d.deviceDesc = "High Definition Audio Device";
        d.manufacturer = "Realtek";
        d.service = "IntcAzAudAddService";
        d.enumerator = "PCI";
        d.location = "Internal High Definition Audio Bus";
        KsFilterDef hdmi;
        hdmi.reference = "rtkhdmiwave";
        hdmi.friendlyName = "Realtek HDMI Output";
        hdmi.capture = false;
        hdmi.realtime = true;
        hdmi.topologyNodes = {KSNODETYPE_HDMI_INTERFACE};
        KsPinDef hdmiPin = streamingPin(KSPIN_DATAFLOW_IN, {range(8, 16, 24, 32000, 192000)});
        // Takes both interfaces, while the two filters below list only looped streaming and so
        // refuse a connect for standard streaming with ErrorNoMatch.
        hdmiPin.interfaces = {KSINTERFACE_STANDARD_STREAMING, KSINTERFACE_STANDARD_LOOPED_STREAMING};
        hdmi.pins = {hdmiPin, bridgePin(KSPIN_DATAFLOW_OUT)};
        KsFilterDef speakers;
        speakers.reference = "rearlineoutwave";
        speakers.friendlyName = "Realtek HD Audio output";
        speakers.capture = false;
        speakers.realtime = true;
        speakers.topologyNodes = {KSNODETYPE_DAC, KSNODETYPE_VOLUME};
        KsPinDef rtRender = streamingPin(KSPIN_DATAFLOW_IN, {range(2, 16, 24, 44100, 192000)});
        rtRender.interfaces = {KSINTERFACE_STANDARD_LOOPED_STREAMING};
        speakers.pins = {rtRender, bridgePin(KSPIN_DATAFLOW_OUT)};
        KsFilterDef mic;
        mic.reference = "rearlineinwave";
        mic.friendlyName = "Realtek HD Audio input";
        mic.render = false;
        mic.realtime = true;
        mic.topologyNodes = {KSNODETYPE_ADC, KSNODETYPE_VOLUME};
        KsPinDef rtCapture = streamingPin(KSPIN_DATAFLOW_OUT, {range(2, 16, 24, 44100, 96000)});
        rtCapture.interfaces = {KSINTERFACE_STANDARD_LOOPED_STREAMING};
        mic.pins = {bridgePin(KSPIN_DATAFLOW_IN), rtCapture};
        d.filters = {hdmi, speakers, mic};
        return d;
    }
    if (name == "legacy-pci") {
        // An older PCI card whose render pin takes plain PCM only, although
        // its driver proposes an extensible format.
        KsDeviceDef d;
        d.instanceId = "PCI\\VEN_13F6&DEV_0111&SUBSYS_011113F6&REV_10\\4&2B8E0D5&0&30F0";
        d.hardwareIds = {"PCI\\VEN_13F6&DEV_0111&SUBSYS_011113F6&REV_10", "PCI\\VEN_13F6&DEV_0111&SUBSYS_011113F6"};
        d.friendlyName = "C-Media PCI Audio Device (WDM)";
        d.deviceDesc = "C-Media PCI Audio Device (WDM)";
        d.manufacturer = "C-Media";
        d.service = "cmpci";
        d.enumerator = "PCI";
        d.location = "PCI bus 4, device 6, function 0";
        KsFilterDef wave;
        wave.reference = "wave";
        wave.friendlyName = "C-Media Wave Device";
        wave.topologyNodes = {KSNODETYPE_DAC, KSNODETYPE_ADC};
        KsPinDef render = streamingPin(KSPIN_DATAFLOW_IN, {range(2, 8, 16, 8000, 48000)});
        render.accepts.extensible = false;
        KsPinDef capture = streamingPin(KSPIN_DATAFLOW_OUT, {range(2, 8, 16, 8000, 48000)});
        wave.pins = {render, bridgePin(KSPIN_DATAFLOW_OUT), capture, bridgePin(KSPIN_DATAFLOW_IN)};
        d.filters = {wave};
        return d;
    }
    if (name == "usb-headset-48k") {
        KsDeviceDef d = usbInterface("VID_0D8C&PID_000C", "0100", "6&1F0E2D3C&0&0000", "USB Headset",
                                      {range(2, 16, 16, 48000, 48000)});
        d.hardwareIds = {"USB\\VID_0D8C&PID_000C&REV_0100&MI_00", "USB\\VID_0D8C&PID_000C&MI_00"};
        return d;
    }
    if (name == "busy-usb") {
        KsDeviceDef d = usbInterface("VID_08BB&PID_2902", "0100", "6&5A6B7C8D&0&0000", "USB Audio CODEC",
                                      {range(2, 16, 16, 44100, 48000)});
        d.filters[0].pins[0].currentInstances = 1;   // another program plays through it
        return d;
    }
    if (name == "virtual-cable") {
        KsDeviceDef d;
        d.instanceId = "ROOT\\MEDIA\\0000";
        d.hardwareIds = {"VirtualCableWdm"};
        d.friendlyName = "Virtual Audio Cable";
        d.deviceDesc = "Virtual Audio Cable";
        d.manufacturer = "Software";
        d.service = "vrtaucbl";
        d.enumerator = "ROOT";
        KsFilterDef f;
        f.friendlyName = "Virtual Cable 1";
        f.topologyNodes = {KSNODETYPE_DAC, KSNODETYPE_ADC};
        f.pins = {streamingPin(KSPIN_DATAFLOW_IN, {range(2, 16, 32, 8000, 192000)}),
                  streamingPin(KSPIN_DATAFLOW_OUT, {range(2, 16, 32, 8000, 192000)})};
        d.filters = {f};
        return d;
    }
    return {};
}

DWORD addKsCatalogueDevice(const std::string& name)
{
    KsDeviceDef desc = ksCatalogueDevice(name);
    // 0 is free to mean failure because device numbers start at 1.
    if (desc.instanceId.empty())
        return 0;
    return addKsDevice(desc);
}

namespace {

std::vector<std::string> splitNames(const std::string& list)
{
    std::vector<std::string> names;
    std::string current;
    // The added comma ends the last name, so no step is needed after the loop. "tessaril,
    // busy-usb,," gives two names, as empty ones are dropped.
    for (char c : list + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!current.empty())
                names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return names;
}

// Device number of the installed function, 0 for none; read and written under machine().lock.
DWORD tessarilAudioFunction = 0;
const bool tessarilRegistered = addResetHook([] {
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    tessarilAudioFunction = 0;
});

} // namespace

bool ksCatalogueListValid(const std::string& list)
{
    for (auto& n : splitNames(list))
        if (ksCatalogueDevice(n).instanceId.empty())
            return false;
    return true;
}

bool addKsCatalogueDevices(const std::string& list, std::string* error)
{
    std::vector<std::string> names = splitNames(list);
    // All names are checked before the first device is added, so a bad name leaves the machine as
    // it was. An empty list succeeds and adds nothing, and a repeated name adds a further device.
    for (auto& n : names)
        if (ksCatalogueDevice(n).instanceId.empty()) {
            if (error != nullptr)
                *error = "unknown audio device \"" + n + "\"";
            return false;
        }
    for (auto& n : names)
        addKsCatalogueDevice(n);
    return true;
}

// The device is added even when unplugged and then marked absent, so that
// setTessarilAudioFunctionPresent can plug it in later under the same number.
void installTessarilAudioFunction(bool plugged)
{
    DWORD devInst = addKsCatalogueDevice("tessaril");
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        tessarilAudioFunction = devInst;
    }
    if (!plugged)
        setKsDevicePresent(devInst, false);
}

void setTessarilAudioFunctionPresent(bool present)
{
    DWORD devInst;
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        devInst = tessarilAudioFunction;
    }
    // The number is 0 before an install and after a reset, when there is nothing to switch.
    if (devInst != 0)
        setKsDevicePresent(devInst, present);
}

// ---------------------------------------------------------------------------
// Pin creation on a filter (KsCreatePin's request, as the simulated driver
// answers it)

namespace detail {

bool ksIsFilter(HANDLE handle) { return objectAs<KsFilterObject>(handle) != nullptr; }

// The tests run in a fixed order and the first that fails gives the result; finish logs each
// attempt made on a valid filter handle. A pin with possibleInstances 1 and one instance open
// answers ERROR_NO_SYSTEM_RESOURCES even when the format is also wrong, because instances are
// checked first.
DWORD ksConnectPin(HANDLE FilterHandle, const KSPIN_CONNECT* Connect, DWORD DesiredAccess, HANDLE* ConnectionHandle)
{
    auto filter = objectAs<KsFilterObject>(FilterHandle);
    if (filter == nullptr)
        return ERROR_INVALID_HANDLE;

    std::lock_guard<std::recursive_mutex> g(machine().lock);
    KsCreateAttempt at;
    at.pinId = Connect->PinId;
    at.access = DesiredAccess;
    at.interfaceId = Connect->Interface.Id;
    auto finish = [&](DWORD result) {
        at.result = result;
        machine().attempts.push_back(at);
        return result;
    };
    auto it = machine().devices.find(filter->devInst);
    if (it == machine().devices.end() || !it->second.present || filter->filterIndex >= it->second.filters.size())
        return finish(ERROR_DEVICE_NOT_CONNECTED);
    FilterState& f = it->second.filters[filter->filterIndex];
    at.filterPath = f.path;
    const KSDATAFORMAT* format = reinterpret_cast<const KSDATAFORMAT*>(Connect + 1);
    at.formatSize = format->FormatSize;
    if (Connect->PinId >= f.desc.pins.size())
        return finish(ERROR_NOT_FOUND);
    const KsPinDef& pin = f.desc.pins[Connect->PinId];
    // Evaluated early but acted on last, so that the attempt log has the format's fields whichever
    // later test refuses.
    bool formatOk = acceptsFormat(pin, Connect, at);
    uint32_t fault = 0;
    if (takeFailure("KsCreatePin", &fault))
        return finish(fault);
    if (pin.communication == KSPIN_COMMUNICATION_NONE)
        return finish(ERROR_NOT_SUPPORTED);
    if (heldOrCurrent(f, Connect->PinId) >= pin.possibleInstances)
        return finish(ERROR_NO_SYSTEM_RESOURCES);
    if (Connect->Interface.Set != KSINTERFACESETID_Standard
        || std::find(pin.interfaces.begin(), pin.interfaces.end(), Connect->Interface.Id) == pin.interfaces.end()
        || Connect->Medium.Set != KSMEDIUMSETID_Standard)
        return finish(ErrorNoMatch);
    if (!formatOk)
        return finish(ErrorNoMatch);

    const KsPinKey key{filter->devInst, filter->filterIndex, Connect->PinId};
    // The callback runs when the pin closes, perhaps after a reset or an unplug, so it looks
    // everything up again by key and never takes a count below 0. It captures the key only, as
    // references to the filter state may be gone by then.
    auto object = ksNewPinObject(key, DesiredAccess, pin.dataflow, Connect, pin.streaming, [key] {
        // The instance is free again once the pin is closed.
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        if (machine().openPins > 0)
            --machine().openPins;
        auto it = machine().devices.find(key.devInst);
        if (it != machine().devices.end() && key.filterIndex < it->second.filters.size()) {
            auto& held = it->second.filters[key.filterIndex].held;
            if (key.pinId < held.size() && held[key.pinId] > 0)
                --held[key.pinId];
        }
    });
    ++f.held[Connect->PinId];
    ++machine().openPins;
    *ConnectionHandle = addHandle(object, DesiredAccess);
    return finish(ERROR_SUCCESS);
}

} // namespace detail
} // namespace sim
