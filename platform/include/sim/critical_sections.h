// Critical sections of the stand-in as tests see them.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

namespace sim {

// The number of threads that wait in EnterCriticalSection for `section`
// while another thread holds it.
int criticalSectionWaiters(const CRITICAL_SECTION* section);

// Waits in real time, up to `realTimeoutMs`, until at least `count` threads
// wait for `section`. False when the time ran out first.
bool waitForCriticalSectionWaiters(const CRITICAL_SECTION* section, int count, uint32_t realTimeoutMs);

} // namespace sim
