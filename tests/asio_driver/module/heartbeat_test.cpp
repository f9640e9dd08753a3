// The heartbeat thread: on only with its flag, stamps every 200 ms, ends at
// stop, and reports when it could not be started.
#include "driver_fixture.h"

#include "sim/clock.h"
#include "sim/lockstep.h"
#include "sim/objects.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace lumbrel;
using lumbrel_test::DriverTest;

namespace {
uint32_t stamp() { return __atomic_load_n(&HeartbeatTime, __ATOMIC_RELAXED); }
// The real time a lockstep step waits for the threads to block, generous for
// a busy machine under a sanitizer.
constexpr uint32_t LockstepRealMs = 60000;
} // namespace

TEST_F(DriverTest, HeartbeatIsOffWithoutItsFlag)
{
    StartHeartbeat();
    EXPECT_FALSE(HeartbeatRunning());
    EXPECT_EQ(0u, sim::openHandleCount("thread"));
    EXPECT_EQ(0u, stamp());
    StopHeartbeat();
}

TEST_F(DriverTest, HeartbeatStampsUntilStopped)
{
    // The clock moves only in lockstep with the heartbeat thread: its stamps
    // are machine times, however slow the machine.
    sim::setClockManual();
    GlobalFlags = GlobalFlagHeartbeat;
    uint32_t before = timeGetTime();
    StartHeartbeat();
    ASSERT_TRUE(HeartbeatRunning());
    uint32_t first = stamp();
    EXPECT_LE(before, first);

    // A second start keeps the thread and stamps again.
    StartHeartbeat();
    EXPECT_EQ(1u, sim::openHandleCount("thread"));

    // The thread itself stamps once a 200 ms wait has run out.
    for (uint32_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(sim::stepToNextDue(sim::clockMicroseconds() + 1000000, LockstepRealMs)) << "the thread never waits";
        ASSERT_TRUE(sim::waitUntilEveryThreadBlocked(LockstepRealMs)) << "the thread never waits";
        EXPECT_EQ(200u * n, stamp() - first) << "stamp " << n;
    }

    // Its priority is a documented level below time-critical.
    std::vector<std::string> priorities = sim::callsOf("SetThreadPriority");
    ASSERT_EQ(1u, priorities.size());
    EXPECT_NE(std::string::npos, priorities[0].find("priority=" + std::to_string(HeartbeatThreadPriority)));
    EXPECT_LT(HeartbeatThreadPriority, THREAD_PRIORITY_TIME_CRITICAL);

    StopHeartbeat();
    EXPECT_FALSE(HeartbeatRunning());
    EXPECT_EQ(0u, sim::openHandleCount("thread"));
    uint32_t last = stamp();
    sim::advanceClock(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(last, stamp());   // the thread has ended
    StopHeartbeat();            // stopping twice is harmless
}

TEST_F(DriverTest, HeartbeatStoppedWithinItsWaitAddsNoStamp)
{
    // The clock stands still: the stop comes within the thread's first wait
    // however slow the machine.
    sim::setClockManual();
    GlobalFlags = GlobalFlagHeartbeat;
    StartHeartbeat();
    ASSERT_TRUE(HeartbeatRunning());
    // Mark the stamp with a time that no stamp made from now on can carry:
    // any stamp of the thread replaces it.
    const uint32_t mark = stamp() - 100000;
    __atomic_store_n(&HeartbeatTime, mark, __ATOMIC_RELAXED);
    StopHeartbeat();
    EXPECT_FALSE(HeartbeatRunning());
    // The thread stamps only when a whole 200 ms wait ran out.
    EXPECT_EQ(mark, stamp()) << "a stamp after a stop within the wait";
}

TEST_F(DriverTest, HeartbeatThatCannotStartIsReported)
{
    GlobalFlags = GlobalFlagHeartbeat;
    size_t handles = sim::openHandleCount();
    sim::injectFailure("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
    StartHeartbeat();
    EXPECT_FALSE(HeartbeatRunning());
    EXPECT_EQ(handles, sim::openHandleCount());   // the event was closed again
    StopHeartbeat();

    StartHeartbeat();   // a later start tries again
    EXPECT_TRUE(HeartbeatRunning());
    StopHeartbeat();
}

// The simulated machine's threads are detached and finish by signalling a
// process-wide condition variable; under ThreadSanitizer its destruction at
// exit is reported against the last of them although they have ended. Skip
// the exit-time destructors there; the other builds exit normally (with
// their leak checks).
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_THREAD__)
    std::fflush(nullptr);
    std::_Exit(result);
#endif
    return result;
}
