#pragma once
// The hand-off from the audio side to the outgoing message thread.
//
// Producers: the audio thread (handOut, notify, reportIncident: never allocate, never
// free, never block, never run a callback) and any other thread (enqueue: may allocate).
// Consumer: the outgoing message thread alone (waitForWork, tryTake, tryTakeNotice,
// takeIncidents). The two sides have queues of their own, so the audio thread shares
// no lock with anyone; one semaphore wakes the consumer for both.
//
// When the audio-side queue is full, handOut keeps the event in a preallocated overflow
// and passes it on, in order, at a later handOut or flush. Only when the overflow is full
// too is an event lost: that is counted and logged by the consumer, and its heap payload,
// which the audio thread may not free, is given up.

#include "scheduling/ScheduledEvent.h"

#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

/** Room for a burst of strings due in one block: a host may well schedule dozens at once. */
constexpr std::size_t outgoingQueueCapacity = 1023;

class OutgoingEventQueue
{
public:
    /** One event for the consumer. */
    struct Item
    {
        ScheduledEvent event;
        bool dropped = false;                       // not carried out: the consumer only disposes of it
        ScheduledEvent::Carried* retired = nullptr; // instead of an event: an object to delete
    };

    /** Something the audio thread has to say in the log; the consumer writes the line. */
    struct Notice
    {
        enum class Kind { lateEvent, startingRecording, stoppingRecording, alreadyRecording, noRecordingFile, notRecording,
                          noSlotSource, slotSourceChanging };
        Kind kind;
        ScheduledEvent event;   // a copy for its description only: heap payloads are not its own
        int offset;
    };

    enum class Incident { eventsLost, noticesLost, mutedGroupsFull, recordedSamplesLost, midiEventsLost };
    static constexpr int numIncidents = 5;

    explicit OutgoingEventQueue (std::size_t capacity = outgoingQueueCapacity,
                                 std::size_t overflowCapacity = 4096);

    //==============================================================================
    // Audio thread.
    /** Straight into the audio-side queue; false when it is full. */
    bool try_enqueue (const ScheduledEvent& event) noexcept;
    /** Delivers the event, through the overflow when the queue is full. */
    void handOut (const ScheduledEvent& event) noexcept;
    /** Delivers an event that will not be carried out (a cancelled one): the consumer frees
        its heap data or tells its callback, and publishes nothing. */
    void handOutDropped (const ScheduledEvent& event) noexcept;
    /** Something the audio side is done with (a command), for the consumer to delete, in order
        with the events. */
    void handOutRetired (ScheduledEvent::Carried& retired) noexcept;
    /** Moves what waits in the overflow into the queue, as far as there is room. */
    void flushOverflow() noexcept;
    /** A notice that the event came late by -offset samples, written to the log by the consumer. */
    void noteLate (const ScheduledEvent& event, int offset) noexcept { notify ({ Notice::Kind::lateEvent, event, offset }); }
    void notify (const Notice& notice) noexcept;
    void reportIncident (Incident incident, std::uint64_t count = 1) noexcept;

    std::size_t getNumOverflowing() const noexcept { return overflowCount; }

    //==============================================================================
    // Any thread but the audio thread.
    void enqueue (const ScheduledEvent& event);
    /** Wakes the consumer without work, so that it looks at its exit flag. */
    void wake() noexcept { work.signal(); }

    //==============================================================================
    // Consumer.
    /** Blocks until something was handed over or wake was called. */
    void waitForWork() noexcept { work.wait(); }
    bool tryTake (Item& item) noexcept;
    bool tryTakeNotice (Notice& notice) noexcept { return notices.try_dequeue (notice); }
    /** How often the incident happened since the last call. */
    std::uint64_t takeIncidents (Incident incident) noexcept;

private:
    void handOut (const Item& item) noexcept;
    bool pushToAudioQueue (const Item& item) noexcept;
    void keepInOverflow (const Item& item) noexcept;

    moodycamel::ReaderWriterQueue<Item, 512> fromAudio;
    moodycamel::ConcurrentQueue<Item> fromOthers { 64 };
    moodycamel::ReaderWriterQueue<Notice> notices { 256 };
    moodycamel::spsc_sema::LightweightSemaphore work;

    // Audio thread only: a ring of events waiting for room in fromAudio.
    std::vector<Item> overflow;
    std::size_t overflowHead = 0, overflowCount = 0;

    std::array<std::atomic<std::uint64_t>, numIncidents> incidents {};
};
