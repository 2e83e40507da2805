#pragma once
// The hand-off from the audio side to the outgoing message thread.
//
// Producer: the audio thread (toOutgoing, toOutgoingLog, toOutgoingIncident: never allocate,
// never free, never block, never run a callback), or the thread that renders while no device
// runs. Consumer: the outgoing message thread alone (waitForWork, tryTake, tryTakeLogNotice,
// takeIncidents). The audio thread shares no lock with anyone; one semaphore wakes the consumer.
//
// When the queue is full, toOutgoing keeps the item in a preallocated overflow and passes it
// on, in order, at a later toOutgoing or flush. Only when the overflow is full too is an item
// lost: that is counted and logged by the consumer, and what it carries, which the audio thread
// may not free, is given up.

#include "events/OutgoingItem.h"

#include <readerwriterqueue/readerwriterqueue.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace vantorel
{

/** Room for a burst of strings due in one block: a host may well schedule dozens at once. */
constexpr std::size_t outgoingQueueCapacity = 1023;

class OutgoingEventQueue
{
public:
    /** Something the audio thread has to say in the log; the consumer writes the line. */
    struct LogNotice
    {
        enum class Kind { lateEvent, startingRecording, stoppingRecording, alreadyRecording, noRecordingFile, notRecording,
                          noSlotSource, slotSourceChanging };
        Kind kind;
        ScheduledEvent event;   // a copy for its description only: heap payloads are not its own
        int offset;             // lateEvent: samples early (negative: late)
    };

    enum class Incident { eventsLost, noticesLost, mutedGroupsFull, recordedSamplesLost, midiEventsLost };
    static constexpr int numIncidents = 5;

    explicit OutgoingEventQueue (std::size_t capacity = outgoingQueueCapacity,
                                 std::size_t overflowCapacity = 4096);
    /** Disposes of whatever is still waiting, as disposeWaiting does. */
    ~OutgoingEventQueue();

    //==============================================================================
    // Audio thread.
    /** Straight into the queue, passing the overflow by; false when the queue is full. */
    bool try_enqueue (const OutgoingItem& item) noexcept;
    /** Hands the item over, through the overflow when the queue is full. */
    void toOutgoing (const OutgoingItem& item) noexcept;
    /** Moves what waits in the overflow into the queue, as far as there is room. */
    void flushOverflow() noexcept;
    void toOutgoingLog (const LogNotice& notice) noexcept;
    void toOutgoingIncident (Incident incident, std::uint64_t count = 1) noexcept;

    std::size_t getNumOverflowing() const noexcept { return overflowCount; }

    //==============================================================================
    // Any thread.
    /** Wakes the consumer without work, so that it looks at its exit flag. */
    void wake() noexcept { work.signal(); }

    //==============================================================================
    // Consumer.
    /** Blocks until something was handed over or wake was called. */
    void waitForWork() noexcept { work.wait(); }
    bool tryTake (OutgoingItem& item) noexcept { return fromAudio.try_dequeue (item); }
    bool tryTakeLogNotice (LogNotice& notice) noexcept { return notices.try_dequeue (notice); }
    /** How often the incident happened since the last call. */
    std::uint64_t takeIncidents (Incident incident) noexcept;

    /** Once neither side runs any more: every item still in the queue or the overflow is
        disposed of undelivered, in order. */
    void disposeWaiting();

private:
    bool pushToQueue (const OutgoingItem& item) noexcept;
    void keepInOverflow (const OutgoingItem& item) noexcept;

    moodycamel::ReaderWriterQueue<OutgoingItem, 512> fromAudio;
    moodycamel::ReaderWriterQueue<LogNotice> notices { 256 };
    moodycamel::spsc_sema::LightweightSemaphore work;

    // Audio thread only: a ring of items waiting for room in fromAudio.
    std::vector<OutgoingItem> overflow;
    std::size_t overflowHead = 0, overflowCount = 0;

    std::array<std::atomic<std::uint64_t>, numIncidents> incidents {};
};

} // namespace vantorel
