// The simulated machine's clocks as Windows shows them: GetTickCount and
// timeGetTime (one 32-bit millisecond clock with a settable start),
// GetTickCount64 and QueryPerformanceCounter, all on the machine clock
// (sim/clock.h); the multimedia timer period.
#include "internal.h"
#include "sim/clock_model.h"
#include "sim/hooks.h"
#include "sim/machine.h"

#include <map>

namespace {

// Presents the machine clock through the Windows timing calls and keeps count of the timer periods
// programs have requested. The tick calls read one millisecond value, so they agree with each
// other, while the performance counter uses the microsecond clock. Period requests are only
// counted, under the state's lock, and change no clock; a machine reset clears them.
struct TimeState {
    std::mutex lock;
    std::map<UINT, int> periods;
};

TimeState& timeState()
{
    static TimeState t;
    return t;
}

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(timeState().lock);
    timeState().periods.clear();
});

} // namespace

DWORD WINAPI GetTickCount()
{
    // The cast keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(sim::detail::tickCountMs());
}

ULONGLONG WINAPI GetTickCount64()
{
    return sim::detail::tickCountMs();
}

DWORD WINAPI timeGetTime()
{
    return static_cast<DWORD>(sim::detail::tickCountMs());
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod)
{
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
    // Requests nest: two begins of 5 need two ends of 5. Erasing at zero makes a third end fail
    // with TIMERR_NOCANDO.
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
    // Must match the 10 ticks per microsecond in QueryPerformanceCounter.
    lpFrequency->QuadPart = 10'000'000;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    // 10 MHz, on the machine clock.
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(sim::detail::nowUs() * 10 + 1'000'000'000);
    return TRUE;
}
