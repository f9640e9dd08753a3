// The private control interface called with whatever a client passes: any
// method, property index, index path, buffer size (the buffer is exactly
// that size, so AddressSanitizer sees a byte moved past it), value bytes and
// null buffers, interleaved with rescans, a notification callback that
// itself calls the interface, and a driver state that refuses rescans.
//
// Input: a sequence of calls {method u8, property u32, device u8, filter u8,
// pin u8, size u8, value bytes}.
#include "fuzz_support.h"

#include "devices/select.h"

#include <memory>

using namespace lumbrel;

namespace {

const DriverControlMethods* methods() { return static_cast<const DriverControlMethods*>(DriverControl.Methods); }

int callbackCalls = 0;
int callbackBudget = 0;

// A client callback that reads and writes through the interface while the
// rescan holds the lock, and asks for a rescan (which is refused).
uint32_t LUMBREL_CDECL clientCallback(void* context)
{
    ++callbackCalls;
    uint32_t flags = 0;
    methods()->getDeviceProperty(&DriverControl, 0, 0, &flags, sizeof flags);
    methods()->setDeviceProperty(&DriverControl, 0, 0, &flags, sizeof flags);
    if (methods()->rescanDevices(&DriverControl) != ControlErrorInCallback)
        std::abort();
    return callbackBudget-- > 0 ? 1u : 0u;   // a few more rescans, never without end
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ByteReader in(data, size);
    fuzz::resetDriver();
    for (const char* device : {"tessaril", "pardolin", "hda-codec", "busy-usb"})
        sim::addKsCatalogueDevice(device);
    callbackCalls = 0;
    callbackBudget = 0;
    ComObject* self = &DriverControl;
    const DriverControlMethods* m = methods();

    for (int calls = 0; calls < 48 && !in.empty(); ++calls) {
        const uint8_t method = in.u8();
        const uint32_t property = in.u8() < 0xF0 ? in.u8() % 16 : in.u32();
        const uint32_t device = in.u8() % 6, filter = in.u8() % 6, pin = in.u8() % 6;
        const uint8_t sizeByte = in.u8();
        const uint32_t bufferSize = sizeByte < 0xF0 ? sizeByte % 12 : in.u32();
        std::vector<uint8_t> bytes = in.bytes(8);
        // The buffer: exactly `bufferSize` bytes when that is small, or null.
        const size_t room = bufferSize <= 64 ? bufferSize : 64;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[room == 0 ? 1 : room]);
        std::memset(buffer.get(), 0, room == 0 ? 1 : room);
        if (!bytes.empty() && room != 0)
            std::memcpy(buffer.get(), bytes.data(), bytes.size() < room ? bytes.size() : room);
        void* value = (method & 0x80) ? nullptr : buffer.get();
        // A client that claims more room than it has would be at fault
        // itself: sizes beyond the buffer come with no buffer at all.
        if (bufferSize > room)
            value = nullptr;

        switch (method & 0x0F) {
        case 0:
            if (m->getInterfaceVersion(self) != ControlInterfaceVersion)
                std::abort();
            break;
        case 1:
            m->rescanDevices(self);
            break;
        case 2:
            callbackBudget = property % 3;
            m->setNotificationCallback(self, (method & 0x10) ? nullptr : clientCallback, nullptr);
            break;
        case 3:
            m->getDeviceProperty(self, property, device, value, bufferSize);
            break;
        case 4:
            m->setDeviceProperty(self, property, device, value, bufferSize);
            break;
        case 5:
            m->getFilterProperty(self, property, device, filter, value, bufferSize);
            break;
        case 6:
            m->setFilterProperty(self, property, device, filter, value, bufferSize);
            break;
        case 7:
            m->getPinProperty(self, property, device, filter, pin, value, bufferSize);
            break;
        case 8:
            m->setPinProperty(self, property, device, filter, pin, value, bufferSize);
            break;
        case 9:   // the host's state: buffers made, running, or back to initialised
            DriverState = property % 4;
            break;
        default:
            break;
        }
    }
    // What the rest of the driver reads of the tree the client changed.
    if (GlobalInitDone()) {
        fuzz::walkTree();
        EnterGlobalLock();
        RescanDevices();
        LeaveGlobalLock();
        fuzz::walkTree();
    }
    m->setNotificationCallback(self, nullptr, nullptr);
    DeleteGlobalLock();
    return 0;
}
