// WinMM mixer functions over the simulated machine's mixers (sim/mixer.h).
#include "platform/winapi.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/mixer.h"
#include "sim/mixer_model.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace sim {
namespace {

using namespace detail;

// The mixers, the open handles and the handle counter live in this one table. The helpers below
// take no lock themselves: the exported functions hold it while they look up a mixer and use its
// lines and controls.
MixerTable& table() { return mixerTable(); }

// Returns true when a failure was injected for this function, with its code in *result. Otherwise
// *result is left alone, so a caller's r stays 0.
bool failed(const char* name, MMRESULT* result)
{
    uint32_t code = 0;
    if (!takeFailure(name, &code)) return false;
    *result = code;
    return true;
}

// A mixer object: an open handle (whatever the flags say: WinMM takes a
// handle in place of an id) or, with MIXER_OBJECTF_MIXER, an id.
std::shared_ptr<Mixer> mixerOf(HMIXEROBJ obj, DWORD flags, MMRESULT* error)
{
    // The caller must hold the table's lock. On the failure paths *error gets the code and the
    // result is null.
    auto& t = table();
    auto value = reinterpret_cast<uintptr_t>(obj);
    auto h = t.handles.find(value);
    if (h != t.handles.end()) {
        // The table holds mixers weakly under their handles, so a handle can outlive its mixer:
        // that gives MMSYSERR_NODRIVER, not an invalid handle. The shared pointer returned keeps
        // the mixer alive while the caller works on it.
        auto m = h->second.lock();
        if (!m) *error = MMSYSERR_NODRIVER;
        return m;
    }
    // A caller who says it passes a handle must not have an unknown value taken for an id: without
    // this test a stale handle of small value could pick a mixer by index.
    if ((flags & MIXER_OBJECTF_HANDLE) != 0) {
        *error = MMSYSERR_INVALHANDLE;
        return nullptr;
    }
    if (value >= t.mixers.size()) {
        *error = MMSYSERR_BADDEVICEID;
        return nullptr;
    }
    return t.mixers[value];
}

// Zeroes the whole field and copies at most size - 1 characters, so the text always ends in a NUL:
// a 16-byte short name holds 15. The size must be at least 1.
void copyName(char* out, size_t size, const std::string& name)
{
    std::memset(out, 0, size);
    std::strncpy(out, name.c_str(), size - 1);
}

// Searches the controls of all lines and returns the first with this id, so ids need to be unique
// within a mixer. The pointers lead into the mixer itself and hold only while it is locked and
// alive. When nothing matches, *line is not written.
Control* findControl(Mixer& m, DWORD id, Line** line)
{
    for (auto& l : m.lines)
        for (auto& c : l.controls)
            if (c.id == id) {
                if (line) *line = &l;
                return &c;
            }
    return nullptr;
}

void fillLine(const Mixer& m, const Line& l, LPMIXERLINEA out)
{
    // The clearing below would wipe the caller's cbStruct, so it is saved and put back. It also
    // wipes the fields the caller searched by, so the line must be found before this is called.
    DWORD cb = out->cbStruct;
    std::memset(out, 0, sizeof(*out));
    out->cbStruct = cb;
    out->dwLineID = l.id;
    // Component types below SRC_FIRST (0x1000) are destinations, the rest sources: speakers (4)
    // are a destination, wave output (0x1008) is a source.
    bool source = l.componentType >= MIXERLINE_COMPONENTTYPE_SRC_FIRST;
    out->fdwLine = MIXERLINE_LINEF_ACTIVE | (source ? MIXERLINE_LINEF_SOURCE : 0);
    out->dwComponentType = l.componentType;
    out->cChannels = 2;
    out->cControls = static_cast<DWORD>(l.controls.size());
    copyName(out->szShortName, sizeof(out->szShortName), l.name);
    copyName(out->szName, sizeof(out->szName), l.name);
    copyName(out->Target.szPname, sizeof(out->Target.szPname), m.name);
}

void fillControl(const Control& c, LPMIXERCONTROLA out)
{
    std::memset(out, 0, sizeof(*out));
    out->cbStruct = sizeof(MIXERCONTROLA);
    out->dwControlID = c.id;
    out->dwControlType = c.desc.type;
    const char* name = c.desc.type == MIXERCONTROL_CONTROLTYPE_VOLUME ? "Volume"
                     : c.desc.type == MIXERCONTROL_CONTROLTYPE_MUTE   ? "Mute"
                                                                      : "Control";
    copyName(out->szShortName, sizeof(out->szShortName), name);
    copyName(out->szName, sizeof(out->szName), name);
    // A volume runs from 0 to 65535 in 65536 steps. Every other type is described as a switch from
    // 0 to 1, its minimum being 0 from the clearing above.
    if (c.desc.type == MIXERCONTROL_CONTROLTYPE_VOLUME) {
        out->Bounds.s2.dwMinimum = 0;
        out->Bounds.s2.dwMaximum = 65535;
        out->Metrics.cSteps = 65536;
    } else {
        out->Bounds.s2.dwMaximum = 1;
    }
}

// Accepts only details of one DWORD per channel (cbDetails is 4). The caller vouches that
// paDetails has room for cChannels of them, since the get function writes that many.
bool detailsValid(LPMIXERCONTROLDETAILS d)
{
    return d != nullptr && d->cbStruct == sizeof(MIXERCONTROLDETAILS) && d->paDetails != nullptr
        && d->cbDetails == 4 && d->cChannels >= 1;
}

} // namespace
} // namespace sim

using namespace sim;

UINT WINAPI mixerGetNumDevs()
{
    recordCall("mixerGetNumDevs");
    std::lock_guard<std::recursive_mutex> g(table().lock);
    return static_cast<UINT>(table().mixers.size());
}

MMRESULT WINAPI mixerGetDevCapsA(UINT_PTR uMxId, LPMIXERCAPSA pmxcaps, UINT cbmxcaps)
{
    recordCall("mixerGetDevCapsA", "id=" + std::to_string(uMxId));
    MMRESULT r = 0;
    if (failed("mixerGetDevCapsA", &r)) return r;
    // Any nonzero size will do, because the copy at the end is cut to it: 4 bytes receive just
    // wMid and wPid.
    if (pmxcaps == nullptr || cbmxcaps == 0) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::recursive_mutex> g(table().lock);
    MMRESULT error = MMSYSERR_NOERROR;
    // With flags of 0 the value may be an open handle or a mixer id; handles are tried first.
    auto m = mixerOf(reinterpret_cast<HMIXEROBJ>(uMxId), 0, &error);
    if (!m) return error;
    MIXERCAPSA caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.wMid = 0xFFFF;
    caps.wPid = 0xFFFF;
    caps.vDriverVersion = 0x0100;
    copyName(caps.szPname, sizeof(caps.szPname), m->name);
    for (auto& l : m->lines)
        if (l.componentType < MIXERLINE_COMPONENTTYPE_SRC_FIRST) ++caps.cDestinations;
    std::memcpy(pmxcaps, &caps, std::min<size_t>(cbmxcaps, sizeof(caps)));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen)
{
    recordCall("mixerOpen", "id=" + std::to_string(uMxId));
    MMRESULT r = 0;
    if (failed("mixerOpen", &r)) return r;
    if (phmx == nullptr) return MMSYSERR_INVALPARAM;
    if (fdwOpen != 0 || dwCallback != 0) return MMSYSERR_NOTSUPPORTED;   // no callbacks in the stand-in
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    if (uMxId >= t.mixers.size()) return MMSYSERR_BADDEVICEID;
    // Handles go up in steps of 4 and mixerClose does not give them back, so a closed handle is
    // not handed out again by the next open.
    uintptr_t h = t.nextHandle;
    t.nextHandle += 4;
    t.handles[h] = t.mixers[uMxId];
    *phmx = reinterpret_cast<HMIXER>(h);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerClose(HMIXER hmx)
{
    recordCall("mixerClose");
    MMRESULT r = 0;
    if (failed("mixerClose", &r)) return r;
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    // Erasing tells whether the handle was there, so closing it twice gives MMSYSERR_INVALHANDLE
    // the second time. A handle whose mixer is gone can still be closed.
    return t.handles.erase(reinterpret_cast<uintptr_t>(hmx)) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI mixerGetLineInfoA(HMIXEROBJ hmxobj, LPMIXERLINEA pmxl, DWORD fdwInfo)
{
    recordCall("mixerGetLineInfoA", "type=" + std::to_string(pmxl ? pmxl->dwComponentType : 0));
    MMRESULT r = 0;
    if (failed("mixerGetLineInfoA", &r)) return r;
    if (pmxl == nullptr || pmxl->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::recursive_mutex> g(table().lock);
    // fdwInfo carries two things: the kind of object, read here, and the kind of query, masked out
    // below.
    auto m = mixerOf(hmxobj, fdwInfo, &r);
    if (!m) return r;
    const Line* found = nullptr;
    switch (fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        for (auto& l : m->lines)
            if (l.componentType == pmxl->dwComponentType) { found = &l; break; }
        break;
    case MIXER_GETLINEINFOF_LINEID:
        for (auto& l : m->lines)
            if (l.id == pmxl->dwLineID) { found = &l; break; }
        break;
    // The index counts destinations only, since n++ runs just for lines that pass the type test.
    // With lines destination, source, destination, a dwDestination of 1 finds the third line.
    case MIXER_GETLINEINFOF_DESTINATION: {
        DWORD n = 0;
        for (auto& l : m->lines)
            if (l.componentType < MIXERLINE_COMPONENTTYPE_SRC_FIRST && n++ == pmxl->dwDestination) { found = &l; break; }
        break;
    }
    // Queries by source or target type end here, after the mixer lookup, so a bad device is
    // reported first.
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
    if (found == nullptr) return MIXERR_INVALLINE;
    fillLine(*m, *found, pmxl);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerGetLineControlsA(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSA pmxlc, DWORD fdwControls)
{
    recordCall("mixerGetLineControlsA", "type=" + std::to_string(pmxlc ? pmxlc->dwControlType : 0));
    MMRESULT r = 0;
    if (failed("mixerGetLineControlsA", &r)) return r;
    // Both queries below return a single control, so room for one MIXERCONTROLA is enough.
    if (pmxlc == nullptr || pmxlc->cbStruct < sizeof(MIXERLINECONTROLSA) || pmxlc->pamxctrl == nullptr
        || pmxlc->cbmxctrl < sizeof(MIXERCONTROLA))
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::recursive_mutex> g(table().lock);
    auto m = mixerOf(hmxobj, fdwControls, &r);
    if (!m) return r;
    switch (fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ONEBYTYPE:
        // The two errors differ: a line without a control of this type gives MIXERR_INVALCONTROL,
        // an unknown line id MIXERR_INVALLINE.
        for (auto& l : m->lines) {
            if (l.id != pmxlc->dwLineID) continue;
            for (auto& c : l.controls)
                if (c.desc.type == pmxlc->dwControlType) {
                    fillControl(c, pmxlc->pamxctrl);
                    return MMSYSERR_NOERROR;
                }
            return MIXERR_INVALCONTROL;
        }
        return MIXERR_INVALLINE;
    case MIXER_GETLINECONTROLSF_ONEBYID: {
        // The control id alone decides; the caller's dwLineID plays no part.
        Control* c = findControl(*m, pmxlc->dwControlID, nullptr);
        if (c == nullptr) return MIXERR_INVALCONTROL;
        fillControl(*c, pmxlc->pamxctrl);
        return MMSYSERR_NOERROR;
    }
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

MMRESULT WINAPI mixerGetControlDetailsA(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails)
{
    recordCall("mixerGetControlDetailsA", "id=" + std::to_string(pmxcd ? pmxcd->dwControlID : 0));
    MMRESULT r = 0;
    if (failed("mixerGetControlDetailsA", &r)) return r;
    // The low four bits hold the query; the mask drops the object flags in the high bits, which
    // mixerOf looks at.
    if (!detailsValid(pmxcd) || (fdwDetails & 0xF) != MIXER_GETCONTROLDETAILSF_VALUE) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::recursive_mutex> g(table().lock);
    auto m = mixerOf(hmxobj, fdwDetails, &r);
    if (!m) return r;
    Control* c = findControl(*m, pmxcd->dwControlID, nullptr);
    if (c == nullptr) return MIXERR_INVALCONTROL;
    auto* out = static_cast<DWORD*>(pmxcd->paDetails);
    // A control has one value, not one per channel: with cChannels 2 and a value of 30000, both
    // DWORDs become 30000.
    DWORD v = valueOf(*c);
    for (DWORD i = 0; i < pmxcd->cChannels; ++i) out[i] = v;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails)
{
    // Read ahead of the checks so that the log shows the value even for a refused call. Only the
    // first channel counts: writing 100 and 200 sets the control to 100.
    DWORD value = (pmxcd && pmxcd->paDetails) ? *static_cast<const DWORD*>(pmxcd->paDetails) : 0;
    recordCall("mixerSetControlDetails",
               "id=" + std::to_string(pmxcd ? pmxcd->dwControlID : 0) + " value=" + std::to_string(value));
    MMRESULT r = 0;
    if (failed("mixerSetControlDetails", &r)) return r;
    if (!detailsValid(pmxcd) || (fdwDetails & 0xF) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_INVALPARAM;
    // Still held while the control's own set function runs. The mutex is recursive, so that
    // function may call back into the mixer functions on the same thread.
    std::lock_guard<std::recursive_mutex> g(table().lock);
    auto m = mixerOf(hmxobj, fdwDetails, &r);
    if (!m) return r;
    Control* c = findControl(*m, pmxcd->dwControlID, nullptr);
    if (c == nullptr) return MIXERR_INVALCONTROL;
    // WinMM passes the value on to the device as written: no clamping to the
    // control's bounds and no folding of a nonzero MUTE to 1 here. What a
    // device makes of a value is the device's affair (the simulated machine's
    // plain controls keep it as written). No Windows mixer can be observed
    // under Wine here (no sound driver), so this rests on the host tests.
    if (c->desc.set) c->desc.set(value);
    else c->desc.value = value;
    return MMSYSERR_NOERROR;
}
