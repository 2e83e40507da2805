#pragma once
// MIDI messages and the scheduled events that carry them, as tests build them.

#include "events/ExtendedMidiMessage.h"
#include "events/ScheduledEvent.h"

#include <cstdint>

using namespace vantorel;

namespace TestEngine
{
    /** Note on; detune is the signed extra byte (cents). */
    inline ExtendedMidiMessage noteOn (int key, int velocity = 100, int detune = 0, int channel = 0)
    {
        return { (std::uint8_t) (0x90 | channel), (std::uint8_t) key, (std::uint8_t) velocity, (std::uint8_t) (std::int8_t) detune };
    }

    inline ExtendedMidiMessage noteOff (int key, int channel = 0)
    {
        return { (std::uint8_t) (0x80 | channel), (std::uint8_t) key, 0, 0 };
    }

    /** A MIDI event for one synth, or every synth with -1. */
    inline ScheduledEvent midiEvent (double time, ExtendedMidiMessage message, std::int8_t synth = 0, std::uint64_t group = 0)
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi, time, 0, group);
        event.midi.message = message;
        event.midi.synth = synth;
        return event;
    }

    inline ScheduledEvent groupMute (double time, std::uint64_t group, bool mute)
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::GroupMute, time, 0, group);
        event.setting.unmute = mute ? 0 : 1;
        return event;
    }
}
