// The resampler's vector loops against the generic ones on random input:
// every container, 1 to 8 channels (and a silent device channel), buffer
// sizes around the loops' steps, a device ring that wraps inside buffers
// and a packet too short for its frames. After every buffer the device
// bytes, host samples, histories and pin state must be the same bits.
#include "conversion_fixture.h"
#include "samples/conversion_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// One pin's side of the comparison: its history, state, device buffer and
// host slots.
struct Side {
    std::vector<uint32_t> history;
    ResamplerRun run;
    std::vector<uint8_t> device;
    DeviceCursor cursor;
    std::vector<int32_t> host;
};

struct Shape {
    uint32_t container;
    uint32_t channels;        // host slots
    uint32_t deviceChannels;  // >= channels; the rest are silent (render) or skipped (capture)
    uint32_t frames;          // per buffer
    bool ring;                // else a packet with room for half the buffer's frames
};

void expectSame(const Side& a, const Side& b, const char* what, uint32_t buffer)
{
    SCOPED_TRACE(::testing::Message() << what << ", buffer " << buffer);
    ASSERT_EQ(a.device, b.device);
    ASSERT_EQ(a.host, b.host);
    ASSERT_EQ(a.history, b.history);
    ASSERT_EQ(a.run.hostPhase, b.run.hostPhase);
    ASSERT_EQ(a.run.devicePhase, b.run.devicePhase);
    ASSERT_EQ(a.run.coefficient, b.run.coefficient);
    ASSERT_EQ(a.run.cursor, b.run.cursor);
    ASSERT_EQ(a.cursor.at - a.device.data(), b.cursor.at - b.device.data());
    ASSERT_EQ(a.cursor.wraps, b.cursor.wraps);
    ASSERT_EQ(a.cursor.frames, b.cursor.frames);
}

void compare(const ConversionKernels& fast, const Shape& shape, bool capture, Noise& noise)
{
    const uint32_t frameBytes = shape.deviceChannels * shape.container;
    // A ring of an odd number of frames, so that wraps fall anywhere in a
    // buffer; a packet that ends halfway.
    const uint32_t deviceFrames = shape.ring ? shape.frames * 160 / 147 + 37 : shape.frames / 2;
    Side sides[2];
    for (Side& s : sides) {
        s.history.assign(static_cast<size_t>(shape.channels) * ResamplerHistorySlots, 0);
        s.run = ResamplerRun{s.history.data(), CoefficientTable, ResamplerPhaseTable(), 0, 0,
                             capture ? CaptureStartCoefficient : 0u, 0};
        s.device.assign(static_cast<size_t>(deviceFrames) * frameBytes + 64, 0xA5);
        s.host.assign(static_cast<size_t>(shape.channels) * shape.frames, 0);
        uint8_t* start = s.device.data();
        s.cursor = DeviceCursor{start, start + static_cast<size_t>(deviceFrames) * frameBytes,
                                shape.ring ? start : nullptr, 0, 0};
    }
    HostSide side{nullptr, shape.frames, shape.channels, shape.deviceChannels, shape.container, frameBytes};
    // Over two of the resampler's 147-frame cycles.
    const uint32_t buffers = std::max(3u, 2 * 147 / shape.frames + 2);
    for (uint32_t b = 0; b < buffers; ++b) {
        if (capture) {
            for (uint8_t& v : sides[0].device)
                v = static_cast<uint8_t>(noise.next() >> 24);
            sides[1].device = sides[0].device;
        } else {
            for (int32_t& v : sides[0].host)
                v = static_cast<int32_t>(noise.next());
            sides[1].host = sides[0].host;
        }
        for (int i = 0; i < 2; ++i) {
            Side& s = sides[i];
            const ConversionKernels& k = i == 0 ? GenericConversionKernels : fast;
            if (!shape.ring)
                s.cursor = DeviceCursor{s.device.data(), s.device.data() + static_cast<size_t>(deviceFrames) * frameBytes,
                                        nullptr, 0, 0};
            side.host = s.host.data();
            if (capture)
                k.CaptureResampled(side, s.run, s.cursor);
            else
                k.RenderResampled(side, s.run, s.cursor);
        }
        expectSame(sides[0], sides[1], capture ? "capture" : "render", b);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

} // namespace

TEST(ResamplerKernels, VectorLoopsGiveTheGenericLoopsBits)
{
    const KernelSets sets = vectorSets();
    if (sets.empty())
        GTEST_SKIP() << "no vector loops on this processor";
    Noise noise(2024);
    for (uint32_t frames : {1u, 5u, 15u, 16u, 17u, 64u, 257u, 1024u}) {
        buildResamplerTablesFresh(frames);
        ASSERT_NE(nullptr, ResamplerPhaseTable());
        for (const auto& set : sets)
            for (uint32_t container : {2u, 3u, 4u})
                for (uint32_t channels = 1; channels <= 8; ++channels)
                    for (uint32_t extra : {0u, 1u})
                        for (bool ring : {true, false})
                            for (bool capture : {false, true}) {
                                if (!ring && (extra != 0 || frames < 64))
                                    continue;
                                const Shape shape{container, channels, channels + extra, frames, ring};
                                SCOPED_TRACE(::testing::Message() << set.first << ", " << frames << " frames, "
                                                                  << container << "-byte, " << channels << "+" << extra
                                                                  << " ch" << (ring ? ", ring" : ", short packet"));
                                compare(*set.second, shape, capture, noise);
                                if (HasFatalFailure())
                                    return;
                            }
    }
}

// A pin state the vector loops do not assume (off the time grid, histories
// full of values, a cursor in the middle of a group) still gives the generic
// loops' bits.
TEST(ResamplerKernels, UnusualStatesGiveTheGenericLoopsBits)
{
    const KernelSets sets = vectorSets();
    if (sets.empty())
        GTEST_SKIP() << "no vector loops on this processor";
    buildResamplerTablesFresh(64);
    Noise noise(77);
    struct Start {
        uint32_t hostPhase, devicePhase, coefficient, cursor;
    };
    const Start starts[] = {
        {0, 0, 0, 5},            // on the grid, cursor anywhere
        {160 * 20, 147 * 22, 0, 9},   // phases on the grid, coefficient cursor not the group's
        {7, 100, 4245, 63},      // off the grid
        {23520 - 160, 23520 - 147, 0, 0},
        {0, 0, 5427, 1},         // past the table: starts again at group 0
        {160 * 20, 147 * 22, 4245, 9},   // on the grid, the groups a capture pin takes from its start
        {160 * 20, 147 * 23, 4245, 9},   // a device frame ahead
    };
    for (const auto& set : sets)
        for (const Start& st : starts)
            for (bool capture : {false, true}) {
                SCOPED_TRACE(::testing::Message() << set.first << ", " << (capture ? "capture" : "render") << " from "
                                                  << st.hostPhase << "/" << st.devicePhase << "/" << st.coefficient);
                const ConversionKernels* fast = set.second;
                const uint32_t channels = 3, frames = 64, container = 4;
                const uint32_t frameBytes = channels * container;
                const uint32_t deviceFrames = 100;
                Side sides[2];
                std::vector<uint32_t> history(channels * ResamplerHistorySlots);
                for (uint32_t& v : history)
                    v = noise.next() >> 6;
                std::vector<int32_t> host(channels * frames);
                for (int32_t& v : host)
                    v = static_cast<int32_t>(noise.next());
                std::vector<uint8_t> device(deviceFrames * frameBytes + 64);
                for (uint8_t& v : device)
                    v = static_cast<uint8_t>(noise.next());
                for (Side& s : sides) {
                    s.history = history;
                    s.host = host;
                    s.device = device;
                    s.run = ResamplerRun{s.history.data(), CoefficientTable, ResamplerPhaseTable(), st.hostPhase,
                                         st.devicePhase, st.coefficient, st.cursor};
                    s.cursor = DeviceCursor{s.device.data(), s.device.data() + deviceFrames * frameBytes, s.device.data(), 0, 0};
                }
                HostSide side{nullptr, frames, channels, channels, container, frameBytes};
                for (int i = 0; i < 2; ++i) {
                    Side& s = sides[i];
                    const ConversionKernels& k = i == 0 ? GenericConversionKernels : *fast;
                    side.host = s.host.data();
                    for (int b = 0; b < 3; ++b) {
                        if (capture)
                            k.CaptureResampled(side, s.run, s.cursor);
                        else
                            k.RenderResampled(side, s.run, s.cursor);
                    }
                }
                expectSame(sides[0], sides[1], "after three buffers", 3);
            }
}
