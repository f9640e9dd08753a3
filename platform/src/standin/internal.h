// Shared internals of the stand-in's kernel units (not for system code).
#pragma once
#include "sim/objects.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace sim::detail {

// Every waitable object changes state under one lock; every change wakes
// all waiters, which then look again.
std::mutex& waitLock();
std::condition_variable& waitChanged();

struct Waitable : KernelObject {
    virtual bool ready(DWORD threadId) const = 0;   // under waitLock
    virtual void acquire(DWORD threadId) { (void)threadId; }   // under waitLock, on the satisfied wait
};

// The calling thread's id (assigned on first use; CreateThread assigns ahead).
DWORD currentThreadId();
// The calling thread's own object, for the GetCurrentThread pseudo handle.
std::shared_ptr<KernelObject> currentThreadObject();
// On a thread that TerminateThread ended: never returns (the thread stops
// for good at its next wait or sleep). Elsewhere: returns at once.
void parkIfTerminated();
// The id of a thread object's thread and whether it has ended (under
// waitLock); false when the object is no thread.
bool threadIdentity(const std::shared_ptr<KernelObject>& thread, DWORD* id, bool* done);

// An unnamed event of the system's own (a message queue's wake-up): made as
// CreateEventA makes one, but no call of the program's, so neither logged
// nor failed by an injected fault.
HANDLE createSystemEvent(BOOL manualReset, BOOL initialState);

// Calls `visit` for each thread made by CreateThread that has not ended
// (under waitLock), with its id and whether it waits to be resumed.
void forEachLiveThread(const std::function<void(DWORD id, bool suspended)>& visit);

// Called on a thread made by CreateThread just before it ends, with its id.
void addThreadExitHook(std::function<void(DWORD)> hook);
void runThreadExitHooks(DWORD threadId);

// The shell library's DllGetVersion (shell.cpp), which the module "shell32"
// exports.
HRESULT CALLBACK shellDllGetVersion(DLLVERSIONINFO* info);

// ANSI (Latin-1) and UTF-8 conversions used by the A functions.
std::u16string fromAnsi(const char* text);
std::string toAnsi(const std::u16string& text);
std::string ansiToUtf8(const char* text);
std::string utf8ToAnsi(const std::string& text);

// Memory of VirtualAlloc, for the simulated devices: whether a range lies in
// committed read-write pages, whether an address lies in any region; and
// memory a device maps into the process (below 4 GB when asked).
bool virtualRangeCommitted(const void* address, size_t size);
bool insideVirtualRegion(const void* address);
void* mapDeviceMemory(size_t size, bool below4G);
void unmapDeviceMemory(void* address, size_t size);

} // namespace sim::detail
