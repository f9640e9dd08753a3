// An ASIO host program on the simulated machine, for the whole-driver runs
// (the fault sweep's streaming scenario and the soak): it gets the driver
// through the class factory, calls it through IASIO as hosts do, writes a
// numbered pattern into its output buffers and reads it back from the
// inputs through the simulated loopback cable, and moves the manual clock
// in lockstep with the driver's threads (sim/lockstep.h).
#pragma once

#include "sim_driver_support.h"
#include "ui_fixture.h"

#include "module/config_block.h"
#include "module/realtime.h"
#include "ui/ui_thread.h"

#include "sim/clock.h"
#include "sim/ks_devices.h"
#include "sim/ks_streaming.h"
#include "sim/lockstep.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel_test {

// The interface this build's driver serves (its configuration block's
// hardware-id pattern): TESSARIL for the 32-bit driver, Pardolin for the
// 64-bit one. Both are USB interfaces with render pin 0 and capture pin 3.
#if LUMBREL_FLAVOUR_64
constexpr const char* FlavourDevice = "pardolin";
#else
constexpr const char* FlavourDevice = "tessaril";
#endif
constexpr ULONG LoopRenderPin = 0;
constexpr ULONG LoopCapturePin = 3;

// The host's output pattern. Every frame of output buffer k carries k in its
// first two channels, in the upper 16 bits of each sample (what a 16-bit
// device keeps): channel 0 a marker bit and k's low 15 bits, channel 1 k's
// next 8 bits and a check byte over those 23 bits. Silence (both zero) is
// not a pattern frame.
namespace loop_pattern {

constexpr uint32_t Bits = 23;
constexpr uint32_t Mask = (1u << Bits) - 1;

inline uint8_t check(uint32_t k)
{
    uint8_t crc = 0;
    for (int byte = 0; byte < 3; ++byte) {
        crc ^= static_cast<uint8_t>(k >> (8 * byte));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

inline void encode(uint32_t k, int32_t* first, int32_t* second)
{
    k &= Mask;
    const uint32_t a = 0x8000u | (k & 0x7FFFu);
    const uint32_t b = ((k >> 15) << 8) | check(k);
    *first = static_cast<int32_t>(a << 16);
    *second = static_cast<int32_t>(b << 16);
}

enum class Frame { Silence, Pattern, Corrupt };

inline Frame decode(int32_t first, int32_t second, uint32_t* k)
{
    const uint32_t a = static_cast<uint32_t>(first), b = static_cast<uint32_t>(second);
    if (a == 0 && b == 0)
        return Frame::Silence;
    if ((a & 0xFFFFu) != 0 || (b & 0xFFFFu) != 0 || (a & 0x80000000u) == 0)
        return Frame::Corrupt;
    const uint32_t value = ((a >> 16) & 0x7FFFu) | (((b >> 24) & 0xFFu) << 15);
    if (((b >> 16) & 0xFFu) != check(value))
        return Frame::Corrupt;
    *k = value;
    return Frame::Pattern;
}

// k2 - k1 in the pattern's modular count.
inline uint32_t distance(uint32_t k1, uint32_t k2) { return (k2 - k1) & Mask; }

} // namespace loop_pattern

// Follows the captured frames and finds every place where the buffers do
// not come back one after the other, each one whole: a buffer lost, one
// played twice (or stretched), a corrupted frame, a silent gap.
class LoopChecker {
public:
    struct Anomaly {
        uint64_t timeUs = 0;
        std::string what;
        uint32_t lost = 0;     // buffers that never came back
        bool dropout = false;  // only a silent gap: every frame came back, in order
    };

    explicit LoopChecker(uint32_t bufferFrames = 0) { reset(bufferFrames); }

    void reset(uint32_t bufferFrames)
    {
        frames_ = bufferFrames;
        inRun_ = false;
        seen_ = false;
        silenceSinceRun_ = false;
        afterCorrupt_ = false;
    }

    void frame(int32_t first, int32_t second, uint64_t timeUs)
    {
        uint32_t k = 0;
        switch (loop_pattern::decode(first, second, &k)) {
        case loop_pattern::Frame::Silence:
            if (inRun_)
                closeRun(timeUs, false);
            if (seen_)
                silenceSinceRun_ = true;
            ++silentFrames;
            return;
        case loop_pattern::Frame::Corrupt:
            ++corruptFrames;
            if (inRun_ || !afterCorrupt_)
                note(timeUs, "corrupted frame", 0);
            if (inRun_)
                closeRun(timeUs, false);
            afterCorrupt_ = true;
            return;
        case loop_pattern::Frame::Pattern:
            break;
        }
        ++patternFrames;
        if (inRun_ && k == current_) {
            if (++runLength_ == frames_ + Tolerance + 1)
                note(timeUs, "buffer " + std::to_string(k) + " longer than one buffer", 0);
            return;
        }
        if (inRun_ && k == ((current_ + 1) & loop_pattern::Mask)) {
            closeRun(timeUs, true);
            startRun(k, true);
            return;
        }
        if (inRun_)
            closeRun(timeUs, true);
        if (seen_) {
            const uint32_t d = loop_pattern::distance(current_, k);
            const bool gap = silenceSinceRun_;
            if (d == 0 && gap)
                note(timeUs, "buffer " + std::to_string(k) + " resumed after a silent gap", 0, true);
            else if (d == 1 && gap)
                note(timeUs, "silent gap before buffer " + std::to_string(k), 0, true);
            else if (d <= 1)
                ;   // going on after a corrupted frame, already noted
            else if (d < (1u << (loop_pattern::Bits - 1)))
                note(timeUs, std::to_string(d - 1) + " buffers lost before buffer " + std::to_string(k), d - 1);
            else
                note(timeUs, "buffer " + std::to_string(k) + " again after " + std::to_string(current_), 0);
            if (d >= 2 && d < (1u << (loop_pattern::Bits - 1)))
                lostBuffers += d - 1;
        }
        startRun(k, false);
    }

    uint64_t verifiedBuffers = 0;   // came back whole, right after their predecessor
    uint64_t lostBuffers = 0;
    uint64_t patternFrames = 0;
    uint64_t silentFrames = 0;
    uint64_t corruptFrames = 0;
    std::vector<Anomaly> anomalies;

    // A run of one buffer's frames may be a frame longer or shorter where
    // the device's frame grid meets the cable's.
    static constexpr uint32_t Tolerance = 1;

private:
    void startRun(uint32_t k, bool afterPredecessor)
    {
        inRun_ = true;
        seen_ = true;
        current_ = k;
        runLength_ = 1;
        cleanStart_ = afterPredecessor && !silenceSinceRun_;
        silenceSinceRun_ = false;
        afterCorrupt_ = false;
    }
    // A run ends: with the next buffer's frame (`byPattern`), or with
    // silence or a corrupted frame, which may have cut it.
    void closeRun(uint64_t timeUs, bool byPattern)
    {
        inRun_ = false;
        if (!cleanStart_)
            return;
        if (runLength_ + Tolerance < frames_) {
            if (byPattern)
                note(timeUs, "buffer " + std::to_string(current_) + " short: " + std::to_string(runLength_) + " frames", 0);
        } else if (runLength_ <= frames_ + Tolerance) {
            ++verifiedBuffers;
        }
    }
    void note(uint64_t timeUs, const std::string& what, uint32_t lost, bool dropout = false)
    {
        if (anomalies.size() < MaxKept)
            anomalies.push_back({timeUs, what, lost, dropout});
        ++anomalyCount;
    }

public:
    uint64_t anomalyCount = 0;
    static constexpr size_t MaxKept = 100000;

private:
    uint32_t frames_ = 0;
    bool inRun_ = false;
    bool seen_ = false;
    bool cleanStart_ = false;
    bool silenceSinceRun_ = false;
    bool afterCorrupt_ = false;
    uint32_t current_ = 0;
    uint32_t runLength_ = 0;
};

// How the host gives its output back.
enum class OutputReadyMode {
    Inside,         // calls outputReady inside bufferSwitch, after writing
    HelperWaited,   // a worker thread calls it while bufferSwitch waits for the worker
    HelperRacing,   // a worker thread calls it while bufferSwitch returns at once
    Never,          // leaves it to the driver's own call after bufferSwitch
};

class SimAsioHost {
public:
    SimAsioHost() { active() = this; }
    ~SimAsioHost()
    {
        stopHelper();
        if (active() == this)
            active() = nullptr;
    }
    SimAsioHost(const SimAsioHost&) = delete;
    SimAsioHost& operator=(const SimAsioHost&) = delete;

    // --- The host's calls -------------------------------------------------

    // The driver through the class factory, as CoCreateInstance would.
    HRESULT load()
    {
        void* factory = nullptr;
        HRESULT hr = lumbrel::DllGetClassObjectBody(lumbrel::DriverClsid, IID_IClassFactory, &factory);
        if (hr != S_OK)
            return hr;
        auto* classFactory = static_cast<IClassFactory*>(factory);
        void* object = nullptr;
        hr = classFactory->CreateInstance(nullptr, lumbrel::DriverClsid, &object);
        classFactory->Release();
        if (hr == S_OK)
            driver_ = static_cast<IASIO*>(object);
        return hr;
    }
    bool loaded() const { return driver_ != nullptr; }
    IASIO* driver() const { return driver_; }

    ULONG release()
    {
        if (driver_ == nullptr)
            return 0;
        ULONG left = driver_->Release();
        driver_ = nullptr;
        return left;
    }

    ASIOBool init() { return driver_->init(nullptr); }

    // Buffers for every channel the driver reports, of `bufferSize` frames
    // (0: the preferred size).
    ASIOError createBuffers(int32_t bufferSize = 0)
    {
        int32_t inputs = 0, outputs = 0;
        ASIOError result = driver_->getChannels(&inputs, &outputs);
        if (result != ASE_OK)
            return result;
        if (bufferSize == 0) {
            int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
            result = driver_->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
            if (result != ASE_OK)
                return result;
            bufferSize = preferred;
        }
        infos_.assign(static_cast<size_t>(inputs + outputs), ASIOBufferInfo{});
        for (int32_t i = 0; i < outputs; ++i)
            infos_[static_cast<size_t>(i)] = {ASIOFalse, i, {nullptr, nullptr}};
        for (int32_t i = 0; i < inputs; ++i)
            infos_[static_cast<size_t>(outputs + i)] = {ASIOTrue, i, {nullptr, nullptr}};
        inputs_ = inputs;
        outputs_ = outputs;
        bufferSize_ = bufferSize;
        callbacks_.bufferSwitch = &SimAsioHost::bufferSwitchThunk;
        callbacks_.sampleRateDidChange = &SimAsioHost::sampleRateDidChangeThunk;
        callbacks_.asioMessage = &SimAsioHost::asioMessageThunk;
        callbacks_.bufferSwitchTimeInfo = nullptr;
        checker.reset(static_cast<uint32_t>(bufferSize));
        result = driver_->createBuffers(infos_.data(), inputs + outputs, bufferSize, &callbacks_);
        buffersCreated_ = result == ASE_OK;
        return result;
    }

    ASIOError start()
    {
        firstSwitch_ = true;
        ASIOError result = driver_->start();
        running_ = result == ASE_OK;
        return result;
    }
    ASIOError stop()
    {
        ASIOError result = driver_->stop();
        running_ = false;
        return result;
    }
    ASIOError disposeBuffers()
    {
        running_ = false;
        buffersCreated_ = false;
        return driver_->disposeBuffers();
    }
    ASIOError setSampleRate(double rate) { return driver_->setSampleRate(rate); }

    int32_t bufferSize() const { return bufferSize_; }
    bool running() const { return running_; }

    // --- Host behaviour ---------------------------------------------------

    void setOutputReadyMode(OutputReadyMode mode)
    {
        if (mode == OutputReadyMode::HelperWaited || mode == OutputReadyMode::HelperRacing)
            startHelper();
        mode_.store(mode);
    }
    OutputReadyMode outputReadyMode() const { return mode_.load(); }
    // Each of the next `switches` bufferSwitch calls spends `ms` of the
    // machine's time before it returns.
    void slowBufferSwitch(uint32_t ms, uint32_t switches)
    {
        slowMs_ = ms;
        slowLeft_ = switches;
    }

    // --- The clock, in lockstep with the driver's threads -----------------

    // Lets the driver's threads (every thread made by CreateThread) and the
    // host's worker finish what is due. False when they did not within
    // `realMs` of real time (a thread that never waits again: a hang or a
    // busy loop).
    bool settle(uint32_t realMs = 60000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        for (;;) {
            if (!sim::waitUntilEveryThreadBlocked(realMs))
                return false;
            if (helperIdle() && sim::everyThreadBlocked())
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::yield();
        }
    }

    // Moves the machine's clock by `ms`, stepping to each moment at which a
    // device event or a time-out falls due and letting the threads catch up
    // in between. False when the threads did not settle.
    bool run(uint64_t ms) { return runUntil(sim::clockMicroseconds() + ms * 1000); }

    bool runUntil(uint64_t targetUs)
    {
        for (;;) {
            if (!settle())
                return false;
            observe();
            if (sim::clockMicroseconds() >= targetUs)
                return true;
            if (!sim::stepToNextDue(targetUs, 60000))
                return false;
        }
    }

    // --- What the host saw ------------------------------------------------

    LoopChecker checker;
    uint64_t switches = 0;          // bufferSwitch calls
    uint64_t indexFaults = 0;       // an index that did not alternate
    uint64_t positionFaults = 0;    // a sample position that did not move on by one buffer
    std::vector<uint64_t> positionFaultTimesUs;   // when (the first LoopChecker::MaxKept)
    uint64_t resetRequests = 0;     // asioMessage(kAsioResetRequest)
    uint64_t outputReadyCalls = 0;  // by the host (inside bufferSwitch or its worker)
    uint64_t restartsReported = 0;  // restarts the driver showed (its tray's restart time moved)
    std::vector<uint64_t> restartTimesUs;
    uint64_t lastSwitchUs = 0;
    bool traceRestarts = false;   // print each restart as it is seen

private:
    static SimAsioHost*& active()
    {
        static SimAsioHost* host = nullptr;
        return host;
    }

    // After each step: a restart the driver reported since the last look.
    void observe()
    {
        const uint32_t restart = lumbrel::RestartTime;
        if (restart != lastRestartTime_) {
            lastRestartTime_ = restart;
            if (running_) {
                ++restartsReported;
                const uint32_t ago = timeGetTime() - restart;
                const uint64_t now = sim::clockMicroseconds();
                restartTimesUs.push_back(now > uint64_t(ago) * 1000 ? now - uint64_t(ago) * 1000 : 0);
                if (traceRestarts)
                    std::printf("  %10.3f s  restart reported (heartbeat %d ms old at the last switch)\n",
                                restartTimesUs.back() / 1e6,
                                static_cast<int>(lumbrel::LastSwitchTime - lumbrel::HeartbeatTime));
            }
        }
    }

    static void bufferSwitchThunk(int32_t index, ASIOBool directProcess)
    {
        if (active() != nullptr)
            active()->bufferSwitch(index, directProcess);
    }
    static void sampleRateDidChangeThunk(ASIOSampleRate) {}
    static int32_t asioMessageThunk(int32_t selector, int32_t, void*, double*)
    {
        if (selector == kAsioResetRequest && active() != nullptr) {
            ++active()->resetRequests;
            return 1;
        }
        return 0;
    }

    void bufferSwitch(int32_t index, ASIOBool)
    {
        const uint64_t now = sim::clockMicroseconds();
        lastSwitchUs = now;
        ++switches;
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        driver_->getSamplePosition(&position, &stamp);
        const uint64_t samples = (uint64_t(position.hi) << 32) | position.lo;
        if (!firstSwitch_) {
            if (index != (lastIndex_ ^ 1))
                ++indexFaults;
            if (samples != lastPosition_ + static_cast<uint64_t>(bufferSize_)) {
                ++positionFaults;
                if (positionFaultTimesUs.size() < LoopChecker::MaxKept)
                    positionFaultTimesUs.push_back(now);
            }
        }
        firstSwitch_ = false;
        lastIndex_ = index;
        lastPosition_ = samples;

        // The inputs: the loopback of outputs 0 and 1.
        if (inputs_ >= 2 && outputs_ >= 2) {
            const auto* first = static_cast<const int32_t*>(infos_[static_cast<size_t>(outputs_)].buffers[index & 1]);
            const auto* second =
                static_cast<const int32_t*>(infos_[static_cast<size_t>(outputs_ + 1)].buffers[index & 1]);
            for (int32_t i = 0; i < bufferSize_; ++i)
                checker.frame(first[i], second[i], now);
        }
        // The outputs: the next buffer of the pattern in every channel pair.
        ++written_;
        int32_t a = 0, b = 0;
        loop_pattern::encode(static_cast<uint32_t>(written_), &a, &b);
        for (int32_t c = 0; c < outputs_; ++c) {
            auto* out = static_cast<int32_t*>(infos_[static_cast<size_t>(c)].buffers[index & 1]);
            const int32_t value = (c & 1) == 0 ? a : b;
            for (int32_t i = 0; i < bufferSize_; ++i)
                out[i] = value;
        }
        if (slowLeft_ > 0) {
            --slowLeft_;
            Sleep(slowMs_);
        }
        switch (mode_.load()) {
        case OutputReadyMode::Inside:
            ++outputReadyCalls;
            driver_->outputReady();
            break;
        case OutputReadyMode::HelperWaited:
            postToHelper(true);
            break;
        case OutputReadyMode::HelperRacing:
            postToHelper(false);
            break;
        case OutputReadyMode::Never:
            break;
        }
    }

    // The host's worker thread.
    void startHelper()
    {
        if (helper_.joinable())
            return;
        helperStop_ = false;
        helper_ = std::thread([this] {
            std::unique_lock<std::mutex> lk(helperLock_);
            for (;;) {
                helperWake_.wait(lk, [this] { return helperStop_ || helperPosted_ != helperDone_; });
                if (helperPosted_ == helperDone_)
                    return;
                lk.unlock();
                ++outputReadyCalls;
                driver_->outputReady();
                lk.lock();
                ++helperDone_;
                helperWake_.notify_all();
            }
        });
    }
    void stopHelper()
    {
        if (!helper_.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(helperLock_);
            helperStop_ = true;
        }
        helperWake_.notify_all();
        helper_.join();
    }
    void postToHelper(bool wait)
    {
        std::unique_lock<std::mutex> lk(helperLock_);
        const uint64_t ticket = ++helperPosted_;
        helperWake_.notify_all();
        if (wait)
            helperWake_.wait(lk, [&] { return helperDone_ >= ticket; });
    }
    bool helperIdle()
    {
        std::lock_guard<std::mutex> g(helperLock_);
        return helperPosted_ == helperDone_;
    }

    IASIO* driver_ = nullptr;
    std::vector<ASIOBufferInfo> infos_;
    ASIOCallbacks callbacks_{};
    int32_t inputs_ = 0, outputs_ = 0, bufferSize_ = 0;
    bool buffersCreated_ = false;
    bool running_ = false;
    bool firstSwitch_ = true;
    int32_t lastIndex_ = 0;
    uint64_t lastPosition_ = 0;
    uint64_t written_ = 0;
    uint32_t lastRestartTime_ = 0;
    uint32_t slowMs_ = 0;
    uint32_t slowLeft_ = 0;
    std::atomic<OutputReadyMode> mode_{OutputReadyMode::Inside};

    std::thread helper_;
    std::mutex helperLock_;
    std::condition_variable helperWake_;
    bool helperStop_ = false;
    uint64_t helperPosted_ = 0;
    uint64_t helperDone_ = 0;
};

// The end of the module's lifetime as far as the machine sees it: the four
// stream events the first init made live as long as the module, so a run
// that stands for one host process closes them, and the next run's first
// init is a first init again.
inline void endModuleLifetime()
{
    using namespace lumbrel;
    for (HANDLE* event : {&StartEvent, &StopEvent, &RestartEvent, &IdleEvent}) {
        if (*event != nullptr)
            CloseHandle(*event);
        *event = nullptr;
    }
    FirstInitFlag = 0;
}

// A machine for the host: a fresh simulated machine with the driver's
// module attached (ui_fixture.h), MMCSS present, the clock stepped by hand,
// and this flavour's interface plugged with its render pin cabled back into
// its capture pin.
struct LoopMachine {
    DWORD device = 0;
    sim::KsPinKey render, capture;

    // `flags`: the driver's global settings value "Flags" (the heartbeat's
    // stall test, ...), stored as a user would have it.
    void build(uint32_t flags = 0, uint32_t cableDelayUs = 1500)
    {
        // A fresh module: the events of an earlier machine are gone with it.
        lumbrel::StartEvent = lumbrel::StopEvent = lumbrel::RestartEvent = lumbrel::IdleEvent = nullptr;
        lumbrel::FirstInitFlag = 0;
        resetUiState();
        if (flags != 0) {
            HKEY key = lumbrel::CreateUserKey((settingsRoot() + "\\Defaults").c_str());
            lumbrel::RegSetDword(key, "Flags", &flags);
            RegCloseKey(key);
        }
#if !LUMBREL_FLAVOUR_64
        sim::setProcess32Bit(true);
#endif
        sim::setWindowsVersion(6, 1, 7601);
        installMmcssModules();
        sim::setClockManual();
        device = sim::addKsCatalogueDevice(FlavourDevice);
        render = {device, 0, LoopRenderPin};
        capture = {device, 0, LoopCapturePin};
        sim::connectKsLoopback(render, capture, cableDelayUs);
    }
};

} // namespace lumbrel_test
