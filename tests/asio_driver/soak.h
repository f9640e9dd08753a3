// The soak: a host streams through the driver for hours of the simulated
// machine's time while the machine and the host misbehave, and every buffer
// the host writes is followed through the loopback cable back into its
// inputs (sim_asio_host.h). What may go wrong, and where:
// - a buffer lost, played twice, cut short or corrupted: only within the
//   window of an injected fault that can break a stream (a stall,
//   an unplug, a completion that is late, dropped, swapped or fails, a spell
//   of completion jitter, a host that stops returning from bufferSwitch, a
//   rate change), or of a restart the driver reported;
// - a restart the driver reports: only within such a fault's window;
// - a dropout (a silent gap in the played sound that loses no buffer: the
//   render pin ran dry for a moment) is counted and reported with its
//   cause, not failed: with two kernel buffers the render pin runs one
//   packet ahead, at the phase of the stream's start, so a host that spends
//   time in bufferSwitch, or completions later than at the start, can leave
//   it dry on the simulated device, which plays at once;
// - the faults that must not break the stream (clock drift, a host a little
//   slow in bufferSwitch, outputReady from the host's own worker thread,
//   racing the driver's call or not, or left to the driver) make no window;
// - a sample position that did not move on by one buffer: only while the
//   host calls outputReady from a racing worker. That worker's call for
//   switch N can come after the driver's own call has converted N's
//   output; outputReady takes no argument, so the late call takes switch
//   N + 1's pending output (before the host wrote it) and moves the switch
//   counter between the host's reading of the index and its
//   getSamplePosition. Buffer N then plays twice and N + 1 not at all: the
//   loopback anomaly that follows such a position fault is the host's
//   doing too.
// At the end the host stops, disposes and releases, and the machine must
// have everything back that the driver took.
#pragma once

#include "fault_sweep.h"
#include "sim_asio_host.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace lumbrel_test {

struct SoakOptions {
    uint64_t simulatedMs = 60'000;
    uint64_t seed = 1;
    int32_t bufferSize = 0;         // 0: the driver's preferred size
    uint32_t meanGapMs = 20'000;    // between injected events
    bool heartbeat = true;          // the driver's heartbeat stall test on
    bool verbose = false;           // progress each simulated hour, every event
};

struct SoakReport {
    std::string failure;            // the first thing that made the run fail, else empty
    double wallSeconds = 0;
    uint64_t simulatedMs = 0;
    uint64_t switches = 0;
    uint64_t verifiedBuffers = 0;
    uint64_t lostBuffers = 0;
    uint64_t anomalies = 0;             // lost, repeated, cut or corrupted buffers
    uint64_t unexplainedAnomalies = 0;
    uint64_t dropouts = 0;              // silent gaps that lost nothing
    uint64_t restarts = 0;
    uint64_t unexplainedRestarts = 0;
    uint64_t indexFaults = 0, positionFaults = 0;
    uint64_t unexplainedPositionFaults = 0;   // outside the racing worker's spells
    uint64_t resetRequests = 0;
    std::map<std::string, uint64_t> events;            // injected, by kind
    std::map<std::string, uint64_t> restartCauses;     // restarts, by the fault whose window held them
    std::map<std::string, uint64_t> anomalyCauses;     // anomalies, likewise
    std::map<std::string, uint64_t> dropoutCauses;     // dropouts, by the event whose window held them
    std::vector<std::string> unexplained;              // the first few, in words

    bool ok() const
    {
        return failure.empty() && unexplainedAnomalies == 0 && unexplainedRestarts == 0
               && unexplainedPositionFaults == 0;
    }

    std::string text() const
    {
        std::string out;
        char line[1024];
        std::snprintf(line, sizeof line,
                      "soak: %.2f simulated hours in %.1f s of wall time\n"
                      "  bufferSwitch calls %llu, buffers verified through the loopback %llu\n"
                      "  restarts reported %llu (unexplained %llu), buffers lost within fault windows %llu\n"
                      "  anomalies %llu (unexplained %llu), dropouts %llu, index faults %llu, position faults %llu"
                      " (unexplained %llu), reset requests %llu\n",
                      simulatedMs / 3.6e6, wallSeconds, static_cast<unsigned long long>(switches),
                      static_cast<unsigned long long>(verifiedBuffers), static_cast<unsigned long long>(restarts),
                      static_cast<unsigned long long>(unexplainedRestarts), static_cast<unsigned long long>(lostBuffers),
                      static_cast<unsigned long long>(anomalies), static_cast<unsigned long long>(unexplainedAnomalies),
                      static_cast<unsigned long long>(dropouts),
                      static_cast<unsigned long long>(indexFaults), static_cast<unsigned long long>(positionFaults),
                      static_cast<unsigned long long>(unexplainedPositionFaults),
                      static_cast<unsigned long long>(resetRequests));
        out += line;
        auto table = [&](const char* title, const std::map<std::string, uint64_t>& m) {
            out += std::string("  ") + title + ":";
            for (auto& e : m)
                out += " " + e.first + "=" + std::to_string(e.second);
            out += "\n";
        };
        table("injected", events);
        table("restarts by cause", restartCauses);
        table("anomalies by cause", anomalyCauses);
        table("dropouts by cause", dropoutCauses);
        for (auto& u : unexplained)
            out += "  UNEXPLAINED " + u + "\n";
        if (!failure.empty())
            out += "  FAILED: " + failure + "\n";
        return out;
    }
};

class Soak {
public:
    explicit Soak(const SoakOptions& options) : options_(options), random_(options.seed * 0x9E3779B97F4A7C15ull | 1) {}

    SoakReport run()
    {
        const auto wallStart = std::chrono::steady_clock::now();
        machine_.build(options_.heartbeat ? lumbrel::GlobalFlagHeartbeat : 0);
        const fault_sweep::Holdings before = fault_sweep::holdings();
        {
            SimAsioHost host;
            host_ = &host;
            host.traceRestarts = options_.verbose;
            startStream();
            if (report_.failure.empty())
                soak();
            finishStream();
            host_ = nullptr;
        }
        endModuleLifetime();
        const fault_sweep::Holdings after = fault_sweep::settledHoldings(before, 5000);
        if (report_.failure.empty() && before != after)
            report_.failure = "the driver kept something: before " + before.describe() + ", after " + after.describe();
        report_.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        return report_;
    }

private:
    struct Window {
        uint64_t fromUs, toUs;
        std::string cause;
    };

    // Explains what happens up to this long after a breaking fault ends: a
    // stream that stopped moving restarts after 1 s without a wake, a pin
    // that does not open is retried for about 1.8 s, and the first buffers
    // after a restart are silent.
    static constexpr uint64_t GraceUs = 6'000'000;
    // A racing worker's last call may still come just after the host has
    // changed its habit; the buffer it repeats comes back through the
    // driver's queue and the cable within this long of the position fault.
    static constexpr uint64_t RacingTailUs = 1'000'000;
    static constexpr const char* RacingCause = "outputReady from a racing worker";

    void fail(const std::string& what)
    {
        if (report_.failure.empty())
            report_.failure = what + " at " + std::to_string(sim::clockMicroseconds() / 1000) + " ms";
    }

    bool runFor(uint64_t ms)
    {
        if (!report_.failure.empty())
            return false;
        if (!host_->run(ms)) {
            fail("the driver's threads did not settle (hang or busy loop)");
            return false;
        }
        return true;
    }

    void startStream()
    {
        SimAsioHost& host = *host_;
        if (host.load() != S_OK)
            return fail("the class factory gave no driver");
        if (host.init() != ASIOTrue)
            return fail("init failed");
        if (host.createBuffers(options_.bufferSize) != ASE_OK)
            return fail("createBuffers failed");
        host.setOutputReadyMode(OutputReadyMode::Inside);
        ASIOSampleRate rate = 0;
        if (host.driver()->getSampleRate(&rate) == ASE_OK && rate > 0)
            currentRate_ = static_cast<uint32_t>(rate);
        if (host.start() != ASE_OK)
            return fail("start failed");
        streamStartUs_ = sim::clockMicroseconds();
        windows_.push_back({streamStartUs_, streamStartUs_ + GraceUs, "start"});
        runFor(3000);
        if (host.switches == 0)
            fail("no bufferSwitch within 3 s of start");
    }

    void finishStream()
    {
        SimAsioHost& host = *host_;
        if (host.loaded()) {
            if (host.running() && host.stop() != ASE_OK)
                fail("stop failed");
            if (host.disposeBuffers() != ASE_OK)
                fail("disposeBuffers failed");
            host.release();
        }
        collect();
    }

    uint64_t next(uint64_t bound) { return bound == 0 ? 0 : xorshift() % bound; }
    uint64_t xorshift()
    {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        return random_;
    }

    // The injected event last before `timeUs`, for a dropout outside every window.
    std::string lastEventBefore(uint64_t timeUs) const
    {
        std::string kind = "(none)";
        for (auto& e : log_)
            if (e.first <= timeUs)
                kind = e.second;
        return kind;
    }

    void event(const std::string& kind, uint64_t durationMs, bool breaks)
    {
        ++report_.events[kind];
        const uint64_t now = sim::clockMicroseconds();
        log_.emplace_back(now, kind);
        if (breaks)
            windows_.push_back({now, now + durationMs * 1000 + GraceUs, kind});
        if (options_.verbose)
            std::printf("  %10.3f s  %s (%llu ms)\n", now / 1e6, kind.c_str(),
                        static_cast<unsigned long long>(durationMs));
    }

    void soak()
    {
        SimAsioHost& host = *host_;
        const uint64_t endUs = streamStartUs_ + options_.simulatedMs * 1000;
        uint64_t nextHourUs = streamStartUs_ + 3'600'000'000ull;
        while (report_.failure.empty() && sim::clockMicroseconds() < endUs) {
            const uint64_t gap = options_.meanGapMs / 2 + next(options_.meanGapMs);
            const uint64_t at = std::min(endUs, sim::clockMicroseconds() + gap * 1000);
            if (!host.runUntil(at)) {
                fail("the driver's threads did not settle (hang or busy loop)");
                break;
            }
            if (options_.verbose && sim::clockMicroseconds() >= nextHourUs) {
                nextHourUs += 3'600'000'000ull;
                std::printf("  hour %llu: %llu switches, %llu restarts\n",
                            static_cast<unsigned long long>((sim::clockMicroseconds() - streamStartUs_) / 3'600'000'000ull),
                            static_cast<unsigned long long>(host.switches),
                            static_cast<unsigned long long>(host.restartsReported));
                std::fflush(stdout);
            }
            if (sim::clockMicroseconds() >= endUs)
                break;
            inject(static_cast<uint32_t>(uint64_t(host.bufferSize()) * 1000 / currentRate_));
        }
    }

    void inject(uint32_t periodMs)
    {
        SimAsioHost& host = *host_;
        const DWORD device = machine_.device;
        const sim::KsPinKey pins[2] = {machine_.render, machine_.capture};
        switch (next(13)) {
        case 0: {   // the device stops moving for a while
            const uint64_t ms = 10 + next(2500);
            event("stall", ms, true);
            sim::stallKsDevice(device, true);
            runFor(ms);
            sim::stallKsDevice(device, false);
            break;
        }
        case 1: {   // unplugged and plugged in again: gone from the bus, its pins still
            const uint64_t ms = 500 + next(15'000);
            event("unplug", ms, true);
            sim::stallKsDevice(device, true);
            sim::setKsDevicePresent(device, false);
            runFor(ms);
            sim::setKsDevicePresent(device, true);
            sim::stallKsDevice(device, false);
            break;
        }
        case 2: {
            const uint32_t ms = 1 + static_cast<uint32_t>(next(200));
            event("late completion", ms, true);
            sim::injectKsStreamFault(pins[next(2)], sim::KsStreamFault::Late, ms);
            break;
        }
        case 3:
            event("dropped completion", 0, true);
            sim::injectKsStreamFault(pins[next(2)], sim::KsStreamFault::Drop);
            break;
        case 4:
            event("swapped completions", 0, true);
            sim::injectKsStreamFault(pins[next(2)], sim::KsStreamFault::Swap);
            break;
        case 5:
            event("failed stream request", 0, true);
            sim::injectKsStreamFault(pins[next(2)], sim::KsStreamFault::FailNext);
            break;
        case 6: {   // benign: the device's clock drifts
            clock_.driftPpm = static_cast<double>(next(601)) - 300.0;
            event("clock drift", 0, false);
            sim::setKsDeviceClock(device, clock_);
            break;
        }
        case 12: {  // completions signalled late by up to a quarter buffer, for a while
            const uint64_t ms = 1000 + next(60'000);
            // The render pin runs one packet ahead of the capture data that
            // clocks it, at the phase of the stream's start: completions that
            // come later than they did then can leave it dry for a moment.
            event("completion jitter", ms, true);
            clock_.jitterUs = 1 + static_cast<uint32_t>(next(host.bufferSize() * 250'000ull / currentRate_));
            clock_.seed = static_cast<uint32_t>(xorshift());
            sim::setKsDeviceClock(device, clock_);
            runFor(ms);
            clock_.jitterUs = 0;
            sim::setKsDeviceClock(device, clock_);
            break;
        }
        case 7: {   // the host changes the rate while running
            currentRate_ = currentRate_ == 44100 ? 48000 : 44100;
            event("rate change", 0, true);
            if (host.setSampleRate(currentRate_) != ASE_OK)
                fail("setSampleRate(" + std::to_string(currentRate_) + ") refused");
            break;
        }
        case 8: {   // benign: a host a little slow in bufferSwitch
            const uint32_t ms = periodMs / 4;
            event("slow bufferSwitch", 0, false);
            host.slowBufferSwitch(ms, 20 + static_cast<uint32_t>(next(200)));
            break;
        }
        case 9: {   // a host stuck in bufferSwitch for several buffers' time
            const uint32_t ms = periodMs * (2 + static_cast<uint32_t>(next(4)));
            event("stuck bufferSwitch", ms, true);
            host.slowBufferSwitch(ms, 1);
            break;
        }
        case 10:
        case 11: {  // benign: outputReady from another thread, or not at all
            static const OutputReadyMode modes[] = {OutputReadyMode::Inside, OutputReadyMode::HelperWaited,
                                                    OutputReadyMode::HelperRacing, OutputReadyMode::Never};
            static const char* const names[] = {"outputReady inside", "outputReady from a waited worker",
                                                "outputReady from a racing worker", "no outputReady"};
            const size_t m = static_cast<size_t>(next(4));
            event(names[m], 0, false);
            host.setOutputReadyMode(modes[m]);
            racing(modes[m] == OutputReadyMode::HelperRacing);
            break;
        }
        }
    }

    // The spells of the racing worker, as windows for position faults.
    void racing(bool on)
    {
        const uint64_t now = sim::clockMicroseconds();
        if (on && !racingOn_) {
            racingOn_ = true;
            racingSinceUs_ = now;
        } else if (!on && racingOn_) {
            racingOn_ = false;
            racingWindows_.push_back({racingSinceUs_, now + RacingTailUs, RacingCause});
        }
    }

    const Window* explain(uint64_t timeUs) const
    {
        for (const Window& w : windows_)
            if (timeUs >= w.fromUs && timeUs <= w.toUs)
                return &w;
        return nullptr;
    }

    void collect()
    {
        if (host_ == nullptr)
            return;
        SimAsioHost& host = *host_;
        report_.simulatedMs = (sim::clockMicroseconds() - streamStartUs_) / 1000;
        report_.switches = host.switches;
        report_.verifiedBuffers = host.checker.verifiedBuffers;
        report_.lostBuffers = host.checker.lostBuffers;
        report_.anomalies = 0;
        report_.restarts = host.restartsReported;
        report_.indexFaults = host.indexFaults;
        report_.positionFaults = host.positionFaults;
        report_.resetRequests = host.resetRequests;
        // Restarts need a breaking fault; anomalies a breaking fault or a
        // restart the driver reported.
        racing(false);
        // Position faults need the racing worker; the anomaly each causes
        // follows it through the loopback.
        std::vector<Window> positionWindows;
        for (uint64_t t : host.positionFaultTimesUs) {
            bool explained = false;
            for (const Window& w : racingWindows_)
                explained = explained || (t >= w.fromUs && t <= w.toUs);
            if (!explained) {
                ++report_.unexplainedPositionFaults;
                if (report_.unexplained.size() < 20)
                    report_.unexplained.push_back("position fault at " + std::to_string(t / 1000) + " ms");
                continue;
            }
            positionWindows.push_back({t, t + RacingTailUs, RacingCause});
        }
        if (host.positionFaults > host.positionFaultTimesUs.size())
            fail("more position faults than could be kept");
        std::vector<Window> restartWindows;
        for (uint64_t t : host.restartTimesUs) {
            const Window* w = explain(t);
            if (w == nullptr) {
                ++report_.unexplainedRestarts;
                if (report_.unexplained.size() < 20)
                    report_.unexplained.push_back("restart at " + std::to_string(t / 1000) + " ms");
                ++report_.restartCauses["(none)"];
            } else {
                ++report_.restartCauses[w->cause];
            }
            restartWindows.push_back({t > 1'000'000 ? t - 1'000'000 : 0, t + GraceUs, "restart"});
        }
        for (const LoopChecker::Anomaly& a : host.checker.anomalies) {
            if (a.dropout) {
                ++report_.dropouts;
                const Window* w = explain(a.timeUs);
                ++report_.dropoutCauses[w != nullptr ? w->cause : lastEventBefore(a.timeUs)];
                continue;
            }
            ++report_.anomalies;
            const Window* w = explain(a.timeUs);
            if (w == nullptr)
                for (const Window& r : restartWindows)
                    if (a.timeUs >= r.fromUs && a.timeUs <= r.toUs) {
                        w = &r;
                        break;
                    }
            if (w == nullptr)
                for (const Window& r : positionWindows)
                    if (a.timeUs >= r.fromUs && a.timeUs <= r.toUs) {
                        w = &r;
                        break;
                    }
            if (w == nullptr) {
                ++report_.unexplainedAnomalies;
                if (report_.unexplained.size() < 20)
                    report_.unexplained.push_back(a.what + " at " + std::to_string(a.timeUs / 1000) + " ms");
                ++report_.anomalyCauses["(none)"];
            } else {
                ++report_.anomalyCauses[w->cause];
            }
        }
        if (host.checker.anomalyCount > host.checker.anomalies.size())
            fail("more anomalies than could be kept");
        if (host.indexFaults != 0)
            fail("bufferSwitch indexes did not alternate");
        if (report_.unexplainedPositionFaults != 0)
            fail("the sample position did not move on by one buffer per switch, outside the racing worker's spells");
    }

    SoakOptions options_;
    SoakReport report_;
    LoopMachine machine_;
    SimAsioHost* host_ = nullptr;
    uint64_t random_;
    uint64_t streamStartUs_ = 0;
    uint32_t currentRate_ = 44100;
    sim::KsDeviceClockDef clock_;
    std::vector<Window> windows_;
    std::vector<Window> racingWindows_;
    bool racingOn_ = false;
    uint64_t racingSinceUs_ = 0;
    std::vector<std::pair<uint64_t, std::string>> log_;
};

} // namespace lumbrel_test
