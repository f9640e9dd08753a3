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

} // namespace sim
