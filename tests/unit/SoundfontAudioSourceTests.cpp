// The SoundFont synth on its own: idle until a note, each note's detune kept through later
// notes and pitch bends, SF3 banks, banks that do not load, the tail after all sound off and
// the MIDI messages it keeps.
#include "LogCapture.h"
#include "AudioAnalysis.h"
#include "util/RequestErrors.h"
#include "MidiEvents.h"
#include "SoundFonts.h"
#include "synths/SoundfontAudioSource.h"
#include "SynthRendering.h"

#include <gtest/gtest.h>

using namespace vantorel;

using TestEngine::fluidMonoSf3;
using TestEngine::noteOn;
using TestEngine::timGM;

namespace
{
    using TestEngine::keyPeriod;
    using TestEngine::periodOfNote;
    using TestEngine::TimedMessage;

    constexpr double sampleRate = TestEngine::synthSampleRate;
    constexpr int blockSize = TestEngine::synthBlockSize;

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
}

TEST (SoundfontAudioSource, IdleUntilANoteSounds)
{
    // An idle synth does not call FluidSynth; a note makes it active.
    auto synth = preparedSynth();
    render (*synth, 2048, {});
    EXPECT_FALSE (synth->isActive());
    const auto audio = render (*synth, 4096, { { 100, noteOn (60) } });
    EXPECT_GT (AudioAnalysis::peak (audio, 0, 4096), 0.0f);
    EXPECT_TRUE (synth->isActive());
}

TEST (SoundfontAudioSource, EachNoteOfAChannelKeepsItsOwnDetuneThroughLaterNotesAndPitchBends)
{
    // Key 60 starts 40 cents sharp; key 72 then starts 20 cents flat on the same channel and a
    // pitch bend makes every voice of the channel compute its pitch again. Key 72 is released
    // and dies away, and key 60 still sounds 40 cents sharp.
    auto reference = preparedSynth();
    const double inTune = periodOfNote (*reference, noteOn (60));

    auto synth = preparedSynth();
    constexpr std::uint8_t organ = 16;   // as periodOfNote plays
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

TEST (SoundfontAudioSource, CompressedSf3BankPlays)
{
    auto synth = preparedSynth (fluidMonoSf3);
    const auto audio = render (*synth, 9600, { { 0, noteOn (64) } });
    EXPECT_GT (AudioAnalysis::peak (audio, 0, 9600), 0.01f);
}

TEST (SoundfontAudioSource, UnloadableBankThrows)
{
    const std::pair<juce::File, std::string> cases[] {
        { juce::File ("/no/such/bank.sf2"), "Could not load soundfont /no/such/bank.sf2: no such file" },
        { juce::File ("/etc/hostname"), "Could not load soundfont /etc/hostname" },
    };
    for (const auto& [file, text] : cases)
    {
        try
        {
            SoundfontAudioSource synth (file, 256);
            FAIL() << file.getFullPathName();
        }
        catch (const FileDoesNotExist& e)
        {
            EXPECT_EQ (e.asString(), text);
        }
    }
}

TEST (SoundfontAudioSource, AllSoundOffKeepsRenderingTheTailThenGoesIdle)
{
    auto synth = preparedSynth();
    render (*synth, 4800, { { 0, noteOn (60) } });
    synth->allSoundOff();
    // The note count drops at once, while isActive() waits for the tail to run out.
    EXPECT_EQ (synth->getSoundingNotes(), 0);

    // The countdown runs out in the block that takes it to zero or below.
    const int blocksOfTail = (SoundfontAudioSource::tailSamples + blockSize - 1) / blockSize;
    // The block count is rounded up: a tail of 1000 samples would take (1000 + 511) / 512 = 2
    // blocks. One block fewer must leave the synth active, and the next one must end it.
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
    // The low half of the status byte is the channel, so 0xb3 and 0xe3 act on channel 3.
    synth->processMidiMessage ({ 0xb3, 7, 64, 0 }, 0);
    EXPECT_EQ (synth->getCc (7, 3), 64);
    synth->processMidiMessage ({ 0xe3, 0x00, 0x50, 0 }, 0);
    EXPECT_EQ (synth->getPitchBend (3), 0x50 << 7);
    synth->setPitchBendRange (12, 3);
    EXPECT_EQ (synth->getPitchBendRange (3), 12);

    // getSoundingNotes() is a running balance of note-ons and note-offs, so note-offs with no note
    // before them take it below zero.
    synth->processMidiMessage (noteOn (60, 0), 0);
    EXPECT_EQ (synth->getSoundingNotes(), -1) << "velocity 0 is a note-off";
    synth->processMidiMessage ({ 0x80, 60, 0, 0 }, 0);
    EXPECT_EQ (synth->getSoundingNotes(), -2);
    // Key pressure and system exclusive are accepted and leave the synth idle.
    synth->processMidiMessage ({ 0xa0, 60, 10, 0 }, 0);
    synth->processMidiMessage ({ 0xf0, 1, 2, 0 }, 0);
    EXPECT_FALSE (synth->isActive());
}
