#pragma once
// The scheduled events of audio-file slots and a configuration of slots alone, as tests and
// benches build them.

#include "events/ScheduledEvent.h"
#include "util/Configuration.h"

#include <cstdint>

using namespace vantorel;

namespace TestEngine
{
    /** A slot's event: a start (value: the position in ms), stop, gain, pan or reverb send. */
    inline ScheduledEvent slotEvent (ScheduledEvent::Type type, double time, int slot, float value = 0.0f)
    {
        auto event = ScheduledEvent::make (type, time);
        event.setting.slot = (std::uint8_t) slot;
        event.setting.value = value;
        return event;
    }

    /** No synths, that many slots. */
    inline Configuration slotsOnly (int numSlots)
    {
        Configuration config;
        config.synths.clearQuick();
        config.numPlaybackSlots = (std::uint64_t) numSlots;
        return config;
    }
}
