/*
 * Passes items from a producer to a consumer through a lock-free queue backed by a fixed ring.
 * toOutgoing first moves the ring's items into the queue and uses the ring again when no room is
 * left, so order holds across both. A successful push signals the semaphore, and losses become
 * counters that the consumer reads and resets. The ring's head and count are plain variables, so
 * one thread at a time may touch them.
 */
#include "events/OutgoingEventQueue.h"

namespace vantorel
{

// The ring has at least one slot, because its size is the divisor that wraps the indices.
OutgoingEventQueue::OutgoingEventQueue (std::size_t capacity, std::size_t overflowCapacity)
    : fromAudio (capacity),
      overflow (std::max<std::size_t> (overflowCapacity, 1))
{
}

OutgoingEventQueue::~OutgoingEventQueue()
{
    disposeWaiting();
}

//==============================================================================
bool OutgoingEventQueue::pushToQueue (const OutgoingItem& item) noexcept
{
    if (! fromAudio.try_enqueue (item))
        return false;
    work.signal();
    return true;
}

bool OutgoingEventQueue::try_enqueue (const OutgoingItem& item) noexcept
{
    return pushToQueue (item);
}

void OutgoingEventQueue::keepInOverflow (const OutgoingItem& item) noexcept
{
    if (overflowCount == overflow.size())
    {
        toOutgoingIncident (Incident::eventsLost);
        return;
    }
    // With 4 slots, head 3 and count 2, the item lands in slot (3 + 2) % 4 = 1.
    overflow[(overflowHead + overflowCount) % overflow.size()] = item;
    ++overflowCount;
}

void OutgoingEventQueue::flushOverflow() noexcept
{
    while (overflowCount > 0 && pushToQueue (overflow[overflowHead]))
    {
        overflowHead = (overflowHead + 1) % overflow.size();
        --overflowCount;
    }
}

void OutgoingEventQueue::toOutgoing (const OutgoingItem& item) noexcept
{
    // Whatever waits in the overflow goes first, so that the consumer sees the audio
    // side's order.
    flushOverflow();
    if (overflowCount > 0 || ! pushToQueue (item))
        keepInOverflow (item);
}

void OutgoingEventQueue::toOutgoingLog (const LogNotice& notice) noexcept
{
    if (notices.try_enqueue (notice))
        work.signal();
    else
        toOutgoingIncident (Incident::noticesLost);
}

void OutgoingEventQueue::toOutgoingIncident (Incident incident, std::uint64_t count) noexcept
{
    incidents[(std::size_t) incident].fetch_add (count, std::memory_order_relaxed);
    work.signal();
}

//==============================================================================
std::uint64_t OutgoingEventQueue::takeIncidents (Incident incident) noexcept
{
    // Reading and clearing in one atomic step keeps a count added meanwhile for the next call.
    return incidents[(std::size_t) incident].exchange (0, std::memory_order_relaxed);
}

void OutgoingEventQueue::disposeWaiting()
{
    OutgoingItem item;
    while (fromAudio.try_dequeue (item))
        disposeUndelivered (item);
    // Items that toOutgoing left in the ring are newer than the queued ones, so they come second.
    for (; overflowCount > 0; --overflowCount, overflowHead = (overflowHead + 1) % overflow.size())
        disposeUndelivered (overflow[overflowHead]);
}

} // namespace vantorel
