#include "audio/DueEventRoom.h"

#include <algorithm>
#include <cstring>

DueEventRoom::DueEventRoom (std::size_t capacity)
    : events (std::max<std::size_t> (capacity, 1))
{
}

void DueEventRoom::compact() noexcept
{
    // The records are trivially copyable: moving them is a plain memory move.
    std::memmove (events.data(), events.data() + first, (last - first) * sizeof (ScheduledEvent));
    last -= first;
    first = 0;
}

bool DueEventRoom::insert (const ScheduledEvent& event) noexcept
{
    if (last == events.size())
    {
        if (first == 0)
            return false;
        compact();
    }

    // Usually the new event is the latest: then it simply goes at the end.
    if (first == last || ! (event.time < events[last - 1].time))
    {
        events[last++] = event;
        return true;
    }

    const auto begin = events.begin() + (std::ptrdiff_t) first;
    const auto end = events.begin() + (std::ptrdiff_t) last;
    const auto place = std::upper_bound (begin, end, event.time,
                                         [] (double time, const ScheduledEvent& e) { return time < e.time; });
    const auto index = (std::size_t) (place - events.begin());
    std::memmove (events.data() + index + 1, events.data() + index, (last - index) * sizeof (ScheduledEvent));
    events[index] = event;
    ++last;
    return true;
}
