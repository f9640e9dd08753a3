// Helpers for the message queue thread tests: messages that record their
// delivery and deletion, and a pump for the message loop.
#pragma once

#include "framework_adaptations/message_queue_thread.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace queue_test {

struct Counters
{
    std::atomic<int> created { 0 }, delivered { 0 }, deleted { 0 };
    std::atomic<const void*> lastCreated { nullptr };
};

class ProbeMessage : public juce::CallbackMessage
{
public:
    ProbeMessage (Counters& c, std::function<void()> onDelivery = {}, std::function<void()> onDelete = {})
        : counters (c), delivery (std::move (onDelivery)), deletion (std::move (onDelete))
    {
        ++counters.created;
        counters.lastCreated = this;
    }
    ~ProbeMessage() override
    {
        if (deletion) deletion();
        ++counters.deleted;
    }
    void messageCallback() override
    {
        ++counters.delivered;
        if (delivery) delivery();
    }

private:
    Counters& counters;
    std::function<void()> delivery, deletion;
};

// Runs the message loop until `done` holds or a time only a hang exceeds has
// passed.
inline bool pumpUntil (const std::function<bool()>& done, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

inline bool waitUntil (const std::function<bool()>& done, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

} // namespace queue_test
