/*
 * Reads and sets the volume and mute state of a sound device through the Windows mixer API. Each
 * public call starts from the stored device name and searches the installed mixers again, so no
 * mixer id or handle is kept between calls. The search accepts a mixer only after reading both its
 * volume and its mute control for the requested direction. The id it finds then goes to a second
 * step, which opens the mixer anew, walks from line to control to value, and closes it on return.
 */
#include "level_access/DefaultImpl.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace volume {

#if defined(_WIN32) && !defined(_WIN64)
// These sizes are handed to the mixer API in the cbStruct and cbmxctrl fields, so a different
// packing would make the calls fail or misread memory. The check is limited to 32-bit builds
// because pointer-sized members make some of these structures larger on 64-bit.
static_assert(sizeof(MIXERCAPSA) == 48, "MIXERCAPSA as 32-bit Windows has it");
static_assert(sizeof(MIXERLINEA) == 168, "MIXERLINEA as 32-bit Windows has it");
static_assert(sizeof(MIXERLINECONTROLSA) == 24, "MIXERLINECONTROLSA as 32-bit Windows has it");
static_assert(sizeof(MIXERCONTROLA) == 148, "MIXERCONTROLA as 32-bit Windows has it");
static_assert(sizeof(MIXERCONTROLDETAILS) == 24, "MIXERCONTROLDETAILS as 32-bit Windows has it");
#endif

namespace {

// Marks "nothing found". The search counts up from 0 and stays below the device count, so no
// candidate can equal it.
constexpr UINT noMixer = 0xFFFFFFFF;

// One open mixer handle, closed when the access ends.
class OpenMixer {
public:
    explicit OpenMixer(UINT id)
    {
        // The handle is taken over only on success; otherwise the member stays null and the
        // destructor closes nothing.
        HMIXER h = nullptr;
        if (mixerOpen(&h, id, 0, 0, 0) == MMSYSERR_NOERROR)
            handle = h;
    }
    ~OpenMixer()
    {
        if (handle != nullptr)
            mixerClose(handle);
    }
    bool isOpen() const { return handle != nullptr; }

    // The first line of the direction's component type.
    bool getLine(bool isInput, MIXERLINEA& line) const
    {
        std::memset(&line, 0, sizeof(line));
        line.cbStruct = sizeof(MIXERLINEA);
        line.dwComponentType = isInput ? MIXERLINE_COMPONENTTYPE_SRC_LINE : MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        return mixerGetLineInfoA(object(), &line, MIXER_GETLINEINFOF_COMPONENTTYPE) == MMSYSERR_NOERROR;
    }

    // Needs a line already filled by getLine, of which only the line id is used. The API writes
    // its single result straight into the caller's control.
    bool getControl(const MIXERLINEA& line, DWORD controlType, MIXERCONTROLA& control) const
    {
        std::memset(&control, 0, sizeof(control));
        MIXERLINECONTROLSA controls;
        std::memset(&controls, 0, sizeof(controls));
        controls.cbStruct = sizeof(MIXERLINECONTROLSA);
        controls.dwLineID = line.dwLineID;
        controls.dwControlType = controlType;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof(MIXERCONTROLA);
        controls.pamxctrl = &control;
        return mixerGetLineControlsA(object(), &controls, MIXER_GETLINECONTROLSF_ONEBYTYPE) == MMSYSERR_NOERROR;
    }

    // The caller's variable is itself the buffer the API fills, so its content counts only when
    // this returns true.
    bool readValue(const MIXERCONTROLA& control, DWORD& value) const
    {
        MIXERCONTROLDETAILS details;
        describe(control, value, details);
        return mixerGetControlDetailsA(object(), &details, 0) == MMSYSERR_NOERROR;
    }

    bool writeValue(const MIXERCONTROLA& control, DWORD value) const
    {
        MIXERCONTROLDETAILS details;
        describe(control, value, details);
        return mixerSetControlDetails(object(), &details, 0) == MMSYSERR_NOERROR;
    }

private:
    // One value for all channels.
    static void describe(const MIXERCONTROLA& control, DWORD& value, MIXERCONTROLDETAILS& details)
    {
        std::memset(&details, 0, sizeof(details));
        details.cbStruct = sizeof(MIXERCONTROLDETAILS);
        details.dwControlID = control.dwControlID;
        details.cChannels = 1;
        details.cMultipleItems = 0;
        details.cbDetails = sizeof(DWORD);
        details.paDetails = &value;
    }

    HMIXEROBJ object() const { return reinterpret_cast<HMIXEROBJ>(handle); }

    HMIXER handle = nullptr;
};

} // namespace

// Maps 0..1 onto 0..65535 and drops the fraction: 1.0 gives 65535, while 0.5 gives 32767.5 and so
// 32767, which reads back as about 0.49999.
DWORD mixerVolumeOf(float level)
{
    return static_cast<DWORD>(static_cast<uint64_t>(static_cast<int64_t>(static_cast<double>(level) * 65535.0)));
}

float levelOfMixerVolume(DWORD value)
{
    return static_cast<float>(static_cast<double>(value) / 65535.0);
}

DefaultImpl::DefaultImpl(const juce::String& name)
    : deviceName(name)
{
}

bool DefaultImpl::isAvailable(bool isInput)
{
    UINT id = noMixer;
    return findMixer(deviceName.toRawUTF8(), &id, isInput);
}

bool DefaultImpl::setLevel(float level, bool mute, bool isInput)
{
    UINT id = noMixer;
    if (!findMixer(deviceName.toRawUTF8(), &id, isInput))
        return false;
    return setMixerLine(id, level, mute, isInput);
}

// The mute pointer may be null. A result of 0 can mean silence or that no usable mixer was found.
float DefaultImpl::getLevel(bool* mute, bool isInput)
{
    float level = 0.0f;
    bool scratch = false;
    if (mute == nullptr)
        mute = &scratch;
    UINT id = noMixer;
    if (findMixer(deviceName.toRawUTF8(), &id, isInput))
        getMixerLine(id, &level, mute, isInput);
    return level;
}

bool DefaultImpl::findMixer(const char* name, UINT* id, bool isInput)
{
    *id = noMixer;
    const UINT count = mixerGetNumDevs();
    for (UINT candidate = 0; candidate < count; ++candidate) {
        MIXERCAPSA caps;
        std::memset(&caps, 0, sizeof(caps));
        if (mixerGetDevCapsA(candidate, &caps, sizeof(caps)) != MMSYSERR_NOERROR)
            continue;
        // The product name is at most 32 bytes; a driver may fill them all.
        const std::string productName(caps.szPname, strnlen(caps.szPname, sizeof(caps.szPname)));
        // A case-sensitive substring match: the device name must occur somewhere within the
        // product name, which may be longer.
        if (productName.find(name) == std::string::npos)
            continue;

        // The inner block closes the probed mixer before the search ends, so the caller's own open
        // does not overlap with this one. Leaving through continue closes it too.
        bool usable = false;
        {
            OpenMixer mixer(candidate);
            if (!mixer.isOpen())
                continue;
            MIXERLINEA line;
            MIXERCONTROLA volumeControl, muteControl;
            DWORD volumeValue = 0, muteValue = 0;
            // The order matters, as each step uses what the one before it filled in, and the first
            // failure stops the chain.
            usable = mixer.getLine(isInput, line)
                  && mixer.getControl(line, MIXERCONTROL_CONTROLTYPE_VOLUME, volumeControl)
                  && mixer.readValue(volumeControl, volumeValue)
                  && mixer.getControl(line, MIXERCONTROL_CONTROLTYPE_MUTE, muteControl)
                  && mixer.readValue(muteControl, muteValue);
        }
        if (usable) {
            *id = candidate;
            break;
        }
    }
    return *id != noMixer;
}

// The volume is written before the mute control is looked up, so false can also mean that the new
// volume is already in effect.
bool DefaultImpl::setMixerLine(UINT id, float level, bool mute, bool isInput)
{
    OpenMixer mixer(id);
    if (!mixer.isOpen())
        return false;
    MIXERLINEA line;
    MIXERCONTROLA volumeControl, muteControl;
    return mixer.getLine(isInput, line)
        && mixer.getControl(line, MIXERCONTROL_CONTROLTYPE_VOLUME, volumeControl)
        && mixer.writeValue(volumeControl, mixerVolumeOf(level))
        && mixer.getControl(line, MIXERCONTROL_CONTROLTYPE_MUTE, muteControl)
        && mixer.writeValue(muteControl, mute ? 1 : 0);
}

// Both outputs are reset first, then set as soon as each value is known. If only the mute part
// fails, the result is false but the level just read stays, and getLevel still returns it.
bool DefaultImpl::getMixerLine(UINT id, float* level, bool* mute, bool isInput)
{
    *level = 0.0f;
    *mute = false;
    OpenMixer mixer(id);
    if (!mixer.isOpen())
        return false;
    MIXERLINEA line;
    MIXERCONTROLA volumeControl, muteControl;
    DWORD volumeValue = 0, muteValue = 0;
    if (!mixer.getLine(isInput, line)
        || !mixer.getControl(line, MIXERCONTROL_CONTROLTYPE_VOLUME, volumeControl)
        || !mixer.readValue(volumeControl, volumeValue))
        return false;
    *level = levelOfMixerVolume(volumeValue);
    if (!mixer.getControl(line, MIXERCONTROL_CONTROLTYPE_MUTE, muteControl)
        || !mixer.readValue(muteControl, muteValue))
        return false;
    *mute = muteValue == 1;
    return true;
}

} // namespace volume
