// The driver's sample conversion, its CPU hot path.
//
//   Direct/...     one buffer converted between the host's channel buffers and
//                  a device packet; x_memcpy is its throughput over memcpy of
//                  the same host bytes (measured right after, same count).
//   Resample/...   one 1024-frame host buffer through the 44.1 <-> 48 kHz
//                  resampler (render: 44.1 -> 48, capture: 48 -> 44.1),
//                  against speexdsp, libsamplerate and soxr on the same job.
//                  Each carries its quality, measured on the same signals:
//                  ripple_dB (passband gain spread, 20 Hz..20 kHz), stop_dB
//                  (weakest suppression of the images/aliases that fall
//                  beyond the band: from tones up to 20 kHz),
//                  transition_dB (the same for images between 22.05 and
//                  24 kHz) and snr_dB (1 kHz sine at -6 dBFS: signal over
//                  everything else).
//   Ring/...       ring-mode conversion across the ring's end, with and
//                  without cache write-back.
//   Flush/...      FlushCacheRange over one buffer's bytes.
//
// Run from an optimised build (bench/ is built by the host-release preset):
//   GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2147483647 build/host-release/bench/conversion_bench
// The tunable keeps glibc's memcpy on its vector loops: on virtual machines
// whose "rep movsb" is slow it would otherwise measure that instruction, not
// what a copy costs.
#include "conversion_fixture.h"
#include "streaming/pins.h"

#include <benchmark/benchmark.h>

#ifdef LUMBREL_BENCH_LIBRARIES
#  include <samplerate.h>
#  include <soxr.h>
#  include <speex/speex_resampler.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <map>
#include <string>
#include <vector>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// memcpy of `bytes`, `count` times: seconds per copy.
double memcpySeconds(size_t bytes, int64_t count)
{
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    const auto t0 = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    return secondsSince(t0) / static_cast<double>(count);
}

uint32_t roundUpEven(uint32_t n) { return (n + 1) & ~1u; }

// ---------------------------------------------------------------------------
// Direct conversion against memcpy

void Direct(benchmark::State& state)
{
    const uint32_t dataflow = static_cast<uint32_t>(state.range(0));
    const uint32_t bits = static_cast<uint32_t>(state.range(1));
    const uint32_t channels = static_cast<uint32_t>(state.range(2));
    const uint32_t frames = static_cast<uint32_t>(state.range(3));
    StreamSetup setup;
    setup.bufferSize = frames;
    setup.outputChannels = channels;
    setup.inputChannels = channels;
    HostBuffers host;
    host.apply(setup);
    Noise noise(1);
    for (int32_t& v : host)
        v = static_cast<int32_t>(noise.next());
    TestPin pin(dataflow, channels, bits, 44100);
    pin.packets((static_cast<size_t>(frames) * pin.frameBytes() + 4095) / 4096 * 4096);
    for (uint8_t& b : pin.area())
        b = static_cast<uint8_t>(noise.next());

    const auto t0 = Clock::now();
    for (auto _ : state) {
        if (dataflow == 1) {
            ConvertRender(pin.get());
        } else {
            pin->StreamPosition = 0;
            ConvertCapture(pin.get());
        }
        benchmark::ClobberMemory();
    }
    const double perBuffer = secondsSince(t0) / static_cast<double>(state.iterations());
    const size_t hostBytes = static_cast<size_t>(frames) * channels * 4;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(hostBytes));
    state.counters["x_memcpy"] = memcpySeconds(hostBytes, state.iterations()) / perBuffer;
}

void directArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"flow", "bits", "ch", "frames"});
    for (int flow : {1, 2})
        for (int bits : {16, 24, 32})
            for (int ch : {2, 8, 32})
                for (int frames : {64, 256, 1024, 2048})
                    b->Args({flow, bits, ch, frames});
}
BENCHMARK(Direct)->Apply(directArgs);

// ---------------------------------------------------------------------------
// Resamplers: one interface for ours and the libraries

enum class Direction { Up, Down };   // 44.1 -> 48 (render), 48 -> 44.1 (capture)

class Resampler {
public:
    virtual ~Resampler() = default;
    // Interleaved float frames in, as many as come out appended to `out`.
    virtual void process(const float* in, size_t frames, std::vector<float>& out) = 0;
    // One benchmark job: one host buffer of 1024 frames (render), or the
    // device frames that go with it (capture).
    virtual void job() = 0;
};

// The driver's resampler through ConvertRender/ConvertCapture of a 48 kHz pin
// with a 32-bit container under a 44.1 kHz stream.
class Ours : public Resampler {
public:
    Ours(Direction d, uint32_t channels)
        : direction_(d), channels_(channels), pin_(d == Direction::Up ? 1 : 2, channels, 32, 48000)
    {
        StreamSetup setup;
        setup.bufferSize = 1024;
        setup.resampleFlag = 1;
        setup.outputChannels = roundUpEven(channels);
        setup.inputChannels = roundUpEven(channels);
        host_.apply(setup);
        BuildResamplerTables();
        pin_.packets(static_cast<size_t>(2230) * pin_.frameBytes());
        Noise noise(3);
        for (int32_t& v : host_)
            v = static_cast<int32_t>(noise.next()) >> 2;
        for (uint8_t& b : pin_.area())
            b = static_cast<uint8_t>(noise.next());
    }
    void process(const float* in, size_t frames, std::vector<float>& out) override
    {
        // Whole host buffers at a time; the caller gives whole buffers (render)
        // or any number of device frames (capture).
        if (direction_ == Direction::Up) {
            for (size_t done = 0; done + 1024 <= frames; done += 1024) {
                for (uint32_t c = 0; c < channels_; ++c)
                    for (uint32_t f = 0; f < 1024; ++f)
                        host_.slot(c)[f] = toInt(in[(done + f) * channels_ + c]);
                const uint8_t* packet = pin_.packet(0);
                const uint32_t n = CadenceTable[cadence_];
                ConvertRender(pin_.get());
                cadence_ = (cadence_ + 1) % 147;
                for (uint32_t i = 0; i < n * channels_; ++i) {
                    int32_t v;
                    std::memcpy(&v, packet + 4 * i, 4);
                    out.push_back(static_cast<float>(v / 2147483648.0));
                }
            }
        } else {
            pending_.insert(pending_.end(), in, in + frames * channels_);
            for (;;) {
                const uint32_t n = CadenceTable[cadence_];
                if (pending_.size() < static_cast<size_t>(n) * channels_)
                    break;
                uint8_t* packet = pin_.packet(0);
                for (uint32_t i = 0; i < n * channels_; ++i) {
                    const int32_t v = toInt(pending_[i]);
                    std::memcpy(packet + 4 * i, &v, 4);
                }
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n) * channels_);
                pin_->StreamPosition = 0;
                ConvertCapture(pin_.get());
                cadence_ = (cadence_ + 1) % 147;
                const uint32_t first = InputSlotBase();
                for (uint32_t f = 0; f < 1024; ++f)
                    for (uint32_t c = 0; c < channels_; ++c)
                        out.push_back(static_cast<float>(host_.slot(first + c)[f] / 2147483648.0));
            }
        }
    }
    void job() override
    {
        if (direction_ == Direction::Up) {
            ConvertRender(pin_.get());
        } else {
            pin_->StreamPosition = 0;
            ConvertCapture(pin_.get());
        }
    }

private:
    static int32_t toInt(float v)
    {
        const double s = std::round(static_cast<double>(v) * 2147483648.0);
        return static_cast<int32_t>(std::min(std::max(s, -2147483648.0), 2147483647.0));
    }
    Direction direction_;
    uint32_t channels_;
    HostBuffers host_;
    TestPin pin_;
    uint32_t cadence_ = 0;
    std::vector<float> pending_;
};

#ifdef LUMBREL_BENCH_LIBRARIES

// The job's input and output buffers for a library (interleaved floats).
class LibraryJob {
protected:
    LibraryJob(Direction d, uint32_t channels) : direction_(d), channels_(channels)
    {
        Noise noise(5);
        jobIn_.resize(static_cast<size_t>(jobInFrames()) * channels);
        for (float& v : jobIn_)
            v = static_cast<float>(static_cast<int32_t>(noise.next()) / 8589934592.0);
        jobOut_.resize(static_cast<size_t>(2400) * channels);
    }
    uint32_t jobInFrames() const { return direction_ == Direction::Up ? 1024 : 1115; }
    uint32_t inRate() const { return direction_ == Direction::Up ? 44100 : 48000; }
    uint32_t outRate() const { return direction_ == Direction::Up ? 48000 : 44100; }
    Direction direction_;
    uint32_t channels_;
    std::vector<float> jobIn_;
    std::vector<float> jobOut_;
};

class Speex : public Resampler, LibraryJob {
public:
    Speex(Direction d, uint32_t channels, int quality) : LibraryJob(d, channels)
    {
        int err = 0;
        state_ = speex_resampler_init(channels, inRate(), outRate(), quality, &err);
    }
    ~Speex() override { speex_resampler_destroy(state_); }
    void process(const float* in, size_t frames, std::vector<float>& out) override
    {
        std::vector<float> buffer(frames * 2 * channels_ + 64 * channels_);
        spx_uint32_t inLen = static_cast<spx_uint32_t>(frames);
        spx_uint32_t outLen = static_cast<spx_uint32_t>(buffer.size() / channels_);
        speex_resampler_process_interleaved_float(state_, in, &inLen, buffer.data(), &outLen);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(outLen) * channels_);
    }
    void job() override
    {
        spx_uint32_t inLen = jobInFrames();
        spx_uint32_t outLen = static_cast<spx_uint32_t>(jobOut_.size() / channels_);
        speex_resampler_process_interleaved_float(state_, jobIn_.data(), &inLen, jobOut_.data(), &outLen);
    }

private:
    SpeexResamplerState* state_;
};

class SampleRate : public Resampler, LibraryJob {
public:
    SampleRate(Direction d, uint32_t channels, int converter) : LibraryJob(d, channels)
    {
        int err = 0;
        state_ = src_new(converter, static_cast<int>(channels), &err);
    }
    ~SampleRate() override { src_delete(state_); }
    void process(const float* in, size_t frames, std::vector<float>& out) override
    {
        std::vector<float> buffer(frames * 2 * channels_ + 64 * channels_);
        run(in, static_cast<long>(frames), buffer.data(), static_cast<long>(buffer.size() / channels_));
        out.insert(out.end(), buffer.begin(), buffer.begin() + data_.output_frames_gen * channels_);
    }
    void job() override
    {
        run(jobIn_.data(), jobInFrames(), jobOut_.data(), static_cast<long>(jobOut_.size() / channels_));
    }

private:
    void run(const float* in, long inFrames, float* out, long outFrames)
    {
        data_ = SRC_DATA{};
        data_.data_in = in;
        data_.data_out = out;
        data_.input_frames = inFrames;
        data_.output_frames = outFrames;
        data_.src_ratio = static_cast<double>(outRate()) / inRate();
        src_process(state_, &data_);
    }
    SRC_STATE* state_;
    SRC_DATA data_{};
};

class Soxr : public Resampler, LibraryJob {
public:
    Soxr(Direction d, uint32_t channels, unsigned long recipe) : LibraryJob(d, channels)
    {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
        // On one thread, as ours and the other libraries run: with its
        // OpenMP workers the job's CPU time would not all show in the
        // benchmark thread's.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        state_ = soxr_create(inRate(), outRate(), channels, &err, &io, &quality, &runtime);
    }
    ~Soxr() override { soxr_delete(state_); }
    void process(const float* in, size_t frames, std::vector<float>& out) override
    {
        std::vector<float> buffer(frames * 2 * channels_ + 64 * channels_);
        size_t used = 0, made = 0;
        soxr_process(state_, in, frames, &used, buffer.data(), buffer.size() / channels_, &made);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(made * channels_));
    }
    void job() override
    {
        size_t used = 0, made = 0;
        soxr_process(state_, jobIn_.data(), jobInFrames(), &used, jobOut_.data(), jobOut_.size() / channels_, &made);
    }

private:
    soxr_t state_;
};

#endif

// ---------------------------------------------------------------------------
// Quality, measured through a resampler's own interface on mono signals

struct Quality {
    double rippleDb;
    double stopDb;
    double transitionDb;
    double snrDb;
};

// Amplitude of the component at `hz` over one second of output (a whole
// number of cycles, so components at other whole frequencies do not leak).
double amplitudeAt(const std::vector<float>& y, size_t first, uint32_t rate, double hz, std::complex<double>* phasor = nullptr)
{
    std::complex<double> sum = 0;
    const double w = 2 * M_PI * hz / rate;
    for (uint32_t n = 0; n < rate; ++n)
        sum += static_cast<double>(y[first + n]) * std::polar(1.0, -w * n);
    if (phasor != nullptr)
        *phasor = sum * (2.0 / rate);
    return std::abs(sum) * 2.0 / rate;
}

template <typename Make>
Quality measure(Direction d, Make make)
{
    const uint32_t inRate = d == Direction::Up ? 44100 : 48000;
    const uint32_t outRate = d == Direction::Up ? 48000 : 44100;
    const size_t skip = outRate / 5;   // past every resampler's delay
    auto run = [&](double hz) {
        std::vector<float> in(static_cast<size_t>(inRate) * 3 / 1024 * 1024);
        for (size_t n = 0; n < in.size(); ++n)
            in[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * n / inRate));
        auto r = make();
        std::vector<float> out;
        for (size_t done = 0; done < in.size(); done += 1024)
            r->process(in.data() + done, 1024, out);
        out.resize(std::max(out.size(), skip + outRate));
        return out;
    };
    auto db = [](double amplitude) { return 20 * std::log10(std::max(amplitude, 1e-12) / 0.5); };

    Quality q{};
    double lo = 1e9, hi = -1e9;
    for (double hz : {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0}) {
        const double g = db(amplitudeAt(run(hz), skip, outRate, hz));
        lo = std::min(lo, g);
        hi = std::max(hi, g);
    }
    q.rippleDb = hi - lo;

    // The mirror image of each tone: about half the input rate (in - f), and
    // for a tone the output cannot carry, the tone itself; either folded into
    // the output band. "Stop" images come from beyond the output's band,
    // "transition" ones from between the two Nyquist frequencies.
    q.stopDb = 1e9;
    q.transitionDb = 1e9;
    auto fold = [outRate](double hz) {
        hz = std::fmod(hz, static_cast<double>(outRate));
        return hz > outRate / 2.0 ? outRate - hz : hz;
    };
    const std::vector<double> tones = d == Direction::Up
        ? std::vector<double>{1000, 5000, 10000, 15000, 19000, 20000, 20500, 21000, 21500}
        : std::vector<double>{1000, 5000, 10000, 15000, 19000, 20000, 22600, 23000, 23500};
    for (double hz : tones) {
        const bool beyondOutput = hz > outRate / 2.0;
        const double image = beyondOutput ? fold(hz) : fold(inRate - hz);
        const bool transition = beyondOutput || inRate - hz < outRate / 2.0;
        const double level = -db(amplitudeAt(run(hz), skip, outRate, image));
        double& slot = transition ? q.transitionDb : q.stopDb;
        slot = std::min(slot, level);
    }

    std::vector<float> y = run(1000.0);
    std::complex<double> p;
    amplitudeAt(y, skip, outRate, 1000.0, &p);
    double signal = 0, noise = 0;
    const double w = 2 * M_PI * 1000.0 / outRate;
    for (uint32_t n = 0; n < outRate; ++n) {
        const double s = std::real(p * std::polar(1.0, w * n));
        const double e = y[skip + n] - s;
        signal += s * s;
        noise += e * e;
    }
    q.snrDb = 10 * std::log10(signal / std::max(noise, 1e-30));
    return q;
}

void report(benchmark::State& state, const Quality& q)
{
    state.counters["ripple_dB"] = q.rippleDb;
    state.counters["stop_dB"] = q.stopDb;
    state.counters["transition_dB"] = q.transitionDb;
    state.counters["snr_dB"] = q.snrDb;
}

// One resampler kind at one setting: timed on the job, quality measured once.
template <typename Make>
void runResampler(benchmark::State& state, const std::string& key, Direction d, Make make)
{
    static std::map<std::string, Quality> measured;
    if (measured.find(key) == measured.end())
        measured[key] = measure(d, [&] { return make(1); });
    auto r = make(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        r->job();
        benchmark::ClobberMemory();
    }
    report(state, measured[key]);
}

void OursBench(benchmark::State& state, Direction d)
{
    runResampler(state, std::string("ours") + (d == Direction::Up ? "up" : "down"), d,
                 [d](uint32_t ch) { return std::unique_ptr<Resampler>(new Ours(d, ch)); });
}
BENCHMARK_CAPTURE(OursBench, render, Direction::Up)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(OursBench, capture, Direction::Down)->ArgName("ch")->Arg(2)->Arg(8);

#ifdef LUMBREL_BENCH_LIBRARIES

void SpeexBench(benchmark::State& state, Direction d, int quality)
{
    runResampler(state, "speex" + std::to_string(quality) + (d == Direction::Up ? "up" : "down"), d,
                 [d, quality](uint32_t ch) { return std::unique_ptr<Resampler>(new Speex(d, ch, quality)); });
}
BENCHMARK_CAPTURE(SpeexBench, render_q0, Direction::Up, 0)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, render_q1, Direction::Up, 1)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, render_q2, Direction::Up, 2)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, render_q3, Direction::Up, 3)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, render_q4, Direction::Up, 4)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, render_q5, Direction::Up, 5)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, render_q10, Direction::Up, 10)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, capture_q0, Direction::Down, 0)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, capture_q2, Direction::Down, 2)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, capture_q4, Direction::Down, 4)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SpeexBench, capture_q10, Direction::Down, 10)->ArgName("ch")->Arg(2)->Arg(8);

void SampleRateBench(benchmark::State& state, Direction d, int converter)
{
    runResampler(state, "src" + std::to_string(converter) + (d == Direction::Up ? "up" : "down"), d,
                 [d, converter](uint32_t ch) { return std::unique_ptr<Resampler>(new SampleRate(d, ch, converter)); });
}
BENCHMARK_CAPTURE(SampleRateBench, render_linear, Direction::Up, SRC_LINEAR)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SampleRateBench, render_sinc_fastest, Direction::Up, SRC_SINC_FASTEST)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SampleRateBench, render_sinc_medium, Direction::Up, SRC_SINC_MEDIUM_QUALITY)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SampleRateBench, capture_sinc_fastest, Direction::Down, SRC_SINC_FASTEST)->ArgName("ch")->Arg(2)->Arg(8);

void SoxrBench(benchmark::State& state, Direction d, unsigned long recipe)
{
    runResampler(state, "soxr" + std::to_string(recipe) + (d == Direction::Up ? "up" : "down"), d,
                 [d, recipe](uint32_t ch) { return std::unique_ptr<Resampler>(new Soxr(d, ch, recipe)); });
}
BENCHMARK_CAPTURE(SoxrBench, render_qq, Direction::Up, SOXR_QQ)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SoxrBench, render_lq, Direction::Up, SOXR_LQ)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SoxrBench, render_mq, Direction::Up, SOXR_MQ)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SoxrBench, render_hq, Direction::Up, SOXR_HQ)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SoxrBench, capture_lq, Direction::Down, SOXR_LQ)->ArgName("ch")->Arg(2)->Arg(8);
BENCHMARK_CAPTURE(SoxrBench, capture_hq, Direction::Down, SOXR_HQ)->ArgName("ch")->Arg(2)->Arg(8);

#endif

// ---------------------------------------------------------------------------
// Rings and cache write-back

void Ring(benchmark::State& state)
{
    const uint32_t dataflow = static_cast<uint32_t>(state.range(0));
    const bool flush = state.range(1) != 0;
    StreamSetup setup;
    setup.bufferSize = 1024;
    HostBuffers host;
    host.apply(setup);
    TestPin pin(dataflow, 2, 24, 44100);
    pin->StreamFlags = FlagRtAudio;
    // A polled WaveRT ring at 44.1 kHz: 2 x (1024 + 128 + 882) frames.
    pin.ring(2 * 2034 * static_cast<size_t>(pin.frameBytes()));
    StorePinStreamPosition(pin.get(), static_cast<uint8_t*>(pin->PacketData[2]));
    if (flush)
        ReadCpuFeatureFlags();
    else
        CpuFeatureFlags = {0, 0};
    for (auto _ : state) {
        if (dataflow == 1)
            ConvertRenderRt(pin.get());
        else
            ConvertCaptureRt(pin.get());
        benchmark::ClobberMemory();
    }
    CpuFeatureFlags = {0, 0};
    state.SetBytesProcessed(state.iterations() * 1024 * 2 * 4);
}
BENCHMARK(Ring)->ArgNames({"flow", "flush"})->Args({1, 0})->Args({1, 1})->Args({2, 0});

void Flush(benchmark::State& state)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
    ReadCpuFeatureFlags();
    for (auto _ : state) {
        FlushCacheRange(buffer.data(), buffer.data() + buffer.size());
        benchmark::ClobberMemory();
    }
    CpuFeatureFlags = {0, 0};
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Flush)->ArgName("bytes")->Arg(1024 * 2 * 3)->Arg(1024 * 8 * 4);

} // namespace

BENCHMARK_MAIN();
