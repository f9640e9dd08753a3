// A kernel-streaming audio device whose every answer comes from the fuzzer:
// its SetupAPI texts (names, hardware ids of any bytes, with or without
// terminators), its filters' aliases, registry keys and friendly names, and
// every property request on its filters (pin counts, communication,
// instance counts, interfaces, mediums, dataflow, data ranges, topology
// nodes, data intersections and preferred formats): failed, answered with
// bytes of any length, with a size query that lies, with a byte count larger
// than the buffer, or left pending until cancelled. The driver then scans,
// selects, asks each pin for its preferred format as pin opening does, and
// opens and closes the selected pins as init does.
//
// Input:
//   device: flags u8, hardware id suffix, second id, friendly name,
//           description, manufacturer, service, enumerator, location (texts);
//   filters: count u8, then per filter flags u8 and friendly name (text);
//   answers: count u8, then per answer
//           {set u8, id u8, pin u8, filter u8, mode u8, uses u8, lie u16, data (u16 length, bytes)}.
#include "fuzz_support.h"

#include "devices/enumerate.h"
#include "devices/pin_format.h"
#include "streaming/pins.h"
#include "devices/quirks.h"
#include "sim/devices.h"
#include "sim/clock.h"
#include "sim/objects.h"

#include <memory>

#include <strings.h>

using namespace lumbrel;

namespace {

constexpr DWORD StatusBufferOverflow = 0x80000005;

struct Answer {
    uint8_t set = 0;        // 0 KSPROPSETID_Pin, 1 Topology, 2 any other set
    uint8_t id = 0;
    uint8_t pin = 0xFF;     // 0xFF: any pin
    uint8_t filter = 0xFF;  // 0xFF: any filter
    uint8_t mode = 0;
    uint8_t uses = 0;       // answers this many requests (0: every one), then the next that fits
    uint16_t lie = 0;
    std::vector<uint8_t> data;
};

struct FuzzDevice {
    std::vector<std::string> filterPaths;
    std::vector<bool> filterOpens;
    std::vector<Answer> answers;
    std::vector<int> used;
};

FuzzDevice device;

Answer* findAnswer(size_t filter, const uint8_t* in, DWORD inSize)
{
    if (inSize < sizeof(KSPROPERTY))
        return nullptr;
    KSPROPERTY prop;
    std::memcpy(&prop, in, sizeof prop);
    uint8_t set = prop.Set == KSPROPSETID_Pin ? 0 : prop.Set == KSPROPSETID_Topology ? 1 : 2;
    ULONG pinId = 0xFF;
    if (set == 0 && inSize >= sizeof(KSP_PIN)) {
        KSP_PIN p;
        std::memcpy(&p, in, sizeof p);
        pinId = p.PinId;
    }
    Answer* last = nullptr;
    for (size_t i = 0; i < device.answers.size(); ++i) {
        Answer& a = device.answers[i];
        if (a.set != set || a.id != (prop.Id & 0xFF) || (a.pin != 0xFF && a.pin != pinId)
            || (a.filter != 0xFF && a.filter != filter))
            continue;
        last = &a;
        if (a.uses == 0 || device.used[i] < a.uses) {
            ++device.used[i];
            return &a;
        }
    }
    return last;   // all used up: the last one keeps answering
}

// Pin creation steps down from the channel count of the preferred format
// (or of the pin's ranges) one format ladder per step: tens of thousands of
// channels make hundreds of thousands of creation attempts. That is slow,
// not endless, and left as it is; the fuzz device keeps its counts to
// what a device has, so that runs stay quick.
constexpr WORD MaxFuzzChannels = 64;

void limitPreferredChannels(const void* in, DWORD inSize, void* out, DWORD copied)
{
    KSP_PIN request;
    if (inSize < sizeof request)
        return;
    std::memcpy(&request, in, sizeof request);
    const size_t at = sizeof(KSDATAFORMAT) + offsetof(WAVEFORMATEX, nChannels);
    if (request.Property.Set != KSPROPSETID_Pin || request.Property.Id != KSPROPERTY_PIN_DATAINTERSECTION
        || copied < at + sizeof(WORD))
        return;
    WORD channels;
    std::memcpy(&channels, static_cast<uint8_t*>(out) + at, sizeof channels);
    if (channels > MaxFuzzChannels) {
        channels = MaxFuzzChannels;
        std::memcpy(static_cast<uint8_t*>(out) + at, &channels, sizeof channels);
    }
}

struct FuzzFilter : sim::FileObject {
    size_t index = 0;
    std::vector<OVERLAPPED*> pending;

    BOOL cancelIo() override
    {
        for (OVERLAPPED* ov : pending)
            sim::completeOverlapped(ov, sim::kStatusCancelled, 0);
        pending.clear();
        return TRUE;
    }

    BOOL fail(DWORD error)
    {
        SetLastError(error);
        return FALSE;
    }

    BOOL deviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         OVERLAPPED* ov) override
    {
        DWORD ignored = 0;
        if (returned == nullptr)
            returned = &ignored;
        *returned = 0;
        if (code != IOCTL_KS_PROPERTY || in == nullptr)
            return fail(ERROR_INVALID_FUNCTION);
        Answer* a = findAnswer(index, static_cast<const uint8_t*>(in), inSize);
        if (a == nullptr)
            return fail(ERROR_NOT_FOUND);
        const bool sizeQuery = out == nullptr || outSize == 0;
        switch (a->mode % 6) {
        case 0: {   // refused
            static const DWORD errors[] = {ERROR_NOT_FOUND, ERROR_INVALID_PARAMETER, ERROR_GEN_FAILURE,
                                           ERROR_INSUFFICIENT_BUFFER, ERROR_NOT_SUPPORTED, ERROR_MORE_DATA};
            return fail(errors[a->lie % 6]);
        }
        case 1:     // answered as a driver should: the size, then the value
        case 2:     // the size query answers another size
        case 3: {   // the byte count claims more than the buffer holds
            const DWORD needed = static_cast<DWORD>(a->data.size());
            const DWORD claimedSize = a->mode % 6 == 2 ? a->lie : needed;
            if (sizeQuery) {
                *returned = claimedSize;
                if (claimedSize == 0) {
                    sim::completeOverlapped(ov, 0, 0);
                    return TRUE;
                }
                sim::completeOverlapped(ov, StatusBufferOverflow, claimedSize);
                return fail(ERROR_MORE_DATA);
            }
            const DWORD copied = needed < outSize ? needed : outSize;
            if (copied != 0)
                std::memcpy(out, a->data.data(), copied);
            limitPreferredChannels(in, inSize, out, copied);
            *returned = a->mode % 6 == 3 ? outSize + a->lie : copied;
            if (needed > outSize && a->mode % 6 != 3) {
                sim::completeOverlapped(ov, StatusBufferOverflow, *returned);
                return fail(ERROR_MORE_DATA);
            }
            sim::completeOverlapped(ov, 0, *returned);
            return TRUE;
        }
        case 4:     // left pending: completed only by CancelIo
            if (ov == nullptr)
                return fail(ERROR_INVALID_PARAMETER);
            ov->Internal = 0x103;   // STATUS_PENDING
            pending.push_back(ov);
            return fail(ERROR_IO_PENDING);
        default:    // success with nothing
            sim::completeOverlapped(ov, 0, 0);
            return TRUE;
        }
    }
};

// Opens the fuzz device's filters. The machine's own opener of device
// interfaces is made by the first interface after a reset; this one comes
// after it and is asked first.
void addFilterOpener()
{
    sim::addFileOpener([](const std::string& path, DWORD, DWORD& error) -> std::shared_ptr<sim::FileObject> {
        for (size_t i = 0; i < device.filterPaths.size(); ++i) {
            if (strcasecmp(device.filterPaths[i].c_str(), path.c_str()) != 0)
                continue;
            if (!device.filterOpens[i]) {
                error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
            auto filter = std::make_shared<FuzzFilter>();
            filter->index = i;
            return filter;
        }
        return nullptr;
    });
}

void readAnswers(fuzz::ByteReader& in)
{
    size_t count = in.u8();
    for (size_t i = 0; i < count && !in.empty(); ++i) {
        Answer a;
        a.set = in.u8() % 3;
        a.id = in.u8();
        a.pin = in.u8();
        a.filter = in.u8();
        a.mode = in.u8();
        a.uses = in.u8();
        a.lie = in.u16();
        a.data = in.bytes(in.u16() % 2048);
        device.answers.push_back(std::move(a));
    }
    device.used.assign(device.answers.size(), 0);
}

// A device registry text: terminated (flag clear) or not, of any bytes.
void setText(DWORD devInst, DWORD property, const std::string& text, bool unterminated)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (!unterminated)
        bytes.push_back(0);
    sim::setDeviceRegistryPropertyBytes(devInst, property, REG_SZ, bytes);
}

DWORD plugDevice(fuzz::ByteReader& in)
{
    const uint8_t flags = in.u8();
    std::string suffix = in.text();
    std::string second = in.text();
    sim::KsDeviceDef def;
    def.instanceId = "USB\\VID_4446&PID_0001&MI_00\\FUZZ&0&0000";
    size_t filters = in.u8() % 3 + 1;
    std::string names[8];
    for (std::string& n : names)
        n = in.text();
    for (size_t i = 0; i < filters; ++i) {
        sim::KsFilterDef f;
        uint8_t ff = in.u8();
        f.reference = "wave" + std::to_string(i);
        f.render = (ff & 1) != 0;
        f.capture = (ff & 2) != 0;
        f.realtime = (ff & 4) != 0;
        f.removed = (ff & 8) != 0;
        f.opens = (ff & 16) == 0;
        f.hasRegistryKey = (ff & 32) == 0;
        f.friendlyName = in.text();
        def.filters.push_back(f);
    }
    DWORD devInst = sim::addKsDevice(def);
    addFilterOpener();
    // The hardware ids: the pattern's own id with a suffix, or any text; as a
    // list with or without its closing empty text.
    std::string first = (flags & 1) ? std::string(OemConfigBlock.HidPattern) + suffix : suffix;
    std::vector<uint8_t> ids(first.begin(), first.end());
    ids.push_back(0);
    if (!(flags & 2)) {
        ids.insert(ids.end(), second.begin(), second.end());
        ids.push_back(0);
        if (!(flags & 4))
            ids.push_back(0);
    } else if (flags & 4) {
        ids.pop_back();   // not even the first id is terminated
    }
    sim::setDeviceRegistryPropertyBytes(devInst, SPDRP_HARDWAREID, REG_MULTI_SZ, ids);
    const DWORD textProperties[] = {SPDRP_FRIENDLYNAME, SPDRP_DEVICEDESC, SPDRP_MFG, SPDRP_SERVICE,
                                    SPDRP_ENUMERATOR_NAME, SPDRP_LOCATION_INFORMATION};
    for (size_t i = 0; i < sizeof textProperties / sizeof textProperties[0]; ++i)
        if (!names[i].empty() || (flags & 8))
            setText(devInst, textProperties[i], names[i], (flags & 16) != 0 && i % 2 == 0);
    for (size_t i = 0; i < filters; ++i) {
        device.filterPaths.push_back(sim::ksFilterPath(devInst, i));
        device.filterOpens.push_back(def.filters[i].opens);
    }
    return devInst;
}

void askEachPin()
{
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        DriverQuirk q = LookupDriverQuirks(d);
        (void)q;
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p)) {
                OpenFilterHandle(f);
                if (f->FilterHandle == INVALID_HANDLE_VALUE)
                    continue;
                p->PinFilter = f;
                p->PinDevice = d;
                ReadPinInstanceCounts(f, p);
                DWORD got = QueryPreferredFormat(p);
                if (got != 0 && p->ConnectRequest.DataFormat.FormatSize > PinFormatArea)
                    std::abort();   // a format the pin's connect request cannot hold
                if (p->Channels <= MaxFuzzChannels)
                    SelectPinFormat(p, f->FilterHandle);
                CloseFilterHandle(f);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ByteReader in(data, size);
    fuzz::resetDriver();
    sim::setClockScale(1000);   // waits of the machine pass quickly
    device = FuzzDevice();
    sim::setWindowsVersion(6, 1, 7601);
    plugDevice(in);
    readAnswers(in);

    const size_t handles = sim::openHandleCount();
    DriverGlobalInit();
    fuzz::walkTree();
    askEachPin();
    // Pin opening as init does it: instance counts, preferred formats, the
    // format and rate ladders (creation fails on this device), and closing.
    bool fewChannels = true;
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f))
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
                fewChannels = fewChannels && p->Channels <= MaxFuzzChannels;
    EnterGlobalLock();
    if (fewChannels) {
        OpenAllPins();
        CloseAllPins();
    }
    LeaveGlobalLock();
    DeleteGlobalLock();
    if (sim::openHandleCount() != handles)
        std::abort();   // a handle the scan did not give back
    device = FuzzDevice();
    return 0;
}
