// The audio graph driven by hand, block by block, with its scheduler: events land at their
// sample, strings reach the publisher, groups mute.
#include "LogCapture.h"
#include "AudioAnalysis.h"
#include "MainAudioSource.h"
#include "Scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    const juce::File timGM ("/usr/share/sounds/sf2/TimGM6mb.sf2");

    struct Published
    {
        std::string text;
        double time;
        std::uint64_t group;
        std::string key;
        std::uint64_t value;
    };

    /** Collects what the outgoing thread publishes. */
    class Recorder
    {
    public:
        Publisher publisher()
        {
            return [this] (const std::string& text, double time, std::uint64_t group, const char* key, std::uint64_t value)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                messages.push_back ({ text, time, group, key != nullptr ? key : "", value });
                arrived.notify_all();
            };
        }

        std::vector<Published> waitFor (std::size_t count)
        {
            std::unique_lock<std::mutex> lock (mutex);
            arrived.wait_for (lock, 10s, [&] { return messages.size() >= count; });
            return messages;
        }

    private:
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Published> messages;
    };

    Configuration soundfontSynths (int count)
    {
        Configuration config;
        config.synths.clearQuick();
        for (int i = 0; i < count; ++i)
        {
            Configuration::Synth synth;
            synth.type = SynthType::soundfont;
            synth.soundfontPath = timGM;
            config.synths.add (synth);
        }
        return config;
    }

    /** A main audio source and its scheduler, driven without a device. */
    struct Engine
    {
        explicit Engine (int numSynths = 1)
            : source (soundfontSynths (numSynths), recorder.publisher()),
              scheduler (source.getScheduledEventQueue(), 10, 80)
        {
            scheduler.timeSource = &source;
            source.prepareToPlay (blockSize, sampleRate);
        }

        /** Renders blocks, each after one scheduler pass at the block's start time. */
        juce::AudioBuffer<float> render (int numBlocks)
        {
            juce::AudioBuffer<float> output (2, numBlocks * blockSize);
            juce::AudioBuffer<float> block (2, blockSize);
            for (int i = 0; i < numBlocks; ++i)
            {
                scheduler.processBlock (source.getTimeInMilliseconds());
                block.clear();
                source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
                for (int channel = 0; channel < 2; ++channel)
                    output.copyFrom (channel, i * blockSize, block, channel, 0, blockSize);
            }
            return output;
        }

        Recorder recorder;
        MainAudioSource source;
        Scheduler scheduler;
    };

    ScheduledEvent midiEvent (double time, ExtendedMidiMessage message, std::int8_t synth = 0, std::uint64_t group = 0)
    {
        auto event = ScheduledEvent::make (ScheduledEvent::Type::Midi, time, 0, group);
        event.midi.message = message;
        event.midi.synth = synth;
        return event;
    }

    const ExtendedMidiMessage noteOn60 { 0x90, 60, 100, 0 };

    double blockEndTime (int blocks) { return blocks * blockSize / sampleRate * 1000.0; }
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
    EXPECT_EQ (messages[0].key, "");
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
    EXPECT_EQ (log.countStartingWith ("!!!!  "), 1) << log.lines.joinIntoString ("\n");
}

TEST (MainAudioSource, MutedGroupsSkipAllButOwnedStringsAndCalls)
{
    Engine engine;
    static std::atomic<int> calls { 0 };
    calls = 0;

    auto mute = ScheduledEvent::make (ScheduledEvent::Type::GroupMute, 1.0, 0, 7);
    mute.setting.unmute = 0;
    engine.scheduler.schedule (mute);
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

    auto unmute = ScheduledEvent::make (ScheduledEvent::Type::GroupMute, 30.0, 0, 7);
    unmute.setting.unmute = 1;
    engine.scheduler.schedule (unmute);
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
    auto mute = ScheduledEvent::make (ScheduledEvent::Type::GroupMute, 0.0, 0, 5);
    engine.scheduler.schedule (mute);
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
    config.defaultSoundfontPath = timGM;
    EXPECT_NO_THROW (MainAudioSource (config, MainAudioSource::Mode::offline)) << "an empty path means the default bank";
}
