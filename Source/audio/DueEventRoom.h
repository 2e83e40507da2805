#pragma once
// The audio thread's time-ordered store of due events. The scheduler hands events over in
// the order it sends them, which is not always time order: an event scheduled after others
// were already handed over can be due earlier than they are. Kept here, every event inside
// a block is applied at its own sample whatever order it arrived in; equal times keep their
// arrival order. All room is allocated at construction; nothing here allocates, locks or
// frees afterwards. Audio thread only (or whoever owns the audio side while it is stopped).

#include "scheduling/ScheduledEvent.h"

#include <vector>

class DueEventRoom
{
public:
    explicit DueEventRoom (std::size_t capacity);

    /** False when the room is full; the event is then not taken. */
    bool insert (const ScheduledEvent& event) noexcept;

    bool isEmpty() const noexcept { return first == last; }
    bool isFull() const noexcept { return first == 0 && last == events.size(); }
    std::size_t size() const noexcept { return last - first; }

    /** The earliest event; the room must not be empty. */
    ScheduledEvent& front() noexcept { return events[first]; }
    void popFront() noexcept { ++first; }

    /** Takes every event out, earliest first, handing each to dispose. */
    template <typename Dispose>
    void clear (Dispose&& dispose)
    {
        for (; first < last; ++first)
            dispose (events[first]);
        first = last = 0;
    }

private:
    void compact() noexcept;

    std::vector<ScheduledEvent> events;
    std::size_t first = 0, last = 0;
};
