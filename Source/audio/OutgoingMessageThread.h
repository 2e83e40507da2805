#pragma once
// Publishes, on a thread of its own, what the audio thread produced: scheduled strings,
// recording and playback notices. It is the only consumer of the main audio source's outgoing
// queue, calls the publisher (which formats and sends, so it may block), runs FunctionCall
// callbacks, frees what the audio thread gave up (heap payloads, dropped events, retired commands
// with what they replaced, recording writers: a stopped recording's file is closed here) and
// writes the audio side's log notices and incidents to the log. What it does with each item is
// one overload of ItemActions, and with each kind of event carried out, one of EventActions.

#include "events/EventQueues.h"

#include <juce_core/juce_core.h>

namespace vantorel
{

//==============================================================================
class OutgoingMessageThread : public juce::Thread
{
public:
    /** Copies the publisher; does not start the thread. The queue must outlive this object. */
    OutgoingMessageThread (OutgoingEventQueue& queue, Publisher publisher);

    /** Stops the thread as stop() does, if it still runs. */
    ~OutgoingMessageThread() override;

    /** Asks the thread to exit, wakes it and waits up to 500 ms. Events left in the queue
        are the caller's to dispose of. Any thread but the audio thread. */
    void stop();

    void run() override;

private:
    struct ItemActions;
    struct EventActions;

    void take (OutgoingItem& item);
    void logNotices();
    void logIncidents();
    void publish (const std::string& text, double time, std::uint64_t group, const char* key = nullptr, std::uint64_t value = 0,
                  std::string_view error = {});

    OutgoingEventQueue& queue;
    const Publisher publisher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutgoingMessageThread)
};

} // namespace vantorel
