// Samples through the whole stream, per pin kind: the host writes a frame
// counter into its outputs, the simulated device plays it, the loopback
// cable carries it into the capture pin, and the host reads it back. Every
// frame must arrive at one fixed place, the same for the whole run, with
// nothing lost, repeated or taken from a buffer the device is still
// writing, and a clean stream marks no restart.
#include "stream_test_support.h"

#include "samples/channel_lists.h"
#include "samples/conversion.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// The host's output frame m carries m in its first two channels, in the
// upper 16 bits that a 16-bit device keeps: channel 0 a marker bit and m's
// low 15 bits, channel 1 m's next 16 bits. Silence is both zero.
void encodeFrame(uint32_t m, int32_t* first, int32_t* second)
{
    *first = static_cast<int32_t>((0x8000u | (m & 0x7FFFu)) << 16);
    *second = static_cast<int32_t>(((m >> 15) & 0xFFFFu) << 16);
}

// The counter a frame carries; -1 for silence, -2 for anything else.
int64_t decodeFrame(uint32_t first, uint32_t second)
{
    if (first == 0 && second == 0)
        return -1;
    if ((first & 0x8000FFFFu) != 0x80000000u || (second & 0xFFFFu) != 0)
        return -2;
    return int64_t((first >> 16) & 0x7FFFu) | (int64_t(second >> 16) << 15);
}

struct DataCase {
    const char* name;
    sim::KsDeviceDef (*device)();
    uint32_t nodeFlags;        // FlagHalfBuffers, FlagRtNotify
    uint32_t captureFlags;     // on the capture pin alone
    uint32_t bufferSize;
    ULONG renderFifo, captureFifo;   // WaveRT pins' FIFOs, bytes
    uint32_t wakeUs;           // WaveRT notifications come this long after the half begins
    uint32_t cableUs;          // the loopback cable's delay
    int64_t loopFrames;        // host output frame m comes back as input frame m + loopFrames
    int64_t renderFrames;      // ... and is played as the render pin's frame m + renderFrames
};

sim::KsDeviceDef usbDevice() { return usbInterface(2, 16, 48000, 48000); }
sim::KsDeviceDef rtDevice() { return waveRtDevice(16); }
// A WaveRT device that rounds every buffer up, by a frame a half (4 bytes a
// frame).
sim::KsDeviceDef rtDeviceRoundingUp()
{
    sim::KsDeviceDef d = waveRtDevice(16);
    for (sim::KsPinDef& p : d.filters[0].pins)
        p.streaming.rt.grantDelta = 8;
    return d;
}

// A stream through a device whose render pin is cabled back into its capture pin.
class CabledStream : public StreamTest {
protected:
    // The render and capture pins of the device, as the simulated machine keys them.
    void keys(DWORD dev, bool waveRt)
    {
        render = {dev, 0, waveRt ? 0u : UsbRenderPin};
        capture = {dev, 0, waveRt ? 1u : UsbCapturePin};
    }

    // The host numbers its output frames and keeps its input frames, decoded.
    void numberTheOutputAndKeepTheInput()
    {
        host.during = [this](size_t) {
            const uint32_t n = HostBufferSize;
            const int32_t* in0 = AsioBufferBlock + size_t(InputSlotBase()) * n;
            const int32_t* in1 = in0 + n;
            for (uint32_t i = 0; i < n; ++i)
                input.push_back(decodeFrame(static_cast<uint32_t>(in0[i]), static_cast<uint32_t>(in1[i])));
            int32_t* out0 = AsioBufferBlock;
            int32_t* out1 = AsioBufferBlock + n;
            for (uint32_t i = 0; i < n; ++i)
                encodeFrame(written++, &out0[i], &out1[i]);
        };
    }

    sim::KsPinKey render, capture;
    std::vector<int64_t> input;    // the host's input frames, decoded, in order
    uint32_t written = 0;          // output frames written
};

// Where the host's frames land: a numbered stream through the device.
class StreamData : public CabledStream, public ::testing::WithParamInterface<DataCase> {};

} // namespace

TEST_P(StreamData, EveryFrameComesBackAtItsPlaceThroughTheCable)
{
    const DataCase c = GetParam();
    HostRate = 48000;
    HostBufferSize = c.bufferSize;
    sim::KsDeviceDef def = c.device();
    for (sim::KsFilterDef& f : def.filters)
        for (sim::KsPinDef& p : f.pins) {
            p.streaming.rt.fifoSize = p.dataflow == KSPIN_DATAFLOW_IN ? c.renderFifo : c.captureFifo;
            p.streaming.rt.notificationLatencyUs = c.wakeUs;
            // A half-buffer pin's ring reads the frames of a half the device
            // has recorded while the half is still queued, and the last of a
            // half after it went back to the device: it needs a device that
            // writes a buffer only as it records each frame.
            if ((c.nodeFlags & FlagHalfBuffers) != 0)
                p.streaming.poisonCaptureBuffers = false;
        }
    const bool waveRt =
        (c.nodeFlags & FlagHalfBuffers) == 0 && (c.device == rtDevice || c.device == rtDeviceRoundingUp);
    const DWORD dev = openDevice(def, c.nodeFlags, c.captureFlags);
    keys(dev, waveRt);
    sim::connectKsLoopback(render, capture, c.cableUs);
    ASSERT_EQ(2u, PinList.Count);

    const uint32_t n = HostBufferSize;
    numberTheOutputAndKeepTheInput();
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 40 + 8192 * 3 / n; }, 20000, 1000));
    const sim::KsPinInstance played = sim::ksLatestPin(render);
    stopStream();

    EXPECT_EQ(0u, LoadShared(RestartTime)) << "a clean stream marked a restart";
    // Through the cable: silence, then frame 0, 1, 2, ... to the end.
    size_t first = 0;
    while (first < input.size() && input[first] == -1)
        ++first;
    ASSERT_LT(first, input.size()) << "nothing came back";
    EXPECT_EQ(c.loopFrames, static_cast<int64_t>(first) - input[first]) << "came back at another place";
    size_t wrong = 0;
    for (size_t q = first; q < input.size(); ++q)
        if (input[q] != static_cast<int64_t>(q - first) + input[first] && wrong++ < 5)
            ADD_FAILURE() << "input frame " << q << " carries " << input[q] << ", not "
                          << static_cast<int64_t>(q - first) + input[first];
    EXPECT_EQ(0u, wrong);

    // The render pin alone: the device played the host's frames in order
    // from a fixed place after it started.
    const std::vector<uint8_t> bytes = sim::ksRenderedBytes(played);
    const size_t frames = bytes.size() / 4;
    ASSERT_GT(frames, 0u);
    auto sample = [&](size_t j, int ch) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + j * 4 + ch * 2, 2);
        return uint32_t(v) << 16;
    };
    size_t j0 = 0;
    while (j0 < frames && decodeFrame(sample(j0, 0), sample(j0, 1)) == -1)
        ++j0;
    ASSERT_LT(j0, frames);
    EXPECT_EQ(c.renderFrames, static_cast<int64_t>(j0) - decodeFrame(sample(j0, 0), sample(j0, 1)));
    size_t misplaced = 0;
    for (size_t j = j0; j < frames; ++j)
        if (decodeFrame(sample(j, 0), sample(j, 1)) != static_cast<int64_t>(j - j0) && misplaced++ < 5)
            ADD_FAILURE() << "played frame " << j << " is not " << j - j0;
    EXPECT_EQ(0u, misplaced);
}

// The places, at 48 kHz with a cable of 1 ms (48 frames), N the buffer:
// - standard packets: the render pin starts with the first capture packet
//   (192 frames, 4 ms) and one silent packet queued, the host's first two
//   switches are withheld: played at 3N; back through the capture packets
//   at 2N + 48;
// - half buffers (N 1024: 17 switches withheld, the device's write-ahead of
//   10 ms = 480 frames): the render ring is written N + 480 ahead of the
//   switch's place, 18N + 480; back at (18N + 480) + 48 - (16N - 480);
// - WaveRT polled (N 256: 65 withheld; write-ahead 4 ms = 192 frames; FIFOs
//   of 48 frames; the render pin starts once the capture position has
//   passed the capture FIFO): played at 66N + 192; back at 2 x 192 + 2N +
//   48 (start) + 48 (render FIFO) + 48 (cable) + 48 (capture FIFO);
// - WaveRT event (N 512: 33 withheld; a render FIFO of 144 frames): the
//   capture master switches as a half has been written (its notification
//   1 ms late, the device 48 frames into the next half), the render half the
//   device has just left is written for the pass after: played at 35N;
//   back at 35N + 144 + 48 - 33N;
// - WaveRT event capture master with a FIFO of 264 frames, more than half a
//   half, its notification 1 ms late, and a polled render pin: the render
//   pin starts once the capture position has passed the FIFO (264) and is
//   written N + 192 ahead of the switch's place: played at 34N + 192; the
//   capture master reads the half it has just written, whose frames were
//   recorded 264 frames before they were written: back at 264 + (34N +
//   192) + 48 (render FIFO) + 48 (cable) + 264 - 33N;
// - WaveRT event mode on a device that grants more than asked: the pins
//   stream polled, at the polled case's places.
// The capture FIFO is a whole multiple of 100 us, the manual clock's step
// of a Sleep(0), so that the render pin starts just as the capture
// position passes it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamData,
    ::testing::Values(DataCase{"Standard", usbDevice, 0, 0, 256, 0, 0, 0, 1000, 560, 768},
                      DataCase{"HalfBuffers", usbDevice, FlagHalfBuffers, 0, 1024, 0, 0, 0, 1000, 3056, 18912},
                      DataCase{"WaveRtPolled", rtDevice, 0, 0, 256, 192, 192, 0, 1000, 1088, 17088},
                      DataCase{"WaveRtEvent", rtDevice, FlagRtNotify, 0, 512, 576, 0, 1000, 1000, 1216, 17920},
                      DataCase{"WaveRtEventCaptureFifo", rtDevice, 0, FlagRtNotify, 512, 192, 1056, 1000, 1000, 1328, 17600},
                      DataCase{"WaveRtEventGrantedMore", rtDeviceRoundingUp, FlagRtNotify, 0, 256, 192, 192, 0, 1000,
                               1088, 17088}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

// A full render queue: the render completions come 40 ms late once, the
// switches fill the render pin's eight slots and then wait for render space
// while capture packets complete. A capture packet whose switch waits keeps
// its slot until it is converted: handed back to the device at once, it
// would be converted from a buffer the device has taken (the simulated
// device fills a taken buffer with poison) or is writing again. The input
// then holds only numbered frames, one run per buffer, or silence.
TEST_F(CabledStream, ACapturePacketWaitingForRenderSpaceIsConvertedBeforeItGoesBack)
{
    HostRate = 48000;
    HostBufferSize = 256;
    const DWORD dev = openDevice(usbDevice());
    keys(dev, false);
    sim::connectKsLoopback(render, capture, 1000);
    ASSERT_EQ(2u, PinList.Count);

    const uint32_t n = HostBufferSize;
    numberTheOutputAndKeepTheInput();
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 20; }, 3000));
    sim::injectKsStreamFault(render, sim::KsStreamFault::Late, 40);
    LONG fullest = 0;
    uint32_t waiting = 0;   // the most capture packets seen completed and not converted
    const PinNode* capturePin = IsCapturePin(PinList.Pins[0]) ? PinList.Pins[0] : PinList.Pins[1];
    ASSERT_TRUE(runUntil([&] {
        fullest = std::max(fullest, LoadShared(StreamState.RenderQueueMax));
        waiting = std::max(waiting, capturePin->CompletedCount - capturePin->StreamPosition);
        return host.count() >= 80;
    }, 3000));
    stopStream();

    ASSERT_EQ(8, fullest) << "the render queue did not fill";
    ASSERT_GE(waiting, 1u) << "no capture packet waited for render space";
    size_t bad = 0;
    for (size_t b = 0; b + n <= input.size(); b += n)
        for (size_t i = b; i < b + n; ++i) {
            const bool broken = input[i] == -2 || (i > b && input[i] >= 0 && input[i - 1] >= 0 && input[i] != input[i - 1] + 1);
            if (broken && bad++ < 5)
                ADD_FAILURE() << "input frame " << i << " (buffer " << b / n << ") carries " << input[i] << " after "
                              << (i > b ? input[i - 1] : -1);
        }
    EXPECT_EQ(0u, bad);
    // Frames came back after the queue had filled.
    EXPECT_GT(input.back(), 0);
}

// ---------------------------------------------------------------------------
// Through the 44.1/48 kHz resampler: the host runs at 44100 Hz, the pins at
// 48000 Hz. A filtered signal carries no frame counter, so each host output
// buffer k holds a level of its own, and the input must show that level on
// a plateau in the middle of each buffer and step between two levels at one
// fixed place for the whole run.

namespace {

struct ResampledCase {
    const char* name;
    sim::KsDeviceDef (*device)();
    uint32_t nodeFlags;
    uint32_t bufferSize;
    ULONG fifoBytes;
    double loopFrames;   // the step from buffer k - 1 to k lies this far after the output's step, in host frames
};

sim::KsDeviceDef rtDevice48()
{
    sim::KsDeviceDef d = waveRtDevice(16);
    for (sim::KsPinDef& p : d.filters[0].pins)
        p.ranges[0].minRate = 48000;
    return d;
}

// Buffer k's level: a few steps of 2^24, within what a 16-bit device keeps
// and the resampler's 24-bit sums hold after the capture gain of 160/147.
int32_t levelOf(uint32_t k) { return static_cast<int32_t>(((k * 7) % 61 + 4) << 24); }

class ResampledData : public CabledStream, public ::testing::WithParamInterface<ResampledCase> {};

} // namespace

TEST_P(ResampledData, EveryBufferComesBackAsItsLevelAtItsPlace)
{
    const ResampledCase c = GetParam();
    HostRate = 44100;
    HostBufferSize = c.bufferSize;
    sim::KsDeviceDef def = c.device();
    for (sim::KsFilterDef& f : def.filters)
        for (sim::KsPinDef& p : f.pins) {
            p.streaming.rt.fifoSize = c.fifoBytes;
            if ((c.nodeFlags & FlagHalfBuffers) != 0)
                p.streaming.poisonCaptureBuffers = false;   // as above
        }
    const DWORD dev = openDevice(def, c.nodeFlags);
    keys(dev, c.device == rtDevice48);
    sim::connectKsLoopback(render, capture, 1000);
    ASSERT_EQ(2u, PinList.Count);
    ASSERT_EQ(1u, ResampleFlag);

    const uint32_t n = HostBufferSize;
    std::vector<int32_t> in;
    uint32_t buffers = 0;
    host.during = [&](size_t) {
        const int32_t* in0 = AsioBufferBlock + size_t(InputSlotBase()) * n;
        in.insert(in.end(), in0, in0 + n);
        for (uint32_t ch = 0; ch < 2; ++ch)
            std::fill(AsioBufferBlock + ch * n, AsioBufferBlock + (ch + 1) * n, levelOf(buffers));
        ++buffers;
    };
    startStream();
    ASSERT_TRUE(runUntil([&] { return host.count() >= 40 + 8192 * 3 / n; }, 30000, 1000));
    ASSERT_EQ(48000u, sim::ksPinStatus(sim::ksLatestPin(render)).rate);
    stopStream();
    EXPECT_EQ(0u, LoadShared(RestartTime)) << "a clean stream marked a restart";

    // The level the loop gives buffer k: the capture filter's gain is 160/147.
    auto expected = [](uint32_t k) { return double(levelOf(k)) * 160.0 / 147.0; };
    // The fractional place where the input crosses halfway between two levels.
    auto crossing = [&](double from, double to, size_t near) -> double {
        const double mid = (from + to) / 2;
        const size_t lo = near > 48 ? near - 48 : 1;
        for (size_t q = lo; q < in.size() && q < near + 48; ++q) {
            const double a = in[q - 1], b = in[q];
            if ((a - mid) * (b - mid) <= 0 && a != b)
                return double(q - 1) + (mid - a) / (b - a);
        }
        return -1;
    };
    // The step from silence to buffer 0.
    size_t rise = 0;
    while (rise < in.size() && double(in[rise]) < expected(0) / 2)
        ++rise;
    ASSERT_LT(rise, in.size()) << "nothing came back";
    // A step between output frames m - 1 and m lies at m - 0.5.
    const double place = crossing(0, expected(0), rise) + 0.5;
    EXPECT_NEAR(c.loopFrames, place, 0.5) << "came back at another place: " << place;
    size_t wrong = 0;
    for (uint32_t k = 1; double(k + 1) * n + place + 64 < double(in.size()); ++k) {
        const double at = crossing(expected(k - 1), expected(k), size_t(double(k) * n + place)) - double(k) * n + 0.5;
        if (std::fabs(at - place) > 0.25 && wrong++ < 5)
            ADD_FAILURE() << "the step into buffer " << k << " lies at " << at << ", not " << place;
        // The plateau, clear of the filter's reach on either side.
        for (uint32_t i = 24; i + 24 < n; ++i) {
            const double v = in[size_t(double(k) * n + place) + i];
            if (std::fabs(v - expected(k)) > expected(k) * 0.01 && wrong++ < 5)
                ADD_FAILURE() << "buffer " << k << " frame " << i << " came back as " << v << ", not " << expected(k);
        }
    }
    EXPECT_EQ(0u, wrong);
}

// The places: the device-side path of the unresampled cases above, taken
// with the device buffers the cadence gives (N x 160/147 device frames),
// turned into host frames (x 147/160), plus the resampler's own delay of
// 2640 + 2480 units, 32 host frames:
// - standard packets: (2 x 278.6 + 48) x 147/160 + 32 = 587.9;
// - half buffers (7 buffers per half, 15 withheld):
//   (2 x 1114.6 + 2 x 480 + 48) x 147/160 + 32 = 3006.0;
// - WaveRT polled (a resampling pin is never in event mode):
//   (2 x 278.6 + 2 x 192 + 4 x 48) x 147/160 + 32 = 1073.0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ResampledData,
    ::testing::Values(ResampledCase{"Standard", usbDevice, 0, 256, 0, 587.9},
                      ResampledCase{"HalfBuffers", usbDevice, FlagHalfBuffers, 1024, 0, 3006.0},
                      ResampledCase{"WaveRtPolled", rtDevice48, 0, 256, 192, 1073.0}),
    [](const ::testing::TestParamInfo<ResampledCase>& info) { return std::string(info.param.name); });
