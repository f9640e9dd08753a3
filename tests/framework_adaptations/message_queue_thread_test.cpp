/*
 * Posts messages from short-lived threads to a live message manager, then runs the message loop on
 * the test's own thread until shared counters show that they were delivered or deleted. Reading
 * the forwarded count before and after a step tells whether a post took the queue thread or went
 * straight to the window. That count and the queue thread belong to the whole process, so the
 * tests compare differences, and whatever a test installs it must take out again. The test that
 * ends the dispatch loop has to stay behind the others, because posts are refused from then on.
 */
#include "queue_test_support.h"

#include "framework_adaptations/message_allocator.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace queue_test;
using tessaril::MessageQueueThread;

class MessageQueueThreadTest : public ::testing::Test
{
protected:
    // Once for the suite and not once per test: a message manager built after a shutdown gets no
    // second queue thread, so with a fresh initialiser for each test getInstance() would be null
    // from the second test on.
    static void SetUpTestSuite() { gui = new juce::ScopedJuceInitialiser_GUI(); }
    static void TearDownTestSuite() { delete gui; gui = nullptr; }
    static inline juce::ScopedJuceInitialiser_GUI* gui = nullptr;
};

TEST_F (MessageQueueThreadTest, TheMessageManagerStartsTheNamedQueueThread)
{
    auto* queueThread = MessageQueueThread::getInstance();
    ASSERT_NE (queueThread, nullptr);
    EXPECT_EQ (queueThread->getThreadName(), "MessageQueueThread");
    EXPECT_TRUE (queueThread->isThreadRunning());
    EXPECT_EQ (MessageQueueThread::getInstance(), queueThread);
}

TEST_F (MessageQueueThreadTest, BurstFromSeveralThreadsArrivesCompleteInQueueEntryOrder)
{
    constexpr int threads = 4, perThread = 250;
    Counters counters;
    // Needs no lock: the callbacks that append to it run on the message thread, which is this one,
    // inside pumpUntil.
    std::vector<int> arrived;
    std::mutex entryOrder;   // held across the post: entry into the queue follows `next`
    int next = 0;
    const auto forwardedBefore = MessageQueueThread::forwardedCount();

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back ([&] {
            for (int i = 0; i < perThread; ++i)
            {
                std::lock_guard<std::mutex> g (entryOrder);
                // Number and post share one hold of the lock. If it were released in between,
                // another thread could post a higher number first, and the order check would fail
                // although the queue kept its order.
                const int seq = next++;
                (new ProbeMessage (counters, [&arrived, seq] { arrived.push_back (seq); }))->post();
            }
        });
    for (auto& t : posters)
        t.join();

    // A message raises delivered before its callback appends to arrived, but both happen within
    // one dispatch on this thread, so the append is done whenever the condition is tested. The
    // total is 4 * 250 = 1000, numbered 0 to 999.
    ASSERT_TRUE (pumpUntil ([&] { return counters.delivered == threads * perThread; }));
    ASSERT_EQ (arrived.size(), static_cast<size_t> (threads * perThread));
    for (int i = 0; i < threads * perThread; ++i)
        ASSERT_EQ (arrived[(size_t) i], i) << "out of order at " << i;
    // At least, not exactly, 1000: unrelated messages may be forwarded in the meantime.
    EXPECT_GE (MessageQueueThread::forwardedCount() - forwardedBefore, (std::uint64_t) (threads * perThread));
    // Each message refers to the counters on this stack and writes to them in its destructor, so
    // the test waits for the last deletion before it returns.
    EXPECT_TRUE (waitUntil ([&] { return counters.deleted == threads * perThread; }));
}

TEST_F (MessageQueueThreadTest, PostFromTheMessageThreadGoesStraightToTheWindow)
{
    // Another process's broadcast may pass through the queue meanwhile, so
    // one attempt in which the counter stays still is the proof.
    bool bypassedQueue = false;
    for (int attempt = 0; attempt < 10 && ! bypassedQueue; ++attempt)
    {
        Counters counters;
        const auto forwardedBefore = MessageQueueThread::forwardedCount();
        EXPECT_TRUE ((new ProbeMessage (counters))->post());
        ASSERT_TRUE (pumpUntil ([&] { return counters.delivered == 1; }));
        bypassedQueue = MessageQueueThread::forwardedCount() == forwardedBefore;
    }
    EXPECT_TRUE (bypassedQueue);
}

TEST_F (MessageQueueThreadTest, TimerCallbacksAndChangeBroadcastsFromOtherThreadsGoThroughTheQueueThread)
{
    struct CountingTimer : juce::Timer
    {
        std::atomic<int> calls { 0 };
        // Stops itself in its first callback, so the timer does not keep firing during the rest of
        // the test.
        void timerCallback() override { ++calls; stopTimer(); }
    } timer;

    // Read before the timer starts, since the timer thread may post at any moment after that.
    auto forwardedBefore = MessageQueueThread::forwardedCount();
    timer.startTimer (5);
    ASSERT_TRUE (pumpUntil ([&] { return timer.calls > 0; }));
    EXPECT_GT (MessageQueueThread::forwardedCount(), forwardedBefore) << "the timer thread posted around the queue";

    struct Listener : juce::ChangeListener
    {
        std::atomic<int> calls { 0 };
        bool onMessageThread = false;
        void changeListenerCallback (juce::ChangeBroadcaster*) override
        {
            // Stored before the atomic increment, so whoever sees calls above zero also sees this
            // value, even if the callback ran on the wrong thread.
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            ++calls;
        }
    } listener;
    juce::ChangeBroadcaster broadcaster;
    broadcaster.addChangeListener (&listener);

    forwardedBefore = MessageQueueThread::forwardedCount();
    std::thread ([&] { broadcaster.sendChangeMessage(); }).join();
    ASSERT_TRUE (pumpUntil ([&] { return listener.calls > 0; }));
    EXPECT_TRUE (listener.onMessageThread);
    EXPECT_GT (MessageQueueThread::forwardedCount(), forwardedBefore) << "the change message went around the queue";
    broadcaster.removeChangeListener (&listener);
}

TEST_F (MessageQueueThreadTest, AsyncUpdaterDestroyedWhileItsMessageIsQueuedIsSafe)
{
    struct Updater : juce::AsyncUpdater
    {
        void handleAsyncUpdate() override { ADD_FAILURE() << "update of a destroyed updater"; }
    };

    std::thread ([] {
        // The message thread is blocked in join() until this loop ends, so no update can be
        // dispatched while its updater still exists. All 50 messages meet the loop only after
        // their updaters are gone.
        for (int i = 0; i < 50; ++i)
        {
            Updater updater;
            updater.triggerAsyncUpdate();   // its message sits in the queue past the updater's life
        }
    }).join();

    // Posted after the 50 updates and therefore behind them in the queue: once the marker is
    // delivered, the stale messages have been dealt with.
    Counters marker;
    std::thread ([&] { (new ProbeMessage (marker))->post(); }).join();
    // Deleted too, before its counters on the stack are gone.
    ASSERT_TRUE (pumpUntil ([&] { return marker.delivered == 1 && marker.deleted == 1; }));
}

TEST_F (MessageQueueThreadTest, MessageForADestroyedListenerIsNotDelivered)
{
    struct Listener : juce::MessageListener
    {
        std::atomic<int>* calls;
        void handleMessage (const juce::Message&) override { ++*calls; }
    };

    std::atomic<int> calls { 0 };
    auto* gone = new Listener();
    gone->calls = &calls;
    Listener kept;
    kept.calls = &calls;

    std::thread ([&] {
        gone->postMessage (new juce::Message());
        kept.postMessage (new juce::Message());
    }).join();
    // After the join and before any pumping: the message was posted to a living listener and is
    // dispatched when that listener no longer exists.
    delete gone;

    ASSERT_TRUE (pumpUntil ([&] { return calls >= 1; }));
    // A wrong delivery to the deleted listener would already bring calls to 1 and end the wait
    // above. The extra 50 ms let the second message arrive too, so that such an error shows as 2.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (calls, 1);
}

TEST_F (MessageQueueThreadTest, InstalledAllocatorServesMessagesAndTheHeapServesThemOtherwise)
{
    // Records the blocks it serves (other messages, such as broadcasts from
    // other processes, may pass through it too).
    struct RecordingAllocator : tessaril::MessageAllocator
    {
        // Guards both sets, because a message may be allocated on the posting thread and freed on
        // a different one.
        std::mutex lock;
        std::set<const void*> served, freed;
        void* allocate (std::size_t size) override
        {
            void* p = ::operator new (size);
            const std::lock_guard<std::mutex> g (lock);
            served.insert (p);
            return p;
        }
        void free (void* p) override
        {
            { const std::lock_guard<std::mutex> g (lock); freed.insert (p); }
            ::operator delete (p);
        }
    } allocator;

    Counters counters;
    ASSERT_EQ (tessaril::setMessageAllocator (&allocator), nullptr);
    std::thread ([&] { (new ProbeMessage (counters))->post(); }).join();
    const void* served = counters.lastCreated;
    ASSERT_TRUE (pumpUntil ([&] { return counters.deleted == 1; }));
    // Taken out only after the message is deleted, so that its block goes back to the allocator it
    // came from. It must not stay installed either: the message manager deletes an installed
    // allocator at shutdown, and this one lives on the stack.
    EXPECT_EQ (tessaril::setMessageAllocator (nullptr), &allocator);
    EXPECT_EQ (allocator.served.count (served), 1u);
    EXPECT_EQ (allocator.freed.count (served), 1u);

    const auto servedBefore = allocator.served.size(), freedBefore = allocator.freed.size();
    (new ProbeMessage (counters))->post();
    // The counters are the ones used above, so the second deletion is that of the message posted
    // without an allocator.
    ASSERT_TRUE (pumpUntil ([&] { return counters.deleted == 2; }));
    EXPECT_EQ (allocator.served.size(), servedBefore) << "without an allocator messages use the general heap";
    EXPECT_EQ (allocator.freed.size(), freedBefore);
}

} // namespace

namespace {

// Runs last: the quit message cannot be taken back.
TEST_F (MessageQueueThreadTest, QuitFromAnotherThreadEndsTheLoopAndLaterPostsAreReleased)
{
    // The quit message takes the queue like any other post of that thread,
    // and is not dropped for the quit it announces itself.
    std::thread ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); }).join();
    juce::MessageManager::getInstance()->runDispatchLoop();   // returns once the quit arrives

    Counters fresh, held;
    // Two kinds of ownership: nobody else refers to the fresh message, so a refused post has to
    // delete it, while keep holds a reference that the post must leave alone.
    juce::MessageManager::MessageBase::Ptr keep (new ProbeMessage (held));
    bool freshPosted = true, heldPosted = true;
    std::thread ([&] {
        freshPosted = (new ProbeMessage (fresh))->post();
        heldPosted = keep->post();
    }).join();
    EXPECT_FALSE (freshPosted);
    EXPECT_FALSE (heldPosted);
    // Checked straight after the join, without pumping: a refused post has to release its message
    // before it returns, as no later dispatch would do it.
    EXPECT_EQ (fresh.deleted, 1);
    EXPECT_EQ (held.deleted, 0);
    EXPECT_EQ (keep->getReferenceCount(), 1);

    Counters local;
    EXPECT_FALSE ((new ProbeMessage (local))->post()) << "the message thread's own posts stop too";
    EXPECT_EQ (local.deleted, 1);
}

} // namespace
