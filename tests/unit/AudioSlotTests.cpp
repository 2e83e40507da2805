// Audio-file slots in the audio graph, driven block by block: real files of every format
// written by JUCE's writers, decoded by the engine, compared sample by sample; starts at
// their sample, stops with their fade, effects and reverb measured on the output.
#include "AudioFiles.h"
#include "BlockDriver.h"
#include "LogCapture.h"
#include "Polling.h"
#include "SlotEvents.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vantorel;

using namespace TestEngine;
using Type = ScheduledEvent::Type;
using Mode = MainAudioSource::Mode;

namespace
{
    // With this limit the 3 s stereo file is held in memory, while the 60 s file of the long test
    // is still streamed.
    constexpr double memoryLimit = AudioSlot::memoryLimitMs;
    constexpr double streamed = 0.0;    // a memory limit no file fits in

    /** The slots of this file's engines, with the given reverb tail. */
    Configuration slotsWithReverbTail (double reverbTailLimit)
    {
        // Eight slots, so 0 to 7 are valid; the tests of bad indices use 8 as the first one beyond
        // them.
        auto config = slotsOnly (8);
        config.reverbTailLimit = reverbTailLimit;
        return config;
    }

    /** Renders blocks without a scheduler pass in between beyond the engine's own. */
    struct SlotEngine : Engine
    {
        explicit SlotEngine (Mode mode = Mode::offline, double reverbTailLimit = 4000.0)
            : Engine (slotsWithReverbTail (reverbTailLimit), mode) {}

        // The limit comes before the position here, the other way round from loadAudioFile, so
        // that tests starting at the file's beginning can leave the position out.
        juce::Result load (int slot, const juce::File& file, double limit, double positionMs = 0.0)
        {
            return source.loadAudioFile ((std::uint64_t) slot, file, positionMs, limit);
        }

        // Dereferences what getSlot returns without a check, so the index has to be that of an
        // existing slot.
        AudioSlot& slot (int index) { return *source.getSlot ((std::uint64_t) index); }
    };

    /** Every sample of [from, from + length) in both channels equals the file from position on. */
    ::testing::AssertionResult playsFile (const juce::AudioBuffer<float>& output, int from, int length,
                                          const juce::AudioBuffer<float>& file, int position, float gain = 1.0f)
    {
        // The comparison is exact, with no tolerance, and ends at the first sample that differs.
        // The caller keeps from + length inside the output and position + length inside the file.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < length; ++i)
            {
                // The channel is clamped to the file's last one: a mono file is expected on both
                // sides, and a file with more than two channels is compared by its first two.
                const float expected = gain * file.getSample (std::min (channel, file.getNumChannels() - 1), position + i);
                if (output.getSample (channel, from + i) != expected)
                    return ::testing::AssertionFailure() << "channel " << channel << " sample " << from + i << ": "
                                                         << output.getSample (channel, from + i) << " instead of " << expected;
            }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult playsFileOrSilence (const juce::AudioBuffer<float>& output, int length,
                                                   const juce::AudioBuffer<float>& file, int position)
    {
        // The weaker check for a reader that fell behind: a sample may be missing, which is
        // exactly 0, but one that sounds must be the file's sample for that very place. A file
        // that went on late, shifted by the gap, fails here.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < length; ++i)
            {
                const float sample = output.getSample (channel, i);
                const float expected = file.getSample (std::min (channel, file.getNumChannels() - 1), position + i);
                if (sample != 0.0f && sample != expected)
                    return ::testing::AssertionFailure() << "channel " << channel << " sample " << i << ": "
                                                         << sample << " instead of " << expected << " or silence";
            }
        return ::testing::AssertionSuccess();
    }

    bool silentBefore (const juce::AudioBuffer<float>& output, int end)
    {
        // With an end of 0 there is nothing before the onset, which counts as silent.
        return end == 0 || output.getMagnitude (0, end) == 0.0f;
    }

    double rmsDecibels (const juce::AudioBuffer<float>& buffer, int channel, int start, int length)
    {
        // The floor of -400 dB stands in for the minus infinity of a silent stretch, so that
        // differences of two levels stay finite numbers.
        return juce::Decibels::gainToDecibels (buffer.getRMSLevel (channel, start, length), -400.0f);
    }
}

//==============================================================================
TEST (AudioSlot, EveryFormatLoadsAndLosslessOnesPlayExactly)
{
    AudioFiles::ScratchDirectory directory;
    using F = AudioFiles::Format;
    for (const auto format : { F::wav, F::aiff, F::flac, F::ogg })
    {
        SCOPED_TRACE (AudioFiles::extension (format));
        const auto file = directory.file (std::string ("one-second") + AudioFiles::extension (format));
        const auto signal = AudioFiles::sine (440.0, 0.5f, sampleRate);
        // Ogg is lossy and cannot be compared sample by sample, so it gets a steady sine whose
        // level can be compared instead; the lossless formats get the test signal.
        ASSERT_TRUE (AudioFiles::write (file, format, 2, 48000, sampleRate, format == F::ogg ? signal : AudioFiles::testSample));
        // The reference is the file read back, not the generator, so rounding to the file's sample
        // format does not count as an error of the engine.
        const auto decoded = AudioFiles::decode (file);

        SlotEngine e;
        ASSERT_TRUE (e.load (0, file, memoryLimit).wasOk());
        e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 0));
        const auto output = e.render (160);

        if (AudioFiles::isLossless (format))
            EXPECT_TRUE (playsFile (output, 0, 40000, decoded, 0));
        else
            EXPECT_NEAR (rmsDecibels (output, 0, 4800, 38400), rmsDecibels (decoded, 0, 4800, 38400), 0.5);
    }
}

// Each case checks three things: how the file is held, silence up to the onset, and the exact file
// samples from the onset to the end of the render.
TEST (AudioSlot, StartPutsTheRequestedSampleAtTheEventsSample)
{
    // In memory and streamed, offline (read directly) and live (read ahead), from the file's
    // start and from 500 ms into it: 100 samples into the third block.
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("three-seconds.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 3 * 48000, sampleRate));
    const auto decoded = AudioFiles::decode (file);

    struct Case { Mode mode; double limit; double positionMs; bool inMemory; };
    // The last field is what the limit should lead to: the normal limit keeps these 3 s in memory,
    // a limit of 0 forces streaming.
    for (const auto& c : { Case { Mode::offline, memoryLimit, 0.0, true }, Case { Mode::offline, streamed, 500.0, false },
                           Case { Mode::live, memoryLimit, 500.0, true }, Case { Mode::live, streamed, 0.0, false },
                           Case { Mode::live, streamed, 500.0, false } })
    {
        SCOPED_TRACE (juce::String (c.mode == Mode::live ? "live" : "offline") + (c.inMemory ? " memory " : " streamed ") + juce::String (c.positionMs));
        SlotEngine e (c.mode);
        ASSERT_TRUE (e.load (0, file, c.limit, c.positionMs).wasOk());
        EXPECT_EQ (e.slot (0).isHeldInMemory(), c.inMemory);
        // Read-ahead is expected only where it is needed: a live engine with a file that is not in
        // memory. Offline, a streamed file is read directly, and a file in memory needs no reader.
        EXPECT_EQ (e.slot (0).transport.isBuffered(), c.mode == Mode::live && ! c.inMemory);
        // The 40 blocks rendered below are 10240 samples, fewer than the 16384 awaited here, so a
        // slow reader cannot put gaps into the comparison. The unbuffered cases pass through here
        // too and have to report success.
        ASSERT_TRUE (e.slot (0).transport.waitUntilBuffered (16384, 10000));

        // Sample 612 with blocks of 256: the start has to be placed inside a block, not at its
        // edge.
        const int onset = 2 * blockSize + 100;
        // The start event carries the file position again, the same one the slot was loaded with.
        e.scheduler.schedule (slotEvent (Type::StartPlayback, timeWithinSample (onset), 0, (float) c.positionMs));
        const auto output = e.render (40);
        // Milliseconds to samples at 48 kHz: 500 ms is sample 24000 of the file.
        const int position = (int) (c.positionMs * 48.0);

        EXPECT_TRUE (silentBefore (output, onset));
        EXPECT_TRUE (playsFile (output, onset, 40 * blockSize - onset, decoded, position));
    }
}

TEST (AudioSlot, StopFadesOutOverTheNext256Samples)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("steady.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 48000, sampleRate, [] (int, juce::int64) { return 0.5f; }));

    SlotEngine e;
    ASSERT_TRUE (e.load (0, file, memoryLimit).wasOk());
    e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 0));
    // The stop falls on sample 1330, 50 samples into its block, yet the fade is expected from
    // sample 1280.
    e.scheduler.schedule (slotEvent (Type::StopPlayback, timeWithinSample (5 * blockSize + 50), 0));
    const auto output = e.render (10);

    const int fadeStart = 5 * blockSize;   // the stop applies from the start of its block
    EXPECT_EQ (output.getSample (0, fadeStart - 1), 0.5f);
    // The ramp begins at full gain, so its first sample still equals the file's, and the fall can
    // be seen only from the second one on.
    EXPECT_EQ (output.getSample (0, fadeStart), 0.5f);
    // Halfway through the 256 samples the gain is about one half: 0.5 * 0.5 = 0.25.
    EXPECT_NEAR (output.getSample (0, fadeStart + 128), 0.25f, 0.005f);
    // Every sample must be lower than the one before, which rules out a step or a plateau in the
    // fade. The right channel is used here, the left one above.
    for (int i = 1; i < 256; ++i)
        ASSERT_LT (output.getSample (1, fadeStart + i), output.getSample (1, fadeStart + i - 1));
    // From 256 samples after the fade's start the output is exactly 0, not merely quiet, up to the
    // end of the render.
    EXPECT_EQ (output.getMagnitude (fadeStart + 256, output.getNumSamples() - fadeStart - 256), 0.0f);
    EXPECT_TRUE (e.slot (0).transport.isStopped());
}

// A slot nobody has adjusted must pass the file through unchanged to the last bit, so its gain,
// pan and effects may not even round a sample.
TEST (AudioSlot, FreshSlotIsBitTransparentAndPanAndGainReachTheirSides)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("signal.flac");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::flac, 2, 48000, sampleRate));
    const auto decoded = AudioFiles::decode (file);

    SlotEngine e;
    ASSERT_TRUE (e.load (3, file, memoryLimit).wasOk());
    e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 3));
    auto output = e.render (8);
    EXPECT_TRUE (playsFile (output, 0, 8 * blockSize, decoded, 0));

    // Pan +1 with gain 2: left 0, right twice the file, once the one-block glide is over.
    const double now = e.source.getTimeInMilliseconds();
    e.scheduler.schedule (slotEvent (Type::AudioGain, now, 3, 2.0f));
    e.scheduler.schedule (slotEvent (Type::AudioPan, now, 3, 1.0f));
    // The output is replaced, so its sample 0 is now the file's sample 8 * 256 = 2048. The
    // expected values below add that offset.
    output = e.render (4);
    // The first block is left out because gain and pan are still gliding there. After it the
    // values are exact, as doubling a float loses nothing.
    for (int i = blockSize; i < 4 * blockSize; ++i)
    {
        ASSERT_EQ (output.getSample (0, i), 0.0f) << i;
        ASSERT_EQ (output.getSample (1, i), 2.0f * decoded.getSample (1, 8 * blockSize + i)) << i;
    }
}

// With nothing playing there is no old pan to glide away from: a glide that began only at the
// start would let the first samples through on the right.
TEST (AudioSlot, PanSetWhileStoppedHoldsFromTheFirstSample)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("signal.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 48000, sampleRate));
    const auto decoded = AudioFiles::decode (file);

    SlotEngine e;
    ASSERT_TRUE (e.load (0, file, memoryLimit).wasOk());
    // The pan is due at 1 ms, sample 48, two blocks before the one that holds the start at sample
    // 968.
    e.scheduler.schedule (slotEvent (Type::AudioPan, 1.0, 0, -1.0f));
    const int onset = 3 * blockSize + 200;
    e.scheduler.schedule (slotEvent (Type::StartPlayback, timeWithinSample (onset), 0));
    const auto output = e.render (8);
    EXPECT_EQ (output.getMagnitude (1, 0, output.getNumSamples()), 0.0f) << "nothing on the right";
    // Full left leaves the left side at the file's own level, with no boost or cut for the pan.
    EXPECT_EQ (output.getSample (0, onset), decoded.getSample (0, 0));
}

// Drives the transport by itself, without engine or scheduler, to show that an offset longer than
// the block is carried over and not cut to the block's length.
TEST (AudioSlot, StartOffsetBeyondTheBlockWaitsForTheNextOne)
{
    juce::AudioBuffer<float> data (2, 4096);
    for (int i = 0; i < data.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            data.setSample (channel, i, AudioFiles::testSample (channel, i));
    // The source copies the buffer and does not loop, so the original data stays available for the
    // comparison.
    juce::MemoryAudioSource memory (data, true, false);

    PatchedAudioTransportSource transport;
    transport.prepareToPlay (blockSize, sampleRate);
    // No read-ahead and no reader thread: the transport reads the memory directly, and the result
    // does not depend on timing.
    transport.setSource (&memory, 0, nullptr, sampleRate, 2);
    transport.start (300);

    juce::AudioBuffer<float> first (2, blockSize), second (2, blockSize);
    transport.getNextAudioBlock ({ &first, 0, blockSize });
    transport.getNextAudioBlock ({ &second, 0, blockSize });
    EXPECT_EQ (first.getMagnitude (0, blockSize), 0.0f);
    // Of the 300 samples, 256 pass in the first block, which leaves 300 - 256 = 44 silent ones in
    // the second. The file then starts with its sample 0, so nothing of it was used up while
    // waiting.
    EXPECT_EQ (second.getMagnitude (0, 44), 0.0f);
    EXPECT_TRUE (playsFile (second, 44, blockSize - 44, data, 0));
    // Lets go of the source while both it and the transport still exist.
    transport.setSource (nullptr);
}

// Both files are 3 s long and are loaded with the same limit, so only the number of channels can
// make the difference.
TEST (AudioSlot, ShortStereoIsHeldInMemoryAndSixChannelsAreStreamed)
{
    AudioFiles::ScratchDirectory directory;
    const auto stereo = directory.file ("stereo.wav"), six = directory.file ("six.wav");
    ASSERT_TRUE (AudioFiles::write (stereo, AudioFiles::Format::wav, 2, 3 * 48000, sampleRate));
    ASSERT_TRUE (AudioFiles::write (six, AudioFiles::Format::wav, 6, 3 * 48000, sampleRate));
    const auto decodedSix = AudioFiles::decode (six);

    LogCapture log;
    SlotEngine e (Mode::live);
    ASSERT_TRUE (e.load (0, stereo, memoryLimit).wasOk());
    ASSERT_TRUE (e.load (1, six, memoryLimit).wasOk());
    EXPECT_TRUE (e.slot (0).isHeldInMemory());
    EXPECT_FALSE (e.slot (1).isHeldInMemory());
    EXPECT_TRUE (e.slot (1).transport.isBuffered());

    // The six-channel file plays its first two channels.
    ASSERT_TRUE (e.slot (1).transport.waitUntilBuffered (8192, 10000));
    e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 1));
    const auto output = e.render (20);
    // 20 blocks are 5120 samples, fewer than the 8192 awaited above, so every one of them must
    // match.
    EXPECT_TRUE (playsFile (output, 0, 20 * blockSize, decodedSix, 0));
}

// Two kinds of failure: a bad slot or limit is refused first and the slot keeps its file, while a
// file that cannot be opened or read leaves the slot empty.
TEST (AudioSlot, LoadFailuresSayWhyAndLeaveTheSlotEmpty)
{
    AudioFiles::ScratchDirectory directory;
    const auto good = directory.file ("good.wav"), text = directory.file ("text.wav");
    ASSERT_TRUE (AudioFiles::write (good, AudioFiles::Format::wav, 2, 4800, sampleRate));
    ASSERT_TRUE (text.replaceWithText ("not audio at all"));

    SlotEngine e;
    EXPECT_EQ (e.load (8, good, memoryLimit).getErrorMessage(), "Bad slot");
    EXPECT_EQ (e.source.unloadAudioFile (8).getErrorMessage(), "Bad slot");

    ASSERT_TRUE (e.load (2, good, memoryLimit).wasOk());
    // One value below the accepted range and one above it.
    EXPECT_EQ (e.load (2, good, -1.0).getErrorMessage(), "Bad memory limit");
    EXPECT_EQ (e.load (2, good, 10001.0).getErrorMessage(), "Bad memory limit");
    EXPECT_EQ (e.slot (2).getFile(), good) << "refused before anything changed";

    // By now the old file has been given up: a failed load does not bring it back.
    EXPECT_EQ (e.load (2, directory.file ("missing.wav"), memoryLimit).getErrorMessage(), "File is not readable");
    EXPECT_EQ (e.slot (2).getFile(), juce::File());
    // The slot is filled again before each further failure, since an empty slot could not show
    // that the load emptied it.
    ASSERT_TRUE (e.load (2, good, memoryLimit).wasOk());
    EXPECT_EQ (e.load (2, text, memoryLimit).getErrorMessage(), "Could not read audio file");
    EXPECT_EQ (e.slot (2).getFile(), juce::File());

    ASSERT_TRUE (e.load (2, good, memoryLimit).wasOk());
    EXPECT_TRUE (e.source.unloadAudioFile (2).wasOk());
    EXPECT_EQ (e.slot (2).getFile(), juce::File());
}

TEST (AudioSlot, SlotReachingItsEndStopsAndPublishesIt)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("short.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 4800, sampleRate));

    for (const double limit : { memoryLimit, streamed })
    {
        SlotEngine e (Mode::live);
        ASSERT_TRUE (e.load (5, file, limit).wasOk());
        // The wait covers the whole file, 4800 samples, so the streamed case reaches its end
        // without gaps.
        ASSERT_TRUE (e.slot (5).transport.waitUntilBuffered (4800, 10000));
        e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 5));
        // 40 blocks are 10240 samples, more than twice the file, which leaves ample room for a
        // second end notice if one were sent by mistake.
        e.render (40);
        EXPECT_FALSE (e.slot (5).transport.isPlaying());
        EXPECT_TRUE (e.slot (5).transport.isStopped());

        // The start and the end, each said once, in order.
        const auto messages = e.recorder.waitFor (2);
        ASSERT_EQ (messages.size(), 2u);
        EXPECT_EQ (messages[0].text, "playbackStarted");
        EXPECT_EQ (messages[1].text, "playbackStopped");
        EXPECT_EQ (messages[1].key, "slot");
        EXPECT_EQ (messages[1].value, 5u);
    }
}

// Slot 1 is ended by a stop event and slot 2 by the end of its file, so that both sources of a
// stop time are checked, each against a time known beforehand.
TEST (AudioSlot, PlaybackNoticesCarryTheTimesOfTheStartTheStopAndTheFilesEnd)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("tenth.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 4800, sampleRate));

    SlotEngine e (Mode::live);
    ASSERT_TRUE (e.load (1, file, memoryLimit).wasOk());
    ASSERT_TRUE (e.load (2, file, streamed).wasOk());
    ASSERT_TRUE (e.slot (2).transport.waitUntilBuffered (4800, 10000));
    // Turns a time into whole blocks, rounded up: to reach 60 ms from 0 takes 60 / 5.33 = 11.25,
    // so 12 blocks. It continues from where the engine stands.
    const auto renderUntil = [&] (double time) { e.render ((int) std::ceil ((time - e.source.getTimeInMilliseconds()) / blockEndTime (1))); };
    // Counts notices from 1. If too few arrive, an empty notice is returned, so the comparison
    // fails instead of reading past the end.
    const auto noticeNumber = [&] (std::size_t n)
    {
        const auto messages = e.recorder.waitFor (n);
        return messages.size() >= n ? messages[n - 1] : Published {};
    };

    // A start between two samples, then a stop at a time of its own.
    e.scheduler.schedule (slotEvent (Type::StartPlayback, 42.123456, 1));
    e.scheduler.schedule (slotEvent (Type::StopPlayback, 90.5, 1));
    renderUntil (60.0);
    // The notice repeats the event's own time. 42.123456 ms is about sample 2021.93, so a time
    // rounded to whole samples would differ.
    EXPECT_EQ (noticeNumber (1), (Published { "playbackStarted", 42.123456, 0, "slot", 1 }));
    // The stop comes before the file would end at about 142 ms. Notice 3 must therefore belong to
    // slot 2: a stopped file may not report its end as well.
    renderUntil (120.0);
    EXPECT_EQ (noticeNumber (2), (Published { "playbackStopped", 90.5, 0, "slot", 1 }));

    // Played to its end, streamed: it ends after its last sample, 4800 samples after its start.
    const std::int64_t startSample = 10000;
    // Sample 10000 is about 208.3 ms, after everything slot 1 has to say; the end is then due at
    // sample 14800, about 308.3 ms.
    const double startTime = (double) startSample * 1000.0 / sampleRate;
    e.scheduler.schedule (slotEvent (Type::StartPlayback, startTime, 2));
    renderUntil (startTime + 50.0);
    EXPECT_EQ (noticeNumber (3), (Published { "playbackStarted", startTime, 0, "slot", 2 }));
    renderUntil (startTime + 150.0);
    const auto end = noticeNumber (4);
    EXPECT_EQ (end.text, "playbackStopped");
    EXPECT_NEAR (end.time, (double) (startSample + 4800) * 1000.0 / sampleRate, 1.0e-6);
}

TEST (AudioSlot, StartsAndStopsCloseTogetherAreEachSaidInOrderWithTheirOwnTimes)
{
    // A start and a stop 1 ms apart in one block, then a stop and a start again 1 ms apart,
    // and the end of the file right after a start: every one of them a notice of its own.
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("short.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 480, sampleRate));
    for (const double limit : { memoryLimit, streamed })
    {
        SCOPED_TRACE (limit == memoryLimit ? "in memory" : "streamed");
        SlotEngine e (Mode::live);
        ASSERT_TRUE (e.load (3, file, limit).wasOk());
        ASSERT_TRUE (e.slot (3).transport.waitUntilBuffered (480, 10000));
        // In samples these are 480, 528 and 576. The second start comes while the stop's
        // 256-sample fade would still be running, and neither may swallow the other's notice.
        e.scheduler.schedule (slotEvent (Type::StartPlayback, 10.0, 3));
        e.scheduler.schedule (slotEvent (Type::StopPlayback, 11.0, 3));
        e.scheduler.schedule (slotEvent (Type::StartPlayback, 12.0, 3));
        e.render (20);

        const auto messages = e.recorder.waitFor (4);
        std::vector<std::pair<std::string, double>> said;
        for (const auto& m : messages)
            said.emplace_back (m.text, m.time);
        // The last stop is the file's end: the second start plays all 480 samples again, 10 ms, so
        // it ends at 12 + 10 = 22 ms.
        const std::vector<std::pair<std::string, double>> expected {
            { "playbackStarted", 10.0 }, { "playbackStopped", 11.0 }, { "playbackStarted", 12.0 },
            { "playbackStopped", 12.0 + 480 * 1000.0 / sampleRate } };
        ASSERT_EQ (said.size(), expected.size());
        for (std::size_t i = 0; i < said.size(); ++i)
        {
            EXPECT_EQ (said[i].first, expected[i].first) << i;
            EXPECT_NEAR (said[i].second, expected[i].second, 1.0e-6) << i;
        }
    }
}

TEST (AudioSlot, LongStreamedFilePlaysEverySampleInItsPlace)
{
    // 60 s through a slot: read directly offline; read ahead live, once at the pace of the
    // reader and once as fast as the test can render, where blocks the reader has not reached
    // yet come out silent, but never shifted.
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("long.wav");
    const int length = 60 * 48000;
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, length, sampleRate));
    const auto decoded = AudioFiles::decode (file);
    // 2880000 samples in blocks of 256 are exactly 11250 blocks, so no comparison reaches past the
    // end of the file.
    const int blocks = length / blockSize;

    enum class Pace { offline, reader, unpaced };
    for (const auto pace : { Pace::offline, Pace::reader, Pace::unpaced })
    {
        SCOPED_TRACE (pace == Pace::offline ? "offline" : pace == Pace::reader ? "live at the reader's pace" : "live unpaced");
        SlotEngine e (pace == Pace::offline ? Mode::offline : Mode::live);
        // The normal limit is enough here: 60 s are too long to be held in memory.
        ASSERT_TRUE (e.load (7, file, memoryLimit).wasOk());
        EXPECT_FALSE (e.slot (7).isHeldInMemory());
        ASSERT_TRUE (e.slot (7).transport.waitUntilBuffered (8192, 10000));
        e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 7));

        juce::AudioBuffer<float> block (2, blockSize);
        int silentBlocks = 0, exactAfterSilence = 0;
        for (int b = 0; b < blocks; ++b)
        {
            // Unpaced, the reader is given a moment now and then to catch up again.
            if (pace == Pace::reader || (pace == Pace::unpaced && b % 500 == 499))
            {
                ASSERT_TRUE (e.slot (7).transport.waitUntilBuffered (blockSize, 10000));
            }
            // The engine's render is taken apart here so that the test can wait for the reader
            // between blocks. The scheduler pass comes first: it hands over the start at time 0
            // before the block that must contain it.
            e.scheduler.processBlock (e.source.getTimeInMilliseconds());
            block.clear();
            e.source.getNextAudioBlock ({ &block, 0, blockSize });
            // A block of nothing but zeros counts as a gap. This relies on the test signal never
            // being 0 for a whole block; the paced runs, which allow no silent block, would fail
            // otherwise.
            if (block.getMagnitude (0, blockSize) == 0.0f)
            {
                ++silentBlocks;
                continue;
            }
            // Unpaced, the reader can fall behind inside a block: what it had not read yet is
            // silent, every other sample is the file's own.
            if (pace == Pace::unpaced && ! playsFile (block, 0, blockSize, decoded, b * blockSize))
            {
                // Partly filled blocks count as gaps as well, but only once every sample that
                // sounds has proved to be in its place.
                ASSERT_TRUE (playsFileOrSilence (block, blockSize, decoded, b * blockSize)) << "block " << b;
                ++silentBlocks;
                continue;
            }
            ASSERT_TRUE (playsFile (block, 0, blockSize, decoded, b * blockSize)) << "block " << b;
            // Counts whole blocks that are right although a gap came before them. The index b goes
            // on through the gaps, so a match proves that the file's position went on too.
            if (silentBlocks > 0)
                ++exactAfterSilence;
        }
        // The count can rise only after a gap, so the unpaced run must have had at least one and
        // recovered from it. The other two runs may not have any.
        if (pace == Pace::unpaced)
            EXPECT_GT (exactAfterSilence, 0) << "after a gap the file went on at its place";
        else
            EXPECT_EQ (silentBlocks, 0);
    }
}

TEST (AudioSlot, EffectsAndSendsMeasuredOnTheOutput)
{
    AudioFiles::ScratchDirectory directory;
    struct Case { const char* name; double hz; std::vector<ScheduledEvent> events; double minDb, maxDb; };
    using C = EQBandValue::Control;
    // The bounds are for the output's level minus the file's, in decibels. A high-pass takes two
    // events, one for the band's type and one for its frequency; the last case aims at a band
    // index the slot does not have.
    const Case cases[] {
        { "fresh slot at 1 kHz", 1000.0, {}, -0.0001, 0.0001 },
        { "high-pass 200 Hz on 50 Hz", 50.0, { ScheduledEvent::EQBandValue (0, 0, 0, 0, EQAudioSource::Band::Type::highPass),
                                               ScheduledEvent::EQBandValue (0, 0, 0, 0, C::Frequency, 200.0f) }, -400.0, -20.0 },
        { "high-pass 200 Hz on 2 kHz", 2000.0, { ScheduledEvent::EQBandValue (0, 0, 0, 0, EQAudioSource::Band::Type::highPass),
                                                 ScheduledEvent::EQBandValue (0, 0, 0, 0, C::Frequency, 200.0f) }, -0.5, 0.5 },
        { "peak +6 dB at 1 kHz", 1000.0, { ScheduledEvent::EQBandValue (0, 0, 0, 2, C::Gain, 6.0f) }, 5.8, 6.2 },
        { "compressor make-up +6 dB", 1000.0, { ScheduledEvent::CompressorValue (0, 0, 0, CompressorValue::Control::Gain, 6.0f) }, 5.95, 6.05 },
        { "band 4 ignored", 1000.0, { ScheduledEvent::EQBandValue (0, 0, 0, 4, C::Gain, 12.0f) }, -0.0001, 0.0001 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = directory.file ("sine.wav");
        ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 48000, sampleRate, AudioFiles::sine (c.hz, 0.25f, sampleRate)));
        const auto decoded = AudioFiles::decode (file);

        SlotEngine e;
        ASSERT_TRUE (e.load (0, file, memoryLimit).wasOk());
        // The effects are scheduled ahead of the start at the same time 0, so they are set up when
        // the sound begins.
        for (auto event : c.events)
            e.scheduler.schedule (event);
        e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 0));
        const auto output = e.render (150);
        // Only the second half of the 38400 rendered samples is measured, after filters and
        // compressor have settled. Its 0.4 s hold whole periods of every test tone, 20 of them at
        // 50 Hz.
        const double db = rmsDecibels (output, 0, 19200, 19200) - rmsDecibels (decoded, 0, 19200, 19200);
        // A completely silent output would give about -400 + 15 = -385 dB against a sine of
        // amplitude 0.25, which still lies above the high-pass case's lower bound of -400.
        EXPECT_GE (db, c.minDb);
        EXPECT_LE (db, c.maxDb);
    }
}

TEST (AudioSlot, CompressorAtMinus100DecibelsSilencesTheSlot)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("signal.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 48000, sampleRate));
    SlotEngine e;
    ASSERT_TRUE (e.load (1, file, memoryLimit).wasOk());
    e.scheduler.schedule (ScheduledEvent::CompressorValue (0, 0, 1, CompressorValue::Control::Gain, -100.0f));
    e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 1));
    const auto output = e.render (20);
    // A gain of -100 dB taken literally, a factor of 0.00001, would leave tiny samples behind.
    // Exactly 0 is asked for, with the first block left out.
    EXPECT_EQ (output.getMagnitude (blockSize, 19 * blockSize), 0.0f);
}

TEST (AudioSlot, ReverbTailEndsInExactSilenceAfterTheTailLimit)
{
    AudioFiles::ScratchDirectory directory;
    const auto file = directory.file ("burst.wav");
    ASSERT_TRUE (AudioFiles::write (file, AudioFiles::Format::wav, 2, 4800, sampleRate));   // 100 ms

    const double tailLimit = 500.0;
    SlotEngine e (Mode::offline, tailLimit);
    ASSERT_TRUE (e.load (0, file, memoryLimit).wasOk());
    e.scheduler.schedule (slotEvent (Type::ReverbSend, 0.0, 0, 0.5f));
    e.scheduler.schedule (slotEvent (Type::StartPlayback, 0.0, 0));
    const auto output = e.render (400);     // about 2.1 s

    const int fileEnd = 4800 + blockSize;
    // File, one block, the limit and one more block: 4800 + 256 + 24000 + 256 = 29312. The added
    // blocks allow for an end of file and a limit noticed only at block boundaries.
    const int tailEnd = (int) ((4800 + blockSize) + tailLimit * 48.0) + blockSize;
    // Looks at samples 9856 to 14655, well after the file's end and well before the limit, so the
    // sound there can come only from the reverb.
    EXPECT_GT (output.getMagnitude (fileEnd + 4800, 4800), 1.0e-4f) << "the reverb rings on after the file";
    EXPECT_EQ (output.getMagnitude (tailEnd, output.getNumSamples() - tailEnd), 0.0f) << "and stops once the limit has passed";
    // The silence comes from the reverb being switched off, not from a tail that has become too
    // quiet to measure.
    EXPECT_FALSE (e.source.isReverbActive());
}

TEST (AudioSlot, ReverbSettingsChangeOnlyTheFieldsTheyName)
{
    SlotEngine e;
    juce::Reverb::Parameters update;
    // A negative value marks a field as not named: these four must keep what they had.
    update.roomSize = update.damping = update.dryLevel = update.width = -1.0f;
    update.wetLevel = 0.3f;
    update.freezeMode = 0.0f;
    e.scheduler.schedule (ScheduledEvent::ReverbSettings (1.0, 0, update));
    // Two blocks last about 10.7 ms, enough for the event at 1 ms to be applied.
    e.render (2);

    const auto p = e.source.getReverb().getParameters();
    EXPECT_FLOAT_EQ (p.roomSize, 0.8f);
    EXPECT_FLOAT_EQ (p.damping, 0.5f);
    EXPECT_FLOAT_EQ (p.wetLevel, 0.3f);
    EXPECT_FLOAT_EQ (p.dryLevel, 0.0f);
    EXPECT_FLOAT_EQ (p.width, 1.0f);
    EXPECT_FLOAT_EQ (p.freezeMode, 0.0f);

    // A device restart brings the defaults back.
    e.source.prepareToPlay (blockSize, sampleRate);
    // The wet level goes from the 0.3 set above back to 0.8, so settings made by events do not
    // outlive a restart.
    EXPECT_FLOAT_EQ (e.source.getReverb().getParameters().wetLevel, 0.8f);
}

TEST (AudioSlot, SlotEventsBeyondTheSlotCountAreIgnored)
{
    SlotEngine e;
    // Slot 8 is the first index that does not exist. Each kind of slot event is tried, since each
    // has to look up its slot.
    for (const auto type : { Type::StartPlayback, Type::StopPlayback, Type::AudioGain, Type::AudioPan, Type::ReverbSend })
        e.scheduler.schedule (slotEvent (type, 1.0, 8, 1.0f));
    e.scheduler.schedule (ScheduledEvent::EQBandValue (1.0, 0, 8, 0, EQBandValue::Control::Gain, 6.0f));
    // An index far beyond the slots, not just one past the last.
    e.scheduler.schedule (ScheduledEvent::CompressorValue (1.0, 0, 200, CompressorValue::Control::Gain, 6.0f));
    const auto output = e.render (4);
    EXPECT_EQ (output.getMagnitude (0, output.getNumSamples()), 0.0f);
}
