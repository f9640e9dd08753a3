// Real-time services of the streaming engine: the MMCSS "Pro Audio" binding
// (AVRT and DWMAPI looked up at run time, both optional), the heartbeat
// thread that stamps the time every 200 ms, and the Windows version as the
// driver sees it.
#pragma once

#include "platform/winapi.h"

#include <cstdint>

namespace lumbrel {

void LoadMmcss();
void FreeMmcss();
bool MmcssLoaded();                // AVRT with its three functions
void EnterProAudioPriority();      // on the stream thread at its start
void DisableDwmMmcss();
void LeaveProAudioPriority();      // on the stream thread at its end
extern HANDLE MmcssTask;

// Heartbeat: only while GlobalFlagHeartbeat is set.
void StartHeartbeat();
void StopHeartbeat();
DWORD WINAPI HeartbeatThreadMain(LPVOID parameter);
extern volatile uint32_t HeartbeatTime;   // ms of timeGetTime, last stamp
// True while a heartbeat thread runs and stamps; the stream's stall test
// relies on it and must not be applied otherwise.
bool HeartbeatRunning();
// The heartbeat thread's handle while it runs, else null (tests that step
// the clock move in lockstep with it).
HANDLE HeartbeatThreadHandle();
// Priority the heartbeat thread runs at: above normal, below time-critical.
constexpr int HeartbeatThreadPriority = THREAD_PRIORITY_HIGHEST;

// GetVersion, with a major version below 6 read as 6 while AVRT is loaded.
uint32_t GetOsVersion();

} // namespace lumbrel
