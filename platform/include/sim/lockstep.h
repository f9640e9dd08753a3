// Lockstep with the simulated machine's threads in manual clock mode
// (sim/clock.h): a test that moves the clock by hand first lets the threads
// it drives finish what is due, then moves the clock only to the next moment
// at which something happens. Nothing then depends on how fast the host
// machine runs the threads: a run on a slow machine, under a sanitizer, sees
// the same simulated times as on a fast one.
//
//   sim::waitUntilThreadsBlocked(threads, n, 10000);   // everyone waits
//   uint64_t next = sim::nextDueMicroseconds();        // device event or time-out
//   sim::advanceClockMicroseconds(next - sim::clockMicroseconds());
//
// or, for every thread the process made with CreateThread (a driver's
// threads, however many it starts, and a host's that are made the same way):
//
//   while (!done())
//       if (!sim::stepToNextDue(limitUs, 10000))
//           fail("a thread neither waits nor ends: a hang or a busy loop");
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace sim {

// Whether a thread made by CreateThread has ended, or is blocked in a wait
// (WaitForSingleObject, WaitForMultipleObjects) that nothing would end now:
// no awaited object is ready and its time-out has not come. A thread that
// runs, sleeps (which moves a manual clock itself) or is about to return
// from a wait is not blocked. An invalid handle counts as ended.
bool threadBlocked(HANDLE thread);

// Waits in real time, up to `realTimeoutMs`, until every one of `count`
// threads is blocked as above. False when the time ran out first.
bool waitUntilThreadsBlocked(const HANDLE* threads, size_t count, uint32_t realTimeoutMs);

// The machine time (us) of the next thing due: the earliest pending device
// event, or the earliest end of a blocked wait's time-out. NothingDue when
// there is neither.
constexpr uint64_t NothingDue = ~uint64_t(0);
uint64_t nextDueMicroseconds();

// Whether every thread made by CreateThread that has not ended, other than
// the calling one, is blocked as above. A thread made suspended counts as
// blocked until it is resumed.
bool everyThreadBlocked();

// Waits in real time, up to `realTimeoutMs`, until everyThreadBlocked()
// holds; a thread made meanwhile is waited for too. False when the time ran
// out first.
bool waitUntilEveryThreadBlocked(uint32_t realTimeoutMs);

// One step of the lockstep: once every thread is blocked
// (waitUntilEveryThreadBlocked), moves the clock to the next moment
// something is due (nextDueMicroseconds), but not beyond `limitUs` of
// machine time, running the device events on the way; a device event due
// now runs without moving the clock. False, the clock unmoved, when the
// threads did not all block within `realTimeoutMs`.
bool stepToNextDue(uint64_t limitUs, uint32_t realTimeoutMs);

} // namespace sim
