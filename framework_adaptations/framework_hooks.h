// Entry points that the patched framework sources call (see cmake/patches/).
#pragma once

#include <cstddef>

namespace juce { class String; class MessageManager; }

namespace tessaril {

// Last step of the message manager's constructor: opens the set of message
// listeners and brings up the message queue thread (and, on Linux, the
// receiver of other processes' broadcasts).
void messageManagerCreated (juce::MessageManager* manager);

// First step of the message manager's destructor: from here on, posts from
// other threads release their messages without touching the manager, and
// the set of message listeners is empty.
void messageManagerDestroying();

// After the message manager's platform shutdown step: deletes the installed
// message allocator.
void messageManagerDestroyed();

// Linux: sends a broadcast to the message managers of the user's other
// processes (Windows uses the framework's WM_COPYDATA broadcast).
void broadcastToOtherProcesses (const juce::String& message);

} // namespace tessaril
