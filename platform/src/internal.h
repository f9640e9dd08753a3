// Shared internals of the stand-in's kernel units (not for system code).
#pragma once
#include "sim/objects.h"

#include <condition_variable>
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

// ANSI (Latin-1) and UTF-8 conversions used by the A functions.
std::u16string fromAnsi(const char* text);
std::string toAnsi(const std::u16string& text);
std::string ansiToUtf8(const char* text);
std::string utf8ToAnsi(const std::string& text);

} // namespace sim::detail
