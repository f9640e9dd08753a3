// The message queue thread: every message that a thread other than the
// message thread posts is appended to this thread's first-in first-out queue
// and forwarded from here to the framework's message window, in queue order.
#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <deque>

namespace tessaril {

class MessageQueueThread : public juce::DeletedAtShutdown,
                           public juce::Thread
{
public:
    // The one queue thread: created on first use, never again once it has
    // been deleted (null from then on).
    static MessageQueueThread* getInstance();

    ~MessageQueueThread() override;

    void run() override;

    // Number of messages this process's queue threads have handed to the
    // message window so far (a diagnostic counter).
    static std::uint64_t forwardedCount() noexcept;

private:
    friend bool postMessageToQueue (juce::MessageManager::MessageBase*);
    friend void postQuitMessage (juce::MessageManager::MessageBase*);

    struct Entry
    {
        juce::MessageManager::MessageBase* message;
        bool isQuitMessage;   // forwarded although the quit has been posted
    };

    MessageQueueThread();
    void append (juce::MessageManager::MessageBase* message, bool isQuitMessage = false);

    std::deque<Entry> queue;
    juce::CriticalSection queueLock;

    JUCE_DECLARE_NON_COPYABLE (MessageQueueThread)
};

// The framework's posting rule (MessageManager::MessageBase::post lands here):
// the message thread posts straight to the window; every other thread goes
// through the queue thread. After the quit message, or once the queue thread
// has been deleted, the message is released through its reference count
// (deleted unless someone else still holds it). Returns true when the
// message is on its way.
bool postMessageToQueue (juce::MessageManager::MessageBase* message);

// The message manager's stopDispatchLoop posts its quit message here: it
// takes the same road as any other message of its thread, but is never
// dropped for the quit it announces (the quit flag is set right after it is
// posted, possibly before the queue thread reaches it).
void postQuitMessage (juce::MessageManager::MessageBase* quitMessage);

// Releases a message through its reference count: takes a reference and
// drops it again.
void releaseMessage (juce::MessageManager::MessageBase* message);

} // namespace tessaril
