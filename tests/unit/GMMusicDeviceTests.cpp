/*
 * Plays notes from a General MIDI bank and measures the rendered audio to check when notes start,
 * how they are tuned, and when they fall silent. Other tests cover the choice of bank file and the
 * calls that are refused. Most get a device ready to play from one helper, send it events with an
 * offset in frames into the next render, and then render in blocks. Pitch and onset are judged
 * against a reference note rendered the same way, so the bank's own attack and tuning cancel out.
 */
#include "AudioAnalysis.h"
#include "synths/GMMusicDevice.h"
#include "LogCapture.h"
#include "SoundFonts.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>

using TestEngine::timGM;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    // Programs count from 0. An organ sounds steadily while its key is held, which suits measuring
    // a period and telling a held note from a released one.
    constexpr std::uint8_t organ = 16;

    // Returns null if the bank does not load, which the callers assert on. The rate and block
    // limit are set before initialize(), and the reverb is turned down to a millionth so that its
    // tail does not blur the measurements.
    std::unique_ptr<GMMusicDevice> initializedDevice()
    {
        auto device = GMMusicDevice::open ({ timGM });
        if (device == nullptr)
            return device;
        device->setSampleRate (sampleRate);
        device->setMaximumFramesPerSlice (2 * blockSize);
        device->reset();
        device->initialize();
        device->setReverbVolume (-120.0f);
        return device;
    }

    // Each call carries on where the last one stopped, so a note can be followed over several
    // calls. The final block may be short: 36000 frames are 140 blocks of 256 and one of 160.
    juce::AudioBuffer<float> render (GMMusicDevice& device, int numSamples)
    {
        juce::AudioBuffer<float> output (2, numSamples);
        output.clear();
        for (int start = 0; start < numSamples; start += blockSize)
        {
            const int length = std::min (blockSize, numSamples - start);
            EXPECT_EQ (device.render (output.getWritePointer (0, start), output.getWritePointer (1, start), (std::uint32_t) length),
                       GMMusicDevice::noError);
        }
        return output;
    }

    /** Period of a drawbar organ (no reverb, no chorus) held from the first block at that pitch. */
    double periodAtPitch (GMMusicDevice& device, float pitch)
    {
        // Controllers 91 and 93 are the reverb and chorus sends. Chorus mixes in detuned copies,
        // which would disturb the period.
        device.midiEvent (0xc0, organ, 0, 0);
        device.midiEvent (0xb0, 91, 0, 0);
        device.midiEvent (0xb0, 93, 0, 0);
        GMMusicDevice::NoteInstanceID note = 0;
        EXPECT_EQ (device.startNote (0, pitch, 100, 0, note), GMMusicDevice::noError);
        const auto audio = render (device, 36000);
        // Equal temperament from A at key 69: key 60 is about 261.6 Hz, or 183.5 frames. It serves
        // as the estimate around which the real period is measured.
        const double expected = sampleRate / (440.0 * std::pow (2.0, (pitch - 69.0) / 12.0));
        return AudioAnalysis::measurePeriod (audio, 4800, 24000, expected);
    }

    // Adding half a step before the integer division rounds to the nearest point, and an offset
    // exactly halfway goes up. It holds for offsets from 0 up.
    int nearestGridPoint (int frame) { return (frame + GMMusicDevice::gridFrames / 2) / GMMusicDevice::gridFrames * GMMusicDevice::gridFrames; }
}

TEST (GMMusicDevice, SearchOrderStartsWithTheChosenBankThenTheSystemBanks)
{
    const auto order = GMMusicDevice::systemBankSearchOrder();
    const auto chosen = juce::SystemStats::getEnvironmentVariable ("VANTOREL_GM_BANK", {});
    // A bank named by the environment variable takes index 0 and moves the three system banks up
    // by one, so the test passes with or without the variable.
    const int first = chosen.isEmpty() ? 0 : 1;
    ASSERT_EQ (order.size(), first + 3);
    EXPECT_EQ (order[first].getFullPathName(), "/usr/share/sounds/sf2/default-GM.sf2");
    EXPECT_EQ (order[first + 1].getFullPathName(), "/usr/share/sounds/sf2/FluidR3_GM.sf2");
    EXPECT_EQ (order[first + 2].getFullPathName(), "/usr/share/sounds/sf2/TimGM6mb.sf2");
}

TEST (GMMusicDevice, OpensTheFirstFileThatLoads)
{
    LogCapture log;
    // The first file does not exist and the second exists but is plain text, so both kinds of
    // failure have to be passed over.
    const auto device = GMMusicDevice::open ({ juce::File ("/no/such/bank.sf2"), juce::File ("/etc/hostname"), timGM });
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getBank(), timGM);
}

TEST (GMMusicDevice, WithoutABankNothingOpensAndOneLineNamesThePlacesSearched)
{
    // The line is written once per process for a given list of places, so this test needs places
    // that no other test has searched.
    TestEngine::TempDirectory directory;
    const juce::Array<juce::File> places { directory.file ("chosen.sf2"), directory.file ("default-GM.sf2") };
    LogCapture log;
    EXPECT_EQ (GMMusicDevice::open (places), nullptr);
    EXPECT_EQ (GMMusicDevice::open (places), nullptr);

    const auto lines = log.linesWith ("No General MIDI bank found");
    ASSERT_EQ (lines.size(), 1u) << "once per process for the same places";
    EXPECT_EQ (lines[0], "No General MIDI bank found (searched " + places[0].getFullPathName().toStdString() + ", "
                             + places[1].getFullPathName().toStdString() + "; VANTOREL_GM_BANK names one): dls synths are silent");
}

TEST (GMMusicDevice, EveryOffsetInABlockStartsTheNoteAtTheNearestGridPoint)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);

    // Each note from a reset device, which leaves nothing of the note before; where it starts is
    // measured against the same note started at offset 0.
    const auto noteAt = [&] (int offset)
    {
        device->reset();
        EXPECT_EQ (AudioAnalysis::peak (render (*device, blockSize), 0, blockSize), 0.0f) << "the reset cut the note before";
        GMMusicDevice::NoteInstanceID note = 0;
        EXPECT_EQ (device->startNote (0, 60.0f, 100, (std::uint32_t) offset, note), GMMusicDevice::noError);
        // An offset near the block's end can round up to the start of the next block. Three blocks
        // leave room for that onset and enough sound after it to compare.
        return render (*device, 3 * blockSize);
    };
    const auto reference = noteAt (0);
    // Delays are measured against this note, so they equal frames from the block's start only if
    // it begins without delay itself.
    ASSERT_GT (AudioAnalysis::peak (reference, 0, GMMusicDevice::gridFrames), 0.0f) << "the note at offset 0 starts at once";

    for (int offset = 0; offset < blockSize; ++offset)
    {
        // The search reaches one grid step beyond the block, to include onsets rounded up to its
        // end.
        const int onset = AudioAnalysis::delayAgainst (noteAt (offset), reference, blockSize + GMMusicDevice::gridFrames);
        EXPECT_EQ (onset, nearestGridPoint (offset)) << "offset " << offset;
        EXPECT_LE (std::abs (onset - offset), GMMusicDevice::gridFrames / 2) << "offset " << offset;
    }
}

TEST (GMMusicDevice, ResetCutsSoundingNotesAndTheirReleaseAtOnce)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);
    GMMusicDevice::NoteInstanceID note = 0;
    device->startNote (0, 60.0f, 100, 0, note);   // a piano, whose release lasts about a second
    ASSERT_GT (AudioAnalysis::peak (render (*device, 4 * blockSize), 0, 4 * blockSize), 0.01f);

    // The note is still held here, and the block right after the reset must be exactly 0, so even
    // a short fade would fail.
    EXPECT_EQ (device->reset(), GMMusicDevice::noError);
    EXPECT_EQ (AudioAnalysis::peak (render (*device, blockSize), 0, blockSize), 0.0f);
}

TEST (GMMusicDevice, FractionalPitchRetunesOnlyItsOwnNote)
{
    auto reference = initializedDevice();
    ASSERT_NE (reference, nullptr);
    const double inTune = periodAtPitch (*reference, 60.0f);

    // The fraction counts in hundredths of a semitone: 60.25 is 25 cents above key 60, 59.7 is 30
    // below, and 61.2 is 120 above. A new device for each pitch keeps one note's retuning out of
    // the next measurement.
    for (const auto& [pitch, cents] : { std::pair { 60.5f, 50.0 }, std::pair { 60.25f, 25.0 }, std::pair { 59.7f, -30.0 }, std::pair { 61.2f, 120.0 } })
    {
        auto device = initializedDevice();
        EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodAtPitch (*device, pitch)), cents, 1.0) << pitch;
    }
}

TEST (GMMusicDevice, TuningTransposesEverything)
{
    auto reference = initializedDevice();
    ASSERT_NE (reference, nullptr);
    const double inTune = periodAtPitch (*reference, 69.0f);

    auto device = initializedDevice();
    // Set before the note starts, and compared with the same key on an untuned device. 7.85 cents
    // is what an A of 442 Hz comes to.
    EXPECT_EQ (device->setTuning (7.85f), GMMusicDevice::noError);
    EXPECT_NEAR (AudioAnalysis::centsBetween (inTune, periodAtPitch (*device, 69.0f)), 7.85, 1.0);

    EXPECT_EQ (device->setTuning (1300.0f), GMMusicDevice::invalidParameter);
}

TEST (GMMusicDevice, StoppingANoteThatALaterNoteOnItsKeyReleasedLeavesTheLaterOne)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);
    device->midiEvent (0xc0, organ, 0, 0);
    GMMusicDevice::NoteInstanceID first = 0, second = 0;
    device->startNote (0, 60.0f, 100, 0, first);
    // The same key on the same channel 100 frames later releases the first note, yet each keeps an
    // identifier of its own.
    device->startNote (0, 60.0f, 100, 100, second);
    EXPECT_NE (first, second);
    // The first note is already released at frame 200. Stopping it still succeeds, but it must not
    // become a note-off for the key, which would end the second note.
    EXPECT_EQ (device->stopNote (0, first, 200), GMMusicDevice::noError);
    const auto held = render (*device, 24000);
    EXPECT_GT (AudioAnalysis::peak (held, 19200, 4800), 0.01f) << "the second note sounds on";

    EXPECT_EQ (device->stopNote (0, second, 0), GMMusicDevice::noError);
    const auto released = render (*device, 48000);
    // The last tenth of a second is examined, 0.9 seconds after the stop, so the release has had
    // time to finish.
    EXPECT_EQ (AudioAnalysis::peak (released, 43200, 4800), 0.0f) << "the organ's release is over";
}

TEST (GMMusicDevice, RefusesWhatItCannotDo)
{
    auto device = initializedDevice();
    ASSERT_NE (device, nullptr);
    GMMusicDevice::NoteInstanceID note = 0;
    // This note is valid and sounding, so in the first case below only the channel is wrong.
    ASSERT_EQ (device->startNote (3, 60.0f, 100, 0, note), GMMusicDevice::noError);

    struct Case { const char* what; GMMusicDevice::Status status, expected; };
    float left[1024], right[1024];
    const std::uint8_t truncated[] = { 0xf0, 0x41, 0x10 };
    // The calls run in order while the table is built, so the stop on another channel reads the
    // note's identifier before the refused starts are handed the same variable. The buffers hold
    // 1024 frames, so 513 is refused for the limit set on the device and not for lack of room.
    const Case cases[] = {
        { "stop on another channel", device->stopNote (4, note, 0), GMMusicDevice::invalidParameter },
        { "stop of no note", device->stopNote (3, 0, 0), GMMusicDevice::invalidParameter },
        { "channel 16", device->startNote (16, 60.0f, 100, 0, note), GMMusicDevice::invalidParameter },
        { "velocity 0", device->startNote (0, 60.0f, 0, 0, note), GMMusicDevice::invalidParameter },
        { "pitch not a number", device->startNote (0, std::nanf (""), 100, 0, note), GMMusicDevice::invalidParameter },
        { "SysEx without its end", device->sysEx (truncated, 3), GMMusicDevice::invalidParameter },
        { "reverb above 0 dB", device->setReverbVolume (6.0f), GMMusicDevice::invalidParameter },
        { "render above the maximum", device->render (left, right, 2 * blockSize + 1), GMMusicDevice::tooManyFramesToProcess },
        { "render into one channel", device->render (left, nullptr, 64), GMMusicDevice::invalidParameter },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.status, c.expected) << c.what;

    // The same kinds of call with valid arguments now report the missing initialization.
    device->uninitialize();
    EXPECT_EQ (device->render (left, right, 64), GMMusicDevice::uninitialized);
    EXPECT_EQ (device->midiEvent (0xb0, 7, 100, 0), GMMusicDevice::uninitialized);
    EXPECT_EQ (device->startNote (0, 60.0f, 100, 0, note), GMMusicDevice::uninitialized);

    device->initialize();
    // The note on channel 3 was never stopped, so it would be heard here if it had outlived
    // uninitialize().
    const auto after = render (*device, 4800);
    EXPECT_EQ (AudioAnalysis::peak (after, 0, 4800), 0.0f) << "uninitialize silenced the note and dropped the events";
}
