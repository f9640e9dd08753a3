// Conformance of events, waits, threads, mutexes, critical sections and
// Interlocked*: builds against the stand-in and against Windows itself.
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Owns each handle put in the list and closes it on destruction, so handles are released even when
// a failed ASSERT_ returns from a test early. A handle added here must not also be closed by hand.
struct Handles {
    std::vector<HANDLE> list;
    ~Handles()
    {
        for (HANDLE h : list)
            CloseHandle(h);
    }
    HANDLE event(BOOL manual, BOOL initial)
    {
        list.push_back(CreateEventW(nullptr, manual, initial, nullptr));
        return list.back();
    }
};

DWORD WINAPI returnParameter(LPVOID p)
{
    // The pointer is not an address but the exit code itself, and is never dereferenced. It goes
    // through UINT_PTR because a direct cast to the narrower DWORD would not compile in a 64-bit
    // build.
    return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p));
}

DWORD WINAPI waitThenReturn(LPVOID p)
{
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 7;
}

} // namespace

TEST(Events, AutoResetIsConsumedOnlyByTheSatisfiedWait)
{
    Handles h;
    HANDLE autoEvent = h.event(FALSE, TRUE);
    HANDLE manualEvent = h.event(TRUE, TRUE);

    // A timeout of 0 only polls: it takes the signal if it is there and otherwise returns
    // WAIT_TIMEOUT at once.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(autoEvent, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(autoEvent, 0));   // consumed
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manualEvent, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manualEvent, 0));   // stays signalled
    ASSERT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(manualEvent, 10));

    // Wait-any satisfied by index 0 leaves a signalled auto-reset event at index 1 alone.
    HANDLE a = h.event(FALSE, TRUE);
    HANDLE b = h.event(FALSE, TRUE);
    HANDLE pair[2] = {a, b};
    // The first poll takes only a, so the second finds a reset and reports index 1. By the third,
    // both are consumed.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, pair, FALSE, 0));
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, pair, FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, pair, FALSE, 0));

    // A wait-all that times out consumes nothing.
    SetEvent(a);
    // b is still unsignalled, so the wait-all cannot complete. The single wait on a that follows
    // succeeds only if the failed attempt left its signal in place.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, pair, TRUE, 10));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 0));
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, pair, TRUE, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, pair, FALSE, 0));
}

TEST(Waits, WaitAnyGivesTheLowestSignalledIndex)
{
    Handles h;
    std::vector<HANDLE> events;
    // Manual-reset events keep their state through a wait, so index 17 goes on winning until it is
    // reset explicitly.
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i)
        events.push_back(h.event(TRUE, FALSE));
    // Signalled from the highest index down, so an implementation reporting the earliest signal
    // would give 63 instead of 17.
    SetEvent(events[63]);
    SetEvent(events[40]);
    SetEvent(events[17]);
    EXPECT_EQ(WAIT_OBJECT_0 + 17, WaitForMultipleObjects(64, events.data(), FALSE, 0));
    ResetEvent(events[17]);
    EXPECT_EQ(WAIT_OBJECT_0 + 40, WaitForMultipleObjects(64, events.data(), FALSE, 0));
}

TEST(Waits, BadArgumentsFail)
{
    Handles h;
    std::vector<HANDLE> events;
    // One handle over the limit, all valid and signalled, so the count of 65 is the only thing
    // that can make the first wait fail.
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i)
        events.push_back(h.event(TRUE, TRUE));

    // Cleared before the call, so that the code read afterwards cannot be left over from an
    // earlier failure.
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(65, events.data(), FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, events.data(), FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // events[0] is signalled and comes first, so the wait could be satisfied at index 0. Expecting
    // a failure requires the whole array to be validated before any handle is taken.
    HANDLE withBad[2] = {events[0], closed};
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, withBad, FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(closed, 0));

    // The low bits of a handle are tag bits: the same event (as an OVERLAPPED's
    // hEvent with bit 0 set).
    HANDLE tagged = reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(events[0]) | 1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(tagged, 0));

    SetLastError(0);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(SetEvent(closed));
}

TEST(Waits, AnotherThreadsSignalEndsAnInfiniteWait)
{
    Handles h;
    HANDLE go = h.event(FALSE, FALSE);
    HANDLE thread = CreateThread(nullptr, 0, waitThenReturn, go, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    h.list.push_back(thread);
    DWORD code = 0;
    // The thread cannot finish before go is set, so the exit code is STILL_ACTIVE whether or not
    // it has begun to run.
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 20));
    SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    // The exit code is final only once the thread handle is signalled, hence the wait before this
    // second read.
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(7u, code);
}

TEST(Threads, ExitCodesIdsAndPriorities)
{
    Handles h;
    DWORD ids[3] = {};
    HANDLE threads[3];
    // The threads start suspended, so all three still exist while ids and priorities are checked.
    // An id could be reused once its thread had ended.
    for (int i = 0; i < 3; ++i) {
        threads[i] = CreateThread(nullptr, 0, returnParameter, reinterpret_cast<LPVOID>(UINT_PTR(100 + i)),
                                  CREATE_SUSPENDED, &ids[i]);
        ASSERT_NE(nullptr, threads[i]);
        h.list.push_back(threads[i]);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(GetCurrentThreadId(), ids[0]);
    EXPECT_TRUE(SetThreadPriority(threads[1], THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(threads[1]));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, threads, FALSE, 20));   // suspended
    // ResumeThread returns the previous suspend count: 1 means the thread was suspended once and
    // may now run.
    for (HANDLE t : threads)
        EXPECT_EQ(1u, ResumeThread(t));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, threads, TRUE, INFINITE));
    for (int i = 0; i < 3; ++i) {
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(threads[i], &code));
        EXPECT_EQ(static_cast<DWORD>(100 + i), code);
    }
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(GetCurrentThread()));
    // Put back because later tests may run on this same thread.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

namespace {
// State shared between a test and its threads. The section must be initialised before any thread
// starts and deleted only after all have finished; the two event handles belong to the test's
// Handles.
struct Shared {
    CRITICAL_SECTION cs;
    HANDLE inside;
    HANDLE release;
    // Neither TRUE nor FALSE, so a thread that never stored its result is not mistaken for a
    // refused entry.
    LONG tryResult = -1;
    LONG counter = 0;
};

DWORD WINAPI holdSection(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    EnterCriticalSection(&s->cs);
    EnterCriticalSection(&s->cs);   // re-entrant for its owner
    // Signalled only after both entries, so whoever waits on inside knows the section is held two
    // levels deep.
    SetEvent(s->inside);
    WaitForSingleObject(s->release, INFINITE);
    LeaveCriticalSection(&s->cs);
    LeaveCriticalSection(&s->cs);
    return 0;
}

DWORD WINAPI tryFromOtherThread(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    // Must run on a thread other than the owner, since the owner's own attempt would succeed by
    // re-entry.
    BOOL got = TryEnterCriticalSection(&s->cs);
    if (got)
        LeaveCriticalSection(&s->cs);
    InterlockedExchange(&s->tryResult, got);
    return 0;
}

DWORD WINAPI countUnderSection(LPVOID p)
{
    auto* s = static_cast<Shared*>(p);
    for (int i = 0; i < 10000; ++i) {
        EnterCriticalSection(&s->cs);
        // A plain increment: only the section keeps two threads from reading the same value and
        // losing a count.
        ++s->counter;
        LeaveCriticalSection(&s->cs);
    }
    return 0;
}
} // namespace

TEST(CriticalSections, ReentrantForTheOwnerExclusiveForOthers)
{
    Handles h;
    Shared s;
    InitializeCriticalSection(&s.cs);
    s.inside = h.event(TRUE, FALSE);
    s.release = h.event(TRUE, FALSE);

    HANDLE owner = CreateThread(nullptr, 0, holdSection, &s, 0, nullptr);
    h.list.push_back(owner);
    // Without this wait, the attempt below could run before the owner had entered, and succeed.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s.inside, INFINITE));

    // Held twice by the other thread: this thread cannot enter ...
    EXPECT_FALSE(TryEnterCriticalSection(&s.cs));
    HANDLE other = CreateThread(nullptr, 0, tryFromOtherThread, &s, 0, nullptr);
    h.list.push_back(other);
    WaitForSingleObject(other, INFINITE);
    EXPECT_EQ(FALSE, s.tryResult);

    // ... until the owner has left both levels.
    SetEvent(s.release);
    // Waits for the thread to end, not just for the signal, because the owner leaves its two
    // levels some time after release is set.
    WaitForSingleObject(owner, INFINITE);
    ASSERT_TRUE(TryEnterCriticalSection(&s.cs));
    EXPECT_TRUE(TryEnterCriticalSection(&s.cs));
    // Both entries must be undone, or the counting threads below would block forever.
    LeaveCriticalSection(&s.cs);
    LeaveCriticalSection(&s.cs);

    HANDLE counters[4];
    for (HANDLE& c : counters) {
        c = CreateThread(nullptr, 0, countUnderSection, &s, 0, nullptr);
        h.list.push_back(c);
    }
    // All four threads must be done before the counter is read and the section deleted: 4 x 10000
    // = 40000.
    WaitForMultipleObjects(4, counters, TRUE, INFINITE);
    EXPECT_EQ(40000, s.counter);
    DeleteCriticalSection(&s.cs);
}

TEST(Mutexes, NamedMutexIsSharedAndOwnedPerThread)
{
    HANDLE first = CreateMutexW(nullptr, TRUE, WSTR("tessaril-platform-test-mutex"));
    ASSERT_NE(nullptr, first);
    // Creation reports success through the last error too, which tells a new mutex from an opened
    // one. This expects that nothing else holds the name.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    HANDLE second = CreateMutexW(nullptr, FALSE, WSTR("tessaril-platform-test-mutex"));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // Both handles refer to one mutex. It was created owned, so this wait raises the ownership
    // count to 2; two releases, through either handle, bring it to 0 and the third fails.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));   // the owner may take it again
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(ReleaseMutex(second));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
    CloseHandle(second);
    CloseHandle(first);
}

TEST(Semaphores, CountsAndMaximum)
{
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0));
    LONG previous = -1;
    // The count goes from 0 to its maximum of 2, and previous receives the 0.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(0, previous);
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));   // beyond the maximum
    EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), GetLastError());
    // The refused release must leave the count at 2: exactly two waits succeed and the third times
    // out.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0));
    CloseHandle(s);
}

namespace {
struct Bits {
    LONG flags = 0;
    LONG count = 0;
};

// Each round sets and clears bit 4, leaving flags as it found them, while count grows by one. A
// non-atomic update could lose counts or write back a stale bit 4.
DWORD WINAPI hammer(LPVOID p)
{
    auto* b = static_cast<Bits*>(p);
    for (int i = 0; i < 20000; ++i) {
        InterlockedIncrement(&b->count);
        InterlockedOr(&b->flags, 0x10);
        InterlockedAnd(&b->flags, ~0x10);
    }
    return 0;
}
} // namespace

TEST(Interlocked, ResultsAndAtomicity)
{
    LONG v = 5;
    // Increment and decrement return the new value; the exchange, add, compare and bitwise calls
    // below return the old one.
    EXPECT_EQ(6, InterlockedIncrement(&v));
    EXPECT_EQ(5, InterlockedDecrement(&v));
    EXPECT_EQ(5, InterlockedExchange(&v, 9));
    EXPECT_EQ(9, InterlockedExchangeAdd(&v, 3));
    EXPECT_EQ(12, InterlockedCompareExchange(&v, 1, 11));   // no match: unchanged
    EXPECT_EQ(12, v);
    EXPECT_EQ(12, InterlockedCompareExchange(&v, 1, 12));
    EXPECT_EQ(1, v);
    // 1 | 6 stores 7 and returns 1; then 7 & 2 stores 2 and returns 7.
    EXPECT_EQ(1, InterlockedOr(&v, 6));
    EXPECT_EQ(7, InterlockedAnd(&v, 2));
    EXPECT_EQ(2, v);
    int target = 0;
    PVOID p = nullptr;
    EXPECT_EQ(nullptr, InterlockedExchangePointer(&p, &target));
    EXPECT_EQ(&target, InterlockedCompareExchangePointer(&p, nullptr, &target));
    EXPECT_EQ(nullptr, p);

    Bits b;
    b.flags = 0x1;
    HANDLE threads[4];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, hammer, &b, 0, nullptr);
    // b lives on this stack frame and is read without interlocked calls below, so every thread
    // must have ended first.
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(80000, b.count);
    EXPECT_EQ(0x1, b.flags);   // the other threads' bit came and went; bit 0 untouched
}
