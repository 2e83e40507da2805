/*
 * Turns a MIDI file into one time-ordered list of short channel messages and writes slices of that
 * list as JSON. Reading goes from ticks to seconds to milliseconds, merges the tracks and sorts
 * the result; every refusal returns nothing and puts a reason in the error text. The writer takes
 * an index range, so a caller can send a long file in batches from the same list without copying
 * it.
 */
#include "MidiFileEvents.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

namespace cli
{
    namespace
    {
        bool isChannelMessage (const juce::MidiMessage& m)
        {
            // Status bytes 0x80 to 0xef are channel messages; system exclusive and meta events
            // start at 0xf0 or above and are left out. The limit of 3 bytes is also what keeps the
            // copy into TimedMidiMessage::bytes within bounds.
            const auto size = m.getRawDataSize();
            return size >= 1 && size <= 3 && m.getRawData()[0] >= 0x80 && m.getRawData()[0] < 0xf0;
        }
    }

    std::optional<MidiFileEvents> MidiFileEvents::read (const juce::File& file, std::string& error)
    {
        const auto name = file.getFullPathName().toStdString();
        juce::FileInputStream in (file);
        if (! in.openedOk())
        {
            error = "cannot read " + name + ": " + in.getStatus().getErrorMessage().toStdString();
            return std::nullopt;
        }

        juce::MidiFile midi;
        int format = -1;
        // Missing note-offs are added at the end of their track, so that no note hangs on.
        if (! midi.readFrom (in, true, &format))
        {
            error = name + " is not a standard MIDI file (no valid header, or a track runs past the end of the file)";
            return std::nullopt;
        }
        if (format != 0 && format != 1)
        {
            error = name + " is a format " + std::to_string (format) + " MIDI file; only formats 0 and 1 can be played";
            return std::nullopt;
        }
        // Must come before the conversion to seconds, which divides by the ticks per quarter note.
        if (midi.getTimeFormat() == 0)
        {
            error = name + " has no time division (0 ticks per quarter note)";
            return std::nullopt;
        }

        // Tempo changes of every track apply to all of them (format 1 keeps them in the first).
        midi.convertTimestampTicksToSeconds();

        MidiFileEvents events;
        events.format = format;
        events.tracks = midi.getNumTracks();
        for (int t = 0; t < midi.getNumTracks(); ++t)
            for (const auto* holder : *midi.getTrack (t))
                if (isChannelMessage (holder->message))
                {
                    TimedMidiMessage timed;
                    // The time stamp is in seconds after the conversion, so 0.5 becomes 500.
                    timed.timeMs = holder->message.getTimeStamp() * 1000.0;
                    timed.size = holder->message.getRawDataSize();
                    std::copy_n (holder->message.getRawData(), timed.size, timed.bytes);
                    events.messages.push_back (timed);
                }

        // One time line for all tracks; at one time a note ends before one begins, so that a
        // repeated note of another track is not cut short.
        const auto isNoteOff = [] (const TimedMidiMessage& m)
        {
            // The mask drops the channel, so 0x93 counts as 0x90. A note-on with velocity 0 is a
            // note-off by the MIDI standard.
            const int kind = m.bytes[0] & 0xf0;
            return kind == 0x80 || (kind == 0x90 && m.bytes[2] == 0);
        };
        // The sort must be stable: messages that tie keep their order from the file, so a program
        // change written before a note at the same time still precedes it.
        std::stable_sort (events.messages.begin(), events.messages.end(), [&] (const auto& a, const auto& b)
        {
            if (a.timeMs != b.timeMs)
                return a.timeMs < b.timeMs;
            return isNoteOff (a) && ! isNoteOff (b);
        });
        return events;
    }

    std::string midiEventsJson (const std::vector<TimedMidiMessage>& messages, std::size_t begin, std::size_t end,
                                int synth, std::uint64_t group, double shiftMs)
    {
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> json (text);
        json.StartArray();
        // An end beyond the list is cut to its size, and an empty range gives an empty array.
        for (auto i = begin; i < end && i < messages.size(); ++i)
        {
            const auto& m = messages[i];
            json.StartObject();
            json.Key ("type");
            json.String ("midi");
            json.Key ("time");
            json.Double (m.timeMs + shiftMs);
            json.Key ("data");
            json.StartArray();
            for (int b = 0; b < m.size; ++b)
                json.Int (m.bytes[b]);
            json.EndArray();
            // Synth 0 is left out of the event, while -1, for all synths, is written.
            if (synth != 0)
            {
                json.Key ("synth");
                json.Int (synth);
            }
            if (group != 0)
            {
                json.Key ("group");
                json.Uint64 (group);
            }
            json.EndObject();
        }
        json.EndArray();
        return text.GetString();
    }
}
