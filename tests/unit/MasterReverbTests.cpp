// The master reverb against juce::Reverb, whose sound it keeps: the same samples bit for bit
// at every rate and block size, through setting changes (and their glide), freezing, a reset
// and a change of rate.
#include "audio/MasterReverb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace vantorel;

namespace
{
    struct Case
    {
        double rate;
        std::vector<int> blockSizes;
    };

    std::string caseName (const testing::TestParamInfo<Case>& info)
    {
        return std::to_string ((int) info.param.rate) + "Hz_blocks" + std::to_string (info.param.blockSizes.front());
    }

    /** Both reverbs, fed the same blocks; every output sample is compared by its bits. */
    struct Pair
    {
        juce::Reverb reference;
        MasterReverb reverb;
        std::mt19937 random { 11 };
        std::int64_t samplesCompared = 0;

        void setSampleRate (double rate)
        {
            reference.setSampleRate (rate);
            reverb.setSampleRate (rate);
        }

        void setParameters (const juce::Reverb::Parameters& parameters)
        {
            reference.setParameters (parameters);
            reverb.setParameters (parameters);
        }

        void reset()
        {
            reference.reset();
            reverb.reset();
        }

        /** A block of noise bursts and silence (so that tails decay), rendered by both. */
        void render (int numSamples, bool silent = false)
        {
            std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
            std::vector<float> left ((size_t) numSamples), right ((size_t) numSamples);
            for (int i = 0; i < numSamples; ++i)
            {
                left[(size_t) i] = silent ? 0.0f : noise (random);
                right[(size_t) i] = silent ? 0.0f : 0.5f * noise (random);
            }
            auto expectedLeft = left, expectedRight = right;
            reference.processStereo (expectedLeft.data(), expectedRight.data(), numSamples);
            reverb.processStereo (left.data(), right.data(), numSamples);

            for (int i = 0; i < numSamples; ++i)
            {
                ASSERT_EQ (0, std::memcmp (&left[(size_t) i], &expectedLeft[(size_t) i], sizeof (float)))
                    << "left sample " << samplesCompared + i << ": " << left[(size_t) i] << " against " << expectedLeft[(size_t) i];
                ASSERT_EQ (0, std::memcmp (&right[(size_t) i], &expectedRight[(size_t) i], sizeof (float)))
                    << "right sample " << samplesCompared + i << ": " << right[(size_t) i] << " against " << expectedRight[(size_t) i];
            }
            samplesCompared += numSamples;
        }

        /** About a second of blocks of the given sizes in turn, some of them silent. */
        void renderSecond (double rate, const std::vector<int>& blockSizes)
        {
            for (int done = 0, block = 0; done < (int) rate; ++block)
            {
                const int n = blockSizes[(size_t) block % blockSizes.size()];
                render (n, (block / 7) % 3 == 2);
                if (testing::Test::HasFatalFailure())
                    return;
                done += n;
            }
        }
    };

    class MasterReverbAgainstJuce : public testing::TestWithParam<Case>
    {
    };
}

TEST_P (MasterReverbAgainstJuce, GivesTheSameSamplesThroughChangesFreezingAndResets)
{
    const auto& param = GetParam();
    Pair pair;
    pair.setSampleRate (param.rate);
    pair.renderSecond (param.rate, param.blockSizes);
    ASSERT_FALSE (HasFatalFailure());

    // A change glides over 10 ms, across block edges.
    juce::Reverb::Parameters parameters;
    parameters.roomSize = 0.9f;
    parameters.damping = 0.2f;
    parameters.wetLevel = 0.6f;
    parameters.dryLevel = 0.1f;
    parameters.width = 0.4f;
    pair.setParameters (parameters);
    pair.renderSecond (param.rate, param.blockSizes);
    ASSERT_FALSE (HasFatalFailure());

    parameters.freezeMode = 1.0f;
    pair.setParameters (parameters);
    pair.renderSecond (param.rate, param.blockSizes);
    ASSERT_FALSE (HasFatalFailure());

    parameters.freezeMode = 0.0f;
    parameters.roomSize = 0.3f;
    pair.setParameters (parameters);
    pair.reset();
    pair.renderSecond (param.rate, param.blockSizes);
    ASSERT_FALSE (HasFatalFailure());

    // Another rate sizes the lines anew and empties them.
    pair.setSampleRate (param.rate == 44100.0 ? 48000.0 : 44100.0);
    pair.renderSecond (44100.0, param.blockSizes);
}

INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, MasterReverbAgainstJuce,
                          testing::Values (Case { 48000.0, { 256 } },
                                           Case { 44100.0, { 512, 1, 2, 3, 5, 63, 1024, 225, 226, 4097 } },
                                           Case { 96000.0, { 128, 480, 7 } },
                                           // Delay lines shorter than a block: stretches of 40 samples.
                                           Case { 8000.0, { 256, 41, 39 } }),
                          caseName);

TEST (MasterReverb, ReportsTheParametersItWasGiven)
{
    MasterReverb reverb;
    juce::Reverb::Parameters parameters;
    parameters.wetLevel = 0.8f;
    parameters.width = 0.25f;
    reverb.setParameters (parameters);
    EXPECT_EQ (reverb.getParameters().wetLevel, 0.8f);
    EXPECT_EQ (reverb.getParameters().width, 0.25f);
}
