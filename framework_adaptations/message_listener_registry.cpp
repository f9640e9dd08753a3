/*
 * Tracks which message listeners are registered, so that delivery can drop messages whose
 * recipient has gone. Listeners can join only between the opening and closing of the set, and both
 * of those empty it. Joining, leaving, addressing a message and resolving its recipient share one
 * lock, which keeps their steps from interleaving across threads.
 */
#include "framework_adaptations/message_listener_registry.h"

namespace tessaril {
namespace {

struct ListenerSet
{
    // SortedSet's operations take this re-entrant lock themselves; the
    // registry holds it across the steps that must stay together.
    juce::SortedSet<juce::MessageListener*, juce::CriticalSection> listeners;
    bool managerExists = false;
};

// Never destroyed: listeners may outlive every static object.
ListenerSet& listenerSet()
{
    static auto* set = new ListenerSet();
    return *set;
}

} // namespace

void addMessageListener (juce::MessageListener* listener)
{
    auto& set = listenerSet();
    const juce::ScopedLock sl (set.listeners.getLock());

    if (set.managerExists)
        set.listeners.add (listener);
}

void removeMessageListener (juce::MessageListener* listener, MessageRecipient::Master& weakReferences)
{
    auto& set = listenerSet();
    const juce::ScopedLock sl (set.listeners.getLock());

    // The index is negative for a listener that never joined or was dropped when the set closed;
    // its weak references are cleared all the same.
    const int index = set.listeners.indexOf (listener);
    if (index >= 0)
        set.listeners.remove (index);

    weakReferences.clear();
}

void setMessageRecipient (MessageRecipient& recipient, juce::MessageListener* listener)
{
    auto& set = listenerSet();
    const juce::ScopedLock sl (set.listeners.getLock());
    recipient = listener;
}

juce::MessageListener* registeredRecipient (const MessageRecipient& recipient)
{
    auto& set = listenerSet();
    const juce::ScopedLock sl (set.listeners.getLock());

    // get() gives null once the listener's destructor has cleared its references. The membership
    // test also rejects a living listener that was made before the set opened or that outlasted
    // its closing.
    auto* listener = recipient.get();
    return listener != nullptr && set.listeners.contains (listener) ? listener : nullptr;
}

bool isRegisteredMessageListener (const juce::MessageListener* listener)
{
    return listenerSet().listeners.contains (const_cast<juce::MessageListener*> (listener));
}

int numRegisteredMessageListeners()
{
    return listenerSet().listeners.size();
}

void openMessageListenerSet()
{
    auto& set = listenerSet();
    const juce::ScopedLock sl (set.listeners.getLock());
    set.listeners.clear();
    set.managerExists = true;
}

void closeMessageListenerSet()
{
    auto& set = listenerSet();
    const juce::ScopedLock sl (set.listeners.getLock());
    set.managerExists = false;
    set.listeners.clear();
}

} // namespace tessaril
