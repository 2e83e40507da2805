#include "LogCapture.h"
#include "AudioAnalysis.h"
#include "util/RequestErrors.h"
#include "MidiEvents.h"
#include "SoundFonts.h"
#include "synths/SoundfontAudioSource.h"
#include "SynthRendering.h"

#include <gtest/gtest.h>

using TestEngine::fluidMonoSf3;
using TestEngine::noteOn;
using TestEngine::timGM;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    using TestEngine::TimedMessage;

    /** Renders numSamples in blocks, handing each message to the block that holds its sample. */
    juce::AudioBuffer<float> render (SoundfontAudioSource& synth, int numSamples, const std::vector<TimedMessage>& messages)
    {
        return TestEngine::renderSynth (synth, numSamples, messages, blockSize);
    }

    std::unique_ptr<SoundfontAudioSource> preparedSynth (const juce::File& bank = timGM)
    {
        auto synth = std::make_unique<SoundfontAudioSource> (bank, 256);
        synth->prepareToPlay (blockSize, sampleRate);
        return synth;
    }

    double keyPeriod (int key) { return sampleRate / (440.0 * std::pow (2.0, (key - 69) / 12.0)); }

    /** The period of the note held from sample 0, measured after its attack: a drawbar organ
        without reverb and chorus, a steady tone without inharmonic partials or modulation. */
    double periodOfNote (SoundfontAudioSource& synth, ExtendedMidiMessage note)
    {
        constexpr std::uint8_t organ = 16;
        const auto audio = render (synth, 36000, { { 0, { 0xc0, organ, 0, 0 } },
                                                   { 0, { 0xb0, 91, 0, 0 } },
                                                   { 0, { 0xb0, 93, 0, 0 } },
                                                   { 0, note } });
        return AudioAnalysis::measurePeriod (audio, 4800, 24000, keyPeriod (note.data1));
    }

}

TEST (SoundfontAudioSource, NoteTakesEffectAtTheStartOfItsChunk)
{
    auto synth = preparedSynth();
    const auto audio = render (*synth, 4096, { { 100, noteOn (60) } });
    const auto onset = AudioAnalysis::firstSampleAbove (audio, 1.0e-6f);
    ASSERT_TRUE (onset.has_value()) << "the note sounds";
    EXPECT_GE (*onset, 64);
    EXPECT_LT (*onset, 128);
    EXPECT_TRUE (synth->isActive());
    EXPECT_EQ (synth->getSoundingNotes(), 1);
}

TEST (SoundfontAudioSource, IdleSynthRendersSilence)
{
    auto synth = preparedSynth();
    const auto audio = render (*synth, 2048, {});
    EXPECT_EQ (AudioAnalysis::peak (audio, 0, 2048), 0.0f);
    EXPECT_FALSE (synth->isActive());
}

TEST (SoundfontAudioSource, DetunedNoteSoundsSharpAndLaterNoteInTune)
{
    auto reference = preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (60));

    auto synth = preparedSynth();
    const double detuned = periodOfNote (*synth, noteOn (60, 100, 50));
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, detuned), 50.0, 1.0);

    synth->allSoundOff();
    render (*synth, 48000, {});   // let the detuned note die away
    const double again = periodOfNote (*synth, noteOn (60, 100, 0));
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, again), 0.0, 1.0);

    const double flat = periodOfNote (*synth, noteOn (60, 100, -30));
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, flat), -30.0, 1.0);
}

TEST (SoundfontAudioSource, EachNoteOfAChannelKeepsItsOwnDetuneThroughLaterNotesAndPitchBends)
{
    // Key 60 starts 40 cents sharp; key 72 then starts 20 cents flat on the same channel and a
    // pitch bend makes every voice of the channel compute its pitch again. Key 72 is released
    // and dies away, and key 60 still sounds 40 cents sharp.
    auto reference = preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (60));

    auto synth = preparedSynth();
    constexpr std::uint8_t organ = 16;
    const auto audio = render (*synth, 48000, { { 0, { 0xc0, organ, 0, 0 } },
                                                { 0, { 0xb0, 91, 0, 0 } },
                                                { 0, { 0xb0, 93, 0, 0 } },
                                                { 0, noteOn (60, 100, 40) },
                                                { 4800, noteOn (72, 100, -20) },
                                                { 9600, { 0xe0, 0x00, 0x50, 0 } },
                                                { 12000, { 0xe0, 0x00, 0x40, 0 } },
                                                { 14400, TestEngine::noteOff (72) } });
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, AudioAnalysis::measurePeriod (audio, 28800, 19200, keyPeriod (60))), 40.0, 1.0);

    // A note started without a detune of its own keeps the one its key was given last.
    synth->noteOff (60, 0);
    render (*synth, 48000, {});
    synth->noteOn (60, 100, 0, 0);
    const auto again = render (*synth, 36000, {});
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, AudioAnalysis::measurePeriod (again, 4800, 24000, keyPeriod (60))), 40.0, 1.0);
}

TEST (SoundfontAudioSource, MasterTuningTransposesEveryChannel)
{
    auto reference = preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (69));

    const std::pair<float, double> tunings[] = { { 442.0f, 7.85 }, { 435.0f, -19.79 }, { 415.0f, -101.27 } };
    for (const auto& [hz, cents] : tunings)
    {
        auto synth = preparedSynth();
        synth->setMasterTuning (hz);
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (69))), cents, 1.0) << hz;
    }
}

TEST (SoundfontAudioSource, MasterTuningOutOfRangeIsIgnoredWithoutALogLine)
{
    // The synth's setter runs on the audio thread: it may not log.
    auto synth = preparedSynth();
    LogCapture log;
    for (const float hz : { 409.9f, 460.1f, 399.0f, 500.5f })
        synth->setMasterTuning (hz);
    EXPECT_EQ (synth->getMasterTuning(), 440.0f);
    EXPECT_TRUE (log.lines.isEmpty());
    synth->setMasterTuning (460.0f);
    EXPECT_EQ (synth->getMasterTuning(), 460.0f);
}

TEST (SoundfontAudioSource, CompressedSf3BankPlays)
{
    auto synth = preparedSynth (fluidMonoSf3);
    const auto audio = render (*synth, 9600, { { 0, noteOn (64) } });
    EXPECT_GT (AudioAnalysis::peak (audio, 0, 9600), 0.01f);
}

TEST (SoundfontAudioSource, UnloadableBankThrows)
{
    for (const auto& file : { juce::File ("/no/such/bank.sf2"), juce::File ("/etc/hostname") })
    {
        try
        {
            SoundfontAudioSource synth (file, 256);
            FAIL() << file.getFullPathName();
        }
        catch (const FileDoesNotExist& e)
        {
            EXPECT_EQ (e.asString(), "Could not load soundfont");
        }
    }
}

TEST (SoundfontAudioSource, AllSoundOffKeepsRenderingTheTailThenGoesIdle)
{
    auto synth = preparedSynth();
    render (*synth, 4800, { { 0, noteOn (60) } });
    synth->allSoundOff();
    EXPECT_EQ (synth->getSoundingNotes(), 0);

    // The countdown runs out in the block that takes it to zero or below.
    const int blocksOfTail = (SoundfontAudioSource::tailSamples + blockSize - 1) / blockSize;
    render (*synth, (blocksOfTail - 1) * blockSize, {});
    EXPECT_TRUE (synth->isActive());
    render (*synth, blockSize, {});
    EXPECT_FALSE (synth->isActive());
    const auto after = render (*synth, 2048, {});
    EXPECT_EQ (AudioAnalysis::peak (after, 0, 2048), 0.0f);
}

TEST (SoundfontAudioSource, MidiMessageKinds)
{
    auto synth = preparedSynth();
    synth->processMidiMessage ({ 0xb3, 7, 64, 0 }, 0);
    EXPECT_EQ (synth->getCc (7, 3), 64);
    synth->processMidiMessage ({ 0xe3, 0x00, 0x50, 0 }, 0);
    EXPECT_EQ (synth->getPitchBend (3), 0x50 << 7);
    synth->setPitchBendRange (12, 3);
    EXPECT_EQ (synth->getPitchBendRange (3), 12);

    synth->processMidiMessage (noteOn (60, 0), 0);
    EXPECT_EQ (synth->getSoundingNotes(), -1) << "velocity 0 is a note-off";
    synth->processMidiMessage ({ 0x80, 60, 0, 0 }, 0);
    EXPECT_EQ (synth->getSoundingNotes(), -2);
    synth->processMidiMessage ({ 0xa0, 60, 10, 0 }, 0);
    synth->processMidiMessage ({ 0xf0, 1, 2, 0 }, 0);
    EXPECT_FALSE (synth->isActive());
}

TEST (SoundfontAudioSource, DrumChannelsAlwaysIncludeNine)
{
    SoundfontAudioSource synth (timGM, 256);
    synth.setDrumChannels ({});
    EXPECT_TRUE (synth.isDrumChannel (9));
    synth.setDrumChannels ({ 3, 200 });
    EXPECT_TRUE (synth.isDrumChannel (3));
    EXPECT_TRUE (synth.isDrumChannel (9));
    EXPECT_FALSE (synth.isDrumChannel (10));

    // A drum channel plays the percussion bank (from its next program change on): key 38 is a
    // snare there, not a piano note.
    synth.prepareToPlay (blockSize, sampleRate);
    const auto drum = render (synth, 24000, { { 0, { 0xc3, 0, 0, 0 } }, { 0, noteOn (38, 100, 0, 3) } });
    const auto piano = render (synth, 24000, { { 0, { 0xc4, 0, 0, 0 } }, { 0, noteOn (38, 100, 0, 4) } });
    EXPECT_GT (AudioAnalysis::peak (drum, 0, 24000), 0.01f);
    juce::AudioBuffer<float> difference (drum);
    for (int channel = 0; channel < 2; ++channel)
        difference.addFrom (channel, 0, piano, channel, 0, 24000, -1.0f);
    EXPECT_GT (AudioAnalysis::peak (difference, 0, 24000), 0.01f);
}
