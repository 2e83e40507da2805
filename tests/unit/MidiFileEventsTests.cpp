// The command-line client's MIDI file reader: standard MIDI files written here with JUCE, read
// back into the engine's "midi" events at the times their tempo maps give.
#include "MidiFileEvents.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

namespace
{
    // The message comes in by value, so a temporary straight from a JUCE factory method can be
    // stamped and handed on. The stamp is in ticks, the unit a MidiFile with ticks per quarter
    // note writes.
    juce::MidiMessage at (juce::MidiMessage m, double tick)
    {
        m.setTimeStamp (tick);
        return m;
    }

    /** Writes the tracks as a MIDI file of that format, 480 ticks per quarter note. */
    juce::File write (const TestEngine::TempDirectory& directory, const std::vector<juce::MidiMessageSequence>& tracks, int format)
    {
        // The resolution set here fixes what the tests' tick numbers mean: tick 960 is beat 2,
        // tick 240 half a beat.
        juce::MidiFile midi;
        midi.setTicksPerQuarterNote (480);
        for (const auto& track : tracks)
            midi.addTrack (track);
        const auto file = directory.file ("test.mid");
        // A JUCE FileOutputStream opens an existing file at its end, so a leftover file would be
        // appended to rather than replaced.
        file.deleteFile();
        juce::FileOutputStream out (file);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The stream
        // is closed when the function returns, so the bytes are on disk before the caller reads
        // the file.
        EXPECT_TRUE (out.openedOk() && midi.writeTo (out, format));
        return file;
    }

    // Times of the real note-ons on any channel, in the order of the event list. The mask drops
    // the channel nibble, and a note-on with velocity 0 is left out because it means note-off.
    std::vector<double> noteOnTimes (const cli::MidiFileEvents& events)
    {
        std::vector<double> times;
        for (const auto& m : events.messages)
            if ((m.bytes[0] & 0xf0) == 0x90 && m.bytes[2] > 0)
                times.push_back (m.timeMs);
        return times;
    }
}

TEST (MidiFileEvents, TempoChangesOfTheFirstTrackTimeEveryTrack)
{
    // 120 bpm, then 60 bpm from beat 2: beats 0 1 2 3 fall at 0, 500, 1000, 2000 ms.
    for (const int format : { 0, 1 })
    {
        TestEngine::TempDirectory directory;
        // Worked times: tick 480 is 500 ms at 500000 microseconds per beat. Tick 1440 lies 480
        // ticks after the change at 960, so 1000 + 1000 = 2000 ms.
        juce::MidiMessageSequence first, second;
        first.addEvent (at (juce::MidiMessage::tempoMetaEvent (500000), 0));
        first.addEvent (at (juce::MidiMessage::tempoMetaEvent (1000000), 960));
        first.addEvent (at (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0));
        first.addEvent (at (juce::MidiMessage::noteOff (1, 60), 240));
        first.addEvent (at (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), 960));
        first.addEvent (at (juce::MidiMessage::noteOff (1, 62), 1200));
        // The second track has no tempo events of its own, so its note at tick 1440 lands on 2000
        // ms only if the first track's change applies to it. At a constant 120 bpm it would be
        // 1500 ms.
        second.addEvent (at (juce::MidiMessage::noteOn (2, 64, (juce::uint8) 90), 480));
        second.addEvent (at (juce::MidiMessage::noteOff (2, 64), 720));
        second.addEvent (at (juce::MidiMessage::noteOn (2, 65, (juce::uint8) 90), 1440));
        second.addEvent (at (juce::MidiMessage::noteOff (2, 65), 1680));
        // Format 0 holds a single track, so both sequences are merged into one with no time
        // offset. The expected results are then the same for both formats.
        if (format == 0)
            first.addSequence (second, 0);

        std::string error;
        const auto events = cli::MidiFileEvents::read (format == 0 ? write (directory, { first }, 0) : write (directory, { first, second }, 1), error);
        // A failed read has to end the test here, since the lines below dereference the result.
        ASSERT_TRUE (events) << error;
        EXPECT_EQ (events->format, format);
        // In format 1 the first track gives 0 and 1000, the second 500 and 2000, so this order
        // also shows that the tracks are merged by time.
        EXPECT_EQ (noteOnTimes (*events), (std::vector<double> { 0, 500, 1000, 2000 })) << "format " << format;
        // Tick 1680 is 720 ticks, or 1.5 beats, after the change at 1000 ms: 1000 + 1500.
        EXPECT_DOUBLE_EQ (events->lengthMs(), 2500.0) << "the last note-off";
        EXPECT_EQ (events->messages.size(), 8u) << "channel messages only: no tempo or end-of-track events";
    }
}

TEST (MidiFileEvents, NoteOffsComeFirstAtOneTimeAcrossTracks)
{
    TestEngine::TempDirectory directory;
    juce::MidiMessageSequence first, second;
    // At tick 480 this note-on meets the other track's note-off for the same key and channel.
    // Taken in track order the note-on would come first, and the note-off would then cut the new
    // note.
    first.addEvent (at (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 480));
    first.addEvent (at (juce::MidiMessage::noteOff (1, 60), 960));
    // Added last but stamped 0: addEvent inserts by time, so the program change still leads its
    // track.
    first.addEvent (at (juce::MidiMessage::programChange (1, 5), 0));
    second.addEvent (at (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0));
    second.addEvent (at (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0), 480));   // a note-off by velocity 0
    std::string error;
    const auto events = cli::MidiFileEvents::read (write (directory, { first, second }, 1), error);
    ASSERT_TRUE (events) << error;

    // The file sets no tempo, so the MIDI default of 120 bpm puts tick 480 at 500 ms. The velocity
    // 0 event moves ahead of the note-on but keeps its bytes, 144 and not 128.
    EXPECT_EQ (cli::midiEventsJson (events->messages, 0, events->messages.size(), 1, 7),
               R"([{"type":"midi","time":0.0,"data":[192,5],"synth":1,"group":7},)"
               R"({"type":"midi","time":0.0,"data":[144,60,100],"synth":1,"group":7},)"
               R"({"type":"midi","time":500.0,"data":[144,60,0],"synth":1,"group":7},)"
               R"({"type":"midi","time":500.0,"data":[144,60,100],"synth":1,"group":7},)"
               R"({"type":"midi","time":1000.0,"data":[128,60,0],"synth":1,"group":7}])");
    // The index range is half open: 1 to 2 picks just the second event, whose time 0 becomes 0 +
    // 250.
    EXPECT_EQ (cli::midiEventsJson (events->messages, 1, 2, 0, 0, 250.0), R"([{"type":"midi","time":250.0,"data":[144,60,100]}])")
        << "synth 0 and no group are left out; the shift is added";
}

TEST (MidiFileEvents, FilesThatDoNotReadAreRefusedWithTheReason)
{
    TestEngine::TempDirectory directory;
    juce::MidiMessageSequence track;
    track.addEvent (at (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0));
    const auto formatTwo = write (directory, { track, track }, 2);
    std::string error;
    EXPECT_FALSE (cli::MidiFileEvents::read (formatTwo, error));
    // The whole text is compared, including the full path, so any rewording of this error has to
    // be matched here.
    EXPECT_EQ (error, formatTwo.getFullPathName().toStdString() + " is a format 2 MIDI file; only formats 0 and 1 can be played");

    const auto text = directory.file ("text.mid");
    // The right first four bytes are not enough to be accepted as a MIDI file.
    text.replaceWithText ("MThd but not really");
    EXPECT_FALSE (cli::MidiFileEvents::read (text, error));
    // The same string still held the format 2 error, so this also shows that a new failure
    // replaces the old text.
    EXPECT_NE (error.find (" is not a standard MIDI file"), std::string::npos) << error;

    // Nothing has written this file.
    EXPECT_FALSE (cli::MidiFileEvents::read (directory.file ("missing.mid"), error));
    EXPECT_EQ (error.rfind ("cannot read ", 0), 0u) << error;
}
