// The "dls" synth on its own: the GS rhythm-part message, note counts, all sound off from a
// channel's message, its device's saved parameters and errors, and no device at all.
#include "AudioAnalysis.h"
#include "synths/DLSAudioSource.h"
#include "LogCapture.h"
#include "MidiEvents.h"
#include "SoundFonts.h"
#include "SynthRendering.h"

#include <gtest/gtest.h>

using namespace vantorel;

using TestEngine::noteOff;
using TestEngine::noteOn;
using TestEngine::sameSamples;
using TestEngine::timGM;
using TestEngine::TimedMessage;

namespace
{
    constexpr double sampleRate = TestEngine::synthSampleRate;
    constexpr int blockSize = TestEngine::synthBlockSize;
    constexpr std::uint8_t organ = 16;

    // Every call opens a device of its own, so two synths in one test share no state. Preparing
    // comes first because an unprepared device refuses notes, as the last test shows.
    std::unique_ptr<DLSAudioSource> preparedSynth()
    {
        auto synth = std::make_unique<DLSAudioSource> (GeneralMidiDevice::open ({ timGM }));
        synth->prepareToPlay (blockSize, sampleRate);
        return synth;
    }

    juce::AudioBuffer<float> render (DLSAudioSource& synth, int numSamples, const std::vector<TimedMessage>& messages = {})
    {
        return TestEngine::renderSynth (synth, numSamples, messages, blockSize);
    }
}

TEST (DLSAudioSource, RhythmPartMessageBytes)
{
    using Bytes = std::array<std::uint8_t, 11>;
    // The seventh byte does not simply follow the channel: 9 gives 0x10, while 0 gives 0x11, 8
    // gives 0x19 and 10 gives 0x1a. The rows therefore take 9, both its neighbours and the two
    // ends of the range.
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
    // The count is of notes that sound, not of note-ons received, so the same key struck twice
    // counts once.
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
    // The notes sit on channels 0, 3 and 5, so that one message on one channel can be shown to end
    // all three.
    const auto playing = render (*synth, 24000, { { 0, noteOn (60, 100, 0, 0) }, { 0, noteOn (64, 100, 0, 3) }, { 0, noteOn (67, 100, 0, 5) } });
    // Looks at the last 4800 of the 24000 samples, to be sure that the notes still sound before
    // they are cut off.
    EXPECT_GT (AudioAnalysis::peak (playing, 19200, 4800), 0.01f);
    EXPECT_EQ (synth->getSoundingNotes(), 3);

    // 0xb5 is a control change on channel 5, and controller 120 is MIDI's all sound off. The notes
    // on channels 0 and 3 must end with it. The count drops at once, while the sound gets 91200
    // samples to fade before exact silence is required.
    const auto after = render (*synth, 96000, { { 0, { 0xb5, 120, 0, 0 } } });
    EXPECT_EQ (synth->getSoundingNotes(), 0);
    EXPECT_EQ (AudioAnalysis::peak (after, 91200, 4800), 0.0f) << "every release is over";
}

TEST (DLSAudioSource, SavedParametersAreSentAgainAfterTheDeviceWasReset)
{
    auto synth = preparedSynth();
    // Sets program, volume and pan on channel 3 only, so there is one program to restore and one
    // log line to expect.
    render (*synth, blockSize, { { 0, { 0xc3, organ, 0, 0 } }, { 0, { 0xb3, 7, 90, 0 } }, { 0, { 0xb3, 10, 20, 0 } } });
    synth->releaseResources();
    synth->prepareToPlay (blockSize, sampleRate);   // resets every channel of the device

    LogCapture log;
    // Has to come after prepareToPlay, whose reset would wipe the restored values again.
    synth->restoreMidiParameters();
    EXPECT_EQ (log.texts(), juce::StringArray { "Restoring program for channel 3 to 16" });
    const auto restored = render (*synth, 24000, { { 0, noteOn (60, 100, 0, 3) } });

    // What a fresh synth plays after the same values: pan, volume and bank, then the program.
    auto fresh = preparedSynth();
    // The order matters: a bank select takes effect with the next program change, so controllers 0
    // and 32 go before the program. Values that the test never set, such as 0 for controller 42,
    // are part of what is restored too.
    std::vector<TimedMessage> sent;
    for (const auto& [controller, value] : { std::pair { 10, 20 }, { 42, 0 }, { 7, 90 }, { 39, 64 }, { 0, 0 }, { 32, 0 } })
        sent.push_back ({ 0, { 0xb3, (std::uint8_t) controller, (std::uint8_t) value, 0 } });
    sent.push_back ({ 0, { 0xc3, organ, 0, 0 } });
    render (*fresh, blockSize, sent);
    EXPECT_TRUE (sameSamples (restored, render (*fresh, 24000, { { 0, noteOn (60, 100, 0, 3) } })));
}

TEST (DLSAudioSource, WithoutADeviceItIsSilentAndIgnoresMidi)
{
    // A null device is a valid state: each call below must work without one, and notes must not be
    // counted.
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

TEST (DLSAudioSource, DeviceErrorsOnTheAudioThreadAreLoggedWhenReleased)
{
    // MIDI before the device was prepared: the device refuses every note.
    DLSAudioSource synth (GeneralMidiDevice::open ({ timGM }));
    synth.processMidiMessage (noteOn (60), 0);
    synth.processMidiMessage (noteOn (62), 0);
    // A note that the device refused must not be counted as sounding, or the count would never
    // return to 0.
    EXPECT_EQ (synth.getSoundingNotes(), 0);

    LogCapture log;
    // The errors arose in processMidiMessage but are written only here, which keeps logging off
    // the audio thread. Two failures with the same code become one line with a count.
    synth.releaseResources();
    EXPECT_EQ (log.texts(), juce::StringArray { "Error sending noteOn: " + juce::String (GeneralMidiDevice::uninitialized) + " (2 times)" });
}
