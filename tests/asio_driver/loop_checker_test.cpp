// The soak's and the sweep's check of the loopback: the host's numbered
// buffers as the capture side gives them back, whole and in order, or with
// each kind of damage found and named.
#include "sim_asio_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace lumbrel_test;

namespace {

constexpr uint32_t Frames = 8;

// A captured stream, built buffer by buffer.
struct Capture {
    std::vector<std::pair<int32_t, int32_t>> frames;
    Capture& buffer(uint32_t k, uint32_t count = Frames)
    {
        int32_t a = 0, b = 0;
        loop_pattern::encode(k, &a, &b);
        for (uint32_t i = 0; i < count; ++i)
            frames.push_back({a, b});
        return *this;
    }
    Capture& silence(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            frames.push_back({0, 0});
        return *this;
    }
    Capture& raw(int32_t a, int32_t b)
    {
        frames.push_back({a, b});
        return *this;
    }
};

struct Case {
    const char* name;
    std::function<Capture()> capture;
    uint64_t verified;
    uint64_t lost;
    std::vector<std::string> anomalies;   // each one's words contain this
};

LoopChecker check(const Capture& c)
{
    LoopChecker checker(Frames);
    uint64_t t = 0;
    for (auto& f : c.frames)
        checker.frame(f.first, f.second, ++t);
    return checker;
}

} // namespace

TEST(LoopPattern, EveryNumberSurvivesA16BitDeviceAndDecodesToItself)
{
    for (uint32_t k : {1u, 2u, 0x7FFFu, 0x8000u, 0x123456u, loop_pattern::Mask}) {
        int32_t a = 0, b = 0;
        loop_pattern::encode(k, &a, &b);
        // What a 16-bit device keeps, widened again by the capture side.
        const int32_t a16 = static_cast<int32_t>(static_cast<uint32_t>(a) & 0xFFFF0000u);
        const int32_t b16 = static_cast<int32_t>(static_cast<uint32_t>(b) & 0xFFFF0000u);
        uint32_t back = 0;
        ASSERT_EQ(loop_pattern::decode(a16, b16, &back), loop_pattern::Frame::Pattern) << k;
        EXPECT_EQ(back, k);
        // One flipped bit in the upper halves is caught by the marker or the
        // check byte (a CRC: every single-bit change of the number changes it).
        for (int bit = 16; bit < 32; ++bit) {
            uint32_t other = 0;
            EXPECT_NE(loop_pattern::decode(a16 ^ static_cast<int32_t>(1u << bit), b16, &other),
                      loop_pattern::Frame::Pattern) << k << " first " << bit;
            EXPECT_NE(loop_pattern::decode(a16, b16 ^ static_cast<int32_t>(1u << bit), &other),
                      loop_pattern::Frame::Pattern) << k << " second " << bit;
        }
    }
}

TEST(LoopChecker, FindsEachKindOfDamageAndOnlyThat)
{
    const std::vector<Case> cases = {
        {"in order after a silent start", [] { return Capture().silence(5).buffer(1).buffer(2).buffer(3).buffer(4); },
         2, 0, {}},
        {"a frame more or less where the grids meet", [] { return Capture().buffer(1).buffer(2, Frames + 1).buffer(3, Frames - 1).buffer(4); },
         2, 0, {}},
        {"a buffer lost", [] { return Capture().buffer(1).buffer(2).buffer(4).buffer(5); }, 1, 1, {"1 buffers lost"}},
        {"three lost across a silent restart", [] { return Capture().buffer(1).buffer(2).silence(20).buffer(6).buffer(7); },
         1, 3, {"3 buffers lost"}},
        {"a buffer played twice", [] { return Capture().buffer(1).buffer(2).buffer(3).buffer(2).buffer(3); }, 2, 0,
         {"again after"}},
        {"a buffer stretched to two", [] { return Capture().buffer(1).buffer(2, 2 * Frames).buffer(3); }, 0, 0,
         {"longer than one buffer"}},
        {"a buffer cut short", [] { return Capture().buffer(1).buffer(2, Frames / 2).buffer(3).buffer(4); }, 1, 0,
         {"short"}},
        {"a corrupted frame", [] { return Capture().buffer(1).buffer(2).raw(0x12340000, 0x00010000).buffer(3); }, 1, 0,
         {"corrupted"}},
        {"a silent gap that loses nothing", [] { return Capture().buffer(1).buffer(2).silence(3).buffer(3).buffer(4); },
         1, 0, {"silent gap before buffer 3"}},
        {"a buffer resumed after a gap", [] { return Capture().buffer(1).buffer(2, 4).silence(3).buffer(2, 4).buffer(3); },
         0, 0, {"resumed"}},
        {"counting on across the pattern's wrap",
         [] { return Capture().buffer(loop_pattern::Mask - 1).buffer(loop_pattern::Mask).buffer(0).buffer(1); }, 2, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopChecker checker = check(c.capture());
        EXPECT_EQ(checker.verifiedBuffers, c.verified);
        EXPECT_EQ(checker.lostBuffers, c.lost);
        ASSERT_EQ(checker.anomalies.size(), c.anomalies.size());
        EXPECT_EQ(checker.anomalyCount, c.anomalies.size());
        for (size_t i = 0; i < c.anomalies.size(); ++i) {
            EXPECT_NE(checker.anomalies[i].what.find(c.anomalies[i]), std::string::npos) << checker.anomalies[i].what;
            // Only a gap that loses nothing is a mere dropout.
            EXPECT_EQ(checker.anomalies[i].dropout, checker.anomalies[i].what.find("silent gap") != std::string::npos)
                << checker.anomalies[i].what;
        }
    }
}
