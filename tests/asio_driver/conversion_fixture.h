// A hand-made pin for the conversion tests: its format, packet area or ring,
// history block and the host's channel buffers, set up as pin opening and
// createBuffers leave them. Uses no simulated machine, so the same tests run
// on Windows.
#pragma once

#include "samples/channel_lists.h"
#include "samples/conversion.h"
#include "samples/conversion_kernels.h"
#include "host_interface/driver_object.h"
#include "streaming/stream_engine.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace lumbrel_test {

// The stream and host values the conversions read, as a stream start sets
// them.
struct StreamSetup {
    uint32_t streamRate = 44100;
    uint32_t bufferSize = 64;
    uint32_t outputChannels = 2;   // OutputChannelCount
    uint32_t inputChannels = 2;    // InputChannelCount
    uint32_t resampleFlag = 0;
    bool inputBuffers = true;
};

class HostBuffers {
public:
    void apply(const StreamSetup& s)
    {
        using namespace lumbrel;
        StreamRate = s.streamRate;
        DeviceBufferSize = s.bufferSize;
        HostBufferSize = s.bufferSize;
        OutputChannelCount = s.outputChannels;
        InputChannelCount = s.inputChannels;
        ResampleFlag = s.resampleFlag;
        InputBuffersCreated = s.inputBuffers ? 1 : 0;
        StreamState.CaptureStartOffset = 0;
        const uint32_t slots = (s.outputChannels ? s.outputChannels : 2) + (s.inputChannels ? s.inputChannels : 2);
        const size_t words = static_cast<size_t>(slots) * s.bufferSize;
        // Page-aligned, as the driver's block is.
        storage_.assign(words + 1024, 0);
        const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.data());
        block_ = storage_.data() + ((4096 - at % 4096) % 4096) / sizeof(int32_t);
        words_ = words;
        AsioBufferBlock = block_;
        AsioBlockDwords = static_cast<uint32_t>(words);
        BuffersPerHalf = s.bufferSize ? 8192 / s.bufferSize : 0;
    }
    ~HostBuffers()
    {
        if (lumbrel::AsioBufferBlock == block_) {
            lumbrel::AsioBufferBlock = nullptr;
            lumbrel::AsioBlockDwords = 0;
        }
    }
    int32_t* slot(uint32_t s) { return block_ + static_cast<size_t>(s) * lumbrel::DeviceBufferSize; }
    int32_t* begin() { return block_; }
    int32_t* end() { return block_ + words_; }

private:
    std::vector<int32_t> storage_;
    int32_t* block_ = nullptr;
    size_t words_ = 0;
};

// One pin node outside the tree, opened with a format.
class TestPin {
public:
    TestPin(uint32_t dataflow, uint32_t channels, uint32_t bits, uint32_t rate)
        : node_(new lumbrel::PinNode())
    {
        using namespace lumbrel;
        PinNode& p = *node_;
        std::memset(static_cast<void*>(&p), 0, sizeof p);
        p.Level = LevelPin;
        p.Dataflow = dataflow;
        p.Channels = channels;
        p.PinHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
        WAVEFORMATEX& w = p.ConnectRequest.Format.Format;
        w.nChannels = static_cast<WORD>(channels);
        w.wBitsPerSample = static_cast<WORD>(bits);
        w.nSamplesPerSec = rate;
        w.nBlockAlign = static_cast<WORD>(channels * ContainerBytes(static_cast<uint16_t>(bits)));
        w.nAvgBytesPerSec = w.nBlockAlign * rate;
        // The resampler's state as a (re)opened pin has it.
        history_.assign(static_cast<size_t>(channels) * ResamplerHistorySlots, 0);
        p.PinHistory = history_.data();
        p.CoefficientCursor = IsCapturePin(&p) ? CaptureStartCoefficient : 0;
        p.BufferPositionRef = &bufferPosition;
    }
    ~TestPin() { releaseRing(); }
    TestPin(const TestPin&) = delete;
    TestPin& operator=(const TestPin&) = delete;
    lumbrel::PinNode* operator->() { return node_.get(); }
    lumbrel::PinNode* get() { return node_.get(); }
    uint32_t frameBytes() const { return node_->ConnectRequest.Format.Format.nBlockAlign; }

    // Eight packets of `packetBytes` each, back to back (a standard pin), or
    // two halves (a WaveRT pin in event mode).
    void packets(size_t packetBytes, int count = lumbrel::PacketSlots)
    {
        // Page-aligned, as the driver's packet memory is.
        area_.assign(packetBytes * count + 4096, 0xA5);
        const uintptr_t at = reinterpret_cast<uintptr_t>(area_.data());
        uint8_t* start = area_.data() + (4096 - at % 4096) % 4096;
        for (int i = 0; i < lumbrel::PacketSlots; ++i)
            node_->PacketData[i] = i < count ? start + packetBytes * i : nullptr;
    }
    // A ring of `bytes` inside a larger area (guard bytes either side), for
    // ring-mode pins, from VirtualAlloc as a WaveRT or half-buffer area is
    // (so that in a 32-bit process its address fits StreamPosition).
    void ring(size_t bytes, size_t guard = 64)
    {
        releaseRing();
        ringBytes_ = bytes + 2 * guard;
        ring_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, ringBytes_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        std::memset(ring_, 0xA5, ringBytes_);
        node_->PacketData[2] = ring_ + guard;
        node_->PacketData[3] = ring_ + guard + bytes;
    }
    uint8_t* packet(int i) { return static_cast<uint8_t*>(node_->PacketData[i]); }
    std::vector<uint8_t>& area() { return area_; }
    // The ring's whole area, guards included.
    std::vector<uint8_t> ringArea() const { return std::vector<uint8_t>(ring_, ring_ + ringBytes_); }
    std::vector<uint32_t>& history() { return history_; }

    uint32_t bufferPosition = 0;   // the device's BufferPosition, ms

private:
    void releaseRing()
    {
        if (ring_ != nullptr)
            VirtualFree(ring_, 0, MEM_RELEASE);
        ring_ = nullptr;
    }
    std::unique_ptr<lumbrel::PinNode> node_;
    std::vector<uint32_t> history_;
    std::vector<uint8_t> area_;
    uint8_t* ring_ = nullptr;
    size_t ringBytes_ = 0;
};

// Deterministic pseudo-random numbers (xorshift32).
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    uint32_t state_;
};

// FNV-1a over bytes.
inline void hashBytes(uint64_t& h, const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
}
constexpr uint64_t HashStart = 0xCBF29CE484222325ull;

// Builds the tables of a 44.1 -> 48 kHz stream of `bufferSize` frames, the
// coefficients anew (from a zeroed table).
inline void buildResamplerTablesFresh(uint32_t bufferSize)
{
    lumbrel::StreamRate = 44100;
    lumbrel::ResampleFlag = 1;
    lumbrel::DeviceBufferSize = bufferSize;
    lumbrel::BuffersPerHalf = 8192 / bufferSize;
    lumbrel::CadenceBufferSize = -1;
    std::fill(std::begin(lumbrel::CoefficientTable), std::end(lumbrel::CoefficientTable), 0);
    lumbrel::BuildResamplerTables();
}

using KernelSets = std::vector<std::pair<const char*, const lumbrel::ConversionKernels*>>;

// The vector loop sets this processor can run: AVX2 and AVX-512 where present.
// A test that skips the loops this processor lacks still passes, so each call
// also prints, for the test command's summary (tools/test-all.sh), which
// loops the calling test runs and which it cannot here, one line such as
//   [vector loops] AVX2=run AVX-512=absent
inline KernelSets vectorSets()
{
    KernelSets sets;
    if (lumbrel::Avx2ConversionKernels() != nullptr)
        sets.push_back({"AVX2", lumbrel::Avx2ConversionKernels()});
    if (lumbrel::Avx512ConversionKernels() != nullptr)
        sets.push_back({"AVX-512", lumbrel::Avx512ConversionKernels()});
    std::printf("[vector loops] AVX2=%s AVX-512=%s\n", lumbrel::Avx2ConversionKernels() != nullptr ? "run" : "absent",
                lumbrel::Avx512ConversionKernels() != nullptr ? "run" : "absent");
    std::fflush(stdout);
    return sets;
}

} // namespace lumbrel_test
