// Pins of the simulated kernel-streaming devices stream as a Windows audio
// driver's pins do: states, packets completed in order at the pin's rate on
// the machine clock, faults, device clocks, the loopback cable, and WaveRT
// buffers, positions and notifications.
#include "platform/winapi.h"

#include "sim/clock.h"
#include "sim/ks_devices.h"
#include "sim/ks_streaming.h"
#include "sim/machine.h"
#include "sim/objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kTessarilRender = 0;
constexpr ULONG kTessarilCapture = 3;

struct Connect {
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
    WAVEFORMATEX wave;
};

// The program's own stream header (48 bytes in a 32-bit process, 56 in a
// 64-bit one).
typedef KSSTREAM_HEADER Header;

// One packet: its header, OVERLAPPED, event and buffer in committed memory.
struct Packet {
    Header header{};
    OVERLAPPED ov{};
    HANDLE event = nullptr;
    uint8_t* data = nullptr;
    size_t bytes = 0;

    explicit Packet(size_t size) : bytes(size)
    {
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
        data = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~Packet()
    {
        VirtualFree(data, 0, MEM_RELEASE);
        CloseHandle(event);
    }
    bool signalled() { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

class KsStreaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        sim::setClockManual();
        dev = sim::addKsCatalogueDevice("tessaril");
    }
    void TearDown() override
    {
        for (HANDLE h : handles)
            CloseHandle(h);
        sim::reset();
    }

    HANDLE openFilter(DWORD devInst, size_t index)
    {
        std::string path = sim::ksFilterPath(devInst, index);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        handles.push_back(h);
        return h;
    }

    // A 16-bit PCM pin of `channels` at `rate`; looped: a WaveRT pin.
    HANDLE openPin(DWORD devInst, size_t filter, ULONG pinId, bool render, WORD channels = 2, DWORD rate = 48000,
                   bool looped = false)
    {
        Connect c{};
        c.connect.Interface.Set = KSINTERFACESETID_Standard;
        c.connect.Interface.Id = looped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;
        c.connect.Medium.Set = KSMEDIUMSETID_Standard;
        c.connect.PinId = pinId;
        c.connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
        c.connect.Priority.PrioritySubClass = 1;
        c.format.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
        c.format.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        c.format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        c.format.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        c.wave.wFormatTag = WAVE_FORMAT_PCM;
        c.wave.nChannels = channels;
        c.wave.nSamplesPerSec = rate;
        c.wave.wBitsPerSample = 16;
        c.wave.nBlockAlign = static_cast<WORD>(2 * channels);
        c.wave.nAvgBytesPerSec = rate * c.wave.nBlockAlign;
        HANDLE pin = nullptr;
        EXPECT_EQ(KsCreatePin(openFilter(devInst, filter), &c.connect, render ? FILE_WRITE_DATA : FILE_READ_DATA, &pin),
                  0u);
        handles.push_back(pin);
        return pin;
    }

    // A property request; the Win32 result (0 success).
    DWORD property(HANDLE pin, const GUID& set, ULONG id, ULONG flags, void* value, DWORD size, DWORD* returned = nullptr,
                   void* request = nullptr, DWORD requestSize = 0)
    {
        KSPROPERTY p{};
        p.Set = set;
        p.Id = id;
        p.Flags = flags;
        if (request == nullptr) {
            request = &p;
            requestSize = sizeof p;
        } else {
            std::memcpy(request, &p, sizeof p);
        }
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD got = 0;
        BOOL ok = DeviceIoControl(pin, IOCTL_KS_PROPERTY, request, requestSize, value, size, &got, &ov);
        DWORD result = ok ? 0 : GetLastError();
        if (ok) {
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        }
        CloseHandle(event);
        if (returned != nullptr)
            *returned = got;
        return result;
    }

    DWORD setState(HANDLE pin, KSSTATE state)
    {
        ULONG value = state;
        return property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &value, 4);
    }

    // Queues a packet of `frames` frames of nBlockAlign 4; the call's result.
    DWORD queue(HANDLE pin, Packet& p, bool render, ULONG frames)
    {
        p.header = Header{};
        p.header.Size = sizeof(Header);
        p.header.PresentationTime.Numerator = p.header.PresentationTime.Denominator = 1;
        p.header.FrameExtent = frames * 4;
        p.header.DataUsed = render ? frames * 4 : 0;
        p.header.Data = p.data;
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(pin, render ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0, &p.header,
                                  sizeof p.header, &returned, &p.ov);
        return ok ? 0 : GetLastError();
    }

    sim::KsPinKey key(ULONG pinId, size_t filter = 0) const { return sim::KsPinKey{dev, filter, pinId}; }

    // A stereo 48 kHz WaveRT capture pin on a new HDA-style device whose
    // capture pin streams as `def` says.
    HANDLE openRtCapture(const sim::KsStreamingDef& def)
    {
        const DWORD hda = sim::addKsCatalogueDevice("hda-codec");
        sim::setKsPinStreaming(sim::KsPinKey{hda, 2, 1}, def);
        return openPin(hda, 2, 1, false, 2, 48000, true);
    }

    // A WaveRT pin's cyclic buffer of `bytes`, with or without notification;
    // its address (null when refused).
    uint8_t* rtBuffer(HANDLE pin, ULONG bytes, bool notification, ULONG* actual = nullptr)
    {
        struct alignas(8) {
            KSPROPERTY property;
            uintptr_t base;
            ULONG requested;
            ULONG notifications;
        } request{};
        request.requested = bytes;
        request.notifications = 2;
        struct {
            uintptr_t address;
            ULONG actual;
            ULONG barrier;
        } reply{};
        DWORD returned = 0;
        const DWORD size = notification ? sizeof request : static_cast<DWORD>(offsetof(decltype(request), notifications));
        if (property(pin, KSPROPSETID_RtAudio, notification ? 5 : 1, KSPROPERTY_TYPE_GET, &reply, sizeof reply,
                     &returned, &request, size) != 0)
            return nullptr;
        if (actual != nullptr)
            *actual = reply.actual;
        return reinterpret_cast<uint8_t*>(reply.address);
    }
    // The position register of a pin with a buffer.
    volatile uint64_t* rtRegister(HANDLE pin)
    {
        struct alignas(8) {
            KSPROPERTY property;
            uintptr_t base;
        } request{};
        struct alignas(8) {
            uintptr_t address;
            ULONG width;
            alignas(8) uint64_t numerator;
            alignas(8) uint64_t denominator;
            ULONG accuracy;
        } reply{};
        DWORD returned = 0;
        if (property(pin, KSPROPSETID_RtAudio, 3, KSPROPERTY_TYPE_GET, &reply, sizeof reply, &returned, &request,
                     sizeof request) != 0)
            return nullptr;
        return reinterpret_cast<volatile uint64_t*>(reply.address);
    }
    // The notification event's registration on a WaveRT pin: its result,
    // and the new event in *notify.
    DWORD tryRegisterNotification(HANDLE pin, HANDLE* notify)
    {
        *notify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        handles.push_back(*notify);
        struct alignas(8) {
            KSPROPERTY property;
            uintptr_t event;
        } request{};
        request.event = reinterpret_cast<uintptr_t>(*notify);
        ULONG unused = 0;
        return property(pin, KSPROPSETID_RtAudio, 6, KSPROPERTY_TYPE_SET, &unused, 4, nullptr, &request,
                        sizeof request);
    }
    HANDLE registerNotification(HANDLE pin)
    {
        HANDLE notify = nullptr;
        EXPECT_EQ(tryRegisterNotification(pin, &notify), 0u);
        return notify;
    }

    DWORD dev = 0;
    std::vector<HANDLE> handles;
};

std::vector<uint8_t> pattern(uint64_t first, size_t frames)
{
    std::vector<uint8_t> out(frames * 4);
    for (size_t i = 0; i < frames; ++i)
        sim::ksCapturePattern(first + i, 2, 4, out.data() + i * 4);
    return out;
}

} // namespace

TEST_F(KsStreaming, AStateRequestWalksTheStatesBetweenAndCanBeMadeToFail)
{
    HANDLE pin = openPin(dev, 0, kTessarilRender, true);
    sim::KsPinInstance id = sim::ksPinInstanceOf(pin);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(setState(pin, KSSTATE_RUN), 0u);
    EXPECT_EQ(setState(pin, KSSTATE_STOP), 0u);
    EXPECT_EQ(sim::ksPinStates(id), (std::vector<KSSTATE>{KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN,
                                                          KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_EQ(setState(pin, static_cast<KSSTATE>(4)), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    sim::failKsPinState(key(kTessarilRender), KSSTATE_PAUSE, ERROR_GEN_FAILURE);
    EXPECT_EQ(setState(pin, KSSTATE_RUN), static_cast<DWORD>(ERROR_GEN_FAILURE));
    ULONG now = 99;
    EXPECT_EQ(property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, &now, 4), 0u);
    EXPECT_EQ(now, static_cast<ULONG>(KSSTATE_ACQUIRE));   // as far as it got

    ULONG four = 4;
    EXPECT_EQ(property(pin, {0x4E73C07F, 0x23CC, 0x4955, {0xA7, 0xEA, 0x3D, 0xA5, 0x02, 0x49, 0x62, 0x90}}, 1,
                       KSPROPERTY_TYPE_SET, &four, 4),
              0u);
    auto log = sim::ksPinRequests(id);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().id, 1u);
    EXPECT_EQ(log.back().value, 4u);
    EXPECT_EQ(log.back().result, 0u);
}

TEST_F(KsStreaming, CapturePacketsCompleteInOrderAtThePinsRateWithThePattern)
{
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    Packet a(4096), b(4096);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), 0u);
    EXPECT_EQ(queue(pin, a, false, 480), static_cast<DWORD>(ERROR_IO_PENDING));   // 10 ms at 48 kHz
    EXPECT_EQ(queue(pin, b, false, 240), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(a.ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
    sim::advanceClock(50);   // PAUSE: the device does not move
    EXPECT_FALSE(a.signalled());
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(pin, &a.ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    sim::advanceClock(9);
    EXPECT_FALSE(a.signalled());
    sim::advanceClock(1);
    EXPECT_TRUE(a.signalled());
    EXPECT_FALSE(b.signalled());
    EXPECT_TRUE(GetOverlappedResult(pin, &a.ov, &bytes, FALSE));
    EXPECT_EQ(bytes, sizeof(Header));
    EXPECT_EQ(a.header.DataUsed, 480u * 4);
    EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + 480 * 4), pattern(0, 480));
    sim::advanceClock(5);
    EXPECT_TRUE(b.signalled());
    EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + 240 * 4), pattern(480, 240));

    // Nothing queued: the device's frames are lost and counted.
    sim::advanceClock(20);
    EXPECT_EQ(sim::ksPinStatus(sim::ksPinInstanceOf(pin)).overruns, 1u);
    EXPECT_EQ(queue(pin, a, false, 48), static_cast<DWORD>(ERROR_IO_PENDING));
    sim::advanceClock(1);
    EXPECT_TRUE(a.signalled());
    EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + 4), pattern(720 + 960, 1));   // after the gap
}

TEST_F(KsStreaming, RenderPacketsAreConsumedAndARunDryQueueCountsAnUnderrun)
{
    HANDLE pin = openPin(dev, 0, kTessarilRender, true);
    sim::KsPinInstance id = sim::ksPinInstanceOf(pin);
    Packet a(4096), b(4096);
    for (size_t i = 0; i < 4096; ++i) {
        a.data[i] = static_cast<uint8_t>(i);
        b.data[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), 0u);
    queue(pin, a, true, 480);
    queue(pin, b, true, 480);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    sim::advanceClock(19);
    EXPECT_TRUE(a.signalled());
    EXPECT_FALSE(b.signalled());
    EXPECT_EQ(sim::ksPinStatus(id).underruns, 0u);
    sim::advanceClock(1);
    EXPECT_TRUE(b.signalled());
    std::vector<uint8_t> expected(a.data, a.data + 1920);
    expected.insert(expected.end(), b.data, b.data + 1920);
    EXPECT_EQ(sim::ksRenderedBytes(id), expected);
    EXPECT_EQ(sim::ksPinStatus(id).underruns, 1u);   // nothing left to play
    EXPECT_EQ(sim::ksPinStatus(id).completed, 2u);
}

TEST_F(KsStreaming, StopAndCloseEndWhatIsQueuedAndRequestsTheDeviceCannotTakeFailAtOnce)
{
    HANDLE capture = openPin(dev, 0, kTessarilCapture, false);
    Packet a(4096), b(4096);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);
    queue(capture, a, false, 480);
    ASSERT_EQ(setState(capture, KSSTATE_STOP), 0u);
    EXPECT_TRUE(a.signalled());
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(capture, &a.ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    queue(capture, b, false, 480);
    EXPECT_TRUE(CloseHandle(capture));
    handles.erase(std::find(handles.begin(), handles.end(), capture));
    EXPECT_TRUE(b.signalled());
    EXPECT_EQ(b.ov.Internal, sim::kStatusCancelled);
    EXPECT_EQ(sim::ksOpenPinCount(), 0u);

    // A write on a capture pin (opened for reading), a header of the wrong
    // size, and a buffer outside committed memory fail at once and leave the
    // event alone.
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    EXPECT_EQ(queue(pin, a, true, 16), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    uint8_t* reserved = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_READWRITE));
    uint8_t* own = a.data;
    a.data = reserved;
    EXPECT_EQ(queue(pin, a, false, 16), static_cast<DWORD>(ERROR_NOACCESS));
    a.data = own;
    VirtualFree(reserved, 0, MEM_RELEASE);
    a.header.Size = sizeof(Header) - 8;
    DWORD returned = 0;
    EXPECT_FALSE(
        DeviceIoControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &a.header, sizeof(Header) - 8, &returned, &a.ov));
    EXPECT_FALSE(a.signalled());
}

TEST_F(KsStreaming, FaultsFailLateDropOrSwapARequest)
{
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    Packet p0(4096), p1(4096), p2(4096), p3(4096), p4(4096);
    sim::injectKsStreamFault(key(kTessarilCapture), sim::KsStreamFault::FailNext, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(queue(pin, p0, false, 48), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(p0.signalled());

    sim::injectKsStreamFault(key(kTessarilCapture), sim::KsStreamFault::Late, 5);
    queue(pin, p1, false, 48);   // 1 ms, 5 ms late
    queue(pin, p2, false, 48);   // in order: waits for p1
    sim::advanceClock(3);
    EXPECT_FALSE(p1.signalled());
    EXPECT_FALSE(p2.signalled());
    sim::advanceClock(3);
    EXPECT_TRUE(p1.signalled());
    EXPECT_TRUE(p2.signalled());

    sim::injectKsStreamFault(key(kTessarilCapture), sim::KsStreamFault::Swap);
    queue(pin, p3, false, 48);
    queue(pin, p4, false, 48);
    sim::advanceClock(1);
    EXPECT_FALSE(p3.signalled());   // waits for its successor
    sim::advanceClock(1);
    EXPECT_TRUE(p4.signalled());
    EXPECT_FALSE(p3.signalled());
    sim::advanceClockMicroseconds(1);
    EXPECT_TRUE(p3.signalled());
    const sim::KsPinInstance id = sim::ksPinInstanceOf(pin);

    sim::injectKsStreamFault(key(kTessarilCapture), sim::KsStreamFault::Drop);
    queue(pin, p1, false, 48);
    queue(pin, p2, false, 48);
    sim::advanceClock(10);
    EXPECT_FALSE(p1.signalled());
    EXPECT_TRUE(p2.signalled());
    EXPECT_EQ(sim::ksPinStatus(id).pending, 1u);
    ASSERT_EQ(setState(pin, KSSTATE_STOP), 0u);
    EXPECT_TRUE(p1.signalled());
    EXPECT_EQ(p1.ov.Internal, sim::kStatusCancelled);
}

TEST_F(KsStreaming, TheDeviceClockDriftsStallsAndJittersInOrder)
{
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    const uint64_t start = sim::clockMicroseconds();
    sim::KsDeviceClockDef fast;
    fast.driftPpm = 1000;   // 0.1 % fast: 48000 frames take 999 ms
    sim::setKsDeviceClock(dev, fast);
    Packet p(200000);
    queue(pin, p, false, 48000);
    sim::advanceClock(998);
    EXPECT_FALSE(p.signalled());
    sim::advanceClock(2);
    EXPECT_TRUE(p.signalled());

    sim::stallKsDevice(dev, true);
    queue(pin, p, false, 48);
    sim::advanceClock(100);
    EXPECT_FALSE(p.signalled());
    sim::stallKsDevice(dev, false);
    sim::advanceClock(1);
    EXPECT_TRUE(p.signalled());

    sim::KsDeviceClockDef jitter;
    jitter.jitterUs = 3000;
    sim::setKsDeviceClock(dev, jitter);
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 6; ++i) {
        packets.push_back(std::make_unique<Packet>(4096));
        queue(pin, *packets.back(), false, 48);   // 1 ms each
    }
    // Each is signalled within 3 ms of its end, and never before an earlier one.
    std::vector<bool> done(6, false);
    for (int ms = 1; ms <= 10; ++ms) {
        sim::advanceClock(1);
        for (int i = 0; i < 6; ++i)
            if (!done[i] && packets[i]->signalled())
                done[i] = true;
        for (int i = 1; i < 6; ++i)
            EXPECT_FALSE(done[i] && !done[i - 1]) << "packet " << i << " before " << i - 1;
        for (int i = 0; i < 6; ++i)
            if (ms >= i + 1 + 3) {
                EXPECT_TRUE(done[i]) << "packet " << i << " at " << ms << " ms";
            }
    }
    EXPECT_GE(sim::clockMicroseconds() - start, 1'000'000u);
}

TEST_F(KsStreaming, ALoopbackCablePlaysTheRenderPinIntoTheCapturePinLater)
{
    HANDLE render = openPin(dev, 0, kTessarilRender, true);
    HANDLE capture = openPin(dev, 0, kTessarilCapture, false);
    sim::connectKsLoopback(key(kTessarilRender), key(kTessarilCapture), 2000);   // 2 ms = 96 frames
    Packet out(4096), in(8192);
    for (int i = 0; i < 480; ++i) {
        uint32_t frame = 0x1000u + i;
        std::memcpy(out.data + i * 4, &frame, 4);
    }
    ASSERT_EQ(setState(render, KSSTATE_PAUSE), 0u);
    ASSERT_EQ(setState(capture, KSSTATE_PAUSE), 0u);
    queue(render, out, true, 480);
    queue(capture, in, false, 960);
    ASSERT_EQ(setState(render, KSSTATE_RUN), 0u);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);
    sim::advanceClock(25);
    ASSERT_TRUE(in.signalled());
    auto frameAt = [&](int i) {
        uint32_t v;
        std::memcpy(&v, in.data + i * 4, 4);
        return v;
    };
    EXPECT_EQ(frameAt(0), 0u);      // silence before the cable delay
    EXPECT_EQ(frameAt(95), 0u);
    EXPECT_EQ(frameAt(96), 0x1000u);
    EXPECT_EQ(frameAt(96 + 479), 0x1000u + 479);
    EXPECT_EQ(frameAt(96 + 480), 0u);   // the render pin ran dry
}

// A change of the device's clock while both pins are in the middle of a
// packet moves no frame through the cable: the played frames come back one
// after the other, none repeated, none missing.
TEST_F(KsStreaming, AClockChangeInTheMiddleOfAPacketKeepsTheCablesFramesInOrder)
{
    HANDLE render = openPin(dev, 0, kTessarilRender, true);
    HANDLE capture = openPin(dev, 0, kTessarilCapture, false);
    sim::connectKsLoopback(key(kTessarilRender), key(kTessarilCapture), 2000);
    Packet out(4096), in(8192);
    for (int i = 0; i < 480; ++i) {
        uint32_t frame = 0x1000u + i;
        std::memcpy(out.data + i * 4, &frame, 4);
    }
    ASSERT_EQ(setState(render, KSSTATE_PAUSE), 0u);
    ASSERT_EQ(setState(capture, KSSTATE_PAUSE), 0u);
    queue(render, out, true, 480);
    queue(capture, in, false, 960);
    ASSERT_EQ(setState(render, KSSTATE_RUN), 0u);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);
    sim::advanceClock(5);
    sim::KsDeviceClockDef slower;
    slower.driftPpm = -250;
    sim::setKsDeviceClock(dev, slower);
    sim::advanceClock(30);
    ASSERT_TRUE(in.signalled());
    std::vector<uint32_t> played;
    for (int i = 0; i < 960; ++i) {
        uint32_t v;
        std::memcpy(&v, in.data + i * 4, 4);
        if (v != 0)
            played.push_back(v);
    }
    ASSERT_EQ(played.size(), 480u);
    for (size_t i = 0; i < played.size(); ++i)
        EXPECT_EQ(played[i], 0x1000u + i) << i;
}

TEST_F(KsStreaming, WaveRtBuffersPositionsAndNotifications)
{
    DWORD hda = sim::addKsCatalogueDevice("hda-codec");
    const sim::KsPinKey rtRender{hda, 1, 0};
    sim::KsStreamingDef def;
    def.rt.fifoSize = 384;
    def.rt.chipsetDelay = 7;
    def.rt.codecDelay = 9;
    def.rt.callMemoryBarrier = true;
    sim::setKsPinStreaming(rtRender, def);
    HANDLE pin = openPin(hda, 1, 0, true, 2, 48000, true);
    sim::KsPinInstance id = sim::ksPinInstanceOf(pin);

    // Packets are not for a WaveRT pin.
    Packet p(4096);
    EXPECT_EQ(queue(pin, p, true, 16), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    // With notification, 4096 bytes asked.
    struct alignas(8) {
        KSPROPERTY property;
        uintptr_t base;
        ULONG requested;
        ULONG notifications;
    } request{};
    request.requested = 4096;
    request.notifications = 2;
    struct {
        uintptr_t address;
        ULONG actual;
        ULONG barrier;
    } reply{};
    DWORD returned = 0;
    ASSERT_EQ(property(pin, KSPROPSETID_RtAudio, 5, KSPROPERTY_TYPE_GET, &reply, sizeof reply, &returned, &request,
                       sizeof request),
              0u);
    EXPECT_EQ(returned, sizeof reply);
    EXPECT_EQ(reply.actual, 4096u);
    EXPECT_EQ(reply.barrier, 1u);
    ASSERT_NE(reply.address, 0u);
    std::memset(reinterpret_cast<void*>(reply.address), 0x55, reply.actual);   // the ring is the program's

    struct alignas(8) {
        KSPROPERTY property;
        uintptr_t base;
    } registerRequest{};
    struct alignas(8) {
        uintptr_t address;
        ULONG width;
        alignas(8) uint64_t numerator;
        alignas(8) uint64_t denominator;
        ULONG accuracy;
    } registerReply{};
    ASSERT_EQ(property(pin, KSPROPSETID_RtAudio, 3, KSPROPERTY_TYPE_GET, &registerReply, sizeof registerReply,
                       &returned, &registerRequest, sizeof registerRequest),
              0u);
    EXPECT_EQ(returned, sizeof registerReply);
    volatile uint64_t* position = reinterpret_cast<volatile uint64_t*>(registerReply.address);

    ULONG latency[3] = {};
    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, 2, KSPROPERTY_TYPE_GET, latency, 12), 0u);
    EXPECT_EQ(latency[0], 384u);
    EXPECT_EQ(latency[1], 7u);
    EXPECT_EQ(latency[2], 9u);

    HANDLE notify = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    struct alignas(8) {
        KSPROPERTY property;
        uintptr_t event;
    } eventRequest{};
    eventRequest.event = reinterpret_cast<uintptr_t>(notify);
    ULONG unused = 0;
    ASSERT_EQ(property(pin, KSPROPSETID_RtAudio, 6, KSPROPERTY_TYPE_SET, &unused, 4, nullptr, &eventRequest,
                       sizeof eventRequest),
              0u);

    // 4096 bytes are 1024 frames: halves of 512 frames (10.67 ms).
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    sim::advanceClock(10);
    EXPECT_EQ(*position, 480u * 4);
    EXPECT_NE(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
    sim::advanceClock(1);
    EXPECT_EQ(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
    sim::advanceClock(11);
    EXPECT_EQ(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
    EXPECT_EQ(*position, (1056u * 4) % 4096);   // wrapped
    uint64_t offsets[2] = {};
    EXPECT_EQ(property(pin, KSPROPSETID_Audio, 5, KSPROPERTY_TYPE_GET, offsets, 16), 0u);
    EXPECT_EQ(offsets[1], (1056u * 4) % 4096);
    EXPECT_EQ(sim::ksPinStatus(id).rtNotifications, 2u);

    EXPECT_EQ(property(pin, KSPROPSETID_RtAudio, 7, KSPROPERTY_TYPE_SET, &unused, 4, nullptr, &eventRequest,
                       sizeof eventRequest),
              0u);
    CloseHandle(notify);
    EXPECT_FALSE(sim::ksPinStatus(id).rtEventRegistered);

    // Grants: smaller, larger, refused.
    for (int delta : {-256, 512}) {
        def.rt.grantDelta = delta;
        sim::setKsPinStreaming(rtRender, def);
        struct alignas(8) {
            KSPROPERTY property;
            uintptr_t base;
            ULONG requested;
        } plain{};
        plain.requested = 9984;
        ASSERT_EQ(property(pin, KSPROPSETID_RtAudio, 1, KSPROPERTY_TYPE_GET, &reply, sizeof reply, &returned, &plain,
                           sizeof plain),
                  0u);
        EXPECT_EQ(reply.actual, static_cast<ULONG>(9984 + delta));
    }
    def.rt.buffer = false;
    def.rt.positionProperty = false;
    sim::setKsPinStreaming(rtRender, def);
    EXPECT_NE(property(pin, KSPROPSETID_RtAudio, 1, KSPROPERTY_TYPE_GET, &reply, sizeof reply, &returned, &request,
                       sizeof request),
              0u);
    EXPECT_NE(property(pin, KSPROPSETID_Audio, 5, KSPROPERTY_TYPE_GET, offsets, 16), 0u);
}

// A device that rounds its grants up does so with and without notification,
// and a buffer asked for again replaces the one before: the device then
// streams through the new ring, wrapping at its size, and notifies no more.
TEST_F(KsStreaming, WaveRtGrantsRoundUpAndALaterBufferReplacesTheFirst)
{
    sim::KsStreamingDef def;
    def.rt.grantDelta = 8;
    HANDLE capture = openRtCapture(def);
    const sim::KsPinInstance id = sim::ksPinInstanceOf(capture);
    ULONG actual = 0;
    uint8_t* first = rtBuffer(capture, 2048, true, &actual);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(actual, 2056u);
    EXPECT_EQ(sim::ksPinStatus(id).rtBufferBytes, 2056u);
    EXPECT_TRUE(sim::ksPinStatus(id).rtNotification);

    uint8_t* in = rtBuffer(capture, 9984, false, &actual);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(actual, 9992u);   // 2498 frames
    EXPECT_EQ(sim::ksPinStatus(id).rtBufferBytes, 9992u);
    EXPECT_FALSE(sim::ksPinStatus(id).rtNotification);
    HANDLE notify = nullptr;
    EXPECT_NE(tryRegisterNotification(capture, &notify), 0u) << "a ring without notification takes no event";
    volatile uint64_t* position = rtRegister(capture);
    ASSERT_NE(position, nullptr);

    std::memset(in, 0xEE, 9992);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);
    sim::advanceClock(60);   // 2880 frames: the ring wrapped after 2498
    EXPECT_EQ(*position, (2880u * 4) % 9992);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 382 * 4), pattern(2498, 382));
    EXPECT_EQ(std::vector<uint8_t>(in + 382 * 4, in + 9992), pattern(382, 2498 - 382));
    EXPECT_EQ(sim::ksPinStatus(id).rtNotifications, 0u);
}

// The device reads a render packet's frames as it plays them: what the
// program writes into the packet after the device passed a frame is not
// heard, what it writes before is.
TEST_F(KsStreaming, RenderPacketFramesAreReadAsTheDevicePlaysThem)
{
    HANDLE pin = openPin(dev, 0, kTessarilRender, true);
    const sim::KsPinInstance id = sim::ksPinInstanceOf(pin);
    Packet p(4096);
    auto fill = [&](uint32_t base) {
        for (uint32_t i = 0; i < 480; ++i) {
            const uint32_t v = base + i;
            std::memcpy(p.data + i * 4, &v, 4);
        }
    };
    fill(0x1000);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), 0u);
    queue(pin, p, true, 480);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    sim::advanceClockMicroseconds(5000);   // 240 frames played
    fill(0x2000);
    sim::advanceClockMicroseconds(5000);
    ASSERT_TRUE(p.signalled());
    const std::vector<uint8_t> played = sim::ksRenderedBytes(id);
    ASSERT_EQ(played.size(), 480u * 4);
    for (uint32_t i = 0; i < 480; ++i) {
        uint32_t v;
        std::memcpy(&v, played.data() + i * 4, 4);
        EXPECT_EQ(v, (i < 240 ? 0x1000u : 0x2000u) + i) << "frame " << i;
    }
}

// The device writes a capture packet's frames as it records them: before
// the packet completes, the frames it has passed hold the samples and the
// rest still hold what the program left there.
// The buffer of a capture packet is the device's from the moment it is
// queued: it reads as poison at once (the whole extent, nothing beyond it),
// and each frame is written over the poison as the device records it.
TEST_F(KsStreaming, CapturePacketFramesAreWrittenAsTheDeviceRecordsThem)
{
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    Packet p(4096);
    std::memset(p.data, 0xEE, p.bytes);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), 0u);
    queue(pin, p, false, 480);
    const std::vector<uint8_t> poison(480 * 4, sim::kKsCapturePoison);
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + 480 * 4), poison) << "queued, not yet recorded";
    EXPECT_EQ(p.data[480 * 4], 0xEE) << "beyond the packet's extent";
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    sim::advanceClockMicroseconds(5000 + 10);   // 240 frames and a bit
    EXPECT_FALSE(p.signalled());
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + 240 * 4), pattern(0, 240));
    EXPECT_EQ(std::vector<uint8_t>(p.data + 240 * 4, p.data + 480 * 4), std::vector<uint8_t>(240 * 4, sim::kKsCapturePoison));
    sim::advanceClockMicroseconds(5000);
    EXPECT_TRUE(p.signalled());
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + 480 * 4), pattern(0, 480));
}

// A pin set to leave its buffers alone touches only the frames it records,
// in order; a refused request and a render packet are not touched either.
TEST_F(KsStreaming, CaptureBuffersOfAPinThatDoesNotPoisonAreTouchedOnlyAsFramesAreRecorded)
{
    sim::KsStreamingDef def;
    def.poisonCaptureBuffers = false;
    sim::setKsPinStreaming(key(kTessarilCapture), def);
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    Packet p(4096);
    std::memset(p.data, 0xEE, p.bytes);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    queue(pin, p, false, 480);
    sim::advanceClockMicroseconds(5000 + 10);
    EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + 240 * 4), pattern(0, 240));
    EXPECT_EQ(std::vector<uint8_t>(p.data + 240 * 4, p.data + 480 * 4), std::vector<uint8_t>(240 * 4, 0xEE));

    // Poisoning again: a request the device refuses stays as it was.
    sim::setKsPinStreaming(key(kTessarilCapture), sim::KsStreamingDef{});
    Packet refused(4096);
    std::memset(refused.data, 0xEE, refused.bytes);
    sim::injectKsStreamFault(key(kTessarilCapture), sim::KsStreamFault::FailNext);
    EXPECT_NE(queue(pin, refused, false, 480), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(std::vector<uint8_t>(refused.data, refused.data + 4096), std::vector<uint8_t>(4096, 0xEE));
    // A render packet's samples are the program's to give, never poisoned.
    HANDLE render = openPin(dev, 0, kTessarilRender, true);
    Packet out(4096);
    std::memset(out.data, 0xEE, out.bytes);
    EXPECT_EQ(queue(render, out, true, 480), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + 4096), std::vector<uint8_t>(4096, 0xEE));
    // Closed while the packets are theirs: the requests end before they go.
    for (HANDLE h : {pin, render}) {
        EXPECT_TRUE(CloseHandle(h));
        handles.erase(std::find(handles.begin(), handles.end(), h));
    }
}

// A thread that sees the clock at a moment finds the capture frames of that
// moment already written, also while another thread is still moving the
// clock there in one long step: the device's data is never behind the time
// any thread can read.
TEST_F(KsStreaming, ACaptureFrameIsWrittenBeforeAnyThreadSeesItsTime)
{
    HANDLE pin = openPin(dev, 0, kTessarilCapture, false);
    constexpr ULONG frames = 4 * 48000;
    Packet p(frames * 4);
    std::memset(p.data, 0xEE, p.bytes);
    ASSERT_EQ(setState(pin, KSSTATE_PAUSE), 0u);
    queue(pin, p, false, frames);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), 0u);
    // 144000 frames (3 s) pass in the step; the last of them is checked
    // the moment the watcher sees the clock at the step's end.
    const uint64_t end = sim::clockMicroseconds() + 3000000 + 10;
    std::atomic<bool> seen{false};
    std::vector<uint8_t> last;
    std::thread watcher([&] {
        while (sim::clockMicroseconds() < end)
            std::this_thread::yield();
        last.assign(p.data + 143999 * 4, p.data + 144000 * 4);
        seen = true;
    });
    sim::advanceClockMicroseconds(end - sim::clockMicroseconds());
    watcher.join();
    ASSERT_TRUE(seen.load());
    EXPECT_EQ(last, pattern(143999, 1)) << "the clock showed a moment whose frame the device had not written";
    EXPECT_FALSE(p.signalled());
    EXPECT_TRUE(CloseHandle(pin));   // ends the request before its packet goes
    handles.erase(std::find(handles.begin(), handles.end(), pin));
}

// WaveRT rings carry the data at the position: the render ring is read as
// the position passes it and sounds FifoSize later, the capture ring is
// written at its position with what was recorded FifoSize earlier. Through
// the cable a frame written into the render ring arrives at an exact place
// in the capture ring.
TEST_F(KsStreaming, WaveRtRingsAreReadAndWrittenAtThePositionWithTheFifoBetween)
{
    DWORD hda = sim::addKsCatalogueDevice("hda-codec");
    const sim::KsPinKey renderKey{hda, 1, 0}, captureKey{hda, 2, 1};
    sim::KsStreamingDef renderDef, captureDef;
    renderDef.rt.fifoSize = 64;    // 16 frames
    captureDef.rt.fifoSize = 32;   // 8 frames
    sim::setKsPinStreaming(renderKey, renderDef);
    sim::setKsPinStreaming(captureKey, captureDef);
    HANDLE render = openPin(hda, 1, 0, true, 2, 48000, true);
    HANDLE capture = openPin(hda, 2, 1, false, 2, 48000, true);
    sim::connectKsLoopback(renderKey, captureKey, 1000);   // 48 frames
    uint8_t* out = rtBuffer(render, 4096, false);
    uint8_t* in = rtBuffer(capture, 4096, false);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    volatile uint64_t* outPosition = rtRegister(render);
    volatile uint64_t* inPosition = rtRegister(capture);
    ASSERT_NE(outPosition, nullptr);
    ASSERT_NE(inPosition, nullptr);
    auto word = [](const uint8_t* ring, uint32_t frame) {
        uint32_t v;
        std::memcpy(&v, ring + frame % 1024 * 4, 4);
        return v;
    };
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t v = 0x10000u + i;
        std::memcpy(out + i * 4, &v, 4);
    }
    std::memset(in, 0x55, 4096);
    ASSERT_EQ(setState(render, KSSTATE_RUN), 0u);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);

    // The position moves at any moment, not on a millisecond grid.
    sim::advanceClockMicroseconds(333);
    EXPECT_EQ(*outPosition, 15u * 4);
    // Frames the device has read are gone: rewriting them changes nothing heard.
    for (uint32_t i = 0; i < 15; ++i)
        std::memset(out + i * 4, 0xDD, 4);
    sim::advanceClockMicroseconds(10000 - 333);
    EXPECT_EQ(*inPosition, 480u * 4);

    // Capture frame n, written at n / 48 ms, was recorded 8 frames earlier;
    // it holds what sounded 1 ms before that, render frame n - 8 - 48 - 16
    // (which sounded 16 frames after it was read).
    for (uint32_t n = 0; n < 72; ++n)
        EXPECT_EQ(word(in, n), 0u) << "frame " << n;
    for (uint32_t n = 72; n < 480; ++n)
        ASSERT_EQ(word(in, n), 0x10000u + n - 72) << "frame " << n;
    // Not written yet.
    EXPECT_EQ(word(in, 480), 0x55555555u);

    // WriteOffset is the position, PlayOffset the converter's place.
    uint64_t offsets[2] = {};
    EXPECT_EQ(property(capture, KSPROPSETID_Audio, 5, KSPROPERTY_TYPE_GET, offsets, 16), 0u);
    EXPECT_EQ(offsets[1], 480u * 4);
    EXPECT_EQ(offsets[0], 480u * 4 + 32);
    EXPECT_EQ(property(render, KSPROPSETID_Audio, 5, KSPROPERTY_TYPE_GET, offsets, 16), 0u);
    EXPECT_EQ(offsets[1], 480u * 4);
    EXPECT_EQ(offsets[0], 480u * 4 - 64);
}

// Without a cable a WaveRT capture ring records the pattern, frame n at its
// place in the ring, wrapping; in event mode the notification comes as the
// device has written a half.
TEST_F(KsStreaming, WaveRtCaptureRecordsThePatternAndNotifiesOnceAHalfIsWritten)
{
    sim::KsStreamingDef def;
    def.rt.fifoSize = 32;   // 8 frames
    HANDLE capture = openRtCapture(def);
    uint8_t* in = rtBuffer(capture, 4096, true);   // halves of 512 frames
    ASSERT_NE(in, nullptr);
    HANDLE notify = registerNotification(capture);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);
    std::memset(in, 0xEE, 4096);
    sim::advanceClockMicroseconds(10666);   // 511.97 frames
    EXPECT_NE(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 511 * 4), pattern(0, 511));
    EXPECT_EQ(in[511 * 4], 0xEE);
    sim::advanceClockMicroseconds(1);
    EXPECT_EQ(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 512 * 4), pattern(0, 512));
    sim::advanceClockMicroseconds(11000);   // about 1048 frames: frame 1024 on is in half 0 again
    EXPECT_EQ(std::vector<uint8_t>(in, in + 16 * 4), pattern(1024, 16));
    EXPECT_EQ(std::vector<uint8_t>(in + 512 * 4, in + 1024 * 4), pattern(512, 512));
}

// With a notification latency the event comes that long after the position
// entered the half, for every half in turn, the ring written meanwhile; a
// STOP drops a notification still held back.
TEST_F(KsStreaming, WaveRtNotificationsComeTheirLatencyAfterTheHalfBegins)
{
    sim::KsStreamingDef def;
    def.rt.notificationLatencyUs = 1500;   // 72 frames
    HANDLE capture = openRtCapture(def);
    uint8_t* in = rtBuffer(capture, 4096, true);   // halves of 512 frames, 10666.7 us
    ASSERT_NE(in, nullptr);
    volatile uint64_t* position = rtRegister(capture);
    ASSERT_NE(position, nullptr);
    HANDLE notify = registerNotification(capture);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), 0u);
    const uint64_t t0 = sim::clockMicroseconds();
    for (uint32_t half = 1; half <= 3; ++half) {
        SCOPED_TRACE(half);
        // The half begins at frame 512 x half, 10667 us x half after RUN.
        const uint64_t begins = t0 + (half * 512 * 1000000ull + 47999) / 48000;
        sim::advanceClockMicroseconds(begins + 1499 - sim::clockMicroseconds());
        EXPECT_NE(WaitForSingleObject(notify, 0), WAIT_OBJECT_0) << "before the latency has passed";
        sim::advanceClockMicroseconds(1);
        EXPECT_EQ(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
        // The device is 72 frames into the half by then.
        EXPECT_EQ(*position, (half * 512 + 72) % 1024 * 4);
        const uint32_t at = (half * 512) % 1024;
        EXPECT_EQ(std::vector<uint8_t>(in + at * 4, in + (at + 72) * 4), pattern(half * 512, 72));
    }
    EXPECT_EQ(sim::ksPinStatus(sim::ksPinInstanceOf(capture)).rtNotifications, 3u);
    // Into half 0 again, and stopped before the latency has passed.
    sim::advanceClockMicroseconds(t0 + (4 * 512 * 1000000ull + 47999) / 48000 + 100 - sim::clockMicroseconds());
    ASSERT_EQ(setState(capture, KSSTATE_STOP), 0u);
    sim::advanceClockMicroseconds(5000);
    EXPECT_NE(WaitForSingleObject(notify, 0), WAIT_OBJECT_0);
    EXPECT_EQ(sim::ksPinStatus(sim::ksPinInstanceOf(capture)).rtNotifications, 3u);
}
