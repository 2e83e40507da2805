// The read-ahead ring of a streamed file: the file reader thread fills the ring and publishes
// the span it holds while this thread plays out of it as the audio thread does, with seeks the
// ring serves and seeks it cannot. The file is a ramp whose every sample names its own position,
// so a span seen torn, or ring samples overwritten while still published, plays a value that
// belongs somewhere else; what is not read in time may only play as silence.
#include "AudioFiles.h"
#include "slots/PatchedBufferingAudioSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

using namespace vantorel;

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int ringSamples = 32768;      // the engine's read-ahead
    constexpr int maxBlock = 1024;
    constexpr int waitBoundMs = 20000;

    /** Sample i of the ramp: its own position, exact in a float, never 0; negated on the right. */
    float rampSample (int channel, juce::int64 i)
    {
        const auto value = (float) (i + 1) / 16777216.0f;
        return channel == 0 ? value : -value;
    }

    /** A ramp file streamed through the ring, as a slot streams it. */
    struct StreamedRamp
    {
        StreamedRamp (juce::int64 fileLength, bool loop) : length (fileLength), looping (loop)
        {
            const auto file = directory.file ("ramp.wav");
            ok = AudioFiles::write (file, AudioFiles::Format::wav, 2, length, sampleRate, rampSample, 32);
            juce::WavAudioFormat wav;
            auto* reader = wav.createReaderFor (new juce::FileInputStream (file), true);
            ok = ok && reader != nullptr;
            if (! ok)
                return;
            source = std::make_unique<juce::AudioFormatReaderSource> (reader, true);
            source->setLooping (looping);
            thread.startThread();
            ring = std::make_unique<PatchedBufferingAudioSource> (source.get(), thread, false, ringSamples, 2);
            ring->prepareToPlay (maxBlock, sampleRate);
        }

        /** What the file holds at a play position. */
        float expected (int channel, juce::int64 position) const
        {
            if (looping)
                position %= length;
            return position < length ? rampSample (channel, position) : 0.0f;
        }

        struct Played
        {
            int silent = 0;
            int misplaced = 0;
            juce::int64 firstMisplaced = -1;
        };

        /** Plays one block from the current position and sorts its samples into the file's own,
            silence, and samples that belong elsewhere. */
        Played play (int numSamples)
        {
            const auto position = playPosition;
            block.clear();
            ring->getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, numSamples));
            playPosition += numSamples;

            Played played;
            for (int i = 0; i < numSamples; ++i)
            {
                const float left = block.getSample (0, i), right = block.getSample (1, i);
                if (left == expected (0, position + i) && right == expected (1, position + i))
                    continue;
                if (left == 0.0f && right == 0.0f)
                {
                    ++played.silent;
                }
                else if (played.misplaced++ == 0)
                {
                    played.firstMisplaced = position + i;
                }
            }
            return played;
        }

        void seek (juce::int64 position)
        {
            ring->setNextReadPosition (position);
            playPosition = position;
        }

        AudioFiles::ScratchDirectory directory;
        const juce::int64 length;
        const bool looping;
        bool ok = false;
        juce::TimeSliceThread thread { "file reader" };
        std::unique_ptr<juce::AudioFormatReaderSource> source;
        std::unique_ptr<PatchedBufferingAudioSource> ring;
        juce::AudioBuffer<float> block { 2, maxBlock };
        juce::int64 playPosition = 0;
    };
}

TEST (PatchedBufferingAudioSource, PlaysOnlyTheFilesOwnSamplesOrSilenceWhileTheReaderRaces)
{
    struct Case { juce::int64 fileLength; bool looping; };
    for (const auto& c : { Case { 480000, false }, Case { 100000, true } })
    {
        StreamedRamp ramp (c.fileLength, c.looping);
        ASSERT_TRUE (ramp.ok);
        std::mt19937 random (c.looping ? 2u : 1u);
        juce::int64 played = 0, silent = 0;

        // Blocks about as fast as this thread can play them, far faster than real time, so the
        // reader is often behind; now and then a seek back, forward or anywhere, and now and then a
        // block played only once the reader has caught up, which must then sound whole.
        for (int blockNumber = 0; played < 1500000; ++blockNumber)
        {
            const int length = 1 + (int) (random() % maxBlock);
            const bool awaited = blockNumber % 64 == 63;
            if (awaited)
            {
                ASSERT_TRUE (ramp.ring->waitUntilBuffered (ramp.playPosition, length, waitBoundMs)) << "at " << ramp.playPosition;
            }

            const auto position = ramp.playPosition;
            const auto result = ramp.play (length);
            ASSERT_EQ (result.misplaced, 0) << (c.looping ? "looping" : "once") << ": the first at " << result.firstMisplaced
                                            << ", block from " << position;
            if (awaited)
            {
                ASSERT_EQ (result.silent, 0) << "a block the ring holds plays whole, from " << position;
            }
            EXPECT_EQ (ramp.ring->getNextReadPosition(), c.looping ? ramp.playPosition % c.fileLength : ramp.playPosition)
                << "time goes on, sounding or silent";
            played += length;
            silent += result.silent;
            if (blockNumber % 2 == 1)
                std::this_thread::sleep_for (std::chrono::microseconds (300));   // lets the reader get ahead now and then

            const auto jump = random() % 24;
            if (jump == 0)
                ramp.seek (std::max<juce::int64> (0, ramp.playPosition - 1 - (juce::int64) (random() % PatchedBufferingAudioSource::keptBackwardSeek)));
            else if (jump == 1)
                ramp.seek (ramp.playPosition + 1 + (juce::int64) (random() % 20000));
            else if (jump == 2 || (! c.looping && ramp.playPosition >= c.fileLength))
                ramp.seek ((juce::int64) (random() % (std::uint32_t) c.fileLength));
        }
        std::cout << "[ figures  ] " << (c.looping ? "looping: " : "once: ") << silent << " of " << played
                  << " samples played before the reader had them" << std::endl;
    }
}

TEST (PatchedBufferingAudioSource, SeekBackWithinTheKeptSpanPlaysAtOnceAndAFarSeekWakesTheReader)
{
    StreamedRamp ramp (480000, false);
    ASSERT_TRUE (ramp.ok);
    ramp.ring->takeWakeRequest();   // the first generation's

    ASSERT_TRUE (ramp.ring->waitUntilBuffered (0, 8192, waitBoundMs));
    for (int i = 0; i < 8; ++i)
    {
        const auto result = ramp.play (512);
        ASSERT_EQ (result.silent + result.misplaced, 0) << "block " << i;
    }

    // Back by the most the ring keeps, once the reader has moved on with the play position: the
    // samples are still there, nothing to wait for.
    ASSERT_TRUE (ramp.ring->waitUntilBuffered (ramp.playPosition, 16384, waitBoundMs));
    ramp.seek (4096 - PatchedBufferingAudioSource::keptBackwardSeek);
    EXPECT_FALSE (ramp.ring->takeWakeRequest());
    for (int i = 0; i < 4; ++i)
    {
        const auto result = ramp.play (512);
        EXPECT_EQ (result.silent + result.misplaced, 0) << "block " << i << " after the seek back";
    }

    // Far ahead: a new span, which the reader is asked to start on.
    ramp.seek (300000);
    EXPECT_TRUE (ramp.ring->takeWakeRequest());
    EXPECT_FALSE (ramp.ring->takeWakeRequest()) << "asked once";
    ramp.ring->wakeReader();
    EXPECT_EQ (ramp.play (512).misplaced, 0);
    ASSERT_TRUE (ramp.ring->waitUntilBuffered (ramp.playPosition, 4096, waitBoundMs));
    for (int i = 0; i < 8; ++i)
    {
        const auto result = ramp.play (512);
        EXPECT_EQ (result.silent + result.misplaced, 0) << "block " << i << " after the far seek";
    }
}
