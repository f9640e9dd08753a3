// Stream thread tests: the pins opened and listed as init leaves them, the
// host's rate, buffer size, callbacks and channel buffers as createBuffers
// leaves them, a host that records every bufferSwitch, and a clock the test
// steps by hand.
#pragma once

#include "pin_test_support.h"

#include "driver_object.h"
#include "realtime.h"
#include "shared_words.h"
#include "stream_thread.h"
#include "ui_thread.h"

#include "sim/machine.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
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
    std::atomic<long> streamThread{0};     // the stream thread's system id, once it called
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
        host->streamThread = syscall(SYS_gettid);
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
    // node (FlagHalfBuffers, FlagRtNotify).
    DWORD openDevice(const sim::KsDeviceDef& def, uint32_t nodeFlags = 0)
    {
        using namespace lumbrel;
        const DWORD dev = plug(def);
        for (DeviceNode* d = FirstDeviceNode(); d != nullptr; d = NextDevice(d))
            d->Flags |= nodeFlags;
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

    // Steps the clock 1 ms (or stepMs) at a time, giving the stream thread time to
    // follow, until `done` holds or `limitMs` have passed; true when done.
    bool runUntil(const std::function<bool()>& done, uint32_t limitMs, uint32_t stepMs = 1)
    {
        for (uint32_t ms = 0; ms < limitMs; ms += stepMs) {
            if (done())
                return true;
            settle();
            awaitReal([&] { return streamThreadBlocked(); }, 200);
            sim::advanceClock(stepMs);
        }
        return done();
    }
    // True once the stream thread (known from its first bufferSwitch) is
    // blocked rather than running or waiting for a processor, so that a step
    // of the clock never overtakes it on a busy machine.
    bool streamThreadBlocked()
    {
        const long tid = host.streamThread.load();
        if (tid == 0)
            return true;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr)
            return true;   // ended
        char buffer[512] = {};
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        const char* close = nullptr;
        for (size_t i = 0; i < n; ++i)
            if (buffer[i] == ')')
                close = buffer + i;
        return close == nullptr || close[2] != 'R';
    }
    void run(uint32_t ms, uint32_t stepMs = 1)
    {
        runUntil([] { return false; }, ms, stepMs);
    }
    // A little real time for the threads woken by the last step.
    static void settle() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }
    // Waits in real time, the clock standing still, until `done` holds
    // (at most `limitMs` ms); true when done.
    static bool awaitReal(const std::function<bool()>& done, uint32_t limitMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    // The software clock: moves the clock to each switch, due `periodMs`
    // after the last one, and waits in real time for the host to see it,
    // until the host has seen `calls` switches. The stream thread is given
    // real time to wait again before the clock moves on.
    bool stepSoftwareClock(size_t calls, uint32_t periodMs)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));   // the thread reaches its first wait
        while (host.count() < calls) {
            const size_t next = host.count() + 1;
            auto seen = [&] { return host.count() >= next && lumbrel::LoadShared(lumbrel::SwitchCounter) >= LONG(next); };
            for (uint32_t ms = 1; ms < periodMs; ++ms)
                sim::advanceClock(1);
            bool done = false;
            for (int extra = 0; extra < 50 && !done; ++extra) {
                sim::advanceClock(1);
                done = awaitReal(seen, extra == 0 ? 200 : 20);
            }
            if (!done)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // StartStreamThread, noting the stream thread's system id (the first
    // task of the process that was not there before) so that the clock's
    // steps can wait for it.
    void startStream()
    {
        const std::set<long> before = tasks();
        lumbrel::StartStreamThread();
        awaitReal([&] {
            for (long tid : tasks())
                if (before.count(tid) == 0) {
                    host.streamThread = tid;
                    return true;
                }
            return false;
        }, 2000);
    }
    static std::set<long> tasks()
    {
        std::set<long> ids;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    ids.insert(std::strtol(e->d_name, nullptr, 10));
            closedir(d);
        }
        return ids;
    }

    // StopStreamThread while the clock goes on: closing pins waits for the
    // requests still in flight, which complete on the clock.
    void stopStream()
    {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            lumbrel::StopStreamThread();
            stopped = true;
        });
        runUntil([&] { return stopped.load(); }, 20000);
        stopper.join();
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
