// The set of live message listeners: construction and destruction on any
// thread change it, delivery tests it, and it stays whole while other threads
// make and destroy listeners during delivery.
#include "queue_test_support.h"

#include "framework_adaptations/message_listener_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

namespace {

using namespace queue_test;
using tessaril::isRegisteredMessageListener;
using tessaril::numRegisteredMessageListeners;

class MessageListenerSet : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gui = new juce::ScopedJuceInitialiser_GUI(); }
    static void TearDownTestSuite() { delete gui; gui = nullptr; }
    static inline juce::ScopedJuceInitialiser_GUI* gui = nullptr;
};

struct CountingListener : juce::MessageListener
{
    explicit CountingListener (std::atomic<int>& counter) : calls (counter) {}
    void handleMessage (const juce::Message&) override { ++calls; }
    std::atomic<int>& calls;
};

// Messages of other threads reach the message thread in the order they were
// queued: once a marker posted afterwards has arrived, every message posted
// before it has been delivered or dropped.
bool settle()
{
    Counters marker;
    std::thread ([&] { (new ProbeMessage (marker))->post(); }).join();
    return pumpUntil ([&] { return marker.delivered == 1; });
}

TEST_F (MessageListenerSet, ListenersJoinWhenMadeAndLeaveWhenDestroyedOnAnyThread)
{
    const int before = numRegisteredMessageListeners();
    std::atomic<int> calls { 0 };

    auto* here = new CountingListener (calls);
    EXPECT_TRUE (isRegisteredMessageListener (here));

    CountingListener* there = nullptr;
    std::thread ([&] { there = new CountingListener (calls); }).join();
    EXPECT_TRUE (isRegisteredMessageListener (there));
    EXPECT_EQ (numRegisteredMessageListeners(), before + 2);

    std::thread ([&] { delete there; }).join();
    EXPECT_FALSE (isRegisteredMessageListener (there));
    delete here;
    EXPECT_FALSE (isRegisteredMessageListener (here));
    EXPECT_EQ (numRegisteredMessageListeners(), before);
}

TEST_F (MessageListenerSet, MessagesOfAListenerDestroyedOnAnotherThreadBeforeDeliveryAreDropped)
{
    constexpr int threads = 4, perListener = 20;
    std::atomic<int> dropped { 0 }, kept { 0 };
    CountingListener keeper (kept);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&] {
            auto* gone = new CountingListener (dropped);
            for (int i = 0; i < perListener; ++i)
            {
                gone->postMessage (new juce::Message());
                keeper.postMessage (new juce::Message());
            }
            delete gone;   // its messages are still on their way
        });
    for (auto& w : workers)
        w.join();

    ASSERT_TRUE (settle());
    EXPECT_EQ (dropped, 0);
    EXPECT_EQ (kept, threads * perListener);
}

TEST_F (MessageListenerSet, ANewListenerAtADeadOnesAddressGetsNoneOfItsMessages)
{
    std::atomic<int> first { 0 }, second { 0 };
    alignas (CountingListener) unsigned char storage[sizeof (CountingListener)];

    auto* dead = new (storage) CountingListener (first);
    std::thread ([&] { dead->postMessage (new juce::Message()); }).join();
    dead->~CountingListener();

    auto* fresh = new (storage) CountingListener (second);
    ASSERT_TRUE (isRegisteredMessageListener (fresh)) << "same address, registered again";
    ASSERT_TRUE (settle());
    EXPECT_EQ (first, 0);
    EXPECT_EQ (second, 0) << "a message for the dead listener reached its successor";

    std::thread ([&] { fresh->postMessage (new juce::Message()); }).join();
    ASSERT_TRUE (settle());
    EXPECT_EQ (second, 1);
    fresh->~CountingListener();
}

TEST_F (MessageListenerSet, ListenersMadeAndDestroyedOnOtherThreadsDuringDeliveryLeaveItWhole)
{
    constexpr int threads = 3, rounds = 300, batch = 8;
    std::atomic<int> kept { 0 }, idle { 0 }, finished { 0 };
    CountingListener keeper (kept);
    const int before = numRegisteredMessageListeners();

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t] {
            for (int r = 0; r < rounds; ++r)
            {
                std::vector<std::unique_ptr<CountingListener>> made;
                for (int i = 0; i < batch; ++i)
                    made.push_back (std::make_unique<CountingListener> (idle));
                keeper.postMessage (new juce::Message());
                // destroyed in an order other than made, so the set removes from its middle
                for (int i = 0; i < batch; ++i)
                    made[(size_t) ((i * 3 + t + r) % batch)].reset();
            }
            ++finished;
        });

    // The message thread delivers while the workers change the set.
    const bool delivered = pumpUntil ([&] { return finished == threads && kept == threads * rounds; }, 30);
    for (auto& w : workers)
        w.join();

    EXPECT_TRUE (delivered) << kept << " of " << threads * rounds;
    EXPECT_EQ (idle, 0);
    EXPECT_EQ (numRegisteredMessageListeners(), before);
    EXPECT_TRUE (isRegisteredMessageListener (&keeper));
}

} // namespace
