// The audio graph driven by hand, block by block, with its scheduler: events land at their
// sample, strings reach the publisher, groups mute.
#include "LogCapture.h"
#include "AudioAnalysis.h"
#include "BlockDriver.h"
#include "Polling.h"
#include "TestFiles.h"
#include "util/RequestErrors.h"
#include "audio/MainAudioSource.h"
#include "events/Scheduler.h"
#include "synths/SoundfontAudioSource.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vantorel;

using namespace std::chrono_literals;

using namespace TestEngine;

namespace
{
    const ExtendedMidiMessage noteOn60 = noteOn (60);
}

TEST (MainAudioSource, NoteSoundsFromTheChunkHoldingItsSample)
{
    Engine engine;
    engine.scheduler.schedule (midiEvent (10.0, noteOn60));
    const auto audio = engine.render (8);

    const auto onset = AudioAnalysis::firstSampleAbove (audio, 1.0e-6f);
    ASSERT_TRUE (onset.has_value());
    EXPECT_GE (*onset, 448) << "sample 480 lies in the chunk starting at 448";
    EXPECT_LT (*onset, 512);
    EXPECT_DOUBLE_EQ (engine.source.getTimeInMilliseconds(), blockEndTime (8));
    EXPECT_EQ (engine.source.getTimeInSamples(), 8 * blockSize);
}

TEST (MainAudioSource, EventDueAtTheBlockEndWaitsForTheNextBlock)
{
    Engine engine;
    engine.scheduler.schedule (midiEvent (blockEndTime (1), noteOn60));
    const auto first = engine.render (1);
    EXPECT_EQ (AudioAnalysis::peak (first, 0, blockSize), 0.0f);
    const auto second = engine.render (1);
    EXPECT_GT (AudioAnalysis::peak (second, 0, 64), 0.0f) << "offset 0 of the next block";
}

TEST (MainAudioSource, EqualTimesKeepRequestOrder)
{
    Engine engine;
    for (const char* text : { "first", "second", "third" })
        engine.scheduler.schedule (ScheduledEvent::ShortString (5.0, 0, 1, text));
    engine.render (2);
    engine.scheduler.schedule (ScheduledEvent::ShortString (40.0, 0, 1, "later"));
    engine.scheduler.schedule (ScheduledEvent::ShortString (20.0, 0, 1, "earlier"));
    engine.render (10);

    const auto messages = engine.recorder.waitFor (5);
    ASSERT_EQ (messages.size(), 5u);
    const char* expected[] = { "first", "second", "third", "earlier", "later" };
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ (messages[i].text, expected[i]);
    EXPECT_EQ (messages[0].time, 5.0);
    EXPECT_EQ (messages[0].group, 1u);
    EXPECT_EQ (messages[0].key, std::nullopt);
}

TEST (MainAudioSource, LateEventPlaysAtOffsetZeroWithOneLogLine)
{
    LogCapture log;
    Engine engine;
    engine.render (4);   // the clock is now past 20 ms

    // Straight into the due queue, as a scheduler pass that came late would leave it.
    auto late = midiEvent (2.0, noteOn60);
    engine.source.getScheduledEventQueue().enqueue (late);
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    engine.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
    EXPECT_GT (AudioAnalysis::peak (block, 0, 64), 0.0f);

    engine.source.inject (midiEvent (0.0, { 0x80, 60, 0, 0 }));
    engine.render (1);
    engine.source.inject (ScheduledEvent::ShortString (0, 0, 0, "sync"));
    engine.render (1);
    engine.recorder.waitFor (1);
    EXPECT_EQ ((int) log.linesWith ("  !!!!  ").size(), 1) << log.lines.joinIntoString ("\n");
}

TEST (MainAudioSource, LateSlotStartSoundsFromTheBlockStartWithOneLogLine)
{
    LogCapture log;
    juce::TemporaryFile file (".wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file.getFile()), sampleRate, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> steady (2, 4800);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (steady.getWritePointer (channel), 0.5f, steady.getNumSamples());
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (steady, 0, steady.getNumSamples()));
    }
    Engine engine;
    ASSERT_TRUE (engine.source.loadAudioFile (0, file.getFile(), 0.0, 5000.0).wasOk());
    engine.render (4);   // the clock is now past 20 ms

    // Straight into the due queue, as a scheduler pass that came late would leave it.
    auto late = ScheduledEvent::make (ScheduledEvent::Type::StartPlayback, 2.0);
    engine.source.getScheduledEventQueue().enqueue (late);
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    engine.source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
    EXPECT_GT (std::abs (block.getSample (0, 0)), 0.1f) << "the slot sounds from the block's first sample";

    engine.source.inject (ScheduledEvent::ShortString (0, 0, 0, "sync"));
    engine.render (1);
    engine.recorder.waitFor (1);
    const auto lines = log.linesWith ("  !!!!  ");
    ASSERT_EQ ((int) lines.size(), 1) << log.lines.joinIntoString ("\n");
    EXPECT_NE (lines[0].find ("Start playback of slot 0"), std::string::npos) << lines[0];
}

TEST (MainAudioSource, MutedGroupsSkipAllButOwnedStringsAndCalls)
{
    Engine engine;
    static std::atomic<int> calls { 0 };
    calls = 0;

    engine.scheduler.schedule (groupMute (1.0, 7, true));
    engine.scheduler.schedule (midiEvent (2.0, noteOn60, 0, 7));
    engine.scheduler.schedule (ScheduledEvent::ShortString (2.0, 0, 7, "muted"));
    engine.scheduler.schedule (ScheduledEvent::OwnedString (2.0, 7, "owned"));
    auto call = ScheduledEvent::make (ScheduledEvent::Type::FunctionCall, 2.0, 0, 7);
    call.call.callback = [] (const void*, bool execute) { if (execute) ++calls; };
    engine.scheduler.schedule (call);
    engine.scheduler.schedule (ScheduledEvent::ShortString (3.0, 0, 0, "free"));

    const auto audio = engine.render (4);
    EXPECT_EQ (AudioAnalysis::peak (audio, 0, audio.getNumSamples()), 0.0f) << "the muted note stays silent";

    const auto messages = engine.recorder.waitFor (2);
    ASSERT_EQ (messages.size(), 2u);
    EXPECT_EQ (messages[0].text, "owned");
    EXPECT_EQ (messages[1].text, "free");
    EXPECT_EQ (calls.load(), 1);

    engine.scheduler.schedule (groupMute (30.0, 7, false));
    engine.scheduler.schedule (midiEvent (31.0, noteOn60, 0, 7));
    const auto after = engine.render (4);
    EXPECT_GT (AudioAnalysis::peak (after, 0, after.getNumSamples()), 0.0f);
}

TEST (MainAudioSource, SynthNumberSelectsOneOrEverySynth)
{
    struct Case { std::int8_t synth; std::vector<int> expectedNotes; };
    const Case cases[] = { { -1, { 1, 1 } }, { 1, { 0, 1 } }, { 0, { 1, 0 } }, { 2, { 0, 0 } } };
    for (const auto& c : cases)
    {
        Engine engine (2);
        engine.scheduler.schedule (midiEvent (1.0, noteOn60, c.synth));
        engine.render (2);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ (engine.source.getSynth (i)->getSoundingNotes(), c.expectedNotes[(size_t) i]) << "synth " << (int) c.synth;
    }
}

TEST (MainAudioSource, InjectedMidiPlaysAtTheNextBlockStart)
{
    Engine engine (2);
    engine.render (2);
    engine.source.inject (noteOn60, -1);
    const auto audio = engine.render (1);
    EXPECT_GT (AudioAnalysis::peak (audio, 0, 64), 0.0f);
    EXPECT_EQ (engine.source.getSynth (1)->getSoundingNotes(), 1);
}

TEST (MainAudioSource, WithoutSynthsTheOutputIsSilent)
{
    Recorder recorder;
    Configuration config;
    config.synths.clearQuick();
    MainAudioSource source (config, recorder.publisher());
    source.prepareToPlay (blockSize, sampleRate);
    juce::AudioBuffer<float> block (2, blockSize);
    for (int i = 0; i < blockSize; ++i)
        block.setSample (0, i, 0.5f);   // device input that must not leak through
    source.inject (noteOn60, 0);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
    EXPECT_EQ (AudioAnalysis::peak (block, 0, blockSize), 0.0f);
}

TEST (MainAudioSource, PrepareAgainRestartsTheClockAndDropsWhatWaits)
{
    Engine engine;
    engine.scheduler.schedule (groupMute (0.0, 5, true));
    engine.render (3);
    engine.scheduler.schedule (ScheduledEvent::OwnedString (100.0, 0, "dropped"));
    engine.scheduler.processBlock (engine.source.getTimeInMilliseconds() + 30.0);   // now in the due queue

    engine.scheduler.reset();
    engine.source.prepareToPlay (blockSize, sampleRate);
    EXPECT_EQ (engine.source.getTimeInMilliseconds(), 0.0);

    engine.scheduler.schedule (ScheduledEvent::ShortString (1.0, 0, 5, "unmuted"));
    engine.render (200 * 48 / blockSize + 1);
    const auto messages = engine.recorder.waitFor (1);
    ASSERT_EQ (messages.size(), 1u) << "the dropped string never comes and the mute is gone";
    EXPECT_EQ (messages[0].text, "unmuted");
}

TEST (MainAudioSource, UnloadableSoundfontFailsConstruction)
{
    auto config = soundfontSynths (1);
    config.synths.getReference (0).soundfontPath = juce::File ("/no/such.sf2");
    EXPECT_THROW (MainAudioSource (config, MainAudioSource::Mode::offline), FileDoesNotExist);

    config.synths.getReference (0).soundfontPath = juce::File();
    config.defaultSoundfontPath = juce::File ("/no/default.sf2");
    EXPECT_THROW (MainAudioSource (config, MainAudioSource::Mode::offline), FileDoesNotExist) << "nor an unloadable default bank";
}

TEST (MainAudioSource, SynthWithoutASoundfontPathPlaysTheDefaultBank)
{
    // The default bank under a name of its own, so that it cannot pass for the other synth's.
    TempDirectory directory;
    const auto defaultBank = directory.file ("default.sf2");
    ASSERT_TRUE (timGM.copyFileTo (defaultBank));

    auto config = soundfontSynths (2);
    config.synths.getReference (1).soundfontPath = juce::File();
    config.defaultSoundfontPath = defaultBank;
    Engine engine (config);

    const auto bankOf = [&] (int synth)
    {
        const auto* soundfont = dynamic_cast<SoundfontAudioSource*> (engine.source.getSynth (synth));
        return soundfont != nullptr ? soundfont->getFile() : juce::File();
    };
    EXPECT_EQ (bankOf (0), timGM) << "a synth with a path keeps it";
    EXPECT_EQ (bankOf (1), defaultBank);

    engine.scheduler.schedule (midiEvent (1.0, noteOn60, 1));
    const auto audio = engine.render (8);
    EXPECT_GT (AudioAnalysis::peak (audio, 0, audio.getNumSamples()), 0.01f) << "the default bank sounds";
    EXPECT_EQ (engine.source.getSynth (1)->getSoundingNotes(), 1);
}

//==============================================================================
// Due events in time order, whatever order they arrive in.

TEST (MainAudioSource, EventArrivingAfterALaterOneStillPlaysAtItsSample)
{
    LogCapture log;
    Engine engine;
    // The note-off of an earlier note was handed over first; the note-on due before it comes after.
    engine.source.getScheduledEventQueue().enqueue (midiEvent (30.0, { 0x80, 60, 0, 0 }));
    engine.source.getScheduledEventQueue().enqueue (midiEvent (10.0, noteOn60));
    const auto audio = engine.render (8);

    const auto onset = AudioAnalysis::firstSampleAbove (audio, 1.0e-6f);
    ASSERT_TRUE (onset.has_value());
    EXPECT_GE (*onset, 448) << "sample 480 lies in the chunk starting at 448";
    EXPECT_LT (*onset, 512);
    EXPECT_EQ ((int) log.linesWith ("  !!!!  ").size(), 0);
}

TEST (MainAudioSource, HostStreamOfNotesWithTheirNoteOffsIsNeverLate)
{
    // As a musical host plays: every 50 ms a note 20 ms ahead with its note-off 150 ms later,
    // so each note-on is due before the note-off of the note before it.
    LogCapture log;
    Engine engine;
    engine.source.inject (ScheduledEvent::ShortString (0, 0, 0, "start"));
    engine.render (1);

    const int blocksPer50ms = 10;   // 53 ms at 48 kHz / 256
    std::vector<double> noteOnTimes;
    for (int note = 0; note < 100; ++note)
    {
        const double now = engine.source.getTimeInMilliseconds();
        const auto key = static_cast<std::uint8_t> (48 + note % 24);
        engine.scheduler.schedule (midiEvent (now + 20.0, { 0x90, key, 100, 0 }));
        engine.scheduler.schedule (midiEvent (now + 170.0, { 0x80, key, 0, 0 }));
        noteOnTimes.push_back (now + 20.0);
        engine.render (blocksPer50ms);
    }
    engine.render (60);
    engine.source.inject (ScheduledEvent::ShortString (0, 0, 0, "end"));
    engine.render (1);
    engine.recorder.waitFor (2);

    EXPECT_EQ ((int) log.linesWith ("  !!!!  ").size(), 0) << "every event was applied at its own sample offset";
    EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 0) << "every note-off arrived";
}

//==============================================================================
// Notes of a muted or cancelled group end with it.

namespace
{
    /** A held organ note on channel 0 panned left (group 5) and one on channel 1 panned right
        (group 6), their note-offs pending far in the future. */
    void holdTwoGroupsOfNotes (Engine& engine, bool withGroup5 = true)
    {
        for (std::uint8_t channel : { 0, 1 })
        {
            engine.source.inject (midiEvent (0, { static_cast<std::uint8_t> (0xc0 | channel), 19, 0, 0 }));   // church organ
            engine.source.inject (midiEvent (0, { static_cast<std::uint8_t> (0xb0 | channel), 10, static_cast<std::uint8_t> (channel == 0 ? 0 : 127), 0 }));
        }
        engine.render (1);
        const double now = engine.source.getTimeInMilliseconds();
        if (withGroup5)
        {
            engine.scheduler.schedule (midiEvent (now + 5, { 0x90, 60, 100, 0 }, 0, 5));
            engine.scheduler.schedule (midiEvent (now + 5000, { 0x80, 60, 0, 0 }, 0, 5));
        }
        engine.scheduler.schedule (midiEvent (now + 5, { 0x91, 67, 100, 0 }, 0, 6));
        engine.scheduler.schedule (midiEvent (now + 5000, { 0x81, 67, 0, 0 }, 0, 6));
        engine.render (40);
    }

    float channelPeak (const juce::AudioBuffer<float>& audio, int channel, int start)
    {
        return audio.getMagnitude (channel, start, audio.getNumSamples() - start);
    }
}

TEST (MainAudioSource, CancellingOrMutingAGroupEndsTheNotesItStarted)
{
    // The same without group 5 at all: what is left once its note has ended. The synth's
    // reverb carries some of the right-hand note into the left channel.
    Engine reference;
    holdTwoGroupsOfNotes (reference, false);
    reference.render (4);
    const auto alone = reference.render (190);

    enum class Stop { cancel, muteEvent };
    for (const auto stop : { Stop::cancel, Stop::muteEvent })
    {
        Engine engine;
        holdTwoGroupsOfNotes (engine);
        const auto before = engine.render (4);
        ASSERT_GT (channelPeak (before, 0, 0), 0.01f);
        ASSERT_GT (channelPeak (before, 1, 0), 0.01f);

        if (stop == Stop::cancel)
        {
            engine.scheduler.cancelGroupNow (5);
        }
        else
        {
            engine.scheduler.schedule (groupMute (engine.source.getTimeInMilliseconds() + 10, 5, true));
        }

        // A second of engine time covers the organ's release.
        const auto after = engine.render (190);
        const int lastQuarter = after.getNumSamples() * 3 / 4;
        const float leftAlone = channelPeak (alone, 0, lastQuarter);
        EXPECT_LT (channelPeak (after, 0, lastQuarter), leftAlone * 1.1f + 1.0e-5f) << "group 5 fell silent";
        EXPECT_LT (leftAlone, channelPeak (before, 0, 0) * 0.1f);
        EXPECT_GT (channelPeak (after, 1, lastQuarter), 0.01f) << "group 6 sounds on";
        EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 1);
    }
}

TEST (MainAudioSource, SchedulerResetEndsNotesOfScheduledEventsOnly)
{
    Engine engine;
    holdTwoGroupsOfNotes (engine);
    engine.source.inject (midiEvent (0, { 0x92, 72, 100, 0 }));   // played at once, not scheduled

    engine.scheduler.reset();
    engine.render (190);
    EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 1) << "only the note played at once is left";
}

TEST (MainAudioSource, StoppingReachesWhatTheAudioThreadAlreadyHolds)
{
    // A note-on, strings and a function call of group 5 a little ahead, inside
    // the look-ahead, with the note-off far behind; then a cancel of group 5 or a scheduler
    // reset while they wait on the audio thread. Nothing of them may happen, and the group's id
    // plays again right after.
    enum class Stop { cancelGroup, reset };
    for (const auto stop : { Stop::cancelGroup, Stop::reset })
    {
        SCOPED_TRACE (stop == Stop::cancelGroup ? "cancelGroup" : "reset");
        static std::atomic<int> executed, dropped;
        executed = dropped = 0;

        Engine engine;
        engine.source.inject (midiEvent (0, { 0xc0, 19, 0, 0 }));   // church organ: it holds its note
        engine.render (1);
        const double now = engine.source.getTimeInMilliseconds();
        engine.scheduler.schedule (midiEvent (now + 40, noteOn60, 0, 5));
        engine.scheduler.schedule (midiEvent (now + 3000, { 0x80, 60, 0, 0 }, 0, 5));
        engine.scheduler.schedule (ScheduledEvent::OwnedString (now + 40, 5, "cancelled"));
        engine.scheduler.schedule (ScheduledEvent::ShortString (now + 40, 0, 5, "short"));
        auto call = ScheduledEvent::make (ScheduledEvent::Type::FunctionCall, now + 40, 0, 5);
        call.call.callback = [] (const void*, bool execute) { ++(execute ? executed : dropped); };
        engine.scheduler.schedule (call);
        engine.render (2);
        ASSERT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 0) << "not due yet";

        if (stop == Stop::cancelGroup)
            engine.scheduler.cancelGroupNow (5);
        else
            engine.scheduler.reset();

        const auto after = engine.render (190);
        EXPECT_EQ (AudioAnalysis::peak (after, 0, after.getNumSamples()), 0.0f) << "the note never starts";
        EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 0);
        EXPECT_EQ (executed.load(), 0);
        EXPECT_TRUE (Polling::eventually ([] { return dropped.load() == 1; })) << "the call is told it will not run";

        // The same group again: it plays, and its string is published.
        const double later = engine.source.getTimeInMilliseconds();
        engine.scheduler.schedule (midiEvent (later + 10, noteOn60, 0, 5));
        engine.scheduler.schedule (ScheduledEvent::ShortString (later + 10, 0, 5, "again"));
        const auto again = engine.render (8);
        EXPECT_GT (AudioAnalysis::peak (again, 0, again.getNumSamples()), 0.01f);
        const auto messages = engine.recorder.waitFor (1);
        ASSERT_EQ (messages.size(), 1u) << "neither cancelled string came out";
        EXPECT_EQ (messages[0].text, "again");
    }
}

//==============================================================================
// A live MIDI input that stops being played lets go of what it holds.

namespace
{
    enum class LivePath { jack, juceInput };
    constexpr int keysInput = 0, padsInput = 1;

    /** As each path plays: JACK's events on the audio thread just before the block, at a frame;
        JUCE's inputs injected from their own thread. */
    void play (Engine& engine, LivePath path, int input, const std::vector<ExtendedMidiMessage>& messages)
    {
        for (const auto& message : messages)
        {
            if (path == LivePath::jack)
                engine.source.toAudioLiveMidi (input, message, 0);
            else
                engine.source.toAudioFromLiveInput (input, message);
        }
    }

    ExtendedMidiMessage sustain (bool down, int channel = 0)
    {
        return { static_cast<std::uint8_t> (0xb0 | channel), 64, static_cast<std::uint8_t> (down ? 127 : 0), 0 };
    }

    /** Church organs, which never fade while held: channel 0 panned left, channels 1 and 2 right.
        Then what sounds on the right whatever the keys do: the pads input holds a note on channel
        1 and a scheduled note on channel 2 has its note-off a minute away. */
    void organsWithNotesOnTheRight (Engine& engine, LivePath path)
    {
        for (std::uint8_t channel : { 0, 1, 2 })
        {
            engine.source.inject (midiEvent (0, { static_cast<std::uint8_t> (0xc0 | channel), 19, 0, 0 }));
            engine.source.inject (midiEvent (0, { static_cast<std::uint8_t> (0xb0 | channel), 10, static_cast<std::uint8_t> (channel == 0 ? 0 : 127), 0 }));
        }
        engine.render (1);
        play (engine, path, padsInput, { noteOn (67, 100, 0, 1) });
        const double now = engine.source.getTimeInMilliseconds();
        engine.scheduler.schedule (midiEvent (now + 5, noteOn (72, 100, 0, 2)));
        engine.scheduler.schedule (midiEvent (now + 60000, noteOff (72, 2)));
    }
}

TEST (MainAudioSource, LiveInputThatStopsLetsGoOfItsNotesAndPedalWhileOtherNotesSoundOn)
{
    struct Case
    {
        const char* what;
        std::vector<ExtendedMidiMessage> keys, pads;   // on channel 0, the left
        bool keysPlayedWithTheStop;                    // still waiting when the input stops
        bool leftSoundsOn;
        int soundingNotesAfter;
    };
    const Case cases[] = {
        { "held note", { noteOn (60) }, {}, false, false, 2 },
        { "note held by the sustain pedal", { sustain (true), noteOn (60), noteOff (60) }, {}, false, false, 2 },
        { "key the other input holds too", { noteOn (60) }, { noteOn (60) }, false, true, 4 },
        { "pedal the other input holds down too", { sustain (true), noteOn (60), noteOff (60) }, { sustain (true) }, false, true, 2 },
        { "note not yet played when the input stops", { noteOn (60) }, {}, true, false, 2 },
    };

    for (const auto path : { LivePath::jack, LivePath::juceInput })
    {
        // What is left on the left once nothing sounds there: the synth's reverb carries some
        // of the right-hand notes over.
        Engine reference;
        organsWithNotesOnTheRight (reference, path);
        reference.render (44);
        const auto alone = reference.render (190);
        const int lastQuarter = alone.getNumSamples() * 3 / 4;
        const float leftAlone = channelPeak (alone, 0, lastQuarter);

        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (c.what) + (path == LivePath::jack ? " (JACK)" : " (JUCE input)"));
            Engine engine;
            organsWithNotesOnTheRight (engine, path);
            play (engine, path, padsInput, c.pads);
            if (! c.keysPlayedWithTheStop)
                play (engine, path, keysInput, c.keys);
            engine.render (40);
            const auto before = engine.render (4);
            ASSERT_GT (channelPeak (before, 1, 0), 0.01f);
            if (! c.keysPlayedWithTheStop)
            {
                ASSERT_GT (channelPeak (before, 0, 0), 0.01f);
                EXPECT_LT (leftAlone, channelPeak (before, 0, 0) * 0.1f);
            }

            if (c.keysPlayedWithTheStop)
                play (engine, path, keysInput, c.keys);
            engine.source.stopLiveInput (keysInput);

            // A second of engine time covers the organ's release.
            const auto after = engine.render (190);
            if (c.leftSoundsOn)
                EXPECT_GT (channelPeak (after, 0, lastQuarter), 0.01f) << "the other input still holds it";
            else
                EXPECT_LT (channelPeak (after, 0, lastQuarter), leftAlone * 1.1f + 1.0e-5f) << "the keys fell silent";
            EXPECT_GT (channelPeak (after, 1, lastQuarter), 0.01f) << "the pads and the scheduled note sound on";
            EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), c.soundingNotesAfter);
        }
    }
}

TEST (MainAudioSource, StoppingEveryLiveInputLeavesScheduledNotesAndPlaysLaterInputAgain)
{
    Engine engine;
    organsWithNotesOnTheRight (engine, LivePath::jack);
    play (engine, LivePath::juceInput, keysInput, { sustain (true, 1), noteOn (60) });
    engine.render (40);
    ASSERT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 3);

    engine.source.stopAllLiveInputs();
    engine.render (190);
    EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 1) << "the scheduled note alone";
    const auto after = engine.render (4);
    EXPECT_GT (channelPeak (after, 1, 0), 0.01f);

    // Stopping is no switch: what an input plays afterwards sounds again.
    play (engine, LivePath::jack, keysInput, { noteOn (62) });
    engine.render (20);
    EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 2);
    EXPECT_GT (channelPeak (engine.render (4), 0, 0), 0.01f);
}

//==============================================================================
// The hand-off to the outgoing thread.

TEST (MainAudioSource, FullOutgoingQueueKeepsEventsInOrderUntilThereIsRoom)
{
    // The publisher stalls (a slow subscriber, a blocked socket) while a burst falls due.
    std::mutex gate;
    std::unique_lock<std::mutex> closed (gate);
    Recorder recorder;
    auto publish = recorder.publisher();
    MainAudioSource source (soundfontSynths (1), [&] (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value,
                                                      std::string_view error)
    {
        const std::lock_guard<std::mutex> wait (gate);
        publish (text, time, group, key, value, error);
    });
    source.prepareToPlay (blockSize, sampleRate);

    const int total = (int) outgoingQueueCapacity + 1500;
    static std::vector<std::string> texts;
    texts.clear();
    for (int i = 0; i < total; ++i)
        texts.push_back (std::to_string (i));
    juce::AudioBuffer<float> block (2, blockSize);
    for (int i = 0; i < total; i += 100)
    {
        for (int j = i; j < std::min (total, i + 100); ++j)
            source.inject (ScheduledEvent::ConstantString (0, 0, 0, texts[(size_t) j].c_str()));
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
    }

    EXPECT_GT (source.getNumOverflowing(), 0u) << "the burst did not fit into the queue";
    closed.unlock();

    // Later blocks pass on what waits in the overflow as the queue drains.
    Polling::eventually ([&] { return recorder.size() >= (std::size_t) total; },
                         [&] { source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize)); Polling::Pause { 1ms }(); });

    const auto messages = recorder.waitFor ((std::size_t) total);
    ASSERT_EQ (messages.size(), (std::size_t) total);
    for (int i = 0; i < total; ++i)
        ASSERT_EQ (messages[(size_t) i].text, texts[(size_t) i]) << "in the order the audio thread handed them out";
}

//==============================================================================
TEST (MainAudioSource, ClockRestartWhileAPassRunsLeavesNoEventOfTheOldClock)
{
    // The scheduler's thread reads the clock through a gate that the test can hold shut, so
    // that a device restart happens while a pass is under way with events pending.
    struct GatedClock : TimeSource
    {
        explicit GatedClock (const TimeSource& c) : clock (c) {}
        std::int64_t getTimeInSamples() const override { return clock.getTimeInSamples(); }
        double getTimeInMilliseconds() const override
        {
            const double now = clock.getTimeInMilliseconds();
            std::unique_lock<std::mutex> lock (mutex);
            if (armed)
            {
                armed = false;
                held = true;
                changed.notify_all();
                changed.wait (lock, [this] { return ! held; });
            }
            return now;
        }

        const TimeSource& clock;
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        mutable bool armed = false, held = false;
    };

    Recorder recorder;
    MainAudioSource source (soundfontSynths (1), recorder.publisher());
    Scheduler scheduler (source.getScheduledEventQueue(), 1, 80);
    GatedClock gate (source);
    scheduler.timeSource = &gate;
    source.prepareToPlay (blockSize, sampleRate);

    juce::AudioBuffer<float> block (2, blockSize);
    const auto renderBlock = [&] { source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize)); };
    for (int i = 0; i < 200; ++i)   // about a second on the old clock
        renderBlock();
    const double oldNow = source.getTimeInMilliseconds();
    scheduler.schedule (ScheduledEvent::ShortString (oldNow + 30.0, 0, 0, "stale"));

    {
        std::unique_lock<std::mutex> lock (gate.mutex);
        gate.armed = true;
    }
    scheduler.startThread();
    {
        std::unique_lock<std::mutex> lock (gate.mutex);
        ASSERT_TRUE (gate.changed.wait_for (lock, 10s, [&] { return gate.held; })) << "a pass reads the old clock";
    }

    // The device is prepared again while that pass waits to send "stale".
    std::atomic<bool> restarted { false };
    std::thread device ([&]
    {
        scheduler.restartClock ([&] { source.prepareToPlay (blockSize, sampleRate); });
        restarted = true;
    });
    // A restart that does not wait for the pass is over quickly; give it the time to show.
    for (int i = 0; i < 500 && ! restarted; ++i)
        std::this_thread::sleep_for (1ms);
    {
        std::unique_lock<std::mutex> lock (gate.mutex);
        gate.held = false;
        gate.changed.notify_all();
    }
    device.join();

    // On the new clock: a fresh string, then blocks up to past the stale string's old time.
    scheduler.schedule (ScheduledEvent::ShortString (10.0, 0, 0, "fresh"));
    scheduler.schedule (ScheduledEvent::ShortString (oldNow + 60.0, 0, 0, "end"));
    Polling::eventually ([&] { return recorder.size() >= 2; }, [&] { renderBlock(); Polling::Pause { 1ms }(); });
    scheduler.stopThread (2000);

    const auto messages = recorder.waitFor (2);
    ASSERT_EQ (messages.size(), 2u) << (messages.empty() ? "" : messages[0].text);
    EXPECT_EQ (messages[0].text, "fresh") << "nothing timed on the old clock comes after the restart";
    EXPECT_EQ (messages[1].text, "end");
}

TEST (MainAudioSource, MutingBeyondTheGroupCapacityIsLoggedOffTheAudioThread)
{
    LogCapture log;
    Engine engine;
    const auto capacity = MainAudioSource::mutedGroupsCapacity;
    for (std::uint64_t group = 1; group <= capacity + 4; ++group)   // tens of thousands fit; the last five do not
        engine.source.inject (groupMute (0, group, true));
    engine.render (1);

    // Each line counts what came since the outgoing thread last looked.
    const auto counted = [&log]
    {
        int total = 0;
        for (const auto& line : log.linesWith (" group mutes not applied: too many groups muted at once"))
            total += std::stoi (line);
        return total;
    };
    Polling::eventually ([&] { return counted() >= 5; });
    EXPECT_EQ (counted(), 5);

    engine.scheduler.schedule (midiEvent (engine.source.getTimeInMilliseconds() + 1, noteOn60, 0, capacity - 1));
    engine.render (4);
    EXPECT_EQ (engine.source.getSynth (0)->getSoundingNotes(), 0) << "the groups that fit are muted";
}

//==============================================================================
namespace
{
    /** A time as the engine writes it in replies and messages: six decimals. */
    double writtenWithSixDecimals (double milliseconds)
    {
        char text[64];
        std::snprintf (text, sizeof (text), "%.6f", milliseconds);
        return std::strtod (text, nullptr);
    }

    /** The first sample from `from` on whose six-decimal time lies below, on or above its exact
        time: the three ways a written time can stand to the sample it names. */
    std::int64_t sampleWithWrittenPhase (double rate, std::int64_t from, int phase)
    {
        for (auto sample = from;; ++sample)
        {
            const double exact = (double) sample * 1000.0 / rate;
            const double difference = writtenWithSixDecimals (exact) * rate - (double) sample * 1000.0;
            const int sign = std::abs (difference) < 1.0e-6 ? 0 : (difference < 0.0 ? -1 : 1);
            if (sign == phase)
                return sample;
        }
    }

    struct TimedEngine : Engine
    {
        TimedEngine (double rate, int block) : Engine (slotAndSynth(), MainAudioSource::Mode::offline), blockLength (block)
        {
            source.prepareToPlay (block, rate);
        }

        static Configuration slotAndSynth()
        {
            auto config = soundfontSynths (1);
            config.numPlaybackSlots = 1;
            return config;
        }

        juce::AudioBuffer<float> renderSamples (int numSamples)
        {
            juce::AudioBuffer<float> output (2, numSamples);
            renderBlocks (source, scheduler, output, blockLength);
            return output;
        }

        int blockLength;
    };
}

TEST (MainAudioSource, TimesWrittenWithSixDecimalsLandOnTheSampleTheyName)
{
    // A host reads a time from a reply, or adds whole milliseconds to one, and schedules at it:
    // whether the written time lies a hair below, on or above its sample, the event is there.
    juce::AudioBuffer<float> steady (2, 4800);
    for (int i = 0; i < steady.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            steady.setSample (channel, i, 0.25f + (float) (i % 7) * 0.01f);

    for (const double rate : { 48000.0, 44100.0 })
    {
        // At the engine's rate, so that no resampler stands between the file and the output.
        juce::TemporaryFile file (".wav");
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file.getFile()), rate, 2, 24, {}, 0));
            ASSERT_NE (writer, nullptr);
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (steady, 0, steady.getNumSamples()));
        }

        for (const int block : { 64, 256, 441 })
            for (const int phase : { -1, 0, 1 })
                for (const double addedMs : { 0.0, 700.0 })
                {
                    const auto named = sampleWithWrittenPhase (rate, (std::int64_t) (rate * 0.2), phase);
                    const double written = writtenWithSixDecimals ((double) named * 1000.0 / rate) + addedMs;
                    const auto sample = named + (std::int64_t) std::llround (addedMs * rate * 0.001);
                    SCOPED_TRACE ("rate " + std::to_string ((int) rate) + ", block " + std::to_string (block)
                                  + ", time " + std::to_string (written) + " for sample " + std::to_string (sample));
                    const int length = (int) sample + 4096;

                    TimedEngine slotEngine (rate, block);
                    ASSERT_TRUE (slotEngine.source.loadAudioFile (0, file.getFile(), 0.0, 5000.0).wasOk());
                    auto start = ScheduledEvent::make (ScheduledEvent::Type::StartPlayback, written);
                    slotEngine.scheduler.schedule (start);
                    const auto slotOutput = slotEngine.renderSamples (length);
                    const auto onset = AudioAnalysis::firstSampleAbove (slotOutput, 0.1f);
                    ASSERT_TRUE (onset.has_value());
                    EXPECT_EQ (*onset, sample) << "the slot starts on the sample the time names";

                    // The synth starts notes on its 64-sample grid: the written time must pick
                    // the same chunk as the time at full precision.
                    const auto noteAt = [&] (double time)
                    {
                        TimedEngine noteEngine (rate, block);
                        noteEngine.scheduler.schedule (midiEvent (time, noteOn60));
                        return noteEngine.renderSamples (length);
                    };
                    const auto writtenNote = noteAt (written);
                    const auto exactNote = noteAt (((double) sample + 0.5) * 1000.0 / rate);
                    const auto noteOnset = AudioAnalysis::firstSampleAbove (writtenNote, 1.0e-6f);
                    ASSERT_TRUE (noteOnset.has_value());
                    EXPECT_EQ (noteOnset, AudioAnalysis::firstSampleAbove (exactNote, 1.0e-6f));
                    EXPECT_LT (std::abs (*noteOnset - sample), 64) << "the chunk of the sample, the attack a few samples on";
                }
    }
}
