// The configuration block as a patching tool may leave it: the input is laid
// over the block (a shorter input leaves the rest as built), then everything
// that reads the block runs: module start (class key path, identifiers),
// getDriverName's copy into a host's 32 bytes, the settings tree's root,
// registration and unregistration, a first scan of the catalogue's devices
// with the hardware-id pattern, the device defaults and $INS, the quirk
// look-up with $LIM/$LOM and the tray's $DFL test.
#include "fuzz_support.h"

#include "module/com_exports.h"
#include "devices/quirks.h"
#include "ui/ui_thread.h"

#include <memory>

using namespace lumbrel;

namespace {
uint8_t builtBlock[OemConfigBlockSize];
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::makeConfigBlockWritable();
    std::memcpy(builtBlock, fuzz::configBlockBytes(), OemConfigBlockSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::resetDriver();
    for (const char* device : {"tessaril", "pardolin", "hda-codec", "usb-headset-48k"})
        sim::addKsCatalogueDevice(device);
    sim::registerModule("Lumbrel", {}, "C:\\Program Files\\Corvane\\Lumbrel.dll");

    uint8_t* block = fuzz::configBlockBytes();
    std::memcpy(block, builtBlock, OemConfigBlockSize);
    std::memcpy(block, data, size < OemConfigBlockSize ? size : OemConfigBlockSize);

    ModuleProcessAttach(reinterpret_cast<HINSTANCE>(sim::moduleHandle("Lumbrel")));
    if (std::strlen(ClassKeyPath) >= sizeof ClassKeyPath)
        std::abort();

    // A host's buffer for getDriverName is 32 bytes: exactly that, so that
    // AddressSanitizer sees a byte written past it.
    std::unique_ptr<char[]> name(new char[32]);
    size_t length = CopyDriverName(name.get(), 32);
    if (length > DriverNameMaxLength || std::strlen(name.get()) != length)
        std::abort();

    char root[SettingsPathCapacity];
    BuildSettingsRootPath(root, sizeof root);

    RegisterDriver();
    UnregisterDriver();

    DriverGlobalInit();
    fuzz::walkTree();
    for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
        DriverQuirk q = LookupDriverQuirks(d);
        (void)q;
        SaveNodeSettings(d);
    }
    SaveNodeSettings(nullptr);
    TrayNotificationsAllowed();
    DeleteGlobalLock();

    std::memcpy(block, builtBlock, OemConfigBlockSize);
    return 0;
}
