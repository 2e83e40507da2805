#pragma once
// Publishes, on a thread of its own, what the audio thread produced: scheduled strings,
// recording and playback notifications. It is the only consumer of the main audio source's
// outgoing queue, calls the publisher (which formats and sends, so it may block), runs
// FunctionCall callbacks, frees the heap payloads that the audio thread must not free and
// writes the audio side's notices and incidents to the log.

#include "scheduling/EventQueues.h"

#include <juce_core/juce_core.h>

/** Whoever owns a recording writer: when a stop event that names it reaches the outgoing
    thread, the writer is finished and closed there, off the audio thread.

    The main audio source implements closeRecording (under its recorderLock: delete the
    threaded writer, set the recording file to none) and, when the audio thread applies a
    stop, hands on a copy of the StopRecording event made with attachTo. A stop without a
    closer (the one releaseResources issues, the writer already closed) only publishes. */
class RecordingCloser
{
public:
    virtual ~RecordingCloser() = default;

    /** Outgoing message thread, before "recordingStopped" is published. May block on
        the recorder's lock and on disk writes. */
    virtual void closeRecording() = 0;

    /** Makes the StopRecording event carry the closer. The event does not own it: the
        closer must outlive the outgoing thread. Non-allocating, audio-thread safe. */
    static void attachTo (ScheduledEvent& stopEvent, RecordingCloser& closer) noexcept;

    /** The closer a StopRecording event carries, or null. */
    static RecordingCloser* of (const ScheduledEvent& event) noexcept;
};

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
    void handle (ScheduledEvent& event);
    void logNotices();
    void logIncidents();
    void publish (const std::string& text, const ScheduledEvent& event, const char* key = nullptr, std::uint64_t value = 0);

    OutgoingEventQueue& queue;
    const Publisher publisher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutgoingMessageThread)
};
