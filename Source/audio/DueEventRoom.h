#pragma once
// The audio thread's time-ordered store of due events. The scheduler hands events over in
// the order it sends them, which is not always time order: an event scheduled after others
// were already handed over can be due earlier than they are. Kept here, every event inside
// a block is applied at its own sample whatever order it arrived in; equal times keep their
// arrival order. Events that come in time order (the scheduler's usual case) go into a run kept
// in that order, taken from its front; one earlier than the run's last goes into a binary heap
// ordered by (time, arrival number). So an insert or a take costs one step in order and a few
// steps out of order, never a move of the whole room. All room is
// allocated at construction; nothing here allocates, locks or frees afterwards. Audio thread
// only (or whoever owns the audio side while it is stopped).

#include "events/ScheduledEvent.h"

#include <cstdint>
#include <vector>

namespace vantorel
{

/** How many due events the engine's audio thread holds in time order at once. */
constexpr std::size_t dueRoomCapacity = 8192;

class DueEventRoom
{
public:
    explicit DueEventRoom (std::size_t capacity);

    /** False when the room is full; the event is then not taken. */
    bool insert (const ScheduledEvent& event) noexcept;

    bool isEmpty() const noexcept { return size() == 0; }
    bool isFull() const noexcept { return size() == capacity; }
    std::size_t size() const noexcept { return runCount + heapCount; }

    /** The earliest event; the room must not be empty. */
    ScheduledEvent& front() noexcept { return events[frontKey().place]; }
    void popFront() noexcept;

    /** Takes out every event for which which (event) holds, handing each to dispose; the others
        keep their order. One pass over the room and one rebuild of the heap. */
    template <typename Which, typename Dispose>
    void removeIf (Which&& which, Dispose&& dispose) noexcept
    {
        const auto drops = [&] (const Key& key)
        {
            auto& event = events[key.place];
            if (! which (static_cast<const ScheduledEvent&> (event)))
                return false;
            dispose (event);
            freePlaces[numFree++] = key.place;
            return true;
        };

        std::size_t kept = 0;
        for (std::size_t i = 0; i < runCount; ++i)
            if (const auto key = run[(runHead + i) % capacity]; ! drops (key))
                run[(runHead + kept++) % capacity] = key;
        runCount = kept;

        kept = 0;
        for (std::size_t i = 0; i < heapCount; ++i)
            if (const auto key = heap[i]; ! drops (key))
                heap[kept++] = key;
        if (kept != heapCount)
        {
            heapCount = kept;
            rebuildHeap();
        }
    }

    /** Takes every event out, earliest first, handing each to dispose. */
    template <typename Dispose>
    void clear (Dispose&& dispose)
    {
        while (! isEmpty())
        {
            dispose (front());
            popFront();
        }
    }

private:
    /** What the run and the heap order; the events stay in their places. */
    struct Key
    {
        double time;
        std::uint64_t arrival;
        std::uint32_t place;
    };

    static bool isEarlier (const Key& a, const Key& b) noexcept
    {
        return a.time < b.time || (! (b.time < a.time) && a.arrival < b.arrival);
    }

    bool frontIsInRun() const noexcept
    {
        return heapCount == 0 || (runCount > 0 && isEarlier (run[runHead], heap[0]));
    }
    const Key& frontKey() const noexcept { return frontIsInRun() ? run[runHead] : heap[0]; }

    void siftUp (std::size_t index) noexcept;
    void siftDown (std::size_t index) noexcept;
    void rebuildHeap() noexcept;

    const std::size_t capacity;
    std::vector<ScheduledEvent> events;
    std::vector<std::uint32_t> freePlaces;
    std::size_t numFree = 0;
    std::vector<Key> run, heap;
    std::size_t runHead = 0, runCount = 0, heapCount = 0;
    std::uint64_t nextArrival = 0;
};

} // namespace vantorel
