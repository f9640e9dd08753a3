// The driver object with its stream running on the simulated interface: a
// rate change while running, hosts that call outputReady twice, from another
// thread or never, and the interface unplugged mid-stream.
#include "driver_object_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// How the host treats outputReady inside its bufferSwitch.
enum class HostHabit { Never, Once, Twice, OtherThreadInside, OtherThreadAfter };

// What the host saw at each bufferSwitch: the index and the switch counter.
struct SwitchSeen {
    int32_t index;
    LONG counter;
};

struct StreamingHost {
    static inline std::atomic<HostHabit> habit{HostHabit::Never};
    static inline std::mutex lock;
    static inline std::vector<SwitchSeen> seen;
    static inline std::atomic<int> switches{0};
    // The host's other thread: each request asks it for one outputReady. It
    // is a thread of the simulated machine that waits on one of its events,
    // so that the lockstep lets it answer before the clock moves on.
    static inline std::mutex workerLock;
    static inline std::condition_variable workerDone;
    static inline HANDLE workerWake = nullptr;
    static inline int requests = 0;
    static inline int done = 0;
    static inline bool quit = false;

    static void bufferSwitch(int32_t index, ASIOBool)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back({index, InterlockedCompareExchange(&SwitchCounter, 0, 0)});
        }
        switch (habit.load()) {
        case HostHabit::Never:
            break;
        case HostHabit::Once:
            AsioDriverMethodTable.outputReady(&AsioDriver);
            break;
        case HostHabit::Twice:
            AsioDriverMethodTable.outputReady(&AsioDriver);
            AsioDriverMethodTable.outputReady(&AsioDriver);
            break;
        case HostHabit::OtherThreadInside: {
            std::unique_lock<std::mutex> g(workerLock);
            const int want = ++requests;
            SetEvent(workerWake);
            workerDone.wait(g, [want] { return done >= want || quit; });
            break;
        }
        case HostHabit::OtherThreadAfter: {
            std::lock_guard<std::mutex> g(workerLock);
            ++requests;
            SetEvent(workerWake);
            break;
        }
        }
        switches.fetch_add(1);
    }
    static DWORD WINAPI worker(LPVOID)
    {
        std::unique_lock<std::mutex> g(workerLock);
        for (;;) {
            while (!quit && requests == done) {
                g.unlock();
                WaitForSingleObject(workerWake, INFINITE);
                g.lock();
            }
            if (quit)
                return 0;
            g.unlock();
            AsioDriverMethodTable.outputReady(&AsioDriver);
            g.lock();
            ++done;
            workerDone.notify_all();
        }
    }
    static HANDLE startWorker()
    {
        workerWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
    }
    static void endWorker(HANDLE thread)
    {
        {
            std::lock_guard<std::mutex> g(workerLock);
            quit = true;
            SetEvent(workerWake);
        }
        workerDone.notify_all();
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(workerWake);
        workerWake = nullptr;
    }
    static void reset(HostHabit h)
    {
        habit = h;
        std::lock_guard<std::mutex> g(lock);
        seen.clear();
        switches = 0;
        std::lock_guard<std::mutex> w(workerLock);
        requests = done = 0;
        quit = false;
    }
    static std::vector<SwitchSeen> log()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
};

ASIOCallbacks streamingCallbacks()
{
    ASIOCallbacks c = hostCallbacks();
    c.bufferSwitch = StreamingHost::bufferSwitch;
    return c;
}

class DriverStreamTest : public DriverObjectTest {
public:
    // Plugs the interface, initialises, creates every buffer and starts.
    DWORD startStreaming(int32_t bufferSize = 256)
    {
        const DWORD device = sim::addKsDevice(productDevice(44100, 48000));
        attach();
        handlesBeforeInit = sim::openHandleCount();
        init();
        if (channelName(false, 0) == "Not Connected 1")
            ADD_FAILURE() << "the interface's pins are not listed";
        int32_t inputs = 0, outputs = 0;
        driver().getChannels(self(), &inputs, &outputs);
        infos_.clear();
        for (int32_t c = 0; c < outputs; ++c)
            infos_.push_back({ASIOFalse, c, {nullptr, nullptr}});
        for (int32_t c = 0; c < inputs; ++c)
            infos_.push_back({ASIOTrue, c, {nullptr, nullptr}});
        callbacks_ = streamingCallbacks();
        EXPECT_EQ(ASE_OK, driver().createBuffers(self(), infos_.data(), static_cast<int32_t>(infos_.size()),
                                                 bufferSize, &callbacks_));
        RestartTime = 0;
        EXPECT_EQ(ASE_OK, driver().start(self()));
        return device;
    }
    size_t handlesBeforeInit = 0;
    static bool switchesReach(int count, int milliseconds = 60000)
    {
        return eventually([count] { return StreamingHost::switches.load() >= count; }, milliseconds);
    }
    // stop on a stepped clock: it waits for the pins' requests in flight,
    // which end on the clock, so it runs on a thread the lockstep follows.
    static ASIOError stopOnMachineThread()
    {
        static std::atomic<ASIOError> stopped;
        stopped = ASE_NotPresent;
        HANDLE stopper = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                stopped = driver().stop(self());
                return 0;
            },
            nullptr, 0, nullptr);
        if (!stepUntil([stopper] { return WaitForSingleObject(stopper, 0) == WAIT_OBJECT_0; }, 20000))
            ADD_FAILURE() << "stop did not return";
        CloseHandle(stopper);
        return stopped.load();
    }
    static PinNode* listedRenderPin()
    {
        for (uint32_t i = 0; i < PinList.Count; ++i)
            if (IsRenderPin(PinList.Pins[i]))
                return PinList.Pins[i];
        return nullptr;
    }
};

} // namespace

TEST_F(DriverStreamTest, ANewRateWhileRunningReopensThePinsAtItWithoutARestartMark)
{
    StreamingHost::reset(HostHabit::Never);
    // The clock moves only in lockstep with the driver's threads: however
    // slow the machine, the stream is never late, so nothing but the rate
    // change could restart it.
    sim::setClockManual();
    startStreaming(1024);
    ASSERT_TRUE(stepUntil([] { return StreamingHost::switches.load() >= 5; }, 5000));
    ASSERT_EQ(44100u, StreamRate);

    ASSERT_EQ(ASE_OK, driver().setSampleRate(self(), 48000.0));
    ASSERT_TRUE(stepUntil([] { return LoadShared(StreamRate) == 48000u; }, 10000));
    const int before = StreamingHost::switches.load();
    ASSERT_TRUE(stepUntil([before] { return StreamingHost::switches.load() >= before + 5; }, 5000));
    EXPECT_EQ(0u, RestartTime);   // the tray shows no restart
    EXPECT_EQ(DriverRunning, DriverState);
    ASSERT_EQ(ASE_OK, stopOnMachineThread());
    const PinNode* render = listedRenderPin();
    ASSERT_NE(nullptr, render);
    EXPECT_EQ(48000u, render->ConnectRequest.Format.Format.nSamplesPerSec);
}

TEST_F(DriverStreamTest, EverySwitchConvertsItsOutputOnceWhateverTheHostDoesWithOutputReady)
{
    const std::pair<HostHabit, const char*> habits[] = {
        {HostHabit::Never, "never"},
        {HostHabit::Once, "once"},
        {HostHabit::Twice, "twice"},
        {HostHabit::OtherThreadInside, "from another thread, inside bufferSwitch"},
        {HostHabit::OtherThreadAfter, "from another thread, after bufferSwitch"},
    };
    for (const auto& [habit, name] : habits) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        StreamingHost::reset(habit);
        // The clock moves only once the driver's threads and the host's
        // worker all wait: the worker answers each switch before the device
        // can bring the next one, however slow the machine (a worker that
        // answers after the next switch has begun takes that switch's
        // output, which no driver can tell from a timely answer).
        sim::setClockManual();
        HANDLE worker = StreamingHost::startWorker();
        startStreaming(128);
        const bool streamed = stepUntil([] { return StreamingHost::switches.load() >= 40; }, 5000);
        EXPECT_EQ(ASE_OK, stopOnMachineThread());
        StreamingHost::endWorker(worker);
        ASSERT_TRUE(streamed);
        // One conversion per switch: the counter rises by exactly one from
        // each bufferSwitch to the next, and its parity is the index.
        const std::vector<SwitchSeen> log = StreamingHost::log();
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].counter & 1, log[i].index) << i;
            if (i > 0) {
                ASSERT_EQ(log[i - 1].counter + 1, log[i].counter) << i;
            }
        }
        EXPECT_EQ(0, OutputInProgress);
    }
}

TEST_F(DriverStreamTest, AnInterfaceUnpluggedMidStreamRestartsThenTheNextInitFindsNothingAndNothingLeaks)
{
    StreamingHost::reset(HostHabit::Once);
    const size_t threads = sim::runningThreadCount();
    const DWORD device = startStreaming();
    ASSERT_TRUE(switchesReach(10));

    // Gone from the bus: no further completions, and no pin opens again.
    sim::setKsDevicePresent(device, false);
    sim::stallKsDevice(device, true);
    EXPECT_TRUE(eventually([] { return LoadShared(RestartTime) != 0; }));   // the tray shows restarts
    ASSERT_EQ(ASE_OK, driver().stop(self()));
    EXPECT_EQ(threads, sim::runningThreadCount());

    // The host resets the driver.
    driver().disposeBuffers(self());
    init();
    EXPECT_EQ("Not Connected 1", channelName(false, 0));
    EXPECT_EQ("Not Connected 2", channelName(true, 1));
    ASSERT_EQ(ASE_OK, createAllBuffers());
    StreamingHost::reset(HostHabit::Never);
    HostCallbackLog::switches = 0;
    ASSERT_EQ(ASE_OK, driver().start(self()));
    EXPECT_TRUE(eventually([] { return LoadShared(HostCallbackLog::switches) >= 3; }));   // the software clock
    driver().stop(self());
    driver().disposeBuffers(self());
    CloseDriver();
    EXPECT_EQ(threads, sim::runningThreadCount());
    EXPECT_EQ(handlesBeforeInit + 4, sim::openHandleCount());   // only the four stream events live on
    EXPECT_EQ(committedAtStart_, sim::virtualCommittedBytes());
    EXPECT_EQ(0u, sim::virtualLockedBytes());
}
