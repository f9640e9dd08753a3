// The machine clock as the stand-in's time and wait functions and the
// simulated devices use it (internal to the platform library).
#pragma once

#include "sim/clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sim::detail {

constexpr uint64_t NoDeadline = ~uint64_t(0);

uint64_t nowUs();
// GetTickCount's value: the machine time in ms from the start sim::setTimeBase set.
uint64_t tickCountMs();

// With `lk` holding waitLock(): waits on waitChanged() until it is notified
// or the machine clock reaches `deadlineUs`. Returns true once the deadline
// has passed. Callers loop, checking their condition first, as with any
// condition variable.
bool waitForChange(std::unique_lock<std::mutex>& lk, uint64_t deadlineUs);

// Sleep: real or scaled time passes, or in manual mode the clock is moved.
void sleepFor(uint32_t milliseconds);

// Device events: `action` runs once the machine clock reaches `atUs`, on the
// clock's own thread (real time, scaled) or inside advanceClock (manual),
// never under a lock the scheduler holds. Returns an id for cancelEvent.
uint64_t scheduleEvent(uint64_t atUs, std::function<void()> action);
void cancelEvent(uint64_t id);
// The time of the earliest pending device event, NoDeadline when none.
uint64_t nextEventMicroseconds();

// Manual mode: `hook` runs each time the clock has moved, with the new time,
// before any waiting thread sees that time and before the events due then
// run (never under a lock the clock holds). Devices that move data as time
// passes bring it up to the moment here.
void addClockMoveHook(std::function<void(uint64_t nowUs)> hook);

} // namespace sim::detail
