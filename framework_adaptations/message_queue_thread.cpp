#include "framework_adaptations/message_queue_thread.h"

#include "framework_adaptations/framework_hooks.h"
#include "framework_adaptations/message_allocator.h"
#include "framework_adaptations/message_listener_registry.h"

#include <cstdlib>

namespace tessaril {
namespace {

using MessageBase = juce::MessageManager::MessageBase;

// The singleton's state. The creation lock also covers every append to the
// queue, so a poster can never reach a queue thread that shutdown is
// deleting: the destructor clears the instance under the same lock first.
juce::CriticalSection& creationLock()
{
    static juce::CriticalSection lock;
    return lock;
}

MessageQueueThread* instance = nullptr;
juce::MessageManager* liveManager = nullptr;   // between the manager's construction and destruction
bool creating = false;
bool createdOnce = false;
std::atomic<std::uint64_t> forwarded { 0 };

std::atomic<MessageAllocator*> messageAllocator { nullptr };

// Hands a message to the message window; false when the quit message has
// been posted or the window refused it.
bool postToWindow (MessageBase* message)
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr
        && ! manager->hasStopMessageBeenSent()
        && juce::MessageManager::postToSystemQueue (message);
}

} // namespace

void releaseMessage (MessageBase* message)
{
    MessageBase::Ptr release (message);
}

MessageQueueThread* MessageQueueThread::getInstance()
{
    const juce::ScopedLock sl (creationLock());

    if (instance == nullptr && ! creating && ! createdOnce)
    {
        creating = true;
        createdOnce = true;
        auto* created = new MessageQueueThread();
        creating = false;
        instance = created;
    }

    return instance;
}

MessageQueueThread::MessageQueueThread()
    : juce::Thread ("MessageQueueThread")
{
    startThread();
}

MessageQueueThread::~MessageQueueThread()
{
    {
        const juce::ScopedLock sl (creationLock());
        if (instance == this)
            instance = nullptr;
    }

    stopThread (-1);

    std::deque<Entry> left;
    {
        const juce::ScopedLock sl (queueLock);
        left.swap (queue);
    }

    // Each queued message carries the reference its append took.
    for (auto& entry : left)
        entry.message->decReferenceCount();
}

std::uint64_t MessageQueueThread::forwardedCount() noexcept
{
    return forwarded.load();
}

void MessageQueueThread::append (MessageBase* message, bool isQuitMessage)
{
    // The queue keeps the message alive until it is forwarded or released,
    // even if its owner (an async updater, say) goes away meanwhile.
    message->incReferenceCount();
    {
        const juce::ScopedLock sl (queueLock);
        queue.push_back ({ message, isQuitMessage });
    }
    notify();
}

void MessageQueueThread::run()
{
    while (! threadShouldExit())
    {
        Entry entry { nullptr, false };
        {
            const juce::ScopedLock sl (queueLock);
            if (! queue.empty())
            {
                entry = queue.front();
                queue.pop_front();
            }
        }

        auto* message = entry.message;
        if (message == nullptr)
        {
            wait (-1);
            continue;
        }

        const bool sent = entry.isQuitMessage ? juce::MessageManager::postToSystemQueue (message)
                                              : postToWindow (message);
        if (sent)
            ++forwarded;

        message->decReferenceCount();
    }
}

bool postMessageToQueue (MessageBase* message)
{
    bool onMessageThread = false;
    bool queued = false;
    {
        // Other threads look at the manager and the queue thread only under
        // the creation lock, which their destructors take before they go.
        const juce::ScopedLock sl (creationLock());
        auto* manager = liveManager;

        if (manager != nullptr && manager->isThisTheMessageThread())
        {
            onMessageThread = true;
        }
        else if (manager != nullptr && ! manager->hasStopMessageBeenSent())
        {
            if (auto* queueThread = MessageQueueThread::getInstance())
            {
                queueThread->append (message);
                queued = true;
            }
        }
    }

    if (onMessageThread && postToWindow (message))
        return true;

    if (! queued)
        releaseMessage (message);

    return queued;
}

void postQuitMessage (MessageBase* quitMessage)
{
    bool queued = false;
    {
        const juce::ScopedLock sl (creationLock());
        auto* manager = liveManager;
        if (manager != nullptr && ! manager->isThisTheMessageThread())
        {
            if (auto* queueThread = MessageQueueThread::getInstance())
            {
                queueThread->append (quitMessage, true);
                queued = true;
            }
        }
    }

    if (! queued && ! juce::MessageManager::postToSystemQueue (quitMessage))
        releaseMessage (quitMessage);
}

//==============================================================================
MessageAllocator* setMessageAllocator (MessageAllocator* allocator) noexcept
{
    return messageAllocator.exchange (allocator);
}

MessageAllocator* getMessageAllocator() noexcept
{
    return messageAllocator;
}

void* allocateMessage (std::size_t size)
{
    if (auto* allocator = messageAllocator.load())
        return allocator->allocate (size);

    return ::operator new (size);
}

void freeMessage (void* pointer) noexcept
{
    if (auto* allocator = messageAllocator.load())
        allocator->free (pointer);
    else
        ::operator delete (pointer);
}

//==============================================================================
void startBroadcastReceiver();   // broadcast_posix.cpp; nothing on Windows

void messageManagerCreated (juce::MessageManager* manager)
{
    openMessageListenerSet();
    {
        const juce::ScopedLock sl (creationLock());
        liveManager = manager;
    }
    MessageQueueThread::getInstance();
    startBroadcastReceiver();
}

void messageManagerDestroying()
{
    {
        const juce::ScopedLock sl (creationLock());
        liveManager = nullptr;
    }
    closeMessageListenerSet();
}

void messageManagerDestroyed()
{
    delete messageAllocator.exchange (nullptr);
}

} // namespace tessaril
