// The machine clock behind the tick counts, Sleep and wait time-outs: real
// time by default, scaled for long tests, and stepped by a test.
#include "platform/winapi.h"

#include "sim/clock.h"
#include "sim/lockstep.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class Clock : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }
};

using Steady = std::chrono::steady_clock;

long long realMs(Steady::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
}

// Polls (in real time, up to 60 s: a bound only a hang exceeds) until `done`.
template <typename F> bool eventually(F done)
{
    for (auto start = Steady::now(); realMs(start) < 60000; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        if (done())
            return true;
    return done();
}

} // namespace

TEST_F(Clock, ManualTimeMovesOnlyWhenSteppedOrSpentBySleep)
{
    sim::setClockManual();
    const DWORD t0 = timeGetTime();
    const uint64_t us0 = sim::clockMicroseconds();
    LARGE_INTEGER q0, q1, frequency;
    QueryPerformanceCounter(&q0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(timeGetTime(), t0);
    sim::advanceClock(250);
    EXPECT_EQ(timeGetTime(), t0 + 250);
    EXPECT_EQ(GetTickCount(), t0 + 250);
    Sleep(40);
    EXPECT_EQ(timeGetTime(), t0 + 290);
    Sleep(0);   // a yield costs a little
    EXPECT_EQ(sim::clockMicroseconds(), us0 + 290'000 + sim::ManualYieldMicroseconds);
    QueryPerformanceCounter(&q1);
    QueryPerformanceFrequency(&frequency);
    EXPECT_EQ((q1.QuadPart - q0.QuadPart) * 1000 / frequency.QuadPart, 290);

    // Back to real time, the clock goes on from where it stood.
    sim::setClockRealTime();
    EXPECT_GE(timeGetTime() - t0, 290u);
    EXPECT_LT(timeGetTime() - t0, 290u + 10000u);
}

TEST_F(Clock, AWaitTimesOutWhenTheClockPassesItsEndOrEndsOnASignal)
{
    sim::setClockManual();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0xFFFF};
    const DWORD start = timeGetTime();
    std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim::advanceClock(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), 0xFFFFu);   // 60 of 100 ms passed
    EXPECT_TRUE(eventually([&] {
        if (result.load() == WAIT_TIMEOUT)
            return true;
        sim::advanceClock(10);
        return false;
    }));
    EXPECT_GE(timeGetTime() - start, 100u);
    waiter.join();

    result = 0xFFFF;
    std::thread signalled([&] { result = WaitForSingleObject(event, 100); });
    SetEvent(event);
    EXPECT_TRUE(eventually([&] { return result.load() == WAIT_OBJECT_0; }));
    signalled.join();

    // A thread that sleeps moves the clock for a waiter on another thread.
    result = 0xFFFF;
    std::thread sleeper([&] { result = WaitForSingleObject(event, 30); });
    EXPECT_TRUE(eventually([&] {
        if (result.load() == WAIT_TIMEOUT)
            return true;
        Sleep(10);
        return false;
    }));
    sleeper.join();
    CloseHandle(event);
}

TEST_F(Clock, AScaledClockRunsFasterThanRealTime)
{
    sim::setClockScale(1000);
    EXPECT_EQ(sim::clockMode(), sim::ClockMode::Scaled);
    const auto start = Steady::now();
    const DWORD t0 = timeGetTime();
    Sleep(30000);
    EXPECT_GE(timeGetTime() - t0, 30000u);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 30000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(timeGetTime() - t0, 60000u);
    CloseHandle(event);
    // A minute of machine time takes 60 ms at that speed: even a machine too
    // busy to run the test for half a minute shows it faster than real time.
    EXPECT_LT(realMs(start), 30000);
}

namespace {

// A simulated thread that waits on an event with a time-out, counts its
// wake-ups and ends when `stop` is set.
struct Waiter {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD timeoutMs = 0;
    std::atomic<int> wakes{0};
    std::atomic<int> timeouts{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> spin{false};
    HANDLE thread = nullptr;

    explicit Waiter(DWORD timeout) : timeoutMs(timeout)
    {
        thread = CreateThread(nullptr, 0, &Waiter::main, this, 0, nullptr);
    }
    ~Waiter()
    {
        stop = true;
        SetEvent(event);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(event);
    }
    static DWORD WINAPI main(LPVOID self)
    {
        auto* w = static_cast<Waiter*>(self);
        while (!w->stop) {
            if (WaitForSingleObject(w->event, w->timeoutMs) == WAIT_TIMEOUT)
                ++w->timeouts;
            ++w->wakes;
            while (w->spin && !w->stop)
                std::this_thread::yield();
        }
        return 0;
    }
};

} // namespace

TEST_F(Clock, LockstepSeesAThreadBlockedOnlyWhileItsWaitCannotEnd)
{
    sim::setClockManual();
    const uint64_t t0 = sim::clockMicroseconds();
    Waiter w(50);
    ASSERT_TRUE(sim::waitUntilThreadsBlocked(&w.thread, 1, 10000));
    EXPECT_EQ(sim::nextDueMicroseconds(), t0 + 50'000);

    // A signal ends the wait: the thread is not blocked until it waits again.
    w.spin = true;
    SetEvent(w.event);
    EXPECT_TRUE(eventually([&] { return w.wakes.load() == 1; }));
    EXPECT_FALSE(sim::threadBlocked(w.thread));
    EXPECT_FALSE(sim::waitUntilThreadsBlocked(&w.thread, 1, 20));
    w.spin = false;
    ASSERT_TRUE(sim::waitUntilThreadsBlocked(&w.thread, 1, 10000));
    EXPECT_EQ(w.timeouts.load(), 0);

    // Moving the clock to the time-out ends the wait, and the next one is due
    // 50 ms later.
    const uint64_t due = sim::nextDueMicroseconds();
    sim::advanceClockMicroseconds(due - sim::clockMicroseconds());
    ASSERT_TRUE(sim::waitUntilThreadsBlocked(&w.thread, 1, 10000));
    EXPECT_EQ(w.timeouts.load(), 1);
    EXPECT_EQ(sim::nextDueMicroseconds(), due + 50'000);
}

TEST_F(Clock, LockstepCountsAnEndedThreadAsBlockedAndReportsTheEarliestTimeOut)
{
    sim::setClockManual();
    const uint64_t t0 = sim::clockMicroseconds();
    EXPECT_EQ(sim::nextDueMicroseconds(), sim::NothingDue);
    {
        Waiter late(300), early(120), forever(INFINITE);
        HANDLE all[] = {late.thread, early.thread, forever.thread};
        ASSERT_TRUE(sim::waitUntilThreadsBlocked(all, 3, 10000));
        EXPECT_EQ(sim::nextDueMicroseconds(), t0 + 120'000);
    }
    HANDLE ended = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    EXPECT_TRUE(sim::waitUntilThreadsBlocked(&ended, 1, 10000));
    CloseHandle(ended);
    EXPECT_EQ(sim::nextDueMicroseconds(), sim::NothingDue);
}

namespace {

// A simulated thread that wakes every `periodMs` of machine time, spends
// `busyMs` of real time as a thread on a busy machine would, then notes the
// machine time it saw, `count` times.
struct Ticker {
    DWORD periodMs;
    int busyMs;
    int count;
    std::vector<uint64_t> seenUs;
    HANDLE thread = nullptr;

    Ticker(DWORD period, int busy, int n) : periodMs(period), busyMs(busy), count(n)
    {
        thread = CreateThread(nullptr, 0, &Ticker::main, this, 0, nullptr);
    }
    ~Ticker()
    {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    static DWORD WINAPI main(LPVOID self)
    {
        auto* t = static_cast<Ticker*>(self);
        HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (int i = 0; i < t->count; ++i) {
            WaitForSingleObject(never, t->periodMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(t->busyMs));
            t->seenUs.push_back(sim::clockMicroseconds());
        }
        CloseHandle(never);
        return 0;
    }
};

} // namespace

TEST_F(Clock, LockstepStepsEveryThreadToEachDueMomentHoweverSlowlyTheThreadsRun)
{
    sim::setClockManual();
    const uint64_t t0 = sim::clockMicroseconds();
    {
        // No handles are passed: every thread made by CreateThread is followed.
        Ticker seven(7, 3, 10), ten(10, 2, 7);
        const uint64_t end = t0 + 70'000;
        while (sim::clockMicroseconds() < end)
            ASSERT_TRUE(sim::stepToNextDue(end, 10000));
        ASSERT_TRUE(sim::waitUntilEveryThreadBlocked(10000));
        ASSERT_EQ(seven.seenUs.size(), 10u);
        ASSERT_EQ(ten.seenUs.size(), 7u);
        for (size_t k = 0; k < 10; ++k)
            EXPECT_EQ(seven.seenUs[k], t0 + 7'000 * (k + 1)) << "wake " << k;
        for (size_t k = 0; k < 7; ++k)
            EXPECT_EQ(ten.seenUs[k], t0 + 10'000 * (k + 1)) << "wake " << k;
    }
    // Nothing is due once they have ended: a step goes to its limit.
    ASSERT_TRUE(sim::stepToNextDue(t0 + 90'000, 10000));
    EXPECT_EQ(sim::clockMicroseconds(), t0 + 90'000);
}

TEST_F(Clock, LockstepFollowsThreadsMadeMeanwhileButNotTheCallerOrASuspendedOne)
{
    sim::setClockManual();
    const uint64_t t0 = sim::clockMicroseconds();

    // A thread that, 5 ms on, makes a thread that wakes 3 ms later: the step
    // after the first wake waits for the new thread's wait.
    struct Parent {
        std::atomic<uint64_t> childSawUs{0};
        HANDLE child = nullptr;
        static DWORD WINAPI child_main(LPVOID self)
        {
            Sleep(0);   // (costs ManualYieldMicroseconds)
            HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            WaitForSingleObject(never, 3);
            static_cast<Parent*>(self)->childSawUs = sim::clockMicroseconds();
            CloseHandle(never);
            return 0;
        }
        static DWORD WINAPI main(LPVOID self)
        {
            auto* p = static_cast<Parent*>(self);
            HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            WaitForSingleObject(never, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            p->child = CreateThread(nullptr, 0, &Parent::child_main, p, 0, nullptr);
            CloseHandle(never);
            return 0;
        }
    } parent;
    HANDLE thread = CreateThread(nullptr, 0, &Parent::main, &parent, 0, nullptr);
    while (parent.childSawUs.load() == 0 && sim::clockMicroseconds() < t0 + 100'000)
        ASSERT_TRUE(sim::stepToNextDue(t0 + 100'000, 10000));
    EXPECT_EQ(parent.childSawUs.load(), t0 + 5'000 + sim::ManualYieldMicroseconds + 3'000);
    ASSERT_TRUE(sim::waitUntilEveryThreadBlocked(10000));
    CloseHandle(parent.child);
    CloseHandle(thread);

    // A suspended thread counts as blocked until it is resumed; then it runs
    // (here without end), and the lockstep waits in vain without moving the clock.
    std::atomic<bool> stop{false};
    HANDLE spinner = CreateThread(
        nullptr, 0,
        [](LPVOID flag) -> DWORD {
            while (!static_cast<std::atomic<bool>*>(flag)->load())
                std::this_thread::yield();
            return 0;
        },
        &stop, CREATE_SUSPENDED, nullptr);
    EXPECT_TRUE(sim::everyThreadBlocked());
    ResumeThread(spinner);
    EXPECT_FALSE(sim::everyThreadBlocked());
    const uint64_t before = sim::clockMicroseconds();
    EXPECT_FALSE(sim::stepToNextDue(before + 10'000, 50));
    EXPECT_EQ(sim::clockMicroseconds(), before);

    // A simulated thread that asks leaves itself out: it sees the spinner
    // only.
    struct Ask {
        static DWORD WINAPI main(LPVOID answer)
        {
            *static_cast<std::atomic<int>*>(answer) = sim::everyThreadBlocked() ? 1 : 0;
            return 0;
        }
    };
    std::atomic<int> answer{-1};
    HANDLE asker = CreateThread(nullptr, 0, &Ask::main, &answer, 0, nullptr);
    WaitForSingleObject(asker, INFINITE);
    EXPECT_EQ(answer.load(), 0);
    stop = true;
    WaitForSingleObject(spinner, INFINITE);
    answer = -1;
    HANDLE second = CreateThread(nullptr, 0, &Ask::main, &answer, 0, nullptr);
    WaitForSingleObject(second, INFINITE);
    EXPECT_EQ(answer.load(), 1);
    for (HANDLE h : {spinner, asker, second})
        CloseHandle(h);
}

TEST_F(Clock, LockstepSeesAThreadInGetMessageBlockedThoughTheProgramsEventsFail)
{
    // A message queue's wake-up is the system's own: a failure injected into
    // the program's CreateEventA neither spends itself on it nor leaves
    // GetMessage without a wait.
    sim::setClockManual();
    sim::injectFailure("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
    std::atomic<DWORD> id{0};
    HANDLE pump = CreateThread(
        nullptr, 0,
        [](LPVOID self) -> DWORD {
            *static_cast<std::atomic<DWORD>*>(self) = GetCurrentThreadId();
            MSG message;
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            }
            return 0;
        },
        &id, 0, nullptr);
    ASSERT_TRUE(sim::waitUntilEveryThreadBlocked(10000));
    EXPECT_EQ(nullptr, CreateEventA(nullptr, FALSE, FALSE, nullptr)) << "the injected failure is still pending";
    EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(pump, INFINITE));
    CloseHandle(pump);
}
