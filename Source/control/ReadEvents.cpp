/*
 * Turns one JSON event, or an array of them, into a list that is complete or not returned at all.
 */
#include "control/ReadEvents.h"

namespace vantorel
{

std::vector<ScheduledEvent> readEvents (const JsonValue& events, std::span<const EffectForm> effects)
{
    std::vector<ScheduledEvent> read;
    try
    {
        if (events.IsArray())
        {
            read.reserve (events.Size());
            for (const auto& element : events.GetArray())
                read.push_back (ScheduledEvent::fromJson (element, effects));
        }
        else
        {
            read.push_back (ScheduledEvent::fromJson (events, effects));
        }
    }
    catch (...)
    {
        // If the third element fails, the two before it are disposed of here.
        for (auto& event : read)
            event.disposeUndelivered();
        throw;
    }
    return read;
}

} // namespace vantorel
