// The queue thread's end: shutdown while other threads keep posting, posts
// after its deletion, and a message manager built again. The queue thread
// exists once per process, so this program runs the whole life in one test.
#include "queue_test_support.h"

#include "framework_adaptations/message_allocator.h"

#include <gtest/gtest.h>

namespace {

using namespace queue_test;
using tessaril::MessageQueueThread;
using MessagePtr = juce::MessageManager::MessageBase::Ptr;

TEST (MessageQueueShutdown, ShutdownWhilePostingReleasesEverythingAndTheQueueThreadNeverReturns)
{
    struct TrackedAllocator : tessaril::MessageAllocator
    {
        std::atomic<bool>* destroyed = nullptr;
        ~TrackedAllocator() override { *destroyed = true; }
        void* allocate (std::size_t size) override { return ::operator new (size); }
        void free (void* p) override { ::operator delete (p); }
    };
    std::atomic<bool> allocatorDestroyed { false };

    juce::initialiseJuce_GUI();
    ASSERT_NE (MessageQueueThread::getInstance(), nullptr);

    // Posters keep going while shutdown deletes the queue thread and then the
    // message manager: no post may touch a deleted queue thread, messages
    // still queued are released, and later posts release their messages.
    Counters hammered;
    std::atomic<bool> stop { false };
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back ([&] {
            while (! stop)
                (new ProbeMessage (hammered))->post();
        });
    ASSERT_TRUE (waitUntil ([&] { return hammered.created > 2000; }));

    juce::shutdownJuce_GUI();
    EXPECT_EQ (MessageQueueThread::getInstance(), nullptr);

    const int createdAtShutdown = hammered.created;
    ASSERT_TRUE (waitUntil ([&] { return hammered.created > createdAtShutdown + 1000; }));
    stop = true;
    for (auto& t : posters)
        t.join();
    EXPECT_EQ (hammered.deleted.load(), hammered.created.load()) << "messages leaked at shutdown";

    // A message manager built again gets no second queue thread; posts from
    // other threads release their messages: fresh ones are deleted, held
    // ones stay with their holders.
    juce::initialiseJuce_GUI();
    EXPECT_EQ (MessageQueueThread::getInstance(), nullptr);
    auto* allocator = new TrackedAllocator();
    allocator->destroyed = &allocatorDestroyed;
    tessaril::setMessageAllocator (allocator);
    Counters late, lateHeld;
    MessagePtr keep (new ProbeMessage (lateHeld));
    bool posted = true;
    std::thread ([&] {
        posted = (new ProbeMessage (late))->post();
        keep->post();
    }).join();
    EXPECT_FALSE (posted);
    EXPECT_EQ (late.deleted, 1);
    EXPECT_EQ (keep->getReferenceCount(), 1);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (late.delivered + lateHeld.delivered, 0);
    EXPECT_EQ (MessageQueueThread::getInstance(), nullptr);
    juce::shutdownJuce_GUI();
    EXPECT_TRUE (allocatorDestroyed) << "the message manager deletes the installed allocator";
}

} // namespace
