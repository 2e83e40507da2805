#pragma once
// A standard MIDI file (format 0 or 1) read into the channel messages it plays, each at its time
// in milliseconds from the start of the file as the file's tempo map puts it, and written as the
// engine's "midi" events. Runs on the main thread; reads the whole file into memory.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli
{
    struct TimedMidiMessage
    {
        double timeMs = 0;
        std::uint8_t bytes[3] {};
        int size = 0;
    };

    struct MidiFileEvents
    {
        int format = 0;
        int tracks = 0;
        std::vector<TimedMidiMessage> messages;   // in time order, note-offs before note-ons at one time

        double lengthMs() const { return messages.empty() ? 0.0 : messages.back().timeMs; }

        /** The file's messages, or nothing with the reason in *error. */
        static std::optional<MidiFileEvents> read (const juce::File& file, std::string& error);
    };

    /** Messages [begin, end) as a JSON array of "midi" events for one synth, in one group
        (0: none), each at its time plus shift. */
    std::string midiEventsJson (const std::vector<TimedMidiMessage>& messages, std::size_t begin, std::size_t end,
                                int synth, std::uint64_t group, double shiftMs = 0);
}
