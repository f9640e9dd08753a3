// The resampler to the bit: the coefficient table against the independent
// generator (tools/resampler_tables.py), the table's and cadence's figures,
// golden checksums of converted output, the filter's impulse response and
// gain, and the output against the filter's closed form. Runs on the host
// (both flavours) and under Wine (win32 and win64), which must agree.
#include "conversion_fixture.h"
#include "samples/conversion_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <thread>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

const int32_t GeneratedTable[] = {
#include "resampler_coefficients.inc"
};
static_assert(sizeof GeneratedTable / sizeof GeneratedTable[0] == CoefficientTableWords, "table size");

uint32_t roundUpEven(uint32_t n) { return (n + 1) & ~1u; }


class ResamplerExact : public ::testing::Test {
protected:
    void SetUp() override { buildResamplerTablesFresh(1024); }
    void TearDown() override
    {
        ResampleFlag = 0;
        StreamRate = 44100;
    }
};

} // namespace

TEST_F(ResamplerExact, TableMatchesTheIndependentGeneratorWordForWord)
{
    // Built on a thread of its own, as the stream thread builds it: a new
    // thread starts with the system's default floating-point state.
    CadenceBufferSize = -1;
    std::fill(std::begin(CoefficientTable), std::end(CoefficientTable), 0);
    std::thread([] { BuildResamplerTables(); }).join();
    for (size_t i = 0; i < CoefficientTableWords; ++i)
        ASSERT_EQ(GeneratedTable[i], CoefficientTable[i]) << "word " << i;

    // The build uses 80-bit extended precision where this compiler has it.
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(64, std::numeric_limits<long double>::digits);
#endif
}

TEST_F(ResamplerExact, TableAndCadenceFigures)
{
    int of36 = 0, of35 = 0;
    size_t word = 0, group115 = 0;
    for (int p = 0; p < 147; ++p) {
        if (p == 115)
            group115 = word;
        const int32_t n = CoefficientTable[word];
        of36 += n == 36;
        of35 += n == 35;
        word += 1 + static_cast<size_t>(n);
    }
    EXPECT_EQ(CoefficientTableWords, word);
    EXPECT_EQ(135, of36);
    EXPECT_EQ(12, of35);
    EXPECT_EQ(CaptureStartCoefficient, group115);
    EXPECT_EQ(CoefficientOne, ResamplerCoefficient(2640));   // the centre
    EXPECT_EQ(0, ResamplerCoefficient(2640 + 160));          // the sinc's zeros, 160 units apart
    EXPECT_EQ(0, ResamplerCoefficient(0));                   // the window's end

    const uint32_t first[] = {1115, 1115, 1114, 1115, 1114};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(first[i], CadenceTable[i]) << i;
    uint64_t sum = 0;
    for (uint32_t n : CadenceTable)
        sum += n;
    EXPECT_EQ(160u * 1024, sum);
    EXPECT_EQ(7u, BuffersPerHalf);
    EXPECT_EQ(7802u, HalfCadenceTable[0]);
    EXPECT_EQ(1024, CadenceBufferSize);

    DeviceBufferSize = 2048;
    BuildResamplerTables();
    EXPECT_EQ(2230u, *std::max_element(std::begin(CadenceTable), std::end(CadenceTable)));
    sum = 0;
    for (uint32_t n : CadenceTable)
        sum += n;
    EXPECT_EQ(160u * 2048, sum);
}

TEST_F(ResamplerExact, RenderGainPerOutputFrameIsUnity)
{
    // Device frame m sums h(147m - 160k) over the host frames k it reaches.
    for (int64_t m = 0; m < 160; ++m) {
        int64_t sum = 0;
        for (int64_t k = -40; k < 200; ++k) {
            const int64_t x = 147 * m - 160 * k;
            if (x >= 0 && x < ResamplerWindowUnits)
                sum += ResamplerCoefficient(static_cast<uint32_t>(x));
        }
        const double gain = static_cast<double>(sum) / CoefficientOne;
        EXPECT_GE(gain, 0.9999998) << m;
        EXPECT_LE(gain, 1.000003) << m;
    }
}

namespace {

// Converts 3 x 147 buffers of pseudo-random input through one pin and hashes
// what the conversion produced: the frames written into each render packet,
// or the host slots (padding slot included) of each capture.
uint64_t convertedChecksum(uint32_t dataflow, uint32_t bits, uint32_t channels, bool resampled)
{
    const uint32_t frames = 128;
    StreamSetup setup;
    setup.bufferSize = frames;
    setup.resampleFlag = resampled ? 1 : 0;
    setup.outputChannels = dataflow == 1 ? roundUpEven(channels) : 0;
    setup.inputChannels = dataflow == 2 ? roundUpEven(channels) : 0;
    HostBuffers host;
    host.apply(setup);
    BuildResamplerTables();

    TestPin pin(dataflow, channels, bits, resampled ? 48000 : 44100);
    const size_t frameBytes = pin.frameBytes();
    const size_t packetBytes = (frameBytes * 2230 + 4095) / 4096 * 4096;
    pin.packets(packetBytes);
    const uint32_t firstSlot = dataflow == 1 ? 0 : InputSlotBase();

    Noise noise(dataflow * 1000003u + bits * 1009u + channels * 17u + (resampled ? 7u : 0u));
    uint64_t h = HashStart;
    for (uint32_t b = 0; b < 3 * 147; ++b) {
        const uint32_t count = resampled ? CadenceTable[b % 147] : frames;
        if (dataflow == 1) {
            for (uint32_t c = 0; c < channels; ++c)
                for (uint32_t f = 0; f < frames; ++f)
                    host.slot(firstSlot + c)[f] = static_cast<int32_t>(noise.next());
            uint8_t* packet = pin.packet(pin->QueuedCount & 7);
            std::memset(packet, 0xA5, packetBytes);
            ConvertRender(pin.get());
            hashBytes(h, packet, count * frameBytes);
            // Exactly the cadence's frames were written, no more.
            EXPECT_EQ(0xA5, packet[count * frameBytes]) << "buffer " << b;
            pin->QueuedCount += 1;
        } else {
            uint8_t* packet = pin.packet(pin->StreamPosition & 7);
            for (size_t i = 0; i < count * frameBytes; ++i)
                packet[i] = static_cast<uint8_t>(noise.next() >> 24);
            ConvertCapture(pin.get());
            DuplicatePadChannel(pin.get());
            hashBytes(h, host.slot(firstSlot), static_cast<size_t>(roundUpEven(channels)) * frames * 4);
        }
    }
    return h;
}

struct GoldenCase {
    uint32_t dataflow;   // 1 render, 2 capture
    uint32_t bits;
    uint32_t channels;
    bool resampled;
    uint64_t checksum;
};

const GoldenCase goldenCases[] = {
    {1, 16, 1, false, 0xD28AC1B4B712FBD2},
    {1, 16, 2, false, 0x47E339F7CBBA3034},
    {1, 16, 8, false, 0x7439094C00786B95},
    {1, 24, 1, false, 0x7D69265E0F62EE15},
    {1, 24, 2, false, 0x8DFDF68FFC914BDE},
    {1, 24, 8, false, 0xAAD7B1C8573D1A7A},
    {1, 32, 1, false, 0x615A6DAD6D636AE3},
    {1, 32, 2, false, 0x5AFBD3B2BB9796A4},
    {1, 32, 8, false, 0x9D230DF0FC0BD794},
    {1, 16, 1, true, 0xE6703F44D94AD6DA},
    {1, 16, 2, true, 0x18132E014F4F0FEA},
    {1, 16, 8, true, 0x31587BB3DAD6F6B4},
    {1, 24, 1, true, 0x3046DB45477B33AF},
    {1, 24, 2, true, 0xD1B115FF836E0E72},
    {1, 24, 8, true, 0x58364EFF30A336DF},
    {1, 32, 1, true, 0xE64A9B35C0177077},
    {1, 32, 2, true, 0x2DC5B6925093D5EF},
    {1, 32, 8, true, 0x6FCF21A2A9B78ABC},
    {2, 16, 1, false, 0xCD0A607845A80ED1},
    {2, 16, 2, false, 0xC4D2971398300B6C},
    {2, 16, 8, false, 0x122276CCFADA2AD9},
    {2, 24, 1, false, 0x4C0EBC2AA5B2C7A5},
    {2, 24, 2, false, 0xDCE8993DEC669638},
    {2, 24, 8, false, 0xC5539B330E4234B6},
    {2, 32, 1, false, 0xFA37E0A647CBBE7D},
    {2, 32, 2, false, 0x439DDE0B70FD1C29},
    {2, 32, 8, false, 0xFDDBD18B0E12F94E},
    {2, 16, 1, true, 0x5400C9BC0B0D4729},
    {2, 16, 2, true, 0x2F07D212B90875B9},
    {2, 16, 8, true, 0x7E49B5EA893FDB8B},
    {2, 24, 1, true, 0xD4AAA810DB009E19},
    {2, 24, 2, true, 0xA8FA50BBAECD1222},
    {2, 24, 8, true, 0x84C09B8EAD9FD076},
    {2, 32, 1, true, 0x82D4F1F68A6A29C1},
    {2, 32, 2, true, 0x63035BAE316F3F61},
    {2, 32, 8, true, 0xA25FCA7D79C52890},
};

} // namespace

namespace {

// ...and the generic ones before them.
KernelSets kernelSets()
{
    KernelSets sets = {{"generic", &GenericConversionKernels}};
    for (const auto& set : vectorSets())
        sets.push_back(set);
    return sets;
}

struct KernelChoice {
    explicit KernelChoice(const ConversionKernels* k) { SelectConversionKernels(k); }
    ~KernelChoice() { SelectConversionKernels(nullptr); }
};

} // namespace

TEST_F(ResamplerExact, GoldenChecksumsOfConvertedOutput)
{
    bool allMatch = true;
    for (const auto& set : kernelSets())
    for (const GoldenCase& g : goldenCases) {
        SCOPED_TRACE(set.first);
        KernelChoice choice(set.second);
        const uint64_t got = convertedChecksum(g.dataflow, g.bits, g.channels, g.resampled);
        if (got != g.checksum) {
            allMatch = false;
            std::printf("    {%u, %u, %u, %s, 0x%016" PRIX64 "},\n", g.dataflow, g.bits, g.channels,
                        g.resampled ? "true" : "false", got);
        }
        EXPECT_EQ(g.checksum, got) << (g.dataflow == 1 ? "render " : "capture ") << g.bits << "-bit "
                                   << g.channels << " channels" << (g.resampled ? " resampled" : " direct");
    }
    if (!allMatch)
        std::printf("(the lines above are the checksums this build produced)\n");
}

namespace {

// A loop set that counts its calls and hands each one to the generic loops.
struct Counted {
    static int renderDirect, captureDirect, renderResampled, captureResampled;
    template <uint32_t Container>
    static void RenderOf(const HostSide& side, uint32_t firstFrame, uint32_t count, uint8_t* device)
    {
        ++renderDirect;
        GenericConversionKernels.RenderDirectOf[Container - 2](side, firstFrame, count, device);
    }
    template <uint32_t Container>
    static void CaptureOf(const HostSide& side, uint32_t firstFrame, uint32_t count, const uint8_t* device)
    {
        ++captureDirect;
        GenericConversionKernels.CaptureDirectOf[Container - 2](side, firstFrame, count, device);
    }
    static ConversionKernels table()
    {
        ConversionKernels k = GenericConversionKernels;
        k.RenderDirectOf[0] = RenderOf<2>, k.RenderDirectOf[1] = RenderOf<3>, k.RenderDirectOf[2] = RenderOf<4>;
        k.CaptureDirectOf[0] = CaptureOf<2>, k.CaptureDirectOf[1] = CaptureOf<3>, k.CaptureDirectOf[2] = CaptureOf<4>;
        k.RenderDirect = [](const HostSide& side, uint32_t firstFrame, uint32_t count, uint8_t* device) {
            ++renderDirect;
            GenericConversionKernels.RenderDirect(side, firstFrame, count, device);
        };
        k.CaptureDirect = [](const HostSide& side, uint32_t firstFrame, uint32_t count, const uint8_t* device) {
            ++captureDirect;
            GenericConversionKernels.CaptureDirect(side, firstFrame, count, device);
        };
        k.RenderResampled = [](const HostSide& side, ResamplerRun& run, DeviceCursor& cursor) {
            ++renderResampled;
            GenericConversionKernels.RenderResampled(side, run, cursor);
        };
        k.CaptureResampled = [](const HostSide& side, ResamplerRun& run, DeviceCursor& cursor) {
            ++captureResampled;
            GenericConversionKernels.CaptureResampled(side, run, cursor);
        };
        return k;
    }
    static void reset() { renderDirect = captureDirect = renderResampled = captureResampled = 0; }
};
int Counted::renderDirect, Counted::captureDirect, Counted::renderResampled, Counted::captureResampled;

} // namespace

// The loops chosen are the ones every buffer runs, for each path and
// container, until the choice is withdrawn.
TEST_F(ResamplerExact, ChosenLoopsRunEveryBuffer)
{
    const ConversionKernels counted = Counted::table();
    for (const GoldenCase& g : goldenCases) {
        SCOPED_TRACE(::testing::Message() << "flow " << g.dataflow << ", " << g.bits << "-bit, " << g.channels
                                          << " channels" << (g.resampled ? ", resampled" : ""));
        Counted::reset();
        uint64_t got;
        {
            KernelChoice choice(&counted);
            got = convertedChecksum(g.dataflow, g.bits, g.channels, g.resampled);
        }
        EXPECT_EQ(g.checksum, got);
        const int* expected = g.resampled ? (g.dataflow == 1 ? &Counted::renderResampled : &Counted::captureResampled)
                                          : (g.dataflow == 1 ? &Counted::renderDirect : &Counted::captureDirect);
        EXPECT_GT(*expected, 0);
        EXPECT_EQ(Counted::renderDirect + Counted::captureDirect + Counted::renderResampled +
                      Counted::captureResampled,
                  *expected);

        // Withdrawn: the automatic choice runs again.
        Counted::reset();
        EXPECT_EQ(g.checksum, convertedChecksum(g.dataflow, g.bits, g.channels, g.resampled));
        EXPECT_EQ(0, *expected);
    }
    // The widest vector loops the processor has, else the generic ones.
    const KernelSets vector = vectorSets();
    EXPECT_EQ(vector.empty() ? &GenericConversionKernels : vector.back().second, &ActiveConversionKernels());
}

namespace {

// Render of host frames `input` (one channel, 32-bit container) through the
// resampler; returns the device frames as 24-bit values.
std::vector<int32_t> renderMono(const std::vector<int32_t>& input, uint32_t frames)
{
    StreamSetup setup;
    setup.bufferSize = frames;
    setup.resampleFlag = 1;
    HostBuffers host;
    host.apply(setup);
    BuildResamplerTables();
    TestPin pin(1, 1, 32, 48000);
    pin.packets(4 * 4096);
    std::vector<int32_t> out;
    for (uint32_t b = 0; b * frames < input.size(); ++b) {
        std::copy(input.begin() + b * frames, input.begin() + (b + 1) * frames, host.slot(0));
        const uint8_t* packet = pin.packet(pin->QueuedCount & 7);
        ConvertRender(pin.get());
        for (uint32_t f = 0; f < CadenceTable[b % 147]; ++f) {
            int32_t v;
            std::memcpy(&v, packet + 4 * f, 4);
            out.push_back(v >> 8);
        }
        pin->QueuedCount += 1;
    }
    return out;
}

// Capture of device frames through the resampler (one channel, 32-bit);
// returns the host frames.
std::vector<int32_t> captureMono(const std::vector<int32_t>& device, uint32_t frames, uint32_t buffers)
{
    StreamSetup setup;
    setup.bufferSize = frames;
    setup.resampleFlag = 1;
    setup.outputChannels = 0;
    HostBuffers host;
    host.apply(setup);
    BuildResamplerTables();
    TestPin pin(2, 1, 32, 48000);
    pin.packets(4 * 4096);
    std::vector<int32_t> out;
    size_t next = 0;
    for (uint32_t b = 0; b < buffers; ++b) {
        uint8_t* packet = pin.packet(pin->StreamPosition & 7);
        for (uint32_t f = 0; f < CadenceTable[b % 147]; ++f, ++next) {
            const int32_t v = next < device.size() ? device[next] : 0;
            std::memcpy(packet + 4 * f, &v, 4);
        }
        ConvertCapture(pin.get());
        out.insert(out.end(), host.slot(2), host.slot(2) + frames);
    }
    return out;
}

int32_t saturate24(int64_t wrappedSum)
{
    const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(wrappedSum));
    return std::min(std::max(y, -8388608), 8388607);
}

uint32_t tap(int32_t x, int32_t c) { return static_cast<uint32_t>((static_cast<int64_t>(x) * c) >> 32); }

} // namespace

TEST_F(ResamplerExact, ImpulsesAndConstants)
{
    // Render: a single sample in host frame 0 peaks at device frame 18, the
    // frame nearest the 2640-unit delay.
    std::vector<int32_t> impulse(64 * 4, 0);
    impulse[0] = 0x40000000;
    std::vector<int32_t> rendered = renderMono(impulse, 64);
    auto peak = std::max_element(rendered.begin(), rendered.end(),
                                 [](int32_t a, int32_t b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(18, peak - rendered.begin());

    // Capture: a single sample in device frame 0 reaches host frames 15 and
    // 16 with equal weight (a delay of 15.5 host frames).
    std::vector<int32_t> device(1, 0x40000000);
    std::vector<int32_t> captured = captureMono(device, 64, 2);
    peak = std::max_element(captured.begin(), captured.end());
    EXPECT_TRUE(peak - captured.begin() == 15 || peak - captured.begin() == 16);
    EXPECT_EQ(captured[15], captured[16]);
    EXPECT_GT(captured[15], captured[14]);
    EXPECT_GT(captured[16], captured[17]);

    // A full-scale constant capture saturates: the capture gain is 160/147.
    std::vector<int32_t> full(3 * 70 * 4, 0x7FFFFFFF);
    captured = captureMono(full, 64, 3);
    for (size_t k = 40; k < captured.size(); ++k)
        ASSERT_EQ(0x7FFFFF00, captured[k]) << k;

    // A constant render input comes out at unity gain, less the cut low
    // 8 bits (each tap rounds down, at most 36 of them).
    std::vector<int32_t> constant(64 * 147, 0x40000000);
    rendered = renderMono(constant, 64);
    for (size_t m = 40; m < rendered.size(); ++m) {
        ASSERT_LE(rendered[m], 0x400000 + 13) << m;
        ASSERT_GE(rendered[m], 0x400000 - 37) << m;
    }
}

TEST_F(ResamplerExact, OutputIsTheFiltersClosedForm)
{
    // Render: device frame m = sum over host frames k of x_k h(147m - 160k);
    // capture: host frame k = sum over device frames j of x_j h(147j - 160k + 5120),
    // over more than two 147-frame cycles.
    std::vector<int32_t> h(ResamplerWindowUnits);
    for (uint32_t x = 0; x < ResamplerWindowUnits; ++x)
        h[x] = ResamplerCoefficient(x);
    Noise noise(42);
    const uint32_t frames = 64;
    std::vector<int32_t> input(frames * 300);
    for (int32_t& v : input)
        v = static_cast<int32_t>(noise.next()) >> 2;
    std::vector<int32_t> rendered = renderMono(input, frames);
    for (int64_t m = 0; m < static_cast<int64_t>(rendered.size()); ++m) {
        int64_t sum = 0;
        for (int64_t k = std::max<int64_t>(0, (147 * m - 5280) / 160); 160 * k <= 147 * m; ++k) {
            const int64_t x = 147 * m - 160 * k;
            if (x < ResamplerWindowUnits)
                sum += tap(input[k], h[x]);
        }
        ASSERT_EQ(saturate24(sum), rendered[m]) << "device frame " << m;
    }

    std::vector<int32_t> device(frames * 330);
    for (int32_t& v : device)
        v = static_cast<int32_t>(noise.next()) >> 2;
    const uint32_t buffers = 300;
    std::vector<int32_t> captured = captureMono(device, frames, buffers);
    for (int64_t k = 0; k < static_cast<int64_t>(captured.size()); ++k) {
        int64_t sum = 0;
        for (int64_t j = std::max<int64_t>(0, (160 * k - 5120) / 147); 147 * j - 160 * k + 5120 < 5280; ++j) {
            const int64_t x = 147 * j - 160 * k + 5120;
            if (x >= 0)
                sum += tap(device[j], h[x]);
        }
        ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(saturate24(sum)) << 8), captured[k]) << "host frame " << k;
    }
}

TEST_F(ResamplerExact, VectorLoopsGiveTheGenericLoopsBits)
{
    const KernelSets sets = vectorSets();
    if (sets.empty())
        GTEST_SKIP() << "no AVX2 here";
    // Direct conversion of every channel layout the loops treat apart, at
    // frame counts around their vector widths.
    Noise noise(7);
    for (const auto& [name, fast] : sets)
    for (uint32_t container : {2u, 3u, 4u})
        for (uint32_t channels : {1u, 2u, 3u, 8u, 16u, 24u, 32u, 40u})
            for (uint32_t frames : {1u, 7u, 8u, 9u, 16u, 17u, 24u, 31u, 32u, 33u, 100u, 300u, 1024u, 1027u, 2048u}) {
                SCOPED_TRACE(::testing::Message() << name << ": " << container << "-byte " << channels << " ch "
                                                  << frames << " frames");
                std::vector<int32_t> planes(static_cast<size_t>(channels) * frames);
                for (int32_t& v : planes)
                    v = static_cast<int32_t>(noise.next());
                HostSide side{planes.data(), frames, channels, channels, container, channels * container};
                std::vector<uint8_t> a(side.frameBytes * frames + 32, 0x11), b = a;
                GenericConversionKernels.RenderDirect(side, 0, frames, a.data());
                fast->RenderDirect(side, 0, frames, b.data());
                ASSERT_EQ(a, b);

                for (uint8_t& v : a)
                    v = static_cast<uint8_t>(noise.next());
                std::vector<int32_t> x(planes.size() + 8, 5), y = x;
                side.host = x.data();
                GenericConversionKernels.CaptureDirect(side, 0, frames, a.data());
                side.host = y.data();
                fast->CaptureDirect(side, 0, frames, a.data());
                ASSERT_EQ(x, y);
            }
}

// A ring that wraps inside a buffer converts it in two runs, the second
// starting at a frame other than 0 of the slots: both runs, at any split,
// must give the generic loops' bits, for every layout the loops treat apart
// (device channels without a slot included), and touch nothing else.
TEST_F(ResamplerExact, VectorLoopsSplitRunsGiveTheGenericLoopsBits)
{
    const KernelSets sets = vectorSets();
    if (sets.empty())
        GTEST_SKIP() << "no AVX2 here";
    struct Layout {
        uint32_t hostChannels;
        uint32_t deviceChannels;
    };
    Noise noise(11);
    for (const auto& [name, fast] : sets)
    for (uint32_t container : {2u, 3u, 4u})
        for (Layout l : {Layout{2, 2}, Layout{5, 5}, Layout{7, 7}, Layout{8, 8}, Layout{32, 32}, Layout{2, 3},
                         Layout{8, 9}})
            for (uint32_t frames : {24u, 61u, 256u, 512u})
                for (uint32_t split : {1u, 7u, 9u, 17u, frames - 3}) {
                    SCOPED_TRACE(::testing::Message() << name << ": " << container << "-byte " << l.hostChannels << "/"
                                                      << l.deviceChannels << " ch " << frames << " frames split at "
                                                      << split);
                    std::vector<int32_t> planes(static_cast<size_t>(l.hostChannels) * frames);
                    for (int32_t& v : planes)
                        v = static_cast<int32_t>(noise.next());
                    const uint32_t frameBytes = l.deviceChannels * container;
                    HostSide side{planes.data(), frames, l.hostChannels, l.deviceChannels, container, frameBytes};
                    // Render: the second run first, as a wrap writes it to
                    // the ring's start.
                    std::vector<uint8_t> a(static_cast<size_t>(frameBytes) * frames + 64, 0x5A), b = a;
                    for (int i = 0; i < 2; ++i) {
                        const ConversionKernels& k = i == 0 ? GenericConversionKernels : *fast;
                        uint8_t* ring = (i == 0 ? a : b).data();
                        k.RenderDirect(side, split, frames - split, ring);
                        k.RenderDirect(side, 0, split, ring + static_cast<size_t>(frames - split) * frameBytes);
                    }
                    ASSERT_EQ(a, b);

                    for (uint8_t& v : a)
                        v = static_cast<uint8_t>(noise.next());
                    std::vector<int32_t> x(planes.size() + 8, 5), y = x;
                    for (int i = 0; i < 2; ++i) {
                        const ConversionKernels& k = i == 0 ? GenericConversionKernels : *fast;
                        side.host = (i == 0 ? x : y).data();
                        k.CaptureDirect(side, split, frames - split, a.data());
                        k.CaptureDirect(side, 0, split, a.data() + static_cast<size_t>(frames - split) * frameBytes);
                    }
                    ASSERT_EQ(x, y);
                }
}

namespace {

// h(x) as the independent generator's table gives it: group p holds h at
// the distances from host frame p (160p units) to the device frames at or
// after it (multiples of 147), in order.
std::vector<int64_t> generatedCoefficients()
{
    std::vector<int64_t> h(5280, 0);
    size_t word = 0;
    for (int64_t p = 0; p < 147; ++p) {
        const int64_t b = 160 * p;
        const int64_t a = (b + 146) / 147 * 147;
        const int32_t n = GeneratedTable[word];
        for (int32_t i = 0; i < n; ++i)
            h[static_cast<size_t>(a + 147 * i - b)] = GeneratedTable[word + 1 + i];
        word += 1 + static_cast<size_t>(n);
    }
    return h;
}

// The upper 32 bits of a 64-bit product, summed in 32 bits with wrap-around,
// then held to the 24-bit range.
struct Sum24 {
    uint32_t wrapped = 0;
    void add(int64_t sample, int64_t coefficient)
    {
        const int64_t product = sample * coefficient;
        const int64_t upper = product >= 0 ? product / 4294967296LL : -((-product + 4294967295LL) / 4294967296LL);
        wrapped += static_cast<uint32_t>(upper);
    }
    int32_t saturated() const
    {
        const int64_t y = wrapped >= 0x80000000u ? static_cast<int64_t>(wrapped) - 4294967296LL : wrapped;
        return static_cast<int32_t>(y > 8388607 ? 8388607 : y < -8388608 ? -8388608 : y);
    }
};

// Full-scale samples: mostly the two extremes, some anywhere in between.
int32_t fullScale(Noise& noise)
{
    const uint32_t r = noise.next();
    switch (r % 4) {
    case 0: return 2147483647;
    case 1: return -2147483647 - 1;
    default: return static_cast<int32_t>(noise.next());
    }
}

} // namespace

TEST_F(ResamplerExact, FullScaleStereoIn16And24BitContainersIsTheFiltersClosedForm)
{
    const std::vector<int64_t> h = generatedCoefficients();
    const uint32_t frames = 64, buffers = 160;
    for (const auto& set : kernelSets())
    for (uint32_t bits : {16u, 24u}) {
        SCOPED_TRACE(::testing::Message() << set.first << ", " << bits << "-bit container");
        KernelChoice choice(set.second);
        const uint32_t container = bits / 8;
        Noise noise(bits);
        bool sawHigh = false, sawLow = false;

        // Render: device frame m, channel c = sat(sum over k of x_ck h(147m - 160k)),
        // written as its low 3 bytes, or its bits 8-23.
        {
            StreamSetup setup;
            setup.bufferSize = frames;
            setup.resampleFlag = 1;
            HostBuffers host;
            host.apply(setup);
            BuildResamplerTables();
            TestPin pin(1, 2, bits, 48000);
            pin.packets(4 * 4096);
            std::vector<int32_t> input[2];
            for (auto& channel : input)
                for (uint32_t i = 0; i < frames * buffers; ++i)
                    channel.push_back(fullScale(noise));
            int64_t m = 0;
            for (uint32_t b = 0; b < buffers; ++b) {
                for (uint32_t c = 0; c < 2; ++c)
                    std::copy(input[c].begin() + b * frames, input[c].begin() + (b + 1) * frames, host.slot(c));
                const uint8_t* packet = pin.packet(pin->QueuedCount & 7);
                ConvertRender(pin.get());
                for (uint32_t f = 0; f < CadenceTable[b % 147]; ++f, ++m)
                    for (uint32_t c = 0; c < 2; ++c) {
                        Sum24 sum;
                        for (int64_t k = std::max<int64_t>(0, (147 * m - 5279 + 159) / 160); 160 * k <= 147 * m; ++k)
                            sum.add(input[c][static_cast<size_t>(k)], h[static_cast<size_t>(147 * m - 160 * k)]);
                        const int32_t y = sum.saturated();
                        sawHigh = sawHigh || y == 8388607;
                        sawLow = sawLow || y == -8388608;
                        const uint8_t* at = packet + (f * 2 + c) * container;
                        const uint32_t expected = container == 3 ? static_cast<uint32_t>(y) & 0xFFFFFF
                                                                 : (static_cast<uint32_t>(y) >> 8) & 0xFFFF;
                        uint32_t got = 0;
                        std::memcpy(&got, at, container);
                        ASSERT_EQ(expected, got) << "render device frame " << m << " channel " << c;
                    }
                pin->QueuedCount += 1;
            }
        }
        EXPECT_TRUE(sawHigh && sawLow) << "the input reaches both saturation bounds";

        // Capture: host frame k, channel c = sat(sum over j of x_cj h(147j - 160k + 5120)) << 8,
        // with the device sample x in the top bits of 32.
        {
            StreamSetup setup;
            setup.bufferSize = frames;
            setup.resampleFlag = 1;
            setup.outputChannels = 0;
            HostBuffers host;
            host.apply(setup);
            BuildResamplerTables();
            TestPin pin(2, 2, bits, 48000);
            pin.packets(4 * 4096);
            std::vector<int64_t> device[2];
            size_t next = 0;
            int64_t k = 0;
            sawHigh = sawLow = false;
            for (uint32_t b = 0; b < buffers; ++b) {
                uint8_t* packet = pin.packet(pin->StreamPosition & 7);
                for (uint32_t f = 0; f < CadenceTable[b % 147]; ++f, ++next)
                    for (uint32_t c = 0; c < 2; ++c) {
                        const uint32_t raw = static_cast<uint32_t>(fullScale(noise)) >> (32 - bits);
                        std::memcpy(packet + (f * 2 + c) * container, &raw, container);
                        // The container's value in the top bits of a 32-bit sample.
                        const int64_t top = static_cast<int64_t>(static_cast<int32_t>(raw << (32 - bits)));
                        device[c].push_back(top);
                    }
                ConvertCapture(pin.get());
                for (uint32_t f = 0; f < frames; ++f, ++k)
                    for (uint32_t c = 0; c < 2; ++c) {
                        Sum24 sum;
                        for (int64_t j = std::max<int64_t>(0, (160 * k - 5120 + 146) / 147);
                             147 * j - 160 * k + 5120 < 5280; ++j)
                            sum.add(j < static_cast<int64_t>(device[c].size()) ? device[c][static_cast<size_t>(j)] : 0,
                                    h[static_cast<size_t>(147 * j - 160 * k + 5120)]);
                        const int32_t y = sum.saturated();
                        sawHigh = sawHigh || y == 8388607;
                        sawLow = sawLow || y == -8388608;
                        ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(y) << 8),
                                  host.slot(InputSlotBase() + c)[f])
                            << "capture host frame " << k << " channel " << c;
                    }
            }
            EXPECT_TRUE(sawHigh && sawLow) << "the input reaches both saturation bounds";
        }
    }
}
