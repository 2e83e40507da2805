/*
 * Events stay in fixed places while only small keys move: insert takes a place from the free list
 * and files its key in the run or the heap, and popFront gives back the place of the earlier of
 * the two fronts. The heap functions reorder keys alone.
 */
#include "audio/DueEventRoom.h"

#include <algorithm>

namespace vantorel
{

DueEventRoom::DueEventRoom (std::size_t roomCapacity)
    : capacity (std::max<std::size_t> (roomCapacity, 1)),
      events (capacity),
      freePlaces (capacity),
      run (capacity),
      heap (capacity)
{
    // Filled backwards so that places are taken from 0 upwards: with capacity 4 the list is 3, 2,
    // 1, 0.
    for (std::size_t i = 0; i < capacity; ++i)
        freePlaces[i] = (std::uint32_t) (capacity - 1 - i);
    numFree = capacity;
}

bool DueEventRoom::insert (const ScheduledEvent& event) noexcept
{
    if (isFull())
        return false;

    const auto place = freePlaces[--numFree];
    events[place] = event;
    const Key key { event.time, nextArrival++, place };

    // An equal time still joins the run, behind its last. With run times 10 and 20, an event at 20
    // is appended and one at 15 goes to the heap.
    if (runCount == 0 || ! (event.time < run[(runHead + runCount - 1) % capacity].time))
    {
        run[(runHead + runCount++) % capacity] = key;
    }
    else
    {
        heap[heapCount] = key;
        siftUp (heapCount++);
    }
    return true;
}

void DueEventRoom::popFront() noexcept
{
    if (frontIsInRun())
    {
        freePlaces[numFree++] = run[runHead].place;
        runHead = (runHead + 1) % capacity;
        --runCount;
    }
    else
    {
        freePlaces[numFree++] = heap[0].place;
        if (--heapCount > 0)
        {
            heap[0] = heap[heapCount];
            siftDown (0);
        }
    }
    if (isEmpty())
        runHead = 0;
}

void DueEventRoom::siftUp (std::size_t index) noexcept
{
    const Key key = heap[index];
    while (index > 0)
    {
        const auto parent = (index - 1) / 2;
        if (! isEarlier (key, heap[parent]))
            break;
        heap[index] = heap[parent];
        index = parent;
    }
    heap[index] = key;
}

void DueEventRoom::siftDown (std::size_t index) noexcept
{
    const Key key = heap[index];
    for (;;)
    {
        auto child = 2 * index + 1;
        if (child >= heapCount)
            break;
        if (child + 1 < heapCount && isEarlier (heap[child + 1], heap[child]))
            ++child;
        if (! isEarlier (heap[child], key))
            break;
        heap[index] = heap[child];
        index = child;
    }
    heap[index] = key;
}

void DueEventRoom::rebuildHeap() noexcept
{
    // From the last parent back to the root, so that both subtrees are in order before a key
    // sinks: 5 keys sink 1, then 0.
    for (auto index = heapCount / 2; index-- > 0;)
        siftDown (index);
}

} // namespace vantorel
