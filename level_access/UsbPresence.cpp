/*
 * Lists the USB device interfaces that are present and open for writing, and looks for a vendor
 * and product pair in that list. Each lookup enumerates the bus again through SetupAPI, so its
 * answer reflects the moment of the call and its cost is that of a full scan.
 */
#include "level_access/UsbPresence.h"

#include "framework_adaptations/wide_text.h"
#include "platform/winapi.h"

#include <cstring>

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA as 32-bit Windows has it");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6,
              "fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_W as 32-bit Windows has it");
#endif

namespace {

// GUID_DEVINTERFACE_USB_DEVICE
const GUID usbDeviceInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

juce::String usbIdEntryOf(const juce::String& path)
{
    // A marker that is missing counts as position -1, so its four characters
    // come from index 3; a range past the end is cut there.
    const int v = path.indexOfIgnoreCase("vid_") + 4;
    const int p = path.indexOfIgnoreCase("pid_") + 4;
    // A path holding "vid_12ab&pid_34CD" gives "0x12ab:0x34CD".
    return "0x" + path.substring(v, v + 4) + ":" + "0x" + path.substring(p, p + 4);
}

} // namespace

juce::StringArray scanUsbDevices()
{
    juce::StringArray list;

    HDEVINFO set = SetupDiGetClassDevsW(&usbDeviceInterfaceClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return list;

    SP_DEVICE_INTERFACE_DATA interfaceData;
    std::memset(&interfaceData, 0, sizeof(interfaceData));
    // SetupAPI checks this size to recognise the structure's layout; enumeration fails if it is
    // not set.
    interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);

    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set, nullptr, &usbDeviceInterfaceClass, index, &interfaceData); ++index) {
        DWORD size = 0;
        // Called without a buffer, this fails by design but stores in size the bytes needed for
        // the fixed part and the path.
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &size, nullptr);
        // Too small a size cannot even hold the fixed part and the terminator.
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;

        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(GlobalAlloc(GPTR, size));
        if (detail == nullptr)
            continue;
        // This is the size of the fixed part, not of the allocation; the call rejects other
        // values.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // A failure leaves the zero-filled path, which does not open.
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, size, nullptr, nullptr);

        // Opening is only a test: nothing is written through the handle, and an interface that
        // refuses is left out of the list.
        HANDLE device = CreateFileW(detail->DevicePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (device != INVALID_HANDLE_VALUE) {
            const juce::String path = tessaril::stringFromWide(detail->DevicePath);
            list.add(usbIdEntryOf(path));
            CloseHandle(device);
        }
        // Reached whether or not the device opened, so each block is freed in the iteration that
        // allocated it.
        GlobalFree(detail);
    }

    SetupDiDestroyDeviceInfoList(set);
    return list;
}

bool isUsbDevicePresent(juce::String vendorId, juce::String productId)
{
    if (!vendorId.startsWith("0x"))
        vendorId = "0x" + vendorId;
    if (!productId.startsWith("0x"))
        productId = "0x" + productId;
    // Ids "12AB" and "0x34cd" become "0x12AB:0x34cd", which matches the entry "0x12ab:0x34CD"
    // because the search ignores case.
    const juce::String target = vendorId + ":" + productId;

    for (auto& entry : scanUsbDevices())
        if (entry.containsIgnoreCase(target))
            return true;
    return false;
}
