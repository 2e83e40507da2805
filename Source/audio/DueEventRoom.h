#pragma once
// The audio thread's time-ordered store of due events. The scheduler hands events over in
// the order it sends them, which is not always time order: an event scheduled after others
// were already handed over can be due earlier than they are. Kept here, every event inside
// a block is applied at its own sample whatever order it arrived in; equal times keep their
// arrival order. A binary heap ordered by (time, arrival number): an insert or a take costs a
// few steps whatever the order of arrival, never a move of the whole room. All room is
// allocated at construction; nothing here allocates, locks or frees afterwards. Audio thread
// only (or whoever owns the audio side while it is stopped).

#include "scheduling/ScheduledEvent.h"

#include <cstdint>
#include <vector>

class DueEventRoom
{
public:
    explicit DueEventRoom (std::size_t capacity);

    /** False when the room is full; the event is then not taken. */
    bool insert (const ScheduledEvent& event) noexcept;

    bool isEmpty() const noexcept { return count == 0; }
    bool isFull() const noexcept { return count == entries.size(); }
    std::size_t size() const noexcept { return count; }

    /** The earliest event; the room must not be empty. */
    ScheduledEvent& front() noexcept { return entries[0].event; }
    void popFront() noexcept;

    /** Takes out every event for which which (event) holds, handing each to dispose; the others
        keep their order. At most one pass over the room and one rebuild of the heap. */
    template <typename Which, typename Dispose>
    void removeIf (Which&& which, Dispose&& dispose) noexcept
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (which (static_cast<const ScheduledEvent&> (entries[i].event)))
                dispose (entries[i].event);
            else
                entries[kept++] = entries[i];
        }
        if (kept != count)
        {
            count = kept;
            rebuild();
        }
    }

    /** Takes every event out, earliest first, handing each to dispose. */
    template <typename Dispose>
    void clear (Dispose&& dispose)
    {
        while (count > 0)
        {
            dispose (front());
            popFront();
        }
        nextArrival = 0;
    }

private:
    struct Entry
    {
        ScheduledEvent event;
        std::uint64_t arrival;
    };

    static bool isEarlier (const Entry& a, const Entry& b) noexcept
    {
        return a.event.time < b.event.time || (! (b.event.time < a.event.time) && a.arrival < b.arrival);
    }

    void siftUp (std::size_t index) noexcept;
    void siftDown (std::size_t index) noexcept;
    void rebuild() noexcept;

    std::vector<Entry> entries;
    std::size_t count = 0;
    std::uint64_t nextArrival = 0;
};
