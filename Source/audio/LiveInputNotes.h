#pragma once
// What each live MIDI input holds on the first synth: the notes it started and has not ended,
// per channel and key, and the channels whose sustain pedal it holds down. An input that stops
// being played lets go of exactly these. The room for every input is part of the object: nothing
// is allocated, ever. Audio thread only.

#include "events/ExtendedMidiMessage.h"

#include <array>
#include <bit>
#include <cstdint>

namespace vantorel
{

class LiveInputNotes
{
public:
    /** Inputs are numbered from 0; a number outside the room is not followed. */
    static constexpr int numInputs = 32;

    /** A message the input played: its note-ons, note-offs, sustain pedal and the controllers
        that end notes or reset the pedal are followed; everything else is ignored. */
    void follow (int input, const ExtendedMidiMessage& message) noexcept;

    /** Calls send (message) with a note-off for every note the input holds, then a sustain-off
        (controller 64, value 0) for every channel whose pedal it holds down, and forgets them.
        A note or a pedal that another input holds as well is left sounding for that one. */
    template <typename Send>
    void release (int input, Send&& send) noexcept
    {
        if (! isInput (input))
            return;
        auto& held = inputs[(std::size_t) input];
        for (std::size_t word = 0; word < held.notes.size(); ++word)
        {
            for (auto bits = held.notes[word]; bits != 0; bits &= bits - 1)
            {
                const int note = (int) (word * 64) + std::countr_zero (bits);
                const int channel = note / Midi::numKeys, key = note % Midi::numKeys;
                held.notes[word] &= ~bitOf (key);
                if (! heldByAnother (input, channel, key))
                    send (ExtendedMidiMessage::noteOffFor (channel, key));
            }
        }
        for (auto pedals = held.pedals; pedals != 0; pedals &= (std::uint16_t) (pedals - 1))
        {
            const int channel = std::countr_zero (pedals);
            held.pedals &= (std::uint16_t) ~(1u << channel);
            if (! pedalHeldByAnother (input, channel))
                send (ExtendedMidiMessage::controlChangeFor (channel, Midi::sustainPedal, 0));
        }
    }

    bool holdsNote (int input, int channel, int key) const noexcept;
    bool holdsPedal (int input, int channel) const noexcept;

    /** All sound was turned off: no note sounds any more, pedals stay as they are. */
    void forgetNotes() noexcept;
    void clear() noexcept;

private:
    struct Held
    {
        std::array<std::uint64_t, Midi::numNotes / 64> notes {};   // channel c, key k: bit c * 128 + k
        std::uint16_t pedals = 0;                           // bit c: channel c's pedal is down
    };

    static bool isInput (int input) noexcept { return input >= 0 && input < numInputs; }
    static std::size_t wordOf (int channel, int key) noexcept { return (std::size_t) (channel * 2 + key / 64); }
    static std::uint64_t bitOf (int key) noexcept { return std::uint64_t (1) << (key % 64); }

    bool heldByAnother (int input, int channel, int key) const noexcept;
    bool pedalHeldByAnother (int input, int channel) const noexcept;

    std::array<Held, numInputs> inputs {};
};

} // namespace vantorel
