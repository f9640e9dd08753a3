// The heartbeat thread: on only with its flag, stamps every 200 ms, ends at
// stop, and reports when it could not be started.
#include "driver_fixture.h"

#include "sim/objects.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace lumbrel;
using lumbrel_test::DriverTest;

namespace {
uint32_t stamp() { return __atomic_load_n(&HeartbeatTime, __ATOMIC_RELAXED); }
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
    GlobalFlags = GlobalFlagHeartbeat;
    uint32_t before = timeGetTime();
    StartHeartbeat();
    ASSERT_TRUE(HeartbeatRunning());
    uint32_t first = stamp();
    EXPECT_LE(before, first);

    // A second start keeps the thread and stamps again.
    StartHeartbeat();
    EXPECT_EQ(1u, sim::openHandleCount("thread"));

    // Wait (generously) for at least one stamp of the thread itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stamp() - first < 150 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(stamp() - first, 150u);

    // Its priority is a documented level below time-critical.
    std::vector<std::string> priorities = sim::callsOf("SetThreadPriority");
    ASSERT_EQ(1u, priorities.size());
    EXPECT_NE(std::string::npos, priorities[0].find("priority=" + std::to_string(HeartbeatThreadPriority)));
    EXPECT_LT(HeartbeatThreadPriority, THREAD_PRIORITY_TIME_CRITICAL);

    StopHeartbeat();
    EXPECT_FALSE(HeartbeatRunning());
    EXPECT_EQ(0u, sim::openHandleCount("thread"));
    uint32_t last = stamp();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(last, stamp());   // the thread has ended
    StopHeartbeat();            // stopping twice is harmless
}

TEST_F(DriverTest, HeartbeatStoppedWithinItsWaitAddsNoStamp)
{
    GlobalFlags = GlobalFlagHeartbeat;
    uint32_t t0 = timeGetTime();
    StartHeartbeat();
    uint32_t first = stamp();
    StopHeartbeat();
    if (timeGetTime() - t0 < 150) {   // only meaningful when the stop came in time
        EXPECT_EQ(first, stamp());
    }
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
