// The slot compressor and its make-up gain, measured on the samples.
#include "slots/CompressorAudioSource.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

using namespace vantorel;

namespace
{
    constexpr int blockSize = 256;

    // Returns a new buffer on each call, since the compressor writes its result over its input and
    // a block that was processed once is no longer constant.
    juce::AudioBuffer<float> constantBlock (float value)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), value, blockSize);
        return buffer;
    }
}

// No setter is called here, so this pins what the initial settings do: nothing, down to the last
// bit. The comparison is exact on purpose, as a tolerance would hide rounding in the gain path.
TEST (CompressorAudioSource, FreshCompressorIsBitTransparent)
{
    CompressorAudioSource compressor;
    compressor.prepareToPlay (blockSize, 48000.0);
    juce::AudioBuffer<float> buffer (2, blockSize);
    // The channels differ in phase and in level (1.0 against 0.01), so swapped channels or a gain
    // that depends on the level would show.
    for (int i = 0; i < blockSize; ++i)
        for (int channel = 0; channel < 2; ++channel)
            buffer.setSample (channel, i, (float) std::sin (i * 0.37 + channel) * (channel == 0 ? 1.0f : 0.01f));
    juce::AudioBuffer<float> original;
    original.makeCopyOf (buffer);

    // Each round feeds the previous round's output in again, so even a tiny change per pass would
    // be caught.
    for (int round = 0; round < 4; ++round)
    {
        compressor.getNextAudioBlock ({ &buffer, 0, blockSize });
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (buffer.getSample (channel, i), original.getSample (channel, i));
    }
}

// 6 dB is a gain of 10^(6/20), about 1.9953. The first block starts at the old gain of 1 and rises
// by about 0.0039 per sample, so sample 255 is near 1.991, within the 0.01 allowed.
TEST (CompressorAudioSource, MakeUpGainGlidesOverOneBlockThenHolds)
{
    CompressorAudioSource compressor;
    compressor.prepareToPlay (blockSize, 48000.0);
    compressor.setMakeUpGain (6.0f);

    auto ramp = constantBlock (1.0f);
    compressor.getNextAudioBlock ({ &ramp, 0, blockSize });
    EXPECT_FLOAT_EQ (ramp.getSample (0, 0), 1.0f);
    EXPECT_NEAR (ramp.getSample (1, blockSize - 1), 1.995f, 0.01f);
    for (int i = 1; i < blockSize; ++i)
        ASSERT_GT (ramp.getSample (0, i), ramp.getSample (0, i - 1)) << "a linear rise";

    // The second block must hold the target from its very first sample, hence the much tighter
    // tolerance.
    auto held = constantBlock (1.0f);
    compressor.getNextAudioBlock ({ &held, 0, blockSize });
    for (int i = 0; i < blockSize; ++i)
        ASSERT_NEAR (held.getSample (0, i), 1.9953f, 1.0e-4f);
}

// Taken literally, -100 dB is a gain of 0.00001 and would leave 0.000008 of the 0.8 put in. The
// test wants exactly 0. It looks only at the second block, because the first one still carries the
// glide down from the old gain.
TEST (CompressorAudioSource, MinusHundredDecibelsIsExactSilence)
{
    CompressorAudioSource compressor;
    compressor.prepareToPlay (blockSize, 48000.0);
    compressor.setMakeUpGain (-100.0f);
    auto first = constantBlock (0.8f), second = constantBlock (0.8f);
    compressor.getNextAudioBlock ({ &first, 0, blockSize });
    compressor.getNextAudioBlock ({ &second, 0, blockSize });
    EXPECT_EQ (second.getMagnitude (0, blockSize), 0.0f);
}

TEST (CompressorAudioSource, LoudSignalAboveThresholdIsReduced)
{
    CompressorAudioSource compressor;
    compressor.prepareToPlay (blockSize, 48000.0);
    compressor.setThreshold (-20.0f);
    compressor.setRatio (10.0f);
    compressor.setAttack (1.0f);
    float level = 0.0f;
    // 100 blocks of 256 samples are about 0.53 s at 48 kHz, long against the 1 ms attack, so the
    // gain reduction has settled. Only the last sample of the last block is kept for the check.
    for (int block = 0; block < 100; ++block)
    {
        auto buffer = constantBlock (1.0f);
        compressor.getNextAudioBlock ({ &buffer, 0, blockSize });
        level = buffer.getSample (0, blockSize - 1);
    }
    // 0 dB in, 20 dB over a -20 dB threshold at 10:1 comes out near -18 dB.
    EXPECT_NEAR (juce::Decibels::gainToDecibels (level), -18.0f, 1.0f);
}

TEST (CompressorAudioSource, CompressesSampleForSampleAsJucesCompressor)
{
    // Settings changed between blocks, as slot events change them, on a signal that swells and
    // fades: every sample equals what juce::dsp::Compressor makes of it.
    struct Settings { float threshold, ratio, attack, release; };
    const Settings changes[] { { -18.0f, 3.0f, 1.0f, 100.0f }, { -30.0f, 8.0f, 0.0f, 5.0f },
                               { -6.0f, 1.5f, 20.0f, 500.0f }, { -60.0f, 100.0f, 0.5f, 0.0f } };
    // Attack and release are times, so their effect per sample depends on the rate; two rates show
    // that the rate given to prepareToPlay is used.
    for (const double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        CompressorAudioSource ours;
        juce::dsp::Compressor<float> juces;
        ours.prepareToPlay (blockSize, rate);
        juces.prepare ({ rate, (juce::uint32) blockSize, 2 });
        juces.setThreshold (0.0f);
        juces.setRatio (1.0f);
        juces.setAttack (1.0f);
        juces.setRelease (100.0f);

        // Runs on across all four settings, so the signal has no jump where they change. Neither
        // compressor is prepared again in between, which means that the envelope of one setting
        // carries over into the next.
        int position = 0;
        for (const auto& s : changes)
        {
            ours.setThreshold (s.threshold);
            ours.setRatio (s.ratio);
            ours.setAttack (s.attack);
            ours.setRelease (s.release);
            juces.setThreshold (s.threshold);
            juces.setRatio (s.ratio);
            juces.setAttack (s.attack);
            juces.setRelease (s.release);
            for (int block = 0; block < 20; ++block, position += blockSize)
            {
                juce::AudioBuffer<float> buffer (2, blockSize);
                for (int i = 0; i < blockSize; ++i)
                    for (int channel = 0; channel < 2; ++channel)
                    {
                        const double t = (position + i) / rate;
                        // The second factor moves between 0 and 1 and takes about 0.9 s for a full
                        // swing, so the level changes slowly under the faster tone. The channel
                        // number shifts the phase and keeps the two channels distinct.
                        buffer.setSample (channel, i, (float) (std::sin (t * 2000.0 + channel) * (0.5 + 0.5 * std::sin (t * 7.0))));
                    }
                juce::AudioBuffer<float> expected;
                // Keeps the input, as the call below overwrites `buffer` and the reference has to
                // see the same samples.
                expected.makeCopyOf (buffer);
                ours.getNextAudioBlock ({ &buffer, 0, blockSize });
                // processSample keeps state per channel, so each channel's samples must go through
                // in order and only once. ASSERT_EQ evaluates its arguments a single time, which
                // makes it fit to drive the reference.
                for (int channel = 0; channel < 2; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_EQ (buffer.getSample (channel, i), juces.processSample (channel, expected.getSample (channel, i)))
                            << "channel " << channel << " sample " << position + i;
            }
        }
    }
}
