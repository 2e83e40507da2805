#pragma once
// Decides which part of a parted synth plays each MIDI message: the notes are spread over the
// parts, every other message goes to all of them, so that each part holds the whole channel
// state and some of the voices. A note goes where it changes nothing a single synth would do:
// a key still sounding (held, held by a pedal, or in its release) stays in the part that sounds
// it (a new note-on on it releases the old voices there, or restarts their release); channels whose notes act on each other (drums with their
// exclusive classes, mono, legato and portamento) stay whole in one part; any other note goes
// to the part with the least work. Called by the thread that renders the synth; the same
// messages with the same state of the parts always give the same parts.

#include "events/ExtendedMidiMessage.h"

#include <array>
#include <cstdint>

namespace vantorel
{

class PartRouting
{
public:
    /** What route returns for a message every part takes. */
    static constexpr int everyPart = -1;

    explicit PartRouting (int numParts) noexcept;

    /** The channel's notes all go to one part from now on. */
    void keepChannelWhole (int channel) noexcept;
    /** The channel plays a drum kit: the keys of a mute group go to one part while one sounds. */
    void setDrumChannel (int channel, bool isDrum) noexcept { drum[(std::size_t) (channel & 0x0f)] = isDrum; }
    bool isChannelWhole (int channel) const noexcept { return whole[(std::size_t) (channel & 0x0f)]; }

    /** What route asks of the parts: how much work each has, and whether one still sounds a key. */
    struct Parts
    {
        virtual ~Parts() = default;
        virtual int partLoad (int part) const noexcept = 0;
        virtual bool partSoundsKey (int part, int channel, int key) const noexcept = 0;
    };

    /** The part that plays the message, or everyPart. */
    int route (const ExtendedMidiMessage& message, const Parts& parts) noexcept;

    int getNumParts() const noexcept { return numParts; }

private:
    int leastLoaded (const Parts& parts) const noexcept;
    /** The part where the key, or on a drum channel a key of its mute group, still sounds; -1 for none. */
    int partStillSounding (std::size_t channel, std::size_t key, const Parts& parts) const noexcept;
    void followController (int channel, int controller, int value) noexcept;

    const int numParts;
    std::array<std::array<std::int8_t, Midi::numKeys>, Midi::numChannels> keyParts {};
    std::array<std::array<bool, Midi::numKeys>, Midi::numChannels> held {}, pedalHeld {};
    std::array<std::int8_t, Midi::numChannels> channelParts {};
    std::array<bool, Midi::numChannels> whole {}, drum {}, sustainDown {}, sostenutoDown {};
};

} // namespace vantorel
