// The driver-wide set-up from several threads: the notification callback
// loop of a rescan runs with the global lock held, and the set-up runs once.
#include "driver_fixture.h"

#include <atomic>
#include <thread>

using namespace lumbrel;
using lumbrel_test::DriverTest;

namespace {

struct CallbackProbe {
    int calls = 0;
    int answersLeft = 0;        // nonzero answers still to give
    bool lockHeldEveryTime = true;
    LONG nestingSeen = 0;
};

bool lockHeldElsewhere()
{
    bool entered = false;
    std::thread other([&] {
        entered = TryEnterCriticalSection(&lumbrel::GlobalLock) != FALSE;
        if (entered)
            LeaveCriticalSection(&lumbrel::GlobalLock);
    });
    other.join();
    return !entered;
}

uint32_t LUMBREL_CDECL probeCallback(void* context)
{
    auto* probe = static_cast<CallbackProbe*>(context);
    ++probe->calls;
    probe->nestingSeen = NotificationNesting;
    probe->lockHeldEveryTime = probe->lockHeldEveryTime && lockHeldElsewhere();
    // The lock is re-entrant: the callback may use operations that take it.
    EnterGlobalLock();
    LeaveGlobalLock();
    if (probe->answersLeft > 0) {
        --probe->answersLeft;
        return 1;
    }
    return 0;
}

} // namespace

TEST_F(DriverTest, NotificationCallbackRescansWhileItAsksWithTheLockHeld)
{
    CallbackProbe probe;
    probe.answersLeft = 2;
    NotificationCallback = probeCallback;
    NotificationContext = &probe;
    sim::clearCalls();
    DriverGlobalInit();   // runs the first rescan
    EXPECT_EQ(3, probe.calls);   // two nonzero answers, then zero
    EXPECT_EQ(3u, sim::callsOf("SetupDiGetClassDevsA").size()) << "each answer is a new enumeration";
    EXPECT_TRUE(probe.lockHeldEveryTime);
    EXPECT_EQ(1, probe.nestingSeen);
    EXPECT_EQ(0, NotificationNesting);
    EXPECT_FALSE(lockHeldElsewhere());   // released afterwards

    probe.calls = 0;
    RescanDevices();
    EXPECT_EQ(1, probe.calls);
    // The callback and its context stay over DeleteGlobalLock.
    DeleteGlobalLock();
    EXPECT_EQ(&probe, NotificationContext);
    EXPECT_EQ(probeCallback, NotificationCallback);
}

TEST_F(DriverTest, ConcurrentSetUpRunsOnce)
{
    CallbackProbe probe;
    NotificationCallback = probeCallback;
    NotificationContext = &probe;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            DriverGlobalInit();
            EnterGlobalLock();   // usable or a no-op, never uninitialised
            LeaveGlobalLock();
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(GlobalInitDone());
    EXPECT_EQ(1, probe.calls);
    DriverGlobalInit();
    EXPECT_EQ(1, probe.calls);
}
