// The slot's equalizer, compressor and gain-and-pan glide against a plain copy of their
// sample-by-sample arithmetic, one channel and one band at a time: the passes that run both
// channels and all bands at once must give the same samples, block sizes and setting
// changes between blocks included.
#include "slots/CompressorAudioSource.h"
#include "slots/EQAudioSource.h"
#include "slots/PatchedAudioTransportSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace vantorel;

namespace
{
    // Samples per second, used both to prepare the effects and to compute the reference
    // compressor's time constants, which must agree.
    constexpr double rate = 48000.0;
    // Largest difference allowed at a single sample, in absolute terms; about eight float steps
    // for values near 1.
    constexpr float tolerance = 1.0e-6f;
    // Short blocks too: the bands' lanes start and end a block staggered.
    const std::vector<int> blockSizes { 256, 1, 2, 3, 5, 64, 511, 7, 128, 256, 4, 300 };

    // The generator's seed is fixed, so equal arguments give equal samples. The tests rely on this
    // when they build the input a second time to see whether an effect changed it.
    juce::AudioBuffer<float> testSignal (int numChannels, int length)
    {
        // Loud enough for the compressor to act, with quiet stretches for its release.
        std::mt19937 random (7);
        std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
        juce::AudioBuffer<float> buffer (numChannels, length);
        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < length; ++i)
            {
                const double t = i / rate;
                // In every 6000 samples the first 2000 are quiet and the next 4000 loud. The peak
                // is at most 0.6 + 0.3 = 0.9 when loud and 0.045 when quiet, which is below a
                // threshold of -20 dB (0.1).
                const float envelope = (i / 2000) % 3 == 0 ? 0.05f : 1.0f;
                // Each channel has its own pitch, 110, 150 and 190 Hz, and its own stretch of
                // noise, so mixed-up channels would show as a difference.
                buffer.setSample (channel, i, envelope * (0.6f * (float) std::sin (juce::MathConstants<double>::twoPi * (110.0 + 40.0 * channel) * t) + noise (random)));
            }
        return buffer;
    }

    // The loops take their bounds from the first buffer, so the second must have at least as many
    // channels and samples.
    float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
    {
        float most = 0.0f;
        for (int channel = 0; channel < a.getNumChannels(); ++channel)
            for (int i = 0; i < a.getNumSamples(); ++i)
                most = std::max (most, std::abs (a.getSample (channel, i) - b.getSample (channel, i)));
        return most;
    }

    /** Runs the blocks in turn; before block k, change (k) may alter settings. */
    template <typename Process>
    void inBlocks (int length, Process&& process)
    {
        int start = 0;
        for (std::size_t k = 0; start < length; ++k)
        {
            // The twelve sizes add up to 1537 and then start again. A run of 12000 samples takes
            // 96 blocks, the last one cut from 300 to 4. Some blocks are longer than the 256 given
            // to prepareToPlay.
            const int n = std::min (blockSizes[k % blockSizes.size()], length - start);
            process (k, start, n);
            start += n;
        }
    }

    //==============================================================================
    // The equalizer's former arithmetic: one transposed direct form II biquad after another.
    struct ReferenceCascade
    {
        // Two delay values for each band and channel, kept from block to block.
        std::vector<std::array<std::array<float, 2>, 2>> memory;

        // Takes the coefficients from the equalizer under test, so the comparison covers the
        // filtering and not how the coefficients are designed. The settings must already be
        // changed for the block when it is called.
        void process (const EQAudioSource& eq, juce::AudioBuffer<float>& buffer, int start, int n)
        {
            // The first call creates zeroed state for each band; later calls with the same band
            // count change nothing.
            memory.resize (eq.getNumBands());
            // A third channel is left alone here, so the comparison requires the equalizer to pass
            // it through.
            const int numChannels = std::min (2, buffer.getNumChannels());
            for (std::size_t b = 0; b < eq.getNumBands(); ++b)
            {
                const auto& band = eq.getBand (b);
                if (! band.enabled)
                    continue;
                const float* k = band.state->getRawCoefficients();
                for (int c = 0; c < numChannels; ++c)
                {
                    float s1 = memory[b][(size_t) c][0], s2 = memory[b][(size_t) c][1];
                    float* samples = buffer.getWritePointer (c, start);
                    for (int i = 0; i < n; ++i)
                    {
                        // The input is kept in x because the result overwrites it in place, and
                        // both state updates still need it.
                        const float x = samples[i];
                        const float output = (x * k[0]) + s1;
                        // Must come before the s2 update, since it uses the s2 of the previous
                        // sample.
                        s1 = (x * k[1]) - (output * k[3]) + s2;
                        s2 = (x * k[2]) - (output * k[4]);
                        // An identity band hands its input on exactly but still updates its state,
                        // so a later gain change starts from a filter that has been following the
                        // signal.
                        samples[i] = band.isIdentity() ? x : output;
                    }
                    // Done once at the end of a block, so the state can depend slightly on where
                    // blocks end. Both sides therefore have to be fed the same blocks.
                    juce::dsp::util::snapToZero (s1);
                    juce::dsp::util::snapToZero (s2);
                    memory[b][(size_t) c] = { s1, s2 };
                }
            }
        }
    };

    struct EQCase
    {
        const char* name;
        int numChannels;
        std::size_t numBands;
        // Called before each block with its index from 0; block 0 makes the first settings.
        std::function<void (EQAudioSource&, std::size_t block)> change;
    };

    void settings (EQAudioSource& eq, std::size_t numBands)
    {
        using Type = EQAudioSource::Band::Type;
        const Type types[] { Type::lowShelf, Type::peak, Type::peak, Type::highShelf, Type::lowPass, Type::notch };
        for (std::size_t b = 0; b < numBands; ++b)
        {
            eq.setBandType (b, types[b % 6]);
            // Each band is three times higher than the one before: 80, 240, 720, 2160, 6480 and
            // 19440 Hz. Six bands stay below half the sample rate, 24000 Hz; a seventh would not.
            eq.setBandFrequency (b, 80.0f * std::pow (3.0f, (float) b));
            eq.setBandGain (b, b % 2 == 0 ? 6.0f : -9.0f);
            eq.setBandQValue (b, 0.7f + 0.3f * (float) b);
        }
    }

    const EQCase eqCases[] {
        { "FourBandsStereo", 2, 4, [] (EQAudioSource& eq, std::size_t k) { if (k == 0) settings (eq, 4); } },
        { "FourBandsMono", 1, 4, [] (EQAudioSource& eq, std::size_t k) { if (k == 0) settings (eq, 4); } },
        { "ThreeChannelsPassTheThird", 3, 4, [] (EQAudioSource& eq, std::size_t k) { if (k == 0) settings (eq, 4); } },
        { "SixBandsInTwoGroups", 2, 6, [] (EQAudioSource& eq, std::size_t k) { if (k == 0) settings (eq, 6); } },
        { "UnityBandsKeepRunning", 2, 4, [] (EQAudioSource& eq, std::size_t k)
          {
              if (k == 0) { settings (eq, 4); eq.setBandGain (1, 0.0f); eq.setBandGain (3, 0.0f); }
              // Band 1 goes from 0 dB to 12 dB after five blocks at unity, which shows whether its
              // state was kept up to date meanwhile. Band 3 stays at unity.
              if (k == 5) eq.setBandGain (1, 12.0f);
          } },
        { "BandsSwitchedOffAndOn", 2, 4, [] (EQAudioSource& eq, std::size_t k)
          {
              if (k == 0) { settings (eq, 4); eq.setBandEnabled (0, false); eq.setBandEnabled (2, false); }
              // Band 0 comes back after four blocks off and band 3 drops out at block 9, while
              // band 2 stays off throughout.
              if (k == 4) eq.setBandEnabled (0, true);
              if (k == 9) eq.setBandEnabled (3, false);
          } },
        { "SettingsMoveBetweenBlocks", 2, 4, [] (EQAudioSource& eq, std::size_t k)
          {
              if (k == 0) settings (eq, 4);
              // One band moves before each block, in turn. With 96 blocks the highest frequency is
              // 200 + 150 * 95 = 14450 Hz, and the gain runs through -6 to 6 dB, passing through
              // 0.
              eq.setBandFrequency (k % 4, 200.0f + 150.0f * (float) k);
              eq.setBandGain (k % 4, (float) ((int) k % 13) - 6.0f);
          } },
    };

    class EQMatchesItsFormerArithmetic : public testing::TestWithParam<EQCase> {};
}

TEST_P (EQMatchesItsFormerArithmetic, WithinFloatRounding)
{
    const auto& c = GetParam();
    EQAudioSource eq (c.numBands);
    eq.prepareToPlay (256, rate);
    ReferenceCascade reference;

    const int length = 12000;
    auto actual = testSignal (c.numChannels, length), expected = actual;
    inBlocks (length, [&] (std::size_t k, int start, int n)
    {
        // Remembers the switches before the change, so that a band switched either way can have
        // its reference state cleared. In block 0 the reference has no state yet, which the size
        // check below allows for.
        const auto enabledBefore = [&] { std::vector<bool> on; for (std::size_t b = 0; b < c.numBands; ++b) on.push_back (eq.getBand (b).enabled); return on; }();
        c.change (eq, k);
        // A band switched on again starts from zero filter state, in both.
        for (std::size_t b = 0; b < c.numBands; ++b)
            if (eq.getBand (b).enabled != enabledBefore[b] && b < reference.memory.size())
                reference.memory[b] = {};
        eq.getNextAudioBlock ({ &actual, start, n });
        reference.process (eq, expected, start, n);
    });

    EXPECT_LE (maxDifference (actual, expected), tolerance);
    // Guards against an empty success: if neither side did anything, the two buffers would also be
    // equal.
    EXPECT_GT (maxDifference (actual, testSignal (c.numChannels, length)), 0.01f) << "the bands changed nothing";
}

INSTANTIATE_TEST_SUITE_P (SlotArithmetic, EQMatchesItsFormerArithmetic, testing::ValuesIn (eqCases),
                          [] (const auto& info) { return std::string (info.param.name); });

namespace
{
    //==============================================================================
    // The compressor's former arithmetic: each channel through its follower, then the make-up
    // gain with AudioBuffer's own gain and ramp.
    struct ReferenceCompressor
    {
        float thresholdDecibels = 0.0f, ratio = 1.0f, attackMs = 1.0f, releaseMs = 100.0f, makeUpDecibels = 0.0f;
        float envelopes[2] {};
        // Starts at unity, so a first block with another make-up gain glides from 1.
        float previousGain = 1.0f;

        float timeConstant (float milliseconds) const
        {
            const double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / rate;
            // A time of 5 ms gives exp(-0.0262), about 0.974, the share of the old distance kept
            // for each sample. Times under a thousandth of a millisecond give 0, which makes the
            // follower jump at once and avoids a division by zero.
            return milliseconds < 1.0e-3f ? 0.0f : (float) std::exp (expFactor / milliseconds);
        }

        void process (juce::AudioBuffer<float>& buffer, int start, int n)
        {
            const float threshold = juce::Decibels::decibelsToGain (thresholdDecibels, -200.0f);
            const float thresholdInverse = 1.0f / threshold;
            // A ratio of 4 gives -0.75. Ratios under 1 count as 1 and give 0, which leaves the
            // gain at 1.
            const float exponent = 1.0f / std::max (1.0f, ratio) - 1.0f;
            const float attack = timeConstant (attackMs), release = timeConstant (releaseMs);
            // At -100 dB and below the output is fully silent. 0 dB gives exactly 1, which the
            // comparison with 1 further down depends on.
            const float outputGain = makeUpDecibels <= -100.0f ? 0.0f : std::pow (10.0f, makeUpDecibels * 0.05f);
            const int numChannels = std::min (2, buffer.getNumChannels());
            for (int c = 0; c < numChannels; ++c)
            {
                float* samples = buffer.getWritePointer (c, start);
                float y = envelopes[c];
                for (int i = 0; i < n; ++i)
                {
                    const float input = samples[i];
                    const float level = std::abs (input);
                    // Moves the envelope towards the level, with the attack constant while the
                    // level is above it and the release constant otherwise. The envelope follows
                    // the input, before any gain.
                    y = level + (level > y ? attack : release) * (y - level);
                    // With a threshold of 0.1, a ratio of 4 and an envelope of 0.4, the gain is 4
                    // to the power of -0.75, about 0.354. An input of 0.4 then comes out near
                    // 0.141: 12 dB over the threshold became 3 dB.
                    samples[i] = (y < threshold ? 1.0f : std::pow (y * thresholdInverse, exponent)) * input;
                }
                envelopes[c] = y;
            }
            for (int c = 0; c < numChannels; ++c)
                if (outputGain != previousGain)
                    buffer.applyGainRamp (c, start, n, previousGain, outputGain);
                else if (outputGain != 1.0f)
                    buffer.applyGain (c, start, n, outputGain);
            // Updated after both channels are done; inside the loop, the second channel would find
            // no change and miss its ramp.
            previousGain = outputGain;
        }
    };

    struct CompressorSettings
    {
        float threshold, ratio, attack, release, makeUp;
    };

    struct CompressorCase
    {
        const char* name;
        int numChannels;
        std::vector<CompressorSettings> settingsByBlock;   // the last one holds for the rest
    };

    // The gliding case changes settings in blocks 2, 3, 4 and 6, whose lengths are 2, 3, 5 and 511
    // samples. Its gain falls to silence in block 4, stays there for block 5 and rises again in
    // block 6. It also uses an attack time of 0.
    const CompressorCase compressorCases[] {
        { "CompressesStereo", 2, { { -20.0f, 4.0f, 5.0f, 80.0f, 0.0f } } },
        { "CompressesMono", 1, { { -20.0f, 4.0f, 5.0f, 80.0f, 0.0f } } },
        { "ThirdChannelPasses", 3, { { -20.0f, 4.0f, 5.0f, 80.0f, 0.0f } } },
        { "HeldMakeUpGain", 2, { { -12.0f, 2.5f, 1.0f, 200.0f, 4.0f } } },
        { "MakeUpGainGlides", 2, { { -12.0f, 2.5f, 1.0f, 200.0f, 4.0f }, { -12.0f, 2.5f, 1.0f, 200.0f, 4.0f },
                                   { -12.0f, 2.5f, 1.0f, 200.0f, -8.0f }, { -18.0f, 8.0f, 0.0f, 30.0f, 9.0f },
                                   { -18.0f, 8.0f, 0.0f, 30.0f, -100.0f }, { -18.0f, 8.0f, 0.0f, 30.0f, -100.0f },
                                   { -18.0f, 8.0f, 0.0f, 30.0f, 2.0f } } },
        { "MutedKeepsListening", 2, { { -30.0f, 3.0f, 2.0f, 50.0f, -120.0f } } },
    };

    class CompressorMatchesItsFormerArithmetic : public testing::TestWithParam<CompressorCase> {};
}

TEST_P (CompressorMatchesItsFormerArithmetic, WithinFloatRounding)
{
    const auto& c = GetParam();
    CompressorAudioSource compressor;
    compressor.prepareToPlay (256, rate);
    ReferenceCompressor reference;

    const int length = 12000;
    auto actual = testSignal (c.numChannels, length), expected = actual;
    inBlocks (length, [&] (std::size_t k, int start, int n)
    {
        // A case with fewer entries than blocks keeps its last one. The setters still run before
        // every block, so setting an unchanged value must not disturb the sound.
        const auto& s = c.settingsByBlock[std::min (k, c.settingsByBlock.size() - 1)];
        compressor.setThreshold (s.threshold);
        compressor.setRatio (s.ratio);
        compressor.setAttack (s.attack);
        compressor.setRelease (s.release);
        compressor.setMakeUpGain (s.makeUp);
        reference.thresholdDecibels = s.threshold;
        reference.ratio = s.ratio;
        reference.attackMs = s.attack;
        reference.releaseMs = s.release;
        reference.makeUpDecibels = s.makeUp;
        compressor.getNextAudioBlock ({ &actual, start, n });
        reference.process (expected, start, n);
    });

    EXPECT_LE (maxDifference (actual, expected), tolerance);
    EXPECT_GT (maxDifference (actual, testSignal (c.numChannels, length)), 0.01f) << "the compressor changed nothing";
}

INSTANTIATE_TEST_SUITE_P (SlotArithmetic, CompressorMatchesItsFormerArithmetic, testing::ValuesIn (compressorCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// The transport's gain and pan: AudioBuffer's ramp on each channel, from the previous block's
// side gain to the current one (balanced pan: each side at most unity, doubled).
TEST (SlotArithmetic, GainAndPanGlideAsTheyDidChannelByChannel)
{
    for (const int numChannels : { 2, 3 })
    {
        SCOPED_TRACE (numChannels);
        const int length = 12000;
        auto signal = testSignal (numChannels, length);
        juce::MemoryAudioSource memory (signal, true, false);
        PatchedAudioTransportSource transport;
        transport.prepareToPlay (256, rate);
        // The source has the same rate as the output and there is no read-ahead thread, so the
        // transport's output can be compared with the signal sample by sample.
        transport.setSource (&memory, 0, nullptr, rate, numChannels);
        transport.start (0);

        const auto sideGains = [] (float gain, float pan)
        {
            // Maps pan from -1..1 to 0..1. In the centre both sides get the full gain. A gain of
            // 0.5 with pan -0.6 gives p = 0.2, so the left side gets 0.5 and the right 0.2.
            const float p = (pan + 1.0f) * 0.5f;
            return std::array<float, 2> { 2.0f * gain * std::min (0.5f, 1.0f - p), 2.0f * gain * std::min (0.5f, p) };
        };
        // Used in turn and then from the start again. The list has a held pair, a fade to silence,
        // a pan move while silent and a return from silence.
        const std::vector<std::pair<float, float>> gainAndPan { { 1.0f, 0.0f }, { 0.5f, 0.0f }, { 0.5f, -0.6f }, { 0.5f, -0.6f },
                                                                { 1.3f, 0.9f }, { 0.0f, 0.9f }, { 0.0f, 0.0f }, { 0.8f, 0.2f } };
        juce::AudioBuffer<float> actual (numChannels, length), expected;
        expected.makeCopyOf (signal);
        // Equal to the first pair, so the expected first block has no glide.
        std::array<float, 2> previous = sideGains (1.0f, 0.0f);
        inBlocks (length, [&] (std::size_t k, int start, int n)
        {
            const auto [gain, pan] = gainAndPan[k % gainAndPan.size()];
            transport.setGain (gain);
            transport.setPan (pan);
            transport.getNextAudioBlock ({ &actual, start, n });
            const auto current = sideGains (gain, pan);
            // The remainder of the channel number picks the side, so a third channel, index 2,
            // follows the left gain.
            for (int channel = 0; channel < numChannels; ++channel)
                expected.applyGainRamp (channel, start, n, previous[(size_t) channel % 2], current[(size_t) channel % 2]);
            previous = current;
        });
        transport.setSource (nullptr);

        EXPECT_LE (maxDifference (actual, expected), tolerance);
    }
}

//==============================================================================
// The slot runs its compressor inside its equalizer's pass: every sample as the two passes one
// after the other give it, bit for bit, whatever the bands, the make-up gain and the bypasses do.
TEST (SlotArithmetic, CompressorInsideTheEqualizerPassGivesTheTwoPassesSamples)
{
    // Runs each equalizer case with each compressor case, 42 pairs in all. The channel count comes
    // from the equalizer case; the one in the compressor case is not used here.
    for (const auto& eqCase : eqCases)
        for (const auto& compressorCase : compressorCases)
        {
            SCOPED_TRACE (std::string (eqCase.name) + " with " + compressorCase.name);
            // Gives each side its own compressor and equalizer, so the envelopes and filter states
            // of one way of running cannot reach the other.
            struct Effects
            {
                CompressorAudioSource compressor;
                EQAudioSource equalizer;
                explicit Effects (std::size_t numBands) : equalizer (numBands)
                {
                    compressor.prepareToPlay (256, rate);
                    equalizer.prepareToPlay (256, rate);
                }
            };
            Effects fused (eqCase.numBands), apart (eqCase.numBands);

            const int length = 6000;
            auto actual = testSignal (eqCase.numChannels, length), expected = actual;
            inBlocks (length, [&] (std::size_t k, int start, int n)
            {
                const auto& s = compressorCase.settingsByBlock[std::min (k, compressorCase.settingsByBlock.size() - 1)];
                for (auto* effects : { &fused, &apart })
                {
                    eqCase.change (effects->equalizer, k);
                    effects->compressor.setThreshold (s.threshold);
                    effects->compressor.setRatio (s.ratio);
                    effects->compressor.setAttack (s.attack);
                    effects->compressor.setRelease (s.release);
                    effects->compressor.setMakeUpGain (s.makeUp);
                    // The two bypasses follow different cycles, 5 and 7 blocks, so they meet in
                    // changing combinations. 6000 samples make 48 blocks, and in block 18 both
                    // effects are bypassed at once.
                    effects->compressor.bypassed = k % 5 == 3;
                    effects->equalizer.bypassed = k % 7 == 4;
                }
                fused.equalizer.processAfter (fused.compressor, { &actual, start, n });
                // The order matters: the compressor runs first and the equalizer filters its
                // result, on the same buffer.
                apart.compressor.getNextAudioBlock ({ &expected, start, n });
                apart.equalizer.getNextAudioBlock ({ &expected, start, n });
            });

            // Compares raw bytes, with no tolerance, so even a zero of the other sign counts as a
            // difference.
            for (int channel = 0; channel < eqCase.numChannels; ++channel)
                ASSERT_EQ (0, std::memcmp (actual.getReadPointer (channel), expected.getReadPointer (channel), sizeof (float) * (size_t) length))
                    << "channel " << channel << " differs by up to " << maxDifference (actual, expected);
        }
}
