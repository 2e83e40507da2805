/*
 * Compresses up to two channels in place, each with its own envelope. The setters turn decibels,
 * ratios and milliseconds into ready factors, so the sample loop does no unit conversion. For each
 * block, getNextAudioBlock picks the channel count and compressAndApplyMakeUp picks the gain
 * variant by comparing outputGain with previousGain. The envelopes and previousGain carry over
 * from block to block until prepareToPlay resets them.
 */
#include "slots/CompressorAudioSource.h"

#include <cmath>
#include <type_traits>

CompressorAudioSource::CompressorAudioSource()
{
    // Ratio 1 at a 0 dB threshold leaves every sample as it is.
    setThreshold (0.0f);
    setRatio (1.0f);
}

void CompressorAudioSource::prepareToPlay (int, double newSampleRate)
{
    sampleRate = newSampleRate;
    // Both constants depend on the sample rate, so they are worked out again once it is stored.
    attackConstant = timeConstant (attackMs);
    releaseConstant = timeConstant (releaseMs);
    envelopes[0] = envelopes[1] = 0.0f;
    previousGain = outputGain;
}

float CompressorAudioSource::timeConstant (float milliseconds) const noexcept
{
    // The share of the old envelope kept per sample: 100 ms at 44100 Hz gives exp (-0.1425 / 100),
    // about 0.9986. Times under 0.001 ms give 0, so the envelope follows the level at once.
    const double expFactor = -2.0 * juce::MathConstants<double>::pi * 1000.0 / sampleRate;
    return milliseconds < 1.0e-3f ? 0.0f : (float) std::exp (expFactor / milliseconds);
}

void CompressorAudioSource::setThreshold (float decibels) noexcept
{
    thresholdDecibels = decibels;
    threshold = juce::Decibels::decibelsToGain (thresholdDecibels, -200.0f);
    thresholdInverse = 1.0f / threshold;
}

void CompressorAudioSource::setRatio (float newRatio) noexcept
{
    // A ratio below 1 would make the exponent in compress positive and boost peaks above the
    // threshold.
    ratio = std::max (1.0f, newRatio);
    ratioInverse = 1.0f / ratio;
}

void CompressorAudioSource::setAttack (float milliseconds) noexcept
{
    attackMs = milliseconds;
    attackConstant = timeConstant (attackMs);
}

void CompressorAudioSource::setRelease (float milliseconds) noexcept
{
    releaseMs = milliseconds;
    releaseConstant = timeConstant (releaseMs);
}

void CompressorAudioSource::setMakeUpGain (float decibels) noexcept
{
    outputGain = decibels <= -100.0f ? 0.0f : std::pow (10.0f, decibels * 0.05f);
}

namespace
{
    // The make-up gain as the block applies it after the compressor's own gain: held, or
    // gliding from the previous value with JUCE's ramp (the step added after each sample).
    struct HeldGain
    {
        float gain;
        float next() const noexcept { return gain; }
    };

    struct GlidingGain
    {
        float gain, increment;
        float next() noexcept
        {
            const float current = gain;
            // Going from 1 to 0.5 over four samples yields 1, 0.875, 0.75, 0.625; the next block
            // then holds 0.5.
            gain += increment;
            return current;
        }
    };

    struct NoGain
    {
    };
}

template <int numChannels, typename MakeUp>
void CompressorAudioSource::compress (float* const* channels, int numSamples, MakeUp makeUp) noexcept
{
    // A peak follower with separate attack and release, then the gain above the threshold;
    // the channels' followers are independent chains that run side by side.
    const float exponent = ratioInverse - 1.0f;
    // Local copies, because writes through the float channel pointers could alias the member
    // array.
    float y[numChannels];
    for (int c = 0; c < numChannels; ++c)
        y[c] = envelopes[c];

    for (int i = 0; i < numSamples; ++i)
    {
        float factor = 1.0f;
        if constexpr (! std::is_same_v<MakeUp, NoGain>)
            factor = makeUp.next();
        for (int c = 0; c < numChannels; ++c)
        {
            const float input = channels[c][i];
            const float level = std::abs (input);
            const float constant = level > y[c] ? attackConstant : releaseConstant;
            y[c] = level + constant * (y[c] - level);
            // At ratio 4 the exponent is -0.75: an envelope of 1 over a threshold of 0.1 gives
            // 10^-0.75, about 0.178, so a peak 20 dB over comes out 5 dB over.
            const float gain = y[c] < threshold ? 1.0f : std::pow (y[c] * thresholdInverse, exponent);
            if constexpr (std::is_same_v<MakeUp, NoGain>)
                channels[c][i] = gain * input;
            else
                channels[c][i] = (gain * input) * factor;
        }
    }

    for (int c = 0; c < numChannels; ++c)
        envelopes[c] = y[c];
}

template <int numChannels>
void CompressorAudioSource::compressAndApplyMakeUp (float* const* channels, int numSamples) noexcept
{
    // Tested first, so that a change to exactly 1 or 0 still glides for a block before the
    // shortcuts below apply.
    if (outputGain != previousGain)
        compress<numChannels> (channels, numSamples, GlidingGain { previousGain, (outputGain - previousGain) / (float) numSamples });
    else if (outputGain == 1.0f)
        compress<numChannels> (channels, numSamples, NoGain {});
    else if (outputGain == 0.0f)
    {
        // The followers go on listening while the output is muted.
        compress<numChannels> (channels, numSamples, NoGain {});
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::clear (channels[c], numSamples);
    }
    else
        compress<numChannels> (channels, numSamples, HeldGain { outputGain });
    previousGain = outputGain;
}

void CompressorAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // Bypassing leaves the envelopes and previousGain as they were, so a make-up change made
    // meanwhile glides in on the first block processed afterwards.
    if (bypassed.load (std::memory_order_relaxed))
        return;

    auto& buffer = *info.buffer;
    const int numChannels = std::min (2, buffer.getNumChannels());
    if (numChannels == 0 || info.numSamples <= 0)
    {
        // With no samples to glide over, the new gain is taken as reached; returning here also
        // keeps the glide's division by numSamples away from zero.
        previousGain = outputGain;
        return;
    }

    buffer.setNotClear();
    float* channels[2] = { buffer.getWritePointer (0, info.startSample),
                           numChannels > 1 ? buffer.getWritePointer (1, info.startSample) : nullptr };
    if (numChannels == 2)
        compressAndApplyMakeUp<2> (channels, info.numSamples);
    else
        compressAndApplyMakeUp<1> (channels, info.numSamples);
}
