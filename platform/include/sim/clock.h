// The simulated machine's one clock. It drives GetTickCount, timeGetTime,
// GetTickCount64, QueryPerformanceCounter, Sleep, the time-outs of every
// wait, and the simulated devices (packets complete, WaveRT positions move
// on it).
//
// Three ways to run it:
// - real time (the default after reset): it follows the host's steady clock;
// - scaled: it runs `factor` times as fast as the host's clock, so a long
//   test takes a fraction of its machine time (a wait of T ms takes T/factor);
// - manual: it stands still until a test moves it with advanceClock, which
//   runs the devices' events in time order before it returns. In this mode
//   Sleep(n) moves the clock by n ms itself (the sleeping thread spends the
//   time; two threads sleeping at once end at the same time) and Sleep(0)
//   costs ManualYieldMicroseconds; a wait with a time-out returns on a
//   signal, or once the clock (moved by any thread) reaches its end.
#pragma once

#include <cstdint>

namespace sim {

enum class ClockMode { RealTime, Scaled, Manual };

void setClockRealTime();
void setClockScale(double factor);   // factor > 0; 1.0 is real time
void setClockManual();
ClockMode clockMode();
double clockScale();                 // 1.0 unless scaled

// Manual mode only (elsewhere nothing happens): moves the clock forward and
// runs every device event that falls due, in time order.
void advanceClock(uint32_t milliseconds);
void advanceClockMicroseconds(uint64_t microseconds);

// Machine time in microseconds; it only moves forward (also over reset).
uint64_t clockMicroseconds();

constexpr uint64_t ManualYieldMicroseconds = 100;

} // namespace sim
