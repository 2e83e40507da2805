/*
 * Turns each input's messages into one bit per held note and per pressed pedal. The queries read
 * those bits, and the two that look at other inputs let release end only what no other input still
 * holds.
 */
#include "audio/LiveInputNotes.h"

namespace vantorel
{

void LiveInputNotes::follow (int input, const ExtendedMidiMessage& message) noexcept
{
    if (! isInput (input))
        return;
    auto& held = inputs[(std::size_t) input];
    const int channel = message.channel();
    const int key = message.data1 & 0x7f;

    if (message.startsNote())
    {
        // Channel 2, key 70 is bit 6 of word 5. A repeated note-on sets the same bit, so one
        // note-off clears it.
        held.notes[wordOf (channel, key)] |= bitOf (key);
        return;
    }
    if (message.endsNote())
    {
        held.notes[wordOf (channel, key)] &= ~bitOf (key);
        return;
    }

    switch (message.kind())
    {
        case Midi::controlChange:
            if (message.data1 == Midi::sustainPedal)
            {
                // Values from 64 up press the pedal, lower ones lift it: 63 clears the channel's
                // bit.
                if (message.data2 >= 64)
                    held.pedals |= (std::uint16_t) (1u << channel);
                else
                    held.pedals &= (std::uint16_t) ~(1u << channel);
            }
            else if (message.data1 == Midi::allSoundOff || message.data1 == Midi::allNotesOff)
            {
                // A channel's 128 keys fill two words: channel 3 has words 6 and 7. Its pedal bit
                // stays as it is.
                held.notes[wordOf (channel, 0)] = 0;
                held.notes[wordOf (channel, 64)] = 0;
            }
            else if (message.data1 == Midi::resetAllControllers)
            {
                held.pedals &= (std::uint16_t) ~(1u << channel);
            }
            break;

        default:
            break;
    }
}

bool LiveInputNotes::holdsNote (int input, int channel, int key) const noexcept
{
    // Channel and key are masked into range; an input outside the room holds nothing.
    return isInput (input) && (inputs[(std::size_t) input].notes[wordOf (channel & 0x0f, key & 0x7f)] & bitOf (key & 0x7f)) != 0;
}

bool LiveInputNotes::holdsPedal (int input, int channel) const noexcept
{
    return isInput (input) && (inputs[(std::size_t) input].pedals & (1u << (channel & 0x0f))) != 0;
}

bool LiveInputNotes::heldByAnother (int input, int channel, int key) const noexcept
{
    // The input itself is skipped, so its own bit never counts.
    for (int other = 0; other < numInputs; ++other)
        if (other != input && holdsNote (other, channel, key))
            return true;
    return false;
}

bool LiveInputNotes::pedalHeldByAnother (int input, int channel) const noexcept
{
    for (int other = 0; other < numInputs; ++other)
        if (other != input && holdsPedal (other, channel))
            return true;
    return false;
}

void LiveInputNotes::forgetNotes() noexcept
{
    for (auto& held : inputs)
        held.notes.fill (0);
}

void LiveInputNotes::clear() noexcept
{
    for (auto& held : inputs)
        held = {};
}

} // namespace vantorel
