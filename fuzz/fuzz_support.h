// Shared pieces of the fuzz targets: a reader that turns the fuzzer's bytes
// into values (running dry gives zeros, never an error), the driver's
// module-wide state put back before each input, and a configuration block
// that a target may rewrite the way a patching tool rewrites a built module.
#pragma once

#include "module/config_block.h"
#include "ui/control_interface.h"
#include "devices/device_tree.h"
#include "host_interface/driver_object.h"
#include "module/realtime.h"
#include "module/settings.h"

#include "sim/ks_devices.h"
#include "sim/machine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t u8()
    {
        return pos_ < size_ ? data_[pos_++] : 0;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }

    // Up to `count` bytes (fewer when the input runs out).
    std::vector<uint8_t> bytes(size_t count)
    {
        size_t n = count < left() ? count : left();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // A text: a length byte (up to 255, or a longer one after 0xFF), then
    // that many bytes; NULs inside are kept out (the platform's texts have
    // none).
    std::string text()
    {
        size_t n = u8();
        if (n == 0xFF)
            n = u16() % 1024;
        std::vector<uint8_t> b = bytes(n);
        std::string s;
        for (uint8_t c : b)
            if (c != 0)
                s += static_cast<char>(c);
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The configuration block made writable once, for targets that rewrite it.
inline void makeConfigBlockWritable()
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t at = reinterpret_cast<uintptr_t>(&lumbrel::OemConfigBlock);
    uintptr_t start = at & ~(page - 1);
    uintptr_t end = (at + sizeof lumbrel::OemConfigBlock + page - 1) & ~(page - 1);
    if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) != 0)
        std::abort();
}

inline uint8_t* configBlockBytes()
{
    return reinterpret_cast<uint8_t*>(const_cast<lumbrel::OemConfigBlockImage*>(&lumbrel::OemConfigBlock));
}

// The driver's module-wide values and the simulated machine at their start.
inline void resetDriver()
{
    using namespace lumbrel;
    DeleteGlobalLock();
    sim::reset();
    PoolReset(PoolStart());
    GlobalFlags = 0;
    StoredSampleRate = DefaultSampleRate;
    PanelPosition = DefaultPanelPosition;
    HostId = 0;
    SuppressSettingsReads = 0;
    SysHandle = nullptr;
    NotificationCallback = DefaultNotificationCallback;
    NotificationContext = nullptr;
    NotificationNesting = 0;
    DriverState = DriverClosed;
    DriverControl.RefCount = 0;
}

// With FUZZ_SHOW_TREE set in the environment, prints the tree (for looking
// at what a seed makes of the driver: fuzz_target SEED).
inline void showTree()
{
    using namespace lumbrel;
    if (std::getenv("FUZZ_SHOW_TREE") == nullptr)
        return;
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        std::printf("device %08X flags %08X \"%s\" id \"%s\" service \"%s\"\n", d->DeviceId, d->Flags, d->Name,
                    d->HardwareId, d->ServiceName);
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            std::printf("  filter flags %08X kinds %u \"%s\"\n", f->Flags, f->TopologyKinds, f->FriendlyName);
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
                std::printf("    pin %u flags %08X dataflow %u channels %u bits %u rates %u-%u instances %u/%u\n",
                            p->ConnectRequest.Connect.PinId, p->Flags, p->Dataflow, p->Channels, p->Bits, p->MinRate,
                            p->MaxRate, p->CurrentInstances, p->PossibleInstances);
        }
    }
}

// Reads every field of the tree the way the rest of the driver does: the
// texts up to their terminators, the key paths, the links.
inline size_t walkTree()
{
    using namespace lumbrel;
    showTree();
    size_t sum = 0;
    char path[SettingsPathCapacity];
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        sum += std::strlen(d->Name) + std::strlen(d->HardwareId) + std::strlen(d->Manufacturer)
               + std::strlen(d->ServiceName) + std::strlen(d->LocationInfo);
        sum += BuildNodeKeyPath(d, nullptr, nullptr, path, sizeof path);
        for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f)) {
            sum += std::strlen(f->FriendlyName) + std::strlen(f->InterfaceDetail->DevicePath);
            sum += BuildNodeKeyPath(d, f, nullptr, path, sizeof path);
            for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p)) {
                sum += BuildNodeKeyPath(d, f, p, path, sizeof path);
                sum += p->Channels + p->Bits + p->MinRate + p->MaxRate;
                NodePath np;
                FindNodePath(p, &np);
                if (np.Device != d || np.Filter != f || np.Pin != p)
                    std::abort();   // a pin the tree cannot find its way back to
            }
        }
    }
    return sum;
}

} // namespace fuzz
