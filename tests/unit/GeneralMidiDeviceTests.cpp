/*
 * Plays notes through a General MIDI device and checks the samples it renders: when a note starts,
 * its pitch, and whether it stops. A helper opens a device on a known bank and brings it into a
 * state without reverb; it gives null if the bank does not load, so a test asserts its first
 * device before playing. Notes are started and stopped at offsets within the next block, and take
 * effect as the render helper pulls the audio block by block. The rest covers the search for a
 * bank and the calls a device refuses.
 */
#include "AudioAnalysis.h"
#include "synths/GeneralMidiDevice.h"
#include "LogCapture.h"
#include "SoundFonts.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vantorel;

using TestEngine::timGM;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    // The program number counted from 0. An organ sounds steadily for as long as it is held, which
    // suits measuring a period and telling a held note from a released one.
    constexpr std::uint8_t organ = 16;

    std::unique_ptr<GeneralMidiDevice> initializedDevice()
    {
        auto device = GeneralMidiDevice::open ({ timGM });
        if (device == nullptr)
            return device;
        device->setSampleRate (sampleRate);
        // 512 frames, twice what the tests normally render at once; the test of refused calls goes
        // one frame beyond it.
        device->setMaximumFramesPerSlice (2 * blockSize);
        device->reset();
        device->initialize();
        // A millionth of the level, so that no reverb tail blurs the measurements or sounds on
        // after a note.
        device->setReverbVolume (-120.0f);
        return device;
    }

    juce::AudioBuffer<float> render (GeneralMidiDevice& device, int numSamples)
    {
        juce::AudioBuffer<float> output (2, numSamples);
        output.clear();
        for (int start = 0; start < numSamples; start += blockSize)
        {
            // The last block may be shorter: 36000 samples are 140 blocks of 256 and one of 160.
            const int length = std::min (blockSize, numSamples - start);
            EXPECT_EQ (device.render (output.getWritePointer (0, start), output.getWritePointer (1, start), (std::uint32_t) length),
                       GeneralMidiDevice::noError);
        }
        return output;
    }

    /** Period of a drawbar organ (no reverb, no chorus) held from the first block at that pitch. */
    double periodAtPitch (GeneralMidiDevice& device, float pitch)
    {
        // The program and the two effect sends have to be set before the note starts, so that it
        // sounds as an organ without effects from its first sample.
        device.midiEvent (0xc0, organ, 0, 0);
        device.midiEvent (0xb0, 91, 0, 0);
        device.midiEvent (0xb0, 93, 0, 0);
        GeneralMidiDevice::NoteInstanceID note = 0;
        EXPECT_EQ (device.startNote (0, pitch, 100, 0, note), GeneralMidiDevice::noError);
        const auto audio = render (device, 36000);
        // Equal temperament from A at 440 Hz: pitch 60 gives 261.6 Hz, or about 183.5 samples. The
        // measurement gets this as the value to expect.
        const double expected = sampleRate / (440.0 * std::pow (2.0, (pitch - 69.0) / 12.0));
        return AudioAnalysis::measurePeriod (audio, 4800, 24000, expected);
    }

    // Adds half a grid step and lets the integer division cut the rest off. If the step were 64,
    // offset 31 would go to 0 and offset 32 to 64.
    int nearestGridPoint (int frame) { return (frame + GeneralMidiDevice::gridFrames / 2) / GeneralMidiDevice::gridFrames * GeneralMidiDevice::gridFrames; }
}

TEST (GeneralMidiDevice, SearchOrderStartsWithTheChosenBankThenTheSystemBanks)
{
    const auto order = GeneralMidiDevice::systemBankSearchOrder();
    const auto chosen = juce::SystemStats::getEnvironmentVariable ("VANTOREL_GM_BANK", {});
    // If the environment names a bank, it takes index 0 and moves the three system banks up by
    // one.
    const int first = chosen.isEmpty() ? 0 : 1;
    // Stops the test on a wrong size, before the indices below could go past the end.
    ASSERT_EQ (order.size(), first + 3);
    EXPECT_EQ (order[first].getFullPathName(), "/usr/share/sounds/sf2/default-GM.sf2");
    EXPECT_EQ (order[first + 1].getFullPathName(), "/usr/share/sounds/sf2/FluidR3_GM.sf2");
    EXPECT_EQ (order[first + 2].getFullPathName(), "/usr/share/sounds/sf2/TimGM6mb.sf2");
}

TEST (GeneralMidiDevice, OpensTheFirstFileThatLoads)
{
    LogCapture log;
    // A path that does not exist, then a file that exists but is no bank: neither may end the
    // search.
    const auto device = GeneralMidiDevice::open ({ juce::File ("/no/such/bank.sf2"), juce::File ("/etc/hostname"), timGM });
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getBank(), timGM);
}

TEST (GeneralMidiDevice, WithoutABankNothingOpensAndOneLineNamesThePlacesSearched)
{
    // A new directory gives paths that no other test has searched, so the one line per process has
    // not been used up for them. The files are never created.
    TestEngine::TempDirectory directory;
    const juce::Array<juce::File> places { directory.file ("chosen.sf2"), directory.file ("default-GM.sf2") };
    LogCapture log;
    EXPECT_EQ (GeneralMidiDevice::open (places), nullptr);
    EXPECT_EQ (GeneralMidiDevice::open (places), nullptr);

    const auto lines = log.linesWith ("No General MIDI bank found");
    ASSERT_EQ (lines.size(), 1u) << "once per process for the same places";
    EXPECT_EQ (lines[0], "No General MIDI bank found (searched " + places[0].getFullPathName().toStdString() + ", "
                             + places[1].getFullPathName().toStdString() + "; VANTOREL_GM_BANK names one): dls synths are silent");
}

TEST (GeneralMidiDevice, EveryOffsetInABlockStartsTheNoteAtTheNearestGridPoint)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);

    // Each note from a reset device, which leaves nothing of the note before; where it starts is
    // measured against the same note started at offset 0.
    const auto noteAt = [&] (int offset)
    {
        // Resetting is enough to reuse one device for all 256 offsets instead of loading the bank
        // each time.
        device->reset();
        EXPECT_EQ (AudioAnalysis::peak (render (*device, blockSize), 0, blockSize), 0.0f) << "the reset cut the note before";
        GeneralMidiDevice::NoteInstanceID note = 0;
        EXPECT_EQ (device->startNote (0, 60.0f, 100, (std::uint32_t) offset, note), GeneralMidiDevice::noError);
        // Three blocks hold the start of the note even for offset 255 and leave enough of its
        // sound to compare with the reference.
        return render (*device, 3 * blockSize);
    };
    const auto reference = noteAt (0);
    // The delays below are relative to this note, so they count as absolute positions only if it
    // starts without a delay of its own.
    ASSERT_GT (AudioAnalysis::peak (reference, 0, GeneralMidiDevice::gridFrames), 0.0f) << "the note at offset 0 starts at once";

    for (int offset = 0; offset < blockSize; ++offset)
    {
        // The search reaches past the block, since an offset near its end can be rounded up into
        // the next one.
        const int onset = AudioAnalysis::delayAgainst (noteAt (offset), reference, blockSize + GeneralMidiDevice::gridFrames);
        EXPECT_EQ (onset, nearestGridPoint (offset)) << "offset " << offset;
        EXPECT_LE (std::abs (onset - offset), GeneralMidiDevice::gridFrames / 2) << "offset " << offset;
    }
}

TEST (GeneralMidiDevice, ResetCutsSoundingNotesAndTheirReleaseAtOnce)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);
    GeneralMidiDevice::NoteInstanceID note = 0;
    device->startNote (0, 60.0f, 100, 0, note);   // a piano, whose release lasts about a second
    // The note has to be heard first, or the silence after the reset would prove nothing. These
    // 1024 frames are about 21 ms, so the piano is far from fading out by itself.
    ASSERT_GT (AudioAnalysis::peak (render (*device, 4 * blockSize), 0, 4 * blockSize), 0.01f);

    EXPECT_EQ (device->reset(), GeneralMidiDevice::noError);
    EXPECT_EQ (AudioAnalysis::peak (render (*device, blockSize), 0, blockSize), 0.0f);
}

TEST (GeneralMidiDevice, FractionalPitchRetunesOnlyItsOwnNote)
{
    auto reference = initializedDevice();
    ASSERT_NE (reference, nullptr);
    // Measured from the same bank, so any deviation in the bank's own tuning cancels out in the
    // comparison.
    const double inTune = periodAtPitch (*reference, 60.0f);

    // The cents are counted from pitch 60: 59.7 is 30 below it and 61.2 a semitone and 20 cents
    // above it.
    for (const auto& [pitch, cents] : { std::pair { 60.5f, 50.0 }, std::pair { 60.25f, 25.0 }, std::pair { 59.7f, -30.0 }, std::pair { 61.2f, 120.0 } })
    {
        auto device = initializedDevice();
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodAtPitch (*device, pitch)), cents, 1.0) << pitch;
    }
}

TEST (GeneralMidiDevice, TuningTransposesEverything)
{
    auto reference = initializedDevice();
    ASSERT_NE (reference, nullptr);
    const double inTune = periodAtPitch (*reference, 69.0f);

    auto device = initializedDevice();
    // 7.85 cents raise A from 440 to about 442 Hz.
    EXPECT_EQ (device->setTuning (7.85f), GeneralMidiDevice::noError);
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodAtPitch (*device, 69.0f)), 7.85, 1.0);

    EXPECT_EQ (device->setTuning (1300.0f), GeneralMidiDevice::invalidParameter);
}

TEST (GeneralMidiDevice, StoppingANoteThatALaterNoteOnItsKeyReleasedLeavesTheLaterOne)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);
    device->midiEvent (0xc0, organ, 0, 0);
    GeneralMidiDevice::NoteInstanceID first = 0, second = 0;
    // All three events fall into the first block: the first note at frame 0, the second on the
    // same key at 100, and the stop of the first at 200. That stop must go by the note's ID,
    // because going by the key would end the second note.
    device->startNote (0, 60.0f, 100, 0, first);
    device->startNote (0, 60.0f, 100, 100, second);
    EXPECT_NE (first, second);
    EXPECT_EQ (device->stopNote (0, first, 200), GeneralMidiDevice::noError);
    const auto held = render (*device, 24000);
    // Looks at the last tenth of the half second, long after the stop, when a released organ note
    // would have faded.
    EXPECT_GT (AudioAnalysis::peak (held, 19200, 4800), 0.01f) << "the second note sounds on";

    EXPECT_EQ (device->stopNote (0, second, 0), GeneralMidiDevice::noError);
    // A full second for the release; only its last tenth has to be silent.
    const auto released = render (*device, 48000);
    EXPECT_EQ (AudioAnalysis::peak (released, 43200, 4800), 0.0f) << "the organ's release is over";
}

TEST (GeneralMidiDevice, RefusesWhatItCannotDo)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);
    GeneralMidiDevice::NoteInstanceID note = 0;
    ASSERT_EQ (device->startNote (3, 60.0f, 100, 0, note), GeneralMidiDevice::noError);

    struct Case { const char* what; GeneralMidiDevice::Status status, expected; };
    // Larger than the 513 frames asked for below, so the buffers would hold even a render that is
    // wrongly accepted.
    float left[1024], right[1024];
    const std::uint8_t truncated[] = { 0xf0, 0x41, 0x10 };
    // The calls run in this order while the array is filled. The stops come first, because the
    // later calls to startNote are handed the same variable for their ID.
    const Case cases[] = {
        { "stop on another channel", device->stopNote (4, note, 0), GeneralMidiDevice::invalidParameter },
        { "stop of no note", device->stopNote (3, 0, 0), GeneralMidiDevice::invalidParameter },
        { "channel 16", device->startNote (16, 60.0f, 100, 0, note), GeneralMidiDevice::invalidParameter },
        { "velocity 0", device->startNote (0, 60.0f, 0, 0, note), GeneralMidiDevice::invalidParameter },
        { "pitch not a number", device->startNote (0, std::nanf (""), 100, 0, note), GeneralMidiDevice::invalidParameter },
        { "SysEx without its end", device->sysEx (truncated, 3), GeneralMidiDevice::invalidParameter },
        { "reverb above 0 dB", device->setReverbVolume (6.0f), GeneralMidiDevice::invalidParameter },
        { "render above the maximum", device->render (left, right, 2 * blockSize + 1), GeneralMidiDevice::tooManyFramesToProcess },
        { "render into one channel", device->render (left, nullptr, 64), GeneralMidiDevice::invalidParameter },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.status, c.expected) << c.what;

    // The note started on channel 3 is still held at this point, so the silence after initializing
    // again shows that it did not survive.
    device->uninitialize();
    EXPECT_EQ (device->render (left, right, 64), GeneralMidiDevice::uninitialized);
    EXPECT_EQ (device->midiEvent (0xb0, 7, 100, 0), GeneralMidiDevice::uninitialized);
    EXPECT_EQ (device->startNote (0, 60.0f, 100, 0, note), GeneralMidiDevice::uninitialized);

    device->initialize();
    const auto after = render (*device, 4800);
    EXPECT_EQ (AudioAnalysis::peak (after, 0, 4800), 0.0f) << "uninitialize silenced the note and dropped the events";
}
