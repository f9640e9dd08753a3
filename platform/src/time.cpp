// The simulated machine's clocks: GetTickCount/timeGetTime (one 32-bit
// millisecond clock with a settable start), QueryPerformanceCounter.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"

#include <chrono>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;

// A start value far from the wrap, like a machine up for about three hours.
constexpr uint64_t kDefaultBase = 10'000'000;

// The clock reads as base plus the time since origin, so the two are set together under the lock.
// periods counts the open timeBeginPeriod calls for each value.
struct TimeState {
    std::mutex lock;
    Clock::time_point origin = Clock::now();
    uint64_t base = kDefaultBase;
    std::map<UINT, int> periods;
};

TimeState& timeState()
{
    // Built on first use, so the hook registration below and other static initializers can't meet
    // it unconstructed.
    static TimeState t;
    return t;
}

uint64_t nowMs()
{
    std::lock_guard<std::mutex> g(timeState().lock);
    // Reading the clock under the lock keeps it from falling before an origin that another thread
    // has just set, which would make elapsed negative.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - timeState().origin);
    return timeState().base + static_cast<uint64_t>(elapsed.count());
}

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(timeState().lock);
    timeState().origin = Clock::now();
    timeState().base = kDefaultBase;
    timeState().periods.clear();
});

} // namespace

namespace sim {

void setTimeBase(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> g(timeState().lock);
    timeState().origin = Clock::now();
    timeState().base = milliseconds;
}

} // namespace sim

DWORD WINAPI GetTickCount()
{
    // The cast keeps the low 32 bits: with a base of 0xFFFFFFF0, 32 ms later this gives 0x10 while
    // GetTickCount64 gives 0x100000010.
    return static_cast<DWORD>(nowMs());
}

ULONGLONG WINAPI GetTickCount64()
{
    return nowMs();
}

DWORD WINAPI timeGetTime()
{
    return static_cast<DWORD>(nowMs());
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod)
{
    // Recorded before the range check, so refused calls are logged too.
    sim::recordCall("timeBeginPeriod", std::to_string(uPeriod));
    if (uPeriod < 1 || uPeriod > 1000000)
        return TIMERR_NOCANDO;
    std::lock_guard<std::mutex> g(timeState().lock);
    ++timeState().periods[uPeriod];
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod)
{
    sim::recordCall("timeEndPeriod", std::to_string(uPeriod));
    std::lock_guard<std::mutex> g(timeState().lock);
    auto it = timeState().periods.find(uPeriod);
    if (it == timeState().periods.end())
        return TIMERR_NOCANDO;
    // The entry goes with its last count, so one timeEndPeriod too many finds nothing and gets
    // TIMERR_NOCANDO.
    if (--it->second == 0)
        timeState().periods.erase(it);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc)
{
    if (ptc == nullptr || cbtc < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    ptc->wPeriodMin = 1;
    ptc->wPeriodMax = 1000000;
    return TIMERR_NOERROR;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    lpFrequency->QuadPart = 10'000'000;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    // Read straight from the steady clock, so setTimeBase and the reset hook don't move it. At 10
    // MHz a tick is 100 ns: 1,000,000 ns become 10,000 ticks, or 1 ms.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    lpPerformanceCount->QuadPart = ns / 100;
    return TRUE;
}
