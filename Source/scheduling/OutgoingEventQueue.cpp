/*
 * Moves events, retired objects and notices from the audio side to one consumer. Each successful
 * push signals the semaphore afterwards, so a woken consumer finds the item. The handOut family
 * drains the overflow ring before adding anything new, while try_enqueue goes past it; incidents
 * travel as atomic counters.
 */
#include "scheduling/OutgoingEventQueue.h"

// At least one overflow slot, so the modulo by its size stays defined for a requested capacity of
// 0.
OutgoingEventQueue::OutgoingEventQueue (std::size_t capacity, std::size_t overflowCapacity)
    : fromAudio (capacity),
      overflow (std::max<std::size_t> (overflowCapacity, 1))
{
}

//==============================================================================
bool OutgoingEventQueue::pushToAudioQueue (const Item& item) noexcept
{
    if (! fromAudio.try_enqueue (item))
        return false;
    work.signal();
    return true;
}

bool OutgoingEventQueue::try_enqueue (const ScheduledEvent& event) noexcept
{
    return pushToAudioQueue ({ event });
}

void OutgoingEventQueue::keepInOverflow (const Item& item) noexcept
{
    if (overflowCount == overflow.size())
    {
        reportIncident (Incident::eventsLost);
        return;
    }
    // The ring wraps: with 4096 slots, head 4095 and count 2, the item lands in slot 1.
    overflow[(overflowHead + overflowCount) % overflow.size()] = item;
    ++overflowCount;
}

void OutgoingEventQueue::flushOverflow() noexcept
{
    // The head moves on only after a successful push, so a refused item stays first in line.
    while (overflowCount > 0 && pushToAudioQueue (overflow[overflowHead]))
    {
        overflowHead = (overflowHead + 1) % overflow.size();
        --overflowCount;
    }
}

void OutgoingEventQueue::handOut (const Item& item) noexcept
{
    // Whatever waits in the overflow goes first, so that the consumer sees the audio
    // side's order.
    flushOverflow();
    // If anything still waits, the item must queue behind it: the consumer may have made room
    // since the flush, and a direct push would overtake.
    if (overflowCount > 0 || ! pushToAudioQueue (item))
        keepInOverflow (item);
}

void OutgoingEventQueue::handOut (const ScheduledEvent& event) noexcept
{
    handOut (Item { event, false });
}

void OutgoingEventQueue::handOutDropped (const ScheduledEvent& event) noexcept
{
    handOut (Item { event, true });
}

void OutgoingEventQueue::handOutRetired (ScheduledEvent::Carried& retired) noexcept
{
    // Only the address travels, so the object must stay alive until the consumer deletes it.
    handOut (Item { ScheduledEvent::make (ScheduledEvent::Type::None), false, &retired });
}

void OutgoingEventQueue::notify (const Notice& notice) noexcept
{
    if (notices.try_enqueue (notice))
        work.signal();
    else
        reportIncident (Incident::noticesLost);
}

void OutgoingEventQueue::reportIncident (Incident incident, std::uint64_t count) noexcept
{
    incidents[(std::size_t) incident].fetch_add (count, std::memory_order_relaxed);
    work.signal();
}

//==============================================================================
void OutgoingEventQueue::enqueue (const ScheduledEvent& event)
{
    if (! fromOthers.enqueue ({ event }))
        throw std::bad_alloc();
    work.signal();
}

bool OutgoingEventQueue::tryTake (Item& item) noexcept
{
    return fromAudio.try_dequeue (item) || fromOthers.try_dequeue (item);
}

std::uint64_t OutgoingEventQueue::takeIncidents (Incident incident) noexcept
{
    // Read and reset are one atomic step, so a count added meanwhile is kept for the next call.
    return incidents[(std::size_t) incident].exchange (0, std::memory_order_relaxed);
}
