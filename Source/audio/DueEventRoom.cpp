#include "audio/DueEventRoom.h"

#include <algorithm>
#include <utility>

DueEventRoom::DueEventRoom (std::size_t capacity)
    : entries (std::max<std::size_t> (capacity, 1))
{
}

bool DueEventRoom::insert (const ScheduledEvent& event) noexcept
{
    if (isFull())
        return false;

    entries[count] = { event, nextArrival++ };
    siftUp (count++);
    return true;
}

void DueEventRoom::popFront() noexcept
{
    if (--count > 0)
    {
        entries[0] = entries[count];
        siftDown (0);
    }
    if (count == 0)
        nextArrival = 0;
}

void DueEventRoom::siftUp (std::size_t index) noexcept
{
    // Usually the new event is the latest: then it stays where it was put.
    const Entry entry = entries[index];
    while (index > 0)
    {
        const auto parent = (index - 1) / 2;
        if (! isEarlier (entry, entries[parent]))
            break;
        entries[index] = entries[parent];
        index = parent;
    }
    entries[index] = entry;
}

void DueEventRoom::siftDown (std::size_t index) noexcept
{
    const Entry entry = entries[index];
    for (;;)
    {
        auto child = 2 * index + 1;
        if (child >= count)
            break;
        if (child + 1 < count && isEarlier (entries[child + 1], entries[child]))
            ++child;
        if (! isEarlier (entries[child], entry))
            break;
        entries[index] = entries[child];
        index = child;
    }
    entries[index] = entry;
}

void DueEventRoom::rebuild() noexcept
{
    for (auto index = count / 2; index-- > 0;)
        siftDown (index);
}
