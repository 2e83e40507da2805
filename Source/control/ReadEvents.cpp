#include "control/ReadEvents.h"

std::vector<ScheduledEvent> readEvents (const JsonValue& events)
{
    std::vector<ScheduledEvent> read;
    try
    {
        if (events.IsArray())
        {
            read.reserve (events.Size());
            for (const auto& element : events.GetArray())
                read.push_back (ScheduledEvent::fromJson (element));
        }
        else
        {
            read.push_back (ScheduledEvent::fromJson (events));
        }
    }
    catch (...)
    {
        for (auto& event : read)
            event.disposeUndelivered();
        throw;
    }
    return read;
}
