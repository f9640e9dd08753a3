// WinMM multimedia time for the stand-in. timeGetTime is the 32-bit
// millisecond clock shared with GetTickCount; it wraps after 49.7 days and
// its start value is set by the simulated machine (sim::setTimeBase).
#pragma once
#include "platform/standin/winmm_base.h"


#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;

DWORD WINAPI timeGetTime();
// Periods of 1..1000000 ms are accepted; each timeBeginPeriod needs a
// matching timeEndPeriod with the same period (TIMERR_NOCANDO otherwise).
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
