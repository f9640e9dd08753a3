// Events, mutexes, semaphores, waits and critical sections.
#include "internal.h"
#include "sim/clock_model.h"
#include "sim/hooks.h"
#include "sim/lockstep.h"
#include "sim/machine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace sim::detail {

// Never destroyed: detached simulated threads may still signal through them
// while the process runs its exit-time destructors.
std::mutex& waitLock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& waitChanged()
{
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}

} // namespace sim::detail

using namespace sim;
using namespace sim::detail;

namespace {

// The waits that block, by thread id (under waitLock), for the lockstep of
// sim/lockstep.h.
struct BlockedWait {
    const std::vector<std::shared_ptr<Waitable>>* objects = nullptr;
    bool all = false;
    // Machine time in microseconds; NoDeadline marks a wait without a time limit.
    uint64_t deadlineUs = NoDeadline;
};

// Holds at most one entry per thread id, since a thread is inside one wait at a time. An entry
// points into the waiting call's own vector, so it must be gone before that call returns.
std::map<DWORD, BlockedWait>& blockedWaits()
{
    static auto* waits = new std::map<DWORD, BlockedWait>;
    return *waits;
}

// Tells a lockstep waiter that a thread has started to block.
std::condition_variable& blockedChanged()
{
    // Kept apart from waitChanged, so a thread that starts to block wakes the lockstep waiters and
    // not the simulated waits.
    static auto* c = new std::condition_variable;
    return *c;
}

// A wait's entry in blockedWaits while it blocks; every change under waitLock.
class BlockedWaitEntry {
public:
    // Only prepares the entry. A wait that succeeds at its first look never calls enter() and so
    // never shows up as blocked.
    BlockedWaitEntry(DWORD tid, const std::vector<std::shared_ptr<Waitable>>& objects, bool all, uint64_t deadlineUs)
        : tid_(tid), wait_{&objects, all, deadlineUs}
    {
    }
    BlockedWaitEntry(const BlockedWaitEntry&) = delete;
    BlockedWaitEntry& operator=(const BlockedWaitEntry&) = delete;
    // The wait loop calls this before each sleep; only the first call registers and notifies,
    // later rounds return at once.
    void enter()
    {
        if (entered_)
            return;
        entered_ = true;
        blockedWaits()[tid_] = wait_;
        blockedChanged().notify_all();
    }
    // Does nothing if enter() never ran, so each exit of the wait loop can call it. No destructor
    // does this work: a new way out of the loop has to call leave() itself, still under waitLock.
    void leave()
    {
        if (entered_)
            blockedWaits().erase(tid_);
        entered_ = false;
    }

private:
    DWORD tid_;
    BlockedWait wait_;
    bool entered_ = false;
};

} // namespace

namespace {

// With `manual` false, acquire clears the signal, so one SetEvent lets one wait through. With
// `manual` true, the signal stays until ResetEvent.
struct EventObject : Waitable {
    bool manual = false;
    bool signalled = false;
    const char* kind() const override { return "event"; }
    bool ready(DWORD) const override { return signalled; }
    void acquire(DWORD) override
    {
        if (!manual)
            signalled = false;
    }
};

// Owner 0 means free, which works because thread ids start above zero. A mutex is ready for its
// own owner too, so the owner can take it again, and `count` is the number of releases still owed.
struct MutexObject : Waitable {
    DWORD owner = 0;
    DWORD count = 0;
    const char* kind() const override { return "mutex"; }
    bool ready(DWORD tid) const override { return owner == 0 || owner == tid; }
    void acquire(DWORD tid) override
    {
        owner = tid;
        ++count;
    }
};

// The count stays between 0 and `maximum`: the wait loop acquires only after ready() saw a count
// above 0, and ReleaseSemaphore refuses to go past the maximum.
struct SemaphoreObject : Waitable {
    LONG count = 0;
    LONG maximum = 0;
    const char* kind() const override { return "semaphore"; }
    bool ready(DWORD) const override { return count > 0; }
    void acquire(DWORD) override { --count; }
};

// Named objects: one namespace for events, mutexes and semaphores.
std::mutex& namesLock()
{
    static std::mutex m;
    return m;
}

// A name does not keep its object alive. Once the last strong reference is gone, the next create
// under that name finds an expired slot and builds a new object.
std::map<std::u16string, std::weak_ptr<KernelObject>>& names()
{
    static std::map<std::u16string, std::weak_ptr<KernelObject>> n;
    return n;
}

// A reset drops only the names: an object still held elsewhere lives on but can no longer be
// opened by name.
const bool registered = addResetHook([] {
    std::lock_guard<std::mutex> g(namesLock());
    names().clear();
});

// Creates or opens a named object; `make` builds a new one.
template <typename T, typename Make>
HANDLE createNamed(const std::u16string* name, Make make)
{
    // An empty name counts as no name, so the A and W functions can pass on a null name as an
    // empty string.
    if (name == nullptr || name->empty()) {
        SetLastError(ERROR_SUCCESS);
        return addHandle(make());
    }
    // Held from the lookup until the slot is filled, so of two threads creating the same name at
    // once, the second opens what the first made.
    std::lock_guard<std::mutex> g(namesLock());
    auto& slot = names()[*name];
    if (auto existing = slot.lock()) {
        // The three kinds share their names: while an event "a" exists, creating a mutex "a" fails
        // and leaves the event as it is.
        if (std::dynamic_pointer_cast<T>(existing) == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // `make` does not run here, so the state or counts asked for are ignored when the object
        // already exists.
        HANDLE h = addHandle(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto object = make();
    slot = object;
    SetLastError(ERROR_SUCCESS);
    return addHandle(object);
}

HANDLE createEvent(const std::u16string* name, BOOL manual, BOOL initial)
{
    return createNamed<EventObject>(name, [&] {
        auto e = std::make_shared<EventObject>();
        e->manual = manual != FALSE;
        e->signalled = initial != FALSE;
        return e;
    });
}

HANDLE createMutex(const std::u16string* name, BOOL initialOwner)
{
    // createNamed sets the last error on each path, and the test below uses it to tell a new mutex
    // from an opened one. No call that changes the last error may come in between.
    HANDLE h = createNamed<MutexObject>(name, [] { return std::make_shared<MutexObject>(); });
    // An existing mutex is opened, never taken.
    if (h != nullptr && initialOwner && GetLastError() != ERROR_ALREADY_EXISTS) {
        auto m = objectAs<MutexObject>(h);
        std::lock_guard<std::mutex> g(waitLock());
        m->acquire(currentThreadId());
    }
    return h;
}

HANDLE createSemaphore(const std::u16string* name, LONG initial, LONG maximum)
{
    // Checked before the name is looked up, so bad counts fail even if the semaphore exists.
    // Initial 3 with maximum 2 is refused; initial 0 with maximum 2 is accepted and starts with
    // nothing to take.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createNamed<SemaphoreObject>(name, [&] {
        auto s = std::make_shared<SemaphoreObject>();
        s->count = initial;
        s->maximum = maximum;
        return s;
    });
}

std::u16string nameOf(LPCSTR name)
{
    return name == nullptr ? std::u16string() : fromAnsi(name);
}

std::u16string nameOf(LPCWSTR name)
{
    return name == nullptr ? std::u16string() : std::u16string(name);
}

template <typename T, typename Change>
BOOL changeObject(HANDLE h, Change change)
{
    // The handle is resolved before waitLock is taken, and `change` then runs under it, so no wait
    // sees a half-made change. `change` sets the last error itself when it refuses.
    auto object = objectAs<T>(h);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL ok;
    {
        std::lock_guard<std::mutex> g(waitLock());
        ok = change(*object);
    }
    // All objects share one condition, so each waiter wakes, looks at its own objects again and
    // goes back to sleep if they are not ready.
    waitChanged().notify_all();
    return ok;
}

} // namespace

HANDLE sim::detail::createSystemEvent(BOOL manualReset, BOOL initialState)
{
    // Goes round recordCall and takeFailure, so a failure injected into CreateEventA or
    // CreateEventW does not hit events made here.
    return createEvent(nullptr, manualReset, initialState);
}

namespace {
// Logs an event's creation; true (and the last error set) when a fault was
// injected into it.
bool eventCreationFails(const char* function)
{
    recordCall(function);
    uint32_t injected = 0;
    if (!takeFailure(function, &injected))
        return false;
    SetLastError(injected);
    return true;
}
} // namespace

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (eventCreationFails("CreateEventA"))
        return nullptr;
    auto name = nameOf(lpName);
    return createEvent(&name, bManualReset, bInitialState);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    if (eventCreationFails("CreateEventW"))
        return nullptr;
    auto name = nameOf(lpName);
    return createEvent(&name, bManualReset, bInitialState);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    // Signals are not counted: two SetEvent calls before a wait still let only one wait through an
    // auto-reset event.
    return changeObject<EventObject>(hEvent, [](EventObject& e) {
        e.signalled = true;
        return TRUE;
    });
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    return changeObject<EventObject>(hEvent, [](EventObject& e) {
        e.signalled = false;
        return TRUE;
    });
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName)
{
    auto name = nameOf(lpName);
    return createMutex(&name, bInitialOwner);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName)
{
    auto name = nameOf(lpName);
    return createMutex(&name, bInitialOwner);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    DWORD tid = currentThreadId();
    return changeObject<MutexObject>(hMutex, [tid](MutexObject& m) {
        if (m.owner != tid || m.count == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        // Only the last release frees the mutex: taken twice, the count goes from 2 to 1 and the
        // owner stays, then from 1 to 0 and the owner is cleared.
        if (--m.count == 0)
            m.owner = 0;
        return TRUE;
    });
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName)
{
    auto name = nameOf(lpName);
    return createSemaphore(&name, lInitialCount, lMaximumCount);
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName)
{
    auto name = nameOf(lpName);
    return createSemaphore(&name, lInitialCount, lMaximumCount);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
    return changeObject<SemaphoreObject>(hSemaphore, [&](SemaphoreObject& s) {
        if (lReleaseCount <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Compared by subtraction, because count plus lReleaseCount could overflow a LONG. With
        // maximum 5 and count 3, releasing 2 is accepted; releasing 3 is refused and the count
        // stays 3.
        if (lReleaseCount > s.maximum - s.count) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (lpPreviousCount != nullptr)
            *lpPreviousCount = s.count;
        s.count += lReleaseCount;
        return TRUE;
    });
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    // Has to come before waitLock is taken: parkIfTerminated locks the same non-recursive mutex,
    // and it does not return for a terminated thread.
    parkIfTerminated();
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Strong references, so no object can be destroyed while the loop still looks at it.
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(nCount);
    for (DWORD i = 0; i < nCount; ++i) {
        auto object = std::dynamic_pointer_cast<Waitable>(objectOf(lpHandles[i]));
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Compares objects, not handles, so two handles to one object are caught too. A semaphore
        // with count 1 would pass the ready test at both places, and two acquires would take it to
        // -1.
        if (bWaitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    const DWORD tid = currentThreadId();
    // Fixed once, so wake-ups for other objects do not lengthen the wait. The 64-bit factor
    // matters: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    const uint64_t deadline = dwMilliseconds == INFINITE ? sim::detail::NoDeadline
                                                         : sim::detail::nowUs() + dwMilliseconds * 1000ull;
    std::unique_lock<std::mutex> lk(waitLock());
    BlockedWaitEntry blocked(tid, objects, bWaitAll != FALSE, deadline);
    bool timedOut = false;
    for (;;) {
        if (bWaitAll) {
            // Nothing is taken until all objects are ready in the same look, so a wait for all
            // never holds some of them while it waits for the rest.
            bool all = std::all_of(objects.begin(), objects.end(), [tid](auto& o) { return o->ready(tid); });
            if (all) {
                for (auto& o : objects)
                    o->acquire(tid);
                break;
            }
        } else {
            // The lowest ready index wins and only that object is taken: with objects 1 and 2
            // ready, the result is WAIT_OBJECT_0 + 1 and object 2 is left as it was.
            for (DWORD i = 0; i < nCount; ++i)
                if (objects[i]->ready(tid)) {
                    objects[i]->acquire(tid);
                    blocked.leave();
                    lk.unlock();
                    waitChanged().notify_all();
                    return WAIT_OBJECT_0 + i;
                }
        }
        // With a zero timeout the loop looks once and leaves without ever being registered as
        // blocked.
        if (dwMilliseconds == 0 || timedOut) {
            blocked.leave();
            return WAIT_TIMEOUT;
        }
        blocked.enter();
        // The objects are looked at once more after the time is up: a signal
        // that came with it still counts.
        timedOut = sim::detail::waitForChange(lk, deadline);
    }
    blocked.leave();
    lk.unlock();
    waitChanged().notify_all();
    return WAIT_OBJECT_0;
}

// Lockstep ------------------------------------------------------------------

namespace {

// Whether the blocked wait would end now (under waitLock).
bool waitWouldEnd(DWORD tid, const BlockedWait& w, uint64_t now)
{
    // A registered wait may be about to end: its object was signalled or its deadline reached, but
    // its thread has not run since. Counting it as blocked would let the clock move on too early.
    if (w.deadlineUs != NoDeadline && now >= w.deadlineUs)
        return true;
    // Asks the same question as the two branches in WaitForMultipleObjects, without acquiring; the
    // two places have to stay in step.
    if (w.all)
        return std::all_of(w.objects->begin(), w.objects->end(), [tid](auto& o) { return o->ready(tid); });
    return std::any_of(w.objects->begin(), w.objects->end(), [tid](auto& o) { return o->ready(tid); });
}

// Whether the thread with this id waits in a wait that would not end now
// (under waitLock).
bool idBlockedLocked(DWORD id, uint64_t now)
{
    auto it = blockedWaits().find(id);
    return it != blockedWaits().end() && !waitWouldEnd(id, it->second, now);
}

// Under waitLock; the thread's object was looked up before (the handle
// table has its own lock).
bool threadBlockedLocked(const std::shared_ptr<KernelObject>& thread, uint64_t now)
{
    DWORD id = 0;
    bool done = false;
    // An ended thread, or an object that is no thread, counts as blocked, since there is nothing
    // left to wait for.
    if (!threadIdentity(thread, &id, &done) || done)
        return true;
    return idBlockedLocked(id, now);
}

// Every thread made by CreateThread but the caller blocked (under waitLock).
bool everyThreadBlockedLocked(DWORD self, uint64_t now)
{
    // Starts true, so with no other live thread the answer is true. Suspended threads are passed
    // over, as they cannot run before ResumeThread.
    bool all = true;
    forEachLiveThread([&](DWORD id, bool suspended) {
        if (all && id != self && !suspended)
            all = idBlockedLocked(id, now);
    });
    return all;
}

// Waits in real time, up to `realTimeoutMs`, until `blocked` (called under
// waitLock with the machine time) holds.
template <typename Blocked>
bool waitUntilBlocked(uint32_t realTimeoutMs, Blocked blocked)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    std::unique_lock<std::mutex> lk(waitLock());
    for (;;) {
        // Tested before the time limit, so even a timeout of 0 gets one look.
        if (blocked(nowUs()))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // A thread that starts to wait says so; a thread that ends, or an
        // object another thread takes, is seen at the next look.
        blockedChanged().wait_for(lk, std::chrono::microseconds(200));
    }
}

} // namespace

namespace sim {

bool threadBlocked(HANDLE thread)
{
    auto object = objectOf(thread);
    std::lock_guard<std::mutex> g(waitLock());
    return threadBlockedLocked(object, nowUs());
}

bool waitUntilThreadsBlocked(const HANDLE* threads, size_t count, uint32_t realTimeoutMs)
{
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (size_t i = 0; i < count; ++i)
        objects.push_back(objectOf(threads[i]));
    return waitUntilBlocked(realTimeoutMs, [&](uint64_t now) {
        for (auto& object : objects)
            if (!threadBlockedLocked(object, now))
                return false;
        return true;
    });
}

bool everyThreadBlocked()
{
    // The caller is running and has no entry in blockedWaits, so without leaving it out the answer
    // could not be true for a thread made by CreateThread.
    const DWORD self = currentThreadId();
    std::lock_guard<std::mutex> g(waitLock());
    return everyThreadBlockedLocked(self, nowUs());
}

bool waitUntilEveryThreadBlocked(uint32_t realTimeoutMs)
{
    const DWORD self = currentThreadId();
    return waitUntilBlocked(realTimeoutMs, [&](uint64_t now) { return everyThreadBlockedLocked(self, now); });
}

uint64_t nextDueMicroseconds()
{
    // Starts from the next event and lowers it to the earliest deadline: an event at 8000 and
    // deadlines 5000 and 9000 give 5000. Waits without a deadline do not count.
    uint64_t due = nextEventMicroseconds();
    std::lock_guard<std::mutex> g(waitLock());
    for (auto& w : blockedWaits())
        if (w.second.deadlineUs != NoDeadline && w.second.deadlineUs < due)
            due = w.second.deadlineUs;
    return due == NoDeadline ? NothingDue : due;
}

bool stepToNextDue(uint64_t limitUs, uint32_t realTimeoutMs)
{
    // The clock moves only after the other threads have come to rest. False means the real time
    // ran out, with the clock not advanced here.
    if (!waitUntilEveryThreadBlocked(realTimeoutMs))
        return false;
    const uint64_t now = clockMicroseconds();
    const uint64_t next = nextDueMicroseconds();
    // Caps the step at the limit: from 1000, with the next due at 5000, a limit of 3000 advances
    // by 2000 and a limit of 9000 by 4000. A limit already reached leaves the clock alone and
    // still returns true.
    const uint64_t target = std::min(next, limitUs);
    if (next <= now)
        advanceClockMicroseconds(0);   // runs the device events due now
    else if (target > now)
        advanceClockMicroseconds(target - now);
    return true;
}

} // namespace sim

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// Critical sections --------------------------------------------------------

namespace {
std::recursive_mutex* lockOf(LPCRITICAL_SECTION cs)
{
    return static_cast<std::recursive_mutex*>(cs->DebugInfo);
}
} // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // DebugInfo carries the lock that does all the work; the section owns it until
    // DeleteCriticalSection. Being recursive, it lets the owner enter again.
    lpCriticalSection->DebugInfo = new std::recursive_mutex;
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->LockSemaphore = nullptr;
    lpCriticalSection->SpinCount = 0;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    InitializeCriticalSection(lpCriticalSection);
    // Set after the call above, which zeroes it. The value is only stored; entering does not spin
    // by it.
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    lockOf(lpCriticalSection)->lock();
    // Written only while the lock is held, so these fields need no other protection.
    ++lpCriticalSection->RecursionCount;
    lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(currentThreadId()));
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (!lockOf(lpCriticalSection)->try_lock())
        return FALSE;
    ++lpCriticalSection->RecursionCount;
    lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(currentThreadId()));
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Comes before the unlock, after which another thread may already be writing these fields.
    // After two enters, the first leave keeps OwningThread and the second clears it.
    if (--lpCriticalSection->RecursionCount == 0)
        lpCriticalSection->OwningThread = nullptr;
    lockOf(lpCriticalSection)->unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Each thread must have left by now, as destroying a held mutex is undefined.
    delete lockOf(lpCriticalSection);
    lpCriticalSection->DebugInfo = nullptr;
}
