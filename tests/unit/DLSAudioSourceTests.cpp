#include "AudioAnalysis.h"
#include "synths/DLSAudioSource.h"
#include "LogCapture.h"
#include "MidiEvents.h"
#include "SoundFonts.h"
#include "SynthRendering.h"

#include <gtest/gtest.h>

using TestEngine::noteOff;
using TestEngine::noteOn;
using TestEngine::timGM;
using TestEngine::TimedMessage;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr std::uint8_t organ = 16;

    std::unique_ptr<DLSAudioSource> preparedSynth (const juce::Array<std::uint8_t>& drumChannels = {})
    {
        auto synth = std::make_unique<DLSAudioSource> (GMMusicDevice::open ({ timGM }));
        synth->setDrumChannels (drumChannels);
        synth->prepareToPlay (blockSize, sampleRate);
        return synth;
    }

    juce::AudioBuffer<float> render (DLSAudioSource& synth, int numSamples, const std::vector<TimedMessage>& messages = {})
    {
        return TestEngine::renderSynth (synth, numSamples, messages, blockSize);
    }

    double keyPeriod (int key) { return sampleRate / (440.0 * std::pow (2.0, (key - 69) / 12.0)); }

    /** Period of the note held from sample 0 on a drawbar organ without reverb and chorus. */
    double periodOfNote (DLSAudioSource& synth, ExtendedMidiMessage note)
    {
        const auto audio = render (synth, 36000, { { 0, { 0xc0, organ, 0, 0 } }, { 0, { 0xb0, 91, 0, 0 } },
                                                   { 0, { 0xb0, 93, 0, 0 } }, { 0, note } });
        return AudioAnalysis::measurePeriod (audio, 4800, 24000, keyPeriod (note.data1));
    }

    bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < a.getNumSamples(); ++i)
                if (a.getSample (channel, i) != b.getSample (channel, i))
                    return false;
        return true;
    }

    /** Program 0 then key 38 on the channel, in a synth of its own with those drum channels. */
    juce::AudioBuffer<float> key38 (int channel, const juce::Array<std::uint8_t>& drumChannels)
    {
        auto synth = preparedSynth (drumChannels);
        return render (*synth, 24000, { { 0, { (std::uint8_t) (0xc0 | channel), 0, 0, 0 } }, { 0, noteOn (38, 100, 0, channel) } });
    }
}

TEST (DLSAudioSource, NoteSoundsFromItsOffsetWithinTheDevicesGrid)
{
    auto synth = preparedSynth();
    const auto reference = AudioAnalysis::firstSampleAbove (render (*synth, 4096, { { 0, noteOn (60) } }), 1.0e-5f);
    ASSERT_TRUE (reference.has_value());

    for (const int sample : { 100, 700, 1023, 1055 })
    {
        auto fresh = preparedSynth();
        const auto onset = AudioAnalysis::firstSampleAbove (render (*fresh, 4096, { { sample, noteOn (60) } }), 1.0e-5f);
        ASSERT_TRUE (onset.has_value()) << sample;
        EXPECT_LE (std::abs (*onset - *reference - sample), GMMusicDevice::gridFrames / 2) << sample;
        EXPECT_EQ (fresh->getSoundingNotes(), 1);
    }
}

TEST (DLSAudioSource, DetunedNoteSoundsAtItsFractionalNoteNumber)
{
    auto reference = preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (60));

    auto synth = preparedSynth();
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (60, 100, 50))), 50.0, 1.0);
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (60, 100, 25))), 25.0, 1.0);
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (60, 100, 0))), 0.0, 1.0);
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (60, 100, -30))), -30.0, 1.0);
}

TEST (DLSAudioSource, MasterTuningTransposesAndIsGivenAgainAfterARestart)
{
    auto reference = preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (69));

    const std::pair<float, double> tunings[] = { { 442.0f, 7.85 }, { 435.0f, -19.79 }, { 415.0f, -101.27 } };
    for (const auto& [hz, cents] : tunings)
    {
        auto synth = preparedSynth();
        synth->setMasterTuning (hz);
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (69))), cents, 1.0) << hz;

        synth->releaseResources();
        synth->prepareToPlay (blockSize, sampleRate);
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodOfNote (*synth, noteOn (69))), cents, 1.0) << hz << " after a restart";
    }
}

TEST (DLSAudioSource, RhythmPartMessageMakesAnyChannelADrumChannelAndBack)
{
    // Key 38 on a drum channel is the kit's snare: the same sound as on channel 9, and not the
    // piano that channel 4 plays.
    const auto drum9 = key38 (9, {});
    const auto drum3 = key38 (3, { 3 });
    const auto piano4 = key38 (4, {});
    EXPECT_GT (AudioAnalysis::peak (drum3, 0, 24000), 0.01f);
    EXPECT_TRUE (sameSamples (drum3, drum9)) << "channel 3 plays the drum kit";
    EXPECT_FALSE (sameSamples (drum3, piano4));

    // Back: with channel 3 no longer listed, the channel modes make it a melodic part again.
    auto synth = preparedSynth ({ 3 });
    synth->setDrumChannels ({});
    synth->setChannelModes();
    const auto again = render (*synth, 24000, { { 0, { 0xc3, 0, 0, 0 } }, { 0, noteOn (38, 100, 0, 3) } });
    auto piano3 = preparedSynth();
    EXPECT_TRUE (sameSamples (again, render (*piano3, 24000, { { 0, { 0xc3, 0, 0, 0 } }, { 0, noteOn (38, 100, 0, 3) } })));
    EXPECT_FALSE (sameSamples (again, drum3));
}

TEST (DLSAudioSource, RhythmPartMessageBytes)
{
    using Bytes = std::array<std::uint8_t, 11>;
    const std::tuple<unsigned char, bool, Bytes> cases[] = {
        { 9, true, { 0xf0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x02, 0x19, 0xf7 } },
        { 0, false, { 0xf0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x00, 0x1a, 0xf7 } },
        { 8, true, { 0xf0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x19, 0x15, 0x02, 0x10, 0xf7 } },
        { 10, true, { 0xf0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x1a, 0x15, 0x02, 0x0f, 0xf7 } },
        { 15, false, { 0xf0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x1f, 0x15, 0x00, 0x0c, 0xf7 } },
    };
    for (const auto& [channel, drum, bytes] : cases)
        EXPECT_EQ (DLSAudioSource::rhythmPartMessage (channel, drum), bytes) << (int) channel;
}

TEST (DLSAudioSource, SecondNoteOnTheSameKeyStopsTheFirstAndNoteOffsAreCountedOnce)
{
    auto synth = preparedSynth();
    render (*synth, blockSize, { { 10, noteOn (60) }, { 300, noteOn (60) } });
    EXPECT_EQ (synth->getSoundingNotes(), 1);

    synth->processMidiMessage (noteOff (61), 0);
    EXPECT_EQ (synth->getSoundingNotes(), 1) << "a key that does not sound";
    synth->processMidiMessage (noteOn (60, 0), 0);
    EXPECT_EQ (synth->getSoundingNotes(), 0) << "velocity 0 is a note-off";
    synth->processMidiMessage (noteOff (60), 0);
    EXPECT_EQ (synth->getSoundingNotes(), 0) << "never below 0";
}

TEST (DLSAudioSource, AllSoundOffFromAnyChannelEndsEveryNote)
{
    auto synth = preparedSynth();
    const auto playing = render (*synth, 24000, { { 0, noteOn (60, 100, 0, 0) }, { 0, noteOn (64, 100, 0, 3) }, { 0, noteOn (67, 100, 0, 5) } });
    EXPECT_GT (AudioAnalysis::peak (playing, 19200, 4800), 0.01f);
    EXPECT_EQ (synth->getSoundingNotes(), 3);

    const auto after = render (*synth, 96000, { { 0, { 0xb5, 120, 0, 0 } } });
    EXPECT_EQ (synth->getSoundingNotes(), 0);
    EXPECT_EQ (AudioAnalysis::peak (after, 91200, 4800), 0.0f) << "every release is over";
}

TEST (DLSAudioSource, SavedParametersAreSentAgainAfterTheDeviceWasReset)
{
    auto synth = preparedSynth();
    render (*synth, blockSize, { { 0, { 0xc3, organ, 0, 0 } }, { 0, { 0xb3, 7, 90, 0 } }, { 0, { 0xb3, 10, 20, 0 } } });
    synth->releaseResources();
    synth->prepareToPlay (blockSize, sampleRate);   // resets every channel of the device

    LogCapture log;
    synth->restoreMidiParameters();
    EXPECT_EQ (log.texts(), juce::StringArray { "Restoring program for channel 3 to 16" });
    const auto restored = render (*synth, 24000, { { 0, noteOn (60, 100, 0, 3) } });

    // What a fresh synth plays after the same values: pan, volume and bank, then the program.
    auto fresh = preparedSynth();
    std::vector<TimedMessage> sent;
    for (const auto& [controller, value] : { std::pair { 10, 20 }, { 42, 0 }, { 7, 90 }, { 39, 64 }, { 0, 0 }, { 32, 0 } })
        sent.push_back ({ 0, { 0xb3, (std::uint8_t) controller, (std::uint8_t) value, 0 } });
    sent.push_back ({ 0, { 0xc3, organ, 0, 0 } });
    render (*fresh, blockSize, sent);
    EXPECT_TRUE (sameSamples (restored, render (*fresh, 24000, { { 0, noteOn (60, 100, 0, 3) } })));
}

TEST (DLSAudioSource, WithoutADeviceItIsSilentAndIgnoresMidi)
{
    DLSAudioSource synth (nullptr);
    EXPECT_FALSE (synth.hasDevice());
    synth.setDrumChannels ({ 3 });
    synth.prepareToPlay (blockSize, sampleRate);
    juce::AudioBuffer<float> block (2, blockSize);
    for (int i = 0; i < blockSize; ++i)
        block.setSample (0, i, 0.5f);   // whatever was in the buffer does not stay
    TimedMidiBuffer midi;
    midi.add ({ noteOn (60), 0 });
    synth.processNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize), midi);
    EXPECT_EQ (AudioAnalysis::peak (block, 0, blockSize), 0.0f);
    EXPECT_EQ (synth.getSoundingNotes(), 0);
    synth.allSoundOff();
    synth.releaseResources();
}

TEST (DLSAudioSource, MonoOutputGetsTheLeftChannel)
{
    auto synth = preparedSynth();
    juce::AudioBuffer<float> mono (1, blockSize);
    TimedMidiBuffer midi;
    midi.add ({ noteOn (60), 0 });
    for (int i = 0; i < 10; ++i)
    {
        synth->processNextAudioBlock (juce::AudioSourceChannelInfo (&mono, 0, blockSize), midi);
        midi.clearQuick();
    }
    EXPECT_GT (mono.getMagnitude (0, 0, blockSize), 0.01f);
}

TEST (DLSAudioSource, DeviceErrorsOnTheAudioThreadAreLoggedWhenReleased)
{
    // MIDI before the device was prepared: the device refuses every note.
    DLSAudioSource synth (GMMusicDevice::open ({ timGM }));
    synth.processMidiMessage (noteOn (60), 0);
    synth.processMidiMessage (noteOn (62), 0);
    EXPECT_EQ (synth.getSoundingNotes(), 0);

    LogCapture log;
    synth.releaseResources();
    EXPECT_EQ (log.texts(), juce::StringArray { "Error sending noteOn: " + juce::String (GMMusicDevice::uninitialized) + " (2 times)" });
}
