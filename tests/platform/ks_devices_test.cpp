// The simulated kernel-streaming devices answer as Windows does: property
// GETs on an overlapped filter handle, size queries, pending requests,
// device properties and aliases, and pin creation with instance limits.
#include "platform/winapi.h"

#include "sim/clock.h"
#include "sim/ks_devices.h"
#include "sim/machine.h"
#include "sim/objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Starts each test on a reset simulated machine and opens its filters. Devices are added by the
// tests themselves, so each sees only the ones it asked for.
class KsDevices : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // The clock is put back to real time here because a test may have made it manual; a later test
    // waiting for a pending request would otherwise wait on a clock that nobody moves.
    void TearDown() override
    {
        sim::reset();
        sim::setClockRealTime();
    }

    // The handle is opened for overlapped use, so each DeviceIoControl on it must pass an
    // OVERLAPPED. The index picks one of the device's filters, the first by default. A failed open
    // is returned as INVALID_HANDLE_VALUE for the caller to check.
    HANDLE openFilter(DWORD devInst, size_t index = 0)
    {
        std::string path = sim::ksFilterPath(devInst, index);
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }

    // The TESSARIL filter, on a device that completes its requests later.
    HANDLE openPendingFilter()
    {
        // Only this local description is changed, and before the device is added from it. The flag
        // is set on filter 0, the one that openFilter opens by default.
        sim::KsDeviceDef desc = sim::ksCatalogueDevice("tessaril");
        desc.filters[0].pendingRequests = true;
        return openFilter(sim::addKsDevice(desc));
    }
};

// Builds the input of a GET on one pin property. The initialiser zeroes the fields not set here,
// and the pin id is not checked, so a test can ask for a pin that does not exist.
KSP_PIN pinRequest(ULONG id, ULONG pin)
{
    KSP_PIN r{};
    r.Property.Set = KSPROPSETID_Pin;
    r.Property.Id = id;
    r.Property.Flags = KSPROPERTY_TYPE_GET;
    r.PinId = pin;
    return r;
}

} // namespace

TEST_F(KsDevices, PropertyRequestsSignalTheEventAndSizeQueriesGiveTheSize)
{
    DWORD dev = sim::addKsCatalogueDevice("tessaril");
    HANDLE filter = openFilter(dev);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    // An auto-reset event, initially unsignalled: a successful wait on it also resets it.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    // The low bit of hEvent tells Windows not to queue the completion to an I/O completion port.
    // It is not part of the handle, so the event must still be signalled, and the wait below uses
    // the plain handle.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);

    KSP_PIN request = pinRequest(KSPROPERTY_PIN_CTYPES, 0);
    ULONG count = 0;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &count, 4, &returned, &ov));
    // A timeout of 0 does not wait at all, so the event must already be signalled when the call
    // returns.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(count, 4u);

    request = pinRequest(KSPROPERTY_PIN_DATARANGES, 0);
    returned = 0;
    // No output buffer and a length of 0 ask for the size alone: the call fails with
    // ERROR_MORE_DATA and puts the bytes needed in returned.
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, nullptr, 0, &returned, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // The 8 bytes are the KSMULTIPLE_ITEM header, two ULONGs for size and count, followed by the
    // pin's four audio ranges.
    EXPECT_EQ(returned, 8u + 4 * sizeof(KSDATARANGE_AUDIO));

    // A pin id the filter does not have.
    request = pinRequest(KSPROPERTY_PIN_DATAFLOW, 9);
    // returned still holds the size from the query above, so finding 0 afterwards shows that the
    // failing call itself cleared it.
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &count, 4, &returned, &ov));
    EXPECT_EQ(returned, 0u);

    CloseHandle(event);
    CloseHandle(filter);
}

TEST_F(KsDevices, APendingRequestCompletesLaterIntoTheCallersBuffers)
{
    HANDLE filter = openPendingFilter();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    KSP_PIN request = pinRequest(KSPROPERTY_PIN_DATAFLOW, 3);
    ULONG dataflow = 0;
    DWORD returned = 0;
    // The call returns before the answer exists, so request, dataflow and ov must stay alive and
    // untouched until the event is signalled.
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &dataflow, 4, &returned, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The 5000 ms are only an upper bound; the wait ends as soon as the request completes.
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(dataflow, static_cast<ULONG>(KSPIN_DATAFLOW_OUT));
    // The byte count of a request that completes later is read from the OVERLAPPED, as returned
    // was only of use while the call was running.
    EXPECT_EQ(ov.InternalHigh, 4u);
    CloseHandle(event);
    CloseHandle(filter);
}

TEST_F(KsDevices, CancelIoCompletesAPendingRequestAsCancelledAndLeavesItsBuffer)
{
    // The machine clock stands still until the test moves it: the request
    // is still pending when CancelIo comes, however slowly this runs.
    sim::setClockManual();
    HANDLE filter = openPendingFilter();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
    KSP_PIN request = pinRequest(KSPROPERTY_PIN_DATAFLOW, 3);
    // A value the test can recognise: any write by the cancelled request, whether at the cancel or
    // later, would replace it.
    ULONG dataflow = 77;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &dataflow, 4, &returned, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIo(filter));
    // With the clock standing still the device cannot have finished by itself, so a signal found
    // without waiting comes from the cancel.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ov.Internal, sim::kStatusCancelled);
    // Moves time on to where the device would have answered. Checking the buffer only before this
    // step would miss a late write by a request that was cancelled but still scheduled.
    sim::advanceClock(30);   // past the device's own completion time
    EXPECT_EQ(dataflow, 77u);
    CloseHandle(event);
    CloseHandle(filter);
}

TEST_F(KsDevices, DevicePropertiesAliasesAndTheInterfaceKey)
{
    sim::addKsCatalogueDevice("hda-codec");
    HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA info{};
    // SetupAPI checks cbSize to know the structure's layout, so it must be set before the first
    // call that takes it.
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
    char text[260];
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(text),
                                                  sizeof text, nullptr));
    // A hardware id property is a list of strings, each ended by a null; this comparison stops at
    // the first null and so checks only the first id.
    EXPECT_STREQ(text, "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0888&SUBSYS_1043836C&REV_1000");
    // One byte short on purpose: "PCI" with its terminator needs 4, and needed must report that
    // full size although the call fails.
    char small[3];
    DWORD needed = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_ENUMERATOR_NAME, nullptr,
                                                   reinterpret_cast<BYTE*>(small), sizeof small, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, 4u);
    // The W form gives the same text in UTF-16, twice the bytes.
    WCHAR wide[8];
    DWORD propertyType = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_ENUMERATOR_NAME, &propertyType,
                                                  reinterpret_cast<BYTE*>(wide), sizeof wide, &needed));
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(propertyType, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::u16string(wide), u"PCI");

    SP_DEVICE_INTERFACE_DATA hdmi{}, alias{};
    hdmi.cbSize = alias.cbSize = sizeof hdmi;
    // Passing info limits the enumeration to this device's own interfaces. The friendly name read
    // further down confirms that index 0 is the HDMI output.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &KSCATEGORY_AUDIO, 0, &hdmi));
    EXPECT_TRUE(SetupDiGetDeviceInterfaceAlias(set, &hdmi, &KSCATEGORY_RENDER, &alias));
    EXPECT_TRUE(alias.InterfaceClassGuid == KSCATEGORY_RENDER);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceAlias(set, &hdmi, &KSCATEGORY_REALTIME, &alias));
    // An alias exists only for a category the same interface is also registered under; this one is
    // an output, so the capture category must fail.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceAlias(set, &hdmi, &KSCATEGORY_CAPTURE, &alias));

    HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &hdmi, 0, KEY_READ);
    // This function reports failure with INVALID_HANDLE_VALUE rather than null, so a null check
    // would let a failed open through.
    ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    // size goes in as the buffer's capacity and comes back as the bytes stored, so it has to be
    // set before the query.
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "Realtek HDMI Output");
    RegCloseKey(key);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(KsDevices, PinsAreLimitedToTheirInstancesAndLogEveryAttempt)
{
    DWORD dev = sim::addKsCatalogueDevice("tessaril");
    HANDLE filter = openFilter(dev);
    // KsCreatePin receives only a pointer to the connect part and expects the data format directly
    // behind it in memory, with the wave format after that. The order of these members is
    // therefore part of the request.
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
        WAVEFORMATEXTENSIBLE wave;
    } request{};
    request.connect.Interface.Set = KSINTERFACESETID_Standard;
    request.connect.Medium.Set = KSMEDIUMSETID_Standard;
    request.connect.PinId = 0;
    // Counts a plain WAVEFORMATEX, although the storage is the larger extensible form, because
    // only its leading Format part is filled in. The size must agree with the specifier and format
    // tag set below.
    request.format.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    request.format.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    request.format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    request.format.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& w = request.wave.Format;
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    w.wBitsPerSample = 16;
    // Derived from the fields above: 2 channels of 16 bits make 4 bytes a frame, and 48000 frames
    // a second make 192000 bytes.
    w.nBlockAlign = 4;
    w.nAvgBytesPerSec = 192000;

    HANDLE pin = nullptr;
    EXPECT_EQ(KsCreatePin(filter, &request.connect, FILE_WRITE_DATA, &pin), 0u);
    ASSERT_NE(pin, nullptr);
    HANDLE second = nullptr;
    EXPECT_EQ(KsCreatePin(filter, &request.connect, FILE_WRITE_DATA, &second), 1450u);   // no instance left
    // The refused attempt must not count as an open pin.
    EXPECT_EQ(sim::ksOpenPinCount(), 1u);
    CloseHandle(pin);
    // Closing the first pin gives its instance back, so the next attempt is not refused for want
    // of one but for its format.
    EXPECT_EQ(sim::ksOpenPinCount(), 0u);

    w.nSamplesPerSec = 96000;   // outside every range
    // Kept consistent with the new rate, 96000 * 4, so that the rate is the only thing wrong with
    // the request.
    w.nAvgBytesPerSec = 384000;
    EXPECT_NE(KsCreatePin(filter, &request.connect, FILE_WRITE_DATA, &second), 0u);

    auto attempts = sim::ksCreateAttempts();
    // The log holds successes and refusals alike, in call order. The assertion stops the test
    // before the indexing below could run past a shorter log.
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].rate, 48000u);
    EXPECT_EQ(attempts[0].formatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(attempts[1].result, 1450u);
    EXPECT_EQ(attempts[2].rate, 96000u);
    CloseHandle(filter);
}

TEST_F(KsDevices, TheCatalogueIsListedByName)
{
    std::string error;
    // The two calls between them use both separators, a comma with a space and a space alone.
    EXPECT_TRUE(sim::addKsCatalogueDevices("tessaril, hda-codec", &error));
    // The list starts with a valid name, so the count of 2 at the end also shows that a list with
    // an unknown name adds no further device.
    EXPECT_FALSE(sim::addKsCatalogueDevices("tessaril nosuch", &error));
    EXPECT_NE(error.find("nosuch"), std::string::npos);
    HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    int devices = 0;
    // Indices run from 0 without gaps and the call fails past the last device, so the index at the
    // first failure is the number of devices.
    while (SetupDiEnumDeviceInfo(set, devices, &info))
        ++devices;
    EXPECT_EQ(devices, 2);
    SetupDiDestroyDeviceInfoList(set);
}
