// The message manager's set of live message listeners, with a re-entrant
// lock of its own.
//
// A message listener joins the set when it is constructed and leaves it when
// it is destroyed, on whatever thread that happens; the message thread tests
// membership before it hands a message to its recipient, so a message whose
// listener has gone by the time it is delivered is dropped. The framework's
// weak reference from a message to its recipient is kept as published (it
// tells a new listener at a dead one's address from the dead one), but every
// read and write of it happens under the set's lock, which alone makes it
// safe across threads.
//
// The set belongs to the message manager: it opens when the manager is built
// and is emptied when the manager goes; listeners made or destroyed while no
// manager exists change nothing.
//
// The lock is held only for the test and for the set's own operations, never
// while a listener handles its message; a listener that may be destroyed on
// another thread while one of its messages is being handled has to keep its
// own state safe for that handler, as any object used by two threads does.
#pragma once

#include <juce_events/juce_events.h>

namespace tessaril {

using MessageRecipient = juce::WeakReference<juce::MessageListener>;

// MessageListener's constructor and destructor (the destructor also clears
// the listener's weak references, under the same lock).
void addMessageListener (juce::MessageListener* listener);
void removeMessageListener (juce::MessageListener* listener, MessageRecipient::Master& weakReferences);

// MessageListener::postMessage: addresses the message to the listener.
void setMessageRecipient (MessageRecipient& recipient, juce::MessageListener* listener);

// Message delivery on the message thread: the recipient if it is still a
// registered listener, else null (the message is dropped).
juce::MessageListener* registeredRecipient (const MessageRecipient& recipient);

// Whether a listener is in the set now; the number of listeners in it.
bool isRegisteredMessageListener (const juce::MessageListener* listener);
int numRegisteredMessageListeners();

// The message manager's construction and destruction.
void openMessageListenerSet();
void closeMessageListenerSet();

} // namespace tessaril
