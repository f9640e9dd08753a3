// Builds small device trees the way enumeration does, for the driver's tests.
#pragma once

#include "devices/device_tree.h"

#include <cstring>

namespace lumbrel_test {

inline SP_DEVICE_INTERFACE_DETAIL_DATA_A* poolInterfaceDetail(const char* devicePath)
{
    size_t length = std::strlen(devicePath);
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(
        lumbrel::PoolAllocAligned(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + length + 1, 4));
    if (detail != nullptr)
        std::memcpy(detail->DevicePath, devicePath, length + 1);
    return detail;
}

struct PinDef {
    uint32_t pinId;
    uint32_t channels;   // 0: the pin is dropped
    uint32_t dataflow;
};

// One device with one filter and the given pins; returns the finished
// device (null when it was dropped) and the last filter and pin made.
struct BuiltDevice {
    lumbrel::DeviceNode* device;
    lumbrel::FilterNode* filter;
    lumbrel::PinNode* pin;
};

inline BuiltDevice buildDevice(lumbrel::DeviceNode* previous, uint32_t deviceId, const char* interfacePath,
                               const PinDef* pins, size_t pinCount, bool waveRt = false)
{
    using namespace lumbrel;
    BuiltDevice out = {};
    DeviceNode* d = NewDeviceNode(previous);
    if (d == nullptr)
        return out;
    d->DeviceId = deviceId;
    FilterNode* f = NewFilterNode(d, nullptr);
    if (f != nullptr) {
        f->InterfaceDetail = poolInterfaceDetail(interfacePath);
        if (waveRt)
            f->Flags |= FlagRtAudio;
        PinNode* current = nullptr;
        for (size_t i = 0; i < pinCount; ++i) {
            PinNode* p = NewPinNode(f, current);
            if (p == nullptr)
                break;
            p->ConnectRequest.Connect.PinId = pins[i].pinId;
            p->Channels = pins[i].channels;
            p->Dataflow = pins[i].dataflow;
            current = FinishPinNode(f, p);
        }
        out.pin = current;
    }
    out.filter = FinishFilterNode(d, f);
    out.device = FinishDeviceNode(d);
    return out;
}

} // namespace lumbrel_test
