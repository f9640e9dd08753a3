// Active selection of devices, filters and pins.
#include "devices/select.h"

#include "module/config_block.h"
#include "module/settings.h"

namespace lumbrel {

namespace {

// Decides which devices, filters and pins carry FlagActive. SelectActivePinsWith walks the tree
// three times in a fixed order: the first walk loads the pins' stored flags, the second loads the
// filters' flags and repairs each filter's pin choice, and the third loads the devices' flags and
// picks filters for a device that has none active. Each walk relies on flags the earlier ones
// left. The context carries the setting in and the count of active devices out, and a count of
// zero leads to one fallback device being activated.
struct SelectionContext {
    uint32_t AllDevicesActive;   // $INS
    uint32_t ActiveDevices;
};

// The device survey: the largest render and capture channel counts over the
// device's filters and the pins that first reached them.
struct DeviceSurvey {
    uint32_t ActiveFilters;
    uint32_t RenderChannels;
    PinNode* RenderPin;
    uint32_t CaptureChannels;
    PinNode* CapturePin;
};

void FindBestFilterVisit(DeviceSurvey* survey, FilterNode* filter)
{
    if ((filter->Flags & FlagActive) != 0)
        ++survey->ActiveFilters;
    PinNode* render = nullptr;
    PinNode* capture = nullptr;
    FindBestFilterPins(filter, &render, &capture);
    if (render != nullptr) {
        // Only a strictly larger count replaces the pin, so on a tie the earlier pin stays and the
        // filter goes on to the capture check.
        if (render->Channels > survey->RenderChannels) {
            survey->RenderChannels = render->Channels;
            survey->RenderPin = render;
        } else if (render->Channels < survey->RenderChannels) {
            return;   // no capture check for this filter
        }
    }
    if (capture != nullptr && capture->Channels > survey->CaptureChannels) {
        survey->CaptureChannels = capture->Channels;
        survey->CapturePin = capture;
    }
}

void ActivateBestFilterVisit(const DeviceSurvey* survey, FilterNode* filter)
{
    PinNode* render = nullptr;
    PinNode* capture = nullptr;
    FindBestFilterPins(filter, &render, &capture);
    // A filter with several pins qualifies by its channel count alone. A single-pin filter must
    // hold the very pin the survey recorded, so of two equal single-pin filters only the first is
    // activated.
    bool severalPins = FirstPin(filter) != nullptr && FirstPin(filter)->NextSibling != nullptr;
    if (survey->RenderChannels > 0 && render != nullptr) {
        if (render->Channels == survey->RenderChannels && (severalPins || FirstPin(filter) == survey->RenderPin))
            filter->Flags |= FlagActive;
    } else if (survey->CaptureChannels > 0 && capture != nullptr) {
        if (capture->Channels == survey->CaptureChannels && (severalPins || FirstPin(filter) == survey->CapturePin))
            filter->Flags |= FlagActive;
    }
}

} // namespace

bool IsBetterFormat(const PinNode* candidate, const PinNode* best)
{
    if (candidate->MaxRate < 44100)
        return false;
    if (candidate->Channels != best->Channels)
        return candidate->Channels > best->Channels;
    if (candidate->Bits != best->Bits)
        return candidate->Bits > best->Bits;
    if (candidate->MaxRate != best->MaxRate)
        return candidate->MaxRate > best->MaxRate;
    // On a complete tie the candidate wins, so of two identical pins FindBestFilterPins ends with
    // the later one.
    return candidate->MinRate <= best->MinRate;
}

void FindBestFilterPins(const FilterNode* filter, PinNode** bestRender, PinNode** bestCapture)
{
    *bestRender = nullptr;
    *bestCapture = nullptr;
    for (PinNode* pin = FirstPin(filter); pin != nullptr; pin = NextPin(pin)) {
        if (IsRenderPin(pin)) {
            // The first pin of a direction is taken without a comparison, so one with a MaxRate of
            // 32000 can still be chosen when no later pin beats it.
            if (*bestRender == nullptr || IsBetterFormat(pin, *bestRender))
                *bestRender = pin;
        } else if (IsCapturePin(pin)) {
            if (*bestCapture == nullptr || IsBetterFormat(pin, *bestCapture))
                *bestCapture = pin;
        }
    }
}

void LoadPinStateVisit(DeviceNode*, FilterNode*, PinNode* pin, void*)
{
    LoadNodeSettings(pin);
    if (pin->CurrentInstances < pin->PossibleInstances)
        pin->Flags |= FlagInstanceFree;
}

void SelectFilterPinsVisit(DeviceNode*, FilterNode* filter, PinNode* pin, void*)
{
    if (pin != FirstPin(filter))
        return;   // once per filter
    LoadNodeSettings(filter);
    uint32_t activeRender = 0, activeCapture = 0;
    for (PinNode* p = FirstPin(filter); p != nullptr; p = NextPin(p)) {
        if ((p->Flags & FlagActive) == 0)
            continue;
        if (IsRenderPin(p))
            ++activeRender;
        else if (IsCapturePin(p))
            ++activeCapture;
    }
    // One render pin, one capture pin or one of each is kept. No active pin, or two in one
    // direction, has both directions chosen again.
    if (activeRender < 2 && activeCapture < 2 && activeRender + activeCapture > 0)
        return;   // the stored choice stands
    PinNode* render = nullptr;
    PinNode* capture = nullptr;
    FindBestFilterPins(filter, &render, &capture);
    for (PinNode* p = FirstPin(filter); p != nullptr; p = NextPin(p)) {
        if (p == render || p == capture)
            p->Flags |= FlagActive;
        else
            p->Flags &= ~FlagActive;
    }
}

void SelectDeviceVisit(DeviceNode* device, FilterNode* filter, PinNode* pin, void* context)
{
    if (filter != FirstFilter(device) || pin != FirstPin(filter))
        return;   // once per device
    auto* selection = static_cast<SelectionContext*>(context);
    LoadNodeSettings(device);
    // Set after the stored flags are loaded, so the setting also activates a device that was
    // stored as inactive.
    if (selection->AllDevicesActive != 0)
        device->Flags |= FlagActive;
    if ((device->Flags & FlagActive) != 0)
        ++selection->ActiveDevices;

    // The survey has to cover every filter before any is activated, because the largest channel
    // counts are known only at the end. One filter already active keeps the stored choice.
    DeviceSurvey survey = {0, 0, nullptr, 0, nullptr};
    for (FilterNode* f = FirstFilter(device); f != nullptr; f = NextFilter(f))
        FindBestFilterVisit(&survey, f);
    if (survey.ActiveFilters == 0)
        for (FilterNode* f = FirstFilter(device); f != nullptr; f = NextFilter(f))
            ActivateBestFilterVisit(&survey, f);
}

void SelectActivePins() { SelectActivePinsWith(OemConfigBlock.AllDevicesActive); }

void SelectActivePinsWith(uint32_t allDevicesActive)
{
    SelectionContext context = {allDevicesActive, 0};
    WalkDeviceTree(LoadPinStateVisit, &context);
    WalkDeviceTree(SelectFilterPinsVisit, &context);
    WalkDeviceTree(SelectDeviceVisit, &context);

    DeviceNode* first = FirstDeviceNode();
    if (context.ActiveDevices != 0 || first == nullptr)
        return;
    DeviceNode* last = first;
    // The fallback is the first device with more than one filter, or more than one pin on its only
    // filter; if there is none, the last device in the list.
    for (DeviceNode* d = first; d != nullptr; d = NextDevice(d)) {
        last = d;
        FilterNode* f = FirstFilter(d);
        bool severalFilters = f != nullptr && f->NextSibling != nullptr;
        bool severalPins = f != nullptr && FirstPin(f) != nullptr && FirstPin(f)->NextSibling != nullptr;
        if (severalFilters || severalPins) {
            d->Flags |= FlagActive;
            return;
        }
    }
    last->Flags |= FlagActive;
}

} // namespace lumbrel
