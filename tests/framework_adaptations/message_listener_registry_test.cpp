// The set of live message listeners: construction and destruction on any
// thread change it, delivery tests it, and it stays whole while other threads
// make and destroy listeners during delivery.
#include "queue_test_support.h"

#include "framework_adaptations/message_listener_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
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
// before it has been delivered or dropped. (The queue thread may let go of
// the marker after its delivery: its counters, here on the stack, are left
// only once it is deleted.)
bool settle()
{
    Counters marker;
    std::thread ([&] { (new ProbeMessage (marker))->post(); }).join();
    return pumpUntil ([&] { return marker.delivered == 1 && marker.deleted == 1; });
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

// A listener that ends itself in its own handler: its later messages, already
// on their way, are dropped.
struct SelfEndingListener : juce::MessageListener
{
    explicit SelfEndingListener (std::atomic<int>& counter) : calls (counter) {}
    void handleMessage (const juce::Message&) override
    {
        ++calls;
        delete this;
    }
    std::atomic<int>& calls;
};

TEST_F (MessageListenerSet, AListenerThatDeletesItselfWhileItsMessageIsDeliveredGetsNoMore)
{
    const int before = numRegisteredMessageListeners();
    std::atomic<int> calls { 0 };
    auto* listener = new SelfEndingListener (calls);
    std::thread ([&] {
        for (int i = 0; i < 3; ++i)
            listener->postMessage (new juce::Message());
    }).join();

    ASSERT_TRUE (settle());
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (numRegisteredMessageListeners(), before);
}

// A listener destroyed on another thread while its handler runs: the set is
// not held during the handler, so the destruction goes through at once, and
// the listener's next message is dropped.
struct HandlerState
{
    std::atomic<int> calls { 0 };
    std::atomic<bool> inside { false }, destroyed { false }, destroyedWhileInside { false };
};

struct WaitingListener : juce::MessageListener
{
    explicit WaitingListener (HandlerState& s) : state (s) {}
    void handleMessage (const juce::Message&) override
    {
        // Only the shared state is used: the object itself goes meanwhile.
        HandlerState& s = state;
        ++s.calls;
        s.inside = true;
        for (int i = 0; i < 30000 && ! s.destroyed; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        s.destroyedWhileInside = s.destroyed.load();
    }
    HandlerState& state;
};

TEST_F (MessageListenerSet, AListenerDestroyedOnAnotherThreadWhileItsMessageIsDeliveredGetsNoMore)
{
    const int before = numRegisteredMessageListeners();
    auto* state = new HandlerState();
    auto* listener = new WaitingListener (*state);
    std::thread ([listener] {
        listener->postMessage (new juce::Message());
        listener->postMessage (new juce::Message());
    }).join();

    std::thread destroyer ([state, listener] {
        while (! state->inside)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        delete listener;
        state->destroyed = true;
    });
    const bool destroyed = pumpUntil ([state] { return state->calls >= 1 && state->destroyed; }, 60);
    EXPECT_TRUE (destroyed) << "the destruction waited for the handler";
    if (! destroyed)
    {
        destroyer.detach();   // it still waits; what it uses is left to it
        return;
    }
    destroyer.join();
    ASSERT_TRUE (settle());

    EXPECT_TRUE (state->destroyedWhileInside);
    EXPECT_EQ (state->calls, 1);
    EXPECT_EQ (numRegisteredMessageListeners(), before);
    delete state;
}

} // namespace
