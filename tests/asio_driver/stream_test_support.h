// Stream thread tests: the pins opened and listed as init leaves them, the
// host's rate, buffer size, callbacks and channel buffers as createBuffers
// leaves them, a host that records every bufferSwitch, and a clock the test
// steps by hand in lockstep with the driver's threads.
#pragma once

#include "pin_test_support.h"

#include "host_interface/driver_object.h"
#include "module/realtime.h"
#include "module/shared_words.h"
#include "streaming/stream_thread.h"
#include "ui/ui_thread.h"

#include "sim/lockstep.h"
#include "sim/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrel_test {

// The host program: records each bufferSwitch (index, directProcess, time)
// and behaves as the test asks.
struct RecordingHost {
    std::mutex lock;
    std::vector<int32_t> indexes;
    std::vector<int32_t> directProcess;
    std::vector<uint32_t> times;
    std::atomic<int> messages{0};
    std::atomic<bool> outputReady{true};   // calls outputReady inside bufferSwitch
    std::atomic<uint32_t> sleepMs{0};      // spends this long in every bufferSwitch
    std::function<void(size_t call)> during;   // runs inside bufferSwitch (call counts from 0)

    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return indexes.size();
    }
    std::vector<uint32_t> timesSeen()
    {
        std::lock_guard<std::mutex> g(lock);
        return times;
    }
    std::vector<int32_t> indexesSeen()
    {
        std::lock_guard<std::mutex> g(lock);
        return indexes;
    }

    static RecordingHost*& current()
    {
        static RecordingHost* host = nullptr;
        return host;
    }
    static void bufferSwitch(int32_t index, ASIOBool direct)
    {
        RecordingHost* host = current();
        size_t call;
        {
            std::lock_guard<std::mutex> g(host->lock);
            call = host->indexes.size();
            host->indexes.push_back(index);
            host->directProcess.push_back(direct);
            host->times.push_back(timeGetTime());
        }
        if (host->during)
            host->during(call);
        if (const uint32_t ms = host->sleepMs.load())
            Sleep(ms);
        if (host->outputReady.load())
            lumbrel::asio::outputReady(&lumbrel::AsioDriver);
    }
    static int32_t asioMessage(int32_t, int32_t, void*, double*)
    {
        current()->messages++;
        return 0;
    }
};

class StreamTest : public PinTest {
protected:
    void SetUp() override
    {
        PinTest::SetUp();
        using namespace lumbrel;
        RecordingHost::current() = &host;
        StartEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        StopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        RestartEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        IdleEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        PinList.Count = 0;
        InputChannelCount = OutputChannelCount = 0;
        KernelBufferCount = 2;
        HostRate = 44100;
        HostBufferSize = 1024;
        HostCallbacks = {};
        HostCallbacks.bufferSwitch = &RecordingHost::bufferSwitch;
        HostCallbacks.asioMessage = &RecordingHost::asioMessage;
        SwitchCounter = 0;
        OutputPending = 0;
        OutputInProgress = 0;
        RestartTime = 0;
        DriverState = DriverRunning;
        StreamState = StreamStateRecord{};
        baseThreads = sim::runningThreadCount();
    }
    void TearDown() override
    {
        using namespace lumbrel;
        if (StreamThread != nullptr)
            stopStream();
        StopHeartbeat();
        waitForThreadsToEnd();
        for (HANDLE* event : {&StartEvent, &StopEvent, &RestartEvent, &IdleEvent}) {
            CloseHandle(*event);
            *event = nullptr;
        }
        freeBlock();
        PinList.Count = 0;
        HostCallbacks = {};
        DriverState = DriverClosed;
        RecordingHost::current() = nullptr;
        PinTest::TearDown();
    }

    // The pins of a plugged device opened, listed and given channel buffers,
    // as init and createBuffers leave them. `nodeFlags` go on the device
    // node (FlagHalfBuffers, FlagRtNotify), `captureFlags` on its capture
    // pins' nodes only.
    DWORD openDevice(const sim::KsDeviceDef& def, uint32_t nodeFlags = 0, uint32_t captureFlags = 0)
    {
        using namespace lumbrel;
        const DWORD dev = plug(def);
        for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d)) {
            d->Flags |= nodeFlags;
            for (FilterNode* f = FirstFilter(d); f != nullptr; f = NextFilter(f))
                for (PinNode* p = FirstPin(f); p != nullptr; p = NextPin(p))
                    if (p->Dataflow == DataflowCapture)
                        p->Flags |= captureFlags;
        }
        StreamRate = HostRate;
        DeviceBufferSize = HostBufferSize;
        OpenAllPins();
        BuildChannelLists();
        allocateBlock();
        return dev;
    }
    void allocateBlock()
    {
        using namespace lumbrel;
        freeBlock();
        const uint32_t slots = (OutputChannelCount ? OutputChannelCount : 2) + (InputChannelCount ? InputChannelCount : 2);
        const size_t bytes = (size_t(slots) * HostBufferSize * 4 + 4095) & ~size_t(4095);
        AsioBufferBlock = static_cast<int32_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        AsioBlockDwords = static_cast<uint32_t>(bytes / 4);
        InputBuffersCreated = 1;
    }
    void freeBlock()
    {
        using namespace lumbrel;
        if (AsioBufferBlock != nullptr)
            VirtualFree(AsioBufferBlock, 0, MEM_RELEASE);
        AsioBufferBlock = nullptr;
        AsioBlockDwords = 0;
    }

    // Moves the clock in lockstep with every thread of the driver
    // (sim/lockstep.h) until `done` holds or `limitMs` of machine time have
    // passed: each step waits until every thread is blocked, then goes to
    // the next moment something is due, at most `stepMs` on. True when done.
    bool runUntil(const std::function<bool()>& done, uint32_t limitMs, uint32_t stepMs = 1)
    {
        const uint64_t end = sim::clockMicroseconds() + uint64_t(limitMs) * 1000;
        for (;;) {
            if (!sim::waitUntilEveryThreadBlocked(LockstepRealMs)) {
                ADD_FAILURE() << "a thread of the driver neither waits nor ends (a hang or a busy loop)";
                return false;
            }
            if (done())
                return true;
            const uint64_t now = sim::clockMicroseconds();
            if (now >= end)
                return false;
            if (!sim::stepToNextDue(std::min(end, now + uint64_t(stepMs) * 1000), LockstepRealMs)) {
                ADD_FAILURE() << "a thread of the driver neither waits nor ends (a hang or a busy loop)";
                return false;
            }
        }
    }
    void run(uint32_t ms, uint32_t stepMs = 1)
    {
        runUntil([] { return false; }, ms, stepMs);
    }
    // The real time a step waits for the threads to block, generous for a
    // busy machine under a sanitizer.
    static constexpr uint32_t LockstepRealMs = 60000;
    // Waits in real time, the clock standing still, until `done` holds (at
    // most `limitMs` ms, a bound only a hang exceeds): for what a host thread
    // of the test does; true when done.
    static bool awaitReal(const std::function<bool()>& done, uint32_t limitMs = LockstepRealMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    // The software clock, in lockstep, until the host has seen `calls`
    // switches, each due `periodMs` after the last.
    bool stepSoftwareClock(size_t calls, uint32_t periodMs)
    {
        const size_t left = calls > host.count() ? calls - host.count() : 0;
        return runUntil([&] { return host.count() >= calls && lumbrel::LoadShared(lumbrel::SwitchCounter) >= LONG(calls); },
                        uint32_t(left + 1) * (periodMs + 1), periodMs);
    }

    // StartStreamThread; the lockstep finds the new thread by itself.
    void startStream() { lumbrel::StartStreamThread(); }

    // StopStreamThread while the clock goes on: closing pins waits for the
    // requests still in flight, which complete on the clock. The stop runs
    // on a thread of the simulated machine, so that the lockstep follows it.
    void stopStream()
    {
        HANDLE stopper = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                lumbrel::StopStreamThread();
                return 0;
            },
            nullptr, 0, nullptr);
        runUntil([&] { return WaitForSingleObject(stopper, 0) == WAIT_OBJECT_0; }, 20000);
        WaitForSingleObject(stopper, INFINITE);
        CloseHandle(stopper);
    }

    void waitForThreadsToEnd()
    {
        for (int i = 0; i < 20000 && sim::runningThreadCount() > baseThreads; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    // Pin instances made for the device pin (the first by OpenAllPins, one
    // more by each reopen of the stream).
    static size_t instancesOf(DWORD dev, ULONG pinId, size_t filter = 0)
    {
        return sim::ksPinInstancesOf(sim::KsPinKey{dev, filter, pinId}).size();
    }

    RecordingHost host;
    size_t baseThreads = 0;
};

} // namespace lumbrel_test
