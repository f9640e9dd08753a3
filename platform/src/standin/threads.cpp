// Threads, thread ids, priorities, last error, Sleep.
#include "internal.h"
#include "sim/clock_model.h"
#include "sim/machine.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace sim;
using namespace sim::detail;

namespace {

// The handle is signalled by `done`, not by the end of the real thread. It is never set back, so
// later waits on the thread succeed too.
struct ThreadObject : Waitable {
    DWORD id = 0;
    bool done = false;       // under waitLock
    bool suspended = false;  // under waitLock
    bool terminated = false; // under waitLock: ended by TerminateThread
    bool stopped = false;    // under waitLock: terminated, and parked or returned since
    DWORD exitCode = STILL_ACTIVE;
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    const char* kind() const override { return "thread"; }
    bool ready(DWORD) const override { return done; }
};

// A thread ended by TerminateThread leaves this count at once and is tracked in terminatedRunning
// until it really stops.
std::atomic<size_t> runningThreads{0};
// Threads ended by TerminateThread that still run code of their own (under
// waitLock): neither parked at a wait or sleep nor returned yet.
size_t terminatedRunning = 0;

// Under waitLock: a terminated thread runs none of its own code any more.
void markStopped(ThreadObject& t)
{
    // The `stopped` flag lets this be called more than once per thread, at a park and at a return,
    // while the count drops only once.
    if (t.terminated && !t.stopped) {
        t.stopped = true;
        --terminatedRunning;
    }
}

// The threads made by CreateThread that have not ended, by id (under
// waitLock), for the lockstep's "every thread".
std::map<DWORD, std::shared_ptr<ThreadObject>>& liveThreads()
{
    static auto* threads = new std::map<DWORD, std::shared_ptr<ThreadObject>>;
    return *threads;
}

DWORD newThreadId()
{
    // Ids run 0x104, 0x108, 0x10C and so on. Zero stands for "no id yet" in tlsThreadId and for
    // "no owner" in a mutex.
    static std::atomic<DWORD> next{0x104};
    return next.fetch_add(4);
}

thread_local DWORD tlsThreadId = 0;
thread_local std::shared_ptr<ThreadObject> tlsThread;
thread_local DWORD tlsLastError = 0;

std::shared_ptr<ThreadObject> self()
{
    // A thread that CreateThread did not start gets its object on first use. It enters neither
    // liveThreads nor runningThreads, so the lockstep and the count pass over it.
    if (tlsThread == nullptr) {
        tlsThread = std::make_shared<ThreadObject>();
        tlsThread->id = currentThreadId();
    }
    return tlsThread;
}

void finish(ThreadObject& t, DWORD code)
{
    {
        std::lock_guard<std::mutex> g(waitLock());
        // The first end wins: a thread terminated with code 7 whose routine later returns 0 keeps
        // exit code 7.
        if (t.done)
            return;   // terminated before
        t.done = true;
        t.exitCode = code;
        liveThreads().erase(t.id);
    }
    waitChanged().notify_all();
}

std::shared_ptr<ThreadObject> threadOf(HANDLE h)
{
    auto t = objectAs<ThreadObject>(h);
    if (t == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return t;
}

} // namespace

namespace sim::detail {

DWORD currentThreadId()
{
    if (tlsThreadId == 0)
        tlsThreadId = newThreadId();
    return tlsThreadId;
}

std::shared_ptr<KernelObject> currentThreadObject()
{
    return self();
}

void parkIfTerminated()
{
    // Without an object of its own, the thread cannot have been terminated through a handle.
    if (tlsThread == nullptr)
        return;
    std::unique_lock<std::mutex> lk(waitLock());
    if (!tlsThread->terminated)
        return;
    // Counted and announced before parking, so that waitUntilTerminatedThreadsStopped sees the
    // thread as stopped.
    markStopped(*tlsThread);
    waitChanged().notify_all();
    // Each notification wakes the thread only to wait again. Waiting gives up waitLock, so a
    // parked thread holds up nobody, and its stack is never unwound.
    for (;;)
        waitChanged().wait(lk);
}

bool threadIdentity(const std::shared_ptr<KernelObject>& thread, DWORD* id, bool* done)
{
    // The caller holds waitLock, which guards `done`. On false, neither output is written.
    auto t = std::dynamic_pointer_cast<ThreadObject>(thread);
    if (t == nullptr)
        return false;
    *id = t->id;
    *done = t->done;
    return true;
}

void forEachLiveThread(const std::function<void(DWORD id, bool suspended)>& visit)
{
    // Runs under the caller's waitLock, so `visit` must not lock it again, nor add or remove
    // threads while the map is walked.
    for (auto& entry : liveThreads())
        visit(entry.first, entry.second->suspended);
}

namespace {
std::mutex& exitHooksLock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<std::function<void(DWORD)>>& exitHooks()
{
    static auto* hooks = new std::vector<std::function<void(DWORD)>>;
    return *hooks;
}
} // namespace

void addThreadExitHook(std::function<void(DWORD)> hook)
{
    std::lock_guard<std::mutex> g(exitHooksLock());
    exitHooks().push_back(std::move(hook));
}

void runThreadExitHooks(DWORD threadId)
{
    std::vector<std::function<void(DWORD)>> hooks;
    {
        std::lock_guard<std::mutex> g(exitHooksLock());
        // Copied so that the hooks run without the lock: a hook may register another one, which
        // first runs at the next call.
        hooks = exitHooks();
    }
    for (auto& hook : hooks)
        hook(threadId);
}

} // namespace sim::detail

namespace sim {
size_t runningThreadCount() { return runningThreads.load(); }

size_t terminatedThreadsStillRunning()
{
    std::lock_guard<std::mutex> g(waitLock());
    return terminatedRunning;
}

bool waitUntilTerminatedThreadsStopped(uint32_t realTimeoutMs)
{
    std::unique_lock<std::mutex> lk(waitLock());
    // Gives the value of the condition, so false means some thread was still running when the time
    // was up.
    return waitChanged().wait_for(lk, std::chrono::milliseconds(realTimeoutMs),
                                  [] { return terminatedRunning == 0; });
}
} // namespace sim

DWORD WINAPI GetLastError()
{
    return tlsLastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    tlsLastError = dwErrCode;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    // Logged before anything can fail, so refused and injected calls are recorded too.
    recordCall("CreateThread");
    uint32_t injected = 0;
    if (takeFailure("CreateThread", &injected)) {
        SetLastError(injected);
        return nullptr;
    }
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto t = std::make_shared<ThreadObject>();
    t->id = newThreadId();
    t->suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
    // Counted and listed before the real thread starts, so the lockstep cannot overlook a thread
    // that has not reached its first wait, and a quick end cannot lower a count not yet raised.
    ++runningThreads;
    {
        std::lock_guard<std::mutex> g(waitLock());
        liveThreads()[t->id] = t;
    }
    try {
        // Captures the shared pointer by value, so the object outlives a handle closed while the
        // thread runs.
        std::thread([t, lpStartAddress, lpParameter] {
            tlsThreadId = t->id;
            tlsThread = t;
            {
                std::unique_lock<std::mutex> lk(waitLock());
                // A thread not created suspended passes at once. A suspended one is woken by
                // ResumeThread, or by TerminateThread, whose finish() sets `done`.
                waitChanged().wait(lk, [&] { return !t->suspended || t->done; });
                if (t->done) {   // terminated while suspended (counted down there): never runs
                    markStopped(*t);
                    lk.unlock();
                    waitChanged().notify_all();
                    tlsThread.reset();
                    return;
                }
            }
            DWORD code = lpStartAddress(lpParameter);
            // Runs on the ending thread before finish() signals the handle, so whoever waits for a
            // normal end finds the hooks already run.
            runThreadExitHooks(t->id);
            bool terminated;
            {
                std::lock_guard<std::mutex> g(waitLock());
                terminated = t->terminated;
                markStopped(*t);
            }
            if (terminated)
                waitChanged().notify_all();
            if (!terminated)
                --runningThreads;   // before the handle is signalled: a waiter sees the count down
            finish(*t, code);
            tlsThread.reset();
        }).detach();
    } catch (const std::exception&) {
        // std::thread throws when no thread can be started; the routine never ran, so the count
        // and the list entry are undone here.
        --runningThreads;
        {
            std::lock_guard<std::mutex> g(waitLock());
            liveThreads().erase(t->id);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr)
        *lpThreadId = t->id;
    return addHandle(t);
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
    auto t = threadOf(hThread);
    if (t == nullptr)
        return static_cast<DWORD>(-1);
    DWORD previous;
    {
        std::lock_guard<std::mutex> g(waitLock());
        // A flag, not a nested count: the first resume of a suspended thread returns 1, the next
        // one 0.
        previous = t->suspended ? 1 : 0;
        t->suspended = false;
    }
    waitChanged().notify_all();
    return previous;
}

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    auto t = threadOf(hThread);
    if (t == nullptr)
        return FALSE;
    recordCall("TerminateThread", "code=" + std::to_string(dwExitCode));
    bool ends;
    {
        std::lock_guard<std::mutex> g(waitLock());
        // A thread that has ended or was terminated before is not counted again; the call still
        // returns TRUE and finish() changes nothing.
        ends = !t->done && !t->terminated;
        if (ends) {
            t->terminated = true;
            ++terminatedRunning;
        }
    }
    // A simulated thread cannot be stopped where it stands: it counts as
    // ended from here on, and stops for good at its next wait or sleep
    // (parkIfTerminated), so that it touches nothing its owner frees next.
    if (ends)
        --runningThreads;
    // Signals the handle now, even while the thread still runs its own code.
    finish(*t, dwExitCode);
    return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    auto t = threadOf(hThread);
    if (t == nullptr)
        return FALSE;
    // finish() writes `done` and the exit code under this lock, so the two are read as a pair.
    std::lock_guard<std::mutex> g(waitLock());
    *lpExitCode = t->done ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId()
{
    return currentThreadId();
}

DWORD WINAPI GetThreadId(HANDLE Thread)
{
    auto t = threadOf(Thread);
    return t == nullptr ? 0 : t->id;
}

HANDLE WINAPI GetCurrentThread()
{
    // A fixed pseudo handle that stands for whichever thread uses it; it does not come from
    // addHandle.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

HANDLE WINAPI GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

DWORD WINAPI GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    auto t = threadOf(hThread);
    if (t == nullptr)
        return FALSE;
    // Accepts the range from lowest to highest and the two values outside it, idle and time
    // critical; anything else is refused before it is logged or stored.
    bool valid = (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
                 nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL;
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    recordCall("SetThreadPriority", "thread=" + std::to_string(t->id) + " priority=" + std::to_string(nPriority));
    // Kept for GetThreadPriority to read back; nothing here passes it to the host's scheduler.
    t->priority = nPriority;
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread)
{
    auto t = threadOf(hThread);
    return t == nullptr ? THREAD_PRIORITY_ERROR_RETURN : t->priority.load();
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    // A terminated thread stops here for good instead of starting another sleep.
    parkIfTerminated();
    sim::detail::sleepFor(dwMilliseconds);
}
