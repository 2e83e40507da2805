// What every synth type promises the engine, held to the "dls" synth and the SoundFont synth
// alike on the same bank: a note at its sample on the synth's grid, detune and master tuning
// in cents, all sound off, drum channels, a mono output, and nothing but silence on the
// outputs after the first two. What one type does on its own is tested in its own file.
#include "AudioAnalysis.h"
#include "LogCapture.h"
#include "MidiEvents.h"
#include "SoundFonts.h"
#include "SynthRendering.h"
#include "synths/DLSAudioSource.h"
#include "synths/SoundfontAudioSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace vantorel;

using namespace TestEngine;

namespace
{
    /** How each synth type is made, and where its grid puts a note. */
    template <typename Synth>
    struct SynthKind;

    template <>
    struct SynthKind<DLSAudioSource>
    {
        static std::unique_ptr<DLSAudioSource> make() { return std::make_unique<DLSAudioSource> (GeneralMidiDevice::open ({ timGM })); }

        static constexpr float onsetThreshold = 1.0e-5f;

        /** The device plays a note on its grid, within half a grid of its sample. */
        static ::testing::AssertionResult onsetFits (int sample, int onset, int referenceOnset)
        {
            if (std::abs (onset - referenceOnset - sample) <= GeneralMidiDevice::gridFrames / 2)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "onset " << onset << " of a note at " << sample << ", one at 0 sounding at " << referenceOnset;
        }
    };

    template <>
    struct SynthKind<SoundfontAudioSource>
    {
        static std::unique_ptr<SoundfontAudioSource> make() { return std::make_unique<SoundfontAudioSource> (timGM, 256); }

        static constexpr float onsetThreshold = 1.0e-6f;

        /** A note takes effect at the start of its chunk (the test's blocks hold whole chunks). */
        static ::testing::AssertionResult onsetFits (int sample, int onset, int)
        {
            const int chunkStart = sample / SoundfontAudioSource::chunkSize * SoundfontAudioSource::chunkSize;
            if (onset >= chunkStart && onset < chunkStart + SoundfontAudioSource::chunkSize)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "onset " << onset << " of a note at " << sample << ", outside its chunk from " << chunkStart;
        }
    };

    static_assert (synthBlockSize % SoundfontAudioSource::chunkSize == 0);

    template <typename Synth>
    struct SynthContract : ::testing::Test
    {
        using Kind = SynthKind<Synth>;

        static std::unique_ptr<Synth> preparedSynth (const juce::Array<std::uint8_t>& drumChannels = {})
        {
            auto synth = Kind::make();
            synth->setDrumChannels (drumChannels);
            synth->prepareToPlay (synthBlockSize, synthSampleRate);
            return synth;
        }

        /** Program 0 then key 38 on the channel, in a synth of its own with those drum channels. */
        static juce::AudioBuffer<float> key38 (int channel, const juce::Array<std::uint8_t>& drumChannels)
        {
            auto synth = preparedSynth (drumChannels);
            return renderSynth (*synth, 24000, { { 0, { (std::uint8_t) (0xc0 | channel), 0, 0, 0 } }, { 0, noteOn (38, 100, 0, channel) } });
        }

        /** Blocks of the synth into an output of that many channels, each block full of a
            leftover level before the synth renders it, as a device's buffer may be. */
        static juce::AudioBuffer<float> renderInto (Synth& synth, int numChannels, int numBlocks, ExtendedMidiMessage first)
        {
            juce::AudioBuffer<float> output (numChannels, numBlocks * synthBlockSize);
            juce::AudioBuffer<float> block (numChannels, synthBlockSize);
            TimedMidiBuffer midi;
            midi.add ({ first, 0 });
            for (int b = 0; b < numBlocks; ++b)
            {
                for (int channel = 0; channel < numChannels; ++channel)
                    juce::FloatVectorOperations::fill (block.getWritePointer (channel), 0.5f, synthBlockSize);
                synth.processNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, synthBlockSize), midi);
                midi.clearQuick();
                for (int channel = 0; channel < numChannels; ++channel)
                    output.copyFrom (channel, b * synthBlockSize, block, channel, 0, synthBlockSize);
            }
            return output;
        }
    };

    using SynthTypes = ::testing::Types<DLSAudioSource, SoundfontAudioSource>;

    struct SynthTypeNames
    {
        template <typename Synth>
        static std::string GetName (int)
        {
            return std::is_same_v<Synth, DLSAudioSource> ? "DLSAudioSource" : "SoundfontAudioSource";
        }
    };
}

TYPED_TEST_SUITE (SynthContract, SynthTypes, SynthTypeNames);

TYPED_TEST (SynthContract, NoteSoundsAtItsSampleOnTheSynthsGrid)
{
    using Kind = typename TestFixture::Kind;
    auto synth = TestFixture::preparedSynth();
    const auto reference = AudioAnalysis::firstSampleAbove (renderSynth (*synth, 4096, { { 0, noteOn (60) } }), Kind::onsetThreshold);
    ASSERT_TRUE (reference.has_value()) << "the note sounds";

    for (const int sample : { 100, 700, 1023, 1055 })
    {
        auto fresh = TestFixture::preparedSynth();
        const auto onset = AudioAnalysis::firstSampleAbove (renderSynth (*fresh, 4096, { { sample, noteOn (60) } }), Kind::onsetThreshold);
        ASSERT_TRUE (onset.has_value()) << sample;
        EXPECT_TRUE (Kind::onsetFits (sample, *onset, *reference));
        EXPECT_EQ (fresh->getSoundingNotes(), 1);
    }
}

TYPED_TEST (SynthContract, IdleSynthRendersSilence)
{
    auto synth = TestFixture::preparedSynth();
    const auto audio = renderSynth (*synth, 2048, {});
    EXPECT_EQ (AudioAnalysis::peak (audio, 0, 2048), 0.0f);
}

TYPED_TEST (SynthContract, DetunedNoteSoundsAtItsCentsAndAnInTuneNoteAfterAllSoundOff)
{
    auto reference = TestFixture::preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (60));

    // The same key again and again while the last note sounds on, each with its own detune.
    auto synth = TestFixture::preparedSynth();
    for (const int cents : { 50, 25, 0, -30 })
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (60, 100, cents))), (double) cents, 1.0) << cents;

    synth->allSoundOff();
    renderSynth (*synth, 48000, {});   // let the detuned note die away
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (60, 100, 0))), 0.0, 1.0);
}

TYPED_TEST (SynthContract, MasterTuningTransposesAndIsGivenAgainAfterARestart)
{
    auto reference = TestFixture::preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (69));

    const std::pair<float, double> tunings[] = { { 442.0f, 7.85 }, { 435.0f, -19.79 }, { 415.0f, -101.27 } };
    for (const auto& [hz, cents] : tunings)
    {
        auto synth = TestFixture::preparedSynth();
        synth->setMasterTuning (hz);
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (69))), cents, 1.0) << hz;

        synth->releaseResources();
        synth->prepareToPlay (synthBlockSize, synthSampleRate);
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (69))), cents, 1.0) << hz << " after a restart";
    }
}

TYPED_TEST (SynthContract, MasterTuningOutOfRangeIsIgnoredWithoutALogLine)
{
    // The setter runs on the audio thread: it may not log.
    auto synth = TestFixture::preparedSynth();
    LogCapture log;
    for (const float hz : { 409.9f, 460.1f, 399.0f, 500.5f })
        synth->setMasterTuning (hz);
    EXPECT_EQ (synth->getMasterTuning(), 440.0f);
    EXPECT_TRUE (log.lines.isEmpty());
    synth->setMasterTuning (460.0f);
    EXPECT_EQ (synth->getMasterTuning(), 460.0f);
}

TYPED_TEST (SynthContract, AllSoundOffEndsEveryNoteOnEveryChannel)
{
    auto synth = TestFixture::preparedSynth();
    const auto playing = renderSynth (*synth, 24000, { { 0, noteOn (60, 100, 0, 0) }, { 0, noteOn (64, 100, 0, 3) }, { 0, noteOn (67, 100, 0, 5) } });
    EXPECT_GT (AudioAnalysis::peak (playing, 19200, 4800), 0.01f);
    EXPECT_EQ (synth->getSoundingNotes(), 3);

    // Two seconds on, every release is over: what is left is below -120 dB (the SoundFont
    // synth's reverb dies away further while its tail runs; the dls synth is silent).
    synth->allSoundOff();
    EXPECT_EQ (synth->getSoundingNotes(), 0);
    const auto after = renderSynth (*synth, 96000, {});
    EXPECT_LT (AudioAnalysis::peak (after, 91200, 4800), 1.0e-6f) << "every release is over";
}

TYPED_TEST (SynthContract, DrumChannelsAlwaysIncludeNineAndNoneAbove15)
{
    auto synth = TestFixture::Kind::make();
    synth->setDrumChannels ({});
    EXPECT_TRUE (synth->isDrumChannel (9));
    synth->setDrumChannels ({ 3, 200 });
    EXPECT_TRUE (synth->isDrumChannel (3));
    EXPECT_TRUE (synth->isDrumChannel (9));
    EXPECT_FALSE (synth->isDrumChannel (10));
}

TYPED_TEST (SynthContract, DrumChannelPlaysTheKitAndPlaysMelodicAgainOnceNoLongerListed)
{
    // Key 38 on a drum channel is the kit's snare: the same sound as on channel 9, and not the
    // piano that channel 4 plays.
    const auto drum9 = TestFixture::key38 (9, {});
    const auto drum3 = TestFixture::key38 (3, { 3 });
    const auto piano4 = TestFixture::key38 (4, {});
    EXPECT_GT (AudioAnalysis::peak (drum3, 0, 24000), 0.01f);
    EXPECT_TRUE (sameSamples (drum3, drum9)) << "channel 3 plays the drum kit";
    EXPECT_FALSE (sameSamples (drum3, piano4));
    juce::AudioBuffer<float> difference (drum3);
    for (int channel = 0; channel < 2; ++channel)
        difference.addFrom (channel, 0, piano4, channel, 0, 24000, -1.0f);
    EXPECT_GT (AudioAnalysis::peak (difference, 0, 24000), 0.01f);

    // Back: with channel 3 no longer listed, the channel modes make it a melodic part again.
    auto synth = TestFixture::preparedSynth ({ 3 });
    synth->setDrumChannels ({});
    synth->setChannelModes();
    const std::vector<TimedMessage> pianoOn3 { { 0, { 0xc3, 0, 0, 0 } }, { 0, noteOn (38, 100, 0, 3) } };
    const auto again = renderSynth (*synth, 24000, pianoOn3);
    auto piano3 = TestFixture::preparedSynth();
    EXPECT_TRUE (sameSamples (again, renderSynth (*piano3, 24000, pianoOn3)));
    EXPECT_FALSE (sameSamples (again, drum3));
}

TYPED_TEST (SynthContract, MonoOutputGetsTheLeftChannel)
{
    auto mono = TestFixture::preparedSynth();
    const auto left = TestFixture::renderInto (*mono, 1, 10, noteOn (60));
    EXPECT_GT (left.getMagnitude (0, 9 * synthBlockSize, synthBlockSize), 0.01f);

    auto stereo = TestFixture::preparedSynth();
    const auto both = TestFixture::renderInto (*stereo, 2, 10, noteOn (60));
    for (int i = 0; i < left.getNumSamples(); ++i)
        ASSERT_EQ (left.getSample (0, i), both.getSample (0, i)) << "sample " << i;
}

TYPED_TEST (SynthContract, OutputsAfterTheFirstTwoAreSilent)
{
    // A device with four outputs: what was in the buffer does not stay anywhere, the first two
    // play as in stereo and the others are silent.
    auto four = TestFixture::preparedSynth();
    const auto played = TestFixture::renderInto (*four, 4, 10, noteOn (60));
    auto stereo = TestFixture::preparedSynth();
    const auto both = TestFixture::renderInto (*stereo, 2, 10, noteOn (60));

    EXPECT_GT (played.getMagnitude (0, 9 * synthBlockSize, synthBlockSize), 0.01f);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < played.getNumSamples(); ++i)
            ASSERT_EQ (played.getSample (channel, i), both.getSample (channel, i)) << "channel " << channel << " sample " << i;
    for (int channel = 2; channel < 4; ++channel)
        EXPECT_EQ (played.getMagnitude (channel, 0, played.getNumSamples()), 0.0f) << "output " << channel + 1;
}
